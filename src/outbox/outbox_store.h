// The outbox's store: the messages the web application could not take
// yet, in one SQLite database in WAL mode with full sync, so that what a
// commit returned from is on disk and survives a crash at any moment.
//
// DIR is made mode 0700 and DIR/outbox.db mode 0600: an entry can hold a
// bearer token. A database file that can't be read as an outbox is moved
// aside to DIR/quarantine/ with a log line, and a new one started, so that
// a damaged file costs what it held but never the server's start.
//
// Changes made between Begin and Commit are synced once, together: the
// server's writer gathers the changes of many sessions into one commit.
// Several processes may use the store at once (the server and the
// operators' tools); each change waits up to 5 s for another's to finish.
// Calls on one OutboxStore come from one thread at a time.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_STORE_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_STORE_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace hollowmere {

enum class EntryState { kQueued = 0, kHeld = 1, kDead = 2, kQuarantined = 3 };
std::string_view StateName(EntryState state);

struct OutboxEntry {
  int64_t id = 0;
  std::string key;  // the Idempotency-Key of every attempt
  EntryState state = EntryState::kQueued;
  std::string url;  // the API base URL the message goes to
  int64_t queued_at = 0;  // Unix time in milliseconds
  int64_t since = 0;      // when its lifetime started: queued, or requeued
  int64_t attempts = 0;
  bool retry_now = false;  // an operator asked for an attempt now
  std::string last_cause;
  std::string record;  // an OutboxRecord, encoded
};

class OutboxStore {
 public:
  static constexpr int kFormatVersion = 1;

  // Opens DIR/outbox.db, creating DIR and the file as needed. `max_bytes`
  // bounds the database (0: no bound). Nothing, with `error` set, when
  // the store can't be used.
  static std::unique_ptr<OutboxStore> Open(const std::string& dir, uint64_t max_bytes,
                                           std::string* error);
  // Opens an outbox that is there already, creating nothing and moving
  // nothing aside: for tools used beside the running server.
  static std::unique_ptr<OutboxStore> OpenExisting(const std::string& dir, std::string* error);
  // Whether a failure came of damage to the file.
  bool damaged() const;
  // Moves the damaged file aside to DIR/quarantine/ and starts a new
  // outbox with every entry that can still be read from it, with an ERROR
  // line; nothing when no new outbox could be started.
  static std::unique_ptr<OutboxStore> Salvage(std::unique_ptr<OutboxStore> damaged,
                                              std::string* error);
  const std::string& dir() const { return dir_; }
  uint64_t max_bytes() const { return max_bytes_; }
  ~OutboxStore();
  OutboxStore(const OutboxStore&) = delete;
  OutboxStore& operator=(const OutboxStore&) = delete;

  // `synced` false: the commit need not reach the disk itself; it does
  // with the next synced one, which syncs the log it is in.
  bool Begin(std::string* error, bool synced = true);
  // Syncs everything since Begin to disk, or undoes it all.
  bool Commit(std::string* error);
  void Rollback();

  // A new queued entry; its id, or 0 with `error` set. Refused once the
  // file was unlinked or replaced under the store (see StillLinked).
  // `attempts`: those made before it was queued (0 or 1).
  int64_t Add(std::string_view key, std::string_view url, std::string_view cause,
              std::string_view record, int64_t attempts, int64_t now, std::string* error);
  // Delivered: gone from the store.
  bool Remove(int64_t id, std::string* error);
  // An attempt that did not get through: counted, with its cause.
  bool Defer(int64_t id, std::string_view cause, std::string* error);
  // Set aside: its record can't be read.
  bool Quarantine(int64_t id, std::string_view cause, std::string* error);
  // A dead letter at once: no later attempt can get it through.
  bool Bury(int64_t id, std::string_view cause, std::string* error);
  // Queued entries whose lifetime began before `cutoff` become dead
  // letters; returns them.
  std::vector<OutboxEntry> Expire(int64_t cutoff, std::string* error);

  // The API base URLs that have queued entries.
  std::vector<std::string> Destinations(std::string* error);
  // Up to `limit` queued entries for `url` with ids above `after`, oldest
  // first.
  std::vector<OutboxEntry> Queued(std::string_view url, int64_t after, size_t limit,
                                  std::string* error);
  // Queued entries an operator asked to try now, oldest first.
  std::vector<OutboxEntry> RetryRequested(size_t limit, std::string* error);

  // The entries in each state, by EntryState's value.
  std::array<uint64_t, 4> CountByState(std::string* error);

  // For operators.
  // Entries in either state, oldest first.
  std::vector<OutboxEntry> List(EntryState one, EntryState other, std::string* error);
  std::optional<OutboxEntry> Find(int64_t id, std::string* error);
  // Each returns whether an entry changed; false with `error` empty when
  // there is no such entry in a state it applies to.
  bool Retry(int64_t id, int64_t now, std::string* error);  // queued or dead
  size_t RetryAll(std::string* error);                      // every queued one
  bool Hold(int64_t id, std::string* error);
  bool Release(int64_t id, int64_t now, std::string* error);  // its lifetime anew
  bool Delete(int64_t id, std::string* error);

 private:
  OutboxStore(sqlite3* db, std::string dir, uint64_t max_bytes);
  bool Prepare(std::string* error);
  // Copies what can be read of the outbox file at `aside`; how many.
  int64_t CopyFrom(const std::string& aside);
  bool SetCause(const char* sql, int64_t id, std::string_view cause, std::string* error);
  bool StillLinked(std::string* error);
  bool Run(const char* sql, std::string* error);
  // A cached statement for `sql`, reset; nullptr with `error` set.
  sqlite3_stmt* Statement(const char* sql, std::string* error);
  // The cause of the last failure, in words an operator can act on.
  std::string Failure() const;
  // Runs a change with `values` bound in order: the rows it changed, or
  // -1 with `error` set.
  int64_t Change(const char* sql, std::initializer_list<int64_t> values, std::string* error);
  std::vector<OutboxEntry> Select(sqlite3_stmt* statement, std::string* error);

  sqlite3* db_;
  std::string dir_;
  uint64_t max_bytes_;
  // Set where a failure is put in words.
  mutable bool damaged_ = false;
  bool synced_ = true;  // as PRAGMA synchronous stands
  mutable std::string last_failure_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  // The file opened, by device and inode, and whether it was found at its
  // path in this transaction.
  using FileId = std::pair<uint64_t, uint64_t>;
  FileId file_;
  bool linked_ = false;
  bool unlinked_logged_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_STORE_H_
