/*
 * Drives one connection in a cycle around the script. Run asks the script for its next step and
 * starts what that step needs; the completion tells the script what happened and calls Run again.
 * The handlers hold a shared_ptr to the session, which keeps it alive while something is pending.
 * A submission goes through Send and Submitted, or through KeepFirst or Keep with an outbox, and
 * these paths meet in Report. End is the way out: it counts the outcome, closes the socket and
 * leaves the loop's shared set of live sessions.
 */
#include "server/fastagi_session.h"

#include <boost/asio/write.hpp>

#include "http/async_submission.h"
#include "util/log.h"
#include "util/printable.h"

namespace hollowmere {

void CloseQuietly(boost::asio::ip::tcp::socket* socket) {
  boost::system::error_code error;
  // Non-blocking, so that a read with nothing waiting fails with would_block instead of stalling
  // the loop. If the mode can't be set, error skips the reads altogether.
  socket->non_blocking(true, error);
  // What is already there, and no more: a peer that keeps sending must
  // not hold the loop.
  char unread[4096];
  // Sixteen reads of 4096 bytes give the 64 KiB bound. With 10,000 bytes waiting, three reads
  // usually take them (4096, 4096, 1808) and a fourth returns 0 and ends the loop.
  for (int reads = 0; reads < 16 && !error; ++reads) {
    if (socket->read_some(boost::asio::buffer(unread), error) == 0) break;
  }
  // Sends the end of the stream after what was written. Errors are dropped from here on: the
  // socket is closed whether or not the shutdown worked.
  socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
  socket->close(error);
}

// timer_ takes its executor from socket_, so socket_ must stay declared before timer_ in the
// class.
FastAgiSession::FastAgiSession(boost::asio::ip::tcp::socket socket, std::string peer,
                               SessionServices& services,
                               std::shared_ptr<const ProfileDirectory> profiles)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      services_(services),
      script_(Clock::now(), std::move(profiles)) {}

// The session must already be owned by a shared_ptr: the steps started from here call
// shared_from_this(), which throws otherwise.
void FastAgiSession::Start() {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Each command line goes out at once: the host spins on a partial one.
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // Registered and counted before Run, because Run can reach End at once, and End erases the entry
  // and counts the outcome.
  services_.live.insert(this);
  services_.metrics->sessions_started.Add();
  Run();
}

void FastAgiSession::LogCut() const {
  Log({"session cut short: the drain timeout ended it before its result was written"},
      Tag());
}

double FastAgiSession::Age() const {
  return std::chrono::duration<double>(Clock::now() - connected_).count();
}

// A result once reported is the session's outcome, whatever came after.
void FastAgiSession::Count() {
  // Any reported status other than SUCCESS and QUEUED counts as a failure. The limit is looked at
  // only when nothing was reported, so a session that reported SUCCESS and then ran into the limit
  // is still a success.
  SessionOutcome outcome = script_.reported() == "SUCCESS"  ? SessionOutcome::kSuccess
                           : script_.reported() == "QUEUED" ? SessionOutcome::kQueued
                           : !script_.reported().empty()    ? SessionOutcome::kFailure
                           : script_.ended_by_limit()      ? SessionOutcome::kEndedByLimit
                                                           : SessionOutcome::kEndedEarly;
  services_.metrics->Ended(outcome);
  services_.metrics->session_duration.Observe(Age());
}

// The view points into the script's environment, so use it at once rather than storing it.
std::string_view FastAgiSession::UniqueId() const {
  auto it = script_.environment().find("agi_uniqueid");
  return it != script_.environment().end() ? std::string_view(it->second) : std::string_view();
}

std::string_view FastAgiSession::Tag() const {
  std::string_view uniqueid = UniqueId();
  return uniqueid.empty() ? std::string_view(peer_) : uniqueid;
}

// While a write or a submission is under way this does nothing. Input that arrives meanwhile is
// still given to the script, which acts on it when the completion clears busy_ and calls Run
// again.
void FastAgiSession::Run() {
  if (ended_ || busy_) return;
  Script::Step step = script_.Next(Clock::now());
  switch (step.kind) {
    case Script::Step::Kind::kRead:
      WaitForInput(step.deadline);
      return;
    case Script::Step::Kind::kWrite:
      Write(step.bytes);
      return;
    case Script::Step::Kind::kSubmit:
      Submit();
      return;
    case Script::Step::Kind::kEnd:
      End(step.problem, step.error);
      return;
  }
}

void FastAgiSession::WaitForInput(Clock::time_point deadline) {
  auto self = shared_from_this();
  // At most one wait is outstanding. It stays pending through a later write or submission, so what
  // the host sends during one is still noticed; waiting_ prevents a second wait on top of it.
  if (!waiting_) {
    waiting_ = true;
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [self](boost::system::error_code error) { self->OnReadable(error); });
  }
  // The timer already runs for this deadline, so input arriving in many pieces does not restart it
  // each time. max() means no deadline, both here and in armed_.
  if (deadline == armed_) return;
  armed_ = deadline;
  if (deadline == Clock::time_point::max()) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
  // nothing.
  timer_.expires_at(deadline);
  timer_.async_wait([self](boost::system::error_code error) {
    if (!error) self->OnDeadline();
  });
}

