/*
 * Sets up outbox directories by hand in a scratch directory and checks what the file functions
 * leave on disk. One case moves a database aside and looks at contents, names and modes; the other
 * puts the wrong kind of file in the way and expects a refusal that says which path was at fault.
 */
#include "outbox/sqlite_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "util/test_dir.h"

namespace hollowmere {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

class SqliteFilesTest : public TestDirTest {
 protected:
  void SetUp() override {
    TestDirTest::SetUp();
    // The functions under test are given a directory that exists, so a refusal can't come from a
    // missing one.
    fs::create_directories(dir_);
  }

  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(SqliteFilesTest, SetsTheDatabaseAsideWithItsJournals) {
  const std::string path = OutboxPath(dir_);
  std::ofstream(path) << "db";
  std::ofstream(path + "-wal") << "wal";  // no -shm: not every outbox has one
  std::string error, aside;
  ASSERT_TRUE(SetOutboxAside(dir_, "damaged", &error, &aside)) << error;
  EXPECT_THAT(aside, MatchesRegex(".*/quarantine/outbox-[0-9]{8}T[0-9]{6}Z\\.db"));
  EXPECT_EQ(Read(aside), "db");
  EXPECT_EQ(Read(aside + "-wal"), "wal");
  EXPECT_FALSE(fs::exists(aside + "-shm"));
  for (const char* suffix : {"", "-wal"}) EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  struct stat status{};
  ASSERT_EQ(stat((dir_ + "/quarantine").c_str(), &status), 0);
  // st_mode holds the file type too; the mask leaves the permission bits.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SqliteFilesTest, RefusesALinkOrAFileInPlaceOfTheirOwn) {
  // A link at outbox.db is never followed: what it points to is neither
  // made nor opened to the outbox's owner.
  const std::string elsewhere = dir_ + "/elsewhere";
  // The link dangles: an open that followed it with leave to create would make the target, which
  // the check for `elsewhere` would then find.
  fs::create_symlink(elsewhere, OutboxPath(dir_));
  std::string error;
  EXPECT_FALSE(PrepareOutboxFiles(dir_, &error));
  EXPECT_THAT(error, HasSubstr("could not open " + OutboxPath(dir_)));
  EXPECT_FALSE(fs::exists(elsewhere));

  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(PrepareOutboxFiles(file, &error));
  EXPECT_THAT(error, HasSubstr("the outbox directory " + file + " is not a directory"));
}

}  // namespace
}  // namespace hollowmere
