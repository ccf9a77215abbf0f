/*
 * Expands the ${...} expressions of a text from a message's fields. AppendSubstituted scans left
 * to right, has CloseOf find the brace that ends a top-level ${...} by counting nesting, and asks
 * ValueOf for the value by exact name. The output goes straight to `out`, and values are not
 * scanned again.
 */
#include "host_substitution.h"

#include <optional>

namespace hollowmere::bench {
namespace {

// Where the "}" closing the "${" at `start` is, or npos.
size_t CloseOf(std::string_view text, size_t start) {
  size_t depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text.substr(i).starts_with("${")) {
      ++depth;
      ++i;
    } else if (text[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string_view> ValueOf(std::string_view name, const ChannelMessage& message) {
  if (name == "MESSAGE(from)") return message.from;
  if (name == "MESSAGE(to)") return message.to;
  if (name == "MESSAGE(body)") return message.body;
  if (name == "MESSAGE_DATA(Call-ID)") return message.call_id;
  return std::nullopt;
}

}  // namespace

void AppendSubstituted(std::string_view expression, const ChannelMessage& message,
                       std::string* out) {
  size_t i = 0;
  for (size_t open; (open = expression.find("${", i)) != std::string_view::npos;) {
    size_t close = CloseOf(expression, open);
    if (close == std::string_view::npos) {
      // An unclosed "${" is text; a ${...} after it is still substituted.
      out->append(expression.substr(i, open + 2 - i));
      i = open + 2;
      continue;
    }
    out->append(expression.substr(i, open - i));
    std::string_view whole = expression.substr(open, close + 1 - open);
    // Drops the leading "${" and the closing "}", three bytes in all. The shortest match, "${}",
    // gives an empty name, which ValueOf doesn't know, so it stays as text.
    auto value = ValueOf(whole.substr(2, whole.size() - 3), message);
    out->append(value ? value->substr(0, kValueLimit) : whole);
    i = close + 1;
  }
  out->append(expression.substr(i));
}

}  // namespace hollowmere::bench
