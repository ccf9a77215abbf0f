#include "outbox/sqlite_salvage.h"

#include <sqlite3.h>

#include <algorithm>

namespace hollowmere {
namespace {

// Ids tried one by one past a damaged part of an outbox before the rest
// is given up: far more than fit on the pages a damaged page can hide.
constexpr int64_t kMostProbes = 1'000'000;

}  // namespace

std::unique_ptr<SqliteSalvage> SqliteSalvage::Open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* one = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM entry WHERE id > ?1 ORDER BY id", -1, &scan, nullptr);
  sqlite3_prepare_v2(db, "SELECT * FROM entry WHERE id = ?1", -1, &one, nullptr);
  int64_t last = 0;
  for (const char* sql : {"SELECT max(id) FROM entry",
                          "SELECT seq FROM sqlite_sequence WHERE name = 'entry'"}) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      last = std::max<int64_t>(last, sqlite3_column_int64(q, 0));
    }
    sqlite3_finalize(q);
  }
  std::unique_ptr<SqliteSalvage> salvage(new SqliteSalvage(db, scan, one, last));
  if (!scan || !one) return nullptr;
  return salvage;
}

SqliteSalvage::SqliteSalvage(sqlite3* db, sqlite3_stmt* scan, sqlite3_stmt* one, int64_t last)
    : db_(db), scan_(scan), one_(one), last_(last) {}

SqliteSalvage::~SqliteSalvage() {
  sqlite3_finalize(scan_);
  sqlite3_finalize(one_);
  sqlite3_close(db_);
}

void SqliteSalvage::ReadEach(const std::function<void(sqlite3_stmt* row)>& copy) {
  int64_t after = 0;
  while (after < last_) {
    sqlite3_bind_int64(scan_, 1, after);
    int code;
    while ((code = sqlite3_step(scan_)) == SQLITE_ROW) {
      after = sqlite3_column_int64(scan_, 0);
      copy(scan_);
    }
    sqlite3_reset(scan_);
    if (code == SQLITE_DONE) break;
    // Damage: step over it one id at a time, then scan again.
    for (int64_t probes = 0; after < last_ && probes < kMostProbes; ++probes) {
      sqlite3_bind_int64(one_, 1, ++after);
      code = sqlite3_step(one_);
      if (code == SQLITE_ROW) copy(one_);
      sqlite3_reset(one_);
      if (code == SQLITE_ROW) break;
    }
  }
}

}  // namespace hollowmere
