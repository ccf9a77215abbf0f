#include "server/configuration.h"

#include <errno.h>
#include <ini.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/url.hpp>
#include <vector>

#include "http/request_url.h"
#include "util/trim.h"

namespace hollowmere {
namespace {

constexpr size_t kMaxTokenFile = 64 * 1024;
// inih would read the rest of a longer line as a line of its own.
constexpr int kMaxLine = 16 * 1024;

struct Draft {
  std::string name;
  int line = 0;  // of its [section]
  Profile profile;
  std::map<std::string, int, std::less<>> settings;  // name, line
  std::string token_file;
  std::string token_credential;
};

// The file as inih reads it, with the line numbers inih does not hand to
// its callback, and the sections as they open, since inih names a section
// only once a setting in it is read.
struct Reading {
  FILE* file = nullptr;
  int line = 0;
  bool at_line_start = true;
  std::vector<Draft> drafts;
  int error_line = 0;
  std::string error;
};

void Fail(Reading* reading, int line, std::string problem) {
  if (!reading->error.empty()) return;
  reading->error_line = line;
  reading->error = std::move(problem);
}

void NoteSection(Reading* reading, std::string_view text) {
  text = TrimSpace(text);
  if (!text.starts_with('[')) return;
  size_t close = text.find(']');
  if (close == std::string_view::npos) return;  // inih reports it
  std::string name(text.substr(1, close - 1));
  if (name.empty()) {
    Fail(reading, reading->line, "[] names no profile");
    return;
  }
  auto same = std::find_if(reading->drafts.begin(), reading->drafts.end(),
                           [&](const Draft& d) { return d.name == name; });
  if (same != reading->drafts.end()) {
    Fail(reading, reading->line,
         "profile [" + name + "] again; it was opened at line " + std::to_string(same->line));
    return;
  }
  Draft draft;
  draft.name = std::move(name);
  draft.line = reading->line;
  reading->drafts.push_back(std::move(draft));
}

char* ReadLine(char* buffer, int size, void* stream) {
  auto* reading = static_cast<Reading*>(stream);
  if (!fgets(buffer, size, reading->file)) return nullptr;
  if (reading->at_line_start) {
    ++reading->line;
    NoteSection(reading, buffer);
  }
  size_t length = strlen(buffer);
  reading->at_line_start = length > 0 && buffer[length - 1] == '\n';
  if (!reading->at_line_start && !feof(reading->file)) {
    Fail(reading, reading->line, "the line is longer than 16 KiB");
    return nullptr;
  }
  return buffer;
}

int TakeSetting(void* user, const char* section, const char* name, const char* value) {
  auto* reading = static_cast<Reading*>(user);
  const int line = reading->line;
  if (reading->drafts.empty()) {
    Fail(reading, line, std::string("setting \"") + name + "\" outside any [profile]");
    return 0;
  }
  Draft& draft = reading->drafts.back();
  // inih cuts longer names short.
  if (draft.name != section) {
    Fail(reading, draft.line, "profile names are at most 49 bytes long");
    return 0;
  }
  std::string key = name;
  if (auto seen = draft.settings.find(key); seen != draft.settings.end()) {
    Fail(reading, line, key + " again; it was set at line " + std::to_string(seen->second));
    return 0;
  }
  draft.settings.emplace(key, line);
  if (key == "url") {
    draft.profile.url = value;
  } else if (key == "token-file") {
    draft.token_file = value;
  } else if (key == "token-credential") {
    draft.token_credential = value;
  } else if (key == "channel") {
    draft.profile.channel = value;
  } else if (key == "branch") {
    draft.profile.branch = value;
  } else if (key == "answer") {
    if (!ParseAnswer(value, &draft.profile.answer)) {
      Fail(reading, line,
           std::string("answer is when-kept or when-delivered, not \"") + value + "\"");
      return 0;
    }
  } else {
    Fail(reading, line,
         "unknown setting \"" + key +
             "\" (known: url, token-file, token-credential, channel, branch, answer)");
    return 0;
  }
  return 1;
}

// Why `text` can't be the base URL, or empty.
std::string UrlProblem(std::string_view text) {
  if (text.empty()) return "url is empty";
  boost::urls::url url;
  std::string error;
  if (!ParseUrl(text, &url, &error)) return "url: " + error;
  if (std::string cause = UnsendableCause(url); !cause.empty()) return "url: " + cause;
  if (std::string cause = MalformedCause(url); !cause.empty()) return "url: " + cause;
  return "";
}

// Opens `path` for reading, or returns nullptr with `problem` saying why.
// Only a regular file: a FIFO or a device would hold the read until some
// writer came, and the start or a reload with it.
FILE* OpenRegularFile(const std::string& path, std::string* problem) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    *problem = strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *problem = "not a regular file";
    return nullptr;
  }
  FILE* file = fopen(path.c_str(), "re");
  if (!file) *problem = strerror(errno);
  return file;
}

