/*
 * Exercises the SQLite outbox store on real files under dir_. Several tests close a store, change
 * its files from outside and open it again, so the scope in which a store lives matters as much as
 * the calls made on it. Entries mostly go in through the fixture's Add, under one fixed
 * destination, and come back through Take for that same destination. Begin with Commit or Rollback
 * brackets the changes where a test turns on the transaction; elsewhere a call stands on its own.
 */
#include "outbox/sqlite_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "util/test_dir.h"

namespace hollowmere {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class SqliteStoreTest : public TestDirTest {
 protected:
  std::unique_ptr<SqliteStore> Open(uint64_t max_bytes = 0) {
    std::string error;
    auto store = SqliteStore::Open(dir_, max_bytes, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  // The id starts at 0 and must have changed, so a refused entry shows up here along with its
  // error. The 1 is the attempt count that Take gives back, and `now` is the time Expire measures
  // against its cutoff.
  int64_t Add(OutboxStore& store, std::string_view record, int64_t now = 1000) {
    std::string error;
    int64_t id = 0;
    store.Add("key", "http://api", "refused", record, 1, now, &id, &error);
    EXPECT_NE(id, 0) << error;
    return id;
  }
};

TEST_F(SqliteStoreTest, RefusesNewEntriesOnceItsFileIsRemovedOrReplaced) {
  const std::string db = dir_ + "/outbox.db";
  for (bool replace : {false, true}) {
    fs::remove_all(dir_);
    auto store = Open();
    std::string error;
    ASSERT_TRUE(store->Begin(&error));
    int64_t kept = Add(*store, "kept");
    ASSERT_TRUE(store->Commit(&error)) << error;
    if (replace) {
      // The temporary stream is closed at the end of this statement, so the byte is on file before
      // the rename puts it in the database's place.
      std::ofstream(dir_ + "/other") << "x";
      fs::rename(dir_ + "/other", db);
    } else {
      fs::remove_all(dir_);
    }
    // Begin still succeeds on the vanished file; it is Add that notices and refuses.
    ASSERT_TRUE(store->Begin(&error));
    int64_t id = 0;
    EXPECT_FALSE(store->Add("key", "http://api", "refused", "lost", 1, 1000, &id, &error));
    EXPECT_THAT(error, HasSubstr("outbox.db was removed or replaced while the server had it open"));
    store->Rollback();
    // What the old file holds can still be delivered and removed.
    ASSERT_TRUE(store->Begin(&error));
    EXPECT_TRUE(store->Remove({kept}, &error)) << error;
    EXPECT_TRUE(store->Commit(&error)) << error;
  }
}

TEST_F(SqliteStoreTest, WhatIsCommittedIsThereAfterARestartAndIdsAreNeverReused) {
  std::string error;
  {
    auto store = Open();
    ASSERT_TRUE(store->Begin(&error));
    int64_t first = Add(*store, "one");
    Add(*store, "two");
    ASSERT_TRUE(store->Commit(&error)) << error;
    // Outside Begin and Commit a removal takes effect by itself: after the reopening below only
    // "two" is left.
    ASSERT_TRUE(store->Remove({first}, &error));
    // Never committed: gone with the store.
    ASSERT_TRUE(store->Begin(&error));
    Add(*store, "lost");
  }
  auto store = Open();
  std::vector<OutboxEntry> queued = store->Take("http://api", 0, 10, &error);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].record, "two");
  EXPECT_EQ(queued[0].attempts, 1);
  EXPECT_EQ(store->Destinations(&error), std::vector<std::string>{"http://api"});
  // This empties the queue, so an id derived from the highest one still stored would start over;
  // the next id must be larger all the same.
  store->Remove({queued[0].id}, &error);
  EXPECT_GT(Add(*store, "three"), queued[0].id);
}

TEST_F(SqliteStoreTest, EntriesMoveBetweenStatesAsOperatorsAndLifetimesSay) {
  auto store = Open();
  std::string error;
  int64_t old = Add(*store, "old", 1000), young = Add(*store, "young", 5000);

  // With a cutoff of 2000 the entry from 1000 expires and the one from 5000 stays queued.
  std::vector<OutboxEntry> expired = store->Expire(2000, &error);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, old);
  EXPECT_EQ(store->List(EntryState::kDead, EntryState::kQuarantined, &error).size(), 1u);
  EXPECT_FALSE(store->Hold(old, &error));  // only a queued entry is held

  EXPECT_TRUE(store->Retry(old, 9000, &error));  // back, its lifetime started again
  EXPECT_TRUE(store->Expire(2000, &error).empty());
  EXPECT_EQ(store->RetryRequested(10, &error).size(), 1u);

  // A held entry is passed over by Take, which now finds only the retried one, and Retry does not
  // free it: that takes Release, which also restarts its lifetime.
  EXPECT_TRUE(store->Hold(young, &error));
  EXPECT_EQ(store->Take("http://api", 0, 10, &error).size(), 1u);
  EXPECT_FALSE(store->Retry(young, 9000, &error));
  EXPECT_TRUE(store->Release(young, 9000, &error));
  EXPECT_EQ(store->Find(young, &error)->since, 9000);
  EXPECT_EQ(store->RetryAll(&error), 2u);

  EXPECT_TRUE(store->Quarantine({young}, "damaged", &error));
  EXPECT_EQ(store->Find(young, &error)->state, EntryState::kQuarantined);
  EXPECT_TRUE(store->Delete(young, &error));
  EXPECT_FALSE(store->Delete(young, &error));
  EXPECT_FALSE(store->Find(young, &error));
  // The calls above that returned false left the error empty: an entry that is gone or in the
  // wrong state is a plain "no", not a failure of the store.
  EXPECT_TRUE(error.empty()) << error;
}

