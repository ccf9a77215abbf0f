#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace hollowmere {

std::string FormatLogLine(time_t when,
                          std::initializer_list<std::string_view> operands) {
  struct tm local;
  localtime_r(&when, &local);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) line.push_back(' ');
    line.append(operand);
    first = false;
  }
  // The line feed follows the operands even when the last one ends in a
  // line feed of its own: a body's own ending stays visible in the log.
  line.push_back('\n');
  return line;
}

void Log(std::initializer_list<std::string_view> operands) {
  tzset();
  std::string line = FormatLogLine(time(nullptr), operands);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace hollowmere
