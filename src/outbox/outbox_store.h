// The outbox's store as the writer, the redelivery and the operators'
// tools use it, whichever keeps it: SqliteStore (one server, a directory
// on its disk) or PgStore (any number of servers on one PostgreSQL
// database).
//
// Changes made between Begin and Commit are kept together or not at all;
// "kept" means the commit returned. An entry taken for an attempt is
// claimed: in a store that several servers share, it is leased to this
// one until its end is recorded (or the lease lapses), and the claim's
// fence makes the end of an attempt whose lease was lost change nothing.
// Calls on one store come from one thread at a time.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_STORE_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_STORE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/metrics.h"

namespace hollowmere {

enum class EntryState { kQueued = 0, kHeld = 1, kDead = 2, kQuarantined = 3 };
inline std::string_view StateName(EntryState state) {
  switch (state) {
    case EntryState::kQueued: return "queued";
    case EntryState::kHeld: return "held";
    case EntryState::kDead: return "dead";
    case EntryState::kQuarantined: return "quarantined";
  }
  return "unknown";
}

struct OutboxEntry {
  int64_t id = 0;
  std::string key;  // the Idempotency-Key of every attempt
  EntryState state = EntryState::kQueued;
  std::string url;  // the API base URL the message goes to
  int64_t queued_at = 0;  // Unix time in milliseconds
  int64_t since = 0;      // when its lifetime started: queued, or requeued
  int64_t attempts = 0;
  bool retry_now = false;  // an operator asked for an attempt now
  std::string last_cause;
  std::string record;  // an OutboxRecord, encoded
  // A shared store's lease: the claim that took it last (its fence), and
  // the node holding it until when (Unix milliseconds); none: not leased.
  int64_t claim = 0;
  std::string lease_node;
  int64_t lease_until = 0;
};

// An entry taken for an attempt, as its end names it.
struct Claim {
  int64_t id = 0;
  int64_t claim = 0;
};

class OutboxStore {
 public:
  virtual ~OutboxStore() = default;

  // `synced` false: the commit need not reach the disk itself; it does
  // with the next synced one. For work a crash of the machine may undo
  // without harm (a delivered entry's removal: at worst it is sent again,
  // with its key).
  virtual bool Begin(std::string* error, bool synced = true) = 0;
  virtual bool Commit(std::string* error) = 0;
  virtual void Rollback() = 0;

  // A new queued entry; `*id` is its id once Commit returned true.
  // `attempts`: those made before it was queued (0 or 1).
  virtual bool Add(std::string_view key, std::string_view url, std::string_view cause,
                   std::string_view record, int64_t attempts, int64_t now, int64_t* id,
                   std::string* error) = 0;
  // The end of an attempt. Delivered: gone from the store.
  virtual bool Remove(Claim claim, std::string* error) = 0;
  // It did not get through: counted, with its cause, and free again.
  virtual bool Defer(Claim claim, std::string_view cause, std::string* error) = 0;
  // Set aside: its record can't be read.
  virtual bool Quarantine(Claim claim, std::string_view cause, std::string* error) = 0;
  // A dead letter at once: no later attempt can get it through.
  virtual bool Bury(Claim claim, std::string_view cause, std::string* error) = 0;
  // Keeps the leases of the attempts still under way.
  virtual bool Renew(const std::vector<Claim>& claims, std::string* error) = 0;
  // Queued entries whose lifetime began before `cutoff` become dead
  // letters; returns them.
  virtual std::vector<OutboxEntry> Expire(int64_t cutoff, std::string* error) = 0;

  // The API base URLs that have queued entries.
  virtual std::vector<std::string> Destinations(std::string* error) = 0;
  // Claims up to `limit` queued entries for `url` with ids above `after`,
  // oldest first, leaving out those another node holds.
  virtual std::vector<OutboxEntry> Take(std::string_view url, int64_t after, size_t limit,
                                        std::string* error) = 0;
  // Claims queued entries an operator asked to try now, oldest first.
  virtual std::vector<OutboxEntry> RetryRequested(size_t limit, std::string* error) = 0;
  // In how many milliseconds the first lease another node holds on a
  // queued entry lapses; -1 when none does (or the store has no leases).
  virtual int64_t NextLapse(std::string* /*error*/) { return -1; }

  // The entries in each state, by EntryState's value.
  virtual std::array<uint64_t, 4> CountByState(std::string* error) = 0;
  // A shared store's state; none for one server's own.
  virtual std::optional<SharedStoreState> Shared() = 0;
  // Whether a failure came of damage that salvage can mend.
  virtual bool damaged() const { return false; }

  // For operators.
  // Entries in either state, oldest first.
  virtual std::vector<OutboxEntry> List(EntryState one, EntryState other, std::string* error) = 0;
  virtual std::optional<OutboxEntry> Find(int64_t id, std::string* error) = 0;
  // Each returns whether an entry changed; false with `error` empty when
  // there is no such entry in a state it applies to.
  virtual bool Retry(int64_t id, int64_t now, std::string* error) = 0;  // queued or dead
  virtual size_t RetryAll(std::string* error) = 0;                      // every queued one
  virtual bool Hold(int64_t id, std::string* error) = 0;
  virtual bool Release(int64_t id, int64_t now, std::string* error) = 0;  // its lifetime anew
  virtual bool Delete(int64_t id, std::string* error) = 0;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_STORE_H_
