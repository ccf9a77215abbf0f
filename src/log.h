// Diagnostic lines on standard error.
//
// Each line starts with the local date and time ("2024/03/09 14:05:07 ",
// in the zone TZ names, else the system's), then, where a server runs
// many sessions at once, the session's tag in brackets ("[1700000000.1] "),
// then the operands joined by single spaces, then one line feed. There are
// no levels and no file.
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

// Writes one line for now to standard error in a single write; lines
// written from several threads never mix.
void Log(std::initializer_list<std::string_view> operands,
         std::string_view tag = {});

}  // namespace hollowmere

#endif  // HOLLOWMERE_LOG_H_
