// A FastAGI session's script fed the host's bytes split at arbitrary
// points.
//
// Byte 0 seeds the piece sizes. Byte 1 picks the mode. If it is even, the
// rest is what the host sends before the first command (the block and
// anything after it), and the host answers each command with "200 result=1"
// once all that is in. The session must come out the same whether the bytes arrive at once
// or in pieces: the same lines written, the same message submitted, the
// same ending (but for lines after the block, see StraysAfterTheBlock). Every line
// written must be a whole command the host reads in one piece, or the
// failure line. If byte 1 is 1 modulo 4, the rest is argument values
// separated by 0xFF, written into a block the way the host writes it;
// unless a value holds what the block can't tell apart, the script must
// submit exactly those values. If it is 3 modulo 4, the session runs the
// profile "crm" with no arguments, and the rest is the host's answer to the
// message fetch, with each 0x01 standing for the session's separator; the
// same must hold of the stream, and where the rest is the six values
// separated by 0xFF, the script must submit exactly those values or refuse
// them. The separator is the same in every run, so that runs compare byte
// for byte, a refused reply quoted in RESULT and cut inside a separator
// included.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agi/agi_link.h"
#include "agi/hollowmere_agi.h"
#include "agi/message_fetch.h"
#include "agi/profile_fetch.h"

namespace {

using hollowmere::Script;

struct Profiles : hollowmere::ProfileDirectory {
  const hollowmere::Profile* Find(std::string_view name) const override {
    return name == "crm" ? &crm : nullptr;
  }
  hollowmere::Profile crm{"http://h", "tok", "pjsip", "main"};
};

std::chrono::system_clock::time_point Epoch() { return {}; }

constexpr std::string_view kProfileBlock =
    "agi_network: yes\nagi_network_script: crm\nagi_uniqueid: 1.2\nagi_context: sms\n"
    "agi_channel: Message/ast_msg_queue\n\n";
constexpr std::string_view kFetchStart = "GET FULL VARIABLE ${MESSAGE(from)}";
constexpr std::string_view kSeparator = "Q7x2Lm9Pz4Kd8Rw1";

std::string Separator() { return std::string(kSeparator); }

// `text` with `from` replaced by `to` throughout.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fastagi_session_fuzzer: %s\n", what);
    abort();
  }
}

struct Transcript {
  std::string written;
  std::optional<std::vector<std::string>> submitted;
  std::string problem;
  int exit_status = 0;
  Script::Clock::duration took{};

  bool operator==(const Transcript&) const = default;
};

// Runs a session over `sent`, handed over in pieces of sizes drawn from
// `seed` (0: all at once) whenever the script waits, with a reply after
// each command (`fetch_reply` after the message fetch, its 0x01 bytes
// the separator); once all has been handed over, the clock jumps to each
// deadline the script names.
Transcript Drive(std::string_view sent, uint32_t seed, bool profiles = false,
                 std::string_view fetch_reply = {}) {
  std::string host(sent);
  std::string_view input = host;
  const Script::Clock::time_point start{};
  Script::Clock::time_point now = start;
  Script script(start, profiles ? std::make_shared<Profiles>() : nullptr, &Epoch, &Separator);
  bool fetched = false;
  Transcript transcript;
  uint32_t state = seed * 2654435761u + 1;
  for (int steps = 0;; ++steps) {
    Check(steps < 1'000'000, "the session does not end");
    Script::Step step = script.Next(now);
    switch (step.kind) {
      case Script::Step::Kind::kRead: {
        if (input.empty()) {
          Check(step.deadline != Script::Clock::time_point::max(), "waits forever");
          Check(step.deadline >= now, "a deadline in the past");
          now = step.deadline;
          script.Expire(now);
          break;
        }
        state = state * 1103515245u + 12345u;
        size_t piece = seed == 0 ? input.size() : 1 + (state >> 8) % 64;
        piece = std::min(piece, input.size());
        script.Receive(input.substr(0, piece));
        input.remove_prefix(piece);
        break;
      }
      case Script::Step::Kind::kWrite: {
        bool fetch = step.bytes.starts_with(kFetchStart);
        Check(step.bytes == "failure\n" ||
                  (step.bytes.size() <= hollowmere::kMaxCommandLine &&
                   step.bytes.find('\n') == step.bytes.size() - 1 &&
                   (step.bytes.starts_with("SET VARIABLE ") || fetch)),
              "a line the host would not read as one command");
        Check(!fetch || !fetched, "the message fetched twice");
        fetched = fetched || fetch;
        transcript.written.append(step.bytes);
        script.Written(true);
        if (step.bytes != "failure\n") {
          size_t offset = input.data() - host.data();
          host += fetch ? Replaced(std::string(fetch_reply), "\x01", kSeparator)
                        : std::string("200 result=1\n");
          input = std::string_view(host).substr(offset);
        }
        break;
      }
      case Script::Step::Kind::kSubmit:
        Check(!transcript.submitted, "submitted twice");
        transcript.submitted.emplace(script.message().begin(), script.message().end());
        script.Submitted({"SUCCESS", "a reply body"});
        break;
      case Script::Step::Kind::kEnd:
        transcript.problem = step.problem;
        transcript.exit_status = step.exit_status;
        transcript.took = now - start;
        return transcript;
    }
  }
}

// Lines after the block make the message refused when they came with it;
// when they come later, it has gone out already and they are taken for
// what they look like, replies or strays: the one thing allowed to depend
// on how the bytes were split. (How the arguments themselves are read is
// held to the bytes alone by the other mode.)
bool StraysAfterTheBlock(const Transcript& whole) {
  return !whole.submitted && whole.written.starts_with("SET VARIABLE CHANNEL_RESULT FAILURE\n");
}