void FastAgiSession::OnReadable(boost::system::error_code error) {
  waiting_ = false;
  if (ended_) return;
  if (error) {
    script_.ReceiveError();
  } else {
    // One read per wakeup, so a busy host can't hold the loop; what remains makes the next wait
    // complete at once. would_block after a wakeup is no failure: nothing is passed on, and Run
    // waits again.
    boost::system::error_code read_error;
    size_t n = socket_.read_some(boost::asio::buffer(services_.read_buffer), read_error);
    if (n > 0) {
      script_.Receive(std::string_view(services_.read_buffer.data(), n));
    } else if (read_error == boost::asio::error::eof) {
      script_.ReceiveEnd();
    } else if (read_error != boost::asio::error::would_block &&
               read_error != boost::asio::error::try_again) {
      script_.ReceiveError();
    }
  }
  Run();
}

void FastAgiSession::OnDeadline() {
  // The timer has fired, so nothing is armed now. Without this, WaitForInput would take an
  // unchanged deadline for one still running and start no wait for it.
  armed_ = Clock::time_point::max();
  if (ended_ || busy_) return;
  script_.Expire(Clock::now());
  Run();
}

void FastAgiSession::Disarm() {
  if (armed_ == Clock::time_point::max()) return;
  armed_ = Clock::time_point::max();
  timer_.cancel();
}

// The bytes are not copied: asio only points at them, so they must stay in place and unchanged
// until the handler runs.
void FastAgiSession::Write(std::string_view bytes) {
  busy_ = true;
  Disarm();
  boost::asio::async_write(
      socket_, boost::asio::buffer(bytes.data(), bytes.size()),
      [self = shared_from_this()](boost::system::error_code error, size_t) {
        // Cleared before Run, which returns at once while busy_ is set.
        self->busy_ = false;
        if (self->ended_) return;
        self->script_.Written(!error);
        self->Run();
      });
}

void FastAgiSession::Submit() {
  busy_ = true;
  Disarm();
  if (Outbox* outbox = services_.outbox) {
    // Made once per message, before any path is chosen, so that the attempt made here and an entry
    // kept after it carry the same key. Without an outbox the key stays empty.
    key_ = Outbox::NewKey();
    if (AnswersWhenKept()) {
      KeepFirst();
      return;
    }
    std::string why;
    // A destination known to be down costs the message no wait.
    if (outbox->health().Admit(script_.message()[kPurl], Clock::now(), &why) ==
        DestinationHealth::Gate::kShut) {
      // false, as nothing was sent. The reason from the gate becomes the cause that the dialplan
      // and the log are given.
      Keep({Verdict::Kind::kRetry, std::move(why)}, false);
      return;
    }
  }
  Send();
}

void FastAgiSession::Send() {
  // A member and not a local, because the submission has to outlive this call: Submitted reads its
  // end later, and Report destroys it.
  submission_.emplace(script_.message(), services_.proxies, key_);
  CarrySubmission(services_.http, *submission_,
                  [self = shared_from_this()] { self->Submitted(); });
}

