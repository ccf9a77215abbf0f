#include "ops/journal.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

namespace hollowmere {

bool StandardErrorIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  struct stat status;
  if (stream == nullptr || fstat(2, &status) != 0) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  return sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 &&
         device == status.st_dev && inode == status.st_ino;
}

std::vector<std::string> JournalFields(std::string_view text, std::string_view tag,
                                       const LogFields& fields) {
  std::vector<std::string> out = {"MESSAGE=" + std::string(text),
                                  "SYSLOG_IDENTIFIER=hollowmere_fastagi"};
  auto add = [&out](std::string_view name, std::string_view value) {
    if (!value.empty()) out.push_back("HOLLOWMERE_" + std::string(name) + "=" + std::string(value));
  };
  if (fields.error) out.push_back("PRIORITY=3");
  add("SESSION", tag);
  add("UNIQUEID", fields.uniqueid);
  add("MSGQUEUEID", fields.msgqueueid);
  add("OUTCOME", fields.outcome);
  if (fields.http_status != 0) add("HTTP_STATUS", std::to_string(fields.http_status));
  if (fields.duration_seconds > 0) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.6f", fields.duration_seconds);
    add("DURATION_SECONDS", seconds);
  }
  return out;
}

bool SendToJournal(std::string_view text, std::string_view tag, const LogFields& fields) {
  std::vector<std::string> entry = JournalFields(text, tag, fields);
  std::vector<iovec> pieces;
  for (std::string& field : entry) pieces.push_back({field.data(), field.size()});
  return sd_journal_sendv(pieces.data(), static_cast<int>(pieces.size())) == 0;
}

}  // namespace hollowmere
