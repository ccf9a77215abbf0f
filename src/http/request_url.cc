#include "http/request_url.h"

#include <boost/url/parse.hpp>
#include <stdio.h>

namespace hollowmere {

std::string MalformedCause(boost::urls::url_view url) {
  // The parser takes "http://a@b@c/" for host b and path "@c/", which is
  // no path after a host; libcurl reads the same text as host c. Refused,
  // or the checks made for one host would send the request to another.
  if (url.has_authority() && !url.encoded_path().empty() &&
      !url.encoded_path().starts_with('/')) {
    return "the path after the host does not start with \"/\"";
  }
  return "";
}

bool ParseUrl(std::string_view text, boost::urls::url* url,
              std::string* error) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    *error = "parse " + Quote(DisplayUrl(text)) + ": " +
             parsed.error().message();
    return false;
  }
  if (std::string cause = MalformedCause(*parsed); !cause.empty()) {
    *error = "parse " + Quote(DisplayUrl(text)) + ": " + cause;
    return false;
  }
  *url = *parsed;
  return true;
}

bool ResolveReference(boost::urls::url_view base, std::string_view reference,
                      boost::urls::url* resolved, std::string* cause) {
  auto parsed = boost::urls::parse_uri_reference(reference);
  if (!parsed) {
    *cause = parsed.error().message();
    return false;
  }
  if (*cause = MalformedCause(*parsed); !cause->empty()) return false;
  if (auto result = boost::urls::resolve(base, *parsed, *resolved); !result) {
    *cause = result.error().message();
    return false;
  }
  return true;
}

std::string UnsendableCause(boost::urls::url_view url) {
  auto id = url.scheme_id();
  if (id != boost::urls::scheme::http && id != boost::urls::scheme::https) {
    return "unsupported protocol scheme " + Quote(url.scheme());
  }
  if (url.encoded_host().empty()) return "no host in request URL";
  return "";
}

std::string DisplayUrl(std::string_view text) {
  size_t authority = text.find("//");
  if (authority == std::string_view::npos) return std::string(text);
  authority += 2;
  size_t end = text.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.rfind('@', end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(text);
  size_t colon = text.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" +
         std::string(text.substr(at));
}

std::string DisplayUrl(boost::urls::url_view url) {
  if (!url.has_password()) return std::string(url.buffer());
  boost::urls::url shown(url);
  shown.set_encoded_password("***");
  return std::string(shown.buffer());
}

std::string TransportUrl(boost::urls::url_view url) {
  boost::urls::url sent(url);
  sent.remove_userinfo();
  sent.remove_fragment();
  return std::string(sent.buffer());
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char escape[5];
          snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace hollowmere
