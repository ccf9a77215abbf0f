/*
 * Finds lines in buffered input and hands them out as views into the buffer. start_ marks the
 * first byte not handed out and scanned_ how far past it no line feed was found, so a line
 * arriving in many pieces is not searched again from its start. Append may erase what lies before
 * start_ without touching scanned_, which counts from there.
 */
#include "util/line_buffer.h"

#include <string.h>

namespace hollowmere {

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void LineBuffer::Append(std::string_view bytes) {
  // Lines handed out are dropped only now, so that a line stays valid until
  // more input arrives.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

LineBuffer::Status LineBuffer::Next(std::string_view* line) {
  const char* from = buffer_.data() + start_ + scanned_;
  const void* lf = memchr(from, '\n', buffer_.size() - start_ - scanned_);
  if (lf == nullptr) {
    scanned_ = pending();
    if (pending() > kMaxLine) return Status::kTooLong;
    if (!ended_) return Status::kNeedMore;
    if (pending() == 0) return Status::kEnd;
    *line = std::string_view(buffer_.data() + start_, pending());
    start_ = buffer_.size();
    scanned_ = 0;
    return Status::kLine;
  }
  size_t length = static_cast<const char*>(lf) - (buffer_.data() + start_);
  // A single Append can bring an overlong line together with its line feed, so the limit is
  // checked here too.
  if (length > kMaxLine) return Status::kTooLong;
  *line = std::string_view(buffer_.data() + start_, length);
  start_ += length + 1;
  scanned_ = 0;
  return Status::kLine;
}

}  // namespace hollowmere
