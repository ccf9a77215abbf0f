// What a person at a terminal learns of a program that something else
// normally starts (Asterisk, a service manager): --help, --version, and a
// note that the program is waiting for its input.
//
// Only a single argument counts as a request for help or the version: with
// more, "--help" is an ordinary value, since a program's real arguments may
// be anything.
#ifndef HOLLOWMERE_COMMAND_HELP_H_
#define HOLLOWMERE_COMMAND_HELP_H_

#include <stdio.h>

#include <optional>
#include <string_view>

namespace hollowmere {

struct CommandHelp {
  std::string_view name;   // as in "hollowmere_agi 0.1.0"
  std::string_view usage;  // the whole --help text, ending in a line feed
};

// When the only argument after the program's name is "--help" or
// "--version", writes the usage or "<name> <version>" to `out` and returns
// the exit status: 0, or 1 when the text could not be written. Otherwise
// returns nothing and writes nothing. `argc` and `argv` as main() has them.
std::optional<int> AnswerHelpOrVersion(int argc, const char* const* argv,
                                       const CommandHelp& help, FILE* out);

// Writes `note` and a line feed to `err` when `fd` is a terminal, where a
// person rather than the usual peer would be expected to type the input.
void NoteIfTerminal(int fd, std::string_view note, FILE* err);

// The project's version, "0.1.0".
std::string_view Version();

}  // namespace hollowmere

#endif  // HOLLOWMERE_COMMAND_HELP_H_
