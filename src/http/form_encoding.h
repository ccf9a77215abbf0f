// application/x-www-form-urlencoded bodies.
#ifndef HOLLOWMERE_FORM_ENCODING_H_
#define HOLLOWMERE_FORM_ENCODING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollowmere {

using FormField = std::pair<std::string_view, std::string_view>;

// Encodes the fields in ascending byte order of their names as
// name=value joined by "&". Letters, digits and "-_.~" stay as they are, a
// space becomes "+", every other byte becomes %XX (upper-case hex).
std::string EncodeForm(std::vector<FormField> fields);

}  // namespace hollowmere

#endif  // HOLLOWMERE_FORM_ENCODING_H_
