/*
 * Runs a thread that posts numbered heartbeats to the loops and notifies systemd when all have
 * come back in time. The constructor starts it only if systemd asked for a watchdog; the
 * destructor wakes and joins it.
 */
#include "ops/watchdog.h"

#include <systemd/sd-daemon.h>

#include <boost/asio/post.hpp>
#include <string>

#include "util/log.h"

namespace hollowmere {

Watchdog::Watchdog(std::vector<boost::asio::io_context*> loops)
    : loops_(std::move(loops)), beats_(new std::atomic<uint64_t>[loops_.size()]) {
  for (size_t i = 0; i < loops_.size(); ++i) beats_[i] = 0;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  thread_ = std::thread([this, usec] { Run(std::chrono::microseconds(usec / 2)); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A loop that is behind still holds an earlier round's number, which is below `round`.
bool Watchdog::AllTurned(uint64_t round) const {
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (beats_[i].load(std::memory_order_relaxed) < round) return false;
  }
  return true;
}

void Watchdog::Run(std::chrono::microseconds interval) {
  bool stuck = false;
  // Held except during the wait, so `stopping_` is read under its mutex.
  std::unique_lock<std::mutex> hold(mutex_);
  for (uint64_t round = 1; !stopping_; ++round) {
    for (size_t i = 0; i < loops_.size(); ++i) {
      boost::asio::post(*loops_[i], [beat = &beats_[i], round] {
        beat->store(round, std::memory_order_relaxed);
      });
    }
    if (wake_.wait_for(hold, interval, [this] { return stopping_; })) return;
    if (AllTurned(round)) {
      sd_notify(0, "WATCHDOG=1");
      stuck = false;
    } else if (!stuck) {
      // Logs once per stall; a round that all loops complete resets it and resumes the pings.
      stuck = true;
      Log({"an event loop has not turned for", std::to_string(interval.count() / 1000),
           "ms: the watchdog is no longer fed"});
    }
  }
}

}  // namespace hollowmere
