// What the AGI host writes on a FastAGI connection before any command:
// "agi_network: yes", "agi_network_script: <script>", the environment
// block (agi_request ... agi_threadid), the script's arguments as
// "agi_arg_1: " ... "agi_arg_10: " lines with their values raw (line feeds
// and all), and an empty line. The host writes each line, line feed
// included, in one write call of its own.
//
// A script that names one of the server's profiles comes with no
// arguments: its block has no agi_arg_N lines, and the server asks the
// channel for the message instead.
//
// What differs per session, numbered from 0: agi_uniqueid is "<epoch>.<n>",
// and msgqueueid (the sixth argument, or the message's Call-ID) is
// "<id prefix><n>", so that an API's log can be matched against the
// sessions.
#ifndef HOLLOWMERE_BENCH_AGI_BLOCK_H_
#define HOLLOWMERE_BENCH_AGI_BLOCK_H_

#include <stdint.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "channel_message.h"

namespace hollowmere::bench {

class AgiBlock {
 public:
  static constexpr size_t kArguments = 10;

  struct Fields {
    std::string host_port;  // as in agi://HOST:PORT/...
    std::string script;
    uint64_t epoch = 0;
    std::string id_prefix;
    // apipass, url, from, to, body, (msgqueueid: unused), context,
    // channel, astchan, branch
    std::array<std::string, kArguments> arguments;
    // Whether the block passes the arguments; without them, from, to and
    // body are the channel's message only.
    bool passes_arguments = true;
  };

  explicit AgiBlock(const Fields& fields);

  size_t lines() const { return lines_.size(); }
  // Line `k` of session `n`, line feed included; valid while `scratch`,
  // which holds the lines that differ per session, is unchanged.
  std::string_view Line(size_t k, uint64_t n, std::string* scratch) const;

  // Session n's msgqueueid.
  std::string MessageId(uint64_t n) const;
  // What session n's channel carries: from, to and body as the arguments
  // give them, and msgqueueid as the Call-ID.
  ChannelMessage Message(uint64_t n) const;

 private:
  // Whole lines, but for the per-session ones: their start.
  std::vector<std::string> lines_;
  std::string id_prefix_;
  std::array<std::string, kArguments> arguments_;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_AGI_BLOCK_H_
