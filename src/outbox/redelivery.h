// The running server's redelivery: it takes up what the outbox holds, at
// start and as it goes, and tries each destination's messages again,
// oldest first, as the destination's health allows: nothing while it is
// known to be down, one probe when its backoff has passed, then the
// backlog at up to kConcurrency requests in flight, beside the new
// messages sessions send meanwhile. A message just kept is taken up at
// once, under the same rules, without waiting for the next look.
//
// An answer outside the retry set removes the message; one that did not
// get through counts an attempt; a request that can never be sent (nor a
// profile's message whose profile is gone), and a message past its
// lifetime, become dead letters with an ERROR line; an
// entry whose record can't be read is set aside, and the others go on.
//
// With a store several servers share, what this one takes is leased to
// it, and the leases of the attempts under way (or whose end is not yet
// recorded) are renewed every third of a lease. An entry is attempted
// only if the transaction that took it was kept, and with at least that
// third of its lease left by this server's clock: a take that failed or
// came late starts nothing, and what it took lapses to be taken again.
// Its look at the store is then a slow poll for what a wake-up missed,
// brought forward to just past the moment the first lease of another
// server lapses, so that a dead server's entries are taken up at once;
// the other servers' new entries and the operators' retries come as
// wake-ups. Runs on one event loop; all its calls come from there.
#ifndef HOLLOWMERE_OUTBOX_REDELIVERY_H_
#define HOLLOWMERE_OUTBOX_REDELIVERY_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/async_http.h"
#include "ops/metrics.h"
#include "outbox/outbox.h"
#include "agi/profile.h"
#include "http/proxy_choice.h"

namespace hollowmere {

class Redelivery {
 public:
  static constexpr size_t kConcurrency = 32;
  static constexpr auto kLookInterval = std::chrono::seconds(1);
  static constexpr auto kSharedLookInterval = std::chrono::seconds(3);
  static constexpr auto kPastLapse = std::chrono::milliseconds(20);

  // The profiles in force, for the token of a profile's message.
  using Profiles = std::function<std::shared_ptr<const ProfileDirectory>()>;

  // Counts how each attempt ended into `metrics`, its loop's.
  Redelivery(boost::asio::io_context& io, AsyncHttp& http, const ProxySettings& proxies,
             Outbox& outbox, Profiles profiles, LoopMetrics* metrics);

  void Start();
  // No attempt starts after this.
  void Stop();

 private:
  struct Destination {
    int64_t cursor = 0;  // the newest entry taken in this pass
    size_t in_flight = 0;
    bool asking = false;
    bool woken = false;  // while asking: an entry may have come after the read
  };
  struct Attempt;
  using Clock = std::chrono::steady_clock;
  // Entries a trip to the store took, and when it set out.
  struct Taken {
    std::vector<OutboxEntry> entries;
    Clock::time_point asked;
  };

  // From the outbox's writer thread, or its wake-ups: an entry for `url`
  // is kept (empty: look at everything).
  void Kept(const std::string& url);
  void TakeKept();
  void Look();
  // The next look, at the slow poll or at `next_lapse` (milliseconds,
  // -1: none), whichever comes first.
  void Schedule(int64_t next_lapse);
  void Looked(std::vector<OutboxEntry>& expired, std::vector<std::string>& urls,
              Taken& requested);
  void Fill(const std::string& url);
  // Whether the leases of what `taken` holds last long enough to start
  // attempts under them.
  bool InTime(const Taken& taken);
  void Took(const std::string& url, bool probe, Taken& taken);
  void Send(OutboxEntry entry);
  void Finished(const std::shared_ptr<Attempt>& attempt);
  // The attempt at `id` is over; `record_end` writes how it went (see
  // OutboxWriter::Post for `synced`).
  void Settle(const std::string& url, int64_t id, OutboxWriter::Work record_end,
              bool synced = true);
  void Record(int64_t id, OutboxWriter::Work work, bool synced = true);
  void RecordAgain();
  void Renew();
  void StoreFailed(std::string_view what, const std::string& error);

  boost::asio::io_context& io_;
  AsyncHttp& http_;
  const ProxySettings& proxies_;
  Outbox& outbox_;
  Profiles profiles_;
  LoopMetrics* metrics_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer renew_timer_;
  bool stopped_ = false;
  bool looking_ = false;
  bool store_failing_ = false;
  bool late_ = false;  // the last take came too late, and was logged
  // Those under way: a destination at rest (nothing in flight or asked
  // for, its pass over) is forgotten, so the table holds no more than the
  // URLs of the store's backlog.
  std::unordered_map<std::string, Destination> destinations_;
  // Entries in flight, or whose end is not yet in the store, with the
  // claim that took them.
  std::unordered_map<int64_t, int64_t> busy_;
  // Destinations with entries just kept, gathered from the writer's
  // thread until the loop takes them: a burst costs the loop one wake-up.
  std::mutex kept_mutex_;
  std::unordered_set<std::string> kept_;
  bool look_asked_ = false;
  // Ends that could not be written, by entry, to be written again.
  std::unordered_map<int64_t, OutboxWriter::Work> unrecorded_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_REDELIVERY_H_
