#include "http/curl_driver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <openssl/ssl.h>

#include "http/curl_library.hpp"
#include "http/trust_store.hpp"
#include "text/ascii.hpp"

namespace qvrn {
namespace {

// The library every driver uses. make_http_client loaded it before any client exists; a
// driver made some other way without it ends in bad_expected_access, not in a null call.
const CurlLibrary& lib() {
  return *curl_library().value();
}

// What OpenSSL may read from a socket at once: several 16 KiB records.
constexpr long TLS_READ_AHEAD_BYTES = 128 * 1024;
// The longest one wait on the sockets lasts when libcurl has set no timer of its own; a stop
// wakes any wait at once through the driver's wake descriptor.
constexpr std::chrono::milliseconds LONGEST_SOCKET_WAIT{1000};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop, shared with curl's callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  const ResponseSink* sink = nullptr;
  bool follows_redirects = false;
  ResponseHead head;
  bool head_delivered = false;
  // The response under way is a redirect this exchange follows: its head and body are
  // not the sink's.
  bool redirecting = false;
  std::uint64_t redirect_body = 0;
  bool redirect_body_too_long = false;
  // The request's on_received answered false.
  bool receiving_refused = false;
  std::uint64_t body_sent = 0;
  std::optional<std::string> body_error;  // from the body source
  std::size_t inline_offset = 0;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    return !sink->on_head || sink->on_head(head);
  }
  // Tells the request's on_received of `bytes` taken from the network.
  bool received(std::size_t bytes) {
    if (!request->on_received || request->on_received(bytes)) return true;
    receiving_refused = true;
    return false;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (!ex.received(line.size())) return 0;
  if (line.starts_with("HTTP/")) {
    // A new response (100 Continue before the real one): start its head afresh.
    ex.head = ResponseHead{};
    ex.redirecting = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      ex.head.status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head (or of trailers, which cannot make a delivered answer a redirect).
    ex.redirecting = ex.follows_redirects && !ex.head_delivered &&
                     is_redirect_status(ex.head.status) && ex.head.headers.contains("location");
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
    ex.head.headers[ascii_lower(line.substr(0, colon))] = std::string(value);
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (!ex.received(size * count)) return 0;
  if (ex.redirecting) {
    ex.redirect_body += size * count;
    if (ex.redirect_body > ERROR_BODY_LIMIT_BYTES) {
      ex.redirect_body_too_long = true;
      return 0;
    }
    return size * count;
  }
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

// Whether libcurl speaks TLS through OpenSSL here, so that the TLS objects it hands out
// are OpenSSL's.
bool tls_is_openssl() {
  return lib().tls_is_openssl();
}

// Lets OpenSSL read as many records as the socket holds, up to TLS_READ_AHEAD_BYTES, in
// one system call, instead of two calls for every record (its header, then its body);
// asks servers for session tickets, which libcurl turns off, so that a new connection can
// resume the session of an earlier one with a TLS 1.2 server that keeps no session cache
// of its own (nginx's default; TLS 1.3 resumes from tickets anyway); and gives the
// connection the client's trust store (`trust`, when there is one), which libcurl was then
// told not to read itself.
CURLcode prepare_tls(CURL*, void* ssl_ctx, void* trust) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  lib().ssl_ctx_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  lib().ssl_ctx_set_default_read_buffer_len(context, TLS_READ_AHEAD_BYTES);
  lib().ssl_ctx_clear_options(context, SSL_OP_NO_TICKET);
  if (trust != nullptr && !static_cast<SharedTrustStore*>(trust)->install(context)) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void configure(CURL* curl, const CurlShare& share, const HttpClientConfig& config,
               const HttpRequest& request, const std::string& url, Exchange& ex,
               curl_slist* headers, char* error_buffer) {
  lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (share.caches() != nullptr) lib().easy_setopt(curl, CURLOPT_SHARE, share.caches());
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(std::chrono::milliseconds(HTTP_CONNECT_TIMEOUT).count()));
  // Read and write time-outs: give up when fewer than one byte a second moves for that long.
  const auto stall =
      std::max(config.read_timeout, config.write_timeout.value_or(config.read_timeout));
  lib().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  // Redirects are followed by the client, hop by hop, so that each hop's URL is checked first.
  lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (tls_is_openssl()) {
    lib().easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
    if (share.trust() != nullptr) {
      lib().easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(share.trust()));
      lib().easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      lib().easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
  }
  lib().easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(config.receive_buffer_bytes));
  lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  const bool has_body = request.body.has_value() || request.body_source.has_value();
  if (request.method == "GET") {
    lib().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (has_body) {
    const std::uint64_t length =
        request.body_source ? request.body_source->length : request.body->size();
    lib().easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    lib().easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    lib().easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    lib().easy_setopt(curl, CURLOPT_READDATA, &ex);
    lib().easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    lib().easy_setopt(curl, CURLOPT_SEEKDATA, &ex);
    lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

TransportError stopped_error() {
  TransportError error{"stopped", ""};
  error.stopped = true;
  return error;
}

}  // namespace

CurlShare::CurlShare() : trust_(SharedTrustStore::of_libcurl_defaults()) {
  share_ = lib().share_init();
  if (share_ == nullptr) return;
  const bool set =
      lib().share_setopt(share_, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
      lib().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
      lib().share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
      lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!set) {
    lib().share_cleanup(share_);
    share_ = nullptr;
  }
}

CurlShare::~CurlShare() {
  if (share_ != nullptr) lib().share_cleanup(share_);
}

namespace {

std::size_t lock_index(curl_lock_data data) {
  const auto i = static_cast<std::size_t>(data);
  return i < CURL_LOCK_DATA_LAST ? i : 0;
}

}  // namespace

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->locks_[lock_index(data)].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_[lock_index(data)].unlock();
}

std::unique_ptr<CurlDriver> CurlDriver::create() {
  std::unique_ptr<CurlDriver> driver(new CurlDriver());
  driver->multi_ = lib().multi_init();
  driver->easy_ = lib().easy_init();
  driver->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (driver->multi_ == nullptr || driver->easy_ == nullptr || driver->wake_fd_ < 0) return nullptr;
  lib().multi_setopt(driver->multi_, CURLMOPT_MAXCONNECTS, 1L);
  lib().multi_setopt(driver->multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  lib().multi_setopt(driver->multi_, CURLMOPT_SOCKETDATA, driver.get());
  lib().multi_setopt(driver->multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  lib().multi_setopt(driver->multi_, CURLMOPT_TIMERDATA, driver.get());
  return driver;
}

CurlDriver::~CurlDriver() {
  if (multi_ != nullptr) lib().multi_cleanup(multi_);  // closes its connection
  if (easy_ != nullptr) lib().easy_cleanup(easy_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void CurlDriver::wake() const {
  const std::uint64_t one = 1;
  // A full counter (never reached) still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t wrote = ::write(wake_fd_, &one, sizeof one);
}

void CurlDriver::take_wake() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
}

int CurlDriver::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& sockets = static_cast<CurlDriver*>(self)->sockets_;
  auto it = std::ranges::find(sockets, socket, &std::pair<curl_socket_t, int>::first);
  if (what == CURL_POLL_REMOVE) {
    if (it != sockets.end()) sockets.erase(it);
  } else if (it != sockets.end()) {
    it->second = what;
  } else {
    sockets.emplace_back(socket, what);
  }
  return 0;
}

int CurlDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto& timer = static_cast<CurlDriver*>(self)->timer_;
  if (timeout_ms < 0) {
    timer.reset();
  } else {
    timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

std::uint64_t CurlDriver::bytes_taken() const {
  curl_off_t body = 0;
  long head = 0;
  lib().easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &body);
  lib().easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &head);
  return static_cast<std::uint64_t>(body) + static_cast<std::uint64_t>(head);
}

std::optional<curl_socket_t> CurlDriver::socket_with_tls_bytes() const {
  if (!tls_is_openssl()) return std::nullopt;
  curl_tlssessioninfo* info = nullptr;
  if (lib().easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr ||
      lib().ssl_has_pending(static_cast<SSL*>(info->internals)) != 1) {
    return std::nullopt;
  }
  for (const auto& [socket, what] : sockets_) {
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) return socket;
  }
  return std::nullopt;
}

CURLMcode CurlDriver::wait_and_act(std::chrono::milliseconds longest, int& running) {
  std::array<pollfd, 9> watched{};
  watched[0] = pollfd{wake_fd_, POLLIN, 0};
  std::size_t count = 1;
  for (const auto& [socket, what] : sockets_) {
    if (count == watched.size()) break;
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
    watched[count++] = pollfd{socket, events, 0};
  }
  auto wait = longest;
  if (timer_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds{0}, longest);
  }
  const int ready = ::poll(watched.data(), count, static_cast<int>(wait.count()));
  if (ready > 0) {
    if (watched[0].revents != 0) take_wake();  // the caller looks at its stop token next
    for (std::size_t i = 1; i < count; ++i) {
      const short seen = watched[i].revents;
      if (seen == 0) continue;
      int bits = 0;
      if ((seen & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) bits |= CURL_CSELECT_IN;
      if ((seen & (POLLOUT | POLLERR)) != 0) bits |= CURL_CSELECT_OUT;
      const CURLMcode code = lib().multi_socket_action(multi_, watched[i].fd, bits, &running);
      if (code != CURLM_OK) return code;
    }
  }
  if (timer_ && *timer_ <= std::chrono::steady_clock::now()) {
    return lib().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  return CURLM_OK;
}

std::optional<CURLcode> CurlDriver::perform(const std::stop_token& stop) {
  std::optional<CURLcode> result;
  {
    const std::stop_callback wake_on_stop(stop, [this] { wake(); });
    result = run_transfer(stop);
  }
  // Only this hop's stop rings the descriptor, and its callback has ended by now: emptied
  // here, it is quiet for the next hop without a read on every hop.
  if (stop.stop_requested()) take_wake();
  return result;
}

std::optional<CURLcode> CurlDriver::run_transfer(const std::stop_token& stop) {
  // libcurl names the sockets of a handle afresh each time it is added.
  sockets_.clear();
  timer_.reset();
  if (lib().multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  int running = 1;
  // Adding the handle set a timer that is already due: this first pass starts the transfer.
  CURLMcode code = lib().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  // Whether the last pass made for records OpenSSL held took any in: one that took none
  // found only part of a record, and the rest must come from the socket.
  bool held_records_moved = true;
  while (code == CURLM_OK) {
    if (running == 0) {
      result = CURLE_GOT_NOTHING;
      int left = 0;
      while (CURLMsg* message = lib().multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (stop.stop_requested()) break;
    if (const auto socket = held_records_moved ? socket_with_tls_bytes() : std::nullopt) {
      const std::uint64_t before = bytes_taken();
      code = lib().multi_socket_action(multi_, *socket, CURL_CSELECT_IN, &running);
      held_records_moved = bytes_taken() != before;
      continue;
    }
    held_records_moved = true;
    code = wait_and_act(LONGEST_SOCKET_WAIT, running);
  }
  if (code != CURLM_OK) result = CURLE_FAILED_INIT;
  lib().multi_remove_handle(multi_, easy_);
  return result;
}

HopResult CurlDriver::send_hop(const HttpRequest& request, const std::string& url,
                               bool follow_redirect, const ResponseSink& sink,
                               const HttpClientConfig& config, const CurlShare& share) {
  HopResult hop{false, std::nullopt, std::unexpected(stopped_error())};
  if (request.stop.stop_requested()) return hop;

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = lib().slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = lib().slist_append(headers, "Expect:");
  Exchange ex;
  ex.request = &request;
  ex.sink = &sink;
  ex.follows_redirects = follow_redirect;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  configure(easy_, share, config, request, url, ex, headers, error_buffer);
  const std::optional<CURLcode> performed = perform(request.stop);
  hop.answered = ex.head.status != 0;

  if (!performed || ex.receiving_refused) {
    // `outcome` already says stopped.
  } else if (ex.redirect_body_too_long) {
    hop.outcome = std::unexpected(TransportError{
        "redirect",
        "the redirect's body is longer than " + std::to_string(ERROR_BODY_LIMIT_BYTES) + " bytes"});
  } else if (*performed == CURLE_OK && ex.redirecting) {
    char* next = nullptr;
    lib().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next);
    hop.redirect_to = next == nullptr ? std::string() : std::string(next);
    hop.outcome = ex.head;
  } else if (*performed == CURLE_OK) {
    if (ex.deliver_head()) {
      hop.outcome = ex.head;
    } else {
      hop.outcome = std::unexpected(TransportError{"aborted by the caller", ""});
    }
  } else {
    TransportError error{lib().easy_strerror(*performed), error_buffer};
    error.body_cut_short = *performed == CURLE_PARTIAL_FILE;
    if (ex.body_error) error.detail = *ex.body_error;
    hop.outcome = std::unexpected(std::move(error));
  }
  // The handle keeps its connection, and nothing that points into this hop.
  lib().easy_reset(easy_);
  lib().slist_free_all(headers);
  return hop;
}

std::string url_origin(const std::string& url) {
  CURLU* parsed = lib().url();
  if (parsed == nullptr) return {};
  std::string origin;
  if (lib().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (lib().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib().url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = ascii_lower(std::string(scheme) + "://" + host + ":" + port);
    }
    lib().free(scheme);
    lib().free(host);
    lib().free(port);
  }
  lib().url_cleanup(parsed);
  return origin;
}

}  // namespace qvrn
