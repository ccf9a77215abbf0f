// What a load run's sessions came to, counted by one event loop without
// locks and merged once the loops have stopped.
#ifndef HOLLOWMERE_BENCH_LOAD_TALLY_H_
#define HOLLOWMERE_BENCH_LOAD_TALLY_H_

#include <stdint.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "session_kind.h"

namespace hollowmere::bench {

// How a session ended, as the host would see it: the first five after the
// server closed the connection.
enum class End {
  kSuccess,        // CHANNEL_RESULT=SUCCESS
  kFailure,        // CHANNEL_RESULT=FAILURE
  kQueued,         // CHANNEL_RESULT=QUEUED: kept in the server's outbox
  kServerFailure,  // the server wrote a "failure" line
  kNoResult,       // closed without CHANNEL_RESULT SUCCESS, FAILURE or QUEUED
  kReset,          // the connection broke instead of closing
  kConnectError,   // refused, unreachable, or not connected within 2 s
  kTimeout,        // still open when its time limit passed
  kAbandoned,      // closed by the client on purpose (kind abandon)
  kHung,           // still open when the run was stopped
};
constexpr size_t kEnds = 10;

std::string_view EndName(End end);

class LoadTally {
 public:
  // `result` is RESULT's value, or nullptr when it was never set.
  void Add(Kind kind, End end, std::chrono::nanoseconds latency,
           const std::string* result, size_t rejected_commands);
  void AddHung(Kind kind, uint64_t count);
  // A session that a steady rate wanted started had to wait for a free
  // place under the concurrency cap.
  void CountHeldBack() { ++held_back_; }
  // A message a simulated PBX dropped, its queue past the high-water mark.
  void CountDropped() { ++dropped_; }
  void Merge(const LoadTally& other);

  uint64_t count(Kind kind, End end) const {
    return counts_[static_cast<size_t>(kind)][static_cast<size_t>(end)];
  }
  uint64_t started(Kind kind) const;
  // Normal sessions that the server closed, connect to close.
  const std::vector<std::chrono::nanoseconds>& latencies() const { return latencies_; }
  // RESULT texts of normal sessions that ended FAILURE, counted.
  const std::map<std::string, uint64_t>& failure_texts() const { return failure_texts_; }
  uint64_t rejected_commands() const { return rejected_commands_; }
  uint64_t held_back() const { return held_back_; }
  uint64_t dropped() const { return dropped_; }

 private:
  std::array<std::array<uint64_t, kEnds>, kKinds> counts_{};
  std::vector<std::chrono::nanoseconds> latencies_;
  std::map<std::string, uint64_t> failure_texts_;
  uint64_t rejected_commands_ = 0;
  uint64_t held_back_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_LOAD_TALLY_H_
