#include "outbox/pg_wakeups.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "outbox/pg_connection.h"
#include "outbox/pg_schema.h"

namespace hollowmere {
namespace {

// LISTEN takes an identifier, never a parameter: the channel is fixed.
constexpr std::string_view kListen = "LISTEN hollowmere_outbox";
static_assert(kListen.substr(7) == std::string_view(kPgChannel));

constexpr int kRetryMillis = 1000;

}  // namespace

PgWakeups::PgWakeups(const PgTarget& target, Woken woken)
    : woken_(std::move(woken)),
      stop_(eventfd(0, EFD_CLOEXEC)),
      thread_([this, target] { Serve(target); }) {}

PgWakeups::~PgWakeups() {
  uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  thread_.join();
  close(stop_);
}

void PgWakeups::Serve(const PgTarget& target) {
  PgConnection connection(target, true);
  bool listening = false;
  for (;;) {
    std::string error;
    if (!listening) {
      std::vector<PgResult> results;
      listening = connection.Exchange({{kListen.data()}}, &results, &error);
      // Whatever came while nobody listened is looked for now.
      if (listening) woken_({});
    }
    pollfd fds[2] = {{stop_, POLLIN, 0}, {connection.socket(), POLLIN, 0}};
    const bool has_socket = listening && fds[1].fd >= 0;
    if (poll(fds, has_socket ? 2 : 1, has_socket ? -1 : kRetryMillis) < 0 && errno != EINTR) {
      return;
    }
    if (fds[0].revents & POLLIN) return;
    if (!has_socket || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (const std::string& url : connection.Notifications()) woken_(url);
    listening = connection.connected();
  }
}

}  // namespace hollowmere
