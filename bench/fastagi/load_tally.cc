#include "load_tally.h"

namespace hollowmere::bench {
namespace {

// Indexed by End's numeric value, so the order must follow the enum.
constexpr std::array<std::string_view, kEnds> kEndNames = {
    "success", "failure", "queued", "server_failure", "no_result", "reset",
    "connect_error", "timeout", "abandoned", "hung"};

}  // namespace

std::string_view EndName(End end) { return kEndNames[static_cast<size_t>(end)]; }

void LoadTally::Add(Kind kind, End end, std::chrono::nanoseconds latency,
                    const std::string* result, size_t rejected_commands) {
  ++counts_[static_cast<size_t>(kind)][static_cast<size_t>(end)];
  rejected_commands_ += rejected_commands;
  if (kind != Kind::kNormal) return;
  // Leans on End's order: the ends up to kNoResult left the server to close, so a reset or timeout
  // is counted but adds no latency.
  if (end <= End::kNoResult) latencies_.push_back(latency);
  if (end == End::kFailure) ++failure_texts_[result ? *result : std::string()];
}

void LoadTally::AddHung(Kind kind, uint64_t count) {
  counts_[static_cast<size_t>(kind)][static_cast<size_t>(End::kHung)] += count;
}

void LoadTally::Merge(const LoadTally& other) {
  for (size_t k = 0; k < kKinds; ++k) {
    for (size_t e = 0; e < kEnds; ++e) counts_[k][e] += other.counts_[k][e];
  }
  latencies_.insert(latencies_.end(), other.latencies_.begin(), other.latencies_.end());
  for (const auto& [text, n] : other.failure_texts_) failure_texts_[text] += n;
  rejected_commands_ += other.rejected_commands_;
  held_back_ += other.held_back_;
  dropped_ += other.dropped_;
}

uint64_t LoadTally::started(Kind kind) const {
  uint64_t sum = 0;
  for (uint64_t n : counts_[static_cast<size_t>(kind)]) sum += n;
  return sum;
}

}  // namespace hollowmere::bench
