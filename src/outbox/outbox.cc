#include "outbox/outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <chrono>

#include "outbox/outbox_record.h"

namespace hollowmere {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Outbox> Outbox::Open(const OutboxSettings& settings, std::string* error) {
  // Two servers on one outbox would each deliver every entry, and one
  // might set aside the file the other uses: the second is refused before
  // it touches anything. The lock goes with the process, however it ends.
  mkdir(settings.dir.c_str(), 0700);
  const std::string lock_path = settings.dir + "/outbox.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    *error = lock < 0 ? "could not open " + lock_path + ": " + std::strerror(errno)
                      : "another server is using the outbox in " + settings.dir;
    if (lock >= 0) close(lock);
    return nullptr;
  }
  auto store = OutboxStore::Open(settings.dir, settings.max_bytes, error);
  if (!store) {
    close(lock);
    return nullptr;
  }
  return std::unique_ptr<Outbox>(new Outbox(settings, std::move(store), lock));
}

Outbox::~Outbox() { close(lock_); }

Outbox::Outbox(const OutboxSettings& settings, std::unique_ptr<OutboxStore> store, int lock)
    : settings_(settings), health_(settings_.policy), writer_(std::move(store)), lock_(lock) {}

std::string Outbox::NewKey() {
  unsigned char bytes[16];
  size_t got = 0;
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
  auto keeping = std::make_shared<Keeping>(
      Keeping{std::string(key), std::string(message[kPurl]), std::move(verdict),
              OutboxRecord::Of(message, profile).Encode(), attempted ? 1 : 0});
  writer_.Post(
      [keeping](OutboxStore& store) {
        std::string error;
        keeping->id = store.Add(keeping->key, keeping->url, keeping->verdict.cause, keeping->record,
                                keeping->attempts, UnixMillis(), &error);
        return error;
      },
      [this, keeping, executor, done = std::move(done)](const std::string& error) mutable {
        int64_t id = error.empty() ? keeping->id : 0;
        // The breaker learns of the failure before delivery hears of the
        // entry, or delivery would send it again at once. A message that
        // could not be kept leaves no trace in the breaker: its table holds
        // only destinations with something in the outbox.
        if (id != 0 && keeping->attempts > 0) {
          health_.Failed(keeping->url, keeping->verdict, DestinationHealth::Clock::now());
        }
        if (id != 0 && kept_) kept_(keeping->url);
        boost::asio::post(executor, [done = std::move(done), id, error] { done(id, error); });
      });
}

}  // namespace hollowmere
