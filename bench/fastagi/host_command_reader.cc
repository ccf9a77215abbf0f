/*
 * Append collects bytes and Next cuts one command off the front by moving start_, so handed-out
 * bytes are erased once per Append, not once per command.
 */
#include "host_command_reader.h"

#include <string.h>

#include <algorithm>

namespace hollowmere::bench {

void HostCommandReader::Append(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

HostCommandReader::Status HostCommandReader::Next(std::string_view* command) {
  size_t pending = buffer_.size() - start_;
  size_t window = std::min(pending, kReadLimit);
  const char* from = buffer_.data() + start_;
  const char* lf = static_cast<const char*>(memchr(from, '\n', window));
  size_t size;
  if (lf != nullptr) {
    size = lf - from + 1;
  } else if (pending >= kReadLimit) {
    // A full read without a line feed: after 8,191 bytes, a line feed that follows becomes an
    // empty command.
    size = kReadLimit;
  } else if (ended_ && pending > 0) {
    size = pending;
  } else {
    return ended_ ? Status::kEnd : Status::kNeedMore;
  }
  std::string_view read(from, size);
  start_ += size;
  if (read.front() == '\0') {
    ended_ = true;
    // Drops whatever is still buffered, so later calls keep returning kEnd.
    start_ = buffer_.size();
    return Status::kEnd;
  }
  if (read.back() == '\n') read.remove_suffix(1);
  *command = read.substr(0, read.find('\0'));
  return Status::kCommand;
}

}  // namespace hollowmere::bench
