#include "host_substitution.h"

#include <gtest/gtest.h>

namespace hollowmere::bench {
namespace {

std::string Substituted(std::string_view expression, const ChannelMessage& message) {
  std::string out;
  AppendSubstituted(expression, message, &out);
  return out;
}

TEST(HostSubstitution, FetchesTheMessageInOneExpression) {
  ChannelMessage message{"100", "sip:1001@pbx", "one)\n200 result=1 (${MESSAGE(to)})\n", "q-7"};
  // The values come back raw: what looks like syntax or a reply in them is
  // never read again.
  EXPECT_EQ(Substituted("${MESSAGE(from)}Ab3${MESSAGE(to)}Ab3${MESSAGE(body)}Ab3"
                        "${MESSAGE_DATA(Call-ID)}Ab3",
                        message),
            "100Ab3sip:1001@pbxAb3one)\n200 result=1 (${MESSAGE(to)})\nAb3q-7Ab3");
}

TEST(HostSubstitution, LeavesAllElseAsItStands) {
  ChannelMessage message{"100", "to", "body", "q-7"};
  struct Case {
    std::string_view expression, expected;
  } cases[] = {
      {"", ""},
      {"plain $ } text", "plain $ } text"},
      {"${UNIQUEID}/${MESSAGE(subject)}", "${UNIQUEID}/${MESSAGE(subject)}"},
      {"${message(from)}", "${message(from)}"},
      // Only top-level ${...} are substituted: a nested one goes with its
      // enclosing expression.
      {"${LEN(${MESSAGE(body)})}|${MESSAGE(to)}", "${LEN(${MESSAGE(body)})}|to"},
      // An unclosed one is text, and what follows it is still read.
      {"${MESSAGE(from)x${MESSAGE(to)}", "${MESSAGE(from)xto"},
      {"a${MESSAGE(from)", "a${MESSAGE(from)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Substituted(c.expression, message), c.expected) << c.expression;
  }
}

TEST(HostSubstitution, CutsEachValueAtTheHostsLimit) {
  std::string body(kValueLimit, 'b');
  body += "beyond";
  ChannelMessage message{"", "", body, std::string(kValueLimit + 1, 'c')};
  EXPECT_EQ(Substituted("${MESSAGE(body)}S${MESSAGE_DATA(Call-ID)}S", message),
            std::string(kValueLimit, 'b') + "S" + std::string(kValueLimit, 'c') + "S");
  EXPECT_EQ(Substituted("<${MESSAGE(from)}>", ChannelMessage{}), "<>");
}

}  // namespace
}  // namespace hollowmere::bench
