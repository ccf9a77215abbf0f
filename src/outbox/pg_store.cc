/*
 * Runs the outbox's SQL over one PgConnection and turns the answers into entries, counts or a yes
 * or no. Apart from schema set-up and ROLLBACK, statements go into queued_ and Flush sends the
 * whole queue in one exchange. Between Begin and Commit, Add only queues, while a call that needs
 * its own result also sends what was queued before it. Taking an entry raises its claim number and
 * leases it; Remove, Defer, Quarantine and Bury then match on that number. NextLapse sets lapsed_,
 * which picks the query that Take runs.
 */
#include "outbox/pg_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "outbox/pg_schema.h"
#include "util/log.h"

namespace hollowmere {
namespace {

// A notification's payload is at most 8000 bytes; a longer URL wakes the
// other nodes to look at every destination instead.
constexpr size_t kLongestPayload = 7000;

// Entries reads these columns by position, so a change of order here needs the same change there.
// NULL leases become '' and 0, and retry_now is cast to int because Number would read a boolean's
// "t" as 0. The lease's end comes out in milliseconds since the epoch.
#define HM_COLUMNS                                                                           \
  "id, key, state, url, queued_at, since, attempts, retry_now::int, last_cause, record,"   \
  " claim, coalesce(lease_node, ''),"                                                       \
  " coalesce((extract(epoch FROM lease_until) * 1000)::bigint, 0)"
// Free: never leased, or its lease lapsed by the database's clock, the
// one clock every node shares.
#define HM_FREE "(lease_until IS NULL OR lease_until < clock_timestamp())"
// Fixes $2 as the lease's length in milliseconds in each statement that uses it.
#define HM_LEASE "clock_timestamp() + $2::bigint * interval '1 millisecond'"

// $3 fills both queued_at and since: Retry and Release later move since alone, so queued_at keeps
// the first time. State 0 is waiting, the one state that the taking queries and kExpire look at; 1
// is held, 2 a dead letter, 3 quarantined.
constexpr const char* kAdd =
    "INSERT INTO hollowmere_outbox(key, state, url, queued_at, since, attempts, retry_now,"
    " last_cause, record) VALUES($1, 0, $2, $3::bigint, $3::bigint, $4::bigint, false, $5, $6)"
    " RETURNING id";
constexpr const char* kNotify = "SELECT pg_notify($1, $2)";
// The connection's own limit (10 s, or the URI's), or the lease's term
// where that is shorter; 0 is no limit.
constexpr const char* kIdleLimit =
    "SELECT set_config(name, least(nullif(setting::bigint, 0), $1::bigint)::text, true)"
    " FROM pg_settings WHERE name = 'idle_in_transaction_session_timeout'";
// The fence: an attempt's end names its claim, so one whose lease was
// lost and taken over settles nothing.
constexpr const char* kRemove = "DELETE FROM hollowmere_outbox WHERE id = $1 AND claim = $2";
// Dropping the lease frees the entry at once; what keeps it out of the same pass is Take's cursor,
// already past its id.
constexpr const char* kDefer =
    "UPDATE hollowmere_outbox SET attempts = attempts + 1, last_cause = $3, retry_now = false,"
    " lease_node = NULL, lease_until = NULL WHERE id = $1 AND claim = $2";
// Unlike kDefer and kBury, this leaves attempts as it was.
constexpr const char* kQuarantine =
    "UPDATE hollowmere_outbox SET state = 3, retry_now = false, last_cause = $3,"
    " lease_node = NULL, lease_until = NULL WHERE id = $1 AND claim = $2";
constexpr const char* kBury =
    "UPDATE hollowmere_outbox SET state = 2, retry_now = false, attempts = attempts + 1,"
    " last_cause = $3, lease_node = NULL, lease_until = NULL WHERE id = $1 AND claim = $2";
// unnest pairs the two arrays by position, so both must list the claims in the same order. A lease
// that lapsed but that no node took over still matches and is extended; one taken over has a
// higher claim and is passed by.
constexpr const char* kRenew =
    "UPDATE hollowmere_outbox e SET lease_until = " HM_LEASE
    " FROM unnest($3::bigint[], $4::bigint[]) AS c(id, claim)"
    " WHERE e.id = c.id AND e.claim = c.claim AND e.lease_node = $1";
// The test for a free entry spares one whose attempt is still under way, however old it is.
constexpr const char* kExpire =
    "UPDATE hollowmere_outbox SET state = 2, retry_now = false"
    " WHERE state = 0 AND since < $1::bigint AND " HM_FREE " RETURNING " HM_COLUMNS;
// One step through the index per URL, however long the backlog.
constexpr const char* kDestinations =
    "WITH RECURSIVE next(url) AS ("
    " SELECT min(url) FROM hollowmere_outbox WHERE state = 0"
    " UNION ALL"
    " SELECT (SELECT min(url) FROM hollowmere_outbox WHERE state = 0 AND url > next.url)"
    " FROM next WHERE next.url IS NOT NULL)"
    " SELECT url FROM next WHERE url IS NOT NULL";
// Past the pass's cursor: the index on (state, url, id) starts there.
#define HM_TAKE(range)                                                                     \
  "UPDATE hollowmere_outbox SET claim = claim + 1, lease_node = $1, lease_until = " HM_LEASE \
  " WHERE id IN (SELECT id FROM hollowmere_outbox WHERE state = 0 AND url = $3"             \
  " AND " range " AND " HM_FREE " ORDER BY id LIMIT $5::bigint FOR UPDATE SKIP LOCKED)"    \
  " RETURNING " HM_COLUMNS
constexpr const char* kTake = HM_TAKE("id > $4::bigint");
// The same, and those left with a lapsed lease by a node that died or hung
// mid-attempt, taken up at once, oldest first, however far the pass has
// gone. An attempt that ended left no lease, so what failed in this pass
// still waits for the next one. It walks the destination's whole backlog,
// which costs a drain two thirds of its speed: only while a lease lapsed.
constexpr const char* kTakeWithLapsed =
    HM_TAKE("(id > $4::bigint OR lease_until IS NOT NULL)");
// retry_now stays set while the attempt runs, and the new lease is what keeps the entry from being
// taken twice. Should the node die, the lease lapses and the request still stands; kDefer, kBury
// and kQuarantine clear it.
constexpr const char* kRetryRequested =
    "UPDATE hollowmere_outbox SET claim = claim + 1, lease_node = $1, lease_until = " HM_LEASE
    " WHERE id IN (SELECT id FROM hollowmere_outbox WHERE state = 0 AND retry_now AND " HM_FREE
    " ORDER BY id LIMIT $3::bigint FOR UPDATE SKIP LOCKED)"
    " RETURNING " HM_COLUMNS;
// When the first lease another node holds lapses, and whether any lease
// (this node's too: an attempt that hung past it) lapsed already.
constexpr const char* kNextLapse =
    "SELECT coalesce(ceil(extract(epoch FROM min(lease_until) FILTER (WHERE lease_node <> $1"
    " AND NOT " HM_FREE ") - clock_timestamp()) * 1000), -1)::bigint,"
    " coalesce(bool_or(" HM_FREE "), false)::int"
    " FROM hollowmere_outbox WHERE state = 0 AND lease_until IS NOT NULL";
// A state without rows gives no row here, rather than a count of 0.
constexpr const char* kCount = "SELECT state, count(*) FROM hollowmere_outbox GROUP BY state";
constexpr const char* kLeasesHeld =
    "SELECT count(*) FROM hollowmere_outbox WHERE lease_node = $1"
    " AND lease_until >= clock_timestamp()";
constexpr const char* kFind = "SELECT " HM_COLUMNS " FROM hollowmere_outbox WHERE id = $1";
constexpr const char* kList =
    "SELECT " HM_COLUMNS " FROM hollowmere_outbox WHERE state IN ($1, $2) ORDER BY id";
// A dead letter comes back with its lifetime started again.
constexpr const char* kRetry =
    "UPDATE hollowmere_outbox SET retry_now = true,"
    " since = CASE state WHEN 2 THEN $2::bigint ELSE since END, state = 0"
    " WHERE id = $1 AND state IN (0, 2)";
// Reaches waiting entries only: dead letters come back one at a time, through kRetry.
constexpr const char* kRetryAll = "UPDATE hollowmere_outbox SET retry_now = true WHERE state = 0";
// Claim and lease stay as they are, so an attempt already under way can still settle the entry.
constexpr const char* kHold = "UPDATE hollowmere_outbox SET state = 1 WHERE id = $1 AND state = 0";
// Starting since again keeps the time spent on hold from counting towards kExpire's cutoff.
constexpr const char* kRelease =
    "UPDATE hollowmere_outbox SET state = 0, since = $2::bigint WHERE id = $1 AND state = 1";
// Asks for neither state nor claim: an attempt under way then matches no row when it ends.
constexpr const char* kDelete = "DELETE FROM hollowmere_outbox WHERE id = $1";
// to_regclass gives NULL for a name that doesn't exist, where a plain SELECT from the table would
// fail.
constexpr const char* kHasTables = "SELECT to_regclass('hollowmere_outbox_version') IS NOT NULL";

#undef HM_COLUMNS
#undef HM_FREE
#undef HM_LEASE

// An SQL NULL or a text without leading digits gives 0, since from_chars leaves `value` alone when
// it can't parse.
int64_t Number(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  int64_t value = 0;
  std::from_chars(text, text + PQgetlength(result, row, column), value);
  return value;
}

std::string Text(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}

// libpq allocates the decoded buffer, so it is copied and then freed with PQfreemem. Decoding
// gives null when memory runs out, which becomes an empty value here.
std::string Bytes(const PGresult* result, int row, int column) {
  size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column)), &length);
  std::string value(bytes ? reinterpret_cast<const char*>(bytes) : "", bytes ? length : 0);
  PQfreemem(bytes);
  return value;
}

