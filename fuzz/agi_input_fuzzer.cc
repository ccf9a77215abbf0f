// The bytes the host writes on the program's standard input: the
// environment block and the reply lines after it, read through LineBuffer
// and the script over a pipe.
//
// The input is checked against a plain model of the line rules: split at
// line feeds, drop one carriage return, refuse a line of more than 65,535
// bytes. The bytes arrive in pieces whose sizes are drawn from byte 0, so
// every boundary is exercised.
//
// Input format: byte 0 seeds the piece sizes; the rest is the stream, in
// which 0xFE hi lo stands for (hi*256 + lo) bytes of 'x' (0xFE 0 0 for a
// literal 0xFE), so a small input can hold a line right at the length
// limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agi/agi_link.h"
#include "agi/hollowmere_agi.h"
#include "util/line_buffer.h"
#include "util/trim.h"

namespace {

using hollowmere::LineBuffer;
using hollowmere::Script;
using hollowmere::TrimSpace;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "agi_input_fuzzer: %s\n", what);
    abort();
  }
}

// Two lines at the length limit and some; more only slows the search.
constexpr size_t kMaxInput = 140000;

std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && out.size() < kMaxInput; ++i) {
    if (data[i] == 0xFE && i + 2 < size) {
      size_t count = size_t{data[i + 1]} << 8 | data[i + 2];
      if (count == 0) {
        out.push_back('\xFE');
      } else {
        out.append(count, 'x');
      }
      i += 2;
    } else {
      out.push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

// What the reader must hand out: each line, and then the end, or an error
// in place of the first line that is too long.
struct Model {
  std::vector<std::string_view> lines;
  bool error = false;
};

Model ExpectedLines(std::string_view input) {
  Model model;
  while (!input.empty()) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    if (line.size() > LineBuffer::kMaxLine) {
      model.error = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    model.lines.push_back(line);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
  }
  return model;
}

// Hands out `bytes` in pieces: mostly large, now and then a few bytes,
// so a line arrives over several pieces without a big input costing a
// piece per byte.
class Pieces {
 public:
  Pieces(std::string_view bytes, uint8_t seed)
      : rest_(bytes), state_(seed * 2654435761u + 1), small_only_(seed < 16 && bytes.size() < 16384) {}

  bool empty() const { return rest_.empty(); }

  std::string_view Next() {
    state_ = state_ * 1103515245u + 12345u;
    uint32_t draw = state_ >> 8;
    bool small = draw % 4 == 0 || small_only_;
    size_t piece = std::min<size_t>(1 + (small ? draw % 16 : draw % 8192), rest_.size());
    std::string_view out = rest_.substr(0, piece);
    rest_.remove_prefix(piece);
    return out;
  }

 private:
  std::string_view rest_;
  uint32_t state_;
  bool small_only_;
};

void CheckTrim(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  Check(trimmed.data() >= text.data() &&
            trimmed.data() + trimmed.size() <= text.data() + text.size(),
        "TrimSpace left its input");
  Check(TrimSpace(trimmed) == trimmed, "TrimSpace is not idempotent");
  std::string_view before(text.data(), trimmed.data() - text.data());
  std::string_view after(trimmed.data() + trimmed.size(),
                         text.data() + text.size() - trimmed.data() - trimmed.size());
  Check(TrimSpace(before).empty() && TrimSpace(after).empty(),
        "TrimSpace removed something other than white space");
}

void CheckLineBuffer(const std::string& input, uint8_t seed, const Model& model) {
  Pieces pieces(input, seed);
  LineBuffer buffer;
  // Each line as it is handed out, which must survive until the next
  // call: copied before asking for more.
  auto next = [&](std::string_view* line) {
    for (;;) {
      LineBuffer::Status status = buffer.Next(line);
      if (status != LineBuffer::Status::kNeedMore) return status;
      if (pieces.empty()) {
        buffer.AppendEnd();
      } else {
        buffer.Append(pieces.Next());
      }
    }
  };
  for (std::string_view expected : model.lines) {
    std::string_view line;
    Check(next(&line) == LineBuffer::Status::kLine, "a line went missing");
    Check(hollowmere::WithoutCarriageReturn(line) == expected, "a line differs from the model");
    CheckTrim(line);
  }
  std::string_view line;
  LineBuffer::Status last = next(&line);
  if (model.error) {
    Check(last == LineBuffer::Status::kTooLong, "an over-long line was accepted");
    Check(next(&line) == LineBuffer::Status::kTooLong, "an over-long line was forgotten");
  } else {
    Check(last == LineBuffer::Status::kEnd, "input went on past its end");
    Check(next(&line) == LineBuffer::Status::kEnd, "end of input did not last");
  }
}

// The environment as the model reads it: up to the first empty line, name
// and value split at the first colon and trimmed, later names replacing
// earlier ones. Empty when the block can't be read.
std::optional<std::map<std::string, std::string>> ExpectedEnvironment(const Model& model) {
  std::map<std::string, std::string> environment;
  for (std::string_view line : model.lines) {
    if (line.empty()) return environment;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    environment.insert_or_assign(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  if (model.error) return std::nullopt;
  return environment;
}

// The script over a pipe with ten arguments: whatever follows the block
// stands in for the replies.
void CheckScript(const std::string& input, uint8_t seed, const Model& model) {
  static const char* const kArgs[] = {"tok", "http://h", "100", "200", "hi",
                                      "7", "sms", "pjsip", "PJSIP/1", "main"};
  Pieces pieces(input, seed);
  Script script(kArgs);
  std::string written;
  int status = -1;
  while (status < 0) {
    Script::Step step = script.Next(Script::Clock::time_point());
    switch (step.kind) {
      case Script::Step::Kind::kRead:
        if (pieces.empty()) {
          script.ReceiveEnd();
        } else {
          script.Receive(pieces.Next());
        }
        break;
      case Script::Step::Kind::kWrite:
        written.append(step.bytes);
        script.Written(true);
        break;
      case Script::Step::Kind::kSubmit:
        script.Submitted({"SUCCESS", "a reply body"});
        break;
      case Script::Step::Kind::kEnd:
        status = step.exit_status;
        break;
    }
  }
  auto expected = ExpectedEnvironment(model);
  Check((status == 0) == expected.has_value(), "the block was misjudged");
  if (status == 0) {
    Check(script.environment() == *expected, "environment differs from the model");
    Check(written == hollowmere::SetVariableCommand("CHANNEL_RESULT", "SUCCESS") +
                         hollowmere::SetVariableCommand("RESULT", "a reply body"),
          "commands written differ from SetVariableCommand");
  } else {
    Check(written.empty(), "something was written for an unreadable block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t seed = data[0];
  std::string input = Expand(data + 1, size - 1);
  Model model = ExpectedLines(input);
  CheckLineBuffer(input, seed, model);
  CheckScript(input, seed, model);
  return 0;
}
