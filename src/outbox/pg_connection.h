// One connection to the outbox's database, made again when it fails:
// statements go in libpq's pipeline mode, several in one round trip,
// with a deadline on each exchange, so that a database that hangs or a
// network that drops everything costs a caller seconds, never forever.
//
// After a failure the connection is made again at the next call, no
// sooner than a backoff growing from 250 ms to 10 s; meanwhile a call
// fails at once. Once ConnectInBackground is called, that connecting
// happens on a thread of its own, and calls fail at once until it is
// done. Unless quiet, the loss and the return are logged once per outage,
// never per attempt.
#ifndef HOLLOWMERE_OUTBOX_PG_CONNECTION_H_
#define HOLLOWMERE_OUTBOX_PG_CONNECTION_H_

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outbox/pg_target.h"

namespace hollowmere {

// A statement and its parameters, every one sent as a parameter, never
// pasted into the text. `binary`: the parameters sent as bytes (bytea).
struct PgQuery {
  PgQuery(const char* sql, std::vector<std::string> values = {}, std::vector<int> binary = {})
      : sql(sql), values(std::move(values)), binary(std::move(binary)) {}

  const char* sql;
  std::vector<std::string> values;
  std::vector<int> binary;
};

struct PgResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDeadline = std::chrono::seconds(8);

  PgConnection(PgTarget target, bool quiet);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  const PgTarget& target() const { return target_; }
  bool connected() const { return conn_ != nullptr; }
  // Connected, or connects if the backoff allows; false with `error` set.
  bool Ready(std::string* error);
  void ConnectInBackground();
  // Sends `queries` and waits for each one's result, in order. False with
  // `error` set when the exchange failed (the connection is dropped) or
  // a statement did (`error` is the first failure's).
  bool Exchange(const std::vector<PgQuery>& queries, std::vector<PgResult>* results,
                std::string* error);
  // For LISTEN: the socket to wait on, and the notifications read since.
  int socket() const;
  std::vector<std::string> Notifications();
  void Drop(const std::string& why);

 private:
  static PGconn* Connect(const PgTarget& target, std::string* error);
  bool Wait(short events, Clock::time_point deadline, std::string* error);
  bool Send(const std::vector<PgQuery>& queries, Clock::time_point deadline, std::string* error);

  const PgTarget target_;
  const bool quiet_;
  PGconn* conn_ = nullptr;
  bool lost_ = false;  // logged as lost, not yet back
  Clock::time_point next_attempt_{};
  std::chrono::milliseconds backoff_{0};
  std::string last_failure_;
  bool background_ = false;
  // The background connection's hand-over.
  std::thread connector_;
  std::mutex mutex_;
  bool connecting_ = false;
  PGconn* connected_ = nullptr;
  std::string connect_failure_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_PG_CONNECTION_H_
