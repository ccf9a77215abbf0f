#include "util/printable.h"

namespace hollowmere {
namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it
// is not one.
size_t Utf8Length(std::string_view text) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto follows = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return follows(1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    if (!follows(1) || !follows(2)) return 0;
    if ((first == 0xE0 && byte(1) < 0xA0) || (first == 0xED && byte(1) > 0x9F)) return 0;
    return 3;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (!follows(1) || !follows(2) || !follows(3)) return 0;
    if ((first == 0xF0 && byte(1) < 0x90) || (first == 0xF4 && byte(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

std::string Hex(unsigned char c, std::string_view prefix, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
  return out;
}

}  // namespace

std::string ShownText(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    size_t n = Utf8Length(value);
    unsigned char c = static_cast<unsigned char>(value[0]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F || c == '\\'))) {
      out += c == '\\' ? std::string("\\\\") : Hex(c, "\\x", 2);
      n = 1;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(value[1]) < 0xA0) {
      // C1 controls steer a terminal as well as C0 ones.
      out += Hex(static_cast<unsigned char>(value[0]), "\\x", 2) +
             Hex(static_cast<unsigned char>(value[1]), "\\x", 2);
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  return out;
}

std::string JsonString(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    size_t n = Utf8Length(value);
    unsigned char c = static_cast<unsigned char>(value[0]);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
      out += Hex(c, "\\u", 4);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(value[1]) < 0xA0) {
      out += Hex(static_cast<unsigned char>(value[1]), "\\u", 4);
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  return out + "\"";
}

}  // namespace hollowmere
