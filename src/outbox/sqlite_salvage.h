// Reading back what can still be read of a damaged outbox file, set
// aside, for a new outbox to take in. The file is read on a connection of
// its own, read-only, so that its errors never touch the new outbox's
// transaction. Entries come in id order while the table can be walked,
// and past a damaged part id by id, so that the damage costs only the
// entries on it.
#ifndef HOLLOWMERE_OUTBOX_SQLITE_SALVAGE_H_
#define HOLLOWMERE_OUTBOX_SQLITE_SALVAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace hollowmere {

class SqliteSalvage {
 public:
  // Nothing when the file at `path` can't be opened or holds no entry
  // table that can be read from.
  static std::unique_ptr<SqliteSalvage> Open(const std::string& path);
  ~SqliteSalvage();
  SqliteSalvage(const SqliteSalvage&) = delete;
  SqliteSalvage& operator=(const SqliteSalvage&) = delete;

  // The newest id the file gave, from its table or else from SQLite's
  // record of it: ids lost with the damage are not to be given again.
  int64_t last_id() const { return last_; }
  // Calls `copy` with each entry that can be read, the row's columns
  // those of the entry table in their order, valid until `copy` returns.
  void ReadEach(const std::function<void(sqlite3_stmt* row)>& copy);

 private:
  SqliteSalvage(sqlite3* db, sqlite3_stmt* scan, sqlite3_stmt* one, int64_t last);

  sqlite3* db_;
  sqlite3_stmt* scan_;  // entries in id order, after an id
  sqlite3_stmt* one_;   // the entry of an id
  int64_t last_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_SQLITE_SALVAGE_H_
