/*
 * Checks GzipDecoder on bodies that Gzip packs in memory: fed in pieces, stopped by a limit,
 * joined from two members, corrupted and truncated. Feed reports damage it meets, while a body
 * that merely stops too early is left for Finish to report.
 */
#include "http/gzip_decoder.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

constexpr size_t kAll = std::string::npos;

// One deflate call with Z_FINISH is enough because out is sized from deflateBound; total_out then
// gives the length to keep.
std::string Gzip(std::string_view text) {
  z_stream s{};
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(GzipDecoder, DecodesInPiecesOfAnySize) {
  std::string text(100000, 'x');
  // Breaks up the long run of x: each seventh byte takes the low eight bits of its index, so index
  // 259 gets 3.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(i);
  std::string packed = Gzip(text);
  // Pieces of one byte split the header and trailer too, so the decoder must carry its state
  // across calls.
  for (size_t piece : {size_t{1}, size_t{1000}, packed.size()}) {
    GzipDecoder decoder;
    std::string out, error;
    for (size_t at = 0; at < packed.size(); at += piece) {
      ASSERT_TRUE(decoder.Feed(std::string_view(packed).substr(at, piece), kAll, &out, &error))
          << error;
    }
    EXPECT_TRUE(decoder.Finish(&error));
    EXPECT_EQ(out, text);
  }
}

TEST(GzipDecoder, StopsAtItsLimit) {
  // About 10 KB that inflate to 10 MB: no more than the limit is ever made.
  std::string packed = Gzip(std::string(10 << 20, '\0'));
  GzipDecoder decoder;
  // The two bytes already in out count towards the limit, so 998 are decoded. The second Feed
  // finds out full, decodes nothing and still succeeds.
  std::string out = "ab", error;
  ASSERT_TRUE(decoder.Feed(packed, 1000, &out, &error)) << error;
  EXPECT_EQ(out.size(), 1000u);
  ASSERT_TRUE(decoder.Feed(packed, 1000, &out, &error)) << error;
  EXPECT_EQ(out.size(), 1000u);
}

TEST(GzipDecoder, JoinsConsecutiveMembers) {
  GzipDecoder decoder;
  std::string out, error;
  ASSERT_TRUE(decoder.Feed(Gzip("one ") + Gzip("two"), kAll, &out, &error));
  EXPECT_TRUE(decoder.Finish(&error));
  EXPECT_EQ(out, "one two");
}

TEST(GzipDecoder, ReportsCorruptAndTruncatedBodies) {
  std::string packed = Gzip("hello, world");
  std::string out, error;
  {
    GzipDecoder decoder;
    EXPECT_FALSE(decoder.Feed("not gzip at all", kAll, &out, &error));
    EXPECT_TRUE(error.starts_with("gzip: ")) << error;
  }
  {
    GzipDecoder decoder;
    std::string corrupt = packed;
    // A gzip trailer is four CRC bytes and then four length bytes, so the fifth from the end is
    // the last of the CRC.
    corrupt[corrupt.size() - 5] ^= 0x55;  // the CRC no longer matches
    EXPECT_FALSE(decoder.Feed(corrupt, kAll, &out, &error));
  }
  {
    GzipDecoder decoder;
    // Three bytes short, the trailer is incomplete but nothing read so far is wrong, so Feed
    // succeeds.
    ASSERT_TRUE(decoder.Feed(packed.substr(0, packed.size() - 3), kAll, &out, &error));
    EXPECT_FALSE(decoder.Finish(&error));
  }
}

}  // namespace
}  // namespace hollowmere
