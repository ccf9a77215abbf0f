/*
 * Inflates a gzip body piece by piece: stream_ carries zlib's state from one Feed to the next, and
 * in_member_ tells Finish whether the data stopped inside a member.
 */
#include "http/gzip_decoder.h"

#include <algorithm>

namespace hollowmere {
namespace {

// Adding 16 to the window bits makes zlib expect a gzip header and trailer.
constexpr int kGzipOnly = 16 + MAX_WBITS;

}  // namespace

GzipDecoder::GzipDecoder() { inflateInit2(&stream_, kGzipOnly); }

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_); }

bool GzipDecoder::Feed(std::string_view input, size_t limit, std::string* out,
                       std::string* error) {
  stream_.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[16384];
  while (stream_.avail_in > 0 && out->size() < limit) {
    in_member_ = true;
    // With 995 bytes in out and a limit of 1000, room is 5.
    const uInt room = static_cast<uInt>(std::min(sizeof chunk, limit - out->size()));
    stream_.next_out = chunk;
    stream_.avail_out = room;
    int status = inflate(&stream_, Z_NO_FLUSH);
    // Appended before status is checked, so out keeps what was decoded ahead of an error.
    out->append(reinterpret_cast<char*>(chunk), room - stream_.avail_out);
    if (status == Z_STREAM_END) {
      in_member_ = false;
      // Readies the stream for a member that may follow.
      inflateReset(&stream_);
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      *error = std::string("gzip: ") +
               (stream_.msg != nullptr ? stream_.msg : "invalid data");
      return false;
    }
  }
  return true;
}

bool GzipDecoder::Finish(std::string* error) const {
  if (in_member_) {
    *error = "gzip: unexpected end of compressed body";
    return false;
  }
  return true;
}

}  // namespace hollowmere
