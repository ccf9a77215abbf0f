// How the AGI host substitutes the expression of GET FULL VARIABLE on a
// Message channel.
//
// Each top-level ${...} is substituted once, up to the "}" that closes it
// (a "${" inside opens one more level); a value is put in raw and never
// read again. ${MESSAGE(from|to|body)} and ${MESSAGE_DATA(Call-ID)} give
// the message's values, each cut at 4,095 bytes as the host cuts them;
// any other ${...}, a "${" that is never closed, and all other text stay
// as they stand.
#ifndef HOLLOWMERE_BENCH_HOST_SUBSTITUTION_H_
#define HOLLOWMERE_BENCH_HOST_SUBSTITUTION_H_

#include <string>
#include <string_view>

#include "channel_message.h"

namespace hollowmere::bench {

constexpr size_t kValueLimit = 4095;

// Appends `expression`, substituted, to `out`.
void AppendSubstituted(std::string_view expression, const ChannelMessage& message,
                       std::string* out);

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_HOST_SUBSTITUTION_H_
