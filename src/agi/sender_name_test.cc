#include "agi/sender_name.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

TEST(DisplayName, ReadsTheNameAddrsOfRfc3261) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> name;
  } cases[] = {
      {"\"Alice Example\" <sip:alice@pbx:5060>;tag=1", "Alice Example"},
      {"\"Zoë Ørsted\" <sip:100@pbx>;tag=9", "Zoë Ørsted"},
      {"  \"Al \\\"The Boss\\\" \\\\ X\"<sip:al@pbx>", "Al \\\"The Boss\\\" \\\\ X"},
      {"Alice  Example <sip:alice@pbx>", "Alice  Example"},
      {"Front-Desk.1<sip:100@pbx>", "Front-Desk.1"},
      {"<sip:alice@pbx>;tag=1", ""},
      {"sip:alice@pbx;tag=1", ""},
      {"\"\" <sip:alice@pbx>", ""},
      // What is no name-addr: the name of the example above unquoted, an
      // unclosed quote, no "<" after the name, a character no token may
      // hold, broken UTF-8, an escaped byte beyond ASCII, a control byte.
      {"Zoë Ørsted <sip:100@pbx>", std::nullopt},
      {"\"Alice <sip:alice@pbx>", std::nullopt},
      {"\"Alice\" sip:alice@pbx", std::nullopt},
      {"Al@ce <sip:alice@pbx>", std::nullopt},
      {"\"Zo\xC3 rsted\" <sip:100@pbx>", std::nullopt},
      {"\"Zo\xE0\x80\xAF\" <sip:100@pbx>", std::nullopt},
      {"\"Zo\\\xC3\xAB\" <sip:100@pbx>", std::nullopt},
      {"\"a\x01\" <sip:100@pbx>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayName(c.header), c.name) << c.header;
}

TEST(SenderAsSent, GivesBackOnlyTheBytesPjsipMadeSpaces) {
  struct Case {
    std::string_view message_from, header, sent;
  } cases[] = {
      {"\"Zo     rsted\" <sip:100@pbx>", "\"Zoë Ørsted\" <sip:100@pbx:5060;transport=udp>;tag=9",
       "\"Zoë Ørsted\" <sip:100@pbx>"},
      {"\"Zo   \\\"x\\\" \" <sip:100@pbx>", "\"Zoë \\\"x\\\" \" <sip:100@pbx>",
       "\"Zoë \\\"x\\\" \" <sip:100@pbx>"},
      {"\"       \" <sip:100@pbx>", "\"日😀\"<sip:100@pbx>;tag=1", "\"日😀\" <sip:100@pbx>"},
      // An ASCII sender's stays as PJSIP gave it, whatever the header says.
      {"\"Alice Example\" <sip:alice@pbx>", "Alice Example <sip:alice@pbx:5060>;tag=1",
       "\"Alice Example\" <sip:alice@pbx>"},
      {"\"Al \\\"B\\\"\" <sip:al@pbx>", "\"Al \\\"B\\\"\" <sip:al@pbx>",
       "\"Al \\\"B\\\"\" <sip:al@pbx>"},
      {"<sip:alice@pbx>", "sip:alice@pbx;tag=1", "<sip:alice@pbx>"},
      // A header that can't be parsed, or that does not match.
      {"\"Zo     rsted\" <sip:100@pbx>", "Zoë Ørsted <sip:100@pbx>",
       "\"Zo     rsted\" <sip:100@pbx>"},
      {"\"Zo     rsted\" <sip:100@pbx>", "\"Zoë Ørstad\" <sip:100@pbx>",
       "\"Zo     rsted\" <sip:100@pbx>"},
      {"\"Zo \" <sip:100@pbx>", "\"Zoë\" <sip:100@pbx>", "\"Zo \" <sip:100@pbx>"},
      {"\"Zo  \" <sip:100@pbx>", "", "\"Zo  \" <sip:100@pbx>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SenderAsSent(c.message_from, c.header), c.sent) << c.header;
  }
}

}  // namespace
}  // namespace hollowmere
