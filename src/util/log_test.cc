#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace hollowmere {
namespace {

class LogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static constexpr time_t kMoment = 1709993107;  // 2024-03-09 14:05:07 UTC
};

TEST_F(LogLine, PrefixesDateAndTimeAndJoinsOperands) {
  EXPECT_EQ(FormatLogLine(kMoment, {"Error on response.\n[ERROR] -", "boom"}),
            "2024/03/09 14:05:07 Error on response.\n[ERROR] - boom\n");
  EXPECT_EQ(FormatLogLine(kMoment, {""}), "2024/03/09 14:05:07 \n");
}

TEST_F(LogLine, KeepsTheBodysOwnLineFeedVisible) {
  EXPECT_EQ(FormatLogLine(kMoment, {"ok\n"}), "2024/03/09 14:05:07 ok\n\n");
}

TEST_F(LogLine, EscapesATagThatWouldForgeALineOrSteerATerminal) {
  const std::string tag("u\r2024/03/09 14:05:07 stopped\x1b[2J\0x", 35);
  EXPECT_EQ(FormatLogLine(kMoment, {"x"}, tag),
            "2024/03/09 14:05:07 [u\\x0d2024/03/09 14:05:07 stopped\\x1b[2J\\x00x] x\n");
}

TEST_F(LogLine, UsesTheZoneNamedByTz) {
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(kMoment, {"x"}), "2024/03/09 19:35:07 x\n");
}

}  // namespace
}  // namespace hollowmere
