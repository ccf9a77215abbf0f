/*
 * Runs LineReader on real descriptors and compares the lines it hands out, with "<error>" standing
 * for a refusal or a failed read. ReadAll copies each line before asking for the next, because the
 * view points into the reader's buffer.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_input.h"

namespace hollowmere {
namespace {

// Every line up to the end, or "<error>" where reading failed.
std::vector<std::string> ReadAll(std::string_view bytes) {
  TestInput input(bytes);
  LineReader reader(input.fd());
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    switch (reader.Next(&line)) {
      case LineReader::Status::kLine:
        lines.emplace_back(line);
        continue;
      case LineReader::Status::kError:
        lines.push_back("<error>");
        return lines;
      case LineReader::Status::kEnd:
        return lines;
    }
  }
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  EXPECT_EQ(ReadAll("a\nb\r\n\r\nc\r\r\nlast"),
            (Lines{"a", "b", "", "c\r", "last"}));
  // The carriage return is dropped at the end of input too, where no line feed follows it.
  EXPECT_EQ(ReadAll("last\r"), (Lines{"last"}));
  EXPECT_EQ(ReadAll(""), Lines{});
  EXPECT_EQ(ReadAll("\n"), Lines{""});
}

TEST(LineReader, AcceptsLinesUpToTheLimitAndRefusesLonger) {
  const std::string longest(LineReader::kMaxLine, 'x');
  EXPECT_EQ(ReadAll(longest + "\nnext\n"), (Lines{longest, "next"}));
  // The longest line is also accepted when the end of input finishes it.
  EXPECT_EQ(ReadAll(longest), Lines{longest});
  // The carriage return counts towards the limit before it is dropped.
  EXPECT_EQ(ReadAll(longest + "\r\n"), Lines{"<error>"});
  EXPECT_EQ(ReadAll(longest + "x\n"), Lines{"<error>"});
  // Here 65,536 bytes are held without a line feed, so the line is refused before the end is seen.
  EXPECT_EQ(ReadAll(longest + "x"), Lines{"<error>"});
  EXPECT_EQ(ReadAll(std::string(10'000'000, 'x')), Lines{"<error>"});
}

TEST(LineReader, CarriesLinesAcrossBufferBoundaries) {
  // Lines that straddle every growth step of the buffer come out whole.
  Lines expected;
  std::string bytes;
  // 4,095 bytes and a line feed fill the first buffer exactly, 4,097 force it to double, and
  // 65,535 need its full 65,536.
  for (size_t length : {4095, 4097, 8191, 1, 20000, 40000, 65535, 3}) {
    // The letter follows from the length, 4,095 giving 'n', so bytes left over from a neighbouring
    // line would mostly show.
    expected.push_back(std::string(length, static_cast<char>('a' + length % 26)));
    bytes += expected.back() + "\n";
  }
  EXPECT_EQ(ReadAll(bytes), expected);
}

TEST(LineReader, ReportsAReadError) {
  // read fails on descriptor -1 with an error other than EINTR, so Fill gives up instead of
  // retrying.
  LineReader reader(-1);
  std::string_view line;
  EXPECT_EQ(reader.Next(&line), LineReader::Status::kError);
}

}  // namespace
}  // namespace hollowmere