// Reads the token at `path` into `token`; else returns why not, without
// a byte of what the file holds.
std::string ReadToken(const std::string& path, std::string* token) {
  std::string problem;
  FILE* file = OpenRegularFile(path, &problem);
  if (!file) return "the token file " + path + ": " + problem;
  std::string contents(kMaxTokenFile + 1, '\0');
  size_t n = fread(contents.data(), 1, contents.size(), file);
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) return "the token file " + path + ": reading it failed";
  if (n > kMaxTokenFile) return "the token file " + path + " is larger than 64 KiB";
  contents.resize(n);
  std::string_view text = TrimSpace(contents);
  if (text.empty()) return "the token file " + path + " is empty";
  // It goes into a header line as it stands.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
      })) {
    return "the token in " + path + " holds a line break or another control character";
  }
  token->assign(text);
  return "";
}

// Where the token of `draft` is, or why that can't be said.
std::string TokenPath(const Draft& draft, std::string_view credentials, std::string* path) {
  bool file = draft.settings.count("token-file") != 0;
  bool credential = draft.settings.count("token-credential") != 0;
  if (file == credential) return "give the token as token-file or token-credential (one of them)";
  if (file) {
    if (draft.token_file.empty()) return "token-file is empty";
    *path = draft.token_file;
    return "";
  }
  const std::string& name = draft.token_credential;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return "token-credential \"" + name + "\" is not a credential's name";
  }
  if (credentials.empty()) {
    return "token-credential needs $CREDENTIALS_DIRECTORY, which systemd sets for a unit "
           "with LoadCredential=";
  }
  *path = std::string(credentials) + "/" + name;
  return "";
}

int LineOf(const Draft& draft, std::string_view setting) {
  auto it = draft.settings.find(setting);
  return it != draft.settings.end() ? it->second : draft.line;
}

// Checks a profile whose settings are all read and fetches its token.
void Complete(Reading* reading, Draft* draft, std::string_view credentials) {
  if (draft->settings.count("url") == 0) {
    Fail(reading, draft->line, "the profile has no url");
    return;
  }
  if (std::string problem = UrlProblem(draft->profile.url); !problem.empty()) {
    Fail(reading, LineOf(*draft, "url"), problem);
    return;
  }
  std::string path;
  if (std::string problem = TokenPath(*draft, credentials, &path); !problem.empty()) {
    Fail(reading, draft->line, problem);
    return;
  }
  if (std::string problem = ReadToken(path, &draft->profile.token); !problem.empty()) {
    int line = LineOf(*draft, draft->settings.count("token-file") ? "token-file"
                                                                  : "token-credential");
    Fail(reading, line, problem);
  }
}

}  // namespace

std::shared_ptr<const Configuration> Configuration::Load(const std::string& path,
                                                         std::string_view credentials_directory,
                                                         std::string* error) {
  Reading reading;
  std::string problem;
  reading.file = OpenRegularFile(path, &problem);
  if (!reading.file) {
    *error = path + ": " + problem;
    return nullptr;
  }
  // A continued value would take the next line's setting into a URL or a
  // branch without a word.
  ini_allow_multiline = false;
  ini_max_line = kMaxLine + 3;  // and its CR, LF and NUL
  ini_stop_on_first_error = true;
  int failed_line = ini_parse_stream(ReadLine, &reading, TakeSetting, &reading);
  bool read_failed = ferror(reading.file) != 0;
  fclose(reading.file);
  if (read_failed) {
    *error = path + ": reading it failed";
    return nullptr;
  }
  if (failed_line > 0) {
    Fail(&reading, failed_line, "not a [profile], a setting = value, or a comment");
  } else if (failed_line < 0) {
    Fail(&reading, 0, "out of memory");
  }
  for (Draft& draft : reading.drafts) Complete(&reading, &draft, credentials_directory);
  if (!reading.error.empty()) {
    *error = path + ":" + (reading.error_line > 0 ? std::to_string(reading.error_line) + ":" : "") +
             " " + reading.error;
    return nullptr;
  }
  auto configuration = std::make_shared<Configuration>();
  configuration->path_ = path;
  for (Draft& draft : reading.drafts) {
    configuration->profiles_.emplace(std::move(draft.name), std::move(draft.profile));
  }
  return configuration;
}

}  // namespace hollowmere

namespace hollowmere {

std::shared_ptr<const Configuration> Configuration::Load(const std::string& path,
                                                         std::string* error) {
  const char* credentials = getenv("CREDENTIALS_DIRECTORY");
  return Load(path, credentials ? credentials : "", error);
}

const Profile* Configuration::Find(std::string_view name) const {
  auto it = profiles_.find(name);
  return it != profiles_.end() ? &it->second : nullptr;
}

std::string Configuration::NeedsOutbox() const {
  for (const auto& [name, profile] : profiles_) {
    if (profile.answer == Answer::kWhenKept) {
      return path_ + ": profile [" + name +
             "] answers when-kept, which needs an outbox (--outbox DIR)";
    }
  }
  return "";
}

std::string Configuration::Names() const {
  std::string names;
  for (const auto& [name, profile] : profiles_) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? "none" : names;
}

}  // namespace hollowmere
