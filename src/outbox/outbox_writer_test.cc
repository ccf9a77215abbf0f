/*
 * Tests the writer against a real SQLite store in a temporary directory. One test puts failing
 * work among good work, and the other destroys the writer with work still queued.
 */
#include "outbox/outbox_writer.h"

#include "outbox/sqlite_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace hollowmere {
namespace {

namespace fs = std::filesystem;

class OutboxWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running side by side out of each other's directories.
    dir_ = fs::temp_directory_path() / ("outbox_writer_test." + std::to_string(getpid()));
    fs::remove_all(dir_);
    std::string error;
    auto store = SqliteStore::Open(dir_, 0, &error);
    ASSERT_TRUE(store) << error;
    // With no reopen function, these tests rely on the store opening and staying undamaged.
    writer_ = std::make_unique<OutboxWriter>(std::move(store), nullptr);
  }
  void TearDown() override {
    // Joins the thread and lets go of the store before its directory is removed.
    writer_.reset();
    fs::remove_all(dir_);
  }

  // Holds the writer's thread until the returned promise is kept, so that
  // what is posted meanwhile goes into one commit.
  std::promise<void> Hold() {
    std::promise<void> release;
    // Shared, because std::function needs a callable that can be copied, and a plain future can't
    // be.
    std::shared_future<void> released = release.get_future().share();
    writer_->Post([released](OutboxStore&) { released.wait(); return std::string(); },
                  [](const std::string&) {});
    return release;
  }

  std::string dir_;
  std::unique_ptr<OutboxWriter> writer_;
};

// The record is captured by value, as the work runs later on the writer's thread.
OutboxWriter::Work Adding(std::string record) {
  return [record](OutboxStore& store) {
    std::string error;
    int64_t id = 0;
    store.Add("k", "http://api", "c", record, 0, 1, &id, &error);
    return error;
  };
}

TEST_F(OutboxWriterTest, OneWorkThatCanNotBeKeptDoesNotCostTheOthersTheirs) {
  std::promise<void> release = Hold();
  std::vector<std::promise<std::string>> ends(3);
  writer_->Post(Adding("a"), [&](const std::string& e) { ends[0].set_value(e); });
  writer_->Post([](OutboxStore&) { return std::string("no room"); },
                [&](const std::string& e) { ends[1].set_value(e); });
  writer_->Post(Adding("c"), [&](const std::string& e) { ends[2].set_value(e); });
  release.set_value();
  // Waiting for all three ends also keeps `ends` alive until the callbacks have used it.
  EXPECT_EQ(ends[0].get_future().get(), "");
  EXPECT_EQ(ends[1].get_future().get(), "no room");
  EXPECT_EQ(ends[2].get_future().get(), "");

  std::promise<std::vector<OutboxEntry>> listed;
  writer_->Post(
      [&](OutboxStore& store) {
        std::string error;
        listed.set_value(store.Take("http://api", 0, 10, &error));
        return error;
      },
      [](const std::string&) {});
  std::vector<OutboxEntry> queued = listed.get_future().get();
  // Exactly two: "a" must be neither lost in a rollback nor stored twice when it is run again.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].record, "a");
  EXPECT_EQ(queued[1].record, "c");
}

TEST_F(OutboxWriterTest, FinishesWhatWasHandedInBeforeItStops) {
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    writer_->Post(Adding(std::to_string(i)), [&](const std::string& e) {
      if (e.empty()) ++done;
    });
  }
  // The destructor joins the thread, so every callback has run before the count is read.
  writer_.reset();
  EXPECT_EQ(done, 100);
  std::string error;
  // Opened anew, to count what reached the database rather than what the callbacks said.
  auto store = SqliteStore::Open(dir_, 0, &error);
  EXPECT_EQ(store->Take("http://api", 0, 1000, &error).size(), 100u);
}

}  // namespace
}  // namespace hollowmere
