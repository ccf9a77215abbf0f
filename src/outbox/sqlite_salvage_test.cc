/*
 * Builds outbox files through the store itself, closes them and reads them back through the
 * salvage connection, then offers files that hold no entry table. The files are sound, so the
 * plain scan is what runs, not the probing by id.
 */
#include "outbox/sqlite_salvage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "outbox/sqlite_store.h"
#include "util/test_dir.h"

namespace hollowmere {
namespace {

namespace fs = std::filesystem;

using SqliteSalvageTest = TestDirTest;

TEST_F(SqliteSalvageTest, ReadsEveryEntryAndKnowsTheNewestIdEverGiven) {
  std::string error;
  {
    // The store lives in a scope of its own, so that it is closed before the file is read.
    auto store = SqliteStore::Open(dir_, 0, &error);
    ASSERT_TRUE(store) << error;
    for (int i = 1; i <= 10; ++i) {
      int64_t id = 0;
      ASSERT_TRUE(store->Add("key", "http://api", "refused", "record", 1, 1000, &id, &error));
    }
    // The newest entries gone: their ids are still not to be given again.
    for (int64_t id : {3, 9, 10}) ASSERT_TRUE(store->Remove({id}, &error)) << error;
  }
  auto salvage = SqliteSalvage::Open(dir_ + "/outbox.db");
  ASSERT_TRUE(salvage);
  // The table's highest id is 8 by now; the 10 comes from sqlite_sequence, which deletes leave
  // alone.
  EXPECT_EQ(salvage->last_id(), 10);
  std::vector<int64_t> ids;
  salvage->ReadEach([&](sqlite3_stmt* row) {
    ids.push_back(sqlite3_column_int64(row, 0));
    EXPECT_EQ(sqlite3_column_count(row), 10);
  });
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 4, 5, 6, 7, 8}));
}

TEST_F(SqliteSalvageTest, FindsNothingInAFileWithoutEntries) {
  fs::create_directories(dir_);
  const std::string path = dir_ + "/other.db";
  // SQLite opens a file lazily: both contents get past the opening and fail when the statements
  // are prepared, the empty file for want of an entry table. The missing file fails at the
  // opening, since a read-only connection creates nothing.
  for (const char* content : {"", "no database at all"}) {
    std::ofstream(path) << content;
    EXPECT_FALSE(SqliteSalvage::Open(path)) << content;
  }
  EXPECT_FALSE(SqliteSalvage::Open(dir_ + "/missing.db"));
}

}  // namespace
}  // namespace hollowmere
