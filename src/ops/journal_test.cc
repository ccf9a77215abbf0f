#include "ops/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace hollowmere {
namespace {

using ::testing::ElementsAre;

TEST(Journal, ResultLineCarriesTheFieldsToFilterOn) {
  EXPECT_THAT(JournalFields("Error on response.\n[ERROR] - refused", "1700000000.7",
                            {.uniqueid = "1700000000.7", .msgqueueid = "m-1",
                             .outcome = "FAILURE", .http_status = 0, .duration_seconds = 0.25}),
              ElementsAre("MESSAGE=Error on response.\n[ERROR] - refused",
                          "SYSLOG_IDENTIFIER=hollowmere_fastagi", "HOLLOWMERE_SESSION=1700000000.7",
                          "HOLLOWMERE_UNIQUEID=1700000000.7", "HOLLOWMERE_MSGQUEUEID=m-1",
                          "HOLLOWMERE_OUTCOME=FAILURE", "HOLLOWMERE_DURATION_SECONDS=0.250000"));
  EXPECT_THAT(JournalFields("{}", "1.2",
                            {.uniqueid = "", .msgqueueid = "", .outcome = "SUCCESS",
                             .http_status = 200, .duration_seconds = 0}),
              ElementsAre("MESSAGE={}", "SYSLOG_IDENTIFIER=hollowmere_fastagi",
                          "HOLLOWMERE_SESSION=1.2", "HOLLOWMERE_OUTCOME=SUCCESS",
                          "HOLLOWMERE_HTTP_STATUS=200"));
  EXPECT_THAT(JournalFields("stopping", "", {}),
              ElementsAre("MESSAGE=stopping", "SYSLOG_IDENTIFIER=hollowmere_fastagi"));
}

TEST(Journal, OnlyTheStreamThatStandardErrorIs) {
  struct stat status;
  ASSERT_EQ(fstat(2, &status), 0);
  char own[64], other[64];
  snprintf(own, sizeof own, "%llu:%llu", static_cast<unsigned long long>(status.st_dev),
           static_cast<unsigned long long>(status.st_ino));
  snprintf(other, sizeof other, "%llu:%llu", static_cast<unsigned long long>(status.st_dev),
           static_cast<unsigned long long>(status.st_ino + 1));
  // A child of the server inherits JOURNAL_STREAM with another stderr.
  for (auto [value, expected] : {std::pair<const char*, bool>{own, true}, {other, false},
                                 {"", false}, {"12", false}}) {
    setenv("JOURNAL_STREAM", value, 1);
    EXPECT_EQ(StandardErrorIsJournal(), expected) << value;
  }
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StandardErrorIsJournal());
}

}  // namespace
}  // namespace hollowmere
