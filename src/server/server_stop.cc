/*
 * Moves the server one way through a stop, tracked by stopping_ and finished_. AwaitSignal arms a
 * wait whose handler runs Stop; Stop arms a second signal wait and the drain timer, both of which
 * lead to Cut. Whichever comes first, Cut or a direct call of Finish, sets finished_, and later
 * arrivals return at once.
 */
#include "server/server_stop.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <string>

#include "util/log.h"

namespace hollowmere {

ServerStop::ServerStop(EventLoops& loops, const Admission& admission,
                       std::chrono::seconds drain_timeout)
    : loops_(loops),
      admission_(admission),
      drain_timeout_(drain_timeout),
      signals_(loops.main().io, SIGTERM, SIGINT),
      drain_timer_(loops.main().io) {}

void ServerStop::AwaitSignal(std::function<void()> stop_intake) {
  stop_intake_ = std::move(stop_intake);
  signals_.async_wait([this](boost::system::error_code error, int) {
    if (!error) Stop();
  });
}

void ServerStop::Stop() {
  if (stopping_) return;
  stopping_ = true;
  sd_notify(0, "STOPPING=1");
  stop_intake_();
  Log({"stopping: no longer listening;", std::to_string(admission_.active()),
       "sessions under way, given at most", std::to_string(drain_timeout_.count()),
       "s to finish"});
  // An async_wait answers a single signal, so the second one needs a wait of its own.
  signals_.async_wait([this](boost::system::error_code error, int) {
    if (!error) Cut();
  });
  drain_timer_.expires_after(drain_timeout_);
  drain_timer_.async_wait([this](boost::system::error_code error) {
    if (!error) Cut();
  });
  // With no session under way, none is left whose end could bring Finish, and the stop would
  // otherwise sit out the drain timeout.
  if (admission_.active() == 0) Finish();
}

void ServerStop::Cut() {
  if (finished_) return;
  loops_.LogCut();
  Finish();
}

void ServerStop::Finish() {
  if (finished_) return;
  finished_ = true;
  Log({"stopped after", std::to_string(admission_.admitted()), "sessions;",
       std::to_string(admission_.active()), "cut short"});
  loops_.Stop();
}

}  // namespace hollowmere
