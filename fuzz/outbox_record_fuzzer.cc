// An outbox entry as read back from disk, whatever its bytes: a record is
// either refused or read whole, and what is read is exactly what was
// written (encoding it again gives the same bytes). Every value an
// operator's tool prints, from any bytes, holds no control character and
// no byte that is not UTF-8, and a JSON string is one JSON string.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outbox/outbox_record.h"
#include "util/printable.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "outbox_record_fuzzer: %s\n", what);
    abort();
  }
}

// Valid UTF-8 with no C0, DEL or C1 control in it.
bool Clean(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4               ? 4
                                                      : 0;
    if (n == 0 || i + n > text.size() || c < 0x20 || c == 0x7F) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

void CheckPrintable(std::string_view value) {
  Check(Clean(hollowmere::ShownText(value)), "ShownText let a control or a bad byte through");
  std::string json = hollowmere::JsonString(value);
  Check(Clean(json), "JsonString let a control or a bad byte through");
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"', "JSON string unquoted");
  // Every quote inside is escaped: the string ends where it should.
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else {
      Check(json[i] != '"', "a bare quote inside a JSON string");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckPrintable(bytes);
  std::optional<hollowmere::OutboxRecord> record = hollowmere::OutboxRecord::Decode(bytes);
  if (!record) return 0;
  Check(record->Encode() == bytes, "a record read is not the record written");
  CheckPrintable(record->profile);
  for (const std::string& value : record->values) CheckPrintable(value);
  return 0;
}
