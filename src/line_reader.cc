/*
 * Reads a descriptor into one growing buffer and hands out lines as views into it. Next searches
 * the held bytes and calls Fill when they contain no line feed. Fill may move or reallocate the
 * buffer, so a line must be used or copied before the next call of Next.
 */
#include "line_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace hollowmere {
namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kLargestBuffer = 65536;

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool LineReader::Fill(bool* error) {
  if (start_ > 0) {
    memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.empty()) buffer_.resize(kInitialBuffer);
  // Next calls Fill with at most 65,535 bytes held, so doubling from 4,096 stops at 65,536. There
  // is thus always room to read into; a read of zero bytes would look like the end of input.
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  for (;;) {
    ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) {
      *error = true;
      return false;
    }
  }
}

LineReader::Status LineReader::Next(std::string_view* line) {
  size_t scanned = start_;
  for (;;) {
    const void* lf = memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      size_t at = static_cast<const char*>(lf) - buffer_.data();
      if (at - start_ > kMaxLine) return Status::kError;
      *line = WithoutCarriageReturn(
          std::string_view(buffer_.data() + start_, at - start_));
      start_ = at + 1;
      return Status::kLine;
    }
    if (end_ - start_ > kMaxLine) return Status::kError;
    scanned = end_;
    // Fill resets start_ to 0, so its old value is saved first: with start_ 100 and end_ 150, the
    // search resumes at 50.
    size_t offset = start_;
    bool error = false;
    if (!Fill(&error)) {
      if (error) return Status::kError;
      if (end_ == start_) return Status::kEnd;
      *line = WithoutCarriageReturn(
          std::string_view(buffer_.data() + start_, end_ - start_));
      // Leaves nothing held, so the following call reports kEnd if the input is still at its end.
      start_ = end_;
      return Status::kLine;
    }
    scanned -= offset;  // Fill moved the held bytes to the front
  }
}

}  // namespace hollowmere
