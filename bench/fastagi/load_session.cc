/*
 * Plays one session of the host against the server on a non-blocking socket: connect, write the
 * block, then answer commands until the server closes. The phase moves from kConnecting through
 * kBlock, which silent sessions skip, to kCommands and last kDone. Work runs until the socket
 * would block; a handler then resumes it through Advance or Converse. The handlers hold a
 * shared_ptr to the session, so it must be owned by one before Start. Finish is where every
 * session ends, and it reports to the worker once.
 */
#include "load_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "load_worker.h"

namespace hollowmere::bench {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Static storage matters here: Queue keeps a view of these bytes, not a copy.
constexpr std::string_view kHangup = "HANGUP\n";
// How long the host tries to connect before it fails the step.
constexpr auto kConnectLimit = std::chrono::seconds(2);

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// channel_ is built from block_, so block_ must be declared before it in the class.
LoadSession::LoadSession(LoadWorker* worker, uint64_t n, Kind kind)
    : worker_(worker),
      block_(worker->plan().block(kind)),
      n_(n),
      kind_(kind),
      socket_(worker->context()),
      timer_(worker->context()),
      channel_(block_.Message(n)) {}

void LoadSession::Start() {
  // Both the reported duration and the session timeout count from here, so time spent connecting
  // is included.
  started_ = Clock::now();
  auto self = shared_from_this();
  timer_.expires_after(kConnectLimit);
  timer_.async_wait([self](const error_code& e) { self->Expired(e); });
  const LoadPlan& plan = worker_->plan();
  if (kind_ == Kind::kForeign) {
    error_code error;
    socket_.open(plan.server().protocol(), error);
    if (!error) socket_.bind(*plan.foreign_source(), error);
    if (error) {
      // Posted, so that a run of failures can't recurse through the worker.
      asio::post(socket_.get_executor(), [self] { self->Finish(End::kConnectError); });
      return;
    }
  }
  socket_.async_connect(plan.server(), [self](const error_code& e) { self->Connected(e); });
}

void LoadSession::Connected(const error_code& error) {
  // The timer may have ended the session while the connect was pending; closing the socket then
  // still brings this handler.
  if (phase_ == Phase::kDone) return;
  if (error) return Finish(End::kConnectError);
  error_code ignored;
  // Flush and ReadArrived rely on would_block; a blocking socket would stall every session on this
  // event loop.
  socket_.non_blocking(true, ignored);
  // The new expiry replaces the connect limit, and a wait still pending ends with an error that
  // Expired ignores. After a connect of 1.5 s, a timeout of 60 leaves 58.5 s.
  timer_.expires_at(started_ + Seconds(worker_->plan().options().timeout));
  timer_.async_wait([self = shared_from_this()](const error_code& e) { self->Expired(e); });
  phase_ = kind_ == Kind::kSilent ? Phase::kCommands : Phase::kBlock;
  Advance();
}

// Where a session resumes after a full socket or a dribble pause. Flushing first keeps the bytes
// in order.
void LoadSession::Advance() {
  if (phase_ == Phase::kDone || !Flush()) return;
  if (phase_ == Phase::kBlock) {
    // False means that a handler will call Advance again or that the session has ended; in both
    // cases nothing more may be done here.
    if (!(kind_ == Kind::kDribble ? Dribble() : WriteBlock())) return;
    if (kind_ == Kind::kAbandon) return Finish(End::kAbandoned);
    phase_ = Phase::kCommands;
    const HangupPoint& hangup = worker_->plan().options().hangup;
    if (hangup.when == HangupPoint::When::kAfter && hangup.command == 0) Queue(kHangup);
  }
  Converse();
}

bool LoadSession::WriteBlock() {
  while (line_ < block_.lines()) {
    Queue(block_.Line(line_++, n_, &own_line_));
    // The line must be out before the next turn, which hands own_line_ to Line again. If the
    // socket is full, line_ already points to the next line, and Flush's handler sends the rest of
    // this one.
    if (!Flush()) return false;
  }
  return true;
}

// Sends one byte per call and returns true only once all lines are out. A line of three bytes
// takes three calls, after which byte_ returns to 0. When Flush returns false no pause is set, so
// only one handler is left to resume the session.
bool LoadSession::Dribble() {
  if (line_ == block_.lines()) return true;
  std::string_view line = block_.Line(line_, n_, &own_line_);
  Queue(line.substr(byte_++, 1));
  if (byte_ == line.size()) {
    ++line_;
    byte_ = 0;
  }
  if (!Flush()) return false;
  if (!pace_) pace_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  pace_->expires_after(Seconds(worker_->plan().options().dribble_interval));
  pace_->async_wait([self = shared_from_this()](const error_code& e) {
    if (!e) self->Advance();
  });
  return false;
}

void LoadSession::Converse() {
  const HangupPoint& hangup = worker_->plan().options().hangup;
  for (;;) {
    // Besides sending the last reply, this empties the queue before the next command is run, as
    // the reply is only a view.
    if (!Flush()) return;
    std::string_view command;
    HostCommandReader::Status status = reader_.Next(&command);
    if (status == HostCommandReader::Status::kEnd) return ServerClosed();
    if (status == HostCommandReader::Status::kNeedMore) {
      Arrival arrival = ReadArrived();
      if (arrival == Arrival::kNone) return AwaitInput();
      if (arrival == Arrival::kBroken) return Finish(End::kReset);
      continue;
    }
    // Counted before the hangup test, so the first command is number 1. With "before:2" the second
    // command is answered by HANGUP and then its reply.
    ++commands_;
    std::string_view reply = channel_.Execute(command);
    if (channel_.failed()) return Finish(End::kServerFailure);
    bool before = hangup.when == HangupPoint::When::kBefore && hangup.command == commands_;
    bool after = hangup.when == HangupPoint::When::kAfter && hangup.command == commands_;
    if (before) Queue(kHangup);
    Queue(reply);
    if (after) Queue(kHangup);
  }
}

// Reads until nothing is waiting. The end of the stream counts as an arrival, so Converse asks the
// reader again and handles commands still held there before it sees kEnd.
LoadSession::Arrival LoadSession::ReadArrived() {
  Arrival arrival = Arrival::kNone;
  std::span<char> scratch = worker_->scratch();
  for (;;) {
    error_code error;
    size_t n = socket_.read_some(asio::buffer(scratch.data(), scratch.size()), error);
    if (error == asio::error::would_block) return arrival;
    if (error == asio::error::eof) {
      reader_.AppendEnd();
      return Arrival::kSome;
    }
    if (error) return Arrival::kBroken;
    reader_.Append(std::string_view(scratch.data(), n));
    arrival = Arrival::kSome;
  }
}

void LoadSession::AwaitInput() {
  // The event loop watches for arrivals, not for what is waiting: bytes
  // that came while nothing waited were read by ReadArrived before this.
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& e) {
    if (self->phase_ == Phase::kDone) return;
    if (e) return self->Finish(End::kReset);
    self->Converse();
  });
}

