// Diagnostic lines on standard error.
//
// Each line starts with the local date and time ("2024/03/09 14:05:07 ",
// in the zone TZ names, else the system's), then, where a server runs
// many sessions at once, the session's tag in brackets ("[1700000000.1] "),
// then the operands joined by single spaces, then one line feed. There are
// no levels and no file. The tag is escaped as ShownText does, for it comes
// from outside; an operand that does must be escaped by its caller.
#ifndef HOLLOWMERE_LOG_H_
#define HOLLOWMERE_LOG_H_

#include <time.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace hollowmere {

// The line as Log writes it for the moment `when`.
std::string FormatLogLine(time_t when,
                          std::initializer_list<std::string_view> operands,
                          std::string_view tag = {});

// What a structured log can file a line under, besides its tag; empty
// and zero fields are left out.
struct LogFields {
  std::string_view uniqueid = {};
  std::string_view msgqueueid = {};
  std::string_view outcome = {};  // SUCCESS or FAILURE
  long http_status = 0;
  double duration_seconds = 0;
  // An operator must act on it; its text starts with "ERROR:".
  bool error = false;
};

// Takes a line, without the date and the tag's brackets, in place of
// standard error; false to have it written there after all.
using LogSink = bool (*)(std::string_view text, std::string_view tag, const LogFields& fields);

// From now on lines go to `sink` first. Set it before other threads log.
void SetLogSink(LogSink sink);

// Writes one line for now to standard error in a single write; lines
// written from several threads never mix.
void Log(std::initializer_list<std::string_view> operands,
         std::string_view tag = {}, const LogFields& fields = {});

}  // namespace hollowmere

#endif  // HOLLOWMERE_LOG_H_