// Writes one field of each claim as a PostgreSQL array literal: ids 7 and 9 with claim numbers 3
// and 1 give "{7,9}" in one call and "{3,1}" in the other.
std::string Ids(const std::vector<Claim>& claims, int64_t Claim::*field) {
  std::string text = "{";
  for (const Claim& claim : claims) {
    // A size above 1 means that something already follows the brace.
    if (text.size() > 1) text.push_back(',');
    text += std::to_string(claim.*field);
  }
  return text + "}";
}

}  // namespace

PgStore::PgStore(const PgTarget& target, std::string node, std::chrono::milliseconds lease)
    : connection_(target, false), node_(std::move(node)), lease_ms_(std::to_string(lease.count())) {}

std::unique_ptr<PgStore> PgStore::Open(const PgTarget& target, std::string node,
                                       std::chrono::milliseconds lease, bool prepare,
                                       std::string* error) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<PgStore> store(new PgStore(target, std::move(node), lease));
  if (!store->PrepareSchema(prepare, error)) return nullptr;
  // A server's sessions wait on its store: from now on, never on a
  // connection being made.
  if (prepare) store->connection_.ConnectInBackground();
  return store;
}

// Without `create` it only reads, taking no lock and changing nothing. With it, the look at the
// version and the creation share one transaction, so the lock is held until COMMIT or ROLLBACK and
// a second server reads the version only after the first is done.
bool PgStore::PrepareSchema(bool create, std::string* error) {
  std::vector<PgResult> results;
  if (!create) {
    if (!connection_.Exchange({{kHasTables}}, &results, error)) return false;
    if (Text(results[0].get(), 0, 0) != "t") {
      *error = "there is no outbox in the database (" + connection_.target().shown + ")";
      return false;
    }
    if (!connection_.Exchange({{kPgFoundVersion}}, &results, error)) return false;
    return PlanSchema(static_cast<int>(Number(results[0].get(), 0, 0)), error) ==
           SchemaPlan::kCurrent;
  }
  // The lock has to come before the version is read: under PostgreSQL's default isolation each
  // statement sees what was committed before it began, so a server that waited here finds the
  // other's tables.
  if (!connection_.Exchange({{"BEGIN"}, {kPgSchemaLock}, {kPgVersionTable}, {kPgFoundVersion}},
                            &results, error)) {
    Rollback();
    return false;
  }
  std::vector<PgQuery> change;
  // results[3] answers the fourth statement above, kPgFoundVersion.
  switch (PlanSchema(static_cast<int>(Number(results[3].get(), 0, 0)), error)) {
    case SchemaPlan::kTooNew:
      Rollback();
      return false;
    case SchemaPlan::kCreate:
      for (const char* statement : kPgSchema1) change.push_back({statement});
      break;
    case SchemaPlan::kCurrent:
      break;
  }
  // For a current schema this is the only statement left, and it releases the lock.
  change.push_back({"COMMIT"});
  if (!connection_.Exchange(change, &results, error)) {
    Rollback();
    return false;
  }
  return true;
}

