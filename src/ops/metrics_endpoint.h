// The HTTP endpoint Prometheus scrapes: GET /metrics answers with what
// `render` returns; any other method gets 405 and any other path 404, as
// plain text.
//
// It runs on a thread and an io_context of its own, so a slow or hostile
// client costs the event loops nothing: `render` reads their counts
// without waiting for them. At most kMaxClients connections are served at
// once: at the limit, a new one takes the place of the one that has waited
// longest for its next request, so that idle keep-alive clients never lock
// out a scrape. Each request must arrive within kRequestTime of the
// connection or the answer before, and a request head may hold 8 KiB.
#ifndef HOLLOWMERE_METRICS_ENDPOINT_H_
#define HOLLOWMERE_METRICS_ENDPOINT_H_

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace hollowmere {

class MetricsEndpoint {
 public:
  static constexpr size_t kMaxClients = 16;
  static constexpr std::chrono::seconds kRequestTime{10};

  // Listens on `address` and serves from a thread of its own until
  // destroyed; nullptr, with `error` saying why, when it can't listen.
  static std::unique_ptr<MetricsEndpoint> Start(const boost::asio::ip::tcp::endpoint& address,
                                                std::function<std::string()> render,
                                                std::string* error);
  ~MetricsEndpoint();

 private:
  struct State;
  explicit MetricsEndpoint(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_METRICS_ENDPOINT_H_
