// The server's hold on the outbox: one thread that owns the store and
// does all its work, so that event loops never wait for a disk.
//
// Work handed in while a commit is being synced waits, and goes into the
// next commit together with everything else that came meanwhile: a
// hundred sessions queueing at once cost a few syncs, not a hundred (group
// commit). When a shared commit fails, each piece of work is tried again
// alone, so that one that can't be kept (the outbox at its limit, say)
// does not cost the others theirs. A store found damaged is replaced by
// what `reopen` gives (SQLite salvages the file: see SqliteStore::Salvage)
// before that, so that damage to one part of the file holds back only the
// entries in it.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_WRITER_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_WRITER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "outbox/outbox_store.h"

namespace hollowmere {

class OutboxWriter {
 public:
  // Changes or reads the store within the shared transaction; says why
  // it failed, or nothing.
  using Work = std::function<std::string(OutboxStore& store)>;
  // After the commit, on the writer's thread: empty when the work is on
  // disk, else why it is not.
  using Done = std::function<void(const std::string& error)>;

  // A store in place of `damaged`, or of none (after a failed salvage);
  // nothing, with `error` set, when none can be had.
  using Reopen = std::function<std::unique_ptr<OutboxStore>(
      std::unique_ptr<OutboxStore> damaged, std::string* error)>;

  OutboxWriter(std::unique_ptr<OutboxStore> store, Reopen reopen);
  // Finishes the work handed in before it, then stops.
  ~OutboxWriter();
  OutboxWriter(const OutboxWriter&) = delete;
  OutboxWriter& operator=(const OutboxWriter&) = delete;

  // `synced` false: for work a crash of the machine may undo without harm
  // (a delivered entry's removal: it is sent again, with its key); a batch
  // of such work alone is committed without a sync of its own, and reaches
  // the disk with the next one.
  void Post(Work work, Done done, bool synced = true);

 private:
  struct Job {
    Work work;
    Done done;
    bool synced;
  };

  void Serve();
  void RunBatch(std::deque<Job>& batch);
  std::string RunAlone(Job& job);
  void Heal();

  const Reopen reopen_;
  std::unique_ptr<OutboxStore> store_;  // none while it can't be opened
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_WRITER_H_