// queued_ and ids_ grow together, so that index i means the same statement in both. `id` must stay
// valid until the Flush that writes to it.
void PgStore::Queue(PgQuery query, int64_t* id) {
  queued_.push_back(std::move(query));
  ids_.push_back(id);
}

// An empty vector is how callers see a failure, so something must be queued before the call.
std::vector<PgResult> PgStore::Flush(std::string* error) {
  std::vector<PgQuery> queries;
  std::vector<int64_t*> ids;
  // Emptying the members before the exchange keeps a failed batch from being sent again with the
  // next one.
  queries.swap(queued_);
  ids.swap(ids_);
  std::vector<PgResult> results;
  if (!connection_.Exchange(queries, &results, error)) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] && PQntuples(results[i].get()) == 1) *ids[i] = Number(results[i].get(), 0, 0);
  }
  return results;
}

// Anything queued earlier goes out first, so the last result is this query's, while an error may
// come from one of the earlier statements.
PgResult PgStore::Run(PgQuery query, std::string* error) {
  Queue(std::move(query));
  std::vector<PgResult> results = Flush(error);
  return results.empty() ? nullptr : std::move(results.back());
}

// PQcmdTuples gives the count as text, and an empty text for a command without one, which reads as
// 0. So -1 is a failure, and 0 a statement that ran and matched nothing.
int64_t PgStore::Changed(const PgResult& result) {
  if (!result) return -1;
  int64_t changed = 0;
  const char* tuples = PQcmdTuples(result.get());
  std::from_chars(tuples, tuples + std::strlen(tuples), changed);
  return changed;
}

