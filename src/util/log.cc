#include "util/log.h"

#include <errno.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "util/printable.h"

namespace hollowmere {
namespace {

LogSink sink = nullptr;

std::string Stamp(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

// The line in pieces, so that a large operand (a whole reply body) is
// written from where it lies rather than copied into the line.
// The line feed follows the operands even when the last one ends in a
// line feed of its own: a body's own ending stays visible in the log.
std::vector<std::string_view> Pieces(const std::string& stamp,
                                     std::initializer_list<std::string_view> operands,
                                     std::string_view tag) {
  std::vector<std::string_view> pieces = {stamp};
  if (!tag.empty()) pieces.insert(pieces.end(), {"[", tag, "] "});
  const size_t first = pieces.size();
  for (std::string_view operand : operands) {
    if (pieces.size() > first) pieces.push_back(" ");
    pieces.push_back(operand);
  }
  pieces.push_back("\n");
  return pieces;
}

}  // namespace

std::string FormatLogLine(time_t when,
                          std::initializer_list<std::string_view> operands,
                          std::string_view tag) {
  std::string stamp = Stamp(when), shown_tag = ShownText(tag);
  std::string line;
  for (std::string_view piece : Pieces(stamp, operands, shown_tag)) line.append(piece);
  return line;
}

void SetLogSink(LogSink new_sink) { sink = new_sink; }

void Log(std::initializer_list<std::string_view> operands, std::string_view tag,
         const LogFields& fields) {
  // A session's tag is its channel's unique ID, which the peer chose.
  const std::string shown_tag = ShownText(tag);
  if (sink != nullptr) {
    const std::string undated;
    std::string text;
    for (std::string_view piece : Pieces(undated, operands, {})) text.append(piece);
    text.pop_back();  // the line feed
    if (sink(text, shown_tag, fields)) return;
  }
  static std::mutex writing;
  std::lock_guard<std::mutex> hold(writing);
  tzset();
  std::string stamp = Stamp(time(nullptr));
  std::vector<iovec> rest;
  for (std::string_view piece : Pieces(stamp, operands, shown_tag)) {
    if (!piece.empty()) rest.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < rest.size()) {
    int count = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t n = writev(STDERR_FILENO, rest.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    // Step past what was written, part of a piece included.
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      iovec& piece = rest[first];
      size_t step = std::min(done, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + step;
      piece.iov_len -= step;
      done -= step;
      if (piece.iov_len == 0) ++first;
    }
  }
}

}  // namespace hollowmere
