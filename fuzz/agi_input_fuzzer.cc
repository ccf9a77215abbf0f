// The bytes the host writes on standard input: the environment block and
// the reply lines after it, read through LineReader and AgiLink.
//
// The input is checked against a plain model of the line rules: split at
// line feeds, drop one carriage return, refuse a line of more than 65,535
// bytes. The bytes arrive either at once (a memfd) or in small pieces
// through a pipe, so the reader's buffer growth and refills are exercised
// at every boundary.
//
// Input format: byte 0 picks the delivery (even: memfd, odd: pipe with
// piece sizes drawn from it); the rest is the stream, in which 0xFE hi lo
// stands for (hi*256 + lo) bytes of 'x' (0xFE 0 0 for a literal 0xFE), so
// a small input can hold a line right at the length limit.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agi_link.h"
#include "line_reader.h"
#include "trim.h"

namespace {

using hollowmere::AgiLink;
using hollowmere::LineReader;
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
    if (line.size() > LineReader::kMaxLine) {
      model.error = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    model.lines.push_back(line);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
  }
  return model;
}

// A descriptor that yields `bytes` and then ends, and the writer feeding it
// when it is a pipe.
class Source {
 public:
  Source(const std::string& bytes, uint8_t mode) {
    if ((mode & 1) == 0) {
      fd_ = memfd_create("agi-input", 0);
      Check(fd_ >= 0, "memfd_create failed");
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        Check(n > 0, "memfd write failed");
        done += static_cast<size_t>(n);
      }
      lseek(fd_, 0, SEEK_SET);
      return;
    }
    int fds[2];
    Check(pipe(fds) == 0, "pipe failed");
    fd_ = fds[0];
    writer_ = std::thread([&bytes, mode, out = fds[1]] {
      uint32_t state = mode * 2654435761u + 1;
      size_t done = 0;
      while (done < bytes.size()) {
        state = state * 1103515245u + 12345u;
        // Mostly large pieces, and now and then a few bytes: a line then
        // arrives over several reads without a big input costing a
        // write per byte.
        uint32_t draw = state >> 8;
        bool small = draw % 4 == 0 || (mode < 16 && bytes.size() < 16384);
        size_t piece = 1 + (small ? draw % 16 : draw % 8192);
        piece = std::min(piece, bytes.size() - done);
        ssize_t n = write(out, bytes.data() + done, piece);
        if (n <= 0) break;  // the reader stopped early
        done += static_cast<size_t>(n);
      }
      close(out);
    });
  }

  ~Source() {
    close(fd_);
    if (writer_.joinable()) writer_.join();
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::thread writer_;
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

void CheckLineReader(const std::string& input, uint8_t mode, const Model& model) {
  Source source(input, mode);
  LineReader reader(source.fd());
  for (std::string_view expected : model.lines) {
    std::string_view line;
    Check(reader.Next(&line) == LineReader::Status::kLine, "a line went missing");
    Check(line == expected, "a line differs from the model");
    CheckTrim(line);
  }
  std::string_view line;
  LineReader::Status last = reader.Next(&line);
  if (model.error) {
    Check(last == LineReader::Status::kError, "an over-long line was accepted");
    reader.Next(&line);  // whatever it says, it must not misbehave
  } else {
    Check(last == LineReader::Status::kEnd, "input went on past its end");
    Check(reader.Next(&line) == LineReader::Status::kEnd, "end of input did not last");
  }
}

std::string ReadAll(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  return out;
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

void CheckAgiLink(const std::string& input, uint8_t mode, const Model& model) {
  Source source(input, mode);
  int out = memfd_create("agi-output", 0);
  Check(out >= 0, "memfd_create failed");
  AgiLink link(source.fd(), out);
  auto expected = ExpectedEnvironment(model);
  bool read = link.ReadEnvironment();
  Check(read == expected.has_value(), "ReadEnvironment misjudged the block");
  if (read) {
    Check(link.environment() == *expected, "environment differs from the model");
    // Whatever follows the block stands in for the replies.
    link.SetVariable("CHANNEL_RESULT", "SUCCESS");
    link.SetVariable("RESULT", "a reply body");
    Check(ReadAll(out) == hollowmere::SetVariableCommand("CHANNEL_RESULT", "SUCCESS") +
                              hollowmere::SetVariableCommand("RESULT", "a reply body"),
          "commands written differ from SetVariableCommand");
  }
  close(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pipe's writer may outlive a reader that stopped at an error.
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string input = Expand(data + 1, size - 1);
  Model model = ExpectedLines(input);
  CheckLineReader(input, mode, model);
  CheckAgiLink(input, mode, model);
  return 0;
}
