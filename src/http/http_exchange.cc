#include "http/http_exchange.h"

namespace hollowmere {
namespace {

// How often a transfer under way is looked at, for its handshake limit.
constexpr int kPollMillis = 500;

// Runs the transfer to its end, or until its handshake is overdue.
CURLcode Run(CURLM* multi, HttpTransfer* transfer) {
  curl_multi_add_handle(multi, transfer->easy());
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK) {
      transfer->Stop(curl_multi_strerror(m));
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi, &left);
      result = message != nullptr ? message->data.result : CURLE_OK;
      break;
    }
    if (transfer->HandshakeOverdue(std::chrono::steady_clock::now())) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
  }
  curl_multi_remove_handle(multi, transfer->easy());
  return result;
}

}  // namespace

HttpExchange::HttpExchange() {
  StartHttpClient();
  curl_ = NewHttpHandle(&sockets_);
  multi_ = curl_multi_init();
}

HttpExchange::~HttpExchange() {
  curl_easy_cleanup(curl_);
  curl_multi_cleanup(multi_);
  curl_global_cleanup();
}

bool HttpExchange::Perform(const HttpRequest& request, HttpReply* reply,
                           HttpFailure* failure) {
  *reply = HttpReply();
  if (curl_ == nullptr || multi_ == nullptr) {
    failure->stage = HttpFailure::Stage::kSend;
    failure->cause = "the HTTP client could not be started";
    return false;
  }
  // The program has no configuration of its own: Asterisk passes it only
  // the message, and ends it when the channel hangs up.
  HttpTransfer transfer(curl_, request, &sockets_, kDefaultReplyLimit);
  return transfer.Finish(Run(multi_, &transfer), reply, failure);
}

}  // namespace hollowmere
