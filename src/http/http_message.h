// A request to the web application and what came back, as plain values:
// the message gateway decides on them, a transport carries them.
#ifndef HOLLOWMERE_HTTP_MESSAGE_H_
#define HOLLOWMERE_HTTP_MESSAGE_H_

#include <string>
#include <string_view>
#include <vector>

namespace hollowmere {

struct HttpRequest {
  std::string url;                   // absolute http or https URL
  bool post = true;                  // POST with `body`, else GET
  std::string_view body;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string proxy;                 // libcurl's form; empty: direct
};

struct HttpReply {
  long status = 0;
  std::string content_encoding;  // of the final reply, as received
  std::string location;          // the Location field, if any
  std::string retry_after;       // the Retry-After field, if any
  std::string body;              // decoded when it came gzip-encoded
  // Why `body` holds only the first kKeptBody bytes, for the log; empty
  // when it is whole.
  std::string cut;
};

// The most of a reply body that is kept: RESULT carries at most 8,190
// bytes, and a little more leaves room for white space that is trimmed
// and a character cut short. Reading stops there (the connection is then
// closed), so a reply of gigabytes, or a small one that inflates to them,
// costs neither memory nor time.
constexpr size_t kKeptBody = 16 * 1024;

struct HttpFailure {
  // kSend: no complete reply header arrived. kRead: the header did, and
  // reading the body then failed.
  enum class Stage { kSend, kRead } stage = Stage::kSend;
  std::string cause;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_HTTP_MESSAGE_H_
