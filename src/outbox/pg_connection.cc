/*
 * Carries batches of statements to PostgreSQL over one non-blocking libpq connection. Exchange
 * first asks Ready for a connection, then Send queues the statements with one sync and flushes
 * them, and the results are read back up to that sync. Wait does the polling for both halves
 * against one deadline. A failed exchange goes through Drop, which clears the connection so that
 * the next Ready makes another.
 */
#include "outbox/pg_connection.h"

#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include "util/log.h"
#include "util/printable.h"

namespace hollowmere {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kLongestBackoff{10'000};

// libpq's messages run over several lines, indented: one line here.
std::string Trimmed(const char* message) {
  std::string text;
  // A run of white space becomes one space and leading space is dropped: "\n a\n\tb \n" gives "a
  // b". At most one space can be left at the end, so one pop_back is enough.
  for (const char* c = message ? message : ""; *c; ++c) {
    const bool space = *c == '\n' || *c == '\t' || *c == ' ';
    if (!space) {
      text.push_back(*c);
    } else if (!text.empty() && text.back() != ' ') {
      text.push_back(' ');
    }
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "no answer" : text;
}

}  // namespace

PgConnection::PgConnection(PgTarget target, bool quiet)
    : target_(std::move(target)), quiet_(quiet) {}

PgConnection::~PgConnection() {
  // The join comes first, since the thread still writes connected_. It may leave there a
  // connection that no call to Ready picked up, which has to be closed as well.
  if (connector_.joinable()) connector_.join();
  if (conn_) PQfinish(conn_);
  if (connected_) PQfinish(connected_);
}

int PgConnection::socket() const { return conn_ ? PQsocket(conn_) : -1; }

// A connection ready for the pipeline, or none with `error` set.
PGconn* PgConnection::Connect(const PgTarget& target, std::string* error) {
  // Uses no members, so it can run on the connecting thread without the lock. The pointers refer
  // to the target's own strings, and libpq finds the end of both arrays by their nulls.
  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : target.params) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (!conn || PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0 ||
      PQenterPipelineMode(conn) != 1) {
    *error = "could not connect to the outbox database (" + ShownText(target.shown) +
             "): " + ShownText(Trimmed(conn ? PQerrorMessage(conn) : "out of memory"));
    // A failed connection must be freed too, and only after its message has been copied, because
    // the message belongs to it.
    PQfinish(conn);
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are not for
  // operators; what matters comes back as errors.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

void PgConnection::ConnectInBackground() { background_ = true; }

bool PgConnection::Ready(std::string* error) {
  if (conn_) return true;
  const std::string unreachable = "the outbox database can't be reached (" +
                                  ShownText(target_.shown) + "): ";
  PGconn* conn = nullptr;
  std::string failure;
  if (background_) {
    std::lock_guard lock(mutex_);
    if (connecting_) {
      *error = unreachable + "connecting";
      return false;
    }
    // Takes the thread's outcome and leaves empty values behind, so that each outcome is handled
    // once.
    std::swap(conn, connected_);
    std::swap(failure, connect_failure_);
  }
  // Both empty means that no attempt has just ended, so one may start. A failure handed over by
  // the thread skips this and goes on to set the backoff.
  if (!conn && failure.empty()) {
    if (Clock::now() < next_attempt_) {
      *error = unreachable + last_failure_;
      return false;
    }
    if (background_) {
      // Connecting can take the connect timeout for each host: never on
      // the caller's time, which is the sessions' waiting for QUEUED.
      if (connector_.joinable()) connector_.join();
      // No lock is needed: the previous thread has been joined and the next one has not started.
      // That join also matters because assigning to a joinable std::thread ends the program.
      connecting_ = true;
      connector_ = std::thread([this] {
        std::string why;
        PGconn* made = Connect(target_, &why);
        // Locked only now, so that Ready never waits on the mutex while a connection is being
        // made.
        std::lock_guard lock(mutex_);
        connected_ = made;
        connect_failure_ = why;
        connecting_ = false;
      });
      *error = unreachable + "connecting";
      return false;
    }
    conn = Connect(target_, &failure);
  }
  if (!conn) {
    last_failure_ = failure;
    *error = failure;
    // From 0 the waits go 250, 500, 1000, 2000, 4000, 8000 and then stay at 10000 ms. A success
    // sets it back to 0.
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kLongestBackoff);
    next_attempt_ = Clock::now() + backoff_;
    return false;
  }
  conn_ = conn;
  backoff_ = std::chrono::milliseconds(0);
  last_failure_.clear();
  if (lost_ && !quiet_) Log({"the outbox database is back:", ShownText(target_.shown)});
  lost_ = false;
  return true;
}

void PgConnection::Drop(const std::string& why) {
  if (!conn_) return;
  PQfinish(conn_);
  conn_ = nullptr;
  // The first attempt after a loss may be made at once; only its failure starts the backoff.
  next_attempt_ = Clock::now();
  if (!lost_ && !quiet_) {
    Log({"ERROR: lost the outbox database (" + ShownText(target_.shown) + "):", why +
         "; until it is back, messages are sent at once or fail, never queued"},
        {}, {.error = true});
  }
  lost_ = true;
}

// True means "look again", not "ready": a signal that interrupts the poll gives it too, so callers
// test their condition in a loop. Input is read here whenever there is some, as PQisBusy and
// PQflush don't wait for it themselves.
bool PgConnection::Wait(short events, Clock::time_point deadline, std::string* error) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd fd{PQsocket(conn_), events, 0};
  int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
  if (ready > 0 && (fd.revents & POLLIN) && PQconsumeInput(conn_) == 0) {
    *error = ShownText(Trimmed(PQerrorMessage(conn_)));
    return false;
  }
  if (ready > 0 || (ready < 0 && errno == EINTR)) return true;
  *error = "no answer within " + std::to_string(kDeadline.count()) + " s";
  return false;
}

bool PgConnection::Send(const std::vector<PgQuery>& queries, Clock::time_point deadline,
                        std::string* error) {
  for (const PgQuery& query : queries) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (size_t i = 0; i < query.values.size(); ++i) {
      values.push_back(query.values[i].data());
      lengths.push_back(static_cast<int>(query.values[i].size()));
      // `binary` holds positions counted from 0: {3} sends the fourth value as bytes. libpq
      // ignores the length of a text value and reads it up to its null.
      formats.push_back(std::ranges::count(query.binary, static_cast<int>(i)) ? 1 : 0);
    }
    if (PQsendQueryParams(conn_, query.sql, static_cast<int>(values.size()), nullptr,
                          values.data(), lengths.data(), formats.data(), 0) != 1) {
      *error = ShownText(Trimmed(PQerrorMessage(conn_)));
      return false;
    }
  }
  // The sync marks the end of the batch. After a statement fails, the server skips the rest up to
  // this point.
  if (PQpipelineSync(conn_) != 1) {
    *error = ShownText(Trimmed(PQerrorMessage(conn_)));
    return false;
  }
  int flushed;
  while ((flushed = PQflush(conn_)) == 1) {
    // Waits for input as well as room to write: a server blocked on sending its results would stop
    // reading, and both sides would hang.
    if (!Wait(POLLIN | POLLOUT, deadline, error)) return false;
  }
  if (flushed < 0) *error = ShownText(Trimmed(PQerrorMessage(conn_)));
  return flushed == 0;
}

