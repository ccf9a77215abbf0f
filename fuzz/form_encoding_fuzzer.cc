// The form encoder: whatever the names and values, the body uses only the
// allowed characters, and decoding it gives back every field, byte for
// byte, in ascending name order with equal names in their given order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form_encoding.h"

namespace {

using Field = std::pair<std::string, std::string>;

void Check(bool ok, const char* what, std::string_view body) {
  if (!ok) {
    fprintf(stderr, "form_encoding_fuzzer: %s\nbody: %.*s\n", what,
            static_cast<int>(std::min<size_t>(body.size(), 400)), body.data());
    abort();
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

// Decodes one name or value; false on anything the encoder must not write.
bool Decode(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out->push_back(c);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<Field> DecodeBody(std::string_view body) {
  std::vector<Field> fields;
  if (body.empty()) return fields;
  for (;;) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t equals = pair.find('=');
    Check(equals != std::string_view::npos, "a field without '='", body);
    Field field;
    Check(Decode(pair.substr(0, equals), &field.first) &&
              Decode(pair.substr(equals + 1), &field.second),
          "a name or value holds a byte the encoder must not write", body);
    fields.push_back(std::move(field));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<Field> given(provider.ConsumeIntegralInRange<size_t>(0, 12));
  for (Field& field : given) {
    field.first = provider.ConsumeRandomLengthString(32);
    field.second = provider.ConsumeRandomLengthString();
  }
  std::vector<hollowmere::FormField> views(given.begin(), given.end());

  const std::string body = hollowmere::EncodeForm(views);

  std::vector<Field> expected = given;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Field& a, const Field& b) { return a.first < b.first; });
  Check(DecodeBody(body) == expected, "decoding does not give back the fields", body);
  return 0;
}
