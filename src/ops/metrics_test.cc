/*
 * Checks the rendered page as text, looking for whole sample lines in it. The tests fill
 * LoopMetrics objects by hand, on one thread, and render them through RenderMetrics, so they cover
 * the adding up over loops, the labels and the number format together.
 */
#include "ops/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace hollowmere {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders with fixed process figures and with neither outbox nor store, so the expected lines
// don't depend on the machine.
std::string Render(const std::vector<const LoopMetrics*>& loops) {
  ProcessStats process{.cpu_seconds = 1.5, .resident_bytes = 4096, .open_fds = 7,
                       .max_fds = 1024, .start_time_seconds = 1700000000};
  return RenderMetrics(loops, process, "0.1.0");
}

TEST(Metrics, SumsTheLoopsAndExportsEverySeriesFromTheStart) {
  LoopMetrics first, second;
  // Nothing has been counted yet, so these lines show that a series is present at 0 before its
  // first event.
  std::string quiet = Render({&first, &second});
  EXPECT_THAT(quiet, HasSubstr("hollowmere_fastagi_sessions_total{outcome=\"ended_early\"} 0\n"));
  EXPECT_THAT(quiet, HasSubstr("hollowmere_fastagi_api_requests_total{result=\"no_reply\"} 0\n"));
  EXPECT_THAT(quiet, HasSubstr("hollowmere_fastagi_session_duration_seconds_bucket{le=\"+Inf\"} 0\n"));

  for (LoopMetrics* loop : {&first, &second}) {
    loop->sessions_started.Add(2);
    loop->Ended(SessionOutcome::kSuccess);
  }
  // Makes 5 starts in all, against 3 ends: two successes and one queued. That leaves the 2 in
  // progress expected below; the refusal on `second` has no start and must not lower it.
  first.sessions_started.Add();
  first.Ended(SessionOutcome::kQueued);
  second.Ended(SessionOutcome::kRefusedAllowList);
  std::string text = Render({&first, &second});
  EXPECT_THAT(text, HasSubstr("hollowmere_fastagi_sessions_total{outcome=\"success\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("hollowmere_fastagi_sessions_total{outcome=\"refused_allow_list\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("hollowmere_fastagi_sessions_total{outcome=\"queued\"} 1\n"));
  // Refused sessions were never under way, and queued ones are over.
  EXPECT_THAT(text, HasSubstr("hollowmere_fastagi_sessions_in_progress 2\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE hollowmere_fastagi_sessions_total counter\n"));
  EXPECT_THAT(text, HasSubstr("hollowmere_fastagi_build_info{version=\"0.1.0\"} 1\n"));
  // The leading line break ties the match to the start of a line, so a prefixed name would not
  // pass.
  EXPECT_THAT(text, HasSubstr("\nprocess_cpu_seconds_total 1.5\n"));
  EXPECT_THAT(text, HasSubstr("\nprocess_resident_memory_bytes 4096\n"));
  EXPECT_THAT(text, HasSubstr("process_start_time_seconds 1700000000\n"));
}

TEST(Metrics, CountsTheOutboxOnlyWhereThereIsOne) {
  LoopMetrics loop;
  loop.Redelivered(RedeliveryResult::kDelivered);
  loop.Redelivered(RedeliveryResult::kDelivered);
  loop.Redelivered(RedeliveryResult::kDead);
  // Only the entries by state depend on the outbox; the redelivery counts come from the loops and
  // are written without it.
  EXPECT_THAT(Render({&loop}), Not(HasSubstr("outbox_entries")));
  // In the order of the states: 7 queued, 1 held, 2 dead, 0 quarantined.
  OutboxCounts counts = {7, 1, 2, 0};
  std::string text = RenderMetrics(std::vector<const LoopMetrics*>{&loop}, {}, "0.1.0", &counts);
  for (const char* line : {"outbox_redeliveries_total{result=\"delivered\"} 2\n",
                           "outbox_redeliveries_total{result=\"dead\"} 1\n",
                           "outbox_redeliveries_total{result=\"deferred\"} 0\n",
                           "outbox_entries{state=\"queued\"} 7\n",
                           "outbox_entries{state=\"held\"} 1\n",
                           "outbox_entries{state=\"quarantined\"} 0\n"}) {
    EXPECT_THAT(text, HasSubstr(std::string("hollowmere_fastagi_") + line));
  }
}

TEST(Metrics, HistogramBucketsAreCumulativeWithBoundsIncluded) {
  LoopMetrics first, second;
  first.Requested(ApiResult::k2xx, 0.25);  // on the bound: in its bucket
  second.Requested(ApiResult::k5xx, 0.5);
  second.Requested(ApiResultOfStatus(404), 120);  // past the last bound
  std::string text = Render({&first, &second});
  const std::string name = "hollowmere_fastagi_api_request_duration_seconds";
  // The 0.25 and 0.5 sit in their own buckets and 120 only in +Inf, so the total stays 2 up to
  // le="60" and ends at 3. The sum is 0.25 + 0.5 + 120 = 120.75, added up over both loops.
  for (const char* line : {"_bucket{le=\"0.005\"} 0\n", "_bucket{le=\"0.25\"} 1\n",
                           "_bucket{le=\"0.5\"} 2\n", "_bucket{le=\"60\"} 2\n",
                           "_bucket{le=\"+Inf\"} 3\n", "_sum 120.75\n", "_count 3\n"}) {
    EXPECT_THAT(text, HasSubstr(name + line));
  }
  EXPECT_THAT(text, HasSubstr("hollowmere_fastagi_api_requests_total{result=\"4xx\"} 1\n"));
}

// Tries the edges of the range, 100 and 599, and 0 for a request that brought no status.
TEST(Metrics, StatusClasses) {
  EXPECT_EQ(ApiResultOfStatus(100), ApiResult::k1xx);
  EXPECT_EQ(ApiResultOfStatus(299), ApiResult::k2xx);
  EXPECT_EQ(ApiResultOfStatus(308), ApiResult::k3xx);
  EXPECT_EQ(ApiResultOfStatus(599), ApiResult::k5xx);
  EXPECT_EQ(ApiResultOfStatus(0), ApiResult::kNoReply);
}

}  // namespace
}  // namespace hollowmere