int64_t PgStore::Change(PgQuery query, std::string* error) {
  return Changed(Run(std::move(query), error));
}

// The empty payload names no destination, so the nodes look at all of them. The count is read from
// the first result, so the queue must be empty on entry; the notification goes out even when no
// row changed.
int64_t PgStore::ChangeAndWake(PgQuery query, std::string* error) {
  Queue(std::move(query));
  Queue({kNotify, {kPgChannel, ""}});
  std::vector<PgResult> results = Flush(error);
  return results.empty() ? -1 : Changed(results.front());
}

bool PgStore::Begin(std::string* error, bool /*synced*/) {
  // Whatever an earlier batch left behind must not go out with this one.
  queued_.clear();
  ids_.clear();
  added_urls_.clear();
  // Connecting here, not at the first statement, so that a database
  // that is away fails the batch at once.
  if (!connection_.Ready(error)) return false;
  in_transaction_ = true;
  // Only queued: BEGIN travels with the first Flush, which for a batch of Adds alone is the one in
  // Commit.
  Queue({"BEGIN"});
  // A node cut off in the middle of a transaction leaves it open, its rows
  // locked from every other node: the database ends it before it has
  // waited for longer than a lease lasts, so that what it held is taken up
  // in time.
  Queue({kIdleLimit, {lease_ms_}});
  return true;
}

// PostgreSQL delivers a notification only once its transaction commits, so a node that wakes can
// already see the new rows. The time measured covers the queued INSERTs too, as they are sent
// here.
bool PgStore::Commit(std::string* error) {
  const auto started = PgConnection::Clock::now();
  // Sorting first lets std::unique drop every repeat: ten entries for one URL make one
  // notification.
  std::sort(added_urls_.begin(), added_urls_.end());
  added_urls_.erase(std::unique(added_urls_.begin(), added_urls_.end()), added_urls_.end());
  for (const std::string& url : added_urls_) {
    Queue({kNotify, {kPgChannel, url.size() <= kLongestPayload ? url : std::string()}});
  }
  Queue({"COMMIT"});
  in_transaction_ = false;
  added_urls_.clear();
  if (Flush(error).empty()) {
    Rollback();
    return false;
  }
  ++commits_;
  commit_seconds_ +=
      std::chrono::duration<double>(PgConnection::Clock::now() - started).count();
  return true;
}

// Does nothing on the wire when the connection is down, rather than connecting anew just to roll
// back: PostgreSQL itself rolls back the transaction of a session that ended. The error is dropped
// because callers have their own to report.
void PgStore::Rollback() {
  queued_.clear();
  ids_.clear();
  added_urls_.clear();
  in_transaction_ = false;
  std::vector<PgResult> results;
  std::string ignored;
  if (connection_.connected()) connection_.Exchange({{"ROLLBACK"}}, &results, &ignored);
}

