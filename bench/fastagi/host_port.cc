/*
 * Splits at the last colon, leaving the port's digits unchecked, and writes to out only on
 * success.
 */
#include "host_port.h"

namespace hollowmere::bench {

bool SplitHostPort(std::string_view text, HostPort* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]:4573" gives host "::1" and port "4573".
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  if (host.empty() || port.empty()) return false;
  out->host = host;
  out->port = port;
  return true;
}

}  // namespace hollowmere::bench
