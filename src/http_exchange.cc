#include "http_exchange.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include "gzip_decoder.h"

namespace hollowmere {
namespace {

constexpr long kConnectMillis = 30'000;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr int kPollMillis = 500;

// What the callbacks gather while one request runs.
struct Transfer {
  HttpReply* reply = nullptr;
  CURL* curl = nullptr;
  bool https = false;
  bool header_complete = false;
  bool body_started = false;
  std::unique_ptr<GzipDecoder> gzip;  // set once a gzip reply's body starts
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  std::string stop_cause;  // why this program stopped the transfer, if it did
};

std::string_view TrimmedFieldValue(std::string_view line, size_t colon) {
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                            value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

bool FieldNameIs(std::string_view line, size_t colon, std::string_view name) {
  return colon == name.size() &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  HttpReply* reply = transfer->reply;
  if (line.starts_with("HTTP/")) {
    // Each reply's header starts afresh: an interim 1xx reply's fields
    // must not stick to the final one.
    reply->content_encoding.clear();
    reply->location.clear();
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &reply->status);
  } else if (line == "\r\n" || line == "\n") {
    if (reply->status >= 200) transfer->header_complete = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (FieldNameIs(line, colon, "Content-Encoding")) {
      reply->content_encoding = TrimmedFieldValue(line, colon);
    } else if (FieldNameIs(line, colon, "Location")) {
      reply->location = TrimmedFieldValue(line, colon);
    }
  }
  return size * count;
}

bool IsGzip(std::string_view coding) {
  return coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0;
}

void StartBody(Transfer* transfer) {
  if (IsGzip(transfer->reply->content_encoding)) {
    transfer->gzip = std::make_unique<GzipDecoder>();
    return;
  }
  // Room for what the sender announced, so a large body is not copied over
  // and over while it grows; a claim beyond memory is not worth failing on.
  curl_off_t length = -1;
  curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  try {
    if (length > 0) transfer->reply->body.reserve(static_cast<size_t>(length));
  } catch (const std::exception&) {
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view bytes(data, size * count);
  try {
    if (!transfer->body_started) {
      transfer->body_started = true;
      StartBody(transfer);
    }
    if (transfer->gzip == nullptr) {
      transfer->reply->body.append(bytes);
    } else if (!transfer->gzip->Feed(bytes, &transfer->reply->body,
                                     &transfer->stop_cause)) {
      return 0;
    }
  } catch (const std::bad_alloc&) {
    transfer->stop_cause = "the reply body does not fit in memory";
    return 0;
  }
  return bytes.size();
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    static_cast<std::vector<curl_socket_t>*>(user)->push_back(fd);
  }
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  std::erase(*static_cast<std::vector<curl_socket_t>*>(user), fd);
  return close(fd);
}

// libcurl limits only the whole connection phase, the TLS handshake
// included, so the handshake's own, shorter limit is kept here: once a
// socket this request opened is connected, the handshake has that long.
// A reused connection opens no socket and so starts no clock.
bool HandshakeOverdue(Transfer* transfer,
                      const std::vector<curl_socket_t>& new_sockets) {
  if (!transfer->https || new_sockets.empty()) return false;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken != 0) return false;
  auto now = std::chrono::steady_clock::now();
  if (!transfer->connected_at) {
    for (curl_socket_t fd : new_sockets) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        transfer->connected_at = now;
        break;
      }
    }
    return false;
  }
  return now - *transfer->connected_at > kHandshakeLimit;
}

// The trust store is the system's, or what SSL_CERT_FILE and SSL_CERT_DIR
// name, as for any program using OpenSSL's defaults; an https proxy is
// checked against the same store.
void UseTrustStore(CURL* curl) {
  if (const char* file = getenv("SSL_CERT_FILE"); file != nullptr && *file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = getenv("SSL_CERT_DIR"); dir != nullptr && *dir) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, dir);
  }
}

