// Reads lines from a file descriptor the way the AGI link needs them.
//
// A line ends at a line feed, or at the end of input for a last line; one
// carriage return before that end is dropped. A line of 65,536 bytes or
// more (counted before its line feed) is refused rather than read whole,
// so a peer can't make the process hold unbounded input.
#ifndef HOLLOWMERE_LINE_READER_H_
#define HOLLOWMERE_LINE_READER_H_

#include <string>
#include <string_view>

namespace hollowmere {

class LineReader {
 public:
  enum class Status { kLine, kEnd, kError };

  static constexpr size_t kMaxLine = 65535;

  explicit LineReader(int fd) : fd_(fd) {}

  // Reads the next line into `line`. kEnd: input ended before any byte of
  // a new line. kError: a read error, or a line longer than kMaxLine.
  Status Next(std::string_view* line);

 private:
  // Reads more input after the bytes already held; false at end or error.
  bool Fill(bool* error);

  int fd_;
  std::string buffer_;
  size_t start_ = 0;  // first byte of the bytes not yet handed out
  size_t end_ = 0;    // one past the last byte read
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_LINE_READER_H_
