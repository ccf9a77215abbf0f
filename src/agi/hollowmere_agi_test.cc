/*
 * Drives whole sessions from the first byte of the environment block to the end step, both ways
 * the script can run. RunWith goes through RunScript with real file descriptors and a recording
 * submission. RunSession plays the host and the event loop for FastAGI: it feeds the input in
 * pieces, answers each command with the next prepared text, and moves a simulated clock to the
 * named deadline when the host has nothing left to say, so no test really waits. Some tests call
 * the Script's methods themselves where the state between two steps matters.
 */
#include "agi/hollowmere_agi.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "util/test_input.h"

namespace hollowmere {
namespace {

TEST(NormaliseRecipient, KeepsTheUserPartOfAUri) {
  // The cut is made at the first colon, so `sip:a:b@host` keeps `a:b`. An empty user part gives an
  // empty recipient rather than the whole URI.
  struct Case {
    std::string_view received, passed;
  } cases[] = {
      {"sip:1001@host:5060", "1001"}, {"sip:1001", "1001"},
      {"tel:+123", "+123"},           {"1001@host", "1001@host"},
      {"1001", "1001"},               {"sip:", ""},
      {"sip:@host", ""},              {"sip:a:b@host", "a:b"},
      {"1001@host:5060", "5060"},     {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormaliseRecipient(c.received), c.passed) << c.received;
  }
}

// Submit is a plain function pointer and can't carry state, so the recorded call lives in a
// global. RunWith clears it first, and an empty vector afterwards means that nothing was
// submitted.
std::vector<std::string> submitted;

Outcome RecordingSubmit(std::string_view a, std::string_view b,
                        std::string_view c, std::string_view d,
                        std::string_view e, std::string_view f,
                        std::string_view g, std::string_view h,
                        std::string_view i, std::string_view j) {
  submitted = {std::string(a), std::string(b), std::string(c), std::string(d),
               std::string(e), std::string(f), std::string(g), std::string(h),
               std::string(i), std::string(j)};
  // The text holds a space and double quotes, so the RESULT command has to be quoted and escaped
  // on its way out.
  return {"SUCCESS", "{\"id\": 7}"};
}

struct ScriptRun {
  int status;
  std::string written;
};

// Runs the script over a pipe's framing with `input_bytes` as all the host will ever say, and
// returns the exit status and everything written.
ScriptRun RunWith(std::vector<const char*> args, std::string_view input_bytes) {
  submitted.clear();
  TestInput input(input_bytes);
  // An in-memory file takes any amount of output without a reader, where a pipe could fill up and
  // block the script.
  int out = memfd_create("test-output", 0);
  ScriptRun run{RunScript(args, input.fd(), out, RecordingSubmit), ""};
  // The script's writes left the shared offset at the end of the file.
  lseek(out, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
    run.written.append(buffer, static_cast<size_t>(n));
  }
  close(out);
  return run;
}

// A block of one line, closed by the empty line, then one reply for each of the two commands.
constexpr std::string_view kHost = "agi_request: x\n\n200 result=1\n200 result=1\n";

TEST(RunScript, SubmitsTheFirstTenArgumentsWithTheRecipientReduced) {
  // The eleventh argument must not reach the submission, and `sip:200@pbx` must arrive as `200`.
  ScriptRun run = RunWith({"tok", "http://h", "100", "sip:200@pbx", "hi", "7", "sms",
                     "pjsip", "PJSIP/1", "main", "ignored"},
                    kHost);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(submitted, (std::vector<std::string>{"tok", "http://h", "100", "200",
                                                 "hi", "7", "sms", "pjsip",
                                                 "PJSIP/1", "main"}));
  EXPECT_EQ(run.written,
            "SET VARIABLE CHANNEL_RESULT SUCCESS\n"
            "SET VARIABLE RESULT \"{\\\"id\\\": 7}\"\n");
}

TEST(RunScript, RefusesFewerThanTenArgumentsWithoutSubmitting) {
  std::vector<const char*> args;
  for (int count = 0; count < 10; ++count) {
    ScriptRun run = RunWith(args, kHost);
    // A refusal is a result, not a failure to run, so the status stays 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(run.written,
              "SET VARIABLE CHANNEL_RESULT FAILURE\n"
              "SET VARIABLE RESULT \"Not enough arguments provided\"\n");
    // Added after the run, so that each round passes exactly `count` arguments, from 0 to 9.
    args.push_back("x");
  }
}

TEST(RunScript, AnUnreadableEnvironmentEndsSilentlyWithStatusOne) {
  // 70000 bytes without a line feed are over the 64 KiB (65536 bytes) a line may have. Over a pipe
  // the status alone tells of it; the `failure` line belongs to FastAGI.
  ScriptRun run = RunWith({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                    std::string(70000, 'x') + "\n\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(run.written, "");
}

TEST(RunScript, AReadErrorLeavesTheEnvironmentUnreadable) {
  submitted.clear();
  // Reading from descriptor -1 fails at once with an error other than EINTR, which reaches the
  // script through ReceiveError.
  EXPECT_EQ(RunScript(std::vector<const char*>(10, "x"), -1, -1, RecordingSubmit), 1);
  EXPECT_TRUE(submitted.empty());
}

// A FastAGI session driven to its end, against a host that writes
// `host[0]` (the block) at once and `host[i]` after the i-th command, each
// in pieces of `piece` bytes whenever the script waits for input. Once the
// host has nothing more to say, the clock moves on to the deadline the
// script named.
struct Session {
  std::string written;
  std::vector<std::string> submitted;
  std::string problem;
  bool error = false;
  // Simulated time: the sum of the waits that ran to their deadline, and zero if the host's input
  // always sufficed.
  Script::Clock::duration took;
  bool ended_by_limit = false;
};

// The separator of every message fetch.
std::string TestSeparator() { return "Q7x2Lm9Pz4Kd8Rw1"; }

// `text` with each "{S}" replaced by the separator.
std::string WithSeparator(std::string text) {
  // Ends because the separator itself holds no `{S}`.
  for (size_t at; (at = text.find("{S}")) != std::string::npos;) {
    text.replace(at, 3, TestSeparator());
  }
  return text;
}

// Fixes the time that goes into a generated queue id, so the expected id can be written out in
// full.
std::chrono::system_clock::time_point FixedWallClock() {
  // 2025-03-09 14:05:07.250000 UTC
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1741529107250000));
}

// A host's reply is written with "{S}" standing for the separator.
Session RunSession(std::vector<std::string> host, size_t piece = 1 << 20,
                   std::shared_ptr<const ProfileDirectory> profiles = nullptr) {
  const Script::Clock::time_point start{};
  Script::Clock::time_point now = start;
  Script script(start, std::move(profiles), &FixedWallClock, &TestSeparator);
  Session session;
  // The number of commands written so far, which is also the index of the host text that answers
  // the latest one.
  size_t answered = 0;
  // Points into `host`, which is taken by value and so lives as long as the session.
  std::string_view pending = host[0];
  for (;;) {
    Script::Step step = script.Next(now);
    switch (step.kind) {
      case Script::Step::Kind::kRead:
        if (!pending.empty()) {
          script.Receive(pending.substr(0, piece));
          // substr stops at the end by itself, but remove_prefix must not be given more than is
          // left.
          pending.remove_prefix(std::min(piece, pending.size()));
        } else {
          // Without a deadline the script would wait for ever on a silent host.
          EXPECT_NE(step.deadline, Script::Clock::time_point::max());
          now = step.deadline;
          script.Expire(now);
        }
        break;
      case Script::Step::Kind::kWrite:
        session.written.append(step.bytes);
        script.Written(true);
        if (++answered < host.size()) {
          host[answered] = WithSeparator(host[answered]);
          // Set after the separator has been filled in, since that replaces the string the view
          // points to. With no text left, `pending` stays as it is and the next wait runs into its
          // deadline.
          pending = host[answered];
        }
        break;
      case Script::Step::Kind::kSubmit:
        session.submitted.assign(script.message().begin(), script.message().end());
        script.Submitted({"SUCCESS", "queued"});
        break;
      case Script::Step::Kind::kEnd:
        // Copied, as the step's view points into the script, which is gone after the return.
        session.problem = step.problem;
        session.error = step.error;
        session.took = now - start;
        session.ended_by_limit = script.ended_by_limit();
        return session;
    }
  }
}

// Builds a FastAGI block with the first `count` arguments, at most 11, the number of values
// listed. `body` goes in raw as argument 5, so line feeds in it spread over several lines of the
// block, just as a sender's text would.
std::string Block(int count, std::string_view body = "hi") {
  std::string block = "agi_network: yes\nagi_request: agi://127.0.0.1/hollowmere\n"
                      "agi_uniqueid: 1700000000.1\n";
  const std::string_view values[] = {"tok", "http://h", "100", "sip:200@pbx", body,
                                     "7", "sms", "pjsip", "PJSIP/1", "main", "extra"};
  for (int i = 0; i < count; ++i) {
    block += "agi_arg_" + std::to_string(i + 1) + ": " + std::string(values[i]) + "\n";
  }
  return block + "\n";
}

// `queued` needs no quotes, so the RESULT value stands bare.
constexpr std::string_view kReported =
    "SET VARIABLE CHANNEL_RESULT SUCCESS\nSET VARIABLE RESULT queued\n";

TEST(Script, OverFastAgiTakesTheArgumentsFromTheBlock) {
  const std::string body = "line one\n\nline three";
  // One byte at a time, pieces that straddle line ends, and everything at once must all read the
  // same. The empty line inside the body must not end the block.
  for (size_t piece : {1, 7, 1 << 20}) {
    Session s = RunSession({Block(11, body), "HANGUP\n200 result=1\n", "200 result=1\n"},
                           piece);
    EXPECT_EQ(s.submitted, (std::vector<std::string>{"tok", "http://h", "100", "200", body,
                                                     "7", "sms", "pjsip", "PJSIP/1",
                                                     "main"}));
    EXPECT_EQ(s.written, kReported);
    EXPECT_EQ(s.problem, "");
  }
}

TEST(Script, OverFastAgiWaitsForEachReplyPastHangups) {
  // The replies arrive one at a time, with the host's hang-up notes between
  // a command and its reply; each command waits for its own reply.
  const Script::Clock::time_point start{};
  Script script(start);
  script.Receive(Block(10));
  // With all ten arguments there, the block is complete at its empty line and no pause is waited
  // out.
  ASSERT_EQ(script.Next(start).kind, Script::Step::Kind::kSubmit);
  script.Submitted({"SUCCESS", "queued"});
  EXPECT_EQ(script.Next(start).bytes, "SET VARIABLE CHANNEL_RESULT SUCCESS\n");
  script.Written(true);
  script.Receive("HANGUP\n");
  Script::Step waiting = script.Next(start);
  EXPECT_EQ(waiting.kind, Script::Step::Kind::kRead);
  // The HANGUP line is consumed without counting as a reply, and the 60 s still run from the first
  // wait.
  EXPECT_EQ(waiting.deadline, start + Script::kReplyLimit);
  // The second HANGUP stays in the buffer when the reply is taken; the wait after the next command
  // passes over it.
  script.Receive("200 result=1\nHANGUP\n");
  EXPECT_EQ(script.Next(start).bytes, "SET VARIABLE RESULT queued\n");
  script.Written(true);
  EXPECT_EQ(script.Next(start).kind, Script::Step::Kind::kRead);
  script.Receive("200 result=1\n");
  EXPECT_EQ(script.Next(start).kind, Script::Step::Kind::kEnd);
}

TEST(Script, OverFastAgiFewerThanTenArgumentsAreReportedAfterThePause) {
  for (int count : {3, 9}) {
    Session s = RunSession({Block(count), "200 result=1\n", "200 result=1\n"});
    EXPECT_TRUE(s.submitted.empty());
    EXPECT_EQ(s.written, "SET VARIABLE CHANNEL_RESULT FAILURE\n"
                         "SET VARIABLE RESULT \"Not enough arguments provided\"\n");
    EXPECT_EQ(s.problem, "");
    // An empty line after fewer than ten arguments could still belong to the last one, so the
    // script waits one pause before it takes the block as ended. The clock moves only by
    // deadlines, which makes the time exact.
    EXPECT_EQ(s.took, Script::Clock::duration(AgiEnvironment::kArgumentPause));
  }
}

// A body from the message's sender that holds what looks like the lines of
// the arguments after it.
TEST(Script, OverFastAgiRefusesArgumentsThatCanNotBeToldApart) {
  // Placed as argument 5, this body goes on with lines that look like arguments 6 to 10, ahead of
  // the real ones.
  const std::string forged = "hi\nagi_arg_6: forged\nagi_arg_7: x\nagi_arg_8: x\n"
                             "agi_arg_9: x\nagi_arg_10: x";
  std::string block = Block(10, forged);
  // The real sixth argument has the value 7 and the forged one does not, so the search finds the
  // real line. `real_rest` runs from there through the block's closing empty line; `up_to_body`
  // ends with the forged tenth argument.
  const std::string real_rest = block.substr(block.find("agi_arg_6: 7"));
  const std::string up_to_body = block.substr(0, block.find("agi_arg_6: 7"));
  constexpr std::string_view kRefused =
      "SET VARIABLE CHANNEL_RESULT FAILURE\nSET VARIABLE RESULT \"the arguments could not be "
      "told apart: ";
  struct Case {
    std::vector<std::string> host;
    // Just the start is compared, because the reason named after it differs between the cases.
    std::string_view written_start;
    bool submitted;
    std::string_view problem;
  } cases[] = {
      // The real lines for arguments 6 to 10 then run on inside the forged
      // tenth.
      {{block, "200 result=1\n", "200 result=1\n"}, kRefused, false, ""},
      // The forged block ends with an empty line of its own; the real
      // lines come with it...
      {{up_to_body + "\n" + real_rest, "200 result=1\n",
        "200 result=1\n"},
       kRefused, false, ""},
      // ... or only later: too late to refuse, but not unnoticed.
      {{Block(10, "hi"), real_rest + "200 result=1\n", "200 result=1\n"},
       "SET VARIABLE CHANNEL_RESULT SUCCESS\n", true,
       "lines of the environment block came after its end: the message may have gone out "
       "with arguments read wrongly"},
  };
  for (const Case& c : cases) {
    Session s = RunSession(c.host);
    EXPECT_TRUE(s.written.starts_with(c.written_start)) << s.written;
    EXPECT_EQ(!s.submitted.empty(), c.submitted) << s.written;
    EXPECT_EQ(s.problem, c.problem);
  }
}

TEST(Script, OverFastAgiEndsSessionsThatBreakTheLimits) {
  struct Case {
    // The missing end of the block costs 10 s and the missing reply 60 s of simulated time. In the
    // third case the second command is never written, as the first got no answer; in the last,
    // both are out before the overlong line arrives, so the result stands although the session
    // ends with a problem.
    std::vector<std::string> host;
    std::string_view written;
    std::string_view problem;
  } cases[] = {
      {{"agi_network: yes\n"}, "failure\n", "no complete environment block within 10 s"},
      {{"agi_a: " + std::string(70000, 'x') + "\n"}, "failure\n",
       "a line of the environment block is 64 KiB or longer"},
      {{Block(10)}, "SET VARIABLE CHANNEL_RESULT SUCCESS\n",
       "no reply within 60 s to a command"},
      {{Block(10), "200 result=1\n", std::string(70000, '2')}, kReported,
       "a line from the AGI host is 64 KiB or longer"},
  };
  for (const Case& c : cases) {
    // Pieces of 4096 bytes let an overlong line build up over many reads, as it would from a
    // socket.
    Session s = RunSession(c.host, 4096);
    EXPECT_EQ(s.written, c.written);
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_TRUE(s.ended_by_limit) << c.problem;
  }
  // The host's own doing is no limit.
  Script closed(Script::Clock::time_point{});
  closed.Receive("agi_network: yes\nagi_uniq");
  // The connection closes in the middle of a line: the session fails in the same way, but by the
  // host's act and not by a limit.
  closed.ReceiveEnd();
  EXPECT_EQ(closed.Next({}).bytes, "failure\n");
  closed.Written(true);
  EXPECT_EQ(closed.Next({}).problem, "the connection closed before the environment block ended");
  EXPECT_FALSE(closed.ended_by_limit());
}

// A directory with a single profile, `crm`; any other name gives nullptr, which the script must
// turn into a refusal.
struct Profiles : ProfileDirectory {
  const Profile* Find(std::string_view name) const override {
    return name == "crm" ? &crm : nullptr;
  }
  Profile crm{"https://crm.example.com", "s3cret", "pjsip", "main"};
};

// Has no `agi_arg_` lines, which is what makes the script look for a profile. The channel, unique
// id and context are here because the submitted message takes values from them.
std::string ProfileBlock(std::string_view script = "crm") {
  return "agi_network: yes\nagi_network_script: " + std::string(script) +
         "\nagi_request: agi://127.0.0.1/" + std::string(script) +
         "\nagi_channel: Message/ast_msg_queue\nagi_uniqueid: 1733900000.7\n"
         "agi_context: messages\n\n";
}

// The reply to the fetch: six values, each followed by the separator, inside one pair of
// parentheses. The `{S}` marks are filled in by RunSession, so a test that feeds the script
// directly can't use this as it stands.
std::string Fetched(std::string_view from, std::string_view to, std::string_view body,
                    std::string_view call_id, std::string_view content_length = "",
                    std::string_view from_header = "") {
  return "200 result=1 (" + std::string(from) + "{S}" + std::string(to) + "{S}" +
         std::string(body) + "{S}" + std::string(call_id) + "{S}" + std::string(content_length) +
         "{S}" + std::string(from_header) + "{S})\n";
}

TEST(Script, AProfileSessionFetchesTheMessageFromTheChannel) {
  // Holds a closing parenthesis, an empty line, a line like a reply and a HANGUP line. All of it
  // must come through as body, since the separator and not the line structure marks where a value
  // ends.
  const std::string body = "1) Agenda: a, (b) [c] \" \\ ${X}\n\n200 result=1 (forged)\nHANGUP";
  auto profiles = std::make_shared<Profiles>();
  struct Case {
    std::string before_reply;  // HANGUP before the fetch's reply, or not
    std::string call_id;
    std::string queue_id;
  } cases[] = {
      {"", "abc@pbx", "abc@pbx"},
      {"HANGUP\n", "", "1733900000.7-20250309140507250000"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 7, 1 << 20}) {
      // After the block, the host's texts answer the fetch, then CHANNEL_RESULT, then RESULT.
      Session s = RunSession({ProfileBlock(),
                              c.before_reply + Fetched("\"Al\" <sip:al@pbx>", "pjsip:1001@pbx",
                                                       body, c.call_id),
                              "HANGUP\n200 result=1\n", "200 result=1\n"},
                             piece, profiles);
      // The token and url come from the profile, the sender, recipient and body from the fetch,
      // and the recipient is reduced as it is for arguments.
      EXPECT_EQ(s.submitted, (std::vector<std::string>{
                                 "s3cret", "https://crm.example.com", "\"Al\" <sip:al@pbx>",
                                 "1001", body, c.queue_id, "messages", "pjsip",
                                 "Message/ast_msg_queue", "main"}));
      EXPECT_EQ(s.written, WithSeparator("GET FULL VARIABLE ${MESSAGE(from)}{S}${MESSAGE(to)}{S}"
                                         "${MESSAGE(body)}{S}${MESSAGE_DATA(Call-ID)}{S}"
                                         "${MESSAGE_DATA(Content-Length)}{S}"
                                         "${MESSAGE_DATA(From)}{S}\n") +
                               std::string(kReported));
      EXPECT_EQ(s.problem, "");
    }
  }
}

