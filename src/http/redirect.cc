#include "http/redirect.h"

#include "http/request_url.h"

namespace hollowmere {
namespace {

bool IsHttps(boost::urls::url_view url) {
  return url.scheme_id() == boost::urls::scheme::https;
}

bool IsSameOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  // An IPv6 literal is never a subdomain of anything.
  if (host.find_first_of("[:%") != std::string_view::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

}  // namespace

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool KeepsMethod(long status) { return status == 307 || status == 308; }

bool MaySendAuthorization(boost::urls::url_view first,
                          boost::urls::url_view next) {
  if (IsHttps(first) && !IsHttps(next)) return false;
  return IsSameOrSubdomain(next.encoded_host(), first.encoded_host());
}

std::string RefererFor(boost::urls::url_view previous,
                       boost::urls::url_view next) {
  if (IsHttps(previous) && !IsHttps(next)) return "";
  return TransportUrl(previous);
}

}  // namespace hollowmere
