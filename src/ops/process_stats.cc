/*
 * Gathers the process's figures from Linux's /proc, sysconf and getrlimit, afresh on each call.
 */
#include "ops/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace hollowmere {
namespace {

// The fields of /proc/self/stat after the command name, which may hold
// spaces; field 3 of stat(5) is [0].
std::string StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // Looks for the last parenthesis, since the command name may itself contain one.
  size_t close = line.rfind(')');
  return close == std::string::npos ? std::string() : line.substr(close + 2);
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Skips the rest of the line, so that only the first word of each is compared.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

uint64_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the directory's own descriptor
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::istringstream fields(StatFields());
  std::string field;
  for (int i = 0; fields >> field; ++i) {
    // Index 11 is field 14 of stat(5), as the list starts at field 3. Both times are in clock
    // ticks: at 100 a second, 150 ticks add 1.5.
    if (i == 11 || i == 12) stats.cpu_seconds += std::stod(field) / ticks;  // utime, stime
    // The field counts ticks since boot, so the boot time is added.
    if (i == 19) stats.start_time_seconds = BootTime() + std::stod(field) / ticks;
    // The field counts pages, not bytes.
    if (i == 21) stats.resident_bytes = std::stoull(field) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  stats.open_fds = OpenDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.max_fds = limit.rlim_cur;
  return stats;
}

}  // namespace hollowmere
