#include "load_report.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace hollowmere::bench {
namespace {

// The numbers both reports share. The latencies stay 0 when no normal session was closed by the
// server.
struct Figures {
  uint64_t started = 0;  // every kind
  uint64_t messages = 0;
  uint64_t closed = 0;  // normal sessions the server closed
  uint64_t without_result = 0;
  double median_ms = 0, p99_ms = 0, max_ms = 0;
};

double Milliseconds(std::chrono::nanoseconds d) { return d.count() / 1e6; }

Figures Summarise(const LoadTally& tally) {
  Figures f;
  for (size_t k = 0; k < kKinds; ++k) f.started += tally.started(static_cast<Kind>(k));
  f.messages = tally.count(Kind::kNormal, End::kSuccess);
  // Taken from the latencies, so this is also the sample count shown beside them in the JSON.
  f.closed = tally.latencies().size();
  for (End end : {End::kNoResult, End::kReset, End::kConnectError, End::kTimeout, End::kHung}) {
    f.without_result += tally.count(Kind::kNormal, end);
  }
  // A copy, because the tally is const and sorting reorders.
  std::vector<std::chrono::nanoseconds> sorted = tally.latencies();
  // The ranks and back() below need at least one latency.
  if (sorted.empty()) return f;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: the smallest latency that at least that share reached.
  auto rank = [&](double share) {
    // Adding just under 1 and truncating rounds up, while a product that is off by a tiny rounding
    // error isn't pushed to the next rank. With 5 latencies the median gives 2.5 + 0.999999, so 3,
    // the element at index 2. The clamp keeps the rank within the vector.
    size_t r = static_cast<size_t>(share * sorted.size() + 0.999999);
    return Milliseconds(sorted[std::clamp<size_t>(r, 1, sorted.size()) - 1]);
  };
  f.median_ms = rank(0.5);
  f.p99_ms = rank(0.99);
  f.max_ms = Milliseconds(sorted.back());
  return f;
}

// A run with no measured time gives 0 instead of a division by zero.
double PerSecond(uint64_t n, const RunFacts& facts) {
  return facts.wall_seconds > 0 ? n / facts.wall_seconds : 0;
}

// Divides by sessions of every kind, since the CPU time covers the misbehaving ones too: 2 s over
// 100,000 sessions is 20 us each.
double CpuMicrosPerSession(const Figures& f, const RunFacts& facts) {
  return f.started ? facts.cpu_seconds * 1e6 / f.started : 0;
}

// Cuts the result at 255 characters. The values pass through C varargs, so callers must match the
// format exactly: a string goes in as c_str(), a uint64_t cast for %llu.
std::string Format(const char* format, auto... values) {
  char line[256];
  snprintf(line, sizeof line, format, values...);
  return line;
}

std::string EndCounts(const LoadTally& tally, Kind kind) {
  std::string out = Format("started %llu", (unsigned long long)tally.started(kind));
  for (size_t e = 0; e < kEnds; ++e) {
    uint64_t n = tally.count(kind, static_cast<End>(e));
    // The ends up to kFailure are shown even at zero, the later ones only when they occurred. This
    // depends on the order of the End enumerators, so a new one placed before kFailure joins the
    // first group.
    if (n || e <= static_cast<size_t>(End::kFailure)) {
      out += Format(", %s %llu", std::string(EndName(static_cast<End>(e))).c_str(),
                    (unsigned long long)n);
    }
  }
  return out;
}

// Shows a RESULT text on one line, cut short where it is long.
std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 160)) out.push_back(c == '\n' || c == '\t' ? ' ' : c);
  if (text.size() > 160) out += "...";
  return out;
}

}  // namespace

