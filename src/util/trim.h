// Trimming by Unicode's White_Space property over UTF-8 text.
//
// The AGI link trims names, values and command lines this way. Trimming
// stops at the first character that is not white space, and also at a byte
// sequence that is not valid UTF-8, so arbitrary bytes are never altered.
#ifndef HOLLOWMERE_TRIM_H_
#define HOLLOWMERE_TRIM_H_

#include <string_view>

namespace hollowmere {

// Returns `text` without its leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace hollowmere

#endif  // HOLLOWMERE_TRIM_H_
