// The proxy choice and the NO_PROXY matcher over arbitrary settings and
// targets: a choice is a proxy, a refusal or neither, never both; plain
// http never goes through a proxy under CGI; loopback goes direct; and
// NO_PROXY entries only ever add hosts that go direct.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/proxy_choice.h"

namespace {

using namespace hollowmere;

void Fail(const char* what, std::string_view detail) {
  fprintf(stderr, "proxy_choice_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
          detail.data());
  abort();
}

// Lengths are compared first, so a prefix never counts as equal. The casts matter because tolower
// is undefined for a negative char, and fuzzed bytes above 0x7F may be negative.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// NoProxyMatches may only say yes more often as entries are added: "*" must match whatever the
// host and port, and a match must survive text put on either side of it, even text with commas of
// its own.
void CheckMatcher(FuzzedDataProvider& provider, const std::string& no_proxy) {
  const std::string host = provider.ConsumeRandomLengthString(64);
  const std::string port = provider.ConsumeRandomLengthString(8);
  const std::string more = provider.ConsumeRandomLengthString(64);
  const bool matches = NoProxyMatches(no_proxy, host, port);
  // An empty list is checked too: it becomes ",*", so an empty first entry must not hide the "*".
  if (!NoProxyMatches(no_proxy + ",*", host, port)) Fail("\"*\" does not match", host);
  if (matches && !NoProxyMatches(no_proxy + "," + more, host, port)) {
    Fail("a later entry undid a match", more);
  }
  if (matches && !NoProxyMatches(more + "," + no_proxy, host, port)) {
    Fail("an earlier entry undid a match", more);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  ProxySettings settings;
  settings.cgi = provider.ConsumeBool();
  settings.http_proxy = provider.ConsumeRandomLengthString(128);
  settings.https_proxy = provider.ConsumeRandomLengthString(128);
  settings.no_proxy = provider.ConsumeRandomLengthString(256);
  // The empty prefix leaves the scheme to the random text, or leaves it out, since
  // parse_uri_reference also takes relative references.
  static constexpr const char* kSchemes[] = {"http://", "https://", ""};
  std::string target_text = kSchemes[provider.ConsumeIntegralInRange<size_t>(0, 2)];
  target_text += provider.ConsumeRandomLengthString(128);

  // Runs before the target is parsed, so the matcher is exercised even when the target text is no
  // URL.
  CheckMatcher(provider, settings.no_proxy);

  auto target = boost::urls::parse_uri_reference(target_text);
  if (!target) return 0;
  const ProxyChoice choice = ChooseProxy(settings, *target);
  if (!choice.proxy.empty() && !choice.refusal.empty()) {
    Fail("both a proxy and a refusal", choice.proxy + " / " + choice.refusal);
  }
  if (choice.proxy.empty()) return 0;

  // A scheme other than https, or none at all, counts as plain http here.
  const bool https = target->scheme_id() == boost::urls::scheme::https;
  if (settings.cgi && !https) Fail("plain http through a proxy under CGI", choice.proxy);
  std::string_view host = target->encoded_host();
  // encoded_host keeps the brackets of an IPv6 literal, hence "[::1]".
  if (EqualsIgnoringCase(host, "localhost") || host.starts_with("127.") || host == "[::1]") {
    // "127.x" that is not an address (127.0.0.1.example) may use a proxy.
    if (host.starts_with("127.") && target->host_type() != boost::urls::host_type::ipv4) return 0;
    Fail("a loopback target through a proxy", target_text);
  }
  auto proxy = boost::urls::parse_uri(choice.proxy);
  if (!proxy || proxy->encoded_host().empty()) Fail("the proxy is not a URL with a host", choice.proxy);
  std::string_view scheme = proxy->scheme();
  // http and https may come in either case, but socks5h has to be in lower case: "SOCKS5H" is
  // reported.
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https") &&
      scheme != "socks5h") {
    Fail("a proxy scheme the transport must not get", choice.proxy);
  }
  return 0;
}
