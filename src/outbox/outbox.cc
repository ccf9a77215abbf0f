/*
 * Opens the outbox on a PostgreSQL database or in a local directory, and commits messages to it.
 * Open picks the store by the form of the location: a database comes with a target for wake-ups
 * and no lock, a directory with a file lock and a way to reopen or salvage its store. Keep packs a
 * message into a record and hands it to the writer, where the entry is added and the breaker told
 * of a failed attempt; the outcome goes to the listener first, then to the caller's executor.
 */
#include "outbox/outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>
#include <chrono>

#include "outbox/outbox_record.h"
#include "outbox/pg_store.h"
#include "outbox/sqlite_store.h"

namespace hollowmere {

// Wall-clock time, since entries outlive the process and a shared store's are read on other
// machines; the breaker's steady clock would mean nothing there.
int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

std::string CredentialsDirectory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return dir ? dir : "";
}

std::string HostName() {
  // Zeroed, with a byte held back, so that a name cut short or a failed call still leaves a
  // terminated string.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

std::unique_ptr<Outbox> Outbox::Open(const OutboxSettings& settings, std::string* error) {
  if (PgTarget::Names(settings.dir)) {
    std::optional<PgTarget> target = PgTarget::Parse(settings.dir, CredentialsDirectory(), error);
    if (!target) return nullptr;
    OutboxSettings shared = settings;
    if (shared.node.empty()) shared.node = HostName();
    auto store = PgStore::Open(*target, shared.node, LeaseTerm(shared.lease), true, error);
    if (!store) return nullptr;
    std::string shown = target->shown + ", node " + shared.node;
    return std::unique_ptr<Outbox>(
        new Outbox(shared, std::move(store), nullptr, -1, std::move(target), std::move(shown)));
  }
  // Two servers on one outbox would each deliver every entry, and one
  // might set aside the file the other uses: the second is refused before
  // it touches anything. The lock goes with the process, however it ends.
  mkdir(settings.dir.c_str(), 0700);
  const std::string lock_path = settings.dir + "/outbox.lock";
  // A flock belongs to the open file, so O_CLOEXEC keeps a program started from here from
  // inheriting it and holding the lock after this process ends.
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    *error = lock < 0 ? "could not open " + lock_path + ": " + std::strerror(errno)
                      : "another server is using the outbox in " + settings.dir;
    if (lock >= 0) close(lock);
    return nullptr;
  }
  std::unique_ptr<OutboxStore> store = SqliteStore::Open(settings.dir, settings.max_bytes, error);
  if (!store) {
    close(lock);
    return nullptr;
  }
  // Copies the directory and the limit, as the writer keeps the function when `settings` may be
  // gone. Given no store it opens one afresh; given a damaged one it salvages that, and the cast
  // holds because this branch only makes SqliteStores.
  auto reopen = [dir = settings.dir, max_bytes = settings.max_bytes](
                    std::unique_ptr<OutboxStore> damaged,
                    std::string* error) -> std::unique_ptr<OutboxStore> {
    if (!damaged) return SqliteStore::Open(dir, max_bytes, error);
    return SqliteStore::Salvage(
        std::unique_ptr<SqliteStore>(static_cast<SqliteStore*>(damaged.release())), error);
  };
  return std::unique_ptr<Outbox>(new Outbox(settings, std::move(store), std::move(reopen), lock,
                                            std::nullopt, settings.dir));
}

std::unique_ptr<OutboxStore> OpenExistingStore(const std::string& location, std::string* error) {
  if (!PgTarget::Names(location)) return SqliteStore::OpenExisting(location, error);
  std::optional<PgTarget> target = PgTarget::Parse(location, CredentialsDirectory(), error);
  if (!target) return nullptr;
  return PgStore::Open(*target, HostName(), std::chrono::seconds(30), false, error);
}

Outbox::~Outbox() {
  wakeups_.reset();
  if (lock_ >= 0) close(lock_);
}

// `health_` must be given the policy in `settings_`, not the parameter's, as it keeps a reference
// for as long as it lives.
Outbox::Outbox(const OutboxSettings& settings, std::unique_ptr<OutboxStore> store,
               OutboxWriter::Reopen reopen, int lock, std::optional<PgTarget> target,
               std::string shown)
    : settings_(settings),
      health_(settings_.policy),
      writer_(std::move(store), std::move(reopen)),
      lock_(lock),
      target_(std::move(target)),
      shown_(std::move(shown)) {}

void Outbox::OnKept(KeptListener kept) {
  // Nothing guards `kept_` against the writer's thread, which is why it has to be set before the
  // first Keep.
  kept_ = std::move(kept);
  if (target_) wakeups_ = std::make_unique<PgWakeups>(*target_, kept_);
}

std::string Outbox::NewKey() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may fill less than asked or be interrupted, so it is called until all 16 bytes are
  // there.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 15]);
  }
  return key;
}

void Outbox::Keep(const Message& message, std::string_view profile, std::string_view key,
                  Verdict verdict, bool attempted, const boost::asio::any_io_executor& executor,
                  Kept done) {
  struct Keeping {
    std::string key, url;
    Verdict verdict;
    std::string record;
    int64_t attempts = 0;
    int64_t id = 0;
  };
  // Both callbacks run later, on the writer's thread, so they share owned copies: the first sets
  // the id that the second reads.
  auto keeping = std::make_shared<Keeping>(
      Keeping{std::string(key), std::string(message[kPurl]), std::move(verdict),
              OutboxRecord::Of(message, profile).Encode(), attempted ? 1 : 0});
  writer_.Post(
      [this, keeping](OutboxStore& store) {
        std::string error;
        // The breaker learns of the failure before the commit, which may
        // wake delivery (a shared store notifies every server as it
        // commits); else delivery would send the entry again at once. A
        // message the store refused leaves no trace in the breaker: its
        // table holds only destinations with something in the outbox.
        if (store.Add(keeping->key, keeping->url, keeping->verdict.cause, keeping->record,
                      keeping->attempts, UnixMillis(), &keeping->id, &error) &&
            keeping->attempts > 0) {
          health_.Failed(keeping->url, keeping->verdict, DestinationHealth::Clock::now());
        }
        return error;
      },
      [this, keeping, executor, done = std::move(done)](const std::string& error) mutable {
        // Add may have set an id before the commit failed, so the error decides, not the id.
        int64_t id = error.empty() ? keeping->id : 0;
        if (id != 0 && kept_) kept_(keeping->url);
        // Posted to the caller's executor, so that `done` doesn't run on the writer's thread.
        boost::asio::post(executor, [done = std::move(done), id, error] { done(id, error); });
      });
}

}  // namespace hollowmere
