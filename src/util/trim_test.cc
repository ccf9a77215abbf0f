#include "util/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace hollowmere {
namespace {

TEST(TrimSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const std::string all =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(TrimSpace(all + "a b" + all), "a b");
  EXPECT_EQ(TrimSpace(all), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(TrimSpace, KeepsCharactersThatOnlyLookLikeSpace) {
  // U+200B (zero width space) and U+180E are not White_Space.
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx\xE1\xA0\x8E"), "\xE2\x80\x8Bx\xE1\xA0\x8E");
  EXPECT_EQ(TrimSpace(std::string("\0 x \0", 5)), std::string("\0 x \0", 5));
}

TEST(TrimSpace, StopsAtInvalidUtf8) {
  // A stray continuation byte or a truncated sequence ends the trim even
  // when white space lies beyond it.
  EXPECT_EQ(TrimSpace("\x85 x"), "\x85 x");
  EXPECT_EQ(TrimSpace("x \xE2\x80"), "x \xE2\x80");
  EXPECT_EQ(TrimSpace(" \xFF x \xC2 "), "\xFF x \xC2");
}

}  // namespace
}  // namespace hollowmere
