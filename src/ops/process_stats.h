// The process's own figures that Prometheus's process_* metrics report,
// read from /proc and the resource limits.
#ifndef HOLLOWMERE_PROCESS_STATS_H_
#define HOLLOWMERE_PROCESS_STATS_H_

#include <cstdint>

namespace hollowmere {

struct ProcessStats {
  double cpu_seconds = 0;       // user and system, all threads
  uint64_t resident_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;         // the soft limit
  double start_time_seconds = 0;  // since the Unix epoch
};

// What can't be read stays 0.
ProcessStats ReadProcessStats();

}  // namespace hollowmere

#endif  // HOLLOWMERE_PROCESS_STATS_H_
