// A load run's summary: as text for a person and as JSON for scripts.
#ifndef HOLLOWMERE_BENCH_LOAD_REPORT_H_
#define HOLLOWMERE_BENCH_LOAD_REPORT_H_

#include <string>

#include "load_tally.h"

namespace hollowmere::bench {

struct RunFacts {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // the generator's own, user and system
  unsigned threads = 0;
  size_t concurrency = 0;
  double rate = 0;  // sessions/s asked for; 0 for as fast as they end
  size_t pbxs = 0;  // simulated PBXs, each one session at a time
};

std::string ReportText(const LoadTally& tally, const RunFacts& facts);
std::string ReportJson(const LoadTally& tally, const RunFacts& facts);

// `bytes` as the inside of a JSON string: UTF-8 kept, anything else
// escaped (a byte that is not UTF-8 as U+FFFD).
std::string JsonEscaped(std::string_view bytes);

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_LOAD_REPORT_H_
