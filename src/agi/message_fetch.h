// Asks the channel for the message it carries, over FastAGI, in one
// command:
//
//   GET FULL VARIABLE ${MESSAGE(from)}S${MESSAGE(to)}S${MESSAGE(body)}S${MESSAGE_DATA(Call-ID)}S
//                     ${MESSAGE_DATA(Content-Length)}S${MESSAGE_DATA(From)}S   (one line)
//
// The host substitutes each top-level ${...} once and answers
// "200 result=1 (<value>)" in one write, the values raw: line breaks,
// parentheses and anything that looks like a reply line included. S is a
// separator of random letters and digits, new for each fetch, which the
// message's sender can't guess, so splitting at it gives the values byte
// for byte. (Nesting a value in a function, such as ${LEN(...)}, would have
// the host read the value again as syntax, so none is.) The reply ends with
// the line that brings the sixth separator, since a value may itself
// begin with ")" and a line break; and as the sender, a SIP header's value,
// holds no line break, a reply whose first line has no separator is no
// answer to this command.
//
// Before the reply, "HANGUP" lines and whatever is left of the environment
// block are passed over. Any other reply (the channel is gone, the command
// unknown) is a failure, read to its last line so that the next command is
// never written before the host has answered this one.
#ifndef HOLLOWMERE_MESSAGE_FETCH_H_
#define HOLLOWMERE_MESSAGE_FETCH_H_

#include <string>
#include <string_view>

#include "util/line_buffer.h"

namespace hollowmere {

struct FetchedMessage {
  std::string from;
  std::string to;
  std::string body;
  std::string call_id;
  // The SIP headers as sent, where PJSIP carried the message; empty for
  // another channel driver.
  std::string content_length;
  std::string from_header;
};

// 16 letters and digits (about 95 bits) from the system's random source,
// a letter first.
std::string RandomSeparator();

class MessageFetch {
 public:
  enum class Status {
    kNeedMore,  // not yet
    kFetched,   // message() holds the values
    kFailed,    // failure() says why
  };

  // The host hands over at most this many bytes of one ${...}: a value
  // this long may have been cut.
  static constexpr size_t kValueLimit = 4095;

  // `separator`: letters and digits only, as the command may hold no space.
  explicit MessageFetch(std::string separator);

  // The command line, line feed included.
  const std::string& command() const { return command_; }

  // Takes the reply's lines from `input`, and nothing after them.
  Status Take(LineBuffer* input);

  const FetchedMessage& message() const { return message_; }
  const std::string& failure() const { return failure_; }

 private:
  Status TakeFirstLine(std::string_view line);
  Status TakeValueLine(std::string_view line);
  Status Split();
  Status Unsplittable();
  Status Fail(std::string why);

  std::string separator_;
  std::string command_;
  std::string value_;           // the reply's value so far
  size_t separators_ = 0;       // in it
  bool in_value_ = false;       // the reply's first line has come
  std::string continued_;       // the code of a multi-line error reply
  std::string error_reply_;     // its first line
  FetchedMessage message_;
  std::string failure_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_MESSAGE_FETCH_H_