// Inside a transaction this returns true before the database has seen the row: `*id` stays 0 until
// the queue is flushed, at the latest by Commit, and a refused INSERT shows up there. The caller
// must keep `id` valid until then.
bool PgStore::Add(std::string_view key, std::string_view url, std::string_view cause,
                  std::string_view record, int64_t attempts, int64_t now, int64_t* id,
                  std::string* error) {
  *id = 0;
  Queue({kAdd,
         {std::string(key), std::string(url), std::to_string(now), std::to_string(attempts),
          std::string(cause), std::string(record)},
         {5}},
        id);
  added_urls_.emplace_back(url);
  return in_transaction_ || !Flush(error).empty();
}

// Nothing changed: another node took the entry after this one's lease
// lapsed, and its end is that node's to record.
bool PgStore::Settled(Claim claim, int64_t changed) {
  if (changed == 0) {
    Log({"outbox entry", std::to_string(claim.id),
         "was taken by another node while its lease here had lapsed; this attempt's end is "
         "left to that node"});
  }
  // An entry lost to another node still counts as success, for there is nothing left to do here;
  // only -1, a failed statement, gives false.
  return changed >= 0;
}

bool PgStore::Remove(Claim claim, std::string* error) {
  return Settled(claim, Change({kRemove, {std::to_string(claim.id), std::to_string(claim.claim)}},
                               error));
}

// Adds one to attempts and leaves the entry waiting, whereas Bury adds one and makes it a dead
// letter.
bool PgStore::Defer(Claim claim, std::string_view cause, std::string* error) {
  return Settled(claim, Change({kDefer, {std::to_string(claim.id), std::to_string(claim.claim),
                                         std::string(cause)}},
                               error));
}

bool PgStore::Quarantine(Claim claim, std::string_view cause, std::string* error) {
  return Settled(claim, Change({kQuarantine, {std::to_string(claim.id),
                                              std::to_string(claim.claim), std::string(cause)}},
                               error));
}

bool PgStore::Bury(Claim claim, std::string_view cause, std::string* error) {
  return Settled(claim, Change({kBury, {std::to_string(claim.id), std::to_string(claim.claim),
                                        std::string(cause)}},
                               error));
}

// True means that the statement ran, not that every lease was extended: claims that were taken
// over are left out without a word. An empty list needs no round trip.
bool PgStore::Renew(const std::vector<Claim>& claims, std::string* error) {
  if (claims.empty()) return true;
  return Change({kRenew, {node_, lease_ms_, Ids(claims, &Claim::id), Ids(claims, &Claim::claim)}},
                error) >= 0;
}

// The query must return HM_COLUMNS. No entries can mean no match or a failure, and `error` tells
// which.
std::vector<OutboxEntry> PgStore::Entries(PgQuery query, std::string* error) {
  std::vector<OutboxEntry> entries;
  PgResult result = Run(std::move(query), error);
  if (!result) return entries;
  const PGresult* r = result.get();
  for (int row = 0; row < PQntuples(r); ++row) {
    OutboxEntry& e = entries.emplace_back();
    e.id = Number(r, row, 0);
    e.key = Text(r, row, 1);
    e.state = static_cast<EntryState>(Number(r, row, 2));
    e.url = Text(r, row, 3);
    e.queued_at = Number(r, row, 4);
    e.since = Number(r, row, 5);
    e.attempts = Number(r, row, 6);
    e.retry_now = Number(r, row, 7) != 0;
    e.last_cause = Text(r, row, 8);
    e.record = Bytes(r, row, 9);
    e.claim = Number(r, row, 10);
    e.lease_node = Text(r, row, 11);
    e.lease_until = Number(r, row, 12);
  }
  // An UPDATE's RETURNING comes in no set order.
  std::ranges::sort(entries, {}, &OutboxEntry::id);
  return entries;
}

// The entries returned already carry state 2, as RETURNING gives the row after the update.
std::vector<OutboxEntry> PgStore::Expire(int64_t cutoff, std::string* error) {
  return Entries({kExpire, {std::to_string(cutoff)}}, error);
}

