// One HTTP request carried by a libcurl easy handle.
//
// libcurl only moves bytes here: it follows no redirect, reads no proxy
// variable and decodes no content coding of its own; what the program does
// about those is decided by the message gateway and by this unit
// explicitly. A driver (the blocking HttpExchange, or an event loop) owns
// the multi handle: it adds the easy handle once the transfer is set up,
// runs it, stops it when HandshakeOverdue says so, and calls Finish with
// what libcurl reported.
#ifndef HOLLOWMERE_HTTP_TRANSFER_H_
#define HOLLOWMERE_HTTP_TRANSFER_H_

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/gzip_decoder.h"
#include "http/http_message.h"

namespace hollowmere {

class HttpTransfer;

// The sockets that libcurl holds open, by the transfer that opened them.
// A connection outlives its transfer in the multi handle's cache, so this
// lives as long as the multi handle does.
class SocketOwners {
 public:
  void Opened(curl_socket_t fd, HttpTransfer* owner) {
    owners_[fd] = owner;
    ++opened_;
  }
  void Closed(curl_socket_t fd);
  void Forget(HttpTransfer* owner, const std::vector<curl_socket_t>& fds);

  size_t open() const { return owners_.size(); }
  uint64_t opened() const { return opened_; }

 private:
  std::unordered_map<curl_socket_t, HttpTransfer*> owners_;
  uint64_t opened_ = 0;
};

// Readies libcurl and OpenSSL; once per process, before the first handle.
// OpenSSL's configuration file is left for the first request that needs
// TLS (see HttpTransfer).
void StartHttpClient();

// How long a request may take from its start to its reply's end,
// connecting included, unless the server is told otherwise. Shorter than
// the 30 s that a stop gives sessions under way, so a request to a web
// application that accepts and never answers fails (and is kept in the
// outbox, when there is one) before its session is cut.
constexpr std::chrono::seconds kDefaultReplyLimit{20};

// A new easy handle with the settings every request shares, or nullptr.
CURL* NewHttpHandle(SocketOwners* owners);

class HttpTransfer {
 public:
  // Sets `easy` up for `request`, which must outlive the transfer, to
  // fail once it has taken `limit`.
  HttpTransfer(CURL* easy, const HttpRequest& request, SocketOwners* owners,
               std::chrono::milliseconds limit);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  CURL* easy() const { return easy_; }
  bool https() const { return https_; }

  // Whether the TLS handshake on a connection this request opened has run
  // past its limit; the driver then stops the transfer and finishes it
  // with CURLE_OPERATION_TIMEDOUT.
  bool HandshakeOverdue(std::chrono::steady_clock::time_point now);

  // Ends the transfer as failed for `cause`, whatever libcurl reports.
  void Stop(std::string cause) { stop_cause_ = std::move(cause); }

  // What the transfer came to, given libcurl's result: true with `reply`
  // set, or false with `failure` set.
  bool Finish(CURLcode code, HttpReply* reply, HttpFailure* failure);

  // Called back by libcurl.
  size_t OnHeader(std::string_view line);
  size_t OnBody(std::string_view bytes);
  // The request body's next bytes.
  size_t OnUpload(std::span<char> buffer);
  // Refuses to send the body again, whyever libcurl would.
  int OnRewind();
  // Whether the request may go out now: always the first time.
  bool MaySend();
  void SocketOpened(curl_socket_t fd);
  void SocketClosed(curl_socket_t fd);

 private:
  void StartBody();
  size_t Keep(std::string_view bytes);

  CURL* easy_;
  SocketOwners* owners_;
  curl_slist* headers_ = nullptr;
  std::string_view upload_;  // what of the body is still to be sent
  int attempts_ = 0;  // of sending the request
  char error_text_[CURL_ERROR_SIZE] = "";
  HttpReply reply_;
  bool https_ = false;
  bool header_complete_ = false;
  bool body_started_ = false;
  uint64_t body_arrived_ = 0;  // bytes of the body as they came, before decoding
  std::unique_ptr<GzipDecoder> gzip_;  // set once a gzip reply's body starts
  std::vector<curl_socket_t> opened_;  // by this request, and still open
  std::optional<std::chrono::steady_clock::time_point> connected_at_;
  std::string stop_cause_;  // why this program stopped the transfer, if it did
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_HTTP_TRANSFER_H_
