// A shared outbox's wake-ups: a thread of its own on a connection of its
// own that LISTENs on the outbox's channel and hands each notification's
// payload on (a destination with a new entry, or empty: look at every
// one, as for an operator's retry). When the connection is lost, it is
// made again with the store's backoff, and the first wake-up after says
// "look at every one", since what came meanwhile was missed.
#ifndef HOLLOWMERE_OUTBOX_PG_WAKEUPS_H_
#define HOLLOWMERE_OUTBOX_PG_WAKEUPS_H_

#include <functional>
#include <string>
#include <thread>

#include "outbox/pg_target.h"

namespace hollowmere {

class PgWakeups {
 public:
  using Woken = std::function<void(const std::string& url)>;

  // Runs `woken` on its own thread.
  PgWakeups(const PgTarget& target, Woken woken);
  // Stops at once, whatever the database does.
  ~PgWakeups();
  PgWakeups(const PgWakeups&) = delete;
  PgWakeups& operator=(const PgWakeups&) = delete;

 private:
  void Serve(const PgTarget& target);

  const Woken woken_;
  const int stop_;  // an eventfd
  std::thread thread_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_PG_WAKEUPS_H_
