// Splits the bytes that the AGI host writes into lines.
//
// The bytes are handed in as they arrive, however they were grouped; the
// lines come out whole. A line ends at a line feed, or at the end of input
// for a last line; it is handed out without its line feed but with any
// carriage return before it, since only some readers drop that. A line of
// 65,536 bytes or more (counted before its line feed) is refused rather
// than held, so a peer can't make the process hold unbounded input.
#ifndef HOLLOWMERE_LINE_BUFFER_H_
#define HOLLOWMERE_LINE_BUFFER_H_

#include <string>
#include <string_view>

namespace hollowmere {

class LineBuffer {
 public:
  enum class Status {
    kLine,      // `line` holds the next line
    kNeedMore,  // no whole line yet
    kEnd,       // input ended before any byte of a new line
    kTooLong,   // the next line is longer than kMaxLine
  };

  static constexpr size_t kMaxLine = 65535;

  // Adds bytes that arrived.
  void Append(std::string_view bytes);
  // Notes that no more bytes will arrive.
  void AppendEnd() { ended_ = true; }

  // The next line, valid until the next call of Append or Next.
  Status Next(std::string_view* line);

  // Bytes held that are not part of a line handed out yet.
  size_t pending() const { return buffer_.size() - start_; }
  std::string_view unread() const { return std::string_view(buffer_).substr(start_); }

 private:
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
  bool ended_ = false;
};

// `line` without one carriage return at its end.
std::string_view WithoutCarriageReturn(std::string_view line);

}  // namespace hollowmere

#endif  // HOLLOWMERE_LINE_BUFFER_H_
