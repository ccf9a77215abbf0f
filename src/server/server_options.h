// The FastAGI server's command line.
#ifndef HOLLOWMERE_SERVER_OPTIONS_H_
#define HOLLOWMERE_SERVER_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agi/profile.h"
#include "http/http_transfer.h"
#include "util/address_block.h"
#include "outbox/outbox.h"

namespace hollowmere {

// "127.0.0.1:4573" or "[::1]:4573": numeric addresses only, so what is
// opened is exactly what was written.
struct ListenAddress {
  IpAddress ip;
  uint16_t port = 0;

  static bool Parse(std::string_view text, ListenAddress* address);
  std::string ToString() const;
};

struct ServerOptions {
  // Empty: 127.0.0.1:4573 and [::1]:4573.
  std::vector<ListenAddress> listen;
  // Empty: loopback only. A bare address stands for itself alone.
  std::vector<AddressBlock> allow;
  // 0: sized to the file-descriptor limit.
  size_t max_sessions = 0;
  std::chrono::seconds drain_timeout{30};
  // How long each request to a web application may take, connecting
  // included.
  std::chrono::seconds reply_timeout = kDefaultReplyLimit;
  // 0: one event loop per core.
  unsigned threads = 0;
  // The profiles' file; empty: none, only the ten-argument form.
  std::string config;
  // Check `config` and exit instead of serving.
  bool check_config = false;
  // Where Prometheus's /metrics is served; port 0: nowhere.
  ListenAddress metrics;
  // Where messages the web application can't take now are kept, and the
  // rules for trying them again; no directory: no outbox.
  OutboxSettings outbox;
  // When a ten-argument session's dialplan hears how its message went (a
  // profile's session: as its profile says). kWhenKept needs the outbox.
  Answer answer = Answer::kWhenDelivered;
};

// Reads the options that follow the program's name. False, with `error`
// saying what is wrong, for anything it does not take.
bool ParseServerOptions(std::span<const char* const> args, ServerOptions* options,
                        std::string* error);

}  // namespace hollowmere

#endif  // HOLLOWMERE_SERVER_OPTIONS_H_
