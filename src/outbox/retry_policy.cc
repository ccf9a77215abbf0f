/*
 * Turns the end of a submission into a verdict and works out how long to wait between attempts.
 * Judge goes by the kind of end and, for a status in the retry set, reads Retry-After; Backoff
 * uses only the number of failures and the limits. The clock and the random number are passed in,
 * so results depend on arguments and fields alone.
 */
#include "outbox/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace hollowmere {
namespace {

// Seconds, or an HTTP date; nothing for what is neither or is past.
std::chrono::seconds RetryAfter(const std::string& value,
                                std::chrono::system_clock::time_point now,
                                std::chrono::seconds cap) {
  if (value.empty()) return std::chrono::seconds(0);
  int64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // A number must fill the whole value; anything else is tried as a date, for which curl_getdate
  // returns -1 if it can't read it.
  if (error != std::errc() || end != value.data() + value.size()) {
    time_t when = curl_getdate(value.c_str(), nullptr);
    if (when < 0) return std::chrono::seconds(0);
    seconds = when - std::chrono::system_clock::to_time_t(now);
  }
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, cap.count()));
}

}  // namespace

bool RetryPolicy::ParseStatuses(std::string_view text, std::vector<long>* statuses) {
  // Filled apart from the output, so a bad item leaves *statuses unchanged.
  std::vector<long> parsed;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    long status = 0;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), status);
    if (item.empty() || error != std::errc() || end != item.data() + item.size() ||
        status < 100 || status > 599) {
      return false;
    }
    parsed.push_back(status);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *statuses = std::move(parsed);
  return true;
}

Verdict RetryPolicy::Judge(const SubmissionEnd& end,
                           std::chrono::system_clock::time_point now) const {
  switch (end.kind) {
    case SubmissionEnd::Kind::kReply: {
      if (std::find(statuses.begin(), statuses.end(), end.status) == statuses.end()) return {};
      std::string cause = "the API answered HTTP " + std::to_string(end.status);
      std::chrono::seconds not_before = RetryAfter(end.retry_after, now, lifetime);
      if (!end.retry_after.empty()) cause += " (Retry-After: " + end.retry_after + ")";
      return {Verdict::Kind::kRetry, std::move(cause), not_before};
    }
    case SubmissionEnd::Kind::kUnreachable:
    case SubmissionEnd::Kind::kReadFailed:
      return {Verdict::Kind::kRetry, end.outcome.text, std::chrono::seconds(0)};
    case SubmissionEnd::Kind::kUnsendable:
      return {Verdict::Kind::kRefused, end.outcome.text, std::chrono::seconds(0)};
  }
  return {};
}

std::chrono::milliseconds RetryPolicy::Backoff(int64_t failures, uint32_t random) const {
  std::chrono::milliseconds step = min_backoff;
  // Stops at the maximum, so a huge count neither loops long nor overflows: 2 s reaches 128 s at
  // the seventh failure, then is cut to 120 s.
  for (int64_t i = 1; i < failures && step < max_backoff; ++i) step *= 2;
  step = std::min<std::chrono::milliseconds>(step, max_backoff);
  const int64_t half = step.count() / 2;
  // The + 1 lets the full step occur: for 120000 ms, 60000 plus 0 to 60000.
  return std::chrono::milliseconds(half + (half > 0 ? random % (step.count() - half + 1) : 0));
}

}  // namespace hollowmere
