/*
 * Turns the counts of several event loops into one Prometheus text page. RenderMetrics writes the
 * families in a fixed order into one Exposition, and its helpers add up the loops' counts as each
 * sample is written. The loops may go on counting meanwhile, so two series of one page can stem
 * from slightly different moments. Label texts come from tables indexed by the value of the
 * matching enum, so a table and its enum have to change together.
 */
#include "ops/metrics.h"

#include <charconv>

namespace hollowmere {
namespace {

constexpr std::string_view kPrefix = "hollowmere_fastagi_";

// The position is the enumerator's value: SessionOutcome::kQueued is 1 and finds "queued". The
// size is fixed by kSessionOutcomes, so a label left out would compile as an empty string, and two
// swapped ones would relabel the counts silently.
constexpr std::array<std::string_view, kSessionOutcomes> kOutcomeLabels = {
    "success", "queued", "failure", "refused_allow_list", "refused_session_limit", "ended_by_limit",
    "ended_early"};
constexpr std::array<std::string_view, kRedeliveryResults> kRedeliveryLabels = {
    "delivered", "deferred", "dead", "quarantined"};
constexpr std::array<std::string_view, kOutboxStates> kStateLabels = {"queued", "held", "dead",
                                                                       "quarantined"};
constexpr std::array<std::string_view, kApiResults> kApiResultLabels = {
    "1xx", "2xx", "3xx", "4xx", "5xx", "no_reply", "broken_reply"};

// The shortest text that reads back as `value`, without an exponent.
std::string Number(double value) {
  // Fixed notation can run long: the largest double has 309 digits before the point, and the
  // tiniest ones take more than 320 characters. Both fit.
  char text[400];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the string is built from the range up to `end`.
  return error == std::errc() ? std::string(text, end) : "NaN";
}

// Collects the page in one string. Head has to come once before the samples of its family, since
// the format wants HELP and TYPE ahead of them.
class Exposition {
 public:
  void Head(std::string_view name, std::string_view type, std::string_view help) {
    Append("# HELP ", name, " ", help, "\n");
    Append("# TYPE ", name, " ", type, "\n");
  }
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    // `labels` must already be in exposition syntax, quotes included, as in le="60". When it is
    // empty the braces go too, giving "name 5" and not "name{} 5".
    Append(name, labels.empty() ? "" : "{", labels, labels.empty() ? "" : "}", " ", value, "\n");
  }
  // For whole numbers. A double passed here would convert and lose its fraction, 1.5 becoming 1,
  // so fractional values go through Number and the overload above.
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  // Moves the text out, so this has to be the last call on the object.
  std::string Take() { return std::move(text_); }

 private:
  template <typename... Pieces>
  void Append(const Pieces&... pieces) {
    (text_.append(pieces), ...);
  }
  std::string text_;
};

// Adds one figure over the loops, gauges as well as counters; without loops the total is 0.
template <typename Read>
uint64_t Sum(std::span<const LoopMetrics* const> loops, Read read) {
  uint64_t total = 0;
  for (const LoopMetrics* loop : loops) total += read(*loop);
  return total;
}

// Writes one sample per entry of `values`, handing its index to `read`; the array that `read`
// looks into must have at least as many elements. The caller writes the Head first.
template <typename Labels, typename Read>
void Labelled(Exposition* out, std::span<const LoopMetrics* const> loops, const std::string& name,
              std::string_view label, const Labels& values, Read read) {
  for (size_t i = 0; i < values.size(); ++i) {
    std::string labels = std::string(label) + "=\"" + std::string(values[i]) + "\"";
    out->Sample(name, labels, Sum(loops, [&](const LoopMetrics& m) { return read(m, i); }));
  }
}

// The loops count each bucket alone, while Prometheus wants every bucket to include the smaller
// ones, so a running total is exported. Observations of 0.25, 0.5 and 120 with 60 as the last
// bound give 1 at le="0.25", 2 at "0.5", still 2 at "60" and 3 at "+Inf". `loops` must not be
// empty, as the bounds are taken from the first.
template <size_t kBounds, typename Get>
void Buckets(Exposition* out, std::span<const LoopMetrics* const> loops, const std::string& name,
             std::string_view help, Get get) {
  out->Head(name, "histogram", help);
  const auto& bounds = get(*loops.front()).bounds();
  uint64_t cumulative = 0;
  double sum = 0;
  // Runs one past the last bound, because the bucket at index kBounds is the one for +Inf.
  for (size_t i = 0; i <= kBounds; ++i) {
    cumulative += Sum(loops, [&](const LoopMetrics& m) { return get(m).bucket(i); });
    std::string le = i < kBounds ? Number(bounds[i]) : "+Inf";
    out->Sample(name + "_bucket", "le=\"" + le + "\"", cumulative);
  }
  for (const LoopMetrics* loop : loops) sum += get(*loop).sum();
  out->Sample(name + "_sum", "", Number(sum));
  // Reuses the running total and does not read the loops again, so _count equals the +Inf bucket
  // even if a loop has counted since.
  out->Sample(name + "_count", "", cumulative);
}

}  // namespace

