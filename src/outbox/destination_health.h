// What the server knows of each web application's health, by API base
// URL, shared by all its event loops: once a URL has failed, messages for
// it are queued at once instead of each waiting out the connect limit,
// until the backoff has passed; then one attempt goes through as a probe,
// and only its success opens the way again.
//
// The URLs come from the dialplan, so the table is bounded: a URL that no
// attempt has used for kForgetAfter after its wait ended is forgotten
// (nobody has messages for it any more), and beyond kMaxEntries URLs or
// kMaxBytes of them and their causes, the one whose wait ends first is
// forgotten: it has least to lose, as it would be let through soon anyway.
// A URL forgotten is simply open again; its next failure shuts it anew.
#ifndef HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_
#define HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_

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

  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  // What a URL costs besides its text and its cause's: the table's node
  // and the strings' own parts.
  static constexpr size_t kEntryBytes = 200;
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
  using Table = std::unordered_map<std::string, Failing>;

  static size_t Cost(const Table::value_type& entry);
  bool Stale(const Failing& failing, Clock::time_point now) const;
  void ExpireLocked(Clock::time_point now);
  // Forgets URLs other than `kept` until the table is within its bounds.
  void Bound(Table::iterator kept, Clock::time_point now);
  void Forget(Table::iterator it);

  const RetryPolicy& policy_;
  std::mutex mutex_;
  Table failing_;
  size_t bytes_ = 0;  // the Cost of every entry
  bool full_ = false;  // since the log said so
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_
