// The FastAGI server's configuration file: named profiles, so that a
// dialplan can say AGI(agi://127.0.0.1/crm) and nothing else, while the
// web application's URL, its token, `channel` and `branch` stay with the
// server.
//
// The file is INI, as Asterisk's own are: one [section] per profile, named
// as the AGI URL's path names it, with these settings:
//
//   url               the web application's base URL (http or https)
//   token-file        a file holding the API token, or
//   token-credential  the name of a systemd credential holding it, read
//                     from $CREDENTIALS_DIRECTORY (LoadCredential= in the
//                     unit); exactly one of the two
//   channel, branch   passed on in the form as they stand (may be empty)
//   answer            when-delivered (the default: the dialplan waits for
//                     the web application's answer) or when-kept (QUEUED
//                     once the message is synced in the outbox)
//
// A line starting with ';' or '#' is a comment, and so is what follows
// " ;" after a value. The tokens are read once, when the file is loaded: a new
// token takes effect with the next load (SIGHUP, or a restart). A token
// ends at its file's end; white space around it is dropped. Nothing here
// ever puts a token into an error text.
#ifndef HOLLOWMERE_CONFIGURATION_H_
#define HOLLOWMERE_CONFIGURATION_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agi/profile.h"

namespace hollowmere {

class Configuration : public ProfileDirectory {
 public:
  // Reads the file at `path`, and the tokens it names. On failure returns
  // nullptr and sets `error` to "PATH:LINE: problem" (or "PATH: problem"
  // when no line is to blame). `credentials_directory` is where
  // token-credential names are looked up; empty when there is none.
  static std::shared_ptr<const Configuration> Load(const std::string& path,
                                                   std::string_view credentials_directory,
                                                   std::string* error);
  // The same, with the credentials where systemd put them for this process
  // ($CREDENTIALS_DIRECTORY), if anywhere.
  static std::shared_ptr<const Configuration> Load(const std::string& path, std::string* error);

  const Profile* Find(std::string_view name) const override;

  const std::string& path() const { return path_; }
  // Why this configuration can't serve on a server without an outbox, or
  // empty: a profile that answers when-kept would have nowhere to keep.
  std::string NeedsOutbox() const;
  // The profiles' names, comma-separated, or "none", for the log.
  std::string Names() const;
  size_t size() const { return profiles_.size(); }

 private:
  std::string path_;
  std::map<std::string, Profile, std::less<>> profiles_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_CONFIGURATION_H_
