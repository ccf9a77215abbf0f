/*
 * Tests ParseServerOptions from the outside: one full command line whose values are read back,
 * then a table of refused command lines with their exact messages. Addresses are compared through
 * ToString, so the address parsing beneath is tested along with the options. Cases share no state;
 * each parses into options of its own.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace hollowmere {
namespace {

// Takes a vector so that a call can list its arguments in braces. The list starts after the
// program's name, as ParseServerOptions expects.
bool Parse(std::vector<const char*> args, ServerOptions* options, std::string* error) {
  return ParseServerOptions(args, options, error);
}

// Values come either as the next argument or joined by "=". --listen and --allow are each given
// twice, once per form, and must add up in order rather than replace one another.
TEST(ServerOptions, ReadsEveryOptionInBothForms) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(Parse({"--listen", "0.0.0.0:4573", "--listen=[::]:5000", "--allow",
                     "198.51.100.0/24", "--allow=2001:db8::7", "--max-sessions", "500",
                     "--drain-timeout=5", "--reply-timeout", "7", "--threads", "3", "--config", "/etc/h.conf",
                     "--check-config", "--metrics", "127.0.0.1:4574", "--outbox", "/var/ob",
                     "--retry-status=503,429", "--retry-min", "1", "--retry-max", "60",
                     "--outbox-lifetime=3600", "--outbox-max-bytes", "1048576", "--answer",
                     "when-kept"},
                    &options, &error))
      << error;
  // Asserted rather than expected, since indexing a shorter vector in the next lines would be
  // undefined.
  ASSERT_EQ(options.listen.size(), 2u);
  EXPECT_EQ(options.listen[0].ToString(), "0.0.0.0:4573");
  EXPECT_EQ(options.listen[1].ToString(), "[::]:5000");
  ASSERT_EQ(options.allow.size(), 2u);
  EXPECT_EQ(options.allow[0].ToString(), "198.51.100.0/24");
  // A bare address becomes a block of itself alone: 16 bytes of IPv6 give /128.
  EXPECT_EQ(options.allow[1].ToString(), "2001:db8::7/128");
  EXPECT_EQ(options.max_sessions, 500u);
  EXPECT_EQ(options.drain_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.reply_timeout, std::chrono::seconds(7));
  EXPECT_EQ(options.threads, 3u);
  EXPECT_EQ(options.config, "/etc/h.conf");
  EXPECT_TRUE(options.check_config);
  EXPECT_EQ(options.metrics.ToString(), "127.0.0.1:4574");
  EXPECT_EQ(options.outbox.dir, "/var/ob");
  // The statuses stay in the order written; they are not sorted.
  EXPECT_EQ(options.outbox.policy.statuses, (std::vector<long>{503, 429}));
  EXPECT_EQ(options.outbox.policy.min_backoff, std::chrono::seconds(1));
  EXPECT_EQ(options.outbox.policy.max_backoff, std::chrono::seconds(60));
  EXPECT_EQ(options.outbox.policy.lifetime, std::chrono::seconds(3600));
  EXPECT_EQ(options.outbox.max_bytes, 1048576u);
  // Taken only because --outbox is given too. It differs from the field's default, so a parser
  // that ignored --answer would fail here.
  EXPECT_EQ(options.answer, Answer::kWhenKept);
}

// Some values are wrong by themselves; others only in combination, such as --retry-min 5 with
// --retry-max 4, or --check-config without a file to check.
TEST(ServerOptions, RefusesWhatItDoesNotTake) {
  // Without brackets, ::1:4573 reads as an IPv6 address in full, leaving no port; 70000 is above
  // the highest port, 65535. --max-sessions 0 is refused although the field's default is 0: the
  // automatic size comes from leaving the option out.
  struct Case {
    std::vector<const char*> args;
    std::string_view error;
  } cases[] = {
      {{"--listen", "localhost:4573"}, "invalid value for --listen: localhost:4573"},
      {{"--listen", "::1:4573"}, "invalid value for --listen: ::1:4573"},
      {{"--listen", "[127.0.0.1]:4573"}, "invalid value for --listen: [127.0.0.1]:4573"},
      {{"--listen", "127.0.0.1:0"}, "invalid value for --listen: 127.0.0.1:0"},
      {{"--listen", "127.0.0.1:70000"}, "invalid value for --listen: 127.0.0.1:70000"},
      {{"--allow", "example.com"}, "invalid value for --allow: example.com"},
      {{"--max-sessions", "0"}, "invalid value for --max-sessions: 0"},
      {{"--threads", "-1"}, "invalid value for --threads: -1"},
      {{"--metrics", "localhost:4574"}, "invalid value for --metrics: localhost:4574"},
      {{"--drain-timeout"}, "option --drain-timeout needs a value"},
      {{"--reply-timeout", "0"}, "invalid value for --reply-timeout: 0"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--config="}, "invalid value for --config: "},
      {{"--check-config"}, "--check-config needs --config FILE"},
      {{"--check-config=yes", "--config", "x"}, "unknown option --check-config=yes"},
      {{"4573"}, "unknown option 4573"},
      {{"--retry-min", "5"}, "--retry-min needs --outbox DIR"},
      {{"--answer", "when-kept"}, "--answer when-kept needs --outbox DIR"},
      {{"--outbox", "d", "--answer", "now"}, "invalid value for --answer: now"},
      {{"--outbox", "d", "--retry-min", "5", "--retry-max", "4"},
       "--retry-min is more than --retry-max"},
      {{"--outbox", "d", "--retry-status", "502,"}, "invalid value for --retry-status: 502,"},
      {{"--outbox", "d", "--outbox-max-bytes", "1000"},
       "invalid value for --outbox-max-bytes: 1000"},
      {{"--outbox", "d", "--outbox-lifetime", "0"}, "invalid value for --outbox-lifetime: 0"},
  };
  // New options and a new error for each case, so that nothing left by an earlier one can make
  // this one pass.
  for (const Case& c : cases) {
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &options, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace hollowmere
