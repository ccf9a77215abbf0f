/*
 * Checks arrival order, a fresh start once the queue has gone idle, and the two marks where
 * refusal begins and ends.
 */
#include "message_queue.h"

#include <gtest/gtest.h>

namespace hollowmere::bench {
namespace {

using Taken = MessageQueue::Taken;

TEST(MessageQueue, RunsOneAtATimeInTheOrderGiven) {
  MessageQueue queue;
  EXPECT_EQ(queue.Offer(0), Taken::kRun);
  EXPECT_EQ(queue.Offer(1), Taken::kWait);
  EXPECT_EQ(queue.Offer(2), Taken::kWait);
  EXPECT_EQ(queue.Finished(), 1u);
  EXPECT_EQ(queue.Finished(), 2u);
  EXPECT_EQ(queue.Finished(), std::nullopt);
  EXPECT_EQ(queue.Offer(3), Taken::kRun);
}

TEST(MessageQueue, PastTheHighWaterMarkDropsUntilBelowTheLow) {
  MessageQueue queue(10);
  EXPECT_EQ(queue.Offer(0), Taken::kRun);
  // Message 0 is running and not counted as waiting, so ten more fit before the mark of 10 stops
  // the next.
  for (uint64_t n = 1; n <= 10; ++n) EXPECT_EQ(queue.Offer(n), Taken::kWait);
  EXPECT_EQ(queue.Offer(11), Taken::kDropped);
  // Nine waiting is at the low-water mark, not under it: still refused.
  EXPECT_EQ(queue.Finished(), 1u);
  EXPECT_EQ(queue.Offer(12), Taken::kDropped);
  // This leaves eight waiting, under 10 * 9 / 10 = 9, so 13 is taken and brings the count back to
  // nine.
  EXPECT_EQ(queue.Finished(), 2u);
  EXPECT_EQ(queue.Offer(13), Taken::kWait);
  EXPECT_EQ(queue.waiting(), 9u);
}

}  // namespace
}  // namespace hollowmere::bench
