#include "load_options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>
#include <thread>

namespace hollowmere::bench {

const char kLoadUsage[] =
    "usage: fastagi_load --url URL --token TOKEN [options]\n"
    "Plays the AGI host's side of FastAGI against a server, many sessions at once.\n"
    "  --connect HOST:PORT     the server (default 127.0.0.1:4573)\n"
    "  --url URL, --token T    the script's url and apipass arguments\n"
    "  --profile NAME          normal sessions run agi://HOST:PORT/NAME, a profile of the\n"
    "                          server's, with no arguments, and answer its GET FULL VARIABLE\n"
    "  --concurrency C         sessions kept open at once (default 1)\n"
    "  --sessions N            sessions in all\n"
    "  --duration SECONDS      start sessions for this long (with or instead of --sessions)\n"
    "  --rate R                start R sessions/s, C at most open at once\n"
    "  --pbxs N                instead of --concurrency: N PBXs, each running its\n"
    "                          sessions one at a time in order, as Asterisk's message\n"
    "                          queue does; with --rate, messages go to them in turn,\n"
    "                          and one with 500 waiting drops new ones (until 450)\n"
    "  --threads T             event loops (default: one per core)\n"
    "  --timeout SECONDS       a session still open after this is counted as timed out (60)\n"
    "  --body-bytes N          body argument size (default 64)\n"
    "  --body-lines            line breaks and blank lines in the body\n"
    "  --hangup before:N|after:N  write HANGUP before or after the reply to command N\n"
    "  --misbehave KIND=SHARE  this share of sessions misbehave: silent, dribble,\n"
    "                          long-line, big-block, abandon, foreign (repeatable)\n"
    "  --dribble-interval S    seconds between a dribbling session's bytes (0.05)\n"
    "  --foreign-source ADDR   local address of foreign sessions\n"
    "  --id-prefix P           msgqueueid is P followed by the session's number\n"
    "  --json FILE             the summary as JSON (- for standard output)\n"
    "  --log FILE              one JSON line per session\n";

namespace {

// The number must fill the whole text: "12x" stops at the x and fails, and so do empty text and a
// value too large for T. On failure `value` may still have been written, as 12 would be here.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseHangup(std::string_view text, HangupPoint* point) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view when = text.substr(0, colon);
  // Command 0 stands for the moment after the block, which has no reply to come before. So
  // "after:0" is accepted and "before:0" falls through to the failure below, as does any other
  // word before the colon.
  if (!ParseNumber(text.substr(colon + 1), &point->command)) return false;
  if (when == "after") {
    point->when = HangupPoint::When::kAfter;
  } else if (when == "before" && point->command > 0) {
    point->when = HangupPoint::When::kBefore;
  } else {
    return false;
  }
  return true;
}

// Reads KIND=SHARE, so "silent=0.1" sets that kind's share to 0.1. Naming a kind again replaces
// its share instead of adding to it. Normal can't be given: its entry keeps its initial 0, which
// lets Inconsistency add up the whole array as the misbehaving share.
bool ParseShare(std::string_view text, std::array<double, kKinds>* shares) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return false;
  auto kind = KindNamed(text.substr(0, equals));
  double share;
  if (!kind || *kind == Kind::kNormal || !ParseNumber(text.substr(equals + 1), &share) ||
      share < 0 || share > 1) {
    return false;
  }
  (*shares)[static_cast<size_t>(*kind)] = share;
  return true;
}

// What is wrong with options that each parsed well, together.
std::string Inconsistency(const LoadOptions& o) {
  if (o.url.empty() || o.token.empty()) return "--url and --token are required";
  // With neither limit the run would have no point at which to stop starting sessions.
  if (o.sessions == 0 && o.duration <= 0) return "give --sessions or --duration";
  if (o.concurrency == 0 || o.threads == 0) return "--concurrency and --threads must be positive";
  if (o.timeout <= 0) return "--timeout must be positive";
  // Each share is checked alone in ParseShare, but 0.6 and 0.5 together would ask for 1.1 of the
  // sessions.
  double misbehaving = 0;
  for (double share : o.shares) misbehaving += share;
  if (misbehaving > 1) return "the --misbehave shares add up to more than 1";
  // A foreign session binds its socket to this address before it connects and reads it without a
  // check.
  if (o.shares[static_cast<size_t>(Kind::kForeign)] > 0 && o.foreign_source.empty()) {
    return "foreign sessions need --foreign-source";
  }
  return {};
}

}  // namespace

