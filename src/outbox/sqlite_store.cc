/*
 * Keeps undelivered messages as rows of one SQLite table, where a state number says what may
 * happen to each: 0 waits for delivery, 1 is held, 2 is a dead letter, 3 is quarantined. Opening
 * checks whose database it is before writing to it, and a damaged or foreign file is set aside
 * once and replaced. Writers call Begin, make their changes and call Commit; the changes run
 * through statements cached per connection. Reads of whole entries share one column order, which
 * Select relies on. Failures are worded in one place, which also notes damage, and that note is
 * what Salvage reports.
 */
#include "outbox/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "outbox/sqlite_files.h"
#include "outbox/sqlite_salvage.h"
#include "util/log.h"

namespace hollowmere {
namespace {

constexpr int kApplicationId = 0x484d4f42;  // "HMOB"
// More than any entry and the pages it touches can take.
constexpr uint64_t kRoomForAnEntry = 1 << 20;

// AUTOINCREMENT keeps the id of a deleted entry from being given again, even the highest. The
// column order matters beyond this text: salvage reads with SELECT * and CopyFrom binds the ten
// columns by position. entry_by_state serves Take and Destinations, entry_by_age serves Expire.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entry("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key TEXT NOT NULL,"
    " state INTEGER NOT NULL,"
    " url TEXT NOT NULL,"
    " queued_at INTEGER NOT NULL,"
    " since INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL,"
    " retry_now INTEGER NOT NULL,"
    " last_cause TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS entry_by_state ON entry(state, url, id);"
    "CREATE INDEX IF NOT EXISTS entry_by_age ON entry(state, since);"
    // Looked for every second; a handful at most among a backlog.
    "CREATE INDEX IF NOT EXISTS entry_retry_now ON entry(state, id) WHERE retry_now = 1;";

// A new entry waits (state 0), and ?3 fills both times: queued_at stays as it is from then on,
// while since restarts when a dead letter is retried or a held entry released.
constexpr const char* kAdd =
    "INSERT INTO entry(key, state, url, queued_at, since, attempts, retry_now, last_cause, record)"
    " VALUES(?1, 0, ?2, ?3, ?3, ?6, 0, ?4, ?5)";
constexpr const char* kRemove = "DELETE FROM entry WHERE id = ?1";
// The state is left alone, so an entry held while its delivery was under way stays held. Clearing
// retry_now spends the operator's request on this one attempt.
constexpr const char* kDefer =
    "UPDATE entry SET attempts = attempts + 1, last_cause = ?2, retry_now = 0 WHERE id = ?1";
// Unlike a burial, this does not count an attempt.
constexpr const char* kQuarantine =
    "UPDATE entry SET state = 3, retry_now = 0, last_cause = ?2 WHERE id = ?1";
constexpr const char* kBury =
    "UPDATE entry SET state = 2, retry_now = 0, attempts = attempts + 1, last_cause = ?2"
    " WHERE id = ?1";
// Entries that are held, dead or quarantined do not expire. The comparison is strict: an entry
// whose since equals the cutoff stays. RETURNING gives the row as changed, so the state read back
// is 2.
constexpr const char* kExpire =
    "UPDATE entry SET state = 2, retry_now = 0 WHERE state = 0 AND since < ?1 RETURNING "
    "id, key, state, url, queued_at, since, attempts, retry_now, last_cause, record";
// One step through the index per URL, however long the backlog: this runs
// every second.
constexpr const char* kDestinations =
    "WITH RECURSIVE next(url) AS ("
    " SELECT min(url) FROM entry WHERE state = 0"
    " UNION ALL"
    " SELECT (SELECT min(url) FROM entry WHERE state = 0 AND url > next.url) FROM next"
    " WHERE next.url IS NOT NULL)"
    " SELECT url FROM next WHERE url IS NOT NULL";
// Pages by id rather than by offset, so entries removed between two calls do not shift the next
// page.
constexpr const char* kTake =
    "SELECT id, key, state, url, queued_at, since, attempts, retry_now, last_cause, record"
    " FROM entry WHERE state = 0 AND url = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
constexpr const char* kRetryRequested =
    "SELECT id, key, state, url, queued_at, since, attempts, retry_now, last_cause, record"
    " FROM entry WHERE state = 0 AND retry_now = 1 ORDER BY id LIMIT ?1";
constexpr const char* kCount = "SELECT state, count(*) FROM entry GROUP BY state";
// Gives the id explicitly, so that a copied entry keeps the one it had.
constexpr const char* kCopy =
    "INSERT INTO entry(id, key, state, url, queued_at, since, attempts, retry_now, last_cause,"
    " record) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// SQLite adds the table's row to sqlite_sequence at the first insert. If nothing could be copied
// there is none yet, and kRaiseIds, an UPDATE, would change nothing.
constexpr const char* kKeepIds =
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'entry', 0"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'entry')";
// The test on seq lets the counter rise but not fall.
constexpr const char* kRaiseIds =
    "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'entry' AND seq < ?1";
constexpr const char* kFind =
    "SELECT id, key, state, url, queued_at, since, attempts, retry_now, last_cause, record"
    " FROM entry WHERE id = ?1";
constexpr const char* kList =
    "SELECT id, key, state, url, queued_at, since, attempts, retry_now, last_cause, record"
    " FROM entry WHERE state IN (?1, ?2) ORDER BY id";
// A dead letter comes back with its lifetime started again.
constexpr const char* kRetry =
    "UPDATE entry SET retry_now = 1, since = CASE state WHEN 2 THEN ?2 ELSE since END,"
    " state = 0 WHERE id = ?1 AND state IN (0, 2)";
// Held entries and dead letters are left out: those come back one by one, by Release and Retry.
constexpr const char* kRetryAll = "UPDATE entry SET retry_now = 1 WHERE state = 0";
// retry_now is kept, so a retry asked for before the hold is taken up once the entry is released.
constexpr const char* kHold = "UPDATE entry SET state = 1 WHERE id = ?1 AND state = 0";
// Held, it did not age: released, its lifetime starts again rather than
// ending at the next look.
constexpr const char* kRelease =
    "UPDATE entry SET state = 0, since = ?2 WHERE id = ?1 AND state = 1";
constexpr const char* kDelete = "DELETE FROM entry WHERE id = ?1";

// An extended code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xFF is 11, SQLITE_CORRUPT.
bool IsDamage(int code) {
  code &= 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}  // namespace

// Two rounds at most: the first may find a damaged or foreign file and set it aside, the second
// starts on the new file. A failure in the second is final, so a disk that damages what is written
// can't keep this looping.
std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& dir, uint64_t max_bytes,
                                               std::string* error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!PrepareOutboxFiles(dir, error)) return nullptr;
    sqlite3* db = OpenOutboxDatabase(OutboxPath(dir), error);
    if (!db) return nullptr;
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, dir, max_bytes));
    if (store->Prepare(error)) return store;
    // Read before the store is reset, which closes `db`.
    int code = sqlite3_extended_errcode(db);
    // This matches the wording of two errors in Prepare, so the phrase must stay the same in both
    // places. The format version error lacks it on purpose of effect: an outbox of another version
    // stays where it is and Open fails.
    bool damaged = IsDamage(code) || error->find("is not an outbox") != std::string::npos;
    // The connection is closed before the files move, or it would still hold them open under their
    // new names.
    store.reset();
    if (!damaged || attempt > 0 || !SetOutboxAside(dir, *error, error)) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<SqliteStore> SqliteStore::OpenExisting(const std::string& dir,
                                                       std::string* error) {
  if (!FindOutboxFile(dir, error)) return nullptr;
  sqlite3* db = OpenOutboxDatabase(OutboxPath(dir), error);
  if (!db) return nullptr;
  // With a bound of 0, Prepare sets no page limit on this connection; the limit belongs to a
  // connection, not to the file.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db, dir, 0));
  if (!store->Prepare(error)) return nullptr;
  return store;
}

