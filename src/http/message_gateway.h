// The message gateway client: hands one message to the web application's
// message API and says how that went.
//
// Every reply that arrives counts as success, whatever its status, and its
// body is the result text; every failure comes back as "FAILURE" with the
// error's text, and is logged. Nothing is retried.
//
// Submission is the whole decision logic as a plain object: the form, the
// token, which requests to send (redirects, the Authorization and Referer
// rules, the proxy for each) and the error texts. It sends nothing itself:
// a transport carries each request it hands out and hands back the reply
// or the failure, so a blocking program and an event loop share it.
#ifndef HOLLOWMERE_MESSAGE_GATEWAY_H_
#define HOLLOWMERE_MESSAGE_GATEWAY_H_

#include <array>
#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "http/http_message.h"
#include "util/log.h"
#include "util/outcome.h"
#include "http/proxy_choice.h"

namespace hollowmere {

// apipass, purl, from, to, msgbody, msgqueueid, context, channel, astchan,
// branch: the ten values of one message, in the order of the script's
// arguments. Read a value by its name, message[kPurl], never by a number.
using Message = std::array<std::string_view, 10>;
enum MessageField : size_t {
  kApipass, kPurl, kFrom, kTo, kMsgbody, kMsgqueueid, kContext, kChannel, kAstchan, kBranch
};

struct SubmissionEnd {
  // kReply: a reply arrived. kUnsendable: the request could not be built,
  // or a redirect could not be followed. kUnreachable: no whole reply
  // header came (name, connection, TLS, proxy or time). kReadFailed:
  // reading the reply body failed.
  enum class Kind { kReply, kUnsendable, kUnreachable, kReadFailed } kind = Kind::kReply;
  Outcome outcome;
  long status = 0;          // of the last reply, if any
  std::string retry_after;  // its Retry-After field, if any
  std::string cut;          // how its body was cut, if it was (HttpReply::cut)
};

class Submission {
 public:
  // `proxies` must outlive the submission. `idempotency_key`, when not
  // empty, goes with every request as its Idempotency-Key.
  Submission(const Message& message, const ProxySettings& proxies,
             std::string_view idempotency_key = {});
  Submission(const Submission&) = delete;
  Submission& operator=(const Submission&) = delete;

  // The request to send next, or nullptr once the submission has ended.
  const HttpRequest* request() const { return ended_ ? nullptr : &request_; }
  // What came of request().
  void Replied(HttpReply reply);
  void Failed(const HttpFailure& failure);

  // How it ended, once request() is nullptr.
  SubmissionEnd& end() { return end_; }

 private:
  void Prepare();
  void Finish(SubmissionEnd::Kind kind, Outcome outcome);
  void FailSend(std::string text);

  const ProxySettings* proxies_;
  std::string data_;
  std::string authorization_;
  std::string idempotency_;
  boost::urls::url first_;
  boost::urls::url current_;
  std::string referer_;
  int sent_ = 0;
  HttpRequest request_;
  bool ended_ = false;
  SubmissionEnd end_;
};

// Writes the log lines for how a submission ended: the reply body, or the
// failure with its text. `tag`, when not empty, names the session the
// lines belong to.
void LogEnd(const SubmissionEnd& end, std::string_view tag, const LogFields& fields = {});

// Posts the message form to `purl` followed by the API path, with `apipass`
// as the bearer token, waits for the outcome and logs it.
Outcome dorequest(std::string_view apipass, std::string_view purl,
                  std::string_view from, std::string_view to,
                  std::string_view msgbody, std::string_view msgqueueid,
                  std::string_view context, std::string_view channel,
                  std::string_view astchan, std::string_view branch);

}  // namespace hollowmere

#endif  // HOLLOWMERE_MESSAGE_GATEWAY_H_
