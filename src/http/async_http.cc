#include "http/async_http.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace hollowmere {
namespace {

// How often running transfers are looked at, for their handshake limit.
constexpr auto kHandshakeCheck = std::chrono::milliseconds(500);
// Handles kept for later requests; more after a burst are let go, so that
// memory returns to its idle figure.
constexpr size_t kIdleHandles = 64;

}  // namespace

struct AsyncHttp::Watch {
  Watch(boost::asio::io_context& io, curl_socket_t socket) : fd(socket), descriptor(io, socket) {}

  curl_socket_t fd;
  // Never closes the socket: libcurl does that, after telling us.
  boost::asio::posix::stream_descriptor descriptor;
  int what = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

AsyncHttp::AsyncHttp(boost::asio::io_context& io, size_t connections,
                     std::chrono::milliseconds reply_limit, LoopMetrics* metrics)
    : io_(io),
      reply_limit_(reply_limit),
      metrics_(metrics),
      multi_(curl_multi_init()),
      share_(curl_share_init()),
      timer_(io),
      handshake_timer_(io) {
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // libcurl's own limit is four per handle added, and a handle is added
  // only while its request runs: after each reply it would close the
  // connections the next burst needs, and the web application would see a
  // new connection for many of its messages.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
}

AsyncHttp::~AsyncHttp() {
  for (auto& [easy, running] : running_) {
    curl_multi_remove_handle(multi_, easy);
    running.transfer.reset();
    curl_easy_cleanup(easy);
  }
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
  for (auto& [fd, watch] : watches_) {
    watch->gone = true;
    watch->descriptor.release();
  }
  curl_share_cleanup(share_);
}

void AsyncHttp::Send(const HttpRequest& request, Done done) {
  CURL* easy = nullptr;
  if (!idle_.empty()) {
    easy = idle_.back();
    idle_.pop_back();
  } else if ((easy = NewHttpHandle(&sockets_)) != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    // Each request under way holds a receive buffer of this size while it
    // waits for its reply; thousands may wait at once, and replies are
    // short.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 4096L);
    // The server ignores SIGPIPE for good; libcurl need not set it aside
    // and back around every call.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  if (easy != nullptr) {
    auto transfer = std::make_unique<HttpTransfer>(easy, request, &sockets_, reply_limit_);
    // Many requests start at once: over TLS let them wait for the first
    // connection's handshake, which may bring HTTP/2 to multiplex them on,
    // rather than each open its own. Plain http is HTTP/1.1, and waiting
    // there would hold each request until the one before had its reply.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, transfer->https() ? 1L : 0L);
    running_.emplace(easy, Running{std::move(transfer), std::move(done),
                                   std::chrono::steady_clock::now()});
    if (curl_multi_add_handle(multi_, easy) == CURLM_OK) {
      if (!handshake_timer_armed_) CheckHandshakes();
      return;
    }
    done = std::move(running_[easy].done);
    running_.erase(easy);
    curl_easy_cleanup(easy);
  }
  boost::asio::post(io_, [done = std::move(done)] {
    HttpReply reply;
    HttpFailure failure{HttpFailure::Stage::kSend, "the HTTP client could not be started"};
    done(false, reply, failure);
  });
}

int AsyncHttp::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* http = static_cast<AsyncHttp*>(self);
  if (what != CURL_POLL_REMOVE) {
    http->Follow(fd, what);
    return 0;
  }
  auto it = http->watches_.find(fd);
  if (it != http->watches_.end()) {
    it->second->gone = true;
    it->second->descriptor.release();
    http->watches_.erase(it);
  }
  return 0;
}

int AsyncHttp::OnTimer(CURLM*, long millis, void* self) {
  auto* http = static_cast<AsyncHttp*>(self);
  if (millis < 0) {
    http->timer_.cancel();
    return 0;
  }
  // Never act from inside libcurl's own call: the wait runs on the loop.
  http->timer_.expires_after(std::chrono::milliseconds(millis));
  http->timer_.async_wait([http](boost::system::error_code error) {
    if (!error) http->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void AsyncHttp::Follow(curl_socket_t fd, int what) {
  std::shared_ptr<Watch>& watch = watches_[fd];
  if (!watch) watch = std::make_shared<Watch>(io_, fd);
  watch->what = what;
  if ((what & CURL_POLL_IN) && !watch->reading) Await(watch, false);
  if ((what & CURL_POLL_OUT) && !watch->writing) Await(watch, true);
}

void AsyncHttp::Await(const std::shared_ptr<Watch>& watch, bool write) {
  (write ? watch->writing : watch->reading) = true;
  auto kind = write ? boost::asio::posix::stream_descriptor::wait_write
                    : boost::asio::posix::stream_descriptor::wait_read;
  watch->descriptor.async_wait(kind, [this, watch, write](boost::system::error_code error) {
    (write ? watch->writing : watch->reading) = false;
    const int wanted = write ? CURL_POLL_OUT : CURL_POLL_IN;
    if (error || watch->gone || !(watch->what & wanted)) return;
    Act(watch->fd, write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    // libcurl may have let the socket go, or asked for other events, while
    // it acted.
    if (!watch->gone && (watch->what & wanted) && !(write ? watch->writing : watch->reading)) {
      Await(watch, write);
    }
  });
}

void AsyncHttp::Act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  PublishSockets();
  Collect();
}

void AsyncHttp::Collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message goes away with the handle; take what it says first.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    Finish(easy, code);
  }
}

void AsyncHttp::Finish(CURL* easy, CURLcode code) {
  curl_multi_remove_handle(multi_, easy);
  auto node = running_.extract(easy);
  if (node.empty()) return;
  Running& running = node.mapped();
  HttpReply reply;
  HttpFailure failure;
  bool ok = running.transfer->Finish(code, &reply, &failure);
  Tally(easy, running, ok, reply.status, failure.stage);
  PublishSockets();
  running.transfer.reset();
  if (idle_.size() < kIdleHandles) {
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
  running.done(ok, reply, failure);
}

void AsyncHttp::Tally(CURL* easy, const Running& running, bool ok, long status,
                      HttpFailure::Stage stage) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - running.sent;
  ApiResult result = ok ? ApiResultOfStatus(status)
                        : stage == HttpFailure::Stage::kRead ? ApiResult::kBrokenReply
                                                             : ApiResult::kNoReply;
  metrics_->Requested(result, took.count());
  long connects = 0;
  curl_off_t handshake = 0;
  if (running.transfer->https() &&
      curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0 &&
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake) == CURLE_OK &&
      handshake > 0) {
    metrics_->tls_handshakes.Add();
  }
}

// Sockets open and close only within libcurl's calls: after each is soon
// enough.
void AsyncHttp::PublishSockets() {
  metrics_->api_connections_open.Set(sockets_.open());
  metrics_->api_connections_opened.Set(sockets_.opened());
}

void AsyncHttp::CheckHandshakes() {
  handshake_timer_armed_ = !running_.empty();
  if (!handshake_timer_armed_) return;
  handshake_timer_.expires_after(kHandshakeCheck);
  handshake_timer_.async_wait([this](boost::system::error_code error) {
    if (error) return;
    auto now = std::chrono::steady_clock::now();
    std::vector<CURL*> overdue;
    for (auto& [easy, running] : running_) {
      if (running.transfer->HandshakeOverdue(now)) overdue.push_back(easy);
    }
    for (CURL* easy : overdue) Finish(easy, CURLE_OPERATION_TIMEDOUT);
    CheckHandshakes();
  });
}

}  // namespace hollowmere
