// Streaming decoder for reply bodies sent with Content-Encoding: gzip.
#ifndef HOLLOWMERE_GZIP_DECODER_H_
#define HOLLOWMERE_GZIP_DECODER_H_

#include <zlib.h>

#include <string>
#include <string_view>

namespace hollowmere {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what `input` decodes to onto `out`, but stops once `out`
  // holds `limit` bytes: the rest of `input` is then left undecoded, so a
  // small body that inflates to gigabytes costs no more than `limit`.
  // False, with `error` set, when the data is not valid gzip. Several
  // members in a row decode as one body.
  bool Feed(std::string_view input, size_t limit, std::string* out, std::string* error);

  // False, with `error` set, when the body ended inside a member.
  bool Finish(std::string* error) const;

 private:
  z_stream stream_{};
  bool in_member_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_GZIP_DECODER_H_