std::string ParseLoadOptions(int argc, char** argv, LoadOptions* o) {
  enum {
    kConnect = 1000, kToken, kUrl, kProfile, kConcurrency, kPbxs, kSessions, kDuration, kRate, kThreads,
    kTimeout, kBodyBytes, kBodyLines, kHangup, kMisbehave, kDribbleInterval,
    kForeignSource, kIdPrefix, kJson, kLog, kHelp,
  };
  static const option kOptions[] = {
      {"connect", required_argument, nullptr, kConnect},
      {"token", required_argument, nullptr, kToken},
      {"url", required_argument, nullptr, kUrl},
      {"profile", required_argument, nullptr, kProfile},
      {"concurrency", required_argument, nullptr, kConcurrency},
      {"pbxs", required_argument, nullptr, kPbxs},
      {"sessions", required_argument, nullptr, kSessions},
      {"duration", required_argument, nullptr, kDuration},
      {"rate", required_argument, nullptr, kRate},
      {"threads", required_argument, nullptr, kThreads},
      {"timeout", required_argument, nullptr, kTimeout},
      {"body-bytes", required_argument, nullptr, kBodyBytes},
      {"body-lines", no_argument, nullptr, kBodyLines},
      {"hangup", required_argument, nullptr, kHangup},
      {"misbehave", required_argument, nullptr, kMisbehave},
      {"dribble-interval", required_argument, nullptr, kDribbleInterval},
      {"foreign-source", required_argument, nullptr, kForeignSource},
      {"id-prefix", required_argument, nullptr, kIdPrefix},
      {"json", required_argument, nullptr, kJson},
      {"log", required_argument, nullptr, kLog},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  o->threads = std::max(1u, std::thread::hardware_concurrency());
  bool concurrency_given = false;
  opterr = 0;
  optind = 1;
  for (;;) {
    int index = 0;
    int c = getopt_long(argc, argv, "", kOptions, &index);
    if (c == -1) break;
    std::string_view value = optarg ? optarg : "";
    bool ok = true;
    switch (c) {
      case kConnect: o->connect = value; break;
      case kToken: o->token = value; break;
      case kUrl: o->url = value; break;
      case kProfile:
        o->profile = value;
        ok = !value.empty();
        break;
      case kConcurrency:
        ok = ParseNumber(value, &o->concurrency);
        concurrency_given = true;
        break;
      case kPbxs: ok = ParseNumber(value, &o->pbxs) && o->pbxs > 0; break;
      case kSessions: ok = ParseNumber(value, &o->sessions); break;
      case kDuration: ok = ParseNumber(value, &o->duration) && o->duration >= 0; break;
      case kRate: ok = ParseNumber(value, &o->rate) && o->rate >= 0; break;
      case kThreads: ok = ParseNumber(value, &o->threads); break;
      case kTimeout: ok = ParseNumber(value, &o->timeout); break;
      case kBodyBytes: ok = ParseNumber(value, &o->body_bytes); break;
      case kBodyLines: o->body_lines = true; break;
      case kHangup: ok = ParseHangup(value, &o->hangup); break;
      case kMisbehave: ok = ParseShare(value, &o->shares); break;
      case kDribbleInterval:
        ok = ParseNumber(value, &o->dribble_interval) && o->dribble_interval >= 0;
        break;
      case kForeignSource: o->foreign_source = value; break;
      case kIdPrefix: o->id_prefix = value; break;
      case kJson: o->json_path = value; break;
      case kLog: o->log_path = value; break;
      case kHelp: o->help = true; return {};
      default:
        return std::string("unknown option or missing value: ") + argv[optind - 1];
    }
    if (!ok) return std::string("bad value for --") + kOptions[index].name + ": " + optarg;
  }
  if (optind < argc) return std::string("unexpected argument: ") + argv[optind];
  if (o->pbxs > 0) {
    if (concurrency_given) return "give --pbxs or --concurrency, not both";
    o->concurrency = o->pbxs;
  }
  return Inconsistency(*o);
}

}  // namespace hollowmere::bench
