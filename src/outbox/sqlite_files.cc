#include "outbox/sqlite_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/log.h"

namespace hollowmere {
namespace {

constexpr int kBusyMillis = 5000;

std::string SystemError(std::string_view doing, const std::string& path) {
  return std::string(doing) + " " + path + ": " + std::strerror(errno);
}

std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

std::string OutboxPath(const std::string& dir) { return dir + "/outbox.db"; }

// SQLite gives its -wal and -shm files the database's mode.
bool PrepareOutboxFiles(const std::string& dir, std::string* error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = SystemError("could not create the outbox directory", dir);
    return false;
  }
  struct stat status{};
  if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    *error = "the outbox directory " + dir + " is not a directory";
    return false;
  }
  if ((status.st_mode & 077) != 0) {
    if (chmod(dir.c_str(), 0700) != 0) {
      *error = SystemError("could not make the outbox directory private (mode 0700)", dir);
      return false;
    }
    Log({"the outbox directory", dir, "was open to others; it is now mode 0700"});
  }
  const std::string path = OutboxPath(dir);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = SystemError("could not open", path);
    return false;
  }
  bool ok = fstat(fd, &status) == 0 && ((status.st_mode & 077) == 0 || fchmod(fd, 0600) == 0);
  close(fd);
  if (!ok) *error = SystemError("could not make the outbox private (mode 0600)", path);
  return ok;
}

bool FindOutboxFile(const std::string& dir, std::string* error) {
  const std::string path = OutboxPath(dir);
  if (access(path.c_str(), F_OK) == 0) return true;
  *error = SystemError("no outbox at", path);
  return false;
}

bool SetOutboxAside(const std::string& dir, std::string_view why, std::string* error,
                    std::string* moved_to) {
  const std::string path = OutboxPath(dir), quarantine = dir + "/quarantine";
  if (mkdir(quarantine.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = SystemError("could not create", quarantine);
    return false;
  }
  std::string aside = quarantine + "/outbox-" + UtcStamp() + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string from = path + suffix, to = aside + suffix;
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      *error = SystemError("could not move aside", from);
      return false;
    }
  }
  Log({"the outbox", path, "could not be read (" + std::string(why) + "); it was moved to",
       aside, "and a new outbox started"});
  if (moved_to) *moved_to = aside;
  return true;
}

sqlite3* OpenOutboxDatabase(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                             nullptr);
  if (code != SQLITE_OK) {
    *error = "could not open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMillis);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace hollowmere
