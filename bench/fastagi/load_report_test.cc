#include "load_report.h"

#include <gtest/gtest.h>

namespace hollowmere::bench {
namespace {

TEST(JsonEscaped, KeepsUtf8AndEscapesTheRest) {
  EXPECT_EQ(JsonEscaped("plain"), "plain");
  EXPECT_EQ(JsonEscaped("a\"b\\c\nd\te"), "a\\\"b\\\\c\\u000ad\\u0009e");
  EXPECT_EQ(JsonEscaped("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
  // A lone continuation byte, a lead byte cut short, a byte no UTF-8 has.
  EXPECT_EQ(JsonEscaped("\x80x\xC3"), "\\ufffdx\\ufffd");
  EXPECT_EQ(JsonEscaped("\xFF"), "\\ufffd");
}

}  // namespace
}  // namespace hollowmere::bench
