#include "load_plan.h"

#include <time.h>

namespace hollowmere::bench {
namespace {

// Past the server's 64 KiB line limit, in one argument line.
constexpr size_t kLongLineBytes = 70 * 1024;
// Past its 1 MiB block limit, in lines that are each within the line limit.
constexpr size_t kBigBlockBytes = 1100 * 1000;

// With a profile, the block names it and passes no arguments; the server
// then fetches the same message from the channel.
AgiBlock BlockWithBody(const LoadOptions& o, uint64_t epoch, std::string body,
                       std::string_view profile = {}) {
  AgiBlock::Fields fields;
  fields.host_port = o.connect;
  fields.script = profile.empty() ? "hollowmere" : profile;
  fields.passes_arguments = profile.empty();
  fields.epoch = epoch;
  fields.id_prefix = o.id_prefix.empty() ? std::to_string(epoch) + "-" : o.id_prefix;
  fields.arguments = {o.token, o.url, "100", "sip:1001@pbx", std::move(body), "",
                      "sms", "pjsip", "PJSIP/100-00000001", "main"};
  return AgiBlock(fields);
}

}  // namespace

std::string MessageBody(size_t bytes, bool lines) {
  static constexpr std::string_view kWords =
      "Room 12 asks for a late check-out and fresh towels, thanks! ";
  std::string body;
  body.reserve(bytes + 2);
  for (size_t n = 0; body.size() < bytes; ++n) {
    body.push_back(kWords[n % kWords.size()]);
    if (lines && n % 40 == 39) body.append(n % 120 == 119 ? "\n\n" : "\n");
  }
  body.resize(bytes);
  // A body ends in text, as typed ones do.
  if (!body.empty() && body.back() == '\n') body.back() = '.';
  return body;
}

LoadPlan::LoadPlan(const LoadOptions& options, tcp::endpoint server,
                   std::optional<tcp::endpoint> foreign_source, FILE* log)
    : options_(options),
      epoch_(time(nullptr)),
      normal_(BlockWithBody(options, epoch_, MessageBody(options.body_bytes, options.body_lines),
                            options.profile)),
      long_line_(BlockWithBody(options, epoch_, std::string(kLongLineBytes, 'x'))),
      big_block_(BlockWithBody(options, epoch_, MessageBody(kBigBlockBytes, true))),
      server_(server),
      foreign_source_(foreign_source),
      start_(Clock::now()),
      log_(log) {
  if (options.duration > 0) {
    stop_starting_ = start_ + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.duration));
  }
}

const AgiBlock& LoadPlan::block(Kind kind) const {
  switch (kind) {
    case Kind::kLongLine: return long_line_;
    case Kind::kBigBlock: return big_block_;
    default: return normal_;
  }
}

std::optional<uint64_t> LoadPlan::Claim() {
  if (Exhausted()) return std::nullopt;
  uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  if (options_.sessions && n >= options_.sessions) return std::nullopt;
  return n;
}

bool LoadPlan::Exhausted() const {
  return (stop_starting_ && Clock::now() >= *stop_starting_) ||
         (options_.sessions && next_.load(std::memory_order_relaxed) >= options_.sessions);
}

void LoadPlan::WriteLog(std::string_view lines) {
  std::lock_guard lock(log_mutex_);
  fwrite(lines.data(), 1, lines.size(), log_);
}

}  // namespace hollowmere::bench
