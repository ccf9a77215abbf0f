#include "http/proxy_choice.h"

#include <stdlib.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/address_block.h"
#include "http/request_url.h"

namespace hollowmere {
namespace {

std::string Variable(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = getenv(name); value != nullptr && *value) return value;
  }
  return "";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return out;
}

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Splits "host:port" or "[v6]:port"; a bare IPv6 address has no port.
void SplitEntry(std::string_view entry, std::string_view* host,
                std::string_view* port) {
  *host = entry;
  *port = {};
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    *host = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) *port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return;
  *host = entry.substr(0, colon);
  *port = entry.substr(colon + 1);
}

bool EntryMatches(std::string_view entry, std::string_view host,
                  const IpAddress* host_ip, std::string_view port) {
  if (entry.find('/') != std::string_view::npos) {
    AddressBlock block;
    return host_ip != nullptr && AddressBlock::Parse(entry, &block) &&
           block.Contains(*host_ip);
  }
  std::string_view entry_host, entry_port;
  SplitEntry(entry, &entry_host, &entry_port);
  if (entry_host.empty() || (!entry_port.empty() && entry_port != port)) {
    return false;
  }
  if (IpAddress entry_ip; IpAddress::Parse(entry_host, &entry_ip)) {
    return host_ip != nullptr && entry_ip == *host_ip;
  }
  if (host_ip != nullptr) return false;
  // "*.example.com" and ".example.com" name the subdomains only;
  // "example.com" also the name itself.
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  if (entry_host.starts_with('.')) {
    return host.size() > entry_host.size() && host.ends_with(entry_host);
  }
  return host == entry_host ||
         (host.size() > entry_host.size() && host.ends_with(entry_host) &&
          host[host.size() - entry_host.size() - 1] == '.');
}

// Reads a proxy variable's value; a value without a scheme is an http
// proxy. Empty when the value can't be read as a URL.
std::string ProxyUrl(std::string_view value) {
  if (value.empty()) return "";
  auto parsed = boost::urls::parse_uri_reference(value);
  if (parsed && parsed->has_scheme() && !parsed->encoded_host().empty()) {
    return MalformedCause(*parsed).empty() ? std::string(value) : "";
  }
  std::string with_scheme = "http://" + std::string(value);
  parsed = boost::urls::parse_uri_reference(with_scheme);
  if (!parsed || parsed->encoded_host().empty() || !MalformedCause(*parsed).empty()) {
    return "";
  }
  return with_scheme;
}

// libcurl's form of the proxy, or empty with `refusal` set for a scheme
// that is not a proxy this program speaks.
std::string ForTransport(std::string_view proxy_url, std::string* refusal) {
  boost::urls::url proxy(proxy_url);
  std::string scheme = Lower(proxy.scheme());
  if (scheme == "socks5") {
    // A SOCKS proxy resolves the target's name itself, as a client behind
    // one often can't.
    proxy.set_scheme("socks5h");
  } else if (scheme != "http" && scheme != "https") {
    *refusal = "unsupported proxy scheme " + Quote(scheme);
    return "";
  }
  return std::string(proxy.buffer());
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings settings;
  settings.http_proxy = Variable("HTTP_PROXY", "http_proxy");
  settings.https_proxy = Variable("HTTPS_PROXY", "https_proxy");
  settings.no_proxy = Variable("NO_PROXY", "no_proxy");
  const char* method = getenv("REQUEST_METHOD");
  settings.cgi = method != nullptr && *method;
  return settings;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host,
                    std::string_view port) {
  IpAddress ip;
  const IpAddress* host_ip = IpAddress::Parse(host, &ip) ? &ip : nullptr;
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = Lower(TrimAscii(no_proxy.substr(0, comma)));
    no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && EntryMatches(entry, host, host_ip, port)) return true;
  }
  return false;
}

ProxyChoice ChooseProxy(const ProxySettings& settings,
                        boost::urls::url_view target) {
  const bool https = target.scheme_id() == boost::urls::scheme::https;
  std::string proxy = ProxyUrl(https ? settings.https_proxy : settings.http_proxy);
  if (proxy.empty()) return {};
  if (settings.cgi && !https) {
    return {"", "refusing to use HTTP_PROXY value in CGI environment"};
  }
  std::string host = Lower(target.encoded_host());
  if (target.host_type() == boost::urls::host_type::ipv6) {
    host = host.substr(1, host.size() - 2);
  }
  IpAddress ip;
  if (host == "localhost" || (IpAddress::Parse(host, &ip) && ip.IsLoopback())) return {};
  std::string port = target.has_port() && !target.port().empty()
                         ? std::string(target.port())
                         : (https ? "443" : "80");
  if (NoProxyMatches(settings.no_proxy, host, port)) return {};
  ProxyChoice choice;
  choice.proxy = ForTransport(proxy, &choice.refusal);
  return choice;
}

}  // namespace hollowmere
