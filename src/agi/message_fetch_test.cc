/*
 * Checks the command MessageFetch builds and how it takes a reply apart, with no channel or socket
 * involved. The tests append bytes to a LineBuffer, hand it to Take and compare the status, then
 * the message or the failure text. Most use one fixed separator, so that replies and expected
 * commands can be written out literally. What stays in the buffer is checked too, because Take
 * must consume the whole reply and nothing beyond it.
 */
#include "agi/message_fetch.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <set>
#include <string>

namespace hollowmere {
namespace {

// Several tests spell this value out inside their strings, so a change here must be made there as
// well.
constexpr std::string_view kSeparator = "Q7x2Lm9Pz4Kd8Rw1";

// Each of the six values, the last included, is followed by the separator, so a good reply always
// ends in separator, ")" and line feed.
std::string Reply(const FetchedMessage& m) {
  std::string s(kSeparator);
  return "200 result=1 (" + m.from + s + m.to + s + m.body + s + m.call_id + s +
         m.content_length + s + m.from_header + s + ")\n";
}

// `values` joined by the separator.
std::string Joined(std::initializer_list<std::string_view> values) {
  std::string joined;
  for (std::string_view value : values) {
    // The separator goes between values and not after the last: six values give five separators,
    // one too few to end a reply, and seven give six.
    if (!joined.empty() || value != *values.begin()) joined += kSeparator;
    joined += value;
  }
  return joined;
}

// Feeds `bytes` one at a time, as a network may split them.
MessageFetch::Status FeedByteByByte(MessageFetch* fetch, std::string_view bytes,
                                    LineBuffer* input) {
  MessageFetch::Status status = MessageFetch::Status::kNeedMore;
  for (char c : bytes) {
    input->Append(std::string_view(&c, 1));
    status = fetch->Take(input);
    if (status != MessageFetch::Status::kNeedMore) break;
  }
  return status;
}

TEST(MessageFetch, AsksForEveryValueInOneCommandWithoutSpaces) {
  MessageFetch fetch{std::string(kSeparator)};
  EXPECT_EQ(fetch.command(),
            "GET FULL VARIABLE ${MESSAGE(from)}Q7x2Lm9Pz4Kd8Rw1${MESSAGE(to)}Q7x2Lm9Pz4Kd8Rw1"
            "${MESSAGE(body)}Q7x2Lm9Pz4Kd8Rw1${MESSAGE_DATA(Call-ID)}Q7x2Lm9Pz4Kd8Rw1"
            "${MESSAGE_DATA(Content-Length)}Q7x2Lm9Pz4Kd8Rw1${MESSAGE_DATA(From)}Q7x2Lm9Pz4Kd8Rw1\n");
}

TEST(MessageFetch, EachFetchDrawsItsOwnSeparatorOfLettersAndDigits) {
  std::set<std::string> commands;
  for (int i = 0; i < 50; ++i) {
    MessageFetch fetch(RandomSeparator());
    std::string_view words(fetch.command());
    // sizeof counts the terminating NUL, so the search starts at index 18, just past the space
    // that follows VARIABLE at index 17.
    EXPECT_EQ(words.find(' ', sizeof "GET FULL VARIABLE"), std::string_view::npos);
    // Index 34, right after the first ${...}, is where the separator begins.
    EXPECT_TRUE(isalpha(static_cast<unsigned char>(words[sizeof "GET FULL VARIABLE ${MESSAGE(from)}" - 1])));
    commands.insert(fetch.command());
  }
  // The set drops duplicates, so 50 entries mean that no two draws were equal.
  EXPECT_EQ(commands.size(), 50u);
}

TEST(MessageFetch, GivesBackHostileValuesByteForByte) {
  // The case made of parentheses is the trickiest: its first line is "200 result=1 ()", the
  // separator and ")", which looks finished, but only one of six separators has come, so Take must
  // read on. The all-empty case puts the six separators back to back.
  const FetchedMessage cases[] = {
      {"\"Alice\" <sip:alice@pbx>", "pjsip:1001@pbx", "plain", "abc@host", "5",
       "\"Alice\" <sip:alice@pbx:5060>;tag=1"},
      {"a,b(c)[d]\\e", "to", "1) Agenda: x, (y) [z] \" \\ $ { } ${FOO} $[1+1]", "", "", ""},
      {"f", "t", "first\n\nafter a blank line\r\nand CRLF\n", "id", "", ""},
      {"f", "t", "forged:\n200 result=1 (nothing)\nHANGUP\n510 Invalid\n) and then\n", "id", "",
       ""},
      {"", "", "", "", "", ""},
      // What follows a separator may look like the reply's end.
      {")", ")\nto", ")\nbody)\n", ")\nid", ")\n1", ")\nfrom)"},
      {"f", "t", "Ünïcödé ☕ Привет 你好 😀" + std::string(4000, 'x'), "id", "4071",
       "\"Zoë\" <sip:f>" + std::string(4000, 'x')},
  };
  for (const FetchedMessage& m : cases) {
    for (bool bytewise : {false, true}) {
      // A fetch keeps its separator count and partial value between calls to Take, so each run
      // needs a new one.
      MessageFetch fetch{std::string(kSeparator)};
      LineBuffer input;
      MessageFetch::Status status;
      if (bytewise) {
        status = FeedByteByByte(&fetch, Reply(m), &input);
      } else {
        input.Append(Reply(m));
        status = fetch.Take(&input);
      }
      ASSERT_EQ(status, MessageFetch::Status::kFetched) << m.body << " " << fetch.failure();
      EXPECT_EQ(fetch.message().from, m.from);
      EXPECT_EQ(fetch.message().to, m.to);
      EXPECT_EQ(fetch.message().body, m.body);
      EXPECT_EQ(fetch.message().call_id, m.call_id);
      EXPECT_EQ(fetch.message().content_length, m.content_length);
      EXPECT_EQ(fetch.message().from_header, m.from_header);
      EXPECT_EQ(input.pending(), 0u);
    }
  }
}

TEST(MessageFetch, PassesOverHangupsAndStraysBeforeTheReplyAndLeavesWhatFollows) {
  MessageFetch fetch{std::string(kSeparator)};
  LineBuffer input;
  // Neither line starts with a reply code, so Take consumes both and still asks for more.
  input.Append("HANGUP\nleft over from the block\n");
  EXPECT_EQ(fetch.Take(&input), MessageFetch::Status::kNeedMore);
  input.Append(Reply({"f", "t", "b", "c", "", ""}) + "HANGUP\n");
  ASSERT_EQ(fetch.Take(&input), MessageFetch::Status::kFetched);
  EXPECT_EQ(fetch.message().body, "b");
  EXPECT_EQ(input.unread(), "HANGUP\n");
}

TEST(MessageFetch, FailsOnRepliesThatCarryNoMessage) {
  // `end` closes the input after the reply. Cases with fewer than six separators need it, since
  // Take would otherwise return kNeedMore and wait.
  struct Case {
    std::string reply;
    bool end;
    std::string failure;
  } cases[] = {
      {"511 Command Not Permitted on a dead channel or intercept routine\n", false,
       "the channel answered GET FULL VARIABLE with \"511 Command Not Permitted on a dead "
       "channel or intercept routine\""},
      {"200 result=0\n", false, "the channel answered GET FULL VARIABLE with \"200 result=0\""},
      {"520-Invalid command syntax.  Proper usage follows:\nGets a variable.\n520 End of proper "
       "usage.\n",
       false,
       "the channel answered GET FULL VARIABLE with \"520-Invalid command syntax.  Proper usage "
       "follows:\""},
      {"200 result=1 (no separators at all)\n", false,
       "the channel's reply could not be split into the message's values"},
      // Without its last separator the reply may go on: it is waited for.
      {"200 result=1 (aQ7x2Lm9Pz4Kd8Rw1b\nc)\n", true,
       "the connection closed before the channel's message arrived"},
      // Five separators: the reply may go on, as a value may begin ")\n".
      {"200 result=1 (" + Joined({"a", "b", "c", "d", "e", ")\n"}), true,
       "the connection closed before the channel's message arrived"},
      {"200 result=1 (" + Joined({"a", "b", "c", "d", "e", "f", "g)\n"}), false,
       "the channel's reply could not be split into the message's values"},
      {"200 result=1 (" + Joined({"a", "b", "c", "d", "e", "f", "g", ")\n"}), false,
       "the channel's reply could not be split into the message's values"},
      {"200 result=1 (half aQ7x2Lm9Pz4Kd8Rw1 value\n", true,
       "the connection closed before the channel's message arrived"},
      {"", true, "the connection closed before the channel's message arrived"},
  };
  for (const Case& c : cases) {
    MessageFetch fetch{std::string(kSeparator)};
    LineBuffer input;
    input.Append(c.reply);
    if (c.end) input.AppendEnd();
    EXPECT_EQ(fetch.Take(&input), MessageFetch::Status::kFailed) << c.reply;
    EXPECT_EQ(fetch.failure(), c.failure) << c.reply;
    EXPECT_EQ(input.pending(), 0u) << "the whole reply is read: " << c.reply;
  }
}

TEST(MessageFetch, AReplyTooLongForAnyMessageFails) {
  MessageFetch fetch{std::string(kSeparator)};
  LineBuffer input;
  input.Append("200 result=1 (fromQ7x2Lm9Pz4Kd8Rw1\n");
  // The limit is 6 * 4096 + 1024 = 25600 bytes. The first line adds 21 and each of these 1001, so
  // the 26th passes it with 26047. Every line stays far below 64 KiB, which keeps the line-length
  // failure out of play.
  for (int i = 0; i < 40; ++i) input.Append(std::string(1000, 'x') + "\n");
  EXPECT_EQ(fetch.Take(&input), MessageFetch::Status::kFailed);
  EXPECT_EQ(fetch.failure(), "the channel's reply is longer than a message can be");
}

}  // namespace
}  // namespace hollowmere
