/*
 * Runs one AGI session as a state machine and drives it over a pipe. Next turns the current phase
 * into a step; the driver carries the step out and answers with Receive, Written, Submitted or
 * Expire, which move the session on. A session goes from the environment block, through a
 * profile's fetch if it brought no arguments, to the submission, and then through two SET VARIABLE
 * commands with a reply awaited after each. Refusals skip the submission but use the same two
 * commands, so the dialplan finds its result in the same place.
 */
#include "agi/hollowmere_agi.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "http/request_url.h"

namespace hollowmere {
namespace {

using Framing = AgiEnvironment::Framing;

// write may take just part of the data, so the rest is offered again until none is left. An
// interrupted call is repeated; any other error gives up, possibly with part of the data already
// out.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Cuts at the first colon and then at the first `@` after it: `sip:1001@host:5060` leaves
// `1001@host:5060`, then `1001`. Without an `@`, find gives npos and substr keeps the whole rest.
// The result points into `to` and lives no longer than it does.
std::string_view NormaliseRecipient(std::string_view to) {
  size_t colon = to.find(':');
  if (colon == std::string_view::npos) return to;
  std::string_view toParts = to.substr(colon + 1);
  return toParts.substr(0, toParts.find('@'));
}

// The arguments are kept as views, so the strings behind `args` must outlive the script.
Script::Script(std::span<const char* const> args)
    : framing_(Framing::kPipe),
      args_(args.begin(), args.end()),
      environment_(Framing::kPipe),
      replies_(Framing::kPipe) {}

// The 10 s for the block run from the accept, not from the first byte. Holding `profiles_` keeps
// the directory alive for as long as `profile_` points to a profile found in it.
Script::Script(Clock::time_point start, std::shared_ptr<const ProfileDirectory> profiles,
               WallClock wall_clock, Separators separators)
    : framing_(Framing::kNetwork),
      environment_(Framing::kNetwork),
      replies_(Framing::kNetwork),
      block_deadline_(start + kBlockLimit),
      profiles_(std::move(profiles)),
      wall_clock_(wall_clock),
      separators_(separators) {}

// The write and submit phases change nothing here: calling again before Written or Submitted gives
// the same step. The reading phases consume input and may pass straight on to a later phase. The
// step's views point into the script's own members, so use them before the next call that changes
// it.
Script::Step Script::Next(Clock::time_point now) {
  switch (phase_) {
    case Phase::kBlock:
      return BlockStep(now);
    case Phase::kFetch:
      return {.kind = Step::Kind::kWrite, .bytes = fetch_->command()};
    case Phase::kFetchReply:
      return FetchStep(now);
    case Phase::kSubmit:
      return {.kind = Step::Kind::kSubmit};
    case Phase::kCommand:
      return {.kind = Step::Kind::kWrite, .bytes = commands_[command_]};
    case Phase::kReply:
      return ReplyStep(now);
    case Phase::kFailureLine:
      // The host's sign that the script could not run, as exit status 1
      // is for a process.
      return {.kind = Step::Kind::kWrite, .bytes = "failure\n"};
    case Phase::kEnd:
      break;
  }
  return {.kind = Step::Kind::kEnd,
          .exit_status = exit_status_,
          .problem = problem_,
          .error = problem_is_error_};
}

Script::Step Script::BlockStep(Clock::time_point now) {
  AgiEnvironment::State state = read_failed_ ? AgiEnvironment::State::kUnreadable
                                             : environment_.Take(&input_);
  switch (state) {
    case AgiEnvironment::State::kReading:
      // More input ended the pause, so a later one is timed from its own start.
      pause_deadline_ = Clock::time_point::max();
      return {.deadline = block_deadline_};
    case AgiEnvironment::State::kPaused:
      // Set once per pause; otherwise each further call would push the deadline back.
      if (pause_deadline_ == Clock::time_point::max()) {
        pause_deadline_ = now + AgiEnvironment::kArgumentPause;
      }
      return {.deadline = std::min(block_deadline_, pause_deadline_)};
    case AgiEnvironment::State::kUnreadable:
      exit_status_ = 1;
      problem_ = read_failed_ ? "reading the environment block failed"
                              : environment_.failure();
      ended_by_limit_ = !read_failed_ && environment_.over_limit();
      phase_ = network() ? Phase::kFailureLine : Phase::kEnd;
      return Next(now);
    case AgiEnvironment::State::kComplete:
      break;
  }
  std::vector<std::string_view> args(args_);
  if (network()) args.assign(environment_.arguments().begin(), environment_.arguments().end());
  // Checked before the arguments are counted, because a misread block can still show ten of them,
  // or none and so seem to ask for a profile.
  if (std::string why = Misread(); !why.empty()) {
    Report("FAILURE", "the arguments could not be told apart: " + why);
  } else if (network() && args.empty()) {
    StartProfile();
  } else if (args.size() < message_.size()) {
    Report("FAILURE", "Not enough arguments provided");
  } else {
    Message given;
    // Arguments after the tenth are ignored.
    std::copy_n(args.begin(), given.size(), given.begin());
    Send(given);
  }
  return Next(now);
}

void Script::StartProfile() {
  const std::string& name = environment_.Value("agi_network_script");
  profile_ = profiles_ ? profiles_->Find(name) : nullptr;
  if (!profile_) {
    Refuse("no profile " + Quote(name) + " in the server's configuration, and no arguments");
    return;
  }
  // The clock and the separator source are each called once, here, so the values hold for the
  // whole fetch.
  fetch_.emplace(*profile_, environment_, wall_clock_(), separators_());
  phase_ = Phase::kFetch;
}

void Script::Send(const Message& message) {
  message_ = message;
  message_[kTo] = NormaliseRecipient(message_[kTo]);
  // Remembered for NextCommand, which warns about stray lines just for a message that was handed
  // over.
  submitted_ = true;
  phase_ = Phase::kSubmit;
}

Script::Step Script::FetchStep(Clock::time_point now) {
  if (read_failed_) {
    Refuse("reading the channel's message failed");
    return Next(now);
  }
  // Counted from the first wait; bytes that trickle in do not extend it.
  if (reply_deadline_ == Clock::time_point::max()) reply_deadline_ = now + kReplyLimit;
  switch (fetch_->Take(&input_)) {
    case ProfileFetch::Status::kNeedMore:
      return {.deadline = reply_deadline_};
    case ProfileFetch::Status::kRefused:
      Refuse(fetch_->refusal(), fetch_->lost());
      break;
    case ProfileFetch::Status::kReady:
      Send(fetch_->message());
      break;
  }
  // Cleared so that the next reply gets its own 60 s.
  reply_deadline_ = Clock::time_point::max();
  return Next(now);
}

// Reports the failure to the dialplan and also keeps the reason for the log, which Report alone
// does not. Report must come first, as `why` is moved from afterwards.
void Script::Refuse(std::string why, bool error) {
  Report("FAILURE", why);
  problem_ = std::move(why);
  problem_is_error_ = error;
}

std::string Script::Misread() const {
  if (!network()) return "";
  if (!environment_.misread().empty()) return environment_.misread();
  // Whatever of the block is left over arrived with it; a later arrival is
  // caught while the replies are read.
  if (HoldsMoreThanHangups(input_.unread())) return "lines of the environment block came after its end";
  return "";
}

Script::Step Script::ReplyStep(Clock::time_point now) {
  if (read_failed_) {
    // Counts as the reply; the next wait reads again.
    read_failed_ = false;
    NextCommand();
    return Next(now);
  }
  // Over a pipe no deadline is set, and the read blocks for as long as the host takes.
  if (network() && reply_deadline_ == Clock::time_point::max()) {
    reply_deadline_ = now + kReplyLimit;
  }
  switch (replies_.Take(&input_)) {
    case ReplyReader::Status::kNeedMore:
      return {.deadline = reply_deadline_};
    case ReplyReader::Status::kTooLong:
      if (network()) {
        problem_ = "a line from the AGI host is 64 KiB or longer";
        ended_by_limit_ = true;
        phase_ = Phase::kEnd;
        return Next(now);
      }
      break;
    case ReplyReader::Status::kReply:
    // The end of input counts as a reply, so the second command is still written.
    case ReplyReader::Status::kEnd:
      break;
  }
  NextCommand();
  return Next(now);
}

// Acts on a deadline that has passed and does nothing when called early; the following Next tells
// the outcome. The pause is looked at first: its end completes or settles the block, while the
// block's own limit fails it.
void Script::Expire(Clock::time_point now) {
  if (phase_ == Phase::kBlock) {
    if (now >= pause_deadline_) {
      environment_.EndPause();
      pause_deadline_ = Clock::time_point::max();
    } else if (now >= block_deadline_) {
      problem_ = "no complete environment block within 10 s";
      ended_by_limit_ = true;
      exit_status_ = 1;
      phase_ = Phase::kFailureLine;
    }
  } else if ((phase_ == Phase::kReply || phase_ == Phase::kFetchReply) &&
             now >= reply_deadline_) {
    // The session ends here without writing a command that is still due.
    problem_ = "no reply within 60 s to a command";
    ended_by_limit_ = true;
    phase_ = Phase::kEnd;
  }
}

void Script::Written(bool ok) {
  if (phase_ == Phase::kFailureLine) {
    phase_ = Phase::kEnd;
    return;
  }
  if (phase_ == Phase::kFetch) {
    // Without the message there is nothing to send, and no way to say so.
    if (!ok) problem_ = "writing to the AGI host failed";
    phase_ = ok ? Phase::kFetchReply : Phase::kEnd;
    return;
  }
  if (ok) {
    phase_ = Phase::kReply;
    return;
  }
  // No reply will come to a command that was not written.
  if (problem_.empty()) problem_ = "writing to the AGI host failed";
  NextCommand();
}

void Script::Submitted(const Outcome& outcome) {
  Report(outcome.status, outcome.text);
}

// Builds both commands at once and starts with the first; `commands_` must stay unchanged while a
// step's bytes point into it.
void Script::Report(std::string_view status, std::string_view text) {
  reported_ = status;
  commands_[0] = SetVariableCommand("CHANNEL_RESULT", status);
  commands_[1] = SetVariableCommand("RESULT", text);
  command_ = 0;
  phase_ = Phase::kCommand;
}

void Script::NextCommand() {
  reply_deadline_ = Clock::time_point::max();
  // From 0 this goes to 1 and writes RESULT; from 1 it reaches 2 and the session ends.
  if (++command_ < commands_.size()) {
    phase_ = Phase::kCommand;
    return;
  }
  phase_ = Phase::kEnd;
  if (submitted_ && replies_.passed_over_strays() && problem_.empty()) {
    problem_ = "lines of the environment block came after its end: the message may have "
               "gone out with arguments read wrongly";
  }
}

int RunScript(std::span<const char* const> args, int in_fd, int out_fd,
              Submit submit) {
  Script script(args);
  char buffer[16384];
  for (;;) {
    // Nothing here calls Expire, so a constant time will do.
    Script::Step step = script.Next(Script::Clock::time_point());
    switch (step.kind) {
      case Script::Step::Kind::kRead: {
        ssize_t n = read(in_fd, buffer, sizeof buffer);
        if (n > 0) {
          script.Receive(std::string_view(buffer, static_cast<size_t>(n)));
        } else if (n == 0) {
          script.ReceiveEnd();
        } else if (errno != EINTR) {
          // After EINTR the script is told nothing, and the next step asks for the same read
          // again.
          script.ReceiveError();
        }
        break;
      }
      case Script::Step::Kind::kWrite:
        script.Written(WriteAll(out_fd, step.bytes));
        break;
      case Script::Step::Kind::kSubmit: {
        const Message& m = script.message();
        script.Submitted(submit(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]));
        break;
      }
      case Script::Step::Kind::kEnd:
        return step.exit_status;
    }
  }
}

}  // namespace hollowmere
