// Which proxy, if any, a request goes through, decided from the
// environment the way administrators know it from other HTTP tools.
//
// https URLs use HTTPS_PROXY and http URLs HTTP_PROXY; each name is looked
// up in upper case first and in lower case when that is unset or empty.
// localhost and loopback addresses, and hosts that NO_PROXY lists, go
// direct. Under CGI (REQUEST_METHOD set) an HTTP_PROXY could have been
// planted by the client through the Proxy request header, so plain http
// requests are refused rather than sent through it.
#ifndef HOLLOWMERE_PROXY_CHOICE_H_
#define HOLLOWMERE_PROXY_CHOICE_H_

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>

namespace hollowmere {

struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;

  // The settings this process's environment gives.
  static ProxySettings FromEnvironment();
};

struct ProxyChoice {
  // The proxy as libcurl takes it ("http://h:3128", "socks5h://h:1080"),
  // or empty to go direct.
  std::string proxy;
  // When not empty the request must not be sent; this says why.
  std::string refusal;
};

ProxyChoice ChooseProxy(const ProxySettings& settings,
                        boost::urls::url_view target);

// Whether `no_proxy` sends `host` (lower case, IPv6 without brackets) on
// `port` direct.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host,
                    std::string_view port);

}  // namespace hollowmere

#endif  // HOLLOWMERE_PROXY_CHOICE_H_
