// A profile session's message: fetched from the channel in one command
// (see MessageFetch), checked, and made into the ten values that a
// ten-argument session would bring.
//
// The token, url, channel and branch are the profile's; from, to and body
// come from the channel; context and astchan are agi_context and
// agi_channel; msgqueueid is the Call-ID, or else the unique ID, a hyphen
// and the UTC time to the microsecond. `from` keeps the display name as
// the sender wrote it (see SenderAsSent).
//
// Refused, and never sent: a channel without a message (no recipient and
// no body); a value Asterisk may have cut; and a body that PJSIP dropped.
// PJSIP hands the dialplan no body at all when it is over 1,023 bytes,
// while MESSAGE_DATA(Content-Length) keeps the length sent. It also strips
// a body's trailing CR and LF, so a body of line breaks alone, 1,023 bytes
// or fewer, arrives empty too, and rightly: nothing but the line breaks
// was lost. Only an empty body with a Content-Length of 1,024 or more was
// dropped. Without a Content-Length (another channel driver) the body is
// taken as it comes.
#ifndef HOLLOWMERE_PROFILE_FETCH_H_
#define HOLLOWMERE_PROFILE_FETCH_H_

#include <chrono>
#include <string>

#include "agi/agi_environment.h"
#include "agi/message_fetch.h"
#include "agi/profile.h"
#include "http/message_gateway.h"
#include "util/line_buffer.h"

namespace hollowmere {

// A profile message's msgqueueid when it has no Call-ID: "UNIQUEID-" and
// the time in UTC, "%Y%m%d%H%M%S" and six digits of microseconds.
std::string FallbackQueueId(std::string_view uniqueid,
                            std::chrono::system_clock::time_point now);

class ProfileFetch {
 public:
  enum class Status {
    kNeedMore,  // not yet
    kReady,     // message() is the one to send
    kRefused,   // refusal() says why; send nothing
  };

  // The largest body PJSIP hands over.
  static constexpr size_t kBodyLimit = 1023;

  // For the channel that `environment` describes; both must outlive this.
  ProfileFetch(const Profile& profile, const AgiEnvironment& environment,
               std::chrono::system_clock::time_point now, std::string separator);

  // The command line, line feed included.
  const std::string& command() const { return fetch_.command(); }

  // Takes the reply from `input`, and nothing after it.
  Status Take(LineBuffer* input);

  const Message& message() const { return message_; }
  const std::string& refusal() const { return refusal_; }
  // The refusal is of a message that Asterisk lost: an operator should
  // hear of it as an error.
  bool lost() const { return lost_; }

 private:
  Status Check();
  Status Refuse(std::string why, bool lost = false);

  const Profile& profile_;
  const AgiEnvironment& environment_;
  std::chrono::system_clock::time_point now_;
  MessageFetch fetch_;
  std::string fallback_id_;
  std::string sender_;
  Message message_;
  std::string refusal_;
  bool lost_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_PROFILE_FETCH_H_