// Set by Failure and not cleared afterwards: once damage was met, this store stays damaged until
// it is replaced through Salvage.
bool SqliteStore::damaged() const { return damaged_; }

// Takes the damaged store over and destroys it, whether or not a new one can be started. What is
// needed of it is copied out first, because the reset closes the connection that must be gone
// before the files move.
std::unique_ptr<SqliteStore> SqliteStore::Salvage(std::unique_ptr<SqliteStore> damaged,
                                                  std::string* error) {
  const std::string dir = damaged->dir_;
  const uint64_t max_bytes = damaged->max_bytes_;
  const std::string why = damaged->last_failure_;
  damaged.reset();
  std::string aside;
  if (!SetOutboxAside(dir, why, error, &aside)) return nullptr;
  std::unique_ptr<SqliteStore> fresh = Open(dir, max_bytes, error);
  if (!fresh) return nullptr;
  // A copy that saves nothing does not fail the salvage: the new outbox is returned empty and the
  // log line says 0.
  int64_t saved = fresh->CopyFrom(aside);
  Log({"ERROR: the outbox was damaged;", std::to_string(saved),
       "entries were read back from", aside + ";", "what could not be read stays there"},
      {}, {.error = true});
  return fresh;
}

// Every entry of the file at `aside` that can be read, with its id, in
// one transaction.
int64_t SqliteStore::CopyFrom(const std::string& aside) {
  std::unique_ptr<SqliteSalvage> old = SqliteSalvage::Open(aside);
  if (!old) return 0;
  std::string ignored;
  // Prepared ahead of Begin, so that a failure here leaves no transaction open.
  sqlite3_stmt* insert = Statement(kCopy, &ignored);
  if (!insert || !Begin(&ignored)) return 0;
  int64_t saved = 0;
  old->ReadEach([&](sqlite3_stmt* row) {
    // Column i of the old row goes to parameter i + 1, since columns count from 0 and parameters
    // from 1. The values keep their SQLite types.
    for (int i = 0; i < 10; ++i) sqlite3_bind_value(insert, i + 1, sqlite3_column_value(row, i));
    // A row the new table refuses, such as one with a NULL where none may be, is left uncounted
    // and the copying goes on.
    if (sqlite3_step(insert) == SQLITE_DONE) ++saved;
    sqlite3_reset(insert);
  });
  // Ids lost with the damage are not given again either.
  Change(kKeepIds, {}, &ignored);
  // If the old file had given ids up to 10 and the newest entry copied is 8, the counter goes from
  // 8 to 10 and the next entry gets 11.
  Change(kRaiseIds, {old->last_id()}, &ignored);
  // A failed commit is rolled back whole, so no entry counts as saved.
  if (!Commit(&ignored)) saved = 0;
  return saved;
}

