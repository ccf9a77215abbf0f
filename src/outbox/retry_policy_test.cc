/*
 * Checks the retry rules with a fixed clock and chosen random numbers, so that each expected
 * verdict and wait is exact. Reply and Failure build the submission ends that the first test's
 * table hands to Judge.
 */
#include "outbox/retry_policy.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

using std::chrono::seconds;

SubmissionEnd Reply(long status, std::string retry_after = "") {
  SubmissionEnd end;
  end.kind = SubmissionEnd::Kind::kReply;
  // Judge builds a reply's cause from the status; if it used this text instead, "body" would show
  // in the comparison.
  end.outcome = {"SUCCESS", "body"};
  end.status = status;
  end.retry_after = std::move(retry_after);
  return end;
}

SubmissionEnd Failure(SubmissionEnd::Kind kind) {
  SubmissionEnd end;
  end.kind = kind;
  end.outcome = {"FAILURE", "Post \"http://api\": refused"};
  return end;
}

TEST(RetryPolicy, KeepsWhatWasNotTakenAndOnlyThat) {
  RetryPolicy policy;
  // 2026-12-15 23:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1797375600);
  // With the default set, 500 is outside it and counts as taken. The date row lies two minutes
  // after now, hence 120 s; "soon" gives no wait but is still quoted in the cause; 999999999 s is
  // cut to the lifetime.
  struct Case {
    SubmissionEnd end;
    Verdict::Kind kind;
    std::string cause;
    seconds not_before;
  } cases[] = {
      {Reply(200), Verdict::Kind::kTaken, "", seconds(0)},
      {Reply(500), Verdict::Kind::kTaken, "", seconds(0)},  // an answer, as always
      {Reply(502), Verdict::Kind::kRetry, "the API answered HTTP 502", seconds(0)},
      {Reply(503, "30"), Verdict::Kind::kRetry, "the API answered HTTP 503 (Retry-After: 30)",
       seconds(30)},
      {Reply(429, "Tue, 15 Dec 2026 23:02:00 GMT"), Verdict::Kind::kRetry,
       "the API answered HTTP 429 (Retry-After: Tue, 15 Dec 2026 23:02:00 GMT)", seconds(120)},
      {Reply(503, "soon"), Verdict::Kind::kRetry, "the API answered HTTP 503 (Retry-After: soon)",
       seconds(0)},
      {Reply(504, "999999999"), Verdict::Kind::kRetry,
       "the API answered HTTP 504 (Retry-After: 999999999)", policy.lifetime},
      {Failure(SubmissionEnd::Kind::kUnreachable), Verdict::Kind::kRetry,
       "Post \"http://api\": refused", seconds(0)},
      {Failure(SubmissionEnd::Kind::kReadFailed), Verdict::Kind::kRetry,
       "Post \"http://api\": refused", seconds(0)},
      {Failure(SubmissionEnd::Kind::kUnsendable), Verdict::Kind::kRefused,
       "Post \"http://api\": refused", seconds(0)},
  };
  for (const Case& c : cases) {
    Verdict verdict = policy.Judge(c.end, now);
    EXPECT_EQ(verdict.kind, c.kind) << c.end.status << " " << c.cause;
    EXPECT_EQ(verdict.cause, c.cause);
    EXPECT_EQ(verdict.not_before, c.not_before) << c.cause;
  }
}

TEST(RetryPolicy, BacksOffFromTheMinimumToTheMaximumWithJitter) {
  RetryPolicy policy;  // 2 s to 120 s
  using std::chrono::milliseconds;
  // step is the wait before jitter: six failures double 2 s five times, to 64 s, and a seventh
  // would make 128 s, cut to 120 s. The count of a million would overflow if the doubling didn't
  // stop at the maximum.
  struct Case {
    int64_t failures;
    milliseconds step;
  } cases[] = {{1, milliseconds(2000)},   {2, milliseconds(4000)},    {6, milliseconds(64000)},
               {7, milliseconds(120000)}, {60, milliseconds(120000)}, {1000000, milliseconds(120000)}};
  for (const Case& c : cases) {
    // Random 0 gives the lower bound and half the step the upper one: for 2000 ms, 1000 + 1000 %
    // 1001 is 2000.
    EXPECT_EQ(policy.Backoff(c.failures, 0), c.step / 2) << c.failures;
    EXPECT_EQ(policy.Backoff(c.failures, uint32_t(c.step.count() / 2)), c.step) << c.failures;
    milliseconds any = policy.Backoff(c.failures, 0xdeadbeef);
    EXPECT_GE(any, c.step / 2);
    EXPECT_LE(any, c.step);
  }
}

TEST(RetryPolicy, ReadsAListOfStatuses) {
  std::vector<long> statuses;
  EXPECT_TRUE(RetryPolicy::ParseStatuses("503", &statuses));
  EXPECT_TRUE(RetryPolicy::ParseStatuses("429,502,503,504,500", &statuses));
  EXPECT_EQ(statuses, (std::vector<long>{429, 502, 503, 504, 500}));
  // Covers empty items, values out of range (-503 parses, but is below 100) and leftover
  // characters: in "503 ,504" the space remains after the number.
  for (const char* bad : {"", ",", "503,", ",503", "99", "600", "5o3", "503 ,504", "-503"}) {
    EXPECT_FALSE(RetryPolicy::ParseStatuses(bad, &statuses)) << bad;
  }
}

}  // namespace
}  // namespace hollowmere
