// What the server knows of each web application's health, by API base
// URL, shared by all its event loops: once a URL has failed, messages for
// it are queued at once instead of each waiting out the connect limit,
// until the backoff has passed; then one attempt goes through as a probe,
// and only its success opens the way again.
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

 private:
  struct Failing {
    int64_t failures = 0;
    Clock::time_point since;
    Clock::time_point shut_until;
    bool probing = false;
    std::string cause;
  };

  const RetryPolicy& policy_;
  std::mutex mutex_;
  std::unordered_map<std::string, Failing> failing_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_DESTINATION_HEALTH_H_
