// One HTTP request and its reply, carried by libcurl.
//
// libcurl only moves bytes here: it follows no redirect, reads no proxy
// variable and decodes no content coding of its own; what the program does
// about those is decided by the caller and by this unit explicitly.
#ifndef HOLLOWMERE_HTTP_EXCHANGE_H_
#define HOLLOWMERE_HTTP_EXCHANGE_H_

#include <curl/curl.h>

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
  std::string body;              // decoded when it came gzip-encoded
};

struct HttpFailure {
  // kSend: no complete reply header arrived. kRead: the header did, and
  // reading the body then failed.
  enum class Stage { kSend, kRead } stage = Stage::kSend;
  std::string cause;
};

class HttpExchange {
 public:
  HttpExchange();
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends `request` and reads the whole reply. False, with `failure` set,
  // when either fails.
  bool Perform(const HttpRequest& request, HttpReply* reply,
               HttpFailure* failure);

 private:
  CURL* curl_;
  // Connections outlive a request inside the multi handle, so a redirect
  // to the same server reuses them.
  CURLM* multi_;
  // Sockets opened for the request that is running, and not yet closed.
  std::vector<curl_socket_t> new_sockets_;
  bool tls_configured_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_HTTP_EXCHANGE_H_
