// The AGI link: the conversation with the Asterisk host over standard
// input and output.
//
// The host first writes its environment block; after that the program
// writes one command line at a time and reads one reply line back before it
// writes the next.
#ifndef HOLLOWMERE_AGI_LINK_H_
#define HOLLOWMERE_AGI_LINK_H_

#include <map>
#include <string>
#include <string_view>

#include "line_reader.h"

namespace hollowmere {

// The longest command line, its line feed included, that the host reads
// as one command; anything longer would run in part as a second command.
constexpr size_t kMaxCommandLine = 8191;

// Builds the line that sets channel variable `name` to `value`: the value
// ends at its first NUL and is trimmed, each carriage return or line feed in it becomes a space, and
// it is written as one double-quoted word (with `"` and `\` escaped) when it
// is empty or holds a space, tab, `"` or `\`. A value too long for
// kMaxCommandLine is cut at a character boundary. Ends in a line feed.
std::string SetVariableCommand(std::string_view name, std::string_view value);

class AgiLink {
 public:
  AgiLink(int in_fd, int out_fd) : in_(in_fd), out_fd_(out_fd) {}

  // Reads the environment block up to its empty line or the end of input.
  // False on a read error or an over-long line.
  bool ReadEnvironment();

  const std::map<std::string, std::string>& environment() const {
    return environment_;
  }

  // Writes the SET VARIABLE command and, if the write succeeded, waits for
  // one reply line, whatever it says; end of input or a bad line counts as
  // the reply too.
  void SetVariable(std::string_view name, std::string_view value);

 private:
  LineReader in_;
  int out_fd_;
  std::map<std::string, std::string> environment_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_AGI_LINK_H_
