// When a message the web application did not take is tried again, and
// for how long.
//
// The API could not be reached, its reply broke off, or it answered a
// status of the retry set: the message is kept and tried again later. Any
// other reply counts as taken, whatever its status, as it always has; a
// request that can't be built or whose redirects can't be followed would
// fail the same way on every attempt, so it is not kept.
#ifndef HOLLOWMERE_OUTBOX_RETRY_POLICY_H_
#define HOLLOWMERE_OUTBOX_RETRY_POLICY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message_gateway.h"

namespace hollowmere {

struct Verdict {
  enum class Kind { kTaken, kRetry, kRefused } kind = Kind::kTaken;
  // kRetry: why, for RESULT and the log.
  std::string cause;
  // kRetry: no attempt before this much time has passed (Retry-After).
  std::chrono::seconds not_before{0};
};

struct RetryPolicy {
  std::vector<long> statuses = {429, 502, 503, 504};
  std::chrono::seconds min_backoff{2};
  std::chrono::seconds max_backoff{120};
  std::chrono::seconds lifetime{86400};

  // "429,502,503,504": statuses from 100 to 599.
  static bool ParseStatuses(std::string_view text, std::vector<long>* statuses);

  Verdict Judge(const SubmissionEnd& end, std::chrono::system_clock::time_point now) const;

  // The wait after `failures` failed attempts in a row (1 and up): the
  // minimum doubled for each, up to the maximum, of which a random part
  // from half to the whole is taken, so that servers that failed together
  // do not come back together. `random` is any 32-bit random number.
  std::chrono::milliseconds Backoff(int64_t failures, uint32_t random) const;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_RETRY_POLICY_H_