TEST_F(SqliteStoreTest, RefusesPastItsLimitAndSaysSo) {
  auto store = Open(1 << 20);
  std::string error;
  const std::string record(64 * 1024, 'x');
  int64_t id = 1;
  int added = 0;
  while (store->Add("k", "http://api", "c", record, 0, 1, &id, &error)) ++added;
  // 1048576 / 65536 = 16 records would fill the limit with nothing else in the file. The lower
  // bound leaves room for the database's own overhead.
  EXPECT_GE(added, 10);
  EXPECT_LE(added, 16);
  EXPECT_THAT(error, HasSubstr("the outbox is at its limit of 1048576 bytes"));
  // What was kept stays, and room made is room to use.
  std::vector<OutboxEntry> queued = store->Take("http://api", 0, 100, &error);
  EXPECT_EQ(static_cast<int>(queued.size()), added);
  ASSERT_TRUE(store->Remove({queued[0].id}, &error));
  EXPECT_TRUE(store->Add("k", "http://api", "c", record, 0, 1, &id, &error)) << error;
}

TEST_F(SqliteStoreTest, IsPrivateToItsOwner) {
  fs::create_directories(dir_);
  // Starts from a directory open to everybody, so that the 0700 below can only come from the store
  // narrowing it.
  fs::permissions(dir_, fs::perms::all);
  auto store = Open();
  Add(*store, "secret");
  struct stat status{};
  ASSERT_EQ(stat(dir_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The write-ahead log is there because the store is still open; SQLite normally deletes it when
  // the last connection closes.
  for (const char* name : {"/outbox.db", "/outbox.db-wal"}) {
    ASSERT_EQ(stat((dir_ + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
}

// Uses a connection of its own and creates the file if there is none. A failed ASSERT here leaves
// only this function, not the calling test.
void RunSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(SqliteStoreTest, SetsAsideAFileThatIsNoOutboxAndStartsAfresh) {
  const std::string path = dir_ + "/outbox.db";
  // First a file that is not SQLite at all, then a valid database with someone else's table in it.
  for (bool foreign : {false, true}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (foreign) {
      RunSql(path, "CREATE TABLE other(x)");
    } else {
      std::ofstream(path) << std::string(8192, 'x');
    }
    auto store = Open();
    ASSERT_TRUE(store);
    Add(*store, "fresh");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/quarantine"), {}), 1) << foreign;
  }
}

TEST_F(SqliteStoreTest, LeavesAnOutboxOfALaterFormatAlone) {
  // Creates an outbox and closes it at once, so that the version is changed with no store open.
  Open().reset();
  RunSql(dir_ + "/outbox.db", "PRAGMA user_version = 2");
  std::string error;
  EXPECT_FALSE(SqliteStore::Open(dir_, 0, &error));
  EXPECT_THAT(error, HasSubstr("format version 2"));
  EXPECT_FALSE(fs::exists(dir_ + "/quarantine"));
}

TEST_F(SqliteStoreTest, ADamagedPageCostsOnlyTheEntriesOnIt) {
  {
    auto store = Open();
    // At over 3000 bytes each, two entries don't fit in a 4096-byte page, so losing one page loses
    // one entry. Leaving the scope closes the store, which brings the log's contents into the main
    // file that is read next.
    for (int i = 1; i <= 30; ++i) Add(*store, "entry " + std::to_string(i) + std::string(3000, '.'));
  }
  // Zero the page that holds entry 10: a leaf of the table, its own.
  const std::string path = dir_ + "/outbox.db";
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Rounds the offset down to its page's start: 45500 / 4096 * 4096 = 45056. Page 0 must not be
  // hit, as it holds the database header and its loss would cost the whole file.
  size_t page = bytes.find("entry 10.") / 4096 * 4096;
  ASSERT_NE(page, 0u);
  std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(page), 4096, '\0');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  auto store = Open();
  std::string error;
  // The entries returned don't matter; reading across the zeroed page is what makes the store
  // notice the damage.
  store->Take("http://api", 0, 100, &error);
  ASSERT_TRUE(store->damaged()) << error;
  store = SqliteStore::Salvage(std::move(store), &error);
  ASSERT_TRUE(store) << error;
  std::vector<OutboxEntry> saved = store->Take("http://api", 0, 100, &error);
  EXPECT_EQ(saved.size(), 29u);
  for (const OutboxEntry& entry : saved) {
    // Entry i was the i-th added and so got id i; the match shows that salvage keeps ids with
    // their records.
    EXPECT_EQ(entry.record.substr(0, entry.record.find('.')), "entry " + std::to_string(entry.id));
  }
  EXPECT_GT(Add(*store, "after"), 30);  // no id given twice
  int set_aside = 0;
  for (const auto& file : fs::directory_iterator(dir_ + "/quarantine")) {
    set_aside += file.path().extension() == ".db";
  }
  EXPECT_EQ(set_aside, 1);
}

TEST_F(SqliteStoreTest, ToolsOpenOnlyAnOutboxThatIsThere) {
  std::string error;
  EXPECT_FALSE(SqliteStore::OpenExisting(dir_, &error));
  EXPECT_THAT(error, HasSubstr("no outbox at"));
  // The failed attempt must not even have created the directory.
  EXPECT_FALSE(fs::exists(dir_));
  Open().reset();
  EXPECT_TRUE(SqliteStore::OpenExisting(dir_, &error)) << error;
}

}  // namespace
}  // namespace hollowmere
