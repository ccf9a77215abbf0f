// What the FastAGI server counts for Prometheus, and the text it serves.
//
// Each event loop owns a LoopMetrics and is the only thread that writes
// it; the metrics endpoint reads every loop's from its own thread at any
// moment. A count is a relaxed atomic written with a plain load and store,
// not a locked read-modify-write, so counting costs a loop about what an
// ordinary increment does and never waits for another thread.
//
// The exposition is Prometheus's text format 0.0.4. Every series is
// written on every scrape, 0 included, so that a rate or an alert sees a
// series from the first scrape on.
#ifndef HOLLOWMERE_METRICS_H_
#define HOLLOWMERE_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ops/process_stats.h"

namespace hollowmere {

class Count {
 public:
  // From the owning loop only.
  void Add(uint64_t n = 1) { Set(Get() + n); }
  void Set(uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Durations in seconds, bucketed by `bounds` (ascending, as exported).
template <size_t kBounds>
class Histogram {
 public:
  explicit constexpr Histogram(const std::array<double, kBounds>& bounds) : bounds_(bounds) {}

  void Observe(double seconds);

  const std::array<double, kBounds>& bounds() const { return bounds_; }
  // Observations in bucket `i` alone (not cumulative); kBounds is +Inf.
  uint64_t bucket(size_t i) const { return buckets_[i].Get(); }
  double sum() const { return static_cast<double>(sum_micros_.Get()) / 1e6; }

 private:
  const std::array<double, kBounds>& bounds_;
  std::array<Count, kBounds + 1> buckets_;
  Count sum_micros_;
};

// How a session ended; every session counts once, under one of these.
enum class SessionOutcome {
  kSuccess,              // CHANNEL_RESULT set to SUCCESS
  kQueued,               // CHANNEL_RESULT set to QUEUED: kept in the outbox
  kFailure,              // CHANNEL_RESULT set to FAILURE
  kRefusedAllowList,     // the peer is not in the allow list
  kRefusedSessionLimit,  // --max-sessions were under way
  kEndedByLimit,         // a line, block or time limit ended it before a result
  kEndedEarly,           // the host closed, or writing to it failed, before a result
};
inline constexpr size_t kSessionOutcomes = 7;

// What a request to the web application came to.
enum class ApiResult {
  k1xx, k2xx, k3xx, k4xx, k5xx,
  kNoReply,      // no complete reply header: name, connection, TLS, proxy or time
  kBrokenReply,  // the header came, then reading the body failed
};
inline constexpr size_t kApiResults = 7;

ApiResult ApiResultOfStatus(long status);

// How an attempt to deliver a message from the outbox ended.
enum class RedeliveryResult {
  kDelivered,    // an answer outside the retry set: gone from the outbox
  kDeferred,     // not through; it stays queued
  kDead,         // can never be sent: a dead letter at once
  kQuarantined,  // its record could not be read
};
inline constexpr size_t kRedeliveryResults = 4;

// The outbox's entries by state: queued, held, dead, quarantined.
inline constexpr size_t kOutboxStates = 4;
using OutboxCounts = std::array<uint64_t, kOutboxStates>;

// A store several servers share, as this server sees it.
struct SharedStoreState {
  bool connected = false;
  uint64_t commits = 0;
  double commit_seconds = 0;  // their time, summed
  uint64_t leases_held = 0;   // by this node
};

inline constexpr std::array<double, 13> kApiDurationBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
inline constexpr std::array<double, 12> kSessionDurationBounds = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

struct LoopMetrics {
  void Ended(SessionOutcome outcome) { sessions[static_cast<size_t>(outcome)].Add(); }
  void Requested(ApiResult result, double seconds) {
    api_requests[static_cast<size_t>(result)].Add();
    api_duration.Observe(seconds);
  }

  Count sessions_started;
  std::array<Count, kSessionOutcomes> sessions;
  Histogram<kSessionDurationBounds.size()> session_duration{kSessionDurationBounds};
  std::array<Count, kApiResults> api_requests;
  Histogram<kApiDurationBounds.size()> api_duration{kApiDurationBounds};
  Count api_connections_open;    // a gauge, set from the HTTP client's sockets
  Count api_connections_opened;  // since the start
  Count tls_handshakes;
  std::array<Count, kRedeliveryResults> redeliveries;
  // Gauges set by the redelivery, on its loop: the API base URLs known to
  // be failing, and those whose backlog it is working through.
  Count failing_destinations;
  Count redelivery_destinations;
  void Redelivered(RedeliveryResult result) { redeliveries[static_cast<size_t>(result)].Add(); }
};

// The whole exposition for a scrape; `outbox`, when there is one, counts
// its entries, and `store` tells of a shared one.
std::string RenderMetrics(std::span<const LoopMetrics* const> loops, const ProcessStats& process,
                          std::string_view version, const OutboxCounts* outbox = nullptr,
                          const SharedStoreState* store = nullptr);

template <size_t kBounds>
void Histogram<kBounds>::Observe(double seconds) {
  size_t i = 0;
  while (i < kBounds && seconds > bounds_[i]) ++i;
  buckets_[i].Add();
  sum_micros_.Add(seconds > 0 ? static_cast<uint64_t>(seconds * 1e6) : 0);
}

}  // namespace hollowmere

#endif  // HOLLOWMERE_METRICS_H_