bool PgConnection::Exchange(const std::vector<PgQuery>& queries, std::vector<PgResult>* results,
                            std::string* error) {
  if (!Ready(error)) return false;
  // Set after Ready, so time spent connecting doesn't count; sending and receiving share it.
  const Clock::time_point deadline = Clock::now() + kDeadline;
  std::string failure;
  results->clear();
  results->resize(queries.size());
  bool ok = Send(queries, deadline, &failure);
  // Each statement's results end with a null; the sync ends them all.
  for (size_t i = 0; ok;) {
    while (ok && PQisBusy(conn_)) ok = Wait(POLLIN, deadline, &failure);
    if (!ok) break;
    PGresult* result = PQgetResult(conn_);
    if (!result) {
      // With two statements the sequence is result, null, result, null, sync, and `i` goes from 0
      // to 2.
      if (i < queries.size()) ++i;
      continue;
    }
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    if (i < queries.size()) {
      (*results)[i].reset(result);
    } else {
      PQclear(result);
    }
  }
  if (!ok || PQstatus(conn_) == CONNECTION_BAD) {
    // The message is copied before Drop frees the connection that holds it.
    Drop(ok ? ShownText(Trimmed(PQerrorMessage(conn_))) : failure);
    *error = "the outbox database failed: " + (ok ? std::string("the connection ended") : failure);
    return false;
  }
  // A failed statement leaves the connection in use, since the results were read up to the sync.
  // Statements skipped after it fail this test too, so going in order finds the real cause first.
  for (const PgResult& result : *results) {
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      *error = "the outbox database failed: " +
               ShownText(Trimmed(result ? PQresultErrorMessage(result.get()) : "no result"));
      return false;
    }
  }
  return true;
}

std::vector<std::string> PgConnection::Notifications() {
  std::vector<std::string> payloads;
  if (!conn_) return payloads;
  // PQnotifies doesn't read the socket, so what has arrived is taken in first. An empty answer can
  // also mean that the connection was just dropped; nothing here makes it again.
  if (PQconsumeInput(conn_) == 0) {
    Drop(ShownText(Trimmed(PQerrorMessage(conn_))));
    return payloads;
  }
  while (PGnotify* notify = PQnotifies(conn_)) {
    payloads.emplace_back(notify->extra ? notify->extra : "");
    PQfreemem(notify);
  }
  return payloads;
}

}  // namespace hollowmere
