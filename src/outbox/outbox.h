// The outbox as the server's sessions and its redelivery use it: where a
// message the web application can't take now is committed, synced, before
// the dialplan hears QUEUED, and what is known of each destination's
// health. Shared by all event loops; every call is safe from any thread.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_H_

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message_gateway.h"
#include "outbox/destination_health.h"
#include "outbox/outbox_writer.h"
#include "outbox/retry_policy.h"

namespace hollowmere {

struct OutboxSettings {
  std::string dir;  // empty: no outbox
  uint64_t max_bytes = uint64_t{256} << 20;
  RetryPolicy policy;
};

class Outbox {
 public:
  // Opens the outbox for this process alone: another server on the same
  // directory is refused.
  static std::unique_ptr<Outbox> Open(const OutboxSettings& settings, std::string* error);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A new message's Idempotency-Key: 32 hex digits, random.
  static std::string NewKey();

  const RetryPolicy& policy() const { return settings_.policy; }
  DestinationHealth& health() { return health_; }
  OutboxWriter& writer() { return writer_; }

  // Runs `kept` on the writer's thread with the destination's URL of each
  // entry once it is on disk, so that delivery can start at once rather
  // than at its next look. Set before the first Keep.
  using KeptListener = std::function<void(const std::string& url)>;
  void OnKept(KeptListener kept) { kept_ = std::move(kept); }

  // Commits `message` (for a profile's message, its name in place of the
  // token), then runs `done` on `executor` with the entry's id, or with 0
  // and why it could not be kept. `attempted`: it was sent once already.
  using Kept = std::function<void(int64_t id, const std::string& error)>;
  // `verdict` says why (its cause goes with the entry); once kept, an
  // attempted one counts as the destination's failure.
  void Keep(const Message& message, std::string_view profile, std::string_view key,
            Verdict verdict, bool attempted, const boost::asio::any_io_executor& executor,
            Kept done);

 private:
  Outbox(const OutboxSettings& settings, std::unique_ptr<OutboxStore> store, int lock);

  OutboxSettings settings_;
  DestinationHealth health_;
  OutboxWriter writer_;
  KeptListener kept_;
  int lock_;
};

// Unix time now, in milliseconds, as the store keeps it.
int64_t UnixMillis();

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_H_
