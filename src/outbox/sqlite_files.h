// The files of a SQLite outbox: DIR and DIR/outbox.db, made the owner's
// alone (modes 0700 and 0600: an entry can hold a bearer token), a file
// that can't be read as an outbox set aside to DIR/quarantine/ with its
// -wal and -shm, and the connection to the database. What goes in the
// database is the store's (sqlite_store.h).
#ifndef HOLLOWMERE_OUTBOX_SQLITE_FILES_H_
#define HOLLOWMERE_OUTBOX_SQLITE_FILES_H_

#include <string>
#include <string_view>

struct sqlite3;

namespace hollowmere {

// DIR/outbox.db.
std::string OutboxPath(const std::string& dir);

// Makes DIR mode 0700 and DIR/outbox.db mode 0600, creating either as
// needed and narrowing a mode that lets others in (with a log line for the
// directory). False with `error` set when either can't be made private.
bool PrepareOutboxFiles(const std::string& dir, std::string* error);

// Whether DIR/outbox.db is there; when it is not, `error` says so.
bool FindOutboxFile(const std::string& dir, std::string* error);

// Moves DIR/outbox.db and its -wal and -shm to DIR/quarantine/outbox-
// STAMP.db (STAMP the UTC time, to the second), with a log line giving
// `why`, so that a new outbox can start and the old stays for whoever
// looks. Where it went in `moved_to`, if given; false with `error` set
// when it could not be moved.
bool SetOutboxAside(const std::string& dir, std::string_view why, std::string* error,
                    std::string* moved_to = nullptr);

// A connection to the database at `path`, which is there already: read
// and write, no link followed, waiting up to 5 s for another process's
// change, with extended result codes. Nothing, with `error` set, when it
// can't be opened.
sqlite3* OpenOutboxDatabase(const std::string& path, std::string* error);

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_SQLITE_FILES_H_
