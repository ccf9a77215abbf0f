// The message a Message channel carries, as the host reads it for
// ${MESSAGE(from)}, ${MESSAGE(to)}, ${MESSAGE(body)} and
// ${MESSAGE_DATA(Call-ID)}. A channel without a message reads all four as
// empty.
#ifndef HOLLOWMERE_BENCH_CHANNEL_MESSAGE_H_
#define HOLLOWMERE_BENCH_CHANNEL_MESSAGE_H_

#include <string>
#include <string_view>

namespace hollowmere::bench {

struct ChannelMessage {
  // The run's own, outliving every channel.
  std::string_view from;
  std::string_view to;
  std::string_view body;
  // Differs per session, so that an API's log can be matched against them.
  std::string call_id;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_CHANNEL_MESSAGE_H_
