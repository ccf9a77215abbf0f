/*
 * Builds a form body: EncodeForm sorts its own copy of the fields, then AppendEscaped writes each
 * name and value byte by byte.
 */
#include "http/form_encoding.h"

#include <algorithm>

namespace hollowmere {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

void AppendEscaped(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, because a negative char would break the index into kHex. Byte 0xC3 splits into 12
  // and 3, giving %C3.
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string EncodeForm(std::vector<FormField> fields) {
  // Stable, so fields that share a name keep the order they were given in.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const FormField& a, const FormField& b) {
                     return a.first < b.first;
                   });
  std::string out;
  for (const FormField& field : fields) {
    // Every field writes at least its "=", so out is empty only before the first one.
    if (!out.empty()) out.push_back('&');
    AppendEscaped(field.first, &out);
    out.push_back('=');
    AppendEscaped(field.second, &out);
  }
  return out;
}

}  // namespace hollowmere
