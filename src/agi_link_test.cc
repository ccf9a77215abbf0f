/*
 * Checks the two directions of the link without a host. SetVariableCommand is tested as a plain
 * function, on whole command lines, and ReadEnvironment reads prepared text from a TestInput
 * descriptor. Those links get -1 as their output, since reading the block writes nothing.
 */
#include "agi_link.h"

#include <gtest/gtest.h>

#include <string>

#include "test_input.h"

namespace hollowmere {
namespace {

// Carriage return and line feed each become a space of their own, hence two between "one" and
// "two". The explicit lengths of 7 keep the NUL inside the view, where a plain literal would end
// at it.
TEST(SetVariableCommand, QuotesOnlyWhatTheHostWouldSplitOrStrip) {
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
  // The prefix is 20 bytes and the line feed one, which leaves 8,170 for the value.
  EXPECT_EQ(line.size(), kMaxCommandLine);
  EXPECT_EQ(line, prefix + std::string(kMaxCommandLine - prefix.size() - 1, 'x') + "\n");

  // Quoted: the closing quote stays, no escape pair or character is split.
  for (size_t shift = 0; shift < 4; ++shift) {
    // The space forces quoting. Each repeated unit is 7 bytes once escaped, two pairs and a
    // three-byte character, and the shifts move the point where the limit falls within it.
    std::string value = std::string(shift + 1, 'a') + " ";
    while (value.size() < 20000) value += "\\\"\xE2\x82\xAC";  // \ " euro
    line = SetVariableCommand("RESULT", value);
    ASSERT_LE(line.size(), kMaxCommandLine);
    EXPECT_GE(line.size(), kMaxCommandLine - 4);
    ASSERT_TRUE(line.ends_with("\"\n"));
    // Drops the opening quote in front and the closing quote and line feed behind, three bytes
    // besides the prefix.
    std::string inner = line.substr(prefix.size() + 1, line.size() - prefix.size() - 3);
    std::string unescaped;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') ++i;  // an escape pair is always whole
      ASSERT_LT(i, inner.size()) << "cut inside an escape pair";
      unescaped.push_back(inner[i]);
    }
    // With the escapes undone, the text must be the start of the value: nothing lost or changed
    // before the cut.
    EXPECT_TRUE(value.starts_with(unescaped)) << "not a clean prefix at shift " << shift;
  }
}

TEST(AgiLink, ReadsTheEnvironmentBlock) {
  TestInput input(
      "agi_request: hollowmere_agi\n"
      "agi_channel:  PJSIP/100-1 \r\n"
      "no colon here\n"
      "   \n"
      "agi_url: http://h:8080/x\n"
      "agi_request: again\n"
      "\n"
      "agi_after: block\n");
  AgiLink link(input.fd(), -1);
  ASSERT_TRUE(link.ReadEnvironment());
  const auto& env = link.environment();
  // The line without a colon and the line of blanks add no entry, and neither ends the block. The
  // repeated agi_request replaces the first, and agi_after lies past the empty line.
  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(env.at("agi_request"), "again");
  EXPECT_EQ(env.at("agi_channel"), "PJSIP/100-1");
  EXPECT_EQ(env.at("agi_url"), "http://h:8080/x");
}

TEST(AgiLink, EndOfInputEndsTheBlockButAnOverlongLineFails) {
  {
    // The last line has no line feed and still counts.
    TestInput input("agi_a: 1");
    AgiLink link(input.fd(), -1);
    EXPECT_TRUE(link.ReadEnvironment());
    EXPECT_EQ(link.environment().at("agi_a"), "1");
  }
  {
    TestInput input("agi_a: " + std::string(70000, 'x') + "\n\n");
    AgiLink link(input.fd(), -1);
    EXPECT_FALSE(link.ReadEnvironment());
  }
}

}  // namespace
}  // namespace hollowmere
