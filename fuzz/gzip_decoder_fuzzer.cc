// The gzip decoder over arbitrary bodies, fed whole and in pieces as the
// transport delivers them: both ways must agree, and the output stays
// within what deflate can expand to.
//
// Input format: byte 0 seeds the piece sizes; the rest is the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/gzip_decoder.h"

namespace {

// Deflate expands at most 1,032 to 1; the rest covers headers that
// decode to nothing.
constexpr size_t kMaxRatio = 1032;

void Fail(const char* what) {
  fprintf(stderr, "gzip_decoder_fuzzer: %s\n", what);
  abort();
}

struct Decoded {
  bool ok = false;
  bool finished = false;
  std::string out;
};

Decoded Decode(std::string_view body, uint8_t seed) {
  hollowmere::GzipDecoder decoder;
  Decoded result;
  std::string error;
  uint32_t state = seed;
  while (!body.empty()) {
    size_t piece = body.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      piece = std::min<size_t>(piece, 1 + (state >> 16) % 64);
    }
    if (!decoder.Feed(body.substr(0, piece), std::string::npos, &result.out, &error)) {
      if (error.empty()) Fail("Feed failed without a cause");
      return result;
    }
    body.remove_prefix(piece);
  }
  result.ok = true;
  result.finished = decoder.Finish(&error);
  if (!result.finished && error.empty()) Fail("Finish failed without a cause");
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Decoded whole = Decode(body, 0);
  if (whole.out.size() > kMaxRatio * body.size() + 64) Fail("output beyond deflate's ratio");
  if (data[0] == 0) return 0;
  Decoded pieces = Decode(body, data[0]);
  if (whole.ok != pieces.ok || whole.finished != pieces.finished) {
    Fail("pieces and the whole body disagree on validity");
  }
  if (!whole.ok) return 0;
  // A body that ends early may leave decoded bytes inside zlib, more or
  // fewer depending on where the pieces ended; it fails either way.
  const std::string& shorter = whole.out.size() < pieces.out.size() ? whole.out : pieces.out;
  const std::string& longer = whole.out.size() < pieces.out.size() ? pieces.out : whole.out;
  if (whole.finished ? whole.out != pieces.out : !longer.starts_with(shorter)) {
    Fail("pieces and the whole body decode differently");
  }
  return 0;
}