// Takes ownership of `db`, which the destructor closes.
SqliteStore::SqliteStore(sqlite3* db, std::string dir, uint64_t max_bytes)
    : db_(db), dir_(std::move(dir)), max_bytes_(max_bytes) {}

// Statements go first: sqlite3_close refuses to close a connection that still has some, and would
// leave it open.
SqliteStore::~SqliteStore() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

// Checks first, writes after: application id, version and emptiness are settled before the journal
// mode, the first thing here that can change the file. It also runs on an outbox already set up,
// where just the settings of the connection are renewed.
bool SqliteStore::Prepare(std::string* error) {
  // Reading the header is what finds a file that is no database at all;
  // somebody else's database is left as it was found.
  sqlite3_stmt* statement = nullptr;
  int application = 0, version = 0;
  for (auto [sql, value] : {std::pair{"PRAGMA application_id", &application},
                            std::pair{"PRAGMA user_version", &version}}) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      // Finalizing a null statement does nothing, so this serves a failed prepare and a failed
      // step alike.
      sqlite3_finalize(statement);
      *error = Failure();
      return false;
    }
    *value = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  if (application != 0 && application != kApplicationId) {
    *error = "the database is not an outbox (application id " + std::to_string(application) + ")";
    return false;
  }
  if (application != 0 && version != kFormatVersion) {
    *error = "the outbox has format version " + std::to_string(version) + "; this program reads " +
             std::to_string(kFormatVersion);
    return false;
  }
  // 0 is what SQLite gives a new database, but also what a program that sets no id leaves in its
  // own. Any row in sqlite_schema tells the second from the first.
  if (application == 0) {
    bool empty = true;
    sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema LIMIT 1", -1, &statement, nullptr);
    if (statement) empty = sqlite3_step(statement) != SQLITE_ROW;
    sqlite3_finalize(statement);
    if (!empty) {
      *error = "the database is not an outbox (it holds other tables)";
      return false;
    }
  }
  // WAL mode is kept in the file, but synchronous is per connection and has to be set at each
  // opening. FULL here is what synced_ starts out as.
  if (!Run("PRAGMA journal_mode = WAL", error) || !Run("PRAGMA synchronous = FULL", error)) {
    return false;
  }
  if (application == 0) {
    // Tables and header numbers go in together. After a crash midway the file still has
    // application id 0 and no tables, so the next opening sets it up afresh. If another process
    // got there first, IF NOT EXISTS makes the schema a repeat without effect.
    if (!Run("BEGIN IMMEDIATE", error)) return false;
    std::string setup = std::string(kSchema) + "PRAGMA application_id = " +
                        std::to_string(kApplicationId) + "; PRAGMA user_version = " +
                        std::to_string(kFormatVersion) + ";";
    if (!Run(setup.c_str(), error) || !Commit(error)) return false;
  }
  if (max_bytes_ != 0) {
    int64_t page_size = 4096;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      page_size = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    // SQLite counts its limit in pages: 1048576 bytes at 4096 a page make 256. A bound under one
    // page still gives 1. SQLite won't set the limit below the size the database has already.
    const int64_t max_pages = std::max<int64_t>(1, static_cast<int64_t>(max_bytes_) / page_size);
    std::string limit = "PRAGMA max_page_count = " + std::to_string(max_pages);
    if (!Run(limit.c_str(), error)) return false;
  }
  // SQLite has the file open by now: this is the one it writes to.
  struct stat status{};
  // If the stat fails, file_ keeps its zeros, and StillLinked then has nothing to match.
  if (stat(OutboxPath(dir_).c_str(), &status) == 0) file_ = {status.st_dev, status.st_ino};
  return true;
}

