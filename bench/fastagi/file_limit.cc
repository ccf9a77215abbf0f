/*
 * Lifts the soft open-file limit as far as allowed; returns 0 if it cannot be read.
 */
#include "file_limit.h"

namespace hollowmere::bench {

rlim_t RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = {limit.rlim_max, limit.rlim_max};
    // If refused, the old soft limit is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace hollowmere::bench
