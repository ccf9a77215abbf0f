// Values that came from outside (a SIP peer chose them), made safe to
// print for an operator: nothing printed can steer a terminal or break a
// JSON line.
#ifndef HOLLOWMERE_OUTBOX_PRINTABLE_H_
#define HOLLOWMERE_OUTBOX_PRINTABLE_H_

#include <string>
#include <string_view>

namespace hollowmere {

// For a line of text: control characters (C0, DEL and C1), backslashes
// and bytes that are not UTF-8 become \xNN (a backslash \\); the rest is
// kept.
std::string ShownText(std::string_view value);

// A JSON string, quotes included: escaped as JSON does, C1 controls too,
// with each byte that is not UTF-8 as U+FFFD.
std::string JsonString(std::string_view value);

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_PRINTABLE_H_