// A commit to a file that was unlinked (rm -rf DIR, say) or replaced
// would be synced to a file nobody can find again, and lost with the
// process: no entry is added to it. One look a transaction is enough,
// and costs one stat beside a sync.
bool SqliteStore::StillLinked(std::string* error) {
  // Only a file found in place is remembered, until Begin clears it: a transaction of a hundred
  // entries costs one stat, while a missing file is looked for at each Add.
  if (linked_) return true;
  const std::string path = OutboxPath(dir_);
  struct stat status{};
  // A new file at the same path has another inode, so existence alone would not do. The device is
  // compared too, because inode numbers are unique only within one file system.
  linked_ = stat(path.c_str(), &status) == 0 && FileId{status.st_dev, status.st_ino} == file_;
  if (linked_) return true;
  *error = "the outbox file " + path +
           " was removed or replaced while the server had it open; no new entry can be kept "
           "until the server is restarted, which starts a new outbox";
  // Each refused entry gets the error, but the log gets one line per store.
  if (!unlinked_logged_) {
    unlinked_logged_ = true;
    Log({"ERROR:", *error + "; what the old file holds is still delivered meanwhile"}, {},
        {.error = true});
  }
  return false;
}

// For SQL whose rows nobody needs. It may hold several statements, as the setup does; they run in
// order up to the first that fails.
bool SqliteStore::Run(const char* sql, std::string* error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = Failure();
  return false;
}

