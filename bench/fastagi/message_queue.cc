/*
 * Lets one message run while the others wait; Finished hands the running slot to the oldest
 * waiter, so running_ stays true until none waits.
 */
#include "message_queue.h"

namespace hollowmere::bench {

MessageQueue::Taken MessageQueue::Offer(uint64_t n) {
  if (!running_) {
    running_ = true;
    return Taken::kRun;
  }
  // Checked before the push, so at most high_water_ messages ever wait.
  if (waiting_.size() >= high_water_) refusing_ = true;
  if (refusing_) return Taken::kDropped;
  waiting_.push_back(n);
  return Taken::kWait;
}

std::optional<uint64_t> MessageQueue::Finished() {
  if (waiting_.empty()) {
    running_ = false;
    return std::nullopt;
  }
  uint64_t next = waiting_.front();
  waiting_.pop_front();
  if (waiting_.size() < high_water_ * 9 / 10) refusing_ = false;
  return next;
}

}  // namespace hollowmere::bench
