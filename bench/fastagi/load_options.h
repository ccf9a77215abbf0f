// The load generator's command line.
#ifndef HOLLOWMERE_BENCH_LOAD_OPTIONS_H_
#define HOLLOWMERE_BENCH_LOAD_OPTIONS_H_

#include <stdint.h>

#include <array>
#include <string>

#include "session_kind.h"

namespace hollowmere::bench {

// Where, if anywhere, a normal session writes HANGUP as the host does when
// the channel hangs up: after reading command `command` and before its
// reply, or after its reply (after command 0: right after the block).
struct HangupPoint {
  enum class When { kNever, kBefore, kAfter };
  When when = When::kNever;
  size_t command = 0;
};

struct LoadOptions {
  std::string connect = "127.0.0.1:4573";
  std::string token;
  std::string url;
  std::string profile;  // the normal sessions' script, passing no arguments
  size_t concurrency = 1;
  // Simulated PBXs, each running its sessions one at a time as Asterisk's
  // message queue does (see MessageQueue); 0: sessions kept open at once
  // up to `concurrency`, without a queue's limit.
  size_t pbxs = 0;
  uint64_t sessions = 0;  // 0: as many as --duration allows
  double duration = 0;    // seconds during which sessions start; 0: no limit
  double rate = 0;        // sessions/s; 0: a new one as soon as one ends
  unsigned threads = 1;
  double timeout = 60;  // seconds a session may stay open
  size_t body_bytes = 64;
  bool body_lines = false;  // line breaks and blank lines in the body
  HangupPoint hangup;
  std::array<double, kKinds> shares{};
  double dribble_interval = 0.05;  // seconds between bytes
  std::string foreign_source;
  std::string id_prefix;
  std::string json_path;  // "-": standard output
  std::string log_path;
  bool help = false;
};

// Fills `options` from the command line; returns what is wrong with it,
// or an empty string.
std::string ParseLoadOptions(int argc, char** argv, LoadOptions* options);

extern const char kLoadUsage[];

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_LOAD_OPTIONS_H_
