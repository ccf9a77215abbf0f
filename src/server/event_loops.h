// The server's event loops, one per thread, each with its own HTTP client
// (connection cache and TLS sessions) and its own counts. The first is
// the main loop: it accepts, admits, reloads and stops, on the thread
// that runs it; the others run on threads of their own.
#ifndef HOLLOWMERE_EVENT_LOOPS_H_
#define HOLLOWMERE_EVENT_LOOPS_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/async_http.h"
#include "http/proxy_choice.h"
#include "ops/metrics.h"
#include "server/configuration.h"
#include "server/fastagi_session.h"

namespace hollowmere {

struct EventLoop {
  EventLoop(const ProxySettings& proxies, size_t connections,
            std::chrono::milliseconds reply_limit)
      : http(io, connections, reply_limit, &metrics), services(http, proxies, {}) {
    services.metrics = &metrics;
  }

  LoopMetrics metrics;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  AsyncHttp http;
  SessionServices services;
  std::atomic<size_t> sessions{0};  // under way on this loop
  std::thread thread;
};

class EventLoops {
 public:
  // `threads` 0: one per core. The loops' connection caches keep no more
  // than `max_sessions` connections between them. `session_ended` runs on
  // a session's loop as it ends. Every request fails once it has taken
  // `reply_limit`.
  EventLoops(unsigned threads, const ProxySettings& proxies, size_t max_sessions,
             std::chrono::milliseconds reply_limit, std::function<void()> session_ended);

  EventLoop& main() { return *loops_.front(); }
  const std::vector<std::unique_ptr<EventLoop>>& all() const { return loops_; }

  // Runs the session of `socket`, accepted on the main loop, on the least
  // busy loop, with the profiles in force as it starts, whatever a reload
  // does meanwhile.
  void StartSession(boost::asio::ip::tcp::socket socket, std::string peer,
                    std::shared_ptr<const Configuration> profiles);

  // The loops other than the main one, on their threads.
  void StartThreads();
  void JoinThreads();
  void Stop();
  // Logs each session under way as cut short, each on its own loop;
  // returns once all are logged. Call on the main loop.
  void LogCut();

 private:
  EventLoop* NextLoop();

  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_EVENT_LOOPS_H_
