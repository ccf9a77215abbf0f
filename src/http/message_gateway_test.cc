#include "http/message_gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace hollowmere {
namespace {

const Message kMessage = {"tok", "http://api.example.test", "100", "1001", "hi there",
                          "7", "sms", "pjsip", "PJSIP/1", "main"};

bool HasHeader(const HttpRequest& request, std::string_view field) {
  return std::find(request.headers.begin(), request.headers.end(), field) !=
         request.headers.end();
}

HttpReply Redirect(long status, std::string location) {
  HttpReply reply;
  reply.status = status;
  reply.location = std::move(location);
  return reply;
}

TEST(Submission, FollowsRedirectsWithTheRulesOfEachHop) {
  ProxySettings direct;
  Submission submission(kMessage, direct);
  const HttpRequest* request = submission.request();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->url, "http://api.example.test/plugins/tarnwick/menu/api.php");
  EXPECT_TRUE(request->post);
  EXPECT_EQ(request->body,
            "action=send&astchan=PJSIP%2F1&body=hi+there&branch=main&channel=pjsip"
            "&context=sms&from=100&msgqueueid=7&to=1001");
  EXPECT_TRUE(HasHeader(*request, "Authorization: Bearer tok"));

  submission.Replied(Redirect(307, "http://api.example.test/v2"));
  request = submission.request();
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->post);
  EXPECT_TRUE(HasHeader(*request, "Authorization: Bearer tok"));
  EXPECT_TRUE(HasHeader(*request, "Referer: http://api.example.test/plugins/tarnwick/menu/api.php"));

  submission.Replied(Redirect(302, "http://elsewhere.test/x"));
  request = submission.request();
  ASSERT_NE(request, nullptr);
  EXPECT_FALSE(request->post);
  EXPECT_TRUE(HasHeader(*request, "Content-Type: application/x-www-form-urlencoded"));
  EXPECT_FALSE(HasHeader(*request, "Authorization: Bearer tok"));

  HttpReply final_reply;
  final_reply.status = 500;
  final_reply.body = "server trouble";
  submission.Replied(std::move(final_reply));
  EXPECT_EQ(submission.request(), nullptr);
  EXPECT_EQ(submission.end().kind, SubmissionEnd::Kind::kReply);
  EXPECT_EQ(submission.end().outcome.status, "SUCCESS");
  EXPECT_EQ(submission.end().outcome.text, "server trouble");
}

TEST(Submission, TurnsEveryFailureIntoItsText) {
  ProxySettings direct;
  struct Case {
    Message message;
    int redirects;                 // 302s answered before the failure
    std::optional<HttpFailure> failure;  // none: the redirects alone end it
    SubmissionEnd::Kind kind;
    std::string text;
  } cases[] = {
      {{"tok", "http://u:pw@[::1", "", "", "", "", "", "", "", ""}, 0, {},
       SubmissionEnd::Kind::kUnsendable,
       "parse \"http://u:***@[::1/plugins/tarnwick/menu/api.php\": "},
      {{"to\nk", "http://h", "", "", "", "", "", "", "", ""}, 0, {},
       SubmissionEnd::Kind::kUnsendable,
       "Post \"http://h/plugins/tarnwick/menu/api.php\": invalid header field value for "
       "\"Authorization\""},
      {kMessage, 0, HttpFailure{HttpFailure::Stage::kSend, "Could not resolve host"},
       SubmissionEnd::Kind::kUnreachable,
       "Post \"http://api.example.test/plugins/tarnwick/menu/api.php\": Could not resolve host"},
      {kMessage, 1, HttpFailure{HttpFailure::Stage::kRead, "transfer closed"},
       SubmissionEnd::Kind::kReadFailed, "transfer closed"},
      {kMessage, 10, {}, SubmissionEnd::Kind::kUnsendable,
       "Post \"/hop\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    Submission submission(c.message, direct);
    for (int i = 0; i < c.redirects && submission.request() != nullptr; ++i) {
      submission.Replied(Redirect(302, "/hop"));
    }
    if (c.failure) {
      ASSERT_NE(submission.request(), nullptr);
      submission.Failed(*c.failure);
    }
    EXPECT_EQ(submission.request(), nullptr) << c.text;
    EXPECT_EQ(submission.end().kind, c.kind) << c.text;
    EXPECT_EQ(submission.end().outcome.status, "FAILURE");
    EXPECT_TRUE(submission.end().outcome.text.starts_with(c.text))
        << submission.end().outcome.text;
  }
}

TEST(Submission, SendsItsIdempotencyKeyOnEveryRequestAndKeepsTheLastStatus) {
  ProxySettings direct;
  auto key_lines = [](const HttpRequest& request) {
    return std::count(request.headers.begin(), request.headers.end(),
                      "Idempotency-Key: 0123456789abcdef0123456789abcdef");
  };
  Submission plain(kMessage, direct);
  EXPECT_EQ(key_lines(*plain.request()), 0);

  Submission keyed(kMessage, direct, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(key_lines(*keyed.request()), 1);
  keyed.Replied(Redirect(307, "/again"));
  ASSERT_NE(keyed.request(), nullptr);
  EXPECT_EQ(key_lines(*keyed.request()), 1);
  HttpReply busy;
  busy.status = 503;
  busy.retry_after = "30";
  keyed.Replied(std::move(busy));
  EXPECT_EQ(keyed.end().kind, SubmissionEnd::Kind::kReply);
  EXPECT_EQ(keyed.end().status, 503);
  EXPECT_EQ(keyed.end().retry_after, "30");
}

}  // namespace
}  // namespace hollowmere
