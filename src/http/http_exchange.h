// HTTP requests sent one at a time, waiting for each reply: the transport
// of the program that handles one message per process.
#ifndef HOLLOWMERE_HTTP_EXCHANGE_H_
#define HOLLOWMERE_HTTP_EXCHANGE_H_

#include <curl/curl.h>

#include "http/http_message.h"
#include "http/http_transfer.h"

namespace hollowmere {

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
  SocketOwners sockets_;
  CURL* curl_;
  // Connections outlive a request inside the multi handle, so a redirect
  // to the same server reuses them.
  CURLM* multi_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_HTTP_EXCHANGE_H_
