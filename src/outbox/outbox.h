// The outbox as the server's sessions and its redelivery use it: where a
// message the web application can't take now is committed, synced, before
// the dialplan hears QUEUED, and what is known of each destination's
// health. Shared by all event loops; every call is safe from any thread.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_H_

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message_gateway.h"
#include "outbox/destination_health.h"
#include "outbox/outbox_writer.h"
#include "outbox/pg_target.h"
#include "outbox/pg_wakeups.h"
#include "outbox/retry_policy.h"

namespace hollowmere {

struct OutboxSettings {
  // A directory (SQLite, this server's alone), or a PostgreSQL URI (see
  // PgTarget) for a store that several servers share; empty: no outbox.
  std::string dir;
  uint64_t max_bytes = uint64_t{256} << 20;  // a directory's
  RetryPolicy policy;
  // A shared store's: this node's name on its leases (empty: the host's
  // name), and how long a lease lasts unless renewed.
  std::string node;
  std::chrono::seconds lease{30};
};

class Outbox {
 public:
  // Opens the outbox: a directory for this process alone (another server
  // on it is refused), or a database, its tables made or migrated first.
  static std::unique_ptr<Outbox> Open(const OutboxSettings& settings, std::string* error);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A new message's Idempotency-Key: 32 hex digits, random.
  static std::string NewKey();

  const RetryPolicy& policy() const { return settings_.policy; }
  // Where it is, for the start line: never a password.
  const std::string& shown() const { return shown_; }
  // Whether other servers share it: then entries are leased, and kept
  // ones are heard of through wake-ups.
  bool shared() const { return target_.has_value(); }
  std::chrono::seconds lease() const { return settings_.lease; }
  // What the database holds a lease for: `lease` less the tenth the
  // others may take to find it lapsed, so that a dead server's entries
  // are taken up within `lease` of its last word to the database.
  std::chrono::milliseconds lease_term() const { return LeaseTerm(settings_.lease); }
  static std::chrono::milliseconds LeaseTerm(std::chrono::seconds lease) {
    return lease - std::chrono::duration_cast<std::chrono::milliseconds>(lease) / 10;
  }
  DestinationHealth& health() { return health_; }
  OutboxWriter& writer() { return writer_; }

  // Runs `kept` with the destination's URL of each entry once it is
  // kept, so that delivery can start at once rather than at its next
  // look: on the writer's thread, and for a shared store also on the
  // wake-ups' thread for every node's entries, there with an empty URL
  // for "look at every destination". Set once, before the first Keep.
  using KeptListener = std::function<void(const std::string& url)>;
  void OnKept(KeptListener kept);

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
  Outbox(const OutboxSettings& settings, std::unique_ptr<OutboxStore> store,
         OutboxWriter::Reopen reopen, int lock, std::optional<PgTarget> target, std::string shown);

  OutboxSettings settings_;
  DestinationHealth health_;
  OutboxWriter writer_;
  KeptListener kept_;
  int lock_;  // a directory's; else -1
  const std::optional<PgTarget> target_;
  const std::string shown_;
  std::unique_ptr<PgWakeups> wakeups_;
};

// Unix time now, in milliseconds, as the store keeps it.
int64_t UnixMillis();

// Opens the store that `location` names (a directory or a database) as
// it is, creating nothing: for the operators' tools beside the servers.
std::unique_ptr<OutboxStore> OpenExistingStore(const std::string& location, std::string* error);

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_H_
