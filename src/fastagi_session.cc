/*
 * Carries one connection on the event loop from Start to its close. Run asks script_ for the next
 * step and starts a read wait, a write, a submission or the end; each completion feeds its result
 * into script_ and calls Run again. busy_ is set while a write or submission is under way and
 * ended_ once the session is over, and Run does nothing under either. Pending handlers hold a
 * shared_ptr to the session, so one must own it before Start is called.
 */
#include "fastagi_session.h"

#include <boost/asio/write.hpp>

#include "log.h"

namespace hollowmere {

// Closing a TCP socket with unread input can reset the connection and lose output the peer has not
// read yet, so input is drained first, at most 16 reads of 4096 bytes, 65536 in all. If
// non-blocking mode can't be set the loop is skipped, since a read could then stall the thread.
void CloseQuietly(boost::asio::ip::tcp::socket* socket) {
  boost::system::error_code error;
  socket->non_blocking(true, error);
  // What is already there, and no more: a peer that keeps sending must
  // not hold the loop.
  char unread[4096];
  for (int reads = 0; reads < 16 && !error; ++reads) {
    if (socket->read_some(boost::asio::buffer(unread), error) == 0) break;
  }
  socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
  socket->close(error);
}

FastAgiSession::FastAgiSession(boost::asio::ip::tcp::socket socket, std::string peer,
                               SessionServices& services,
                               std::shared_ptr<const ProfileDirectory> profiles)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      services_(services),
      script_(Clock::now(), std::move(profiles)) {}

void FastAgiSession::Start() {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Each command line goes out at once: the host spins on a partial one.
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // A plain pointer that does not keep the session alive; End takes it out again.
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
  // Any reported text but SUCCESS counts as a failure. The limit is looked at only when nothing
  // was reported.
  SessionOutcome outcome = script_.reported() == "SUCCESS" ? SessionOutcome::kSuccess
                           : !script_.reported().empty()   ? SessionOutcome::kFailure
                           : script_.ended_by_limit()      ? SessionOutcome::kEndedByLimit
                                                           : SessionOutcome::kEndedEarly;
  services_.metrics->Ended(outcome);
  services_.metrics->session_duration.Observe(Age());
}

std::string_view FastAgiSession::UniqueId() const {
  auto it = script_.environment().find("agi_uniqueid");
  return it != script_.environment().end() ? std::string_view(it->second) : std::string_view();
}

// Falls back to the peer while the environment has no agi_uniqueid, so early log lines can still
// be told apart.
std::string_view FastAgiSession::Tag() const {
  std::string_view uniqueid = UniqueId();
  return uniqueid.empty() ? std::string_view(peer_) : uniqueid;
}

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
      End(step.problem);
      return;
  }
}

void FastAgiSession::WaitForInput(Clock::time_point deadline) {
  auto self = shared_from_this();
  // At most one read wait is outstanding, however often Run comes back here before input arrives.
  if (!waiting_) {
    waiting_ = true;
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [self](boost::system::error_code error) { self->OnReadable(error); });
  }
  // An unchanged deadline keeps the timer wait already running. The value max() stands for no
  // deadline.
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
  // Cleared first so that Run can start the next wait. A write or submission does not cancel a
  // read wait, so this may run while busy_ is set: script_ still gets the input, and Run returns
  // at once.
  waiting_ = false;
  if (ended_) return;
  if (error) {
    script_.ReceiveError();
  } else {
    boost::system::error_code read_error;
    size_t n = socket_.read_some(boost::asio::buffer(services_.read_buffer), read_error);
    if (n > 0) {
      script_.Receive(std::string_view(services_.read_buffer.data(), n));
    } else if (read_error == boost::asio::error::eof) {
      // A wake-up that finds nothing to read matches none of these branches and tells script_
      // nothing.
      script_.ReceiveEnd();
    } else if (read_error != boost::asio::error::would_block &&
               read_error != boost::asio::error::try_again) {
      script_.ReceiveError();
    }
  }
  Run();
}

void FastAgiSession::OnDeadline() {
  // The timer has fired, so armed_ is cleared; otherwise a later wait for the same deadline would
  // be taken as already armed.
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

void FastAgiSession::Write(std::string_view bytes) {
  busy_ = true;
  Disarm();
  // async_write does not copy the bytes, so they must stay valid until the handler runs. Until
  // then busy_ keeps Run from asking script_ for another step.
  boost::asio::async_write(
      socket_, boost::asio::buffer(bytes.data(), bytes.size()),
      [self = shared_from_this()](boost::system::error_code error, size_t) {
        self->busy_ = false;
        if (self->ended_) return;
        self->script_.Written(!error);
        self->Run();
      });
}

void FastAgiSession::Submit() {
  busy_ = true;
  Disarm();
  submission_.emplace(script_.message(), services_.proxies);
  SendNextRequest();
}

void FastAgiSession::SendNextRequest() {
  // The request belongs to submission_, which is reset only after request() has returned null.
  if (const HttpRequest* request = submission_->request()) {
    services_.http.Send(*request, [self = shared_from_this()](bool ok, HttpReply& reply,
                                                               HttpFailure& failure) {
      if (ok) {
        // Keeps the status of the latest reply; a request that fails afterwards leaves it
        // unchanged.
        self->http_status_ = reply.status;
        self->submission_->Replied(std::move(reply));
      } else {
        self->submission_->Failed(failure);
      }
      self->SendNextRequest();
    });
    return;
  }
  const Outcome& outcome = submission_->end().outcome;
  LogEnd(submission_->end(), Tag(),
         {.uniqueid = UniqueId(),
          .msgqueueid = script_.message()[5],
          .outcome = outcome.status,
          .http_status = http_status_,
          .duration_seconds = Age()});
  // The outcome may live inside submission_, so the reset comes after its last use. busy_ must be
  // cleared before Run, which would otherwise return without taking a step.
  script_.Submitted(outcome);
  submission_.reset();
  busy_ = false;
  Run();
}

void FastAgiSession::End(std::string_view problem) {
  // Set before anything else, so that handlers still to come return without touching script_.
  ended_ = true;
  if (!problem.empty()) {
    // A message refused before it was sent is filed under its outcome too.
    Log({"session ended:", problem}, Tag(),
        {.uniqueid = UniqueId(), .outcome = script_.reported()});
  }
  Disarm();
  // Counted before the host sees the close, so that what it did next
  // finds the count moved.
  Count();
  CloseQuietly(&socket_);
  services_.live.erase(this);
  // Called last, when the socket is closed and live no longer holds this session.
  services_.session_ended();
}

}  // namespace hollowmere
