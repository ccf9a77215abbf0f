// The redirect policy: which replies lead to a further request, and what
// that request may carry.
//
// libcurl is told to follow nothing, so that these decisions, the token's
// above all, are made here and nowhere else.
#ifndef HOLLOWMERE_REDIRECT_H_
#define HOLLOWMERE_REDIRECT_H_

#include <boost/url/url_view.hpp>

#include <string>

namespace hollowmere {

// At most this many requests are sent for one submission.
constexpr int kMaxRequests = 10;

// 301, 302, 303, 307 and 308 redirect; others are final replies.
bool IsRedirect(long status);

// 307 and 308 repeat the request as it was; 301, 302 and 303 turn it into
// a GET without body.
bool KeepsMethod(long status);

// Whether the bearer token may go to `next` in a submission that began at
// `first`: only to the same origin, that is the same scheme, the same host
// (compared as written) and the same port, a scheme's default port and no
// port being the same. Another port or scheme may be another service.
bool MaySendAuthorization(boost::urls::url_view first,
                          boost::urls::url_view next);

// The Referer for going from `previous` to `next`: `previous` without its
// user information and fragment, or empty when going from https to http.
std::string RefererFor(boost::urls::url_view previous,
                       boost::urls::url_view next);

}  // namespace hollowmere

#endif  // HOLLOWMERE_REDIRECT_H_
