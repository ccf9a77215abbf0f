/*
 * Answers a lone --help or --version and prints a note at a terminal. An empty result tells the
 * caller to carry on; a value is the status to exit with.
 */
#include "util/command_help.h"

#include <unistd.h>

#include <string>

namespace hollowmere {

std::optional<int> AnswerHelpOrVersion(int argc, const char* const* argv,
                                       const CommandHelp& help, FILE* out) {
  if (argc != 2) return std::nullopt;
  std::string_view option = argv[1];
  std::string text;
  if (option == "--help") {
    text = help.usage;
  } else if (option == "--version") {
    text.append(help.name).append(" ").append(Version()).append("\n");
  } else {
    return std::nullopt;
  }
  // A short text may only reach stdio's buffer here, so a full disk can first show in fflush; both
  // results count.
  bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  return fflush(out) == 0 && written ? 0 : 1;
}

std::string_view Version() { return HOLLOWMERE_VERSION; }

void NoteIfTerminal(int fd, std::string_view note, FILE* err) {
  if (!isatty(fd)) return;
  fprintf(err, "%.*s\n", static_cast<int>(note.size()), note.data());
}

}  // namespace hollowmere
