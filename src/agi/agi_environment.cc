/*
 * Reads an AGI environment block from a LineBuffer as a state machine that can stop at any byte
 * and go on when more arrives. Take pulls lines and hands each to TakeLine, which counts its bytes
 * and treats it by framing; the state that comes back decides whether the loop goes on. Empty
 * lines after an early argument are only counted until a later line, or EndPause, settles what
 * they were. New names and arguments both go through CountName, and Fail ends the block for good.
 */
#include "agi/agi_environment.h"

#include <ctype.h>

#include "util/trim.h"

namespace hollowmere {
namespace {

// The length of "agi_arg_<number>: " when `line` starts with it, else 0.
size_t ArgumentPrefix(std::string_view line, size_t number) {
  std::string prefix = "agi_arg_" + std::to_string(number) + ": ";
  return line.starts_with(prefix) ? prefix.size() : 0;
}

// The number N when `line` starts "agi_arg_<N>: ", else 0.
size_t ArgumentNumber(std::string_view line) {
  // At most six digits are read, so the number can't overflow: "agi_arg_1234567: " stops before
  // the 7, finds no ": " there and gives 0.
  constexpr std::string_view kStart = "agi_arg_";
  if (!line.starts_with(kStart)) return 0;
  size_t number = 0, at = kStart.size();
  for (; at < line.size() && at < kStart.size() + 6 && isdigit(static_cast<unsigned char>(line[at])); ++at) {
    number = number * 10 + static_cast<size_t>(line[at] - '0');
  }
  return line.substr(at).starts_with(": ") ? number : 0;
}

}  // namespace

AgiEnvironment::State AgiEnvironment::Take(LineBuffer* input) {
  while (state_ == State::kReading || state_ == State::kPaused) {
    std::string_view line;
    switch (input->Next(&line)) {
      case LineBuffer::Status::kLine:
        state_ = TakeLine(line);
        continue;
      case LineBuffer::Status::kNeedMore:
        // Bytes of a further line have arrived: no pause, whatever they are.
        state_ = held_empty_lines_ > 0 && input->pending() == 0 ? State::kPaused
                                                               : State::kReading;
        return state_;
      case LineBuffer::Status::kEnd:
        if (framing_ == Framing::kPipe) return state_ = State::kComplete;
        return Fail("the connection closed before the environment block ended");
      case LineBuffer::Status::kTooLong:
        return Fail("a line of the environment block is 64 KiB or longer", true);
    }
  }
  return state_;
}

AgiEnvironment::State AgiEnvironment::EndPause() {
  // The empty lines held are not added to the last argument.
  if (state_ == State::kPaused) state_ = State::kComplete;
  return state_;
}

AgiEnvironment::State AgiEnvironment::TakeLine(std::string_view line) {
  block_bytes_ += line.size() + 1;
  if (block_bytes_ > kMaxBlock) {
    return Fail("the environment block is larger than 1 MiB", true);
  }
  if (framing_ == Framing::kNetwork) return TakeNetworkLine(line);
  // Network lines skip this, as a carriage return may belong to an argument.
  line = WithoutCarriageReturn(line);
  if (line.empty()) return State::kComplete;
  return TakeValue(line);
}

AgiEnvironment::State AgiEnvironment::TakeNetworkLine(std::string_view line) {
  if (arguments_.empty()) {
    if (line.empty()) return State::kComplete;
    if (size_t prefix = ArgumentPrefix(line, 1)) return TakeArgument(line.substr(prefix));
    return TakeValue(line);
  }
  if (line.empty()) {
    if (arguments_.size() >= kArguments) return State::kComplete;
    ++held_empty_lines_;
    return State::kReading;
  }
  // The host writes HANGUP only once the block is over: the empty line
  // held was its end.
  if (held_empty_lines_ > 0 && line == "HANGUP") return State::kComplete;
  // Something else followed, so the empty lines held were inside the
  // argument.
  std::string& last = arguments_.back();
  // Each held empty line stands for one line feed, and the push_back below adds the one before
  // `line`: "two", "", "more" become "two\n\nmore". This must come before TakeArgument, which
  // makes another argument the last.
  last.append(held_empty_lines_, '\n');
  held_empty_lines_ = 0;
  if (size_t prefix = ArgumentPrefix(line, arguments_.size() + 1)) {
    return TakeArgument(line.substr(prefix));
  }
  // With argument 5 open, a body line "agi_arg_6: x" begins argument 6; when the real line for 6
  // comes, 6 <= 6 holds and it is noted. Only the first such line is kept.
  if (size_t number = ArgumentNumber(line);
      number != 0 && number <= arguments_.size() && misread_.empty()) {
    misread_ = "a line inside argument " + std::to_string(arguments_.size()) +
               " looks like the start of argument " + std::to_string(number);
  }
  last.push_back('\n');
  last.append(line);
  return State::kReading;
}

const std::string& AgiEnvironment::Value(const std::string& name) const {
  static const std::string kNone;
  auto it = values_.find(name);
  return it != values_.end() ? it->second : kNone;
}

AgiEnvironment::State AgiEnvironment::TakeValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return State::kReading;
  auto [it, added] = values_.insert_or_assign(std::string(TrimSpace(line.substr(0, colon))),
                                              std::string(TrimSpace(line.substr(colon + 1))));
  return added ? CountName() : State::kReading;
}

AgiEnvironment::State AgiEnvironment::TakeArgument(std::string_view value) {
  arguments_.emplace_back(value);
  return CountName();
}

AgiEnvironment::State AgiEnvironment::CountName() {
  // The 256th name passes and the 257th fails; a repeated name never gets here.
  if (values_.size() + arguments_.size() <= kMaxNames) return State::kReading;
  return Fail("the environment block has more than " + std::to_string(kMaxNames) + " names",
              true);
}

AgiEnvironment::State AgiEnvironment::Fail(std::string cause, bool over_limit) {
  over_limit_ = over_limit;
  failure_ = std::move(cause);
  return state_ = State::kUnreadable;
}

}  // namespace hollowmere
