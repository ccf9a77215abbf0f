/*
 * Turns a message into the bytes the outbox stores, and back. Of and ToMessage take a profile's
 * token out and put one in, while Encode and Decode must agree on the order of the fields, so a
 * change to one needs the same in the other.
 */
#include "outbox/outbox_record.h"

#include <zlib.h>

#include <cstdint>

namespace hollowmere {
namespace {

constexpr size_t kFields = 11;

// Low byte first: 300 goes out as 2c 01 00 00.
void PutLength(std::string* out, uint32_t n) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(n >> shift));
}

uint32_t GetLength(std::string_view bytes) {
  uint32_t n = 0;
  // Without the cast, a byte such as 0xff would be sign-extended where char is signed and spoil
  // the higher bits.
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
  return n;
}

uint32_t Checksum(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

OutboxRecord OutboxRecord::Of(const Message& message, std::string_view profile) {
  OutboxRecord record;
  record.profile = profile;
  for (size_t i = 0; i < message.size(); ++i) record.values[i] = message[i];
  if (!profile.empty()) record.values[kApipass].clear();
  return record;
}

Message OutboxRecord::ToMessage(std::string_view token) const {
  Message message;
  for (size_t i = 0; i < values.size(); ++i) message[i] = values[i];
  if (!profile.empty()) message[kApipass] = token;
  return message;
}

std::string OutboxRecord::Encode() const {
  std::string out(1, static_cast<char>(kVersion));
  auto put = [&out](std::string_view field) {
    PutLength(&out, static_cast<uint32_t>(field.size()));
    out.append(field);
  };
  put(profile);
  for (const std::string& value : values) put(value);
  // The checksum is computed before its own bytes are appended, so it covers just what precedes
  // it.
  PutLength(&out, Checksum(out));
  return out;
}

std::optional<OutboxRecord> OutboxRecord::Decode(std::string_view bytes) {
  // The shortest record is 49 bytes: the version, eleven empty fields and the checksum. Checking
  // this first keeps the subtraction below from wrapping.
  if (bytes.size() < 1 + 4 * (kFields + 1) || static_cast<unsigned char>(bytes[0]) != kVersion) {
    return std::nullopt;
  }
  std::string_view body = bytes.substr(0, bytes.size() - 4);
  if (Checksum(body) != GetLength(bytes.substr(body.size()))) return std::nullopt;
  OutboxRecord record;
  std::string_view rest = body.substr(1);
  for (size_t i = 0; i < kFields; ++i) {
    if (rest.size() < 4) return std::nullopt;
    uint32_t n = GetLength(rest);
    rest.remove_prefix(4);
    if (n > rest.size()) return std::nullopt;
    (i == 0 ? record.profile : record.values[i - 1]) = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  if (!rest.empty()) return std::nullopt;
  return record;
}

}  // namespace hollowmere
