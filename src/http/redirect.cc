#include "http/redirect.h"

#include <cstdint>

#include "http/request_url.h"

namespace hollowmere {
namespace {

bool IsHttps(boost::urls::url_view url) {
  return url.scheme_id() == boost::urls::scheme::https;
}

// Only http and https URLs get this far.
uint16_t PortOf(boost::urls::url_view url) {
  if (url.has_port()) return url.port_number();
  return IsHttps(url) ? 443 : 80;
}

}  // namespace

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool KeepsMethod(long status) { return status == 307 || status == 308; }

bool MaySendAuthorization(boost::urls::url_view first,
                          boost::urls::url_view next) {
  return IsHttps(first) == IsHttps(next) && first.encoded_host() == next.encoded_host() &&
         PortOf(first) == PortOf(next);
}

std::string RefererFor(boost::urls::url_view previous,
                       boost::urls::url_view next) {
  if (IsHttps(previous) && !IsHttps(next)) return "";
  return TransportUrl(previous);
}

}  // namespace hollowmere
