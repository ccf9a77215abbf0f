// The stop. SIGTERM or SIGINT ends what brings new work (`stop_intake`:
// the listeners, the redelivery); sessions under way then have the drain
// timeout to finish. When it has passed, or at a second signal, those
// still running are cut short and logged with their tag. Then the server
// logs how many sessions it served and stops its loops, which makes Run
// return 0.
//
// The signals are caught from construction on, so that a stop that comes
// while the server starts is a stop. All calls come from the main loop.
#ifndef HOLLOWMERE_SERVER_STOP_H_
#define HOLLOWMERE_SERVER_STOP_H_

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

#include "server/admission.h"
#include "server/event_loops.h"

namespace hollowmere {

class ServerStop {
 public:
  ServerStop(EventLoops& loops, const Admission& admission, std::chrono::seconds drain_timeout);

  void AwaitSignal(std::function<void()> stop_intake);
  bool stopping() const { return stopping_; }
  // Logs how many sessions were served and stops the loops: once the
  // last session under way has ended after the stop.
  void Finish();

 private:
  void Stop();
  void Cut();

  EventLoops& loops_;
  const Admission& admission_;
  const std::chrono::seconds drain_timeout_;
  std::function<void()> stop_intake_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer drain_timer_;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_SERVER_STOP_H_