void LoadSession::ServerClosed() {
  // The host writes HANGUP once more after the server has closed.
  error_code ignored;
  // One attempt with its error ignored: the peer has closed, and the outcome depends only on the
  // channel's variable.
  socket_.write_some(asio::buffer(kHangup), ignored);
  const std::string* result = channel_.Variable("CHANNEL_RESULT");
  End end = !result               ? End::kNoResult
            : *result == "SUCCESS" ? End::kSuccess
            : *result == "FAILURE" ? End::kFailure
            : *result == "QUEUED"  ? End::kQueued
                                   : End::kNoResult;
  Finish(end);
}

// Stores the view only; the bytes must stay unchanged until Flush has sent them.
void LoadSession::Queue(std::string_view bytes) { queue_[queued_++] = bytes; }

bool LoadSession::Flush() {
  while (written_ < queued_) {
    // Advanced before the write, so that after a partial one the handler finishes this piece and
    // the next Flush starts at the following one. If 3 of HANGUP's 7 bytes go out, the other 4 are
    // sent asynchronously and the reply after them.
    std::string_view bytes = queue_[written_++];
    error_code error;
    size_t n = socket_.write_some(asio::buffer(bytes), error);
    if (error == asio::error::would_block) {
      // Nothing was taken, so the whole piece goes to the asynchronous write.
      n = 0;
    } else if (error) {
      Finish(End::kReset);
      return false;
    }
    if (n == bytes.size()) continue;
    // The socket is full: the rest follows as the host's own write would,
    // once there is room.
    asio::async_write(socket_, asio::buffer(bytes.substr(n)),
                      [self = shared_from_this()](const error_code& e, size_t) {
                        if (self->phase_ == Phase::kDone) return;
                        if (e) return self->Finish(End::kReset);
                        self->Advance();
                      });
    return false;
  }
  queued_ = written_ = 0;
  return true;
}

void LoadSession::Expired(const error_code& error) {
  if (error || phase_ == Phase::kDone) return;
  Finish(phase_ == Phase::kConnecting ? End::kConnectError : End::kTimeout);
}

// Safe to reach twice, as the second call returns at once. The phase is set before anything is
// cancelled, so handlers that run later see kDone and leave the session alone.
void LoadSession::Finish(End end) {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  timer_.cancel();
  if (pace_) pace_->cancel();
  error_code ignored;
  socket_.close(ignored);
  worker_->Ended(*this, end, Clock::now() - started_);
}

}  // namespace hollowmere::bench
