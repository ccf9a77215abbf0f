// The environment block that the AGI host writes before anything else.
//
// Over a pipe the block is "name: value" lines up to the first empty line,
// or up to the end of input; the script's arguments come on the command
// line. Names and values are trimmed, a line without a colon is skipped and
// a later line replaces an earlier one of the same name.
//
// Over FastAGI the block's "agi_arg_N: value" lines are the only copy of
// the arguments, and the host writes each value raw, line feeds and all.
// So there:
//  - a line after an agi_arg_N line belongs to that argument, unless it
//    starts "agi_arg_<N+1>: ", which begins the next one;
//  - an empty line ends the block only once the tenth argument has begun;
//    before that it belongs to the argument before it, unless nothing at
//    all follows it within kArgumentPause, or a HANGUP line does: then it
//    was the block's end (a dialplan that passed fewer than ten arguments);
//  - the end of input before the block's end makes it unreadable.
// Over either, a line of 64 KiB or more, a block of more than kMaxBlock
// bytes and a block of more than kMaxNames names (arguments included) make
// it unreadable. Each name costs a map node or an argument of its own,
// about 20 times a short line's bytes, so the byte limit alone would let a
// block of tiny lines cost over 20 MiB; the host sends about 20 agi_ names
// and at most 127 arguments, so kMaxNames bounds a block's cost to about
// 2 MiB (its bytes, an argument's string grown twice what it holds, and
// kMaxNames nodes) without ever refusing one the host writes.
// What this can't tell apart: a body line that itself starts
// "agi_arg_<N+1>: ", and an empty line inside the tenth or a later
// argument, which ends the block there. Since a message body comes from
// whoever sent the message, a line inside an argument that looks like the
// start of that argument or an earlier one is noted as a misread (see
// misread()): it is what such a body line leaves behind once the real
// line for that argument arrives.
#ifndef HOLLOWMERE_AGI_ENVIRONMENT_H_
#define HOLLOWMERE_AGI_ENVIRONMENT_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/line_buffer.h"

namespace hollowmere {

class AgiEnvironment {
 public:
  enum class Framing { kPipe, kNetwork };
  enum class State {
    kReading,     // more lines are needed
    kPaused,      // an empty line came before the tenth argument: wait
                  // kArgumentPause for more, then call EndPause
    kComplete,    // the block has ended
    kUnreadable,  // see failure()
  };

  static constexpr size_t kMaxBlock = 1 << 20;
  static constexpr size_t kMaxNames = 256;
  static constexpr auto kArgumentPause = std::chrono::seconds(1);
  static constexpr size_t kArguments = 10;

  explicit AgiEnvironment(Framing framing) : framing_(framing) {}

  // Takes the block's lines from `input` and stops after its end; what
  // follows stays in `input`.
  State Take(LineBuffer* input);

  // Nothing followed the empty line that paused the block: it ended there.
  State EndPause();

  const std::map<std::string, std::string>& values() const { return values_; }
  // The value named `name`, or an empty one.
  const std::string& Value(const std::string& name) const;
  // Over FastAGI: the arguments, in order. Empty over a pipe.
  const std::vector<std::string>& arguments() const { return arguments_; }
  // Why the block is unreadable, for the log.
  const std::string& failure() const { return failure_; }
  // Whether that was one of the size limits rather than the peer's doing.
  bool over_limit() const { return over_limit_; }
  // Over FastAGI: why the arguments can't be told apart, or empty.
  const std::string& misread() const { return misread_; }

 private:
  State TakeLine(std::string_view line);
  State TakeNetworkLine(std::string_view line);
  State TakeValue(std::string_view line);
  State TakeArgument(std::string_view value);
  State CountName();
  State Fail(std::string cause, bool over_limit = false);

  Framing framing_;
  State state_ = State::kReading;
  size_t block_bytes_ = 0;
  size_t held_empty_lines_ = 0;  // empty lines whose meaning is not known yet
  std::map<std::string, std::string> values_;
  std::vector<std::string> arguments_;
  std::string failure_;
  bool over_limit_ = false;
  std::string misread_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_AGI_ENVIRONMENT_H_
