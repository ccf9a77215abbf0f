// The message gateway client: hands one message to the web application's
// message API and says how that went.
//
// Every reply that arrives counts as success, whatever its status, and its
// body is the result text; every failure comes back as "FAILURE" with the
// error's text, and is logged. Nothing is retried.
#ifndef HOLLOWMERE_MESSAGE_GATEWAY_H_
#define HOLLOWMERE_MESSAGE_GATEWAY_H_

#include <string_view>

#include "outcome.h"

namespace hollowmere {

// Posts the message form to `purl` followed by the API path, with `apipass`
// as the bearer token.
Outcome dorequest(std::string_view apipass, std::string_view purl,
                  std::string_view from, std::string_view to,
                  std::string_view msgbody, std::string_view msgqueueid,
                  std::string_view context, std::string_view channel,
                  std::string_view astchan, std::string_view branch);

}  // namespace hollowmere

#endif  // HOLLOWMERE_MESSAGE_GATEWAY_H_
