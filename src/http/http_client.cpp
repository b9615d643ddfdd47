#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace qvrn {
namespace {

constexpr std::size_t MESSAGE_DETAIL_CHARS = 300;
constexpr long RECEIVE_BUFFER_BYTES = 256 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// State of one exchange, shared with curl's callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  const ResponseSink* sink = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  std::uint64_t body_sent = 0;
  std::optional<std::string> body_error;  // from the body source
  std::size_t inline_offset = 0;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    return !sink->on_head || sink->on_head(head);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response in the chain (redirect, 100 Continue): start its head afresh.
    ex.head = ResponseHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      ex.head.status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    ex.head.headers[lower(line.substr(0, colon))] = std::string(value);
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (!ex.deliver_head()) return 0;
  if (ex.sink->on_body && !ex.sink->on_body(std::string_view(data, size * count))) return 0;
  return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t max = size * count;
  if (ex.request->body_source) {
    const BodySource& source = *ex.request->body_source;
    const std::uint64_t left = source.length - ex.body_sent;
    if (left == 0) return 0;
    auto got = source.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(max, left)));
    if (!got) {
      ex.body_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      // The source ended before its declared length: end the exchange now rather than
      // leave the server waiting for bytes that will never come.
      ex.body_error = "the request body ended after " + std::to_string(ex.body_sent) + " of " +
                      std::to_string(source.length) + " bytes";
      return CURL_READFUNC_ABORT;
    }
    ex.body_sent += *got;
    return *got;
  }
  const std::string& body = *ex.request->body;
  const std::size_t n = std::min(max, body.size() - ex.inline_offset);
  std::memcpy(buffer, body.data() + ex.inline_offset, n);
  ex.inline_offset += n;
  return n;
}

// libcurl rewinds the body before it resends a request (a reused connection turned out
// dead, or an authentication round): only absolute positions are asked for.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const auto position = static_cast<std::uint64_t>(offset);
  if (ex.request->body_source) {
    const BodySource& source = *ex.request->body_source;
    if (!source.seek || position > source.length) return CURL_SEEKFUNC_CANTSEEK;
    if (auto moved = source.seek(position); !moved) {
      ex.body_error = moved.error();
      return CURL_SEEKFUNC_FAIL;
    }
    ex.body_sent = position;
    return CURL_SEEKFUNC_OK;
  }
  if (!ex.request->body || position > ex.request->body->size()) return CURL_SEEKFUNC_CANTSEEK;
  ex.inline_offset = static_cast<std::size_t>(position);
  return CURL_SEEKFUNC_OK;
}

void configure(CURL* curl, const HttpClientConfig& config, const HttpRequest& request, Exchange& ex,
               curl_slist* headers, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(HTTP_CONNECT_TIMEOUT).count()));
  // Read and write time-outs: give up when fewer than one byte a second moves for that long.
  const auto stall =
      std::max(config.read_timeout, config.write_timeout.value_or(config.read_timeout));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, config.redirect_limit > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(config.redirect_limit));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  const bool has_body = request.body.has_value() || request.body_source.has_value();
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (has_body) {
    const std::uint64_t length =
        request.body_source ? request.body_source->length : request.body->size();
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

}  // namespace

HttpClientConfig HttpClientConfig::for_uploads() {
  return HttpClientConfig{std::chrono::seconds(120), std::chrono::seconds(120), 0};
}

HttpClientConfig HttpClientConfig::for_downloads() {
  return HttpClientConfig{std::chrono::seconds(60), std::nullopt, 5};
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = header("content-length");
  return value ? parse_decimal(*value) : std::nullopt;
}

std::string TransportError::message() const {
  if (detail.empty()) return kind;
  return kind + ": " + shorten_text(detail, MESSAGE_DETAIL_CHARS);
}

std::string shorten_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < n) {
    const std::size_t start = pos;
    const auto c = decode_utf8(text, pos);
    if (!c) {
      ++pos;  // a stray byte counts as one replacement character
      out += "\uFFFD";
      ++kept;
      continue;
    }
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

HttpClient::HttpClient(HttpClientConfig config) : config_(config) {}

HttpClient::~HttpClient() {
  for (void* handle : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* HttpClient::take_handle() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_handles_.empty()) {
      void* handle = idle_handles_.back();
      idle_handles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) const {
  curl_easy_reset(static_cast<CURL*>(handle));  // keeps its live connections
  std::lock_guard lock(pool_mutex_);
  idle_handles_.push_back(handle);
}

std::expected<ResponseHead, TransportError> HttpClient::send(const HttpRequest& request,
                                                             const ResponseSink& sink) const {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return std::unexpected(TransportError{"client unavailable", "", false});
  Exchange ex;
  ex.request = &request;
  ex.sink = &sink;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  configure(curl, config_, request, ex, headers, error_buffer);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  give_back(curl);

  if (code == CURLE_OK) {
    if (!ex.deliver_head()) {
      return std::unexpected(TransportError{"aborted by the caller", ""});
    }
    return ex.head;
  }
  TransportError error{curl_easy_strerror(code), error_buffer, code == CURLE_PARTIAL_FILE};
  if (ex.body_error) error.detail = *ex.body_error;
  return std::unexpected(std::move(error));
}

std::expected<TextResponse, TransportError> HttpClient::send_for_text(const HttpRequest& request,
                                                                      std::size_t limit) const {
  std::string body;
  std::optional<std::string> body_problem;
  bool head_seen = false;
  ResponseHead head;
  ResponseSink sink{[&](const ResponseHead& h) {
                      head_seen = true;
                      head = h;
                      return true;
                    },
                    [&](std::string_view piece) {
                      if (body.size() + piece.size() > limit) {
                        body_problem =
                            "the body is longer than " + std::to_string(limit) + " bytes";
                        return false;
                      }
                      body.append(piece);
                      return true;
                    }};
  auto sent = send(request, sink);
  if (sent) return TextResponse{*sent, std::move(body)};
  if (!head_seen) return std::unexpected(sent.error());
  // The head arrived but the body did not come whole.
  return TextResponse{head, std::unexpected(body_problem.value_or(sent.error().message()))};
}

std::expected<std::shared_ptr<HttpClient>, std::string> make_http_client(
    const HttpClientConfig& config) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
  if (global != CURLE_OK)
    return std::unexpected("tls init: " + std::string(curl_easy_strerror(global)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(std::string("tls init: this libcurl has no TLS support"));
  }
  return std::make_shared<HttpClient>(config);
}

}  // namespace qvrn
