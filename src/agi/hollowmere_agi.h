// The dialplan script: one message per AGI session.
//
// Reads the AGI environment, checks the ten script arguments, reduces the
// recipient to its user part, has the message submitted once and reports
// the outcome into CHANNEL_RESULT and RESULT, each command after the reply
// to the one before.
//
// Over FastAGI the arguments come in the block (see AgiEnvironment), and a
// message whose arguments can't be told apart there, such as a body line
// that looks like the start of a later argument, is refused with FAILURE
// rather than sent with values its sender may have chosen.
//
// A FastAGI session that brings no arguments runs the profile its script
// name (agi_network_script) names, which gives the ten values (see
// ProfileFetch); a name that is no profile, or a server without profiles,
// gives FAILURE, and nothing is sent.
//
// Script is that flow as a plain object: it is handed the host's bytes,
// the end of its input, expired deadlines and the submission's outcome,
// and says what to do next. It does no I/O and keeps no clock of its own,
// so the program (over a pipe, blocking) and the FastAGI server (over a
// socket, from an event loop) drive the same flow.
#ifndef HOLLOWMERE_HOLLOWMERE_AGI_H_
#define HOLLOWMERE_HOLLOWMERE_AGI_H_

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agi/agi_environment.h"
#include "agi/agi_link.h"
#include "util/line_buffer.h"
#include "agi/message_fetch.h"
#include "agi/profile.h"
#include "agi/profile_fetch.h"
#include "http/message_gateway.h"
#include "util/outcome.h"

namespace hollowmere {

// sip:1001@host gives 1001, tel:+123 gives +123; a value without a colon
// is kept whole.
std::string_view NormaliseRecipient(std::string_view to);

class Script {
 public:
  using Clock = std::chrono::steady_clock;

  // Over FastAGI a peer that stops talking must not hold its session.
  static constexpr auto kBlockLimit = std::chrono::seconds(10);
  static constexpr auto kReplyLimit = std::chrono::seconds(60);

  struct Step {
    enum class Kind {
      kRead,    // wait for input; call Expire once `deadline` has passed
      kWrite,   // write `bytes` in one piece, then call Written
      kSubmit,  // submit message(), then call Submitted
      kEnd,     // the session is over: exit with `exit_status` or close
    };
    Kind kind = Kind::kRead;
    Clock::time_point deadline = Clock::time_point::max();
    std::string_view bytes = {};
    int exit_status = 0;
    // kEnd: why the session ended before its course, for the log.
    std::string_view problem = {};
    // kEnd: the problem is one an operator must hear of as an error.
    bool error = false;
  };

  // Over a pipe, with the script arguments that follow the program's name.
  explicit Script(std::span<const char* const> args);
  using WallClock = std::chrono::system_clock::time_point (*)();
  using Separators = std::string (*)();

  // Over FastAGI, for a connection accepted at `start`, with the profiles
  // in force then (none: only the ten-argument form). A profile's message
  // is fetched with a separator from `separators`.
  explicit Script(Clock::time_point start,
                  std::shared_ptr<const ProfileDirectory> profiles = nullptr,
                  WallClock wall_clock = &std::chrono::system_clock::now,
                  Separators separators = &RandomSeparator);

  // A profile's fetch refers to the script's own environment.
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  Step Next(Clock::time_point now);

  void Receive(std::string_view bytes) { input_.Append(bytes); }
  void ReceiveEnd() { input_.AppendEnd(); }
  // Reading failed: over a pipe the environment is then unreadable, and
  // a reply counts as read.
  void ReceiveError() { read_failed_ = true; }
  void Expire(Clock::time_point now);
  void Written(bool ok);
  void Submitted(const Outcome& outcome);

  // The message to submit, once Next has said kSubmit.
  const Message& message() const { return message_; }
  const std::map<std::string, std::string>& environment() const {
    return environment_.values();
  }
  // The profile that gave the message's token and url; empty for a
  // message sent with its arguments.
  std::string_view profile_name() const {
    return profile_ ? std::string_view(environment_.Value("agi_network_script")) : std::string_view();
  }
  // That profile itself; nullptr for a message sent with its arguments.
  const Profile* profile() const { return profile_; }
  // What the script set CHANNEL_RESULT to, SUCCESS or FAILURE, once it
  // has decided; empty before.
  std::string_view reported() const { return reported_; }
  // Whether one of the FastAGI limits (a line, the block's size, the time
  // for the block or for a reply) ended the session.
  bool ended_by_limit() const { return ended_by_limit_; }

 private:
  enum class Phase { kBlock, kFetch, kFetchReply, kSubmit, kCommand, kReply, kFailureLine, kEnd };

  Step BlockStep(Clock::time_point now);
  void StartProfile();
  Step FetchStep(Clock::time_point now);
  void Send(const Message& message);
  void Refuse(std::string why, bool error = false);
  Step ReplyStep(Clock::time_point now);
  void Report(std::string_view status, std::string_view text);
  void NextCommand();
  std::string Misread() const;

  bool network() const { return framing_ == AgiEnvironment::Framing::kNetwork; }

  AgiEnvironment::Framing framing_;
  std::vector<std::string_view> args_;  // over a pipe
  LineBuffer input_;
  AgiEnvironment environment_;
  ReplyReader replies_;
  Phase phase_ = Phase::kBlock;
  bool read_failed_ = false;
  bool submitted_ = false;
  Clock::time_point block_deadline_ = Clock::time_point::max();
  Clock::time_point pause_deadline_ = Clock::time_point::max();
  Clock::time_point reply_deadline_ = Clock::time_point::max();
  std::shared_ptr<const ProfileDirectory> profiles_;
  WallClock wall_clock_ = nullptr;
  Separators separators_ = nullptr;
  const Profile* profile_ = nullptr;
  std::optional<ProfileFetch> fetch_;
  Message message_;
  std::array<std::string, 2> commands_;
  size_t command_ = 0;
  int exit_status_ = 0;
  std::string problem_;
  bool problem_is_error_ = false;
  std::string reported_;
  bool ended_by_limit_ = false;
};

// The submission step: dorequest in the program, a stand-in in tests.
using Submit = Outcome (*)(std::string_view apipass, std::string_view url,
                           std::string_view from, std::string_view to,
                           std::string_view body, std::string_view msgqueueid,
                           std::string_view context, std::string_view channel,
                           std::string_view astchan, std::string_view branch);

// Runs the script over a pipe with blocking reads and writes on `in_fd`
// and `out_fd`, and returns the exit status: 1 when the environment can't
// be read, else 0.
int RunScript(std::span<const char* const> args, int in_fd, int out_fd,
              Submit submit);

}  // namespace hollowmere

#endif  // HOLLOWMERE_HOLLOWMERE_AGI_H_
