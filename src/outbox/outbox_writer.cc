/*
 * Runs posted work on one thread, a batch to a transaction. Post queues a job under the mutex,
 * Serve takes all that is waiting, and RunBatch commits it together or falls back to RunAlone for
 * each job. The store is used without the lock, by that thread alone.
 */
#include "outbox/outbox_writer.h"

#include "util/log.h"

namespace hollowmere {

// The thread may start at once, so thread_ has to stay the last member declared: members are
// initialised in that order.
OutboxWriter::OutboxWriter(std::unique_ptr<OutboxStore> store, Reopen reopen)
    : reopen_(std::move(reopen)),
      store_(std::move(store)),
      thread_([this] { Serve(); }) {}

OutboxWriter::~OutboxWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void OutboxWriter::Post(Work work, Done done, bool synced) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back({std::move(work), std::move(done), synced});
  }
  wake_.notify_one();
}

void OutboxWriter::Serve() {
  std::deque<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Stopping alone doesn't end the loop; the queue must be empty too.
      if (waiting_.empty()) return;
      batch.swap(waiting_);
    }
    RunBatch(batch);
    batch.clear();
  }
}

void OutboxWriter::RunBatch(std::deque<Job>& batch) {
  std::string error;
  if (!store_ && !(store_ = reopen_(nullptr, &error))) {
    for (Job& job : batch) job.done(error);
    return;
  }
  bool synced = false;
  for (const Job& job : batch) synced = synced || job.synced;
  bool ok = store_->Begin(&error, synced);
  for (size_t i = 0; ok && i < batch.size(); ++i) ok = batch[i].work(*store_).empty();
  if (ok && store_->Commit(&error)) {
    for (Job& job : batch) job.done({});
    return;
  }
  store_->Rollback();
  if (store_->damaged()) Heal();
  // Work that succeeded before the rollback runs a second time here, so it must bear repeating.
  for (Job& job : batch) job.done(RunAlone(job));
}

void OutboxWriter::Heal() {
  std::string error;
  store_ = reopen_(std::move(store_), &error);
  if (!store_) Log({"ERROR: the outbox could not be started again:", error}, {}, {.error = true});
}

std::string OutboxWriter::RunAlone(Job& job) {
  std::string error;
  if (!store_) return "the outbox can't be used: its file was damaged and no new one could be made";
  if (!store_->Begin(&error, job.synced)) return error;
  error = job.work(*store_);
  if (!error.empty()) {
    store_->Rollback();
    return error;
  }
  store_->Commit(&error);
  return error;
}

}  // namespace hollowmere
