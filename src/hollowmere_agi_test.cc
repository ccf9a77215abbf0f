/*
 * Tests the recipient's reduction by itself and then the whole script. RunWith feeds input bytes
 * to an AgiLink, catches what the link writes in a memory file and returns it with the exit
 * status. RecordingSubmit is passed as the submission and leaves its arguments in submitted, where
 * the tests look for them.
 */
#include "hollowmere_agi.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "test_input.h"

namespace hollowmere {
namespace {

// The colon is looked for before the @, so 1001@host:5060, which has no scheme, comes out as 5060.
TEST(NormaliseRecipient, KeepsTheUserPartOfAUri) {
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

// Global because Submit is a plain function pointer and can't carry state. RunWith clears it
// first, so empty afterwards means that submit was not called.
std::vector<std::string> submitted;

Outcome RecordingSubmit(std::string_view a, std::string_view b,
                        std::string_view c, std::string_view d,
                        std::string_view e, std::string_view f,
                        std::string_view g, std::string_view h,
                        std::string_view i, std::string_view j) {
  submitted = {std::string(a), std::string(b), std::string(c), std::string(d),
               std::string(e), std::string(f), std::string(g), std::string(h),
               std::string(i), std::string(j)};
  return {"SUCCESS", "{\"id\": 7}"};
}

struct ScriptRun {
  int status;
  std::string written;
};

ScriptRun RunWith(std::vector<const char*> args, std::string_view input_bytes) {
  submitted.clear();
  TestInput input(input_bytes);
  int out = memfd_create("test-output", 0);
  AgiLink link(input.fd(), out);
  ScriptRun run{RunScript(args, link, RecordingSubmit), ""};
  // Writing left the descriptor's offset at the end; without going back, read would find nothing.
  lseek(out, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
    run.written.append(buffer, static_cast<size_t>(n));
  }
  close(out);
  return run;
}

// One environment line, the empty line that ends the environment, then a reply for each of the two
// SET VARIABLE commands.
constexpr std::string_view kHost = "agi_request: x\n\n200 result=1\n200 result=1\n";

TEST(RunScript, SubmitsTheFirstTenArgumentsWithTheRecipientReduced) {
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
  // Tries every count from 0 to 9, one more argument each round.
  for (int count = 0; count < 10; ++count) {
    ScriptRun run = RunWith(args, kHost);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(run.written,
              "SET VARIABLE CHANNEL_RESULT FAILURE\n"
              "SET VARIABLE RESULT \"Not enough arguments provided\"\n");
    args.push_back("x");
  }
}

TEST(RunScript, AnUnreadableEnvironmentEndsSilentlyWithStatusOne) {
  // Ten arguments are given, so the count check can't be what stops the run: the environment, one
  // line of 70000 bytes, is.
  ScriptRun run = RunWith({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                    std::string(70000, 'x') + "\n\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(run.written, "");
}

}  // namespace
}  // namespace hollowmere
