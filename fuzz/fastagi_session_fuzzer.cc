// A FastAGI session's script fed the host's bytes split at arbitrary
// points.
//
// Byte 0 seeds the piece sizes. If byte 1 is even, the rest is what the
// host sends before the first command (the block and anything after it),
// and the host answers each command with "200 result=1" once all that is
// in. The session must come out the same whether the bytes arrive at once
// or in pieces: the same lines written, the same message submitted, the
// same ending (but for lines after the block, see StraysAfterTheBlock). Every line
// written must be a whole command the host reads in one piece, or the
// failure line. If byte 1 is odd, the rest is argument values separated by
// 0xFF, written into a block the way the host writes it; unless a value
// holds what the block can't tell apart, the script must submit exactly
// those values.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agi_link.h"
#include "hollowmere_agi.h"

namespace {

using hollowmere::Script;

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
// each command; once all has been handed over, the clock jumps to each
// deadline the script names.
Transcript Drive(std::string_view sent, uint32_t seed) {
  std::string host(sent);
  std::string_view input = host;
  const Script::Clock::time_point start{};
  Script::Clock::time_point now = start;
  Script script(start);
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
      case Script::Step::Kind::kWrite:
        Check(step.bytes == "failure\n" ||
                  (step.bytes.size() <= hollowmere::kMaxCommandLine &&
                   step.bytes.find('\n') == step.bytes.size() - 1 &&
                   step.bytes.starts_with("SET VARIABLE ")),
              "a line the host would not read as one command");
        transcript.written.append(step.bytes);
        script.Written(true);
        if (step.bytes != "failure\n") {
          size_t offset = input.data() - host.data();
          host += "200 result=1\n";
          input = std::string_view(host).substr(offset);
        }
        break;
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

void CheckArguments(std::string_view rest, uint8_t seed) {
  std::vector<std::string> values;
  for (;;) {
    size_t separator = rest.find('\xFF');
    values.emplace_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[1] % 2 == 0) {
    CheckStream(rest, data[0]);
  } else {
    CheckArguments(rest, data[0]);
  }
  return 0;
}
