/*
 * Turns the server's command line into ServerOptions and refuses combinations that would do
 * nothing or contradict each other. ParseServerOptions goes through the arguments once, converts
 * each value with the small parsers above it and stops at the first bad one with a message in
 * *error. Rules that involve several options are checked after that pass, so their order on the
 * command line does not matter. After a failure the options may be partly filled in and should not
 * be used.
 */
#include "server/server_options.h"

#include "outbox/pg_target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace hollowmere {
namespace {

// The whole text must be the number: "10s" fails because parsing stops before the end, and so does
// " 10", as from_chars skips no spaces. 70000 for a uint16_t is reported as out of range and does
// not wrap. *value changes only on success.
template <typename Number>
bool ParseNumber(std::string_view text, Number min, Number max, Number* value) {
  Number parsed{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < min ||
      parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

// Text that is no block is tried as a single address, which becomes a block of just that one.
bool ParseAllow(std::string_view text, AddressBlock* block) {
  if (AddressBlock::Parse(text, block)) return true;
  IpAddress ip;
  if (!IpAddress::Parse(text, &ip)) return false;
  *block = AddressBlock::Single(ip);
  return true;
}

}  // namespace

bool ListenAddress::Parse(std::string_view text, ListenAddress* address) {
  // The last colon, because an IPv6 address has its own: "[::1]:4573" splits into "[::1]" and
  // "4573".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!IpAddress::Parse(host, &address->ip) || address->ip.v4 == bracketed) {
    return false;
  }
  // Port 0, which would ask the system to pick a port, is refused.
  return ParseNumber<uint16_t>(text.substr(colon + 1), 1, 65535, &address->port);
}

std::string ListenAddress::ToString() const {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes, text, sizeof text);
  std::string port_text = ":" + std::to_string(port);
  // IPv6 gets its brackets back, so the text has the form that Parse accepts.
  return ip.v4 ? text + port_text : "[" + std::string(text) + "]" + port_text;
}

