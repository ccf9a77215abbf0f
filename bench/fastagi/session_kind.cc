#include "session_kind.h"

namespace hollowmere::bench {
namespace {

constexpr std::array<std::string_view, kKinds> kNames = {
    "normal", "silent", "dribble", "long-line", "big-block", "abandon", "foreign"};

// splitmix64: a cheap, well-spread hash, so that a share's sessions don't
// bunch up at any one point of the run.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

std::string_view KindName(Kind kind) { return kNames[static_cast<size_t>(kind)]; }

std::optional<Kind> KindNamed(std::string_view name) {
  for (size_t i = 0; i < kKinds; ++i) {
    if (kNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

Kind KindOf(uint64_t n, const std::array<double, kKinds>& shares) {
  double x = static_cast<double>(Mix(n) >> 11) * 0x1.0p-53;
  for (size_t i = 1; i < kKinds; ++i) {
    if (x < shares[i]) return static_cast<Kind>(i);
    x -= shares[i];
  }
  return Kind::kNormal;
}

}  // namespace hollowmere::bench
