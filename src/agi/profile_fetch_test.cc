/*
 * Runs ProfileFetch against a scripted channel, with no Asterisk behind it. FetchFrom puts an
 * environment block and then one reply line through the same LineBuffer, and copies the outcome
 * into a Fetch. The tests change a few of Channel's default values and compare the result with
 * Sent, which builds the ten expected values, or with the text of a refusal. The time and the
 * separator are fixed, so the expected strings can be exact.
 */
#include "agi/profile_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hollowmere {
namespace {

// The reply is split at this text, so a test value must not contain it unless the split is meant
// to fail.
constexpr std::string_view kSeparator = "Q7x2Lm9Pz4Kd8Rw1";

// 2025-03-09 14:05:07.250000 UTC
const std::chrono::system_clock::time_point kNow(std::chrono::microseconds(1741529107250000));

// The second case is the epoch with an empty ID: the hyphen stays in front and the microseconds
// are still six zeros.
TEST(FallbackQueueId, IsTheUniqueIdAndTheUtcTimeToTheMicrosecond) {
  EXPECT_EQ(FallbackQueueId("1733900000.7", kNow), "1733900000.7-20250309140507250000");
  EXPECT_EQ(FallbackQueueId("", std::chrono::system_clock::time_point()),
            "-19700101000000000000");
}

// What the channel holds, in the order of the fetch.
struct Channel {
  // The default name is ASCII, so the sender goes out exactly as it stands here, although
  // from_header adds a port and a tag.
  std::string from = "\"Al\" <sip:al@pbx>";
  std::string to = "pjsip:1001@pbx";
  std::string body = "Hello";
  std::string call_id = "abc@pbx";
  // The length of "Hello"; a test that changes the body may leave it, as it counts only when the
  // body is empty.
  std::string content_length = "5";
  std::string from_header = "\"Al\" <sip:al@pbx:5060>;tag=9";
};

// Holds its own strings because the ProfileFetch and what it refers to are gone once FetchFrom
// returns. `message` stays empty unless the status is kReady.
struct Fetch {
  ProfileFetch::Status status;
  std::vector<std::string> message;
  std::string refusal;
  bool lost;
};

Fetch FetchFrom(const Channel& c) {
  // Profile takes the url before the token, while the message carries the token first, as Sent
  // shows.
  static const Profile profile{"https://crm.example.com", "s3cret", "pjsip", "main"};
  AgiEnvironment environment(AgiEnvironment::Framing::kNetwork);
  LineBuffer input;
  // The empty line at the end completes the block, so the environment is ready before the reply is
  // appended.
  input.Append("agi_network: yes\nagi_channel: Message/ast_msg_queue\n"
               "agi_uniqueid: 1733900000.7\nagi_context: messages\n\n");
  EXPECT_EQ(environment.Take(&input), AgiEnvironment::State::kComplete);
  ProfileFetch fetch(profile, environment, kNow, std::string(kSeparator));
  std::string s(kSeparator);
  // A separator follows each of the six values, the last one included, in the order of Channel's
  // fields.
  input.Append("200 result=1 (" + c.from + s + c.to + s + c.body + s + c.call_id + s +
               c.content_length + s + c.from_header + s + ")\n");
  // Braced initializers run from left to right, so Take has finished before refusal() and lost()
  // are read. Reordering Fetch's fields could break that.
  Fetch result{fetch.Take(&input), {}, fetch.refusal(), fetch.lost()};
  if (result.status == ProfileFetch::Status::kReady) {
    result.message.assign(fetch.message().begin(), fetch.message().end());
  }
  return result;
}

std::vector<std::string> Sent(std::string_view from, std::string_view body,
                              std::string_view queue_id = "abc@pbx") {
  return {"s3cret",       "https://crm.example.com", std::string(from),
          "pjsip:1001@pbx", std::string(body),       std::string(queue_id),
          "messages",     "pjsip",                   "Message/ast_msg_queue",
          "main"};
}

// Tries both sides of the limit: an empty body with a length of 1,023 is sent, one with 1,024 is
// refused and marked lost. A length that does not parse counts as none, so that body is sent.
TEST(ProfileFetch, SendsTheBodyUnlessPjsipDroppedIt) {
  const std::string most(ProfileFetch::kBodyLimit, 'b');
  struct Case {
    std::string body, content_length;
    std::optional<std::string> refusal;  // none: sent as it came
  } cases[] = {
      {most, "1023", std::nullopt},
      // Its trailing CR LF stripped: shorter than its length says.
      {"Bye", "7", std::nullopt},
      // Line breaks alone, 1,023 bytes or fewer: nothing else was sent.
      {"", "2", std::nullopt},
      {"", "1023", std::nullopt},
      {"", "1024",
       "Asterisk dropped the message's body of 1024 bytes, as it passes at most 1,023: not "
       "sent"},
      {"", "4000",
       "Asterisk dropped the message's body of 4000 bytes, as it passes at most 1,023: not "
       "sent"},
      // Another channel driver, or a length that is no number.
      {"", "", std::nullopt},
      {"", "1024 ", std::nullopt},
      {"", "99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    Channel channel;
    channel.body = c.body;
    channel.content_length = c.content_length;
    Fetch fetch = FetchFrom(channel);
    if (c.refusal) {
      EXPECT_EQ(fetch.status, ProfileFetch::Status::kRefused) << c.content_length;
      EXPECT_EQ(fetch.refusal, *c.refusal);
      EXPECT_TRUE(fetch.lost);
    } else {
      // This covers the status too: a refused message would leave the vector empty.
      EXPECT_EQ(fetch.message, Sent(channel.from, c.body)) << c.content_length;
    }
  }
}

// "ë" and "Ø" take two bytes each, so with the space between them the rewritten name holds five
// spaces. In the last case the names do match, "Zo" and two spaces against "Zoë", so only the
// header's length keeps the sender as it was.
TEST(ProfileFetch, TheSenderKeepsTheDisplayNameAsSent) {
  struct Case {
    std::string from, from_header, sent;
  } cases[] = {
      {"\"Zo     rsted\" <sip:100@pbx>", "\"Zoë Ørsted\" <sip:100@pbx>;tag=1",
       "\"Zoë Ørsted\" <sip:100@pbx>"},
      {"\"Alice\" <sip:alice@pbx>", "Alice <sip:alice@pbx:5060>;tag=1",
       "\"Alice\" <sip:alice@pbx>"},
      {"<sip:alice@pbx>", "", "<sip:alice@pbx>"},
      // A header that may have been cut gives no name.
      {"\"Zo  \" <sip:100@pbx>",
       "\"Zoë\" <sip:100@pbx>;x=" + std::string(MessageFetch::kValueLimit, 'x'),
       "\"Zo  \" <sip:100@pbx>"},
  };
  for (const Case& c : cases) {
    Channel channel;
    channel.from = c.from;
    channel.from_header = c.from_header;
    EXPECT_EQ(FetchFrom(channel).message, Sent(c.sent, "Hello")) << c.from_header;
  }
}

TEST(ProfileFetch, WithoutACallIdTheUniqueIdAndTheTimeStandIn) {
  Channel channel;
  channel.call_id = "";
  EXPECT_EQ(FetchFrom(channel).message,
            Sent(channel.from, "Hello", "1733900000.7-20250309140507250000"));
}

TEST(ProfileFetch, RefusesWhatItCanNotSend) {
  const std::string cut(MessageFetch::kValueLimit, 'x');
  // Changes one field and leaves the others at their defaults, so that a case can break only the
  // rule it is about.
  auto with = [](std::string Channel::*field, std::string value) {
    Channel channel;
    channel.*field = std::move(value);
    return channel;
  };
  // content_length is still "5" here; the refusal comes from the empty recipient and body.
  Channel empty;
  empty.to = empty.body = "";
  struct Case {
    Channel channel;
    std::string refusal;
  } cases[] = {
      {empty, "no message on this channel: its recipient and body are empty"},
      {with(&Channel::from, cut),
       "the message's sender is 4,095 bytes or longer, as much as Asterisk hands over, and may "
       "have been cut: not sent"},
      {with(&Channel::to, cut),
       "the message's recipient is 4,095 bytes or longer, as much as Asterisk hands over, and "
       "may have been cut: not sent"},
      {with(&Channel::body, cut),
       "the message's body is 4,095 bytes or longer, as much as Asterisk hands over, and may "
       "have been cut: not sent"},
      {with(&Channel::call_id, cut),
       "the message's Call-ID is 4,095 bytes or longer, as much as Asterisk hands over, and "
       "may have been cut: not sent"},
      {with(&Channel::body, "a" + std::string(kSeparator) + "b"),
       "the channel's reply could not be split into the message's values"},
  };
  // The last case has the separator inside the body, which makes seven of them instead of six; its
  // refusal text is the fetch's own failure, passed on unchanged.
  for (const Case& c : cases) {
    Fetch fetch = FetchFrom(c.channel);
    EXPECT_EQ(fetch.status, ProfileFetch::Status::kRefused) << c.refusal;
    EXPECT_EQ(fetch.refusal, c.refusal);
    // Only a body that Asterisk dropped counts as lost, and none of these is that.
    EXPECT_FALSE(fetch.lost);
  }
}

}  // namespace
}  // namespace hollowmere
