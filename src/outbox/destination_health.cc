#include "outbox/destination_health.h"

#include "http/request_url.h"
#include "util/log.h"
#include "util/printable.h"

namespace hollowmere {
namespace {

int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// For the log: the URL and the cause came from outside.
std::string Shown(std::string_view url) { return ShownText(DisplayUrl(url)); }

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
    *why = "not sent: the API at " + DisplayUrl(url) + " has been failing for " +
           std::to_string(Seconds(now - failing.since)) + " s (" + failing.cause + ")";
  }
  return Gate::kShut;
}

void DestinationHealth::Reached(std::string_view url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(std::string(url));
  if (it == failing_.end()) return;
  Log({"the API at", Shown(url), "answers again after",
       std::to_string(Seconds(now - it->second.since)), "s; messages go to it again"});
  Forget(it);
}

void DestinationHealth::Failed(std::string_view url, const Verdict& verdict,
                               Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, first] = failing_.try_emplace(std::string(url));
  Failing& failing = it->second;
  if (first) {
    failing.since = now;
    Log({"the API at", Shown(url), "is failing:", ShownText(verdict.cause) +
         "; its messages are kept in the outbox until it answers"});
  } else {
    bytes_ -= Cost(*it);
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
  bytes_ += Cost(*it);
  Bound(it, now);
}

void DestinationHealth::Unsent(std::string_view url) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(std::string(url));
  if (it != failing_.end()) it->second.probing = false;
}

size_t DestinationHealth::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ExpireLocked(now);
  return failing_.size();
}

size_t DestinationHealth::Cost(const Table::value_type& entry) {
  return kEntryBytes + entry.first.size() + entry.second.cause.size();
}

// A probe's wait is over and none was taken since: nothing is queued for
// the URL, or the redelivery would have taken it within a second.
bool DestinationHealth::Stale(const Failing& failing, Clock::time_point now) const {
  return !failing.probing && now >= failing.shut_until + kForgetAfter;
}

void DestinationHealth::ExpireLocked(Clock::time_point now) {
  for (auto it = failing_.begin(); it != failing_.end();) {
    auto next = std::next(it);
    if (Stale(it->second, now)) Forget(it);
    it = next;
  }
}

void DestinationHealth::Bound(Table::iterator kept, Clock::time_point now) {
  auto over = [this] { return failing_.size() > kMaxEntries || bytes_ > kMaxBytes; };
  if (!over()) return;
  ExpireLocked(now);
  while (over()) {
    auto victim = failing_.end();
    for (auto it = failing_.begin(); it != failing_.end(); ++it) {
      if (it != kept &&
          (victim == failing_.end() || it->second.shut_until < victim->second.shut_until)) {
        victim = it;
      }
    }
    if (!full_) {
      full_ = true;
      Log({"the table of failing APIs is full (" + std::to_string(kMaxEntries) + " URLs or " +
           std::to_string(kMaxBytes >> 20) + " MiB); those due soonest for a probe are forgotten"});
    }
    // A URL too long for the table on its own is not kept at all.
    if (victim == failing_.end()) victim = kept;
    const bool last = victim == kept;
    Forget(victim);
    if (last) return;
  }
}

void DestinationHealth::Forget(Table::iterator it) {
  bytes_ -= Cost(*it);
  failing_.erase(it);
  if (full_ && failing_.size() < kMaxEntries / 4 * 3 && bytes_ < kMaxBytes / 4 * 3) full_ = false;
}

}  // namespace hollowmere