void UseConnectionSettings(CURL* c, std::vector<curl_socket_t>* new_sockets) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectMillis);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, new_sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, new_sockets);
  UseTrustStore(c);
}

// Runs the transfer to its end, or until its handshake is overdue.
CURLcode Run(CURLM* multi, Transfer* transfer,
             const std::vector<curl_socket_t>& new_sockets) {
  curl_multi_add_handle(multi, transfer->curl);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK) {
      transfer->stop_cause = curl_multi_strerror(m);
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi, &left);
      result = message != nullptr ? message->data.result : CURLE_OK;
      break;
    }
    if (HandshakeOverdue(transfer, new_sockets)) {
      transfer->stop_cause = "TLS handshake timeout";
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
  }
  curl_multi_remove_handle(multi, transfer->curl);
  return result;
}

// What OpenSSL's own start-up would have done: the system's (or
// OPENSSL_CONF's) settings, such as the minimum protocol version and the
// cipher list, hold for every TLS connection made after this.
void LoadTlsConfiguration() {
  OPENSSL_load_builtin_modules();
  CONF_modules_load_file(nullptr, nullptr,
                         CONF_MFLAGS_DEFAULT_SECTION |
                             CONF_MFLAGS_IGNORE_MISSING_FILE |
                             CONF_MFLAGS_IGNORE_RETURN_CODES);
}

curl_slist* HeaderList(const std::vector<std::string>& fields) {
  curl_slist* list = nullptr;
  for (const std::string& field : fields) {
    list = curl_slist_append(list, field.c_str());
  }
  // A large form goes out at once instead of waiting for 100-continue.
  return curl_slist_append(list, "Expect:");
}

}  // namespace

HttpExchange::HttpExchange() {
  // libcurl's start-up would load OpenSSL's configuration file, most of the
  // cost of starting this program, even for a plain http request that never
  // touches TLS. Marking the configuration as settled first makes that a
  // no-op; the file is then loaded before the first https request instead.
  // The process ends right after its one message, so OpenSSL's clean-up at
  // exit would only spend time handing memory back.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (curl_ != nullptr) UseConnectionSettings(curl_, &new_sockets_);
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
  Transfer transfer;
  transfer.reply = reply;
  transfer.curl = curl_;
  transfer.https = strncasecmp(request.url.c_str(), "https:", 6) == 0;
  if (!tls_configured_ && (transfer.https || request.proxy.starts_with("https:"))) {
    LoadTlsConfiguration();
    tls_configured_ = true;
  }
  char error_text[CURL_ERROR_SIZE] = "";
  curl_slist* headers = HeaderList(request.headers);

  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Always set, also when empty: libcurl must never pick a proxy from the
  // environment by itself.
  curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  new_sockets_.clear();
  CURLcode code = Run(multi_, &transfer, new_sockets_);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (code == CURLE_OK && transfer.gzip != nullptr) {
    transfer.gzip->Finish(&transfer.stop_cause);
  }
  if (code == CURLE_OK && !transfer.header_complete) {
    // libcurl takes a connection closed inside the header for a reply
    // without body; nothing says the server meant that.
    transfer.stop_cause = "the connection closed before the reply header ended";
  }
  if (code == CURLE_OK && transfer.stop_cause.empty()) return true;
  failure->stage = transfer.header_complete ? HttpFailure::Stage::kRead
                                            : HttpFailure::Stage::kSend;
  if (!transfer.stop_cause.empty()) {
    failure->cause = transfer.stop_cause;
  } else if (error_text[0] != '\0') {
    failure->cause = error_text;
  } else if (code == CURLE_OUT_OF_MEMORY && !transfer.header_complete) {
    // What libcurl reports, without a word, for a header field longer than
    // it takes.
    failure->cause = "reply header field too long, or out of memory";
  } else {
    failure->cause = curl_easy_strerror(code);
  }
  return false;
}

}  // namespace hollowmere
