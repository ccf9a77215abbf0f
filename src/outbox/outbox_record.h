// One queued message as the outbox keeps it: the ten values of the
// request, or the profile's name in the token's place, in a versioned
// record with a checksum, so that an entry damaged on disk is recognised
// as such rather than sent with values nobody wrote.
//
// Version 1: a version byte; eleven fields (profile, token, url, from, to,
// body, msgqueueid, context, channel, astchan, branch), each a 4-byte
// little-endian length and its bytes; a 4-byte little-endian CRC-32 of all
// that came before. Nothing follows.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_RECORD_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_RECORD_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "http/message_gateway.h"

namespace hollowmere {

struct OutboxRecord {
  static constexpr unsigned char kVersion = 1;

  // Empty for a ten-argument message; then values[0] is its token.
  std::string profile;
  // As a Message: apipass (empty for a profile's message), purl, from, to,
  // body, msgqueueid, context, channel, astchan, branch.
  std::array<std::string, 10> values;

  // A profile's message keeps the name, never the token, so that a retry
  // uses the token the profile has then.
  static OutboxRecord Of(const Message& message, std::string_view profile);

  // The values to send, with `token` in the token's place when given.
  Message ToMessage(std::string_view token) const;

  std::string Encode() const;
  // Nothing for bytes that are not a whole record of a known version with
  // a matching checksum.
  static std::optional<OutboxRecord> Decode(std::string_view bytes);
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_RECORD_H_
