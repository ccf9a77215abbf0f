// One FastAGI session played from the host's side: connect, write the
// block a line per write, answer the server's commands as the host does,
// wait for the server to close, then write HANGUP as the host does and
// close. Misbehaving kinds depart from that course as their names say.
//
// It belongs to one event loop (a LoadWorker) and tells it how it ended;
// a session that connects for longer than 2 s (the host's limit) or stays
// open past the run's per-session timeout is ended, never waited for.
#ifndef HOLLOWMERE_BENCH_LOAD_SESSION_H_
#define HOLLOWMERE_BENCH_LOAD_SESSION_H_

#include <stdint.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "host_channel.h"
#include "host_command_reader.h"
#include "load_plan.h"
#include "load_tally.h"

namespace hollowmere::bench {

class LoadWorker;

class LoadSession : public std::enable_shared_from_this<LoadSession> {
 public:
  LoadSession(LoadWorker* worker, uint64_t n, Kind kind);

  void Start();

  uint64_t number() const { return n_; }
  Kind kind() const { return kind_; }
  const HostChannel& channel() const { return channel_; }

 private:
  enum class Phase { kConnecting, kBlock, kCommands, kDone };
  enum class Arrival { kNone, kSome, kBroken };

  void Connected(const boost::system::error_code& error);
  // Goes on from where the session stands until it must wait.
  void Advance();
  bool WriteBlock();
  bool Dribble();
  void Converse();
  // Reads all that has arrived, the end of input included.
  Arrival ReadArrived();
  void AwaitInput();
  void ServerClosed();
  // Writes the queued lines, each in one write call; false while the rest
  // of one is being written in the background (Advance follows).
  bool Flush();
  void Queue(std::string_view bytes);
  void Expired(const boost::system::error_code& error);
  void Finish(End end);

  LoadWorker* worker_;
  const AgiBlock& block_;
  uint64_t n_;
  Kind kind_;
  Phase phase_ = Phase::kConnecting;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;  // connect limit, then session limit
  std::unique_ptr<boost::asio::steady_timer> pace_;  // dribbling only
  Clock::time_point started_;
  size_t line_ = 0;  // next block line
  size_t byte_ = 0;  // next byte of it, when dribbling
  std::string own_line_;  // a block line that differs per session
  // Lines to write, each in a write of its own: replies and HANGUP, which
  // are constants, or a block line.
  std::array<std::string_view, 4> queue_;
  size_t queued_ = 0;
  size_t written_ = 0;
  size_t commands_ = 0;
  HostCommandReader reader_;
  HostChannel channel_;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_LOAD_SESSION_H_