void CheckStream(std::string_view input, uint8_t seed) {
  Transcript whole = Drive(input, 0);
  Transcript pieces = Drive(input, seed | 1u);
  Check(pieces == whole || StraysAfterTheBlock(whole),
        "the session depends on how the bytes were split");
}

// What the block can't carry: a value line that looks like an argument's
// first line, an empty line followed by the host's hang-up note, or an
// empty line from the tenth argument on. The script refuses such a message
// or misreads it.
bool Ambiguous(const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].find("\nagi_arg_") != std::string::npos ||
        values[i].find("\n\nHANGUP") != std::string::npos) {
      return true;
    }
    if (i >= 9 && (values[i].find("\n\n") != std::string::npos || values[i].ends_with('\n'))) {
      return true;
    }
  }
  return false;
}

// `rest` split at each 0xFF.
std::vector<std::string> ValuesOf(std::string_view rest) {
  std::vector<std::string> values;
  for (;;) {
    size_t separator = rest.find('\xFF');
    values.emplace_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) return values;
    rest.remove_prefix(separator + 1);
  }
}

void CheckArguments(std::string_view rest, uint8_t seed) {
  std::vector<std::string> values = ValuesOf(rest);
  if (values.size() < 10 || values.size() > 12 || Ambiguous(values)) return;
  std::string block = "agi_network: yes\nagi_network_script: hollowmere\n"
                      "agi_request: agi://127.0.0.1/hollowmere\nagi_uniqueid: 1.2\n";
  for (size_t i = 0; i < values.size(); ++i) {
    block += "agi_arg_" + std::to_string(i + 1) + ": " + values[i] + "\n";
  }
  block += "\n";
  Transcript transcript = Drive(block, seed);
  Check(transcript.submitted.has_value(), "a whole block was not submitted");
  std::vector<std::string> expected(values.begin(), values.begin() + 10);
  expected[3] = std::string(hollowmere::NormaliseRecipient(values[3]));
  Check(*transcript.submitted == expected, "an argument did not arrive as written");
}

// PJSIP's sign of a body it dropped: none, with a Content-Length over
// 1,023 bytes.
bool Dropped(std::string_view body, std::string_view content_length) {
  uint64_t length = 0;
  auto [end, error] = std::from_chars(content_length.data(),
                                      content_length.data() + content_length.size(), length);
  return body.empty() && !content_length.empty() && error == std::errc() &&
         end == content_length.data() + content_length.size() &&
         length > hollowmere::ProfileFetch::kBodyLimit;
}

// The sender as sent differs from MESSAGE(from) only where PJSIP made a
// byte of a non-ASCII character a space.
bool SameButForNames(std::string_view sent, std::string_view message_from) {
  if (sent.size() != message_from.size()) return false;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != message_from[i] &&
        (message_from[i] != ' ' || static_cast<unsigned char>(sent[i]) < 0x80)) {
      return false;
    }
  }
  return true;
}

void CheckProfile(std::string_view rest, uint8_t seed) {
  Transcript whole = Drive(kProfileBlock, 0, true, rest);
  Check(Drive(kProfileBlock, seed | 1u, true, rest) == whole,
        "the session depends on how the bytes were split");
  Check(whole.written.starts_with(
            "GET FULL VARIABLE ${MESSAGE(from)}" + Separator() + "${MESSAGE(to)}" + Separator() +
            "${MESSAGE(body)}" + Separator() + "${MESSAGE_DATA(Call-ID)}" + Separator() +
            "${MESSAGE_DATA(Content-Length)}" + Separator() + "${MESSAGE_DATA(From)}" +
            Separator() + "\n"),
        "the message was not fetched first");
  std::vector<std::string> values = ValuesOf(rest);
  if (values.size() != 6) return;
  std::string reply = "200 result=1 (";
  for (const std::string& value : values) {
    if (value.find('\x01') != std::string::npos || value.find(kSeparator) != std::string::npos) {
      return;
    }
    reply += value + "\x01";
  }
  reply += ")\n";
  Transcript transcript = Drive(kProfileBlock, seed, true, reply);
  // The sender, a SIP header's value, never holds a line break.
  bool sendable = (!values[1].empty() || !values[2].empty()) &&
                  values[0].find('\n') == std::string::npos && !Dropped(values[2], values[4]);
  for (size_t i = 0; i < 4; ++i) {
    sendable = sendable && values[i].size() < hollowmere::MessageFetch::kValueLimit;
  }
  Check(transcript.submitted.has_value() == sendable, "a message sent or refused wrongly");
  if (!sendable) return;
  std::vector<std::string>& sent = *transcript.submitted;
  Check(SameButForNames(sent[2], values[0]), "the sender changed beyond its display name");
  std::string queue_id = values[3].empty() ? "1.2-19700101000000000000" : values[3];
  std::vector<std::string> expected = {
      "tok", "http://h", sent[2], std::string(hollowmere::NormaliseRecipient(values[1])),
      values[2], queue_id, "sms", "pjsip", "Message/ast_msg_queue", "main"};
  Check(sent == expected, "a value did not arrive as the channel held it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[1] % 4) {
    case 1:
      CheckArguments(rest, data[0]);
      break;
    case 3:
      CheckProfile(rest, data[0]);
      break;
    default:
      CheckStream(rest, data[0]);
      break;
  }
  return 0;
}