// Reads the connection's last error, so it has to be called before another SQLite call replaces
// that. It is const yet notes damage, which is why those members are mutable.
std::string SqliteStore::Failure() const {
  int code = sqlite3_extended_errcode(db_);
  if (IsDamage(code)) {
    damaged_ = true;
    last_failure_ = sqlite3_errmsg(db_);
  }
  if ((code & 0xFF) != SQLITE_FULL) {
    return std::string("the outbox store failed: ") + sqlite3_errmsg(db_);
  }
  // SQLite says "full" for its page limit and for the disk alike; a disk
  // with room left means the limit.
  struct statvfs disk{};
  // Widened to 64 bits before multiplying. With blocks of 4096 bytes, 256 free ones make exactly 1
  // MiB and count as room; 255 do not. If statvfs fails, the disk is taken to be full.
  const bool disk_has_room = statvfs(dir_.c_str(), &disk) == 0 &&
                             uint64_t{disk.f_bavail} * disk.f_frsize >= kRoomForAnEntry;
  if (max_bytes_ != 0 && disk_has_room) {
    return "the outbox is at its limit of " + std::to_string(max_bytes_) + " bytes";
  }
  return "the disk holding the outbox is full";
}

// The cache is keyed by the address of `sql`, not its text, so callers pass constants that outlive
// the store. A second call for the same constant resets a statement still being stepped, so one
// use must end before the next begins.
sqlite3_stmt* SqliteStore::Statement(const char* sql, std::string* error) {
  auto [it, added] = statements_.try_emplace(sql, nullptr);
  if (added && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second,
                                  nullptr) != SQLITE_OK) {
    // Without this the null entry would be found at the next call and handed out as a prepared
    // statement.
    statements_.erase(it);
    *error = Failure();
    return nullptr;
  }
  sqlite3_reset(it->second);
  // Drops the pointers bound by the last use, whose buffers may be gone by now.
  sqlite3_clear_bindings(it->second);
  return it->second;
}

