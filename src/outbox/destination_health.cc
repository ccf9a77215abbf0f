/*
 * Decides, URL by URL, whether a message may be sent, by keeping entries for failing destinations;
 * a URL with no entry is open. Admit reads the entry and hands out one probe once its wait is
 * over, and the outcome comes back through Reached, Failed or Unsent. Failed creates or updates
 * the entry, Reached drops it, and Unsent only gives the probe back. The public methods take the
 * mutex; the private ones that touch the table rely on the caller holding it.
 */
#include "outbox/destination_health.h"

#include <openssl/evp.h>

#include <cstring>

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

// `text` cut to at most `bytes`, between UTF-8 sequences, marked as cut.
std::string Cut(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // Three bytes go to the dots, so `bytes` must be at least 3: a limit of 512 leaves up to 509 of
  // text. If text[509] is a continuation byte, the cut moves back to its lead byte and drops that
  // character whole.
  size_t end = bytes - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace

DestinationHealth::Gate DestinationHealth::Admit(std::string_view url, Clock::time_point now,
                                                 std::string* why) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(Of(url));
  if (it == failing_.end()) return Gate::kOpen;
  Failing& failing = it->second;
  if (now >= failing.shut_until && !failing.probing) {
    // From here `probing` alone holds others back, as the wait is already over. The caller must
    // report the outcome, or the URL could stay shut for good: Stale spares an entry under probe.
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
  auto it = failing_.find(Of(url));
  if (it == failing_.end()) return;
  Log({"the API at", Shown(url), "answers again after",
       std::to_string(Seconds(now - it->second.since)), "s; messages go to it again"});
  Forget(it);
}

void DestinationHealth::Failed(std::string_view url, const Verdict& verdict,
                               Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, first] = failing_.try_emplace(Of(url));
  Failing& failing = it->second;
  if (first) {
    failing.since = now;
    Log({"the API at", Shown(url), "is failing:", ShownText(verdict.cause) +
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
  failing.cause = Cut(verdict.cause, kCauseBytes);
  // The wait is never shortened: with the URL shut until 8 s, a late failure at 1 s with no wait
  // of its own leaves it at 8 s.
  failing.shut_until = std::max(failing.shut_until, now + wait);
  Bound(it, now);
}

void DestinationHealth::Unsent(std::string_view url) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(Of(url));
  if (it != failing_.end()) it->second.probing = false;
}

size_t DestinationHealth::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ExpireLocked(now);
  return failing_.size();
}

DestinationHealth::Digest DestinationHealth::Of(std::string_view url) {
  unsigned char whole[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(url.data(), url.size(), whole, &length, EVP_sha256(), nullptr);
  Digest digest;
  std::memcpy(digest.data(), whole, digest.size());
  return digest;
}

size_t DestinationHealth::DigestHash::operator()(const Digest& digest) const {
  size_t hash;
  // A SHA-256 is evenly spread already, so its first bytes serve as the hash.
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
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

// `kept` must not be stale at `now`, or ExpireLocked would erase it while Failed still holds it.
void DestinationHealth::Bound(Table::iterator kept, Clock::time_point now) {
  if (failing_.size() <= kMaxEntries) return;
  ExpireLocked(now);
  if (failing_.size() <= kMaxEntries) return;
  // Failed adds at most one entry at a time, so forgetting one victim is enough.
  auto victim = failing_.end();
  for (auto it = failing_.begin(); it != failing_.end(); ++it) {
    if (it != kept &&
        (victim == failing_.end() || it->second.shut_until < victim->second.shut_until)) {
      victim = it;
    }
  }
  if (!full_) {
    full_ = true;
    Log({"the table of failing APIs is full (" + std::to_string(kMaxEntries) +
         " URLs); those due soonest for a probe are forgotten"});
  }
  Forget(victim);
}

void DestinationHealth::Forget(Table::iterator it) {
  failing_.erase(it);
  // The flag clears only below 12288 of the 16384 entries, so a table hovering at its bound
  // doesn't log the same line at each failure.
  if (full_ && failing_.size() < kMaxEntries / 4 * 3) full_ = false;
}

}  // namespace hollowmere
