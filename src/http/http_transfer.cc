#include "http/http_transfer.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>

#include <openssl/conf.h>
#include <openssl/ssl.h>

namespace hollowmere {
namespace {

constexpr long kConnectMillis = 30'000;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr std::string_view kNotSentAgain = "; not sent again, as the web application may have it";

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

bool IsGzip(std::string_view coding) {
  return coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  return static_cast<HttpTransfer*>(user)->OnHeader({data, size * count});
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  return static_cast<HttpTransfer*>(user)->OnBody({data, size * count});
}

size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<HttpTransfer*>(user)->OnUpload({buffer, size * count});
}

int OnRewind(void* user, curl_off_t, int) {
  return static_cast<HttpTransfer*>(user)->OnRewind();
}

int OnRequest(void* user, char*, char*, int, int) {
  return static_cast<HttpTransfer*>(user)->MaySend() ? CURL_PREREQFUNC_OK
                                                     : CURL_PREREQFUNC_ABORT;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD && user != nullptr) {
    static_cast<HttpTransfer*>(user)->SocketOpened(fd);
  }
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  static_cast<SocketOwners*>(user)->Closed(fd);
  return close(fd);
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

bool NeedsTls(const HttpRequest& request) {
  return strncasecmp(request.url.c_str(), "https:", 6) == 0 ||
         request.proxy.starts_with("https:");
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

void SocketOwners::Closed(curl_socket_t fd) {
  auto it = owners_.find(fd);
  if (it == owners_.end()) return;
  if (it->second != nullptr) it->second->SocketClosed(fd);
  owners_.erase(it);
}

void SocketOwners::Forget(HttpTransfer* owner, const std::vector<curl_socket_t>& fds) {
  for (curl_socket_t fd : fds) {
    auto it = owners_.find(fd);
    if (it != owners_.end() && it->second == owner) it->second = nullptr;
  }
}

void StartHttpClient() {
  // libcurl's start-up would load OpenSSL's configuration file, most of the
  // cost of starting the program, even for a plain http request that never
  // touches TLS. Marking the configuration as settled first makes that a
  // no-op; the file is then loaded before the first request that needs TLS.
  // OpenSSL's clean-up at exit would only spend time handing memory back.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CURL* NewHttpHandle(SocketOwners* owners) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return nullptr;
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
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, hollowmere::OnHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, hollowmere::OnBody);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, hollowmere::OnUpload);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnRewind);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnRequest);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, owners);
  UseTrustStore(c);
  return c;
}

HttpTransfer::HttpTransfer(CURL* easy, const HttpRequest& request, SocketOwners* owners,
                           std::chrono::milliseconds limit)
    : easy_(easy), owners_(owners), headers_(HeaderList(request.headers)) {
  https_ = strncasecmp(request.url.c_str(), "https:", 6) == 0;
  if (NeedsTls(request)) {
    static std::once_flag loaded;
    std::call_once(loaded, LoadTlsConfiguration);
  }
  CURL* c = easy_;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Always set, also when empty: libcurl must never pick a proxy from the
  // environment by itself.
  curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (request.post) {
    // The body is handed out by OnUpload rather than from memory, as
    // libcurl sends a body it holds again, unasked, on a new connection
    // when a kept one closes without a reply; a body it reads must be
    // rewound first, and OnRewind refuses that.
    upload_ = request.body;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(c, CURLOPT_READDATA, this);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(c, CURLOPT_PRIVATE, this);
}

HttpTransfer::~HttpTransfer() {
  // The handle may carry another request after this one; nothing of this
  // one may be reached through it.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, nullptr);
  curl_slist_free_all(headers_);
  owners_->Forget(this, opened_);
}

size_t HttpTransfer::OnHeader(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // Each reply's header starts afresh: an interim 1xx reply's fields
    // must not stick to the final one.
    reply_.content_encoding.clear();
    reply_.location.clear();
    reply_.retry_after.clear();
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply_.status);
  } else if (line == "\r\n" || line == "\n") {
    if (reply_.status >= 200) header_complete_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (FieldNameIs(line, colon, "Content-Encoding")) {
      reply_.content_encoding = TrimmedFieldValue(line, colon);
    } else if (FieldNameIs(line, colon, "Location")) {
      reply_.location = TrimmedFieldValue(line, colon);
    } else if (FieldNameIs(line, colon, "Retry-After")) {
      reply_.retry_after = TrimmedFieldValue(line, colon);
    }
  }
  return line.size();
}

void HttpTransfer::StartBody() {
  if (IsGzip(reply_.content_encoding)) {
    gzip_ = std::make_unique<GzipDecoder>();
    return;
  }
  // Room for what the sender announced, up to what is kept, so a body is
  // not copied over and over while it grows.
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0) reply_.body.reserve(std::min(static_cast<size_t>(length), kKeptBody));
}

