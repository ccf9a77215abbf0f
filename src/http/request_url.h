// The message API's URL: joining, checking, and showing it in error texts.
//
// The base URL from the dialplan and the API path are joined as plain
// text, so whatever path, query or fragment the base carries stays where
// the caller put it.
#ifndef HOLLOWMERE_REQUEST_URL_H_
#define HOLLOWMERE_REQUEST_URL_H_

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>

namespace hollowmere {

// Parses `text` as a URL reference. On failure returns false and sets
// `error` to: parse "<text>": <cause>, with a password in `text` shown as
// "***".
bool ParseUrl(std::string_view text, boost::urls::url* url, std::string* error);

// Why `url`, though the parser took it, must not be used; empty when it
// may. Other readers of the same text would see another host.
std::string MalformedCause(boost::urls::url_view url);

// Resolves `reference` (a Location value) against `base`. On failure
// returns false and sets `cause`.
bool ResolveReference(boost::urls::url_view base, std::string_view reference,
                      boost::urls::url* resolved, std::string* cause);

// Why the request can't be sent to `url` (no http or https scheme, no
// host), or empty when it can.
std::string UnsendableCause(boost::urls::url_view url);

// `url` as error texts show it: its password, if any, replaced by "***".
std::string DisplayUrl(boost::urls::url_view url);
// The same for `text`, whether or not it parses, so that a malformed URL
// never shows its password either: whatever stands between the first
// ":" and the last "@" of what looks like its authority is hidden.
std::string DisplayUrl(std::string_view text);

// `url` as handed to the transport: without user information, which must
// never turn into credentials, and without the fragment, which is not sent.
std::string TransportUrl(boost::urls::url_view url);

// `text` in double quotes, with `"` and `\` escaped and bytes that can't be
// printed written as escapes, so an error text is always one clean line.
std::string Quote(std::string_view text);

}  // namespace hollowmere

#endif  // HOLLOWMERE_REQUEST_URL_H_
