#include "message_gateway.h"

#include <string>

#include "form_encoding.h"
#include "http_exchange.h"
#include "log.h"
#include "request_url.h"

namespace hollowmere {
namespace {

constexpr std::string_view kApiPath = "/plugins/tarnwick/menu/api.php";

// Control characters other than tab can't stand in a header field value;
// sending one would split or corrupt the request.
bool IsValidFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Outcome SendFailure(const std::string& text) {
  Log({"Error on response.\n[ERROR] -", text});
  return {"FAILURE", text};
}

std::string SendError(boost::urls::url_view url, std::string_view cause) {
  return "Post " + Quote(DisplayUrl(url)) + ": " + std::string(cause);
}

}  // namespace

Outcome dorequest(std::string_view apipass, std::string_view purl,
                  std::string_view from, std::string_view to,
                  std::string_view msgbody, std::string_view msgqueueid,
                  std::string_view context, std::string_view channel,
                  std::string_view astchan, std::string_view branch) {
  const std::string data = EncodeForm({{"action", "send"},
                                       {"from", from},
                                       {"to", to},
                                       {"body", msgbody},
                                       {"msgqueueid", msgqueueid},
                                       {"context", context},
                                       {"channel", channel},
                                       {"astchan", astchan},
                                       {"branch", branch}});
  boost::urls::url url;
  std::string error;
  if (!ParseUrl(std::string(purl) + std::string(kApiPath), &url, &error)) {
    return SendFailure(error);
  }
  if (std::string cause = UnsendableCause(url); !cause.empty()) {
    return SendFailure(SendError(url, cause));
  }
  if (!IsValidFieldValue(apipass)) {
    return SendFailure(
        SendError(url, "invalid header field value for \"Authorization\""));
  }

  HttpRequest request;
  request.url = TransportUrl(url);
  request.body = data;
  request.headers = {"Authorization: Bearer " + std::string(apipass),
                     "Content-Type: application/x-www-form-urlencoded",
                     "Accept-Encoding: gzip"};
  HttpExchange exchange;
  HttpReply reply;
  HttpFailure failure;
  if (!exchange.Perform(request, &reply, &failure)) {
    if (failure.stage == HttpFailure::Stage::kSend) {
      return SendFailure(SendError(url, failure.cause));
    }
    Log({"Error while reading the response bytes:", failure.cause});
    return {"FAILURE", failure.cause};
  }
  Log({reply.body});
  return {"SUCCESS", std::move(reply.body)};
}

}  // namespace hollowmere