// Depends on the first five ApiResult values being the classes in order from 0: 404 / 100 - 1 is
// 3, which is k4xx.
ApiResult ApiResultOfStatus(long status) {
  if (status >= 100 && status < 600) return static_cast<ApiResult>(status / 100 - 1);
  // libcurl takes nothing outside 100-599 as a status line; a reply
  // without one did not come.
  return ApiResult::kNoReply;
}

// Needs at least one loop, because the histograms take their bounds from the first. A null
// `outbox` or `store` leaves out that group of families altogether.
std::string RenderMetrics(std::span<const LoopMetrics* const> loops, const ProcessStats& process,
                          std::string_view version, const OutboxCounts* outbox,
                          const SharedStoreState* store) {
  Exposition out;
  const std::string p(kPrefix);
  out.Head(p + "sessions_total", "counter", "FastAGI sessions ended, by outcome.");
  Labelled(&out, loops, p + "sessions_total", "outcome", kOutcomeLabels,
           [](const LoopMetrics& m, size_t i) { return m.sessions[i].Get(); });

  // Refused sessions never start; the others count once started and
  // once ended, each on its loop.
  uint64_t started = Sum(loops, [](const LoopMetrics& m) { return m.sessions_started.Get(); });
  uint64_t ended = 0;
  // Leaves out the two refused outcomes, which have no start to set against. An outcome added for
  // started sessions must be listed here too, or the gauge would count them as under way for good.
  for (SessionOutcome outcome : {SessionOutcome::kSuccess, SessionOutcome::kQueued,
                                 SessionOutcome::kFailure,
                                 SessionOutcome::kEndedByLimit, SessionOutcome::kEndedEarly}) {
    ended += Sum(loops, [&](const LoopMetrics& m) {
      return m.sessions[static_cast<size_t>(outcome)].Get();
    });
  }
  out.Head(p + "sessions_in_progress", "gauge", "FastAGI sessions under way.");
  // The starts were summed before the ends, so a session that starts and ends in between can make
  // `ended` the larger. The unsigned difference would then wrap to a huge number; 0 is written
  // instead.
  out.Sample(p + "sessions_in_progress", "", started > ended ? started - ended : 0);
  // The lambda returns a reference because a Histogram holds atomics and can't be copied.
  Buckets<kSessionDurationBounds.size()>(
      &out, loops, p + "session_duration_seconds",
      "Time from a session's connection to its close.",
      [](const LoopMetrics& m) -> const auto& { return m.session_duration; });

  out.Head(p + "api_requests_total", "counter",
           "Requests to the web application, by status class or kind of failure.");
  Labelled(&out, loops, p + "api_requests_total", "result", kApiResultLabels,
           [](const LoopMetrics& m, size_t i) { return m.api_requests[i].Get(); });
  Buckets<kApiDurationBounds.size()>(
      &out, loops, p + "api_request_duration_seconds",
      "Time from sending a request to the web application to its reply or failure.",
      [](const LoopMetrics& m) -> const auto& { return m.api_duration; });

  out.Head(p + "api_connections_open", "gauge", "Connections to web applications open now.");
  out.Sample(p + "api_connections_open", "",
             Sum(loops, [](const LoopMetrics& m) { return m.api_connections_open.Get(); }));
  out.Head(p + "api_connections_opened_total", "counter", "Connections to web applications opened.");
  out.Sample(p + "api_connections_opened_total", "",
             Sum(loops, [](const LoopMetrics& m) { return m.api_connections_opened.Get(); }));
  out.Head(p + "api_tls_handshakes_total", "counter", "TLS handshakes with web applications.");
  out.Sample(p + "api_tls_handshakes_total", "",
             Sum(loops, [](const LoopMetrics& m) { return m.tls_handshakes.Get(); }));

  out.Head(p + "outbox_redeliveries_total", "counter",
           "Attempts to deliver a message from the outbox, by how they ended.");
  Labelled(&out, loops, p + "outbox_redeliveries_total", "result", kRedeliveryLabels,
           [](const LoopMetrics& m, size_t i) { return m.redeliveries[i].Get(); });
  out.Head(p + "outbox_failing_destinations", "gauge",
           "Web application base URLs known to be failing, whose messages are queued at once.");
  out.Sample(p + "outbox_failing_destinations", "",
             Sum(loops, [](const LoopMetrics& m) { return m.failing_destinations.Get(); }));
  out.Head(p + "outbox_redelivery_destinations", "gauge",
           "Web application base URLs whose queued messages are being tried again now.");
  out.Sample(p + "outbox_redelivery_destinations", "",
             Sum(loops, [](const LoopMetrics& m) { return m.redelivery_destinations.Get(); }));
  if (outbox) {
    out.Head(p + "outbox_entries", "gauge", "Messages in the outbox, by state.");
    for (size_t i = 0; i < kOutboxStates; ++i) {
      // The index into the counts is also the index into kStateLabels, so both keep the order
      // queued, held, dead, quarantined.
      out.Sample(p + "outbox_entries", "state=\"" + std::string(kStateLabels[i]) + "\"",
                 (*outbox)[i]);
    }
  }
  if (store) {
    out.Head(p + "outbox_store_connected", "gauge",
             "1 while the shared outbox's database is connected.");
    out.Sample(p + "outbox_store_connected", "", store->connected ? 1 : 0);
    out.Head(p + "outbox_store_commits_total", "counter", "Commits to the shared outbox.");
    out.Sample(p + "outbox_store_commits_total", "", store->commits);
    out.Head(p + "outbox_store_commit_seconds_total", "counter",
             "Time spent in commits to the shared outbox, summed.");
    out.Sample(p + "outbox_store_commit_seconds_total", "", Number(store->commit_seconds));
    out.Head(p + "outbox_store_leases", "gauge", "Entries of the shared outbox leased to this node.");
    out.Sample(p + "outbox_store_leases", "", store->leases_held);
  }

  out.Head(p + "build_info", "gauge", "Always 1; the version in a label.");
  // The version is put between the quotes as it is, so it must hold no quote, backslash or line
  // break.
  out.Sample(p + "build_info", "version=\"" + std::string(version) + "\"", 1);

  out.Head("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
  out.Sample("process_cpu_seconds_total", "", Number(process.cpu_seconds));
  out.Head("process_resident_memory_bytes", "gauge", "Resident memory size.");
  out.Sample("process_resident_memory_bytes", "", process.resident_bytes);
  out.Head("process_open_fds", "gauge", "Open file descriptors.");
  out.Sample("process_open_fds", "", process.open_fds);
  out.Head("process_max_fds", "gauge", "The limit of open file descriptors.");
  out.Sample("process_max_fds", "", process.max_fds);
  out.Head("process_start_time_seconds", "gauge", "Start time since the Unix epoch.");
  out.Sample("process_start_time_seconds", "", Number(process.start_time_seconds));
  return out.Take();
}

}  // namespace hollowmere
