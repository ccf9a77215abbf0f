#include "outbox/outbox.h"

#include <sys/random.h>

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
  auto store = OutboxStore::Open(settings.dir, settings.max_bytes, error);
  if (!store) return nullptr;
  return std::unique_ptr<Outbox>(new Outbox(settings, std::move(store)));
}

Outbox::Outbox(const OutboxSettings& settings, std::unique_ptr<OutboxStore> store)
    : settings_(settings), health_(settings_.policy), writer_(std::move(store)) {}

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
                  std::string_view cause, bool attempted,
                  const boost::asio::any_io_executor& executor, Kept done) {
  struct Keeping {
    std::string key, url, cause, record;
    int64_t attempts = 0;
    int64_t id = 0;
  };
  auto keeping = std::make_shared<Keeping>(
      Keeping{std::string(key), std::string(message[1]), std::string(cause),
              OutboxRecord::Of(message, profile).Encode(), attempted ? 1 : 0});
  writer_.Post(
      [keeping](OutboxStore& store) {
        std::string error;
        keeping->id = store.Add(keeping->key, keeping->url, keeping->cause, keeping->record,
                                keeping->attempts, UnixMillis(), &error);
        return error;
      },
      [keeping, executor, done = std::move(done)](const std::string& error) mutable {
        int64_t id = error.empty() ? keeping->id : 0;
        boost::asio::post(executor, [done = std::move(done), id, error] { done(id, error); });
      });
}

}  // namespace hollowmere