void FastAgiSession::Submitted() {
  const SubmissionEnd& end = submission_->end();
  LogEnd(end, Tag(),
         {.uniqueid = UniqueId(),
          .msgqueueid = script_.message()[kMsgqueueid],
          .outcome = end.outcome.status,
          .http_status = end.status,
          .duration_seconds = Age()});
  // Set only when KeepFirst failed. Returning from this branch also avoids trying the outbox a
  // second time.
  if (!unkept_.empty()) {
    // Sent now because it could not be kept: what the dialplan hears is
    // what it would hear without an outbox, and a failure says both whys.
    Outcome outcome = end.outcome;
    if (outcome.status != "SUCCESS") {
      outcome.text += "; it was sent at once, as it could not be kept in the outbox: " + unkept_;
    }
    Report(outcome);
    return;
  }
  if (Outbox* outbox = services_.outbox) {
    std::string_view url = script_.message()[kPurl];
    // A taken or refused message is reported with its own outcome below. Only kRetry hands the
    // answer over to Keep, which reports QUEUED or FAILURE in its place.
    Verdict verdict = outbox->policy().Judge(end, std::chrono::system_clock::now());
    switch (verdict.kind) {
      case Verdict::Kind::kTaken:
        outbox->health().Reached(url, Clock::now());
        break;
      case Verdict::Kind::kRefused:
        outbox->health().Unsent(url);
        break;
      case Verdict::Kind::kRetry:
        Keep(std::move(verdict), true);
        return;
    }
  }
  Report(end.outcome);
}

// busy_ stays set until the callback reports. An id of 0 means that nothing was kept; id 42 with
// the cause "timed out" gives QUEUED and "queued for redelivery as outbox entry 42: timed out".
// The callback uses the session's state without a lock, hence the socket's executor in the call.
void FastAgiSession::Keep(Verdict verdict, bool attempted) {
  services_.outbox->Keep(
      script_.message(), script_.profile_name(), key_, verdict, attempted,
      socket_.get_executor(),
      [self = shared_from_this(), cause = verdict.cause](int64_t id, const std::string& error) {
        Outcome outcome =
            id != 0 ? Outcome{"QUEUED", "queued for redelivery as outbox entry " +
                                            std::to_string(id) + ": " + cause}
                    : Outcome{"FAILURE", cause + "; it could not be kept for redelivery: " + error};
        Log({ShownText(outcome.text)}, self->Tag(),
            {.uniqueid = self->UniqueId(),
             .msgqueueid = self->script_.message()[kMsgqueueid],
             .outcome = outcome.status,
             .duration_seconds = self->Age()});
        self->Report(outcome);
      });
}

// Submit asks this only when there is an outbox, so a profile that says kWhenKept changes nothing
// without one.
bool FastAgiSession::AnswersWhenKept() const {
  const Profile* profile = script_.profile();
  return (profile ? profile->answer : services_.answer) == Answer::kWhenKept;
}

void FastAgiSession::KeepFirst() {
  services_.outbox->Keep(
      script_.message(), script_.profile_name(), key_, {Verdict::Kind::kRetry, "not yet sent"}, false,
      socket_.get_executor(), [self = shared_from_this()](int64_t id, const std::string& error) {
        if (id != 0) {
          Outcome outcome{"QUEUED", "kept as outbox entry " + std::to_string(id) +
                                        ", which the server delivers from there"};
          Log({outcome.text}, self->Tag(),
              {.uniqueid = self->UniqueId(),
               .msgqueueid = self->script_.message()[kMsgqueueid],
               .outcome = outcome.status,
               .duration_seconds = self->Age()});
          self->Report(outcome);
          return;
        }
        // Stored before Send, because Submitted looks at it to tell this case from an ordinary
        // submission.
        self->unkept_ = error;
        Log({"ERROR: the message could not be kept in the outbox, so it is sent at once:",
             self->unkept_},
            self->Tag(),
            {.uniqueid = self->UniqueId(),
             .msgqueueid = self->script_.message()[kMsgqueueid],
             .error = true});
        self->Send();
      });
}

void FastAgiSession::Report(const Outcome& outcome) {
  // The outcome may be a reference into submission_, as when Submitted passes end.outcome, so the
  // script must have it before the reset destroys it.
  script_.Submitted(outcome);
  submission_.reset();
  busy_ = false;
  Run();
}

void FastAgiSession::End(std::string_view problem, bool error) {
  // Set first: handlers still pending when the socket closes run afterwards, see it and return
  // without touching the script.
  ended_ = true;
  if (!problem.empty()) {
    // A message refused before it was sent is filed under its outcome too.
    Log({error ? "ERROR: session ended:" : "session ended:", problem}, Tag(),
        {.uniqueid = UniqueId(), .outcome = script_.reported(), .error = error});
  }
  Disarm();
  // Counted before the host sees the close, so that what it did next
  // finds the count moved.
  Count();
  CloseQuietly(&socket_);
  // The set holds plain pointers, so the session has to leave it before its last shared_ptr goes.
  services_.live.erase(this);
  services_.session_ended();
}

}  // namespace hollowmere
