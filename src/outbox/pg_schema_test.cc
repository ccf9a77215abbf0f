/*
 * Checks PlanSchema at its borders: 0 creates, this server's own version is used with `error` left
 * empty, and one above it is refused with a message.
 */
#include "outbox/pg_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hollowmere {
namespace {

TEST(PgSchemaTest, CreatesUsesOrRefusesByTheVersionFound) {
  std::string error;
  EXPECT_EQ(PlanSchema(0, &error), SchemaPlan::kCreate);
  EXPECT_EQ(PlanSchema(kPgSchemaVersion, &error), SchemaPlan::kCurrent);
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(PlanSchema(kPgSchemaVersion + 1, &error), SchemaPlan::kTooNew);
  EXPECT_THAT(error, ::testing::HasSubstr("newer than this server's"));
}

}  // namespace
}  // namespace hollowmere