// What is refused for the values themselves: see profile_fetch_test.cc.
TEST(Script, AProfileSessionRefusesWhatItCanNotSendWithoutSendingIt) {
  auto profiles = std::make_shared<Profiles>();
  // The quotes carry backslashes because this is compared with the command line, where the value
  // has already been escaped.
  constexpr std::string_view kNoProfile =
      "no profile \\\"sales\\\" in the server's configuration, and no arguments";
  struct Case {
    // A refusal for want of a profile comes before any fetch, so those cases need two replies; the
    // others start with the reply to the fetch.
    std::vector<std::string> host;
    std::shared_ptr<const ProfileDirectory> profiles;
    std::string_view result;
    bool error;
  } cases[] = {
      {{ProfileBlock("sales"), "200 result=1\n", "200 result=1\n"}, profiles, kNoProfile, false},
      // A server without a configuration says the same.
      {{ProfileBlock("sales"), "200 result=1\n", "200 result=1\n"}, nullptr, kNoProfile, false},
      {{ProfileBlock(), Fetched("a", "b", "", "c", "1500"), "200 result=1\n", "200 result=1\n"},
       profiles,
       "Asterisk dropped the message's body of 1500 bytes, as it passes at most 1,023: not sent",
       true},
      {{ProfileBlock(), "511 Command Not Permitted on a dead channel or intercept routine\n",
        "200 result=1\n", "200 result=1\n"},
       profiles,
       "the channel answered GET FULL VARIABLE with \\\"511 Command Not Permitted on a dead "
       "channel or intercept routine\\\"",
       false},
  };
  for (const Case& c : cases) {
    Session s = RunSession(c.host, 1 << 20, c.profiles);
    EXPECT_TRUE(s.submitted.empty()) << c.result;
    // Where a fetch was made, its command stands before these two, so the end of the output is
    // compared.
    EXPECT_TRUE(s.written.ends_with("SET VARIABLE CHANNEL_RESULT FAILURE\n"
                                    "SET VARIABLE RESULT \"" + std::string(c.result) + "\"\n"))
        << s.written;
    // Unlike a session with too few arguments, a refused profile session also leaves its reason
    // for the log.
    EXPECT_NE(s.problem, "");
    EXPECT_EQ(s.error, c.error) << c.result;
  }
}

