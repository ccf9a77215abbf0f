#include "http/message_gateway.h"

#include <optional>
#include <string>

#include "http/form_encoding.h"
#include "http/http_exchange.h"
#include "util/log.h"
#include "http/redirect.h"
#include "http/request_url.h"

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

std::string SendError(boost::urls::url_view url, std::string_view cause) {
  return "Post " + Quote(DisplayUrl(url)) + ": " + std::string(cause);
}

}  // namespace

Submission::Submission(const Message& m, const ProxySettings& proxies,
                       std::string_view idempotency_key)
    : proxies_(&proxies),
      data_(EncodeForm({{"action", "send"},
                        {"from", m[kFrom]},
                        {"to", m[kTo]},
                        {"body", m[kMsgbody]},
                        {"msgqueueid", m[kMsgqueueid]},
                        {"context", m[kContext]},
                        {"channel", m[kChannel]},
                        {"astchan", m[kAstchan]},
                        {"branch", m[kBranch]}})) {
  const std::string_view apipass = m[kApipass], purl = m[kPurl];
  std::string error;
  if (!ParseUrl(std::string(purl) + std::string(kApiPath), &first_, &error)) {
    FailSend(error);
    return;
  }
  if (!IsValidFieldValue(apipass)) {
    FailSend(SendError(first_, "invalid header field value for \"Authorization\""));
    return;
  }
  authorization_ = "Authorization: Bearer " + std::string(apipass);
  if (!idempotency_key.empty()) {
    idempotency_ = "Idempotency-Key: " + std::string(idempotency_key);
  }
  request_.body = data_;
  current_ = first_;
  Prepare();
}

void Submission::Prepare() {
  if (std::string cause = UnsendableCause(current_); !cause.empty()) {
    FailSend(SendError(current_, cause));
    return;
  }
  ProxyChoice proxy = ChooseProxy(*proxies_, current_);
  if (!proxy.refusal.empty()) {
    FailSend(SendError(current_, proxy.refusal));
    return;
  }
  request_.url = TransportUrl(current_);
  request_.proxy = std::move(proxy.proxy);
  request_.headers = {"Content-Type: application/x-www-form-urlencoded",
                      "Accept-Encoding: gzip"};
  if (MaySendAuthorization(first_, current_)) request_.headers.push_back(authorization_);
  if (!referer_.empty()) request_.headers.push_back("Referer: " + referer_);
  if (!idempotency_.empty()) request_.headers.push_back(idempotency_);
}

void Submission::Replied(HttpReply reply) {
  ++sent_;
  end_.status = reply.status;
  end_.retry_after = std::move(reply.retry_after);
  end_.cut = std::move(reply.cut);
  if (!IsRedirect(reply.status) || reply.location.empty()) {
    Finish(SubmissionEnd::Kind::kReply, {"SUCCESS", std::move(reply.body)});
    return;
  }
  boost::urls::url next;
  if (std::string cause; !ResolveReference(current_, reply.location, &next, &cause)) {
    FailSend(SendError(current_, "failed to parse Location header " +
                                     Quote(reply.location) + ": " + cause));
    return;
  }
  if (sent_ == kMaxRequests) {
    FailSend("Post " + Quote(reply.location) + ": stopped after " +
             std::to_string(kMaxRequests) + " redirects");
    return;
  }
  if (!KeepsMethod(reply.status)) request_.post = false;
  referer_ = RefererFor(current_, next);
  current_ = std::move(next);
  Prepare();
}

void Submission::Failed(const HttpFailure& failure) {
  if (failure.stage == HttpFailure::Stage::kSend) {
    Finish(SubmissionEnd::Kind::kUnreachable, {"FAILURE", SendError(current_, failure.cause)});
  } else {
    Finish(SubmissionEnd::Kind::kReadFailed, {"FAILURE", failure.cause});
  }
}

void Submission::FailSend(std::string text) {
  Finish(SubmissionEnd::Kind::kUnsendable, {"FAILURE", std::move(text)});
}

void Submission::Finish(SubmissionEnd::Kind kind, Outcome outcome) {
  ended_ = true;
  end_.kind = kind;
  end_.outcome = std::move(outcome);
}

void LogEnd(const SubmissionEnd& end, std::string_view tag, const LogFields& fields) {
  switch (end.kind) {
    case SubmissionEnd::Kind::kReply:
      Log({end.outcome.text}, tag, fields);
      if (!end.cut.empty()) Log({"The reply body was cut:", end.cut}, tag);
      break;
    case SubmissionEnd::Kind::kUnsendable:
    case SubmissionEnd::Kind::kUnreachable:
      Log({"Error on response.\n[ERROR] -", end.outcome.text}, tag, fields);
      break;
    case SubmissionEnd::Kind::kReadFailed:
      Log({"Error while reading the response bytes:", end.outcome.text}, tag, fields);
      break;
  }
}

Outcome dorequest(std::string_view apipass, std::string_view purl,
                  std::string_view from, std::string_view to,
                  std::string_view msgbody, std::string_view msgqueueid,
                  std::string_view context, std::string_view channel,
                  std::string_view astchan, std::string_view branch) {
  const ProxySettings proxies = ProxySettings::FromEnvironment();
  Submission submission({apipass, purl, from, to, msgbody, msgqueueid, context,
                         channel, astchan, branch},
                        proxies);
  // Started only for a request that is really sent: a URL refused at once
  // costs no HTTP client.
  std::optional<HttpExchange> exchange;
  while (const HttpRequest* request = submission.request()) {
    if (!exchange) exchange.emplace();
    HttpReply reply;
    HttpFailure failure;
    if (exchange->Perform(*request, &reply, &failure)) {
      submission.Replied(std::move(reply));
    } else {
      submission.Failed(failure);
    }
  }
  LogEnd(submission.end(), {});
  return std::move(submission.end().outcome);
}

}  // namespace hollowmere
