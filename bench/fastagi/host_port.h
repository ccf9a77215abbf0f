// "HOST:PORT" as given on a command line; an IPv6 address in brackets.
#ifndef HOLLOWMERE_BENCH_HOST_PORT_H_
#define HOLLOWMERE_BENCH_HOST_PORT_H_

#include <string>
#include <string_view>

namespace hollowmere::bench {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// False when `text` has no host or no port.
bool SplitHostPort(std::string_view text, HostPort* out);

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_HOST_PORT_H_
