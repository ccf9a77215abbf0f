// One PBX's message queue as Asterisk keeps it: every message's dialplan
// runs on one thread, one at a time, in the order the messages came; what
// comes meanwhile waits. Past the high-water mark (500 waiting tasks) the
// PBX takes no new message until the queue is back under its low-water
// mark, nine tenths of that: those messages are lost to it.
#ifndef HOLLOWMERE_BENCH_MESSAGE_QUEUE_H_
#define HOLLOWMERE_BENCH_MESSAGE_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <optional>

namespace hollowmere::bench {

class MessageQueue {
 public:
  static constexpr size_t kHighWater = 500;

  explicit MessageQueue(size_t high_water = kHighWater) : high_water_(high_water) {}

  enum class Taken { kRun, kWait, kDropped };
  // Message `n` has come: run it now, or it waits, or the PBX drops it.
  Taken Offer(uint64_t n);
  // The message running has ended: the next one to run, if any waits.
  std::optional<uint64_t> Finished();

  size_t waiting() const { return waiting_.size(); }

 private:
  const size_t high_water_;
  std::deque<uint64_t> waiting_;
  bool running_ = false;
  bool refusing_ = false;  // from the high-water mark down to the low
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_MESSAGE_QUEUE_H_
