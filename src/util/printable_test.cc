#include "util/printable.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

TEST(Printable, NothingPrintedCanSteerATerminalOrBreakAJsonLine) {
  struct Case {
    std::string value, text, json;
  } cases[] = {
      {"plain ümlaut ☕", "plain ümlaut ☕", "\"plain ümlaut ☕\""},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f", "\"\\u001b[31mred\\u007f\""},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d", "\"a\\u000ab\\u000dc\\u0009d\""},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J", "\"\\u009b2J\""},
      {"quote\" back\\", "quote\" back\\\\", "\"quote\\\" back\\\\\""},
      {"bad \xff\xc3 end \xed\xa0\x80", "bad \\xff\\xc3 end \\xed\\xa0\\x80",
       "\"bad \\ufffd\\ufffd end \\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0", 4), "nul\\x00", "\"nul\\u0000\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownText(c.value), c.text);
    EXPECT_EQ(JsonString(c.value), c.json);
  }
}

}  // namespace
}  // namespace hollowmere