// Appends `bytes` to the body up to kKeptBody; past it the body is cut and
// reading stops (0 tells libcurl so).
size_t HttpTransfer::Keep(std::string_view bytes) {
  body_arrived_ += bytes.size();
  const size_t before = reply_.body.size();
  if (gzip_ == nullptr) {
    reply_.body.append(bytes.substr(0, kKeptBody + 1 - std::min(before, kKeptBody + 1)));
  } else if (!gzip_->Feed(bytes, kKeptBody + 1, &reply_.body, &stop_cause_)) {
    return 0;
  }
  if (reply_.body.size() <= kKeptBody) return bytes.size();
  reply_.body.resize(kKeptBody);
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  reply_.cut = "the first " + std::to_string(kKeptBody) + (gzip_ ? " decoded" : "") +
               " bytes kept; reading stopped after " + std::to_string(body_arrived_) +
               " bytes had arrived" +
               (length >= 0 ? " of " + std::to_string(length) + " announced" : "");
  return 0;
}

bool HttpTransfer::MaySend() {
  // libcurl sends a request again, on another connection, when a reused
  // one gave no reply. A body already sent can't go again (OnRewind); what
  // is left is a request of which no body byte went out. Without a failure
  // reported the server can't have acted on it; after a reset or a failed
  // send it fails rather than go out twice.
  if (attempts_++ == 0 || error_text_[0] == '\0') return true;
  Stop(error_text_ + std::string(kNotSentAgain));
  return false;
}

size_t HttpTransfer::OnBody(std::string_view bytes) {
  try {
    if (!body_started_) {
      body_started_ = true;
      StartBody();
    }
    return Keep(bytes);
  } catch (const std::bad_alloc&) {
    stop_cause_ = "the reply body does not fit in memory";
    return 0;
  }
}

size_t HttpTransfer::OnUpload(std::span<char> buffer) {
  size_t n = std::min(buffer.size(), upload_.size());
  std::copy_n(upload_.data(), n, buffer.data());
  upload_.remove_prefix(n);
  return n;
}

int HttpTransfer::OnRewind() {
  std::string cause = error_text_[0] != '\0' ? error_text_ : "the connection closed without a reply";
  Stop(cause + std::string(kNotSentAgain));
  return CURL_SEEKFUNC_FAIL;
}

void HttpTransfer::SocketOpened(curl_socket_t fd) {
  opened_.push_back(fd);
  owners_->Opened(fd, this);
}

void HttpTransfer::SocketClosed(curl_socket_t fd) { std::erase(opened_, fd); }

// libcurl limits only the whole connection phase, the TLS handshake
// included, so the handshake's own, shorter limit is kept here: once a
// socket this request opened is connected, the handshake has that long.
// A reused connection opens no socket and so starts no clock.
bool HttpTransfer::HandshakeOverdue(std::chrono::steady_clock::time_point now) {
  if (!https_ || opened_.empty()) return false;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken != 0) return false;
  if (!connected_at_) {
    for (curl_socket_t fd : opened_) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        connected_at_ = now;
        break;
      }
    }
    return false;
  }
  if (now - *connected_at_ <= kHandshakeLimit) return false;
  Stop("TLS handshake timeout");
  return true;
}

bool HttpTransfer::Finish(CURLcode code, HttpReply* reply, HttpFailure* failure) {
  // Reading stopped on purpose: the body kept is the reply's.
  if (code == CURLE_WRITE_ERROR && !reply_.cut.empty()) code = CURLE_OK;
  if (code == CURLE_OK && gzip_ != nullptr && reply_.cut.empty()) gzip_->Finish(&stop_cause_);
  if (code == CURLE_OK && !header_complete_) {
    // libcurl takes a connection closed inside the header for a reply
    // without body; nothing says the server meant that.
    stop_cause_ = "the connection closed before the reply header ended";
  }
  if (code == CURLE_OK && stop_cause_.empty()) {
    *reply = std::move(reply_);
    return true;
  }
  failure->stage = header_complete_ ? HttpFailure::Stage::kRead
                                    : HttpFailure::Stage::kSend;
  if (!stop_cause_.empty()) {
    failure->cause = stop_cause_;
  } else if (error_text_[0] != '\0') {
    failure->cause = error_text_;
  } else if (code == CURLE_OUT_OF_MEMORY && !header_complete_) {
    // What libcurl reports, without a word, for a header field longer than
    // it takes.
    failure->cause = "reply header field too long, or out of memory";
  } else {
    failure->cause = curl_easy_strerror(code);
  }
  return false;
}

}  // namespace hollowmere
