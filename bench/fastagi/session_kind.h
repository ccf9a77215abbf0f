// The kinds of client a load run plays: a well-behaved host, and the
// misbehaving ones a server must shrug off without its other sessions
// noticing.
#ifndef HOLLOWMERE_BENCH_SESSION_KIND_H_
#define HOLLOWMERE_BENCH_SESSION_KIND_H_

#include <stdint.h>

#include <array>
#include <optional>
#include <string_view>

namespace hollowmere::bench {

enum class Kind {
  kNormal,    // the host's side, as the AGI host plays it
  kSilent,    // connects and sends nothing
  kDribble,   // sends the block a byte at a time, slowly
  kLongLine,  // an argument line of more than 64 KiB
  kBigBlock,  // a block of more than 1 MiB, in lines of 1,000 bytes
  kAbandon,   // closes the connection as soon as the block is written
  kForeign,   // connects from an address outside the server's allow list
};
constexpr size_t kKinds = 7;

std::string_view KindName(Kind kind);
std::optional<Kind> KindNamed(std::string_view name);

// Session n's kind, for shares (per kind, summing to at most 1) of the
// misbehaving kinds; the rest are normal. The same n always gets the same
// kind, and the kinds are spread evenly through the run.
Kind KindOf(uint64_t n, const std::array<double, kKinds>& shares);

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_SESSION_KIND_H_
