/*
 * Puts a display name's non-ASCII bytes back by comparing the two forms in which it arrives.
 * DisplayName finds the name in the From header and returns a view into that header, so the header
 * must outlive the result. SenderAsSent turns that name's non-ASCII bytes into spaces, and swaps
 * the original in only if the result matches the start of `message_from`. Nothing here keeps
 * state, and a header that does not parse leaves the sender as it was.
 */
#include "agi/sender_name.h"

#include <ctype.h>

#include <algorithm>

namespace hollowmere {
namespace {

bool IsLws(char c) { return c == ' ' || c == '\t'; }

// Without the cast a byte of 0x80 or more could reach isalnum as a negative number, which is
// undefined.
bool IsTokenChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool IsScheme(std::string_view word) {
  if (word.empty() || !isalpha(static_cast<unsigned char>(word[0]))) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// True for empty text as well, so a header without a name changes nothing in SenderAsSent.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whole UTF-8 characters only: no stray continuation byte, overlong form,
// surrogate or code point past U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // Lead bytes 0x80 to 0xC1 and those above 0xF4 get length 0 and are refused; 0xC3, which
    // starts "ë", gets 2.
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                    : lead >= 0xE0 && lead <= 0xEF ? 3
                                    : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    unsigned char second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    // The second byte settles what the lead byte leaves open. E0 80 AF is an overlong form,
    // refused because 0x80 is below 0xA0; after ED, a byte above 0x9F would make a surrogate.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Returns text.size() when only blanks are left, so check the bound before indexing with the
// result.
size_t SkipLws(std::string_view text, size_t at) {
  while (at < text.size() && IsLws(text[at])) ++at;
  return at;
}

// A quoted string's content, from just past its opening quote; then "<".
std::optional<std::string_view> QuotedName(std::string_view header, size_t start) {
  for (size_t at = start; at < header.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(header[at]);
    if (c == '"') {
      std::string_view name = header.substr(start, at - start);
      size_t next = SkipLws(header, at + 1);
      if (next >= header.size() || header[next] != '<' || !IsUtf8(name)) return std::nullopt;
      return name;
    }
    if (c == '\\') {
      // A quoted pair escapes an ASCII byte other than CR and LF.
      unsigned char escaped = at + 1 < header.size() ? header[at + 1] : 0x80;
      // A backslash that ends the header was given 0x80 above, so it fails here too.
      if (escaped >= 0x80 || escaped == '\r' || escaped == '\n') return std::nullopt;
      // Steps over the escaped byte, so that an escaped quote does not end the name.
      ++at;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> DisplayName(std::string_view header) {
  size_t start = SkipLws(header, 0);
  if (start < header.size() && header[start] == '"') return QuotedName(header, start + 1);
  // `end` follows the last whole word: blanks between words stay in the name, those before "<" do
  // not. With "<" first, the name is empty.
  size_t end = start;
  for (size_t at = start; at < header.size();) {
    if (header[at] == '<') return header.substr(start, end - start);
    size_t word_end = at;
    while (word_end < header.size() && IsTokenChar(header[word_end])) ++word_end;
    std::string_view word = header.substr(at, word_end - at);
    // "sip:alice@host;tag=1": a bare address, with no name.
    if (at == start && word_end < header.size() && header[word_end] == ':' && IsScheme(word)) {
      return std::string_view();
    }
    // A byte that can neither start a word nor open the address ends the parse; going on would
    // loop without advancing.
    if (word.empty()) return std::nullopt;
    end = word_end;
    at = SkipLws(header, word_end);
    if (at == word_end && at < header.size() && header[at] != '<') return std::nullopt;
  }
  return std::nullopt;
}

std::string SenderAsSent(std::string_view message_from, std::string_view from_header) {
  std::optional<std::string_view> name = DisplayName(from_header);
  if (!name || IsAscii(*name)) return std::string(message_from);
  // One space replaces each byte, not each character, so the length stays the same: "Zoë" becomes
  // "Zo" and two spaces.
  std::string rewritten = "\"" + std::string(*name) + "\"";
  std::replace_if(
      rewritten.begin(), rewritten.end(),
      [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, ' ');
  // Both quotes take part in the match, so a name with one space too few is not taken for this
  // one.
  if (!message_from.starts_with(rewritten)) return std::string(message_from);
  return "\"" + std::string(*name) + "\"" + std::string(message_from.substr(rewritten.size()));
}

}  // namespace hollowmere
