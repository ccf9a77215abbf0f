// Thousands of sessions at once need as many descriptors: the soft limit
// on open files is raised to the hard one.
#ifndef HOLLOWMERE_BENCH_FILE_LIMIT_H_
#define HOLLOWMERE_BENCH_FILE_LIMIT_H_

#include <sys/resource.h>

namespace hollowmere::bench {

// Returns the soft limit now in force.
rlim_t RaiseFileLimit();

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_FILE_LIMIT_H_
