// A profile: what the FastAGI server itself knows of the messages that a
// one-line dialplan hands it, AGI(agi://127.0.0.1/NAME) with no arguments,
// so that the token and the web application's address stay out of
// Asterisk.
#ifndef HOLLOWMERE_PROFILE_H_
#define HOLLOWMERE_PROFILE_H_

#include <string>
#include <string_view>

namespace hollowmere {

struct Profile {
  std::string url;
  std::string token;
  std::string channel;
  std::string branch;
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
