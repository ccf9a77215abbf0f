/*
 * Walks DestinationHealth through failures, waits, probes and forgetting by passing it made-up
 * times, so no test sleeps. The backoff is drawn at random within a range, so the checks sit
 * outside it or at its end: before the shortest wait a URL must be shut, and from the longest on
 * it must give a probe.
 */
#include "outbox/destination_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hollowmere {
namespace {

using Gate = DestinationHealth::Gate;
using std::chrono::seconds;

// `health_` keeps a reference to `policy_`, so `policy_` is declared first, and the bounds set in
// the constructor's body still reach it.
class DestinationHealthTest : public ::testing::Test {
 protected:
  DestinationHealthTest() {
    policy_.min_backoff = seconds(10);
    policy_.max_backoff = seconds(40);
  }
  Verdict Down(seconds not_before = seconds(0)) {
    return {Verdict::Kind::kRetry, "refused", not_before};
  }

  RetryPolicy policy_;
  DestinationHealth health_{policy_};
  const DestinationHealth::Clock::time_point t0_{};
};

TEST_F(DestinationHealthTest, ShutsAFailingUrlUntilAProbeGetsThrough) {
  EXPECT_EQ(health_.Admit("http://a", t0_), Gate::kOpen);
  health_.Failed("http://a", Down(), t0_);
  std::string why;
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(4), &why), Gate::kShut);
  EXPECT_EQ(why, "not sent: the API at http://a has been failing for 4 s (refused)");
  EXPECT_EQ(health_.Admit("http://b", t0_), Gate::kOpen);  // each URL on its own

  // The first backoff is 5 to 10 s; then one probe, and only one.
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(10)), Gate::kProbe);
  // The clock hasn't moved: it is the probe under way that shuts the URL.
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(10)), Gate::kShut);
  health_.Failed("http://a", Down(), t0_ + seconds(11));
  // The second backoff is 10 to 20 s.
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(20)), Gate::kShut);
  // The failure at 11 s plus the longest second backoff, 20 s.
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(31)), Gate::kProbe);
  health_.Reached("http://a", t0_ + seconds(31));
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(31)), Gate::kOpen);
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(31)), Gate::kOpen);
}

TEST_F(DestinationHealthTest, AttemptsThatFailTogetherCountOnce) {
  // The first failure shuts the URL until some time from 6 to 11 s; the other 31 come at 1 s,
  // inside that wait, so they don't raise the count.
  for (int i = 0; i < 32; ++i) health_.Failed("http://a", Down(), t0_ + seconds(1));
  // Still the first backoff (at most 10 s), not the maximum.
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(11)), Gate::kProbe);
}

TEST_F(DestinationHealthTest, HonoursRetryAfterAndFreesAnUnsentProbe) {
  // 300 s outweighs a first backoff of at most 10 s, so the wait ends at exactly 300 s whatever
  // was drawn.
  health_.Failed("http://a", Down(seconds(300)), t0_);
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(299)), Gate::kShut);
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(300)), Gate::kProbe);
  health_.Unsent("http://a");
  EXPECT_EQ(health_.Admit("http://a", t0_ + seconds(300)), Gate::kProbe);
}

TEST_F(DestinationHealthTest, ShowsAUrlsPasswordAsStars) {
  health_.Failed("http://admin:PW@a", Down(), t0_);
  std::string why;
  EXPECT_EQ(health_.Admit("http://admin:PW@a", t0_, &why), Gate::kShut);
  EXPECT_EQ(why, "not sent: the API at http://admin:***@a has been failing for 0 s (refused)");
}

TEST_F(DestinationHealthTest, ForgetsAUrlNoAttemptHasUsedSinceItsWaitEnded) {
  health_.Failed("http://idle", Down(), t0_);
  health_.Failed("http://probed", Down(), t0_);
  health_.Failed("http://later", Down(seconds(3600)), t0_);
  EXPECT_EQ(health_.Admit("http://probed", t0_ + seconds(10)), Gate::kProbe);
  // This is 610 s: the idle URL's wait ended by 10 s at the latest, so it is stale here for any
  // backoff drawn.
  const auto forgotten = t0_ + seconds(10) + DestinationHealth::kForgetAfter;
  // A probe under way is kept, however long it takes; so is a long wait.
  EXPECT_EQ(health_.Expire(forgotten), 2u);
  EXPECT_EQ(health_.Admit("http://idle", forgotten), Gate::kOpen);
  EXPECT_EQ(health_.Admit("http://later", forgotten), Gate::kShut);
}

TEST_F(DestinationHealthTest, BoundedInUrlsForgettingTheOneDueFirst) {
  // Shut for an hour: due last, so it stays through any flood of others.
  health_.Failed("http://real", Down(seconds(3600)), t0_);
  // With the real URL, 16485 entries go in and 16384 may stay, so 101 are pushed out. The flood's
  // waits end by 11 s, long before 3600 s, so the victims come from it.
  for (size_t i = 0; i < DestinationHealth::kMaxEntries + 100; ++i) {
    health_.Failed("http://flood/" + std::to_string(i), Down(), t0_ + seconds(1));
  }
  EXPECT_EQ(health_.Expire(t0_ + seconds(1)), DestinationHealth::kMaxEntries);
  EXPECT_EQ(health_.Admit("http://real", t0_ + seconds(2)), Gate::kShut);

}

TEST_F(DestinationHealthTest, KeepsALongUrlsCauseCutAndNotItsText) {
  const std::string url = "http://long/" + std::string(1 << 20, 'p');
  health_.Failed(url, {Verdict::Kind::kRetry, "Post \"" + url + "\": refused"}, t0_);
  std::string why;
  EXPECT_EQ(health_.Admit(url, t0_, &why), Gate::kShut);
  const std::string head = "not sent: the API at " + url + " has been failing for 0 s (";
  ASSERT_TRUE(why.starts_with(head));
  // The cut keeps 509 bytes and adds three dots. The word Post, its space and quote and the URL's
  // start take 18 of them, which leaves 491 letters, or 512 - 21.
  EXPECT_EQ(why.substr(head.size()),
            "Post \"http://long/" + std::string(DestinationHealth::kCauseBytes - 21, 'p') + "...)");
  // Only this URL: another as long is another.
  EXPECT_EQ(health_.Admit(url + "q", t0_), Gate::kOpen);
}

}  // namespace
}  // namespace hollowmere
