/*
 * Checks the record format through Of, Encode, Decode and ToMessage together: what goes in comes
 * out, a token stays out of a profile's record, and altered bytes give nothing.
 */
#include "outbox/outbox_record.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

const Message kMessage = {"tok", "http://api.example.test", "alice",  "bob",   "Hi\r\n\0there",
                          "q1",  "ctx",                     "PJSIP", "ast/1", "br"};

TEST(OutboxRecord, GivesBackEveryValueByteForByte) {
  Message hostile = kMessage;
  // The length is given because the leading NUL would otherwise end the string; 8 takes in the
  // literal's own terminator too.
  const std::string bytes("\0\xff\n%&=\x80", 8);
  hostile[4] = bytes;
  std::optional<OutboxRecord> back = OutboxRecord::Decode(OutboxRecord::Of(hostile, "").Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToMessage("ignored"), hostile);
  EXPECT_TRUE(back->profile.empty());
}

TEST(OutboxRecord, KeepsAProfilesNameAndNeverItsToken) {
  std::string encoded = OutboxRecord::Of(kMessage, "sales").Encode();
  EXPECT_EQ(encoded.find("tok"), std::string::npos);
  std::optional<OutboxRecord> back = OutboxRecord::Decode(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profile, "sales");
  Message sent = back->ToMessage("new-token");
  EXPECT_EQ(sent[0], "new-token");
  EXPECT_EQ(sent[4], kMessage[4]);
}

TEST(OutboxRecord, RefusesEveryDamagedOrForeignRecord) {
  const std::string good = OutboxRecord::Of(kMessage, "").Encode();
  // One flipped bit always changes a CRC-32; at byte 0 it makes version 0, which is refused before
  // the sum is read.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(OutboxRecord::Decode(flipped)) << "byte " << i;
    EXPECT_FALSE(OutboxRecord::Decode(good.substr(0, i))) << "cut at " << i;
  }
  // One byte more moves the place where the sum is looked for.
  EXPECT_FALSE(OutboxRecord::Decode(good + '\0'));
  // A later version is not read as this one, even with a good checksum.
  OutboxRecord record = *OutboxRecord::Decode(good);
  std::string later = record.Encode();
  later[0] = 2;
  EXPECT_FALSE(OutboxRecord::Decode(later));
}

}  // namespace
}  // namespace hollowmere
