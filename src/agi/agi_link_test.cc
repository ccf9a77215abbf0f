/*
 * Checks the two halves of the exchange with the AGI host: the command lines sent out and the
 * framing of the replies that come back. Command lines are compared as exact bytes, or taken apart
 * again when they are too long to spell out. Replies go through CountReplies, which fills one
 * LineBuffer and lets a single ReplyReader take from it until it stops, so each case also shows
 * that a read leaves the next reply in place.
 */
#include "agi/agi_link.h"

#include <gtest/gtest.h>

#include <string>

#include <utility>

namespace hollowmere {
namespace {

TEST(SetVariableCommand, QuotesOnlyWhatTheHostWouldSplitOrStrip) {
  // Each CR and each LF becomes its own space, so `one\r\ntwo` comes out with two spaces. The NUL
  // cases pass an explicit length of 7, as a plain literal would end at the NUL before the
  // function saw it.
  struct Case {
    std::string_view value;
    std::string_view line;
  } cases[] = {
      {"SUCCESS", "SET VARIABLE X SUCCESS\n"},
      {"{status:1}", "SET VARIABLE X {status:1}\n"},
      {"", "SET VARIABLE X \"\"\n"},
      {" \t\r\n", "SET VARIABLE X \"\"\n"},
      {"Not enough arguments provided",
       "SET VARIABLE X \"Not enough arguments provided\"\n"},
      {"a\tb", "SET VARIABLE X \"a\tb\"\n"},
      {R"({"s":"q"})", R"(SET VARIABLE X "{\"s\":\"q\"}")" "\n"},
      {R"(C:\dir)", R"(SET VARIABLE X "C:\\dir")" "\n"},
      {"one\r\ntwo\nthree", "SET VARIABLE X \"one  two three\"\n"},
      {"  ok \xC2\xA0\n", "SET VARIABLE X ok\n"},
      {"\xC3\xA9t\xC3\xA9", "SET VARIABLE X \xC3\xA9t\xC3\xA9\n"},
      {std::string_view("ok \0rest", 7), "SET VARIABLE X ok\n"},
      {std::string_view("\0queued", 7), "SET VARIABLE X \"\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetVariableCommand("X", c.value), c.line) << c.value;
  }
}

TEST(SetVariableCommand, CutsLongValuesToOneHostRead) {
  const std::string prefix = "SET VARIABLE RESULT ";
  // Unquoted: cut right at the limit.
  std::string line = SetVariableCommand("RESULT", std::string(20000, 'x'));
  EXPECT_EQ(line.size(), kMaxCommandLine);
  // The prefix takes 20 bytes and the line feed 1, which leaves 8191 - 21 = 8170 bytes for the
  // value.
  EXPECT_EQ(line, prefix + std::string(kMaxCommandLine - prefix.size() - 1, 'x') + "\n");

  // Quoted: the closing quote stays, no escape pair or character is split.
  for (size_t shift = 0; shift < 4; ++shift) {
    // A repeat costs 2 + 2 + 3 = 7 bytes once escaped, and the room is 8191 - 23 = 8168. Each
    // extra `a` moves the limit to another point of the repeat: shift 0 leaves 4 bytes after the
    // last whole repeat, shift 1 leaves 3.
    std::string value = std::string(shift + 1, 'a') + " ";
    while (value.size() < 20000) value += "\\\"\xE2\x82\xAC";  // \ " euro
    line = SetVariableCommand("RESULT", value);
    ASSERT_LE(line.size(), kMaxCommandLine);
    EXPECT_GE(line.size(), kMaxCommandLine - 4);
    ASSERT_TRUE(line.ends_with("\"\n"));
    // The 3 bytes left out besides the prefix are the two quotes and the line feed.
    std::string inner = line.substr(prefix.size() + 1, line.size() - prefix.size() - 3);
    std::string unescaped;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') ++i;  // an escape pair is always whole
      ASSERT_LT(i, inner.size()) << "cut inside an escape pair";
      unescaped.push_back(inner[i]);
    }
    EXPECT_TRUE(value.starts_with(unescaped)) << "not a clean prefix at shift " << shift;
  }
}

// How many replies `bytes` hold, read one after another until input
// runs out, and how the last read stopped.
std::pair<int, std::string> CountReplies(AgiEnvironment::Framing framing,
                                         std::string_view bytes, bool ended) {
  LineBuffer input;
  input.Append(bytes);
  if (ended) input.AppendEnd();
  ReplyReader reader(framing);
  for (int replies = 0;; ++replies) {
    // `continue` goes on with the for loop and so counts the reply; every other status returns.
    switch (reader.Take(&input)) {
      case ReplyReader::Status::kReply:
        continue;
      case ReplyReader::Status::kNeedMore:
        return {replies, "need more"};
      case ReplyReader::Status::kEnd:
        return {replies, "end"};
      case ReplyReader::Status::kTooLong:
        return {replies, "too long"};
    }
  }
}

TEST(ReplyReader, OverAPipeEveryLineIsAReply) {
  using Framing = AgiEnvironment::Framing;
  // The empty line counts too, and `520-` opens no multi-line reply here.
  EXPECT_EQ(CountReplies(Framing::kPipe, "HANGUP\nok\n\n520-x\n", true),
            std::make_pair(4, std::string("end")));
  EXPECT_EQ(CountReplies(Framing::kPipe, std::string(70000, '2') + "\n", true),
            std::make_pair(0, std::string("too long")));
}

TEST(ReplyReader, OverFastAgiOnlyCodedLinesAndWholeMultiLineRepliesCount) {
  using Framing = AgiEnvironment::Framing;
  struct Case {
    std::string_view bytes;
    int replies;
    std::string_view stop;
  } cases[] = {
      {"200 result=1\n", 1, "need more"},
      {"HANGUP\n200 result=1\nHANGUP\n", 1, "need more"},
      {"tail of an argument\n\n200 result=1\r\n", 1, "need more"},
      {"520-Invalid command syntax.  Proper usage follows:\n"
       "Sets a variable to the current channel.\n"
       "520 End of proper usage.\n200 result=1\n",
       2, "need more"},
      {"520-Invalid command syntax.\nSets a variable\n", 0, "end"},
      {"510 Invalid or unknown command\n511 Command Not Permitted\n", 2, "end"},
      {"200", 1, "end"},
  };
  for (const Case& c : cases) {
    // `stop` also decides whether the input is closed: without an end, the reader can only ask for
    // more.
    EXPECT_EQ(CountReplies(Framing::kNetwork, c.bytes, c.stop == "end"),
              std::make_pair(c.replies, std::string(c.stop)))
        << c.bytes;
  }
}

}  // namespace
}  // namespace hollowmere
