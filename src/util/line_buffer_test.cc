/*
 * Tests that lines come out the same however their bytes were grouped, and that the length limit
 * holds exactly. Split plays the reader: it asks Next first and feeds another piece, or the end,
 * only on kNeedMore.
 */
#include "util/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollowmere {
namespace {

using Lines = std::vector<std::string>;

// Every line of `bytes` handed in `piece` bytes at a time, then the end;
// "<too long>" where a line was refused.
Lines Split(std::string_view bytes, size_t piece) {
  LineBuffer buffer;
  Lines lines;
  for (;;) {
    std::string_view line;
    switch (buffer.Next(&line)) {
      case LineBuffer::Status::kLine:
        lines.emplace_back(line);
        continue;
      case LineBuffer::Status::kTooLong:
        lines.push_back("<too long>");
        return lines;
      case LineBuffer::Status::kEnd:
        return lines;
      case LineBuffer::Status::kNeedMore:
        if (bytes.empty()) {
          buffer.AppendEnd();
        } else {
          buffer.Append(bytes.substr(0, piece));
          // substr shortens a piece that runs past the end by itself; remove_prefix does not,
          // hence the min.
          bytes.remove_prefix(std::min(piece, bytes.size()));
        }
    }
  }
}

TEST(LineBuffer, SplitsAtLineFeedsHoweverTheBytesArrive) {
  for (size_t piece : {1, 2, 3, 7, 1000}) {
    EXPECT_EQ(Split("a\nb\r\n\r\nc\r\r\nlast", piece),
              (Lines{"a", "b\r", "\r", "c\r\r", "last"}))
        << piece;
    EXPECT_EQ(Split("", piece), Lines{});
    // A lone line feed is one empty line, while no input at all is no line.
    EXPECT_EQ(Split("\n", piece), Lines{""});
  }
  EXPECT_EQ(WithoutCarriageReturn("c\r\r"), "c\r");
}

TEST(LineBuffer, AcceptsLinesUpToTheLimitAndRefusesLonger) {
  const std::string longest(LineBuffer::kMaxLine, 'x');
  // The longest line and its line feed make 65,536 bytes: sixteen pieces of 4096, or exactly one
  // of 65536.
  for (size_t piece : {4096, 65536, 200000}) {
    EXPECT_EQ(Split(longest + "\nnext\n", piece), (Lines{longest, "next"}));
    EXPECT_EQ(Split(longest, piece), Lines{longest});
    // The carriage return counts towards the limit.
    EXPECT_EQ(Split(longest + "\r\n", piece), Lines{"<too long>"});
    EXPECT_EQ(Split(longest + "x\n", piece), Lines{"<too long>"});
    EXPECT_EQ(Split(longest + "x", piece), Lines{"<too long>"});
  }
  // Refused once eight pieces, 65,536 bytes, are held without a line feed; the rest is never
  // handed in.
  EXPECT_EQ(Split(std::string(10'000'000, 'x'), 8192), Lines{"<too long>"});
}

}  // namespace
}  // namespace hollowmere
