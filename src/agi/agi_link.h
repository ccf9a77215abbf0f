// The AGI link: the command lines the program writes to the AGI host and
// the replies it reads back, one reply per command.
#ifndef HOLLOWMERE_AGI_LINK_H_
#define HOLLOWMERE_AGI_LINK_H_

#include <string>
#include <string_view>

#include "agi/agi_environment.h"
#include "util/line_buffer.h"

namespace hollowmere {

// The longest command line, its line feed included, that the host reads
// as one command; anything longer would run in part as a second command.
constexpr size_t kMaxCommandLine = 8191;

// Builds the line that sets channel variable `name` to `value`: the value
// ends at its first NUL and is trimmed, each carriage return or line feed
// in it becomes a space, and it is written as one double-quoted word (with
// `"` and `\` escaped) when it is empty or holds a space, tab, `"` or `\`.
// A value too long for kMaxCommandLine is cut at a character boundary.
// Ends in a line feed.
std::string SetVariableCommand(std::string_view name, std::string_view value);

// Reads the host's reply to one command; what it says is not examined.
//
// Over a pipe the reply is the next line, whatever it holds.
// Over FastAGI the host also writes "HANGUP" on a line of its own at any
// moment, and the tail of an argument that ended the block early can still
// be waiting, so lines that don't start with a three-digit code are passed
// over; a reply whose code is followed by "-" goes on up to the line that
// starts with that code and a space.
class ReplyReader {
 public:
  enum class Status {
    kReply,     // the reply has been read
    kNeedMore,  // not yet
    kEnd,       // input ended first
    kTooLong,   // a line of 64 KiB or more came first
  };

  explicit ReplyReader(AgiEnvironment::Framing framing) : framing_(framing) {}

  // Takes the reply's lines from `input`, and nothing after them.
  Status Take(LineBuffer* input);

  // Whether a line passed over was anything but "HANGUP": what is left of
  // an environment block that was read wrongly.
  bool passed_over_strays() const { return strays_; }

 private:
  AgiEnvironment::Framing framing_;
  std::string continued_;  // the code of a multi-line reply under way
  bool strays_ = false;
};

// Whether `line` starts with a reply's three-digit code.
bool StartsWithReplyCode(std::string_view line);

// Whether `bytes`, what came after the environment block, hold anything
// but "HANGUP" lines (or the start of one): over FastAGI the host sends
// nothing else before the first command.
bool HoldsMoreThanHangups(std::string_view bytes);

}  // namespace hollowmere

#endif  // HOLLOWMERE_AGI_LINK_H_