// Each step of the query asks for the smallest URL above the last: with a, a and b waiting it
// finds a, then b, then NULL, which ends it. The URLs are thus distinct.
std::vector<std::string> PgStore::Destinations(std::string* error) {
  std::vector<std::string> urls;
  PgResult result = Run({kDestinations}, error);
  for (int row = 0; result && row < PQntuples(result.get()); ++row) {
    urls.push_back(Text(result.get(), row, 0));
  }
  return urls;
}

// With `after` at 40, kTake gives ids from 41 up; kTakeWithLapsed can also give id 12 if its lease
// lapsed, so the result may start below `after`. `limit` caps both kinds together.
std::vector<OutboxEntry> PgStore::Take(std::string_view url, int64_t after, size_t limit,
                                       std::string* error) {
  return Entries({lapsed_ ? kTakeWithLapsed : kTake, {node_, lease_ms_, std::string(url),
                                                      std::to_string(after),
                          std::to_string(limit)}},
                 error);
}

std::vector<OutboxEntry> PgStore::RetryRequested(size_t limit, std::string* error) {
  return Entries({kRetryRequested, {node_, lease_ms_, std::to_string(limit)}}, error);
}

// Gives the milliseconds until the first live lease of another node ends, rounded up so that a
// wait of that length doesn't end early: 1200.3 gives 1201. It is -1 when there is no such lease,
// and also on failure, which leaves lapsed_ as the last look set it.
int64_t PgStore::NextLapse(std::string* error) {
  PgResult result = Run({kNextLapse, {node_}}, error);
  if (!result) return -1;
  lapsed_ = Number(result.get(), 0, 1) != 0;
  return Number(result.get(), 0, 0);
}

std::array<uint64_t, 4> PgStore::CountByState(std::string* error) {
  std::array<uint64_t, 4> counts{};
  PgResult result = Run({kCount}, error);
  for (int row = 0; result && row < PQntuples(result.get()); ++row) {
    int64_t state = Number(result.get(), row, 0);
    // A state outside 0 to 3 would index past the array, so its count is left out.
    if (state >= 0 && state < 4) {
      counts[static_cast<size_t>(state)] = static_cast<uint64_t>(Number(result.get(), row, 1));
    }
  }
  return counts;
}

// commit_seconds is a running total: divided by commits, it gives the mean time of a successful
// commit.
std::optional<SharedStoreState> PgStore::Shared() {
  SharedStoreState stats{.commits = commits_, .commit_seconds = commit_seconds_};
  std::string error;
  if (PgResult result = Run({kLeasesHeld, {node_}}, &error)) {
    stats.leases_held = static_cast<uint64_t>(Number(result.get(), 0, 0));
  }
  // Read after the query, so that a connection lost during it shows here.
  stats.connected = connection_.connected();
  return stats;
}

// For a single state, pass it twice: IN still gives each row once.
std::vector<OutboxEntry> PgStore::List(EntryState one, EntryState other, std::string* error) {
  return Entries({kList, {std::to_string(static_cast<int>(one)),
                          std::to_string(static_cast<int>(other))}},
                 error);
}

std::optional<OutboxEntry> PgStore::Find(int64_t id, std::string* error) {
  std::vector<OutboxEntry> found = Entries({kFind, {std::to_string(id)}}, error);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// The nodes at rest hear of an operator's retry at once.
bool PgStore::Retry(int64_t id, int64_t now, std::string* error) {
  // False covers a failure as well as an entry that is missing, held or quarantined, which kRetry
  // doesn't match.
  return ChangeAndWake({kRetry, {std::to_string(id), std::to_string(now)}}, error) > 0;
}

size_t PgStore::RetryAll(std::string* error) {
  int64_t changed = ChangeAndWake({kRetryAll}, error);
  // A failure (-1) must not reach the cast, where it would become a huge count.
  return changed > 0 ? static_cast<size_t>(changed) : 0;
}

// Only a waiting entry can be held, so a second Hold on the same one returns false.
bool PgStore::Hold(int64_t id, std::string* error) {
  return Change({kHold, {std::to_string(id)}}, error) > 0;
}

bool PgStore::Release(int64_t id, int64_t now, std::string* error) {
  return Change({kRelease, {std::to_string(id), std::to_string(now)}}, error) > 0;
}

bool PgStore::Delete(int64_t id, std::string* error) {
  return Change({kDelete, {std::to_string(id)}}, error) > 0;
}

}  // namespace hollowmere
