// Joining the base URL with the API path, following a Location, and the
// texts built from URLs.
//
// Half the inputs put a recognisable password into the user information
// of the base URL ("http://user:<password>@..."), which no error text,
// shown URL, transport URL or Referer may ever hold. The other half take
// the base URL as it comes and check that the shown and transport forms
// keep the URL but drop what they must. Quote must give one printable
// line that reads back as its input.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/redirect.h"
#include "http/request_url.h"

namespace {

using namespace hollowmere;

constexpr std::string_view kApiPath = "/plugins/tarnwick/menu/api.php";
constexpr std::string_view kSecret = "Pw7zq5ecret";

void Fail(const char* what, std::string_view text) {
  fprintf(stderr, "request_url_fuzzer: %s\n%s\n", what, Quote(text).c_str());
  abort();
}

void CheckNoSecret(std::string_view text, const char* what) {
  if (text.find(kSecret) != std::string_view::npos) Fail(what, text);
}

// Printable ASCII only, so the text can't break a line or a terminal.
void CheckOneLine(std::string_view text, const char* what) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) Fail(what, text);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads Quote's output back; false when it is not in Quote's form.
bool Unquote(std::string_view quoted, std::string* out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '"') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i == inner.size()) return false;
    switch (inner[i]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'x': {
        if (i + 2 >= inner.size()) return false;
        int high = HexDigit(inner[i + 1]), low = HexDigit(inner[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high << 4 | low));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

void CheckQuote(std::string_view text) {
  std::string quoted = Quote(text);
  CheckOneLine(quoted, "Quote wrote a byte that is not printable");
  std::string back;
  if (!Unquote(quoted, &back) || back != text) Fail("Quote does not read back as its input", quoted);
}

bool SameTarget(boost::urls::url_view a, boost::urls::url_view b) {
  return a.encoded_host() == b.encoded_host() && a.port() == b.port() &&
         a.encoded_path() == b.encoded_path() && a.encoded_query() == b.encoded_query();
}

// For a URL that can be sent: `shown` must read back as `url` with at most
// its password changed to "***", and `sent`, which the transport parses
// afresh, as `url` without user information and fragment: the host the
// checks were made for must be the host the request goes to.
void CheckForms(boost::urls::url_view url, std::string_view shown, std::string_view sent) {
  auto transport = boost::urls::parse_uri_reference(sent);
  if (!transport) Fail("TransportUrl is not a URL", sent);
  if (!SameTarget(*transport, url)) Fail("TransportUrl reads back as another target", sent);
  if (transport->has_userinfo() || transport->has_fragment()) {
    Fail("TransportUrl kept user information or the fragment", sent);
  }
  auto display = boost::urls::parse_uri_reference(shown);
  if (!display) Fail("DisplayUrl is not a URL", shown);
  if (!SameTarget(*display, url) || display->encoded_fragment() != url.encoded_fragment() ||
      display->encoded_user() != url.encoded_user() ||
      display->has_password() != url.has_password() ||
      (url.has_password() && display->encoded_password() != "***")) {
    Fail("DisplayUrl changed more than the password", shown);
  }
}

bool IsSameOrSubdomain(std::string_view host, std::string_view parent) {
  return host == parent || (host.size() > parent.size() && host.ends_with(parent) &&
                            host[host.size() - parent.size() - 1] == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool with_secret = provider.ConsumeBool();
  std::string purl;
  if (with_secret) {
    // Any bytes up to the end of the user information.
    std::string password(kSecret);
    for (char c : provider.ConsumeRandomLengthString(40)) {
      if (c != '@' && c != '/' && c != '?' && c != '#') password.push_back(c);
    }
    purl = (provider.ConsumeBool() ? "https://user:" : "http://user:") + password + "@";
  }
  purl += provider.ConsumeRandomLengthString();
  const std::string location = provider.ConsumeRemainingBytesAsString();
  // The secret may turn up only where the password was put.
  if (with_secret && (purl.find(kSecret, 1 + purl.find(kSecret)) != std::string::npos ||
                      location.find(kSecret) != std::string::npos)) {
    return 0;
  }

  CheckQuote(purl);

  boost::urls::url url;
  std::string error;
  if (!ParseUrl(purl + std::string(kApiPath), &url, &error)) {
    CheckOneLine(error, "a parse error is not one printable line");
    if (with_secret) CheckNoSecret(error, "a parse error shows the password");
    return 0;
  }
  const std::string shown = DisplayUrl(url), sent = TransportUrl(url);
  const std::string unsendable = UnsendableCause(url);
  if (unsendable.empty()) CheckForms(url, shown, sent);
  if (with_secret) {
    CheckNoSecret(shown, "DisplayUrl shows the password");
    CheckNoSecret(sent, "TransportUrl holds the password");
    CheckNoSecret(unsendable, "UnsendableCause shows the password");
  }

  boost::urls::url next;
  std::string cause;
  if (!ResolveReference(url, location, &next, &cause)) {
    if (with_secret) CheckNoSecret(cause, "a Location error shows the password");
    return 0;
  }
  const std::string next_shown = DisplayUrl(next), next_sent = TransportUrl(next);
  const std::string referer = RefererFor(url, next);
  if (UnsendableCause(next).empty()) CheckForms(next, next_shown, next_sent);
  if (with_secret) {
    CheckNoSecret(next_shown, "DisplayUrl of a redirect shows the password");
    CheckNoSecret(next_sent, "TransportUrl of a redirect holds the password");
    CheckNoSecret(referer, "the Referer holds the password");
  }
  const bool https = url.scheme_id() == boost::urls::scheme::https;
  const bool next_https = next.scheme_id() == boost::urls::scheme::https;
  if (MaySendAuthorization(url, next) &&
      ((https && !next_https) || !IsSameOrSubdomain(next.encoded_host(), url.encoded_host()))) {
    Fail("the token may go to a host it must not reach", next.buffer());
  }
  if (https && !next_https && !referer.empty()) Fail("a Referer from https to http", referer);
  return 0;
}
