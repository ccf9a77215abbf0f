// systemd's watchdog, fed only while every event loop turns.
//
// When the service manager asks for a watchdog (WATCHDOG_USEC, for this
// process if WATCHDOG_PID says), a thread of its own posts a heartbeat to
// each loop every half interval, and sends WATCHDOG=1 only when every
// loop has run the heartbeat posted before. A loop stuck in one handler
// therefore stops the pings, and systemd restarts the server, while the
// listening socket alone would keep it looking alive.
#ifndef HOLLOWMERE_WATCHDOG_H_
#define HOLLOWMERE_WATCHDOG_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hollowmere {

class Watchdog {
 public:
  // Watches `loops` (which must outlive it) when systemd asked for a
  // watchdog; otherwise does nothing.
  explicit Watchdog(std::vector<boost::asio::io_context*> loops);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run(std::chrono::microseconds interval);
  bool AllTurned(uint64_t round) const;

  std::vector<boost::asio::io_context*> loops_;
  // The last heartbeat each loop ran, written by that loop.
  std::unique_ptr<std::atomic<uint64_t>[]> beats_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_WATCHDOG_H_
