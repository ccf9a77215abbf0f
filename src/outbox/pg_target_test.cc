#include "outbox/pg_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace hollowmere {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::string> Params(const PgTarget& target) {
  return {target.params.begin(), target.params.end()};
}

TEST(PgTargetTest, NamesOnlyPostgresUris) {
  EXPECT_TRUE(PgTarget::Names("postgresql://db/outbox"));
  EXPECT_TRUE(PgTarget::Names("postgres:///outbox?host=/run/postgresql"));
  EXPECT_FALSE(PgTarget::Names("/var/lib/hollowmere"));
  EXPECT_FALSE(PgTarget::Names("host=db dbname=outbox"));  // a directory of that name
}

TEST(PgTargetTest, RefusesAPasswordWithoutShowingIt) {
  for (const char* uri : {"postgresql://agi:hunter2@db/outbox",
                          "postgresql://db/outbox?password=hunter2"}) {
    std::string error;
    EXPECT_FALSE(PgTarget::Parse(uri, "", &error)) << uri;
    EXPECT_THAT(error, HasSubstr("password file"));
    EXPECT_THAT(error, Not(HasSubstr("hunter2")));
  }
  // libpq quotes a URI it can't read whole; its password is starred.
  std::string error;
  EXPECT_FALSE(PgTarget::Parse("postgresql://agi:hunter2@[db/outbox", "", &error));
  EXPECT_THAT(error, HasSubstr("\"postgresql://agi:***@[db/outbox\""));
  EXPECT_THAT(error, Not(HasSubstr("hunter2")));
  EXPECT_FALSE(PgTarget::Parse("postgresql://agi:hun@ter2@[db/outbox", "", &error));
  EXPECT_THAT(error, Not(HasSubstr("ter2")));
}

TEST(PgTargetTest, RefusesWhatLibpqCantRead) {
  std::string error;
  EXPECT_FALSE(PgTarget::Parse("postgresql://db/outbox?bogus=1", "", &error));
  EXPECT_THAT(error, HasSubstr("bogus"));
}

TEST(PgTargetTest, ShowsWhereWithBoundsAddedAndTheUrisOwnKept) {
  std::string error;
  auto target = PgTarget::Parse(
      "postgresql://agi@db1:5433,db2:5434/outbox?target_session_attrs=read-write"
      "&connect_timeout=2&options=-c%20statement_timeout%3D9000",
      "", &error);
  ASSERT_TRUE(target) << error;
  EXPECT_EQ(target->shown, "postgresql host db1,db2 port 5433,5434 database outbox user agi");
  auto params = Params(*target);
  EXPECT_EQ(params["target_session_attrs"], "read-write");
  EXPECT_EQ(params["connect_timeout"], "2");
  EXPECT_EQ(params["tcp_user_timeout"], "10000");
  EXPECT_EQ(params["keepalives"], "1");
  // The URI's own setting comes last, so it is the one in force.
  EXPECT_EQ(params["options"],
            "-c statement_timeout=5000 -c idle_in_transaction_session_timeout=10000 "
            "-c statement_timeout=9000");
}

TEST(PgTargetTest, TakesASystemdCredentialAsThePasswordFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pg_target_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pgpass") << "*:*:*:agi:secret\n";
  std::string error;
  auto target = PgTarget::Parse("postgresql://agi@db/outbox", dir.string(), &error);
  ASSERT_TRUE(target) << error;
  EXPECT_EQ(Params(*target)["passfile"], (dir / "pgpass").string());
  // One the URI names wins.
  target = PgTarget::Parse("postgresql://agi@db/outbox?passfile=/etc/hm.pgpass", dir.string(),
                           &error);
  ASSERT_TRUE(target) << error;
  EXPECT_EQ(Params(*target)["passfile"], "/etc/hm.pgpass");
  fs::remove_all(dir);
  // No credential there: libpq's own choice.
  target = PgTarget::Parse("postgresql://agi@db/outbox", dir.string(), &error);
  ASSERT_TRUE(target) << error;
  EXPECT_FALSE(Params(*target).contains("passfile"));
}

}  // namespace
}  // namespace hollowmere
