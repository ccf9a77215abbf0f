/*
 * Compares EncodeForm's result with exact strings: a whole message given out of order, single
 * values that need escaping, and empty input.
 */
#include "http/form_encoding.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

TEST(EncodeForm, SortsFieldsAndEncodesTheWorkedMessage) {
  EXPECT_EQ(EncodeForm({{"action", "send"},
                        {"from", "100"},
                        {"to", "200"},
                        {"body", "Hi there!"},
                        {"msgqueueid", "7"},
                        {"context", "sms"},
                        {"channel", "pjsip"},
                        {"astchan", "PJSIP/100-00000001"},
                        {"branch", "main"}}),
            "action=send&astchan=PJSIP%2F100-00000001&body=Hi+there%21&"
            "branch=main&channel=pjsip&context=sms&from=100&msgqueueid=7&"
            "to=200");
}

TEST(EncodeForm, EscapesEveryByteButUnreservedOnes) {
  // Escaping works on bytes, so the two in \xC3\xA9 give two escapes. The value with \0 needs its
  // explicit length of 2: made from the literal alone, the view would end at the zero byte and be
  // empty.
  struct Case {
    std::string_view value;
    std::string_view sent;
  } cases[] = {
      {"&", "%26"},        {"=", "%3D"},   {"+", "%2B"},
      {"@", "%40"},        {":", "%3A"},   {"/", "%2F"},
      {" ", "+"},          {"%", "%25"},   {"-_.~aZ09", "-_.~aZ09"},
      {"\xC3\xA9", "%C3%A9"}, {std::string_view("\0\n", 2), "%00%0A"},
      {"\xFF", "%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeForm({{"v", c.value}}), "v=" + std::string(c.sent))
        << c.value;
  }
}

// An empty value still sends its name and "=".
TEST(EncodeForm, KeepsEmptyValues) {
  EXPECT_EQ(EncodeForm({{"b", ""}, {"a", ""}}), "a=&b=");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace hollowmere
