// What the server knows of each web application's health, by API base
// URL, shared by all its event loops: once a URL has failed, messages for
// it are queued at once instead of each waiting out the connect limit,
// until the backoff has passed; then one attempt goes through as a probe,
// and only its success opens the way again.
//
// The URLs come from the dialplan, so the table is bounded. It holds a
// digest of each URL, not its text, and its cause cut to kCauseBytes, so
// that an entry costs at most 672 bytes however long the URL (the cause,
// the digest, the times, the table's node and bucket): 10.5 MiB in all. A URL that
// no attempt has used for kForgetAfter after its wait ended is forgotten
// (nobody has messages for it any more); beyond kMaxEntries URLs, the one
// whose wait ends first is forgotten: it has least to lose, as it would be
// let through soon anyway. A URL forgotten is simply open again; its next
// failure shuts it anew.
#ifndef HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_
#define HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_

#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "outbox/retry_policy.h"

namespace hollowmere {

class DestinationHealth {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxEntries = 16384;
  static constexpr size_t kCauseBytes = 512;
  static constexpr std::chrono::minutes kForgetAfter{10};

  explicit DestinationHealth(const RetryPolicy& policy) : policy_(policy) {}

  enum class Gate {
    kOpen,   // send; the URL is not known to be failing
    kProbe,  // send as the one probe; report how it went
    kShut,   // don't send now; `why` says why
  };
  // Whether a message for `url` may be sent now.
  Gate Admit(std::string_view url, Clock::time_point now, std::string* why = nullptr);

  // How an attempt went: it got an answer outside the retry set; it did
  // not get through; or it was never sent (which frees a probe's place).
  void Reached(std::string_view url, Clock::time_point now);
  void Failed(std::string_view url, const Verdict& verdict, Clock::time_point now);
  void Unsent(std::string_view url);

  // Forgets the URLs unused for kForgetAfter; how many are known now.
  size_t Expire(Clock::time_point now);

 private:
  struct Failing {
    int64_t failures = 0;
    Clock::time_point since;
    Clock::time_point shut_until;
    bool probing = false;
    std::string cause;
  };
  // The first half of the URL's SHA-256: no two URLs share one that
  // anybody could find.
  using Digest = std::array<unsigned char, 16>;
  struct DigestHash {
    size_t operator()(const Digest& digest) const;
  };
  using Table = std::unordered_map<Digest, Failing, DigestHash>;

  static Digest Of(std::string_view url);
  bool Stale(const Failing& failing, Clock::time_point now) const;
  void ExpireLocked(Clock::time_point now);
  // Forgets URLs other than `kept` until the table is within its bound.
  void Bound(Table::iterator kept, Clock::time_point now);
  void Forget(Table::iterator it);

  const RetryPolicy& policy_;
  std::mutex mutex_;
  Table failing_;
  bool full_ = false;  // since the log said so
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_
