// One event loop of a load run, on a thread of its own: it keeps its share
// of the sessions open (or starts them at its share of the rate), and
// counts how they ended without sharing anything with the other loops
// but the plan.
#ifndef HOLLOWMERE_BENCH_LOAD_WORKER_H_
#define HOLLOWMERE_BENCH_LOAD_WORKER_H_

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "load_plan.h"
#include "load_tally.h"
#include "message_queue.h"

namespace hollowmere::bench {

class LoadSession;

class LoadWorker {
 public:
  // At most `slots` sessions open at once; `rate` sessions/s, or 0 for a
  // new one as soon as one ends. With --pbxs, each slot is a PBX of its
  // own, and at a rate each has its own message queue.
  LoadWorker(LoadPlan* plan, size_t slots, double rate);

  // Runs until the plan has no more sessions and this loop's have ended,
  // or until Stop; sessions still open then are counted as hung.
  void Run();
  // Any thread.
  void Stop() { context_.stop(); }
  const LoadTally& tally() const { return tally_; }

  // For the sessions.
  boost::asio::io_context& context() { return context_; }
  const LoadPlan& plan() const { return *plan_; }
  // Where a session reads into; what it reads must be taken at once.
  std::span<char> scratch() { return scratch_; }
  void Ended(const LoadSession& session, End end, Clock::duration latency);

 private:
  bool StartOne();
  void Launch(uint64_t n);
  // A message comes to the next PBX in turn, at the rate.
  void Arrive();
  void Tick();
  void LogSession(const LoadSession& session, End end, Clock::duration latency);

  LoadPlan* plan_;
  size_t slots_;
  double rate_;
  boost::asio::io_context context_{1};
  boost::asio::steady_timer ticker_{context_};
  std::array<uint64_t, kKinds> open_{};
  size_t open_total_ = 0;
  bool starting_ = true;  // until the plan has no more sessions
  uint64_t scheduled_ = 0;  // sessions the rate has called for so far
  uint64_t owed_ = 0;       // of those, waiting for a free slot
  // With PBXs at a rate: each one's queue, and the PBX of each session
  // running.
  std::vector<MessageQueue> queues_;
  size_t next_queue_ = 0;
  std::unordered_map<uint64_t, size_t> queue_of_;
  LoadTally tally_;
  std::string log_;
  std::array<char, 64 * 1024> scratch_;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_LOAD_WORKER_H_