bool ParseServerOptions(std::span<const char* const> args, ServerOptions* options,
                        std::string* error) {
  // A new option needs an entry here and a branch below. With the entry alone, ok stays false and
  // any value is refused as invalid.
  static constexpr std::string_view kKnown[] = {"--listen",  "--allow",  "--max-sessions",
                                                 "--drain-timeout", "--reply-timeout",
                                                 "--threads", "--config",
                                                 "--metrics", "--outbox", "--retry-status",
                                                 "--retry-min", "--retry-max",
                                                 "--outbox-lifetime", "--outbox-max-bytes",
                                                 "--answer", "--node", "--lease"};
  // An outbox setting without an outbox would do nothing, silently; so
  // would a lease without a shared one, or a directory's bound on one.
  std::string_view outbox_setting, shared_setting;
  // These settings are only noted during the pass, since --outbox may come after them. The views
  // keep the last such option's name for the error message.
  bool max_bytes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--check-config") {
      options->check_config = true;
      continue;
    }
    // Both "--threads=4" and "--threads 4" work: the name ends at the first '=', or is the whole
    // argument without one.
    std::string_view name = arg.substr(0, arg.find('='));
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      *error = "unknown option " + std::string(arg);
      return false;
    }
    std::string_view value;
    if (name.size() < arg.size()) {
      // Only the first '=' separates, so "--config=a=b" names the file "a=b".
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *error = "option " + std::string(name) + " needs a value";
      return false;
    }
    bool ok = false;
    // --listen and --allow add an entry each time they are given; for a number or a path the last
    // one given wins.
    if (name == "--listen") {
      ListenAddress address;
      ok = ListenAddress::Parse(value, &address);
      if (ok) options->listen.push_back(address);
    } else if (name == "--allow") {
      AddressBlock block;
      ok = ParseAllow(value, &block);
      if (ok) options->allow.push_back(block);
    } else if (name == "--max-sessions") {
      ok = ParseNumber<size_t>(value, 1, std::numeric_limits<size_t>::max(),
                               &options->max_sessions);
    } else if (name == "--drain-timeout") {
      unsigned seconds = 0;
      ok = ParseNumber<unsigned>(value, 0, 86400, &seconds);
      // After a failed parse seconds is still 0 and is stored all the same, but the function then
      // returns false. 0 is a valid drain timeout, while the reply timeout starts at 1.
      options->drain_timeout = std::chrono::seconds(seconds);
    } else if (name == "--reply-timeout") {
      unsigned seconds = 0;
      ok = ParseNumber<unsigned>(value, 1, 3600, &seconds);
      options->reply_timeout = std::chrono::seconds(seconds);
    } else if (name == "--threads") {
      ok = ParseNumber<unsigned>(value, 1, 1024, &options->threads);
    } else if (name == "--config") {
      ok = !value.empty();
      options->config = value;
    } else if (name == "--metrics") {
      ok = ListenAddress::Parse(value, &options->metrics);
    } else if (name == "--outbox") {
      ok = !value.empty();
      options->outbox.dir = value;
    } else if (name == "--retry-status") {
      ok = RetryPolicy::ParseStatuses(value, &options->outbox.policy.statuses);
    } else if (name == "--retry-min" || name == "--retry-max" || name == "--outbox-lifetime") {
      RetryPolicy& policy = options->outbox.policy;
      unsigned seconds = 0;
      // From one second to 365 days, 31,536,000 seconds, which fits an unsigned. The conditional
      // below yields the field itself, so the three options share one assignment.
      ok = ParseNumber<unsigned>(value, 1, 365 * 86400, &seconds);
      (name == "--retry-min"   ? policy.min_backoff
       : name == "--retry-max" ? policy.max_backoff
                               : policy.lifetime) = std::chrono::seconds(seconds);
    } else if (name == "--answer") {
      ok = ParseAnswer(value, &options->answer);
    } else if (name == "--node") {
      ok = !value.empty() && value.size() <= 128;
      options->outbox.node = value;
      shared_setting = name;
    } else if (name == "--lease") {
      unsigned seconds = 0;
      // At least 2, because the reply timeout is at least 1 and must be shorter than the lease: a
      // lease of 1 could never pass the check below.
      ok = ParseNumber<unsigned>(value, 2, 3600, &seconds);
      options->outbox.lease = std::chrono::seconds(seconds);
      shared_setting = name;
    } else if (name == "--outbox-max-bytes") {
      // From 1 MiB up to the largest signed 64-bit value, so the size also fits where a signed
      // type is used.
      ok = ParseNumber<uint64_t>(value, uint64_t{1} << 20, std::numeric_limits<int64_t>::max(),
                                 &options->outbox.max_bytes);
      // A flag of its own, because the stored number can't show whether the option was given.
      max_bytes = true;
    }
    // The closing dash matters: "--outbox-" matches --outbox-lifetime and --outbox-max-bytes but
    // not --outbox itself.
    if (name.starts_with("--retry-") || name.starts_with("--outbox-")) outbox_setting = name;
    if (!ok) {
      *error = "invalid value for " + std::string(name) + ": " + std::string(value);
      return false;
    }
  }
  if (!outbox_setting.empty() && options->outbox.dir.empty()) {
    *error = std::string(outbox_setting) + " needs --outbox DIR";
    return false;
  }
  // The same option names a directory or a database; its text alone tells which.
  const bool shared = PgTarget::Names(options->outbox.dir);
  if (!shared_setting.empty() && !shared) {
    *error = std::string(shared_setting) + " needs --outbox postgresql://...";
    return false;
  }
  if (shared && max_bytes) {
    *error = "--outbox-max-bytes bounds an outbox directory; the database bounds its own";
    return false;
  }
  // An attempt outlasting its lease could be made again by another node
  // while it is still under way.
  if (shared && options->reply_timeout >= options->outbox.lease) {
    *error = "--reply-timeout (" + std::to_string(options->reply_timeout.count()) +
             " s) must be shorter than --lease (" + std::to_string(options->outbox.lease.count()) +
             " s)";
    return false;
  }
  if (options->answer == Answer::kWhenKept && options->outbox.dir.empty()) {
    *error = "--answer when-kept needs --outbox DIR";
    return false;
  }
  // Compares the final values, defaults included, so --retry-min alone can fail here when it
  // exceeds the default maximum. Equal values pass.
  if (options->outbox.policy.min_backoff > options->outbox.policy.max_backoff) {
    *error = "--retry-min is more than --retry-max";
    return false;
  }
  if (options->check_config && options->config.empty()) {
    *error = "--check-config needs --config FILE";
    return false;
  }
  return true;
}

}  // namespace hollowmere
