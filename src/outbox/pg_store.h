// The outbox that several servers share, in one PostgreSQL database (see
// pg_schema.h for its tables). "Kept" means PostgreSQL's commit returned;
// how far that reaches (a synchronous standby, say) is the database's
// setting.
//
// The changes between Begin and Commit go in libpq's pipeline mode and
// are sent together: the new entries of a whole group commit and the
// commit itself cost one round trip. A commit that adds entries notifies
// the other servers of their destinations in the same transaction.
//
// An entry is taken with FOR UPDATE SKIP LOCKED and leased to this node
// (`node`) for `lease` by the database's clock, every claim counting one
// up in the entry's fence; the end of an attempt names the claim, so an
// attempt whose lease lapsed and another node took the entry changes
// nothing. Leases lapsed are taken like free entries; from the time a
// look (NextLapse) finds one until a look finds none, each Take also
// takes them up wherever its pass is. A transaction
// left idle for as long as a lease (its node cut off) is ended by the
// database, which frees the rows it locked.
//
// Every round trip has a deadline. A connection that fails is dropped and
// made again at the next call, no sooner than a backoff that grows to
// 10 s; meanwhile each call fails at once, saying why. The loss and the
// return are logged once each.
#ifndef HOLLOWMERE_OUTBOX_PG_STORE_H_
#define HOLLOWMERE_OUTBOX_PG_STORE_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "outbox/outbox_store.h"
#include "outbox/pg_connection.h"
#include "outbox/pg_target.h"

namespace hollowmere {

class PgStore final : public OutboxStore {
 public:
  // Connects; with `prepare`, creates or migrates the tables (a server at
  // start), else finds them as they are (the operators' tools). Nothing,
  // with `error` set, when the store can't be used.
  static std::unique_ptr<PgStore> Open(const PgTarget& target, std::string node,
                                       std::chrono::milliseconds lease, bool prepare,
                                       std::string* error);

  // Every commit waits for PostgreSQL's, `synced` or not.
  bool Begin(std::string* error, bool synced = true) override;
  bool Commit(std::string* error) override;
  void Rollback() override;
  bool Add(std::string_view key, std::string_view url, std::string_view cause,
           std::string_view record, int64_t attempts, int64_t now, int64_t* id,
           std::string* error) override;
  bool Remove(Claim claim, std::string* error) override;
  bool Defer(Claim claim, std::string_view cause, std::string* error) override;
  bool Quarantine(Claim claim, std::string_view cause, std::string* error) override;
  bool Bury(Claim claim, std::string_view cause, std::string* error) override;
  bool Renew(const std::vector<Claim>& claims, std::string* error) override;
  std::vector<OutboxEntry> Expire(int64_t cutoff, std::string* error) override;
  std::vector<std::string> Destinations(std::string* error) override;
  std::vector<OutboxEntry> Take(std::string_view url, int64_t after, size_t limit,
                                std::string* error) override;
  std::vector<OutboxEntry> RetryRequested(size_t limit, std::string* error) override;
  int64_t NextLapse(std::string* error) override;
  std::array<uint64_t, 4> CountByState(std::string* error) override;
  std::optional<SharedStoreState> Shared() override;
  std::vector<OutboxEntry> List(EntryState one, EntryState other, std::string* error) override;
  std::optional<OutboxEntry> Find(int64_t id, std::string* error) override;
  bool Retry(int64_t id, int64_t now, std::string* error) override;
  size_t RetryAll(std::string* error) override;
  bool Hold(int64_t id, std::string* error) override;
  bool Release(int64_t id, int64_t now, std::string* error) override;
  bool Delete(int64_t id, std::string* error) override;

 private:
  PgStore(const PgTarget& target, std::string node, std::chrono::milliseconds lease);
  bool PrepareSchema(bool create, std::string* error);
  // Queues one statement; inside a transaction it waits for the next
  // Flush, outside it is sent at once.
  void Queue(PgQuery query, int64_t* id = nullptr);
  // Sends what is queued and waits for every result; none, with `error`
  // set, when one failed.
  std::vector<PgResult> Flush(std::string* error);
  // The statement's result, or none with `error` set.
  PgResult Run(PgQuery query, std::string* error);
  // The rows a statement changed, or -1 with `error` set.
  static int64_t Changed(const PgResult& result);
  int64_t Change(PgQuery query, std::string* error);
  // The same, and a wake-up for every node.
  int64_t ChangeAndWake(PgQuery query, std::string* error);
  bool Settled(Claim claim, int64_t changed);
  std::vector<OutboxEntry> Entries(PgQuery query, std::string* error);

  PgConnection connection_;
  const std::string node_;
  const std::string lease_ms_;
  // Whether the last look found a lapsed lease (see the top).
  bool lapsed_ = false;
  bool in_transaction_ = false;
  std::vector<PgQuery> queued_;
  // For each queued INSERT, where its id goes (else nullptr).
  std::vector<int64_t*> ids_;
  std::vector<std::string> added_urls_;
  uint64_t commits_ = 0;
  double commit_seconds_ = 0;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_PG_STORE_H_
