/*
 * Turns the channel's single reply into a message to send or a refusal. Take hands the input to
 * the fetch, reports kNeedMore until the reply is whole, and then lets Check judge the values.
 * Check looks for cut values first, then for an empty channel, then for a dropped body, and fills
 * message_ only when none of these applies. Refusals go through Refuse, which records the reason
 * and whether the message was lost.
 */
#include "agi/profile_fetch.h"

#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "agi/sender_name.h"

namespace hollowmere {
namespace {

// The Content-Length as PJSIP prints it, a decimal number; anything else
// is taken as none.
bool ReadLength(std::string_view text, uint64_t* length) {
  // from_chars stops at the first byte that is no digit, so "1024 " fails the end test, and a
  // number past 64 bits fails the error test. *length may have been written even then, so read it
  // only after a true result.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *length);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string FallbackQueueId(std::string_view uniqueid,
                            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // 1741529107250000 splits into 1741529107 seconds, which give the date, and 250000 microseconds,
  // which give the last six digits.
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t n = strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  // Padding keeps the width fixed: 42 microseconds become "000042".
  snprintf(text + n, sizeof text - n, "%06lld", static_cast<long long>(micros % 1000000));
  return std::string(uniqueid) + "-" + text;
}

ProfileFetch::ProfileFetch(const Profile& profile, const AgiEnvironment& environment,
                           std::chrono::system_clock::time_point now, std::string separator)
    : profile_(profile), environment_(environment), now_(now), fetch_(std::move(separator)) {}

ProfileFetch::Status ProfileFetch::Take(LineBuffer* input) {
  switch (fetch_.Take(input)) {
    case MessageFetch::Status::kNeedMore:
      return Status::kNeedMore;
    case MessageFetch::Status::kFailed:
      return Refuse(fetch_.failure());
    case MessageFetch::Status::kFetched:
      break;
  }
  return Check();
}

ProfileFetch::Status ProfileFetch::Check() {
  const FetchedMessage& fetched = fetch_.message();
  const std::pair<std::string_view, const std::string*> values[] = {
      {"sender", &fetched.from},
      {"recipient", &fetched.to},
      {"body", &fetched.body},
      {"Call-ID", &fetched.call_id}};
  for (const auto& [name, value] : values) {
    // At the limit a whole value and a cut one look alike, so a value of exactly that size is
    // refused too.
    if (value->size() >= MessageFetch::kValueLimit) {
      return Refuse("the message's " + std::string(name) +
                    " is 4,095 bytes or longer, as much as Asterisk hands over, and may have "
                    "been cut: not sent");
    }
  }
  if (fetched.to.empty() && fetched.body.empty()) {
    return Refuse("no message on this channel: its recipient and body are empty");
  }
  uint64_t length = 0;
  // The order matters: the length is compared only after it has parsed. With an empty body, "1023"
  // passes and "1024" is refused as lost.
  if (fetched.body.empty() && ReadLength(fetched.content_length, &length) &&
      length > kBodyLimit) {
    return Refuse("Asterisk dropped the message's body of " + fetched.content_length +
                      " bytes, as it passes at most 1,023: not sent",
                  true);
  }
  std::string_view queue_id = fetched.call_id;
  if (queue_id.empty()) {
    // queue_id is only a view, so the text made here is kept in a member that outlasts this block.
    fallback_id_ = FallbackQueueId(environment_.Value("agi_uniqueid"), now_);
    queue_id = fallback_id_;
  }
  // A header that may have been cut gives no name.
  sender_ = fetched.from_header.size() < MessageFetch::kValueLimit
                ? SenderAsSent(fetched.from, fetched.from_header)
                : fetched.from;
  // Position alone tells these ten values apart, so their order must not change.
  message_ = {profile_.token,
              profile_.url,
              sender_,
              fetched.to,
              fetched.body,
              queue_id,
              environment_.Value("agi_context"),
              profile_.channel,
              environment_.Value("agi_channel"),
              profile_.branch};
  return Status::kReady;
}

ProfileFetch::Status ProfileFetch::Refuse(std::string why, bool lost) {
  refusal_ = std::move(why);
  lost_ = lost;
  return Status::kRefused;
}

}  // namespace hollowmere
