/*
 * Checks SplitWords against a table of command lines covering separators, quotes, escapes and
 * empty input, then with more words than the limit allows.
 */
#include "host_words.h"

#include <gtest/gtest.h>

namespace hollowmere::bench {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, FollowsTheHostsQuotingRules) {
  struct Case {
    std::string_view command;
    Words words;
  } cases[] = {
      {"SET VARIABLE RESULT hello", {"SET", "VARIABLE", "RESULT", "hello"}},
      {"SET\tVARIABLE  RESULT \t x", {"SET", "VARIABLE", "RESULT", "x"}},
      {"SET VARIABLE RESULT hello world", {"SET", "VARIABLE", "RESULT", "hello", "world"}},
      {"SET VARIABLE RESULT \"hello world\"", {"SET", "VARIABLE", "RESULT", "hello world"}},
      {"SET VARIABLE RESULT \"\"", {"SET", "VARIABLE", "RESULT", ""}},
      {"SET VARIABLE RESULT", {"SET", "VARIABLE", "RESULT"}},
      // Unquoted, the value silently loses its quotes.
      {R"(SET VARIABLE RESULT {"status":"queued"})",
       {"SET", "VARIABLE", "RESULT", "{status:queued}"}},
      {R"(SET VARIABLE RESULT "say \"hi\" to C:\\dir")",
       {"SET", "VARIABLE", "RESULT", R"(say "hi" to C:\dir)"}},
      // A quote in mid-word toggles without ending the word; a backslash
      // escapes a space outside quotes.
      {R"(a"b c"d e\ f)", {"ab cd", "e f"}},
      {"", {}},
      {"   ", {}},
      {"\"unclosed quote", {"unclosed quote"}},
  };
  // One vector serves all the cases, so a line that follows a longer one also checks that no old
  // word or text is left over: the five words of the third case are followed by the four of the
  // fourth.
  Words words;
  for (const Case& c : cases) {
    SplitWords(c.command, &words);
    EXPECT_EQ(words, c.words) << c.command;
  }
}

TEST(SplitWords, DropsWordsPastTheLimit) {
  std::string command;
  for (int i = 0; i < 130; ++i) command += "w" + std::to_string(i) + " ";
  Words words;
  SplitWords(command, &words);
  // ASSERT ends the test on a wrong count, so back() has a word to return. Numbering starts at 0,
  // so of w0 to w129 the 127 kept end at w126.
  ASSERT_EQ(words.size(), kMaxWords);
  EXPECT_EQ(words.back(), "w126");
}

}  // namespace
}  // namespace hollowmere::bench
