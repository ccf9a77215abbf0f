// The command writer against the host's own reading of a command line.
//
// Whatever the value (a reply body or an error text), the host must run
// exactly one SET VARIABLE of four words whose value is a prefix of the
// trimmed value, line breaks turned into spaces. HostWords below reads a
// line as the host does, byte for byte.
//
// Input format: bytes 0-1 (little endian, modulo 9,000) count a run of byte
// 2 placed before the rest, so short inputs reach the length cap with any
// character at the cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agi/agi_link.h"
#include "host_words.h"
#include "util/trim.h"

namespace {

using hollowmere::kMaxCommandLine;

void Fail(const char* what, std::string_view line) {
  fprintf(stderr, "set_variable_fuzzer: %s\nline (%zu bytes):", what, line.size());
  for (unsigned char c : line.substr(0, 200)) fprintf(stderr, " %02x", c);
  fprintf(stderr, "%s\n", line.size() > 200 ? " ..." : "");
  abort();
}

// The host's word splitting, as the load generator plays it.
std::vector<std::string> HostWords(std::string_view command) {
  std::vector<std::string> words;
  hollowmere::bench::SplitWords(command, &words);
  return words;
}

// The command as the host sees it: it reads the line into a C string, so
// the first NUL ends it, and drops the line feed.
std::string_view AsHostReadsIt(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

// Checks that `words` is the one SET VARIABLE RESULT command with a value
// that starts `expected`; returns that value.
std::string_view CheckWords(const std::vector<std::string>& words,
                            std::string_view expected, std::string_view line,
                            const char* view) {
  if (words.size() != 4) {
    fprintf(stderr, "%s: %zu words\n", view, words.size());
    Fail("the host would not see exactly four words", line);
  }
  if (words[0] != "SET" || words[1] != "VARIABLE" || words[2] != "RESULT") {
    Fail("the command is not SET VARIABLE RESULT", line);
  }
  if (!expected.starts_with(words[3])) {
    fprintf(stderr, "%s\n", view);
    Fail("the value set is not a prefix of the trimmed value", line);
  }
  return words[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string value(((size_t{data[1]} << 8) | data[0]) % 9000, static_cast<char>(data[2]));
  value.append(reinterpret_cast<const char*>(data) + 3, size - 3);

  const std::string line = hollowmere::SetVariableCommand("RESULT", value);

  std::string expected(hollowmere::TrimSpace(value));
  for (char& c : expected) {
    if (c == '\r' || c == '\n') c = ' ';
  }

  if (line.size() > kMaxCommandLine) Fail("the line is longer than the host reads at once", line);
  if (!line.ends_with('\n')) Fail("the line does not end in a line feed", line);
  if (line.find_first_of("\r\n") != line.size() - 1) Fail("a line break inside the line", line);

  // As written, NUL bytes taken for ordinary bytes: the value must be the
  // whole trimmed value unless the cap cut it, and a cut may leave unused
  // no more than one character with its escape. The host never sees past
  // a NUL, so a writer may drop what follows one.
  std::string_view written(line.data(), line.size() - 1);
  std::string_view shown = CheckWords(HostWords(written), expected, line, "as written");
  if (shown.size() < expected.size() && line.size() + 4 < kMaxCommandLine &&
      value.find('\0') == std::string::npos) {
    Fail("the value was cut although it fits", line);
  }

  // As the host reads it.
  CheckWords(HostWords(AsHostReadsIt(line)), expected, line, "as the host reads it");
  return 0;
}
