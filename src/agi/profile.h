// A profile: what the FastAGI server itself knows of the messages that a
// one-line dialplan hands it, AGI(agi://127.0.0.1/NAME) with no arguments,
// so that the token and the web application's address stay out of
// Asterisk.
#ifndef HOLLOWMERE_PROFILE_H_
#define HOLLOWMERE_PROFILE_H_

#include <string>
#include <string_view>

namespace hollowmere {

// When the dialplan hears how its message went. kWhenKept needs an outbox:
// QUEUED once the message is synced there, and the server delivers it
// afterwards, so that the PBX's one message thread never waits on the
// web application.
enum class Answer { kWhenDelivered, kWhenKept };

// "when-delivered" or "when-kept", as the configuration file and the
// command line write it.
inline bool ParseAnswer(std::string_view text, Answer* answer) {
  if (text != "when-delivered" && text != "when-kept") return false;
  *answer = text == "when-kept" ? Answer::kWhenKept : Answer::kWhenDelivered;
  return true;
}

struct Profile {
  std::string url;
  std::string token;
  std::string channel;
  std::string branch;
  Answer answer = Answer::kWhenDelivered;
};

// Where a session looks up the profile its script name names; the server's
// configuration in the program, a table in tests.
class ProfileDirectory {
 public:
  virtual ~ProfileDirectory() = default;
  // The profile named `name`, or nullptr.
  virtual const Profile* Find(std::string_view name) const = 0;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_PROFILE_H_