// The synchronous setting can't be changed inside a transaction, so it comes before BEGIN. With
// `synced` false, NORMAL leaves the commit unsynced in WAL mode: a power cut may lose it, though
// not the database's consistency. IMMEDIATE takes the write lock at once, so waiting for another
// process happens here and not halfway through the changes.
bool SqliteStore::Begin(std::string* error, bool synced) {
  linked_ = false;
  if (synced != synced_) {
    if (!Run(synced ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", error)) {
      return false;
    }
    synced_ = synced;
  }
  return Run("BEGIN IMMEDIATE", error);
}

// A COMMIT that fails, when busy for one, can leave the transaction open, and the next BEGIN would
// then be refused. `error` keeps the commit's own failure.
bool SqliteStore::Commit(std::string* error) {
  if (Run("COMMIT", error)) return true;
  Rollback();
  return false;
}

void SqliteStore::Rollback() {
  // On some errors, a full disk among them, SQLite may have rolled back by itself. Autocommit is
  // then on again and there is nothing left to undo.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteStore::Add(std::string_view key, std::string_view url, std::string_view cause,
                      std::string_view record, int64_t attempts, int64_t now, int64_t* id,
                      std::string* error) {
  if (!StillLinked(error)) return false;
  sqlite3_stmt* s = Statement(kAdd, error);
  if (!s) return false;
  // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; they need to last just until
  // the step below.
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, url.data(), static_cast<int>(url.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 3, now);
  sqlite3_bind_text(s, 4, cause.data(), static_cast<int>(cause.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 5, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 6, attempts);
  int code = sqlite3_step(s);
  sqlite3_reset(s);
  if (code != SQLITE_DONE) {
    *error = Failure();
    return false;
  }
  *id = sqlite3_last_insert_rowid(db_);
  return true;
}

// Tells three outcomes apart: -1 for a failure, 0 when no row matched, otherwise the rows changed.
// Callers pick their test by whether a missing entry matters to them.
int64_t SqliteStore::Change(const char* sql, std::initializer_list<int64_t> values,
                            std::string* error) {
  sqlite3_stmt* s = Statement(sql, error);
  if (!s) return -1;
  int i = 0;
  for (int64_t value : values) sqlite3_bind_int64(s, ++i, value);
  int code = sqlite3_step(s);
  sqlite3_reset(s);
  if (code != SQLITE_DONE) {
    *error = Failure();
    return -1;
  }
  return sqlite3_changes64(db_);
}

// An entry that is already gone counts as removed, so 0 rows is success here, unlike in Delete.
bool SqliteStore::Remove(Claim claim, std::string* error) {
  return Change(kRemove, {claim.id}, error) >= 0;
}

// The statements passed in must take the id as ?1 and the cause as ?2. An id that matches no row
// still gives true, as the step completes.
bool SqliteStore::SetCause(const char* sql, int64_t id, std::string_view cause,
                           std::string* error) {
  sqlite3_stmt* s = Statement(sql, error);
  if (!s) return false;
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_text(s, 2, cause.data(), static_cast<int>(cause.size()), SQLITE_STATIC);
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_reset(s);
  if (!ok) *error = Failure();
  return ok;
}

bool SqliteStore::Defer(Claim claim, std::string_view cause, std::string* error) {
  return SetCause(kDefer, claim.id, cause, error);
}

bool SqliteStore::Quarantine(Claim claim, std::string_view cause, std::string* error) {
  return SetCause(kQuarantine, claim.id, cause, error);
}

bool SqliteStore::Bury(Claim claim, std::string_view cause, std::string* error) {
  return SetCause(kBury, claim.id, cause, error);
}

// Expects the ten columns in the order id, key, state, url, queued_at, since, attempts, retry_now,
// last_cause, record. Steps the statement to its end and resets it, which also ends the read that
// would hold back a WAL checkpoint.
std::vector<OutboxEntry> SqliteStore::Select(sqlite3_stmt* s, std::string* error) {
  std::vector<OutboxEntry> entries;
  int code;
  while ((code = sqlite3_step(s)) == SQLITE_ROW) {
    OutboxEntry& e = entries.emplace_back();
    auto text = [s](int column) {
      const unsigned char* bytes = sqlite3_column_text(s, column);
      // The length is asked for after the text, as the conversion to text may change it. Taking it
      // from SQLite keeps bytes after an embedded NUL.
      return std::string(bytes ? reinterpret_cast<const char*>(bytes) : "",
                         static_cast<size_t>(sqlite3_column_bytes(s, column)));
    };
    e.id = sqlite3_column_int64(s, 0);
    e.key = text(1);
    e.state = static_cast<EntryState>(sqlite3_column_int(s, 2));
    e.url = text(3);
    e.queued_at = sqlite3_column_int64(s, 4);
    e.since = sqlite3_column_int64(s, 5);
    e.attempts = sqlite3_column_int64(s, 6);
    e.retry_now = sqlite3_column_int(s, 7) != 0;
    e.last_cause = text(8);
    // SQLite gives a null pointer for a blob of no bytes, which becomes an empty record.
    const void* blob = sqlite3_column_blob(s, 9);
    e.record.assign(blob ? static_cast<const char*>(blob) : "",
                    static_cast<size_t>(sqlite3_column_bytes(s, 9)));
  }
  // Entries read before the failure are dropped, so callers get the whole result or none. An empty
  // result alone does not tell which: `error` does.
  if (code != SQLITE_DONE) {
    *error = Failure();
    entries.clear();
  }
  sqlite3_reset(s);
  return entries;
}

std::vector<OutboxEntry> SqliteStore::Expire(int64_t cutoff, std::string* error) {
  sqlite3_stmt* s = Statement(kExpire, error);
  if (!s) return {};
  sqlite3_bind_int64(s, 1, cutoff);
  return Select(s, error);
}

// For waiting entries to a, a and b the query gives a, then b, then a NULL that ends the
// recursion. Its last WHERE drops that NULL, so the column read here has text.
std::vector<std::string> SqliteStore::Destinations(std::string* error) {
  std::vector<std::string> urls;
  sqlite3_stmt* s = Statement(kDestinations, error);
  if (!s) return urls;
  int code;
  while ((code = sqlite3_step(s)) == SQLITE_ROW) {
    urls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  }
  if (code != SQLITE_DONE) {
    *error = Failure();
    urls.clear();
  }
  sqlite3_reset(s);
  return urls;
}

// Marks nothing: the same arguments give the same entries again until these are changed. With ids
// 1, 2 and 4 and a limit of 2, `after` 0 gives 1 and 2, and `after` 2 gives 4.
std::vector<OutboxEntry> SqliteStore::Take(std::string_view url, int64_t after, size_t limit,
                                           std::string* error) {
  sqlite3_stmt* s = Statement(kTake, error);
  if (!s) return {};
  sqlite3_bind_text(s, 1, url.data(), static_cast<int>(url.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, after);
  sqlite3_bind_int64(s, 3, static_cast<int64_t>(limit));
  return Select(s, error);
}

std::vector<OutboxEntry> SqliteStore::RetryRequested(size_t limit, std::string* error) {
  sqlite3_stmt* s = Statement(kRetryRequested, error);
  if (!s) return {};
  sqlite3_bind_int64(s, 1, static_cast<int64_t>(limit));
  return Select(s, error);
}

// The same state given twice lists just that state.
std::vector<OutboxEntry> SqliteStore::List(EntryState one, EntryState other,
                                           std::string* error) {
  sqlite3_stmt* s = Statement(kList, error);
  if (!s) return {};
  sqlite3_bind_int(s, 1, static_cast<int>(one));
  sqlite3_bind_int(s, 2, static_cast<int>(other));
  return Select(s, error);
}

// A state without entries has no row in the result and keeps its 0. Numbers outside 0 to 3 are
// passed over, as they would index past the array.
std::array<uint64_t, 4> SqliteStore::CountByState(std::string* error) {
  std::array<uint64_t, 4> counts{};
  sqlite3_stmt* s = Statement(kCount, error);
  if (!s) return counts;
  int code;
  while ((code = sqlite3_step(s)) == SQLITE_ROW) {
    int state = sqlite3_column_int(s, 0);
    if (state >= 0 && state < 4) counts[static_cast<size_t>(state)] = sqlite3_column_int64(s, 1);
  }
  if (code != SQLITE_DONE) *error = Failure();
  sqlite3_reset(s);
  return counts;
}

// Looks in whatever state the entry is. Nothing comes back both for an unknown id and for a
// failure; only the failure sets `error`.
std::optional<OutboxEntry> SqliteStore::Find(int64_t id, std::string* error) {
  sqlite3_stmt* s = Statement(kFind, error);
  if (!s) return std::nullopt;
  sqlite3_bind_int64(s, 1, id);
  std::vector<OutboxEntry> found = Select(s, error);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// The CASE sees the state as it was before the update: a dead letter gets `now` as its since,
// while a waiting entry keeps its own. Held and quarantined entries match no row and give false.
bool SqliteStore::Retry(int64_t id, int64_t now, std::string* error) {
  return Change(kRetry, {id, now}, error) > 0;
}

// Counts entries whose retry was already asked for as well, since SQLite counts rows matched, not
// values altered. A failure gives 0 with `error` set.
size_t SqliteStore::RetryAll(std::string* error) {
  int64_t changed = Change(kRetryAll, {}, error);
  return changed > 0 ? static_cast<size_t>(changed) : 0;
}

bool SqliteStore::Hold(int64_t id, std::string* error) { return Change(kHold, {id}, error) > 0; }

// An entry queued at 1000 and released at 9000 gets since 9000, so a cutoff of 5000 leaves it
// waiting.
bool SqliteStore::Release(int64_t id, int64_t now, std::string* error) {
  return Change(kRelease, {id, now}, error) > 0;
}

// False for an id that is not there, so that an operator learns that nothing was deleted; the
// state does not matter.
bool SqliteStore::Delete(int64_t id, std::string* error) {
  return Change(kDelete, {id}, error) > 0;
}

}  // namespace hollowmere
