// What the AGI host does with each command of a FastAGI session, and what
// the channel holds afterwards.
//
// SET VARIABLE (either word in any case) with exactly four words sets the
// variable and is answered "200 result=1"; with any other count it sets
// nothing and gets the three-line 520 usage reply. GET FULL VARIABLE
// (each word in any case) with four words, or five (the fifth names a
// channel, taken to be this one), is answered "200 result=1 (<value>)" in
// one reply, the value being its expression substituted with the channel's
// message (see host_substitution.h); with any other count it gets its own
// 520 usage reply. A line that starts "failure" is the server saying that
// it could not run the script: the step then fails. Any other command is
// answered as unknown, since the server has no business sending it.
#ifndef HOLLOWMERE_BENCH_HOST_CHANNEL_H_
#define HOLLOWMERE_BENCH_HOST_CHANNEL_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "channel_message.h"

namespace hollowmere::bench {

class HostChannel {
 public:
  static constexpr std::string_view kOk = "200 result=1\n";
  static constexpr std::string_view kUnknown = "510 Invalid or unknown command\n";
  static constexpr std::string_view kSetVariableUsage =
      "520-Invalid command syntax.  Proper usage follows:\n"
      "Sets a variable to the current channel.\n"
      "520 End of proper usage.\n";
  static constexpr std::string_view kGetFullVariableUsage =
      "520-Invalid command syntax.  Proper usage follows:\n"
      "Evaluates a channel expression\n"
      "520 End of proper usage.\n";

  explicit HostChannel(ChannelMessage message = {}) : message_(std::move(message)) {}

  // Runs one command (as HostCommandReader hands it out) and returns the
  // reply to write back, valid until the next call; empty once the server
  // has reported failure.
  std::string_view Execute(std::string_view command);

  bool failed() const { return failed_; }
  // Commands answered other than "200": what a sound server never causes.
  size_t rejected() const { return rejected_; }
  // A variable's value, or nullptr when it was never set.
  const std::string* Variable(std::string_view name) const;

 private:
  bool IsCommand(std::initializer_list<const char*> names) const;
  std::string_view SetVariable();
  std::string_view GetFullVariable();

  ChannelMessage message_;
  std::vector<std::string> words_;
  std::string reply_;  // one that is not a constant
  std::vector<std::pair<std::string, std::string>> variables_;
  size_t rejected_ = 0;
  bool failed_ = false;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_HOST_CHANNEL_H_
