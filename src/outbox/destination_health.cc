#include "outbox/destination_health.h"

#include "util/log.h"

namespace hollowmere {
namespace {

int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

DestinationHealth::Gate DestinationHealth::Admit(std::string_view url, Clock::time_point now,
                                                 std::string* why) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(std::string(url));
  if (it == failing_.end()) return Gate::kOpen;
  Failing& failing = it->second;
  if (now >= failing.shut_until && !failing.probing) {
    failing.probing = true;
    return Gate::kProbe;
  }
  if (why) {
    *why = "not sent: the API at " + std::string(url) + " has been failing for " +
           std::to_string(Seconds(now - failing.since)) + " s (" + failing.cause + ")";
  }
  return Gate::kShut;
}

void DestinationHealth::Reached(std::string_view url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(std::string(url));
  if (it == failing_.end()) return;
  Log({"the API at", std::string(url), "answers again after",
       std::to_string(Seconds(now - it->second.since)), "s; messages go to it again"});
  failing_.erase(it);
}

void DestinationHealth::Failed(std::string_view url, const Verdict& verdict,
                               Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, first] = failing_.try_emplace(std::string(url));
  Failing& failing = it->second;
  if (first) {
    failing.since = now;
    Log({"the API at", std::string(url), "is failing:", verdict.cause +
         "; its messages are kept in the outbox until it answers"});
  }
  // Attempts that were under way together fail together: they are one
  // failure, not one each, or the backoff would leap to its maximum.
  Clock::duration wait = verdict.not_before;
  if (first || failing.probing || now >= failing.shut_until) {
    ++failing.failures;
    wait = std::max<Clock::duration>(wait, policy_.Backoff(failing.failures, random_()));
  }
  failing.probing = false;
  failing.cause = verdict.cause;
  failing.shut_until = std::max(failing.shut_until, now + wait);
}

void DestinationHealth::Unsent(std::string_view url) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(std::string(url));
  if (it != failing_.end()) it->second.probing = false;
}

}  // namespace hollowmere
