// What every event loop of a load run shares: the options, the blocks the
// sessions write, the server's address, the numbering of sessions and the
// per-session log.
#ifndef HOLLOWMERE_BENCH_LOAD_PLAN_H_
#define HOLLOWMERE_BENCH_LOAD_PLAN_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "agi_block.h"
#include "load_options.h"
#include "session_kind.h"

namespace hollowmere::bench {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

class LoadPlan {
 public:
  // `log` may be null; it stays the caller's.
  LoadPlan(const LoadOptions& options, tcp::endpoint server,
           std::optional<tcp::endpoint> foreign_source, FILE* log);

  const LoadOptions& options() const { return options_; }
  const AgiBlock& block(Kind kind) const;
  const tcp::endpoint& server() const { return server_; }
  const std::optional<tcp::endpoint>& foreign_source() const { return foreign_source_; }
  Clock::time_point start() const { return start_; }
  bool logging() const { return log_ != nullptr; }

  // The next session's number, or nothing once the run has started all it
  // should. Any thread.
  std::optional<uint64_t> Claim();
  // Whether Claim would now give nothing. Any thread.
  bool Exhausted() const;
  // Appends whole lines to the per-session log. Any thread.
  void WriteLog(std::string_view lines);

 private:
  const LoadOptions& options_;
  uint64_t epoch_;  // of agi_uniqueid, and of the default msgqueueid prefix
  // Only the normal sessions name a profile: the misbehaving kinds play
  // their part the same way with either form.
  AgiBlock normal_, long_line_, big_block_;
  tcp::endpoint server_;
  std::optional<tcp::endpoint> foreign_source_;
  Clock::time_point start_;
  std::optional<Clock::time_point> stop_starting_;
  std::atomic<uint64_t> next_{0};
  FILE* log_;
  std::mutex log_mutex_;
};

// A message body of `bytes` bytes; with `lines`, in short lines, every
// third followed by a blank line.
std::string MessageBody(size_t bytes, bool lines);

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_LOAD_PLAN_H_
