// HTTP requests carried from an event loop: libcurl's multi interface
// driven by a Boost.Asio io_context through its socket and timer
// callbacks, so that many requests run at once on one thread and share
// one connection cache (HTTP/1.1 keep-alive, HTTP/2 multiplexing) and one
// TLS session cache.
//
// An AsyncHttp belongs to one io_context and is used from its thread only.
#ifndef HOLLOWMERE_ASYNC_HTTP_H_
#define HOLLOWMERE_ASYNC_HTTP_H_

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "http/http_message.h"
#include "http/http_transfer.h"
#include "ops/metrics.h"

namespace hollowmere {

class AsyncHttp {
 public:
  // Given the reply (ok) or the failure (not ok); either may be moved from.
  using Done = std::function<void(bool ok, HttpReply& reply, HttpFailure& failure)>;

  // Keeps up to `connections` connections to web applications open, idle
  // or not, for later requests to reuse; a request fails once it has taken
  // `reply_limit`. Counts requests, connections and handshakes into
  // `metrics`, which must outlive it.
  AsyncHttp(boost::asio::io_context& io, size_t connections,
            std::chrono::milliseconds reply_limit, LoopMetrics* metrics);
  ~AsyncHttp();
  AsyncHttp(const AsyncHttp&) = delete;
  AsyncHttp& operator=(const AsyncHttp&) = delete;

  // Starts sending `request`, which must stay valid until `done` has run.
  // `done` runs on the loop, never from within Send.
  void Send(const HttpRequest& request, Done done);

 private:
  struct Watch;
  struct Running {
    std::unique_ptr<HttpTransfer> transfer;
    Done done;
    std::chrono::steady_clock::time_point sent;
  };

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int OnTimer(CURLM* multi, long millis, void* self);

  void Follow(curl_socket_t fd, int what);
  void Await(const std::shared_ptr<Watch>& watch, bool write);
  void Act(curl_socket_t fd, int events);
  void Collect();
  void Finish(CURL* easy, CURLcode code);
  void CheckHandshakes();
  void Tally(CURL* easy, const Running& running, bool ok, long status, HttpFailure::Stage stage);
  void PublishSockets();

  boost::asio::io_context& io_;
  std::chrono::milliseconds reply_limit_;
  LoopMetrics* metrics_;
  SocketOwners sockets_;
  CURLM* multi_;
  CURLSH* share_;
  boost::asio::steady_timer timer_;            // libcurl's own
  boost::asio::steady_timer handshake_timer_;  // while transfers run
  bool handshake_timer_armed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, Running> running_;
  std::vector<CURL*> idle_;  // handles kept for the next requests
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_ASYNC_HTTP_H_