TEST(Script, AProfileSessionThatLosesItsHostEndsWithoutSending) {
  auto profiles = std::make_shared<Profiles>();
  const Script::Clock::time_point start{};
  Script script(start, profiles);
  script.Receive(ProfileBlock());
  ASSERT_EQ(script.Next(start).kind, Script::Step::Kind::kWrite);
  script.Written(true);
  script.Receive("200 result=1 (half a message");
  script.ReceiveEnd();
  Script::Step step = script.Next(start);
  // The end of input in mid-message refuses the message, yet the result is still written, as the
  // host may be reading even though it sends no more.
  ASSERT_EQ(step.kind, Script::Step::Kind::kWrite);
  EXPECT_EQ(step.bytes, "SET VARIABLE CHANNEL_RESULT FAILURE\n");

  Script silent(start, profiles);
  silent.Receive(ProfileBlock());
  // Needed to take the script from the block to the fetch; Written acts on the phase it finds.
  silent.Next(start);
  silent.Written(true);
  EXPECT_EQ(silent.Next(start).deadline, start + Script::kReplyLimit);
  silent.Expire(start + Script::kReplyLimit);
  Script::Step end = silent.Next(start + Script::kReplyLimit);
  // A host that is silent for the full 60 s gets no result command at all, unlike one that closed
  // its side.
  EXPECT_EQ(end.kind, Script::Step::Kind::kEnd);
  EXPECT_EQ(end.problem, "no reply within 60 s to a command");
}

TEST(Script, ArgumentsWinOverAProfileOfTheSameName) {
  std::string block = Block(10);
  // A replacement of length 0 inserts, so the block names a known profile and also brings all ten
  // arguments.
  block.replace(block.find("agi_request"), 0, "agi_network_script: crm\n");
  Session s = RunSession({block, "200 result=1\n", "200 result=1\n"}, 1 << 20,
                         std::make_shared<Profiles>());
  EXPECT_EQ(s.submitted[0], "tok");
  // The exact output also shows that no GET FULL VARIABLE was sent.
  EXPECT_EQ(s.written, kReported);
}

}  // namespace
}  // namespace hollowmere
