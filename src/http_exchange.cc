#include "http_exchange.h"

#include <stdlib.h>
#include <strings.h>

#include <exception>
#include <memory>
#include <new>

#include "gzip_decoder.h"

namespace hollowmere {
namespace {

// What the callbacks gather while one request runs.
struct Transfer {
  HttpReply* reply;
  CURL* curl;
  bool header_complete = false;
  bool body_started = false;
  std::unique_ptr<GzipDecoder> gzip;  // set once a gzip reply's body starts
  std::string body_error;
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
                                     &transfer->body_error)) {
      return 0;
    }
  } catch (const std::bad_alloc&) {
    transfer->body_error = "the reply body does not fit in memory";
    return 0;
  }
  return bytes.size();
}

// The trust store is the system's, or what SSL_CERT_FILE and SSL_CERT_DIR
// name, as for any program using OpenSSL's defaults.
void UseTrustStore(CURL* curl) {
  if (const char* file = getenv("SSL_CERT_FILE"); file != nullptr && *file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* dir = getenv("SSL_CERT_DIR"); dir != nullptr && *dir) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }
}

}  // namespace

HttpExchange::HttpExchange() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_ = curl_easy_init();
}

HttpExchange::~HttpExchange() {
  curl_easy_cleanup(curl_);
  curl_global_cleanup();
}

bool HttpExchange::Perform(const HttpRequest& request, HttpReply* reply,
                           HttpFailure* failure) {
  *reply = HttpReply();
  if (curl_ == nullptr) {
    failure->stage = HttpFailure::Stage::kSend;
    failure->cause = "the HTTP client could not be started";
    return false;
  }
  Transfer transfer{reply, curl_, false, false, nullptr, ""};
  char error_text[CURL_ERROR_SIZE] = "";

  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) {
    headers = curl_slist_append(headers, header.c_str());
  }
  // A large form goes out at once instead of waiting for 100-continue.
  headers = curl_slist_append(headers, "Expect:");

  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  UseTrustStore(c);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (code == CURLE_OK && transfer.gzip != nullptr) {
    transfer.gzip->Finish(&transfer.body_error);
  }
  if (code == CURLE_OK && transfer.body_error.empty()) return true;
  failure->stage = transfer.header_complete ? HttpFailure::Stage::kRead
                                            : HttpFailure::Stage::kSend;
  if (!transfer.body_error.empty()) {
    failure->cause = transfer.body_error;
  } else {
    failure->cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  }
  return false;
}

}  // namespace hollowmere