std::string ReportText(const LoadTally& tally, const RunFacts& facts) {
  Figures f = Summarise(tally);
  std::string out = "sessions:  " + EndCounts(tally, Kind::kNormal) + "\n";
  for (size_t k = 1; k < kKinds; ++k) {
    Kind kind = static_cast<Kind>(k);
    if (tally.started(kind)) {
      out += Format("%-10s ", (std::string(KindName(kind)) + ":").c_str()) +
             EndCounts(tally, kind) + "\n";
    }
  }
  out += Format("without a result: %llu\n", (unsigned long long)f.without_result);
  out += Format("rate:      %.1f messages/s, %.1f sessions/s closed by the server, over %.3f s\n",
                PerSecond(f.messages, facts), PerSecond(f.closed, facts), facts.wall_seconds);
  out += Format("latency:   median %.3f ms, p99 %.3f ms, max %.3f ms (connect to close)\n",
                f.median_ms, f.p99_ms, f.max_ms);
  out += Format("generator: %.3f s CPU, %.1f us per session, %u threads, concurrency %zu",
                facts.cpu_seconds, CpuMicrosPerSession(f, facts), facts.threads,
                facts.concurrency);
  if (facts.pbxs > 0) out += Format(", %zu PBXs one at a time each", facts.pbxs);
  if (facts.rate > 0 && facts.pbxs > 0) {
    out += Format(", rate %.1f/s (%llu dropped by a PBX's full queue)", facts.rate,
                  (unsigned long long)tally.dropped());
  } else if (facts.rate > 0) {
    out += Format(", rate %.1f/s (%llu held back by the cap)", facts.rate,
                  (unsigned long long)tally.held_back());
  }
  out += "\n";
  if (tally.rejected_commands()) {
    out += Format("rejected commands: %llu\n", (unsigned long long)tally.rejected_commands());
  }
  for (const auto& [text, n] : tally.failure_texts()) {
    out += Format("FAILURE x%llu: ", (unsigned long long)n) + Shown(text) + "\n";
  }
  return out;
}

std::string ReportJson(const LoadTally& tally, const RunFacts& facts) {
  Figures f = Summarise(tally);
  auto counts = [&](Kind kind) {
    std::string out = Format("{\"started\": %llu", (unsigned long long)tally.started(kind));
    for (size_t e = 0; e < kEnds; ++e) {
      out += Format(", \"%s\": %llu", std::string(EndName(static_cast<End>(e))).c_str(),
                    (unsigned long long)tally.count(kind, static_cast<End>(e)));
    }
    return out + "}";
  };
  std::string out = "{\n";
  out += Format("  \"threads\": %u, \"concurrency\": %zu, \"rate\": %.3f,\n", facts.threads,
                facts.concurrency, facts.rate);
  out += Format("  \"wall_seconds\": %.6f, \"cpu_seconds\": %.6f, \"cpu_us_per_session\": %.3f,\n",
                facts.wall_seconds, facts.cpu_seconds, CpuMicrosPerSession(f, facts));
  out += Format("  \"messages_per_second\": %.3f, \"sessions_per_second\": %.3f,\n",
                PerSecond(f.messages, facts), PerSecond(f.closed, facts));
  out += Format("  \"latency_ms\": {\"count\": %llu, \"median\": %.6f, \"p99\": %.6f, \"max\": %.6f},\n",
                (unsigned long long)f.closed, f.median_ms, f.p99_ms, f.max_ms);
  out += "  \"normal\": " + counts(Kind::kNormal) + ",\n";
  out += Format("  \"without_result\": %llu, \"rejected_commands\": %llu, \"held_back\": %llu,\n",
                (unsigned long long)f.without_result,
                (unsigned long long)tally.rejected_commands(),
                (unsigned long long)tally.held_back());
  out += Format("  \"pbxs\": %zu, \"dropped\": %llu,\n", facts.pbxs,
                (unsigned long long)tally.dropped());
  out += "  \"kinds\": {";
  const char* comma = "";
  for (size_t k = 1; k < kKinds; ++k) {
    Kind kind = static_cast<Kind>(k);
    if (!tally.started(kind)) continue;
    out += Format("%s\n    \"%s\": ", comma, std::string(KindName(kind)).c_str()) + counts(kind);
    comma = ",";
  }
  out += "},\n  \"failure_results\": {";
  comma = "";
  for (const auto& [text, n] : tally.failure_texts()) {
    out += Format("%s\n    \"", comma) + JsonEscaped(text) +
           Format("\": %llu", (unsigned long long)n);
    comma = ",";
  }
  out += "}\n}\n";
  return out;
}

std::string JsonEscaped(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    // Unsigned, because a plain char may be signed, and bytes from 0x80 up would then compare as
    // below 0x20.
    unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += Format("\\u%04x", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The lead byte tells the sequence's length; 0 marks a byte that can't start one, such as a
      // lone continuation byte. For E2 82 AC the length is 3, both followers match 10xxxxxx, and
      // the three bytes are copied together.
      size_t length = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3
                      : c >= 0xF0 && c < 0xF5 ? 4 : 0;
      bool whole = length > 0 && i + length <= bytes.size();
      for (size_t j = 1; whole && j < length; ++j) {
        whole = (static_cast<unsigned char>(bytes[i + j]) & 0xC0) == 0x80;
      }
      if (whole) {
        out.append(bytes.substr(i, length));
        i += length;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out;
}

}  // namespace hollowmere::bench
