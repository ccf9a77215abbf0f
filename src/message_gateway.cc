#include "message_gateway.h"

#include <string>

#include "form_encoding.h"
#include "http_exchange.h"
#include "log.h"
#include "proxy_choice.h"
#include "redirect.h"
#include "request_url.h"

namespace hollowmere {
namespace {

constexpr std::string_view kApiPath = "/plugins/tarnwick/menu/api.php";

// Control characters other than tab can't stand in a header field value;
// sending one would split or corrupt the request.
bool IsValidFieldValue(std::string_view value) {
  // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and count as control
  // characters.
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
  boost::urls::url first;
  std::string error;
  if (!ParseUrl(std::string(purl) + std::string(kApiPath), &first, &error)) {
    return SendFailure(error);
  }
  if (!IsValidFieldValue(apipass)) {
    return SendFailure(
        SendError(first, "invalid header field value for \"Authorization\""));
  }
  const std::string authorization = "Authorization: Bearer " + std::string(apipass);
  const ProxySettings proxies = ProxySettings::FromEnvironment();
  HttpExchange exchange;
  HttpRequest request;
  request.body = data;
  boost::urls::url current = first;
  std::string referer;
  HttpReply reply;
  for (int sent = 0;;) {
    if (std::string cause = UnsendableCause(current); !cause.empty()) {
      return SendFailure(SendError(current, cause));
    }
    ProxyChoice proxy = ChooseProxy(proxies, current);
    if (!proxy.refusal.empty()) {
      return SendFailure(SendError(current, proxy.refusal));
    }
    request.url = TransportUrl(current);
    request.proxy = std::move(proxy.proxy);
    request.headers = {"Content-Type: application/x-www-form-urlencoded",
                       "Accept-Encoding: gzip"};
    if (MaySendAuthorization(first, current)) request.headers.push_back(authorization);
    if (!referer.empty()) request.headers.push_back("Referer: " + referer);

    HttpFailure failure;
    if (!exchange.Perform(request, &reply, &failure)) {
      if (failure.stage == HttpFailure::Stage::kSend) {
        return SendFailure(SendError(current, failure.cause));
      }
      Log({"Error while reading the response bytes:", failure.cause});
      return {"FAILURE", failure.cause};
    }
    ++sent;
    if (!IsRedirect(reply.status) || reply.location.empty()) break;

    boost::urls::url next;
    if (std::string cause; !ResolveReference(current, reply.location, &next, &cause)) {
      return SendFailure(SendError(
          current, "failed to parse Location header " + Quote(reply.location) + ": " + cause));
    }
    if (sent == kMaxRequests) {
      return SendFailure("Post " + Quote(reply.location) + ": stopped after " +
                         std::to_string(kMaxRequests) + " redirects");
    }
    if (!KeepsMethod(reply.status)) request.post = false;
    referer = RefererFor(current, next);
    current = std::move(next);
  }
  Log({reply.body});
  return {"SUCCESS", std::move(reply.body)};
}

}  // namespace hollowmere
