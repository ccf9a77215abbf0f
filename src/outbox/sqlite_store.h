// The outbox of one server: the messages the web application could not
// take yet, in one SQLite database in WAL mode with full sync, so that
// what a commit returned from is on disk and survives a crash at any
// moment.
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
// One server alone delivers from it (Outbox locks the directory), so a
// claim is no more than a read, and a lease needs no keeping.
#ifndef HOLLOWMERE_OUTBOX_SQLITE_STORE_H_
#define HOLLOWMERE_OUTBOX_SQLITE_STORE_H_

#include "outbox/outbox_store.h"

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

class SqliteStore final : public OutboxStore {
 public:
  static constexpr int kFormatVersion = 1;

  // Opens DIR/outbox.db, creating DIR and the file as needed. `max_bytes`
  // bounds the database (0: no bound). Nothing, with `error` set, when
  // the store can't be used.
  static std::unique_ptr<SqliteStore> Open(const std::string& dir, uint64_t max_bytes,
                                           std::string* error);
  // Opens an outbox that is there already, creating nothing and moving
  // nothing aside: for tools used beside the running server.
  static std::unique_ptr<SqliteStore> OpenExisting(const std::string& dir, std::string* error);
  // Whether a failure came of damage to the file.
  // Moves the damaged file aside to DIR/quarantine/ and starts a new
  // outbox with every entry that can still be read from it, with an ERROR
  // line; nothing when no new outbox could be started.
  static std::unique_ptr<SqliteStore> Salvage(std::unique_ptr<SqliteStore> damaged,
                                              std::string* error);
  const std::string& dir() const { return dir_; }
  uint64_t max_bytes() const { return max_bytes_; }
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool Begin(std::string* error, bool synced = true) override;
  bool Commit(std::string* error) override;
  void Rollback() override;
  // Refused once the file was unlinked or replaced under the store (see
  // StillLinked).
  bool Add(std::string_view key, std::string_view url, std::string_view cause,
           std::string_view record, int64_t attempts, int64_t now, int64_t* id,
           std::string* error) override;
  bool Remove(Claim claim, std::string* error) override;
  bool Defer(Claim claim, std::string_view cause, std::string* error) override;
  bool Quarantine(Claim claim, std::string_view cause, std::string* error) override;
  bool Bury(Claim claim, std::string_view cause, std::string* error) override;
  bool Renew(const std::vector<Claim>&, std::string*) override { return true; }
  std::vector<OutboxEntry> Expire(int64_t cutoff, std::string* error) override;
  std::vector<std::string> Destinations(std::string* error) override;
  std::vector<OutboxEntry> Take(std::string_view url, int64_t after, size_t limit,
                                std::string* error) override;
  std::vector<OutboxEntry> RetryRequested(size_t limit, std::string* error) override;
  std::array<uint64_t, 4> CountByState(std::string* error) override;
  std::optional<SharedStoreState> Shared() override { return std::nullopt; }
  bool damaged() const override;
  std::vector<OutboxEntry> List(EntryState one, EntryState other, std::string* error) override;
  std::optional<OutboxEntry> Find(int64_t id, std::string* error) override;
  bool Retry(int64_t id, int64_t now, std::string* error) override;
  size_t RetryAll(std::string* error) override;
  bool Hold(int64_t id, std::string* error) override;
  bool Release(int64_t id, int64_t now, std::string* error) override;
  bool Delete(int64_t id, std::string* error) override;

 private:
  SqliteStore(sqlite3* db, std::string dir, uint64_t max_bytes);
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

#endif  // HOLLOWMERE_OUTBOX_SQLITE_STORE_H_
