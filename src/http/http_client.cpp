#include "http/http_client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/curl_library.hpp"
#include "http/trust_store.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace qvrn {
namespace {

// The library every exchange uses. make_http_client loaded it before any client exists;
// a client made some other way without it ends in bad_expected_access, not in a null call.
const CurlLibrary& lib() {
  return *curl_library().value();
}

constexpr std::size_t MESSAGE_DETAIL_CHARS = 300;
// What OpenSSL may read from a socket at once: several 16 KiB records.
constexpr long TLS_READ_AHEAD_BYTES = 128 * 1024;
// Idle handles kept for reuse, each with at most one live connection (and the two
// descriptors of its own wake-up pair). Per origin, as many as a download job's most
// connections: its connections hand their handles back between chunks, several at once
// while they flush, and with fewer kept the surplus would be closed and opened again
// moments later, each time with a full TLS handshake.
// In all, two origins' worth, so that a burst of exchanges leaves no crowd of sockets
// behind once it is over.
constexpr std::size_t IDLE_HANDLES_PER_ORIGIN = 16;
constexpr std::size_t IDLE_HANDLES_TOTAL = 32;
constexpr std::string_view REFUSED_REDIRECT_URL = "redirected to a URL the agent does not fetch";
// The longest wait for the network between two looks at the request's stop question.
constexpr int STOP_LOOK_MS = 100;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "{scheme}://{host}:{port}" of a URL, in lower case; empty when it does not parse.
std::string origin_of(const std::string& url) {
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
      origin = lower(std::string(scheme) + "://" + host + ":" + port);
    }
    lib().free(scheme);
    lib().free(host);
    lib().free(port);
  }
  lib().url_cleanup(parsed);
  return origin;
}

// State of one exchange (one hop of it), shared with curl's callbacks.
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
    ex.head.headers[lower(line.substr(0, colon))] = std::string(value);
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

// One easy handle driven by a multi handle of its own, so that an exchange can look at its
// stop question between short waits whatever it waits for. The multi handle keeps the live
// connection (at most one) for the next exchange. The driver waits on the sockets libcurl
// names itself, and tells libcurl which are ready: a socket that is quiet while OpenSSL
// still holds records read ahead from it can then still be read.
struct Driver {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The sockets libcurl wants watched, with CURL_POLL_IN, _OUT or _INOUT.
  std::vector<std::pair<curl_socket_t, int>> sockets;
  // When libcurl wants its time-outs looked at; none when empty.
  std::optional<std::chrono::steady_clock::time_point> timer;

  static Driver* create() {
    auto driver = std::make_unique<Driver>();
    driver->multi = lib().multi_init();
    driver->easy = lib().easy_init();
    if (driver->multi == nullptr || driver->easy == nullptr) return nullptr;
    lib().multi_setopt(driver->multi, CURLMOPT_MAXCONNECTS, 1L);
    lib().multi_setopt(driver->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    lib().multi_setopt(driver->multi, CURLMOPT_SOCKETDATA, driver.get());
    lib().multi_setopt(driver->multi, CURLMOPT_TIMERFUNCTION, on_timer);
    lib().multi_setopt(driver->multi, CURLMOPT_TIMERDATA, driver.get());
    return driver.release();
  }
  ~Driver() {
    if (multi != nullptr) lib().multi_cleanup(multi);  // closes its connection
    if (easy != nullptr) lib().easy_cleanup(easy);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& driver = *static_cast<Driver*>(user);
    auto it = std::ranges::find(driver.sockets, socket, &std::pair<curl_socket_t, int>::first);
    if (what == CURL_POLL_REMOVE) {
      if (it != driver.sockets.end()) driver.sockets.erase(it);
    } else if (it != driver.sockets.end()) {
      it->second = what;
    } else {
      driver.sockets.emplace_back(socket, what);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& driver = *static_cast<Driver*>(user);
    if (timeout_ms < 0) {
      driver.timer.reset();
    } else {
      driver.timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Bytes of the response libcurl has taken in so far (head and body).
  std::uint64_t bytes_taken() const {
    curl_off_t body = 0;
    long head = 0;
    lib().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
    lib().easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
    return static_cast<std::uint64_t>(body) + static_cast<std::uint64_t>(head);
  }

  // The socket libcurl reads from when OpenSSL already holds bytes read from it.
  std::optional<curl_socket_t> socket_with_tls_bytes() const {
    if (!tls_is_openssl()) return std::nullopt;
    curl_tlssessioninfo* info = nullptr;
    if (lib().easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
        info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr ||
        lib().ssl_has_pending(static_cast<SSL*>(info->internals)) != 1) {
      return std::nullopt;
    }
    for (const auto& [socket, what] : sockets) {
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) return socket;
    }
    return std::nullopt;
  }

  // Waits at most `longest` for a socket or the timer, then lets libcurl act on what is
  // ready.
  CURLMcode wait_and_act(std::chrono::milliseconds longest, int& running) {
    std::array<pollfd, 8> watched{};
    std::size_t count = 0;
    for (const auto& [socket, what] : sockets) {
      if (count == watched.size()) break;
      short events = 0;
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
      if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
      watched[count++] = pollfd{socket, events, 0};
    }
    auto wait = longest;
    if (timer) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*timer - std::chrono::steady_clock::now());
      wait = std::clamp(left, std::chrono::milliseconds{0}, longest);
    }
    const int ready = ::poll(watched.data(), count, static_cast<int>(wait.count()));
    if (ready > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        const short seen = watched[i].revents;
        if (seen == 0) continue;
        int bits = 0;
        if ((seen & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) bits |= CURL_CSELECT_IN;
        if ((seen & (POLLOUT | POLLERR)) != 0) bits |= CURL_CSELECT_OUT;
        const CURLMcode code = lib().multi_socket_action(multi, watched[i].fd, bits, &running);
        if (code != CURLM_OK) return code;
      }
    }
    if (timer && *timer <= std::chrono::steady_clock::now()) {
      return lib().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    return CURLM_OK;
  }
};

// Runs the configured transfer to its end; nullopt when `stop` ended it first (its
// connection is then closed).
std::optional<CURLcode> perform(Driver& driver, const std::function<bool()>& stop) {
  // libcurl names the sockets of a handle afresh each time it is added.
  driver.sockets.clear();
  driver.timer.reset();
  if (lib().multi_add_handle(driver.multi, driver.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  int running = 1;
  // Adding the handle set a timer that is already due: this first pass starts the transfer.
  CURLMcode code = lib().multi_socket_action(driver.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  // Whether the last pass made for records OpenSSL held took any in: one that took none
  // found only part of a record, and the rest must come from the socket.
  bool held_records_moved = true;
  while (code == CURLM_OK) {
    if (running == 0) {
      result = CURLE_GOT_NOTHING;
      int left = 0;
      while (CURLMsg* message = lib().multi_info_read(driver.multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (stop && stop()) break;
    if (const auto socket = held_records_moved ? driver.socket_with_tls_bytes() : std::nullopt) {
      const std::uint64_t before = driver.bytes_taken();
      code = lib().multi_socket_action(driver.multi, *socket, CURL_CSELECT_IN, &running);
      held_records_moved = driver.bytes_taken() != before;
      continue;
    }
    held_records_moved = true;
    code = driver.wait_and_act(std::chrono::milliseconds(STOP_LOOK_MS), running);
  }
  if (code != CURLM_OK) result = CURLE_FAILED_INIT;
  lib().multi_remove_handle(driver.multi, driver.easy);
  return result;
}

void configure(CURL* curl, CURLSH* share, SharedTrustStore* trust, const HttpClientConfig& config,
               const HttpRequest& request, const std::string& url, Exchange& ex,
               curl_slist* headers, char* error_buffer) {
  lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (share != nullptr) lib().easy_setopt(curl, CURLOPT_SHARE, share);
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
  // Redirects are followed here, hop by hop, so that each hop's URL is checked first.
  lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (tls_is_openssl()) {
    lib().easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
    if (trust != nullptr) {
      lib().easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust));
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

}  // namespace

HttpClientConfig HttpClientConfig::for_uploads() {
  return HttpClientConfig{std::chrono::seconds(120), std::chrono::seconds(120), 0};
}

HttpClientConfig HttpClientConfig::for_downloads() {
  HttpClientConfig config{std::chrono::seconds(60), std::nullopt, 5};
  config.receive_buffer_bytes = 256 * 1024;
  return config;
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

// The TLS sessions, resolved names and trust store that all of a client's handles share.
// libcurl calls lock and unlock around every use of the first two, from whichever thread
// runs an exchange.
struct HttpClient::SharedCaches {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Null: each connection reads the trust store as libcurl does by default.
  std::unique_ptr<SharedTrustStore> trust = SharedTrustStore::of_libcurl_defaults();

  SharedCaches() {
    share = lib().share_init();
    if (share == nullptr) return;
    const bool set =
        lib().share_setopt(share, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
        lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
        lib().share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!set) {
      // Without the caches every connection makes its own handshake: slower, still correct.
      lib().share_cleanup(share);
      share = nullptr;
    }
  }
  ~SharedCaches() {
    if (share != nullptr) lib().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->locks[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
};

HttpClient::HttpClient(HttpClientConfig config)
    : config_(config), shared_(std::make_unique<SharedCaches>()) {}

HttpClient::~HttpClient() {
  for (const IdleHandle& idle : idle_handles_) delete static_cast<Driver*>(idle.handle);
}

void* HttpClient::take_handle(const std::string& origin) const {
  {
    std::lock_guard lock(pool_mutex_);
    // The newest handle of the origin: its connection is the likeliest to be alive.
    for (auto it = idle_handles_.rbegin(); it != idle_handles_.rend(); ++it) {
      if (it->origin == origin) {
        void* handle = it->handle;
        idle_handles_.erase(std::next(it).base());
        return handle;
      }
    }
  }
  return Driver::create();
}

void HttpClient::give_back(const std::string& origin, void* handle) const {
  lib().easy_reset(static_cast<Driver*>(handle)->easy);
  std::vector<void*> freed;
  {
    std::lock_guard lock(pool_mutex_);
    const auto same_origin = std::ranges::count(idle_handles_, origin, &IdleHandle::origin);
    if (static_cast<std::size_t>(same_origin) >= IDLE_HANDLES_PER_ORIGIN) {
      auto oldest = std::ranges::find(idle_handles_, origin, &IdleHandle::origin);
      freed.push_back(oldest->handle);
      idle_handles_.erase(oldest);
    }
    idle_handles_.push_back(IdleHandle{origin, handle});
    while (idle_handles_.size() > IDLE_HANDLES_TOTAL) {
      freed.push_back(idle_handles_.front().handle);
      idle_handles_.erase(idle_handles_.begin());
    }
  }
  // Closing a connection may write (a TLS close notice): not under the lock.
  for (void* old : freed) delete static_cast<Driver*>(old);
}

namespace {

TransportError stopped_error() {
  TransportError error{"stopped", ""};
  error.stopped = true;
  return error;
}

TransportError refused_redirect(std::string detail) {
  TransportError error{"redirect refused", std::move(detail)};
  error.redirect_refused = true;
  return error;
}

}  // namespace

std::expected<ResponseHead, TransportError> HttpClient::send(const HttpRequest& request,
                                                             const ResponseSink& sink) const {
  const bool has_body = request.body.has_value() || request.body_source.has_value();
  std::string url = request.url;
  std::string origin = origin_of(url);
  auto* driver = static_cast<Driver*>(take_handle(origin));
  if (driver == nullptr) return std::unexpected(TransportError{"client unavailable", ""});
  CURL* curl = driver->easy;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = lib().slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = lib().slist_append(headers, "Expect:");

  std::expected<ResponseHead, TransportError> result =
      std::unexpected(TransportError{"client unavailable", ""});
  for (std::uint32_t hops = 0;; ++hops) {
    if (request.stop_requested && request.stop_requested()) {
      result = std::unexpected(stopped_error());
      break;
    }
    Exchange ex;
    ex.request = &request;
    ex.sink = &sink;
    ex.follows_redirects = config_.redirect_limit > 0 && !has_body;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    lib().easy_reset(curl);
    configure(curl, shared_->share, shared_->trust.get(), config_, request, url, ex, headers,
              error_buffer);
    const std::optional<CURLcode> performed = perform(*driver, request.stop_requested);
    if (ex.head.status != 0 && answer_observer_) answer_observer_(url);

    if (!performed) {
      result = std::unexpected(stopped_error());
      break;
    }
    const CURLcode code = *performed;
    if (ex.receiving_refused) {
      result = std::unexpected(stopped_error());
      break;
    }
    if (ex.redirect_body_too_long) {
      result = std::unexpected(
          TransportError{"redirect", "the redirect's body is longer than " +
                                         std::to_string(ERROR_BODY_LIMIT_BYTES) + " bytes"});
      break;
    }
    if (code == CURLE_OK && ex.redirecting) {
      char* next = nullptr;
      lib().easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
      const std::string next_url = next == nullptr ? std::string() : std::string(next);
      if (hops >= config_.redirect_limit) {
        result = std::unexpected(
            refused_redirect("more than " + std::to_string(config_.redirect_limit) + " redirects"));
        break;
      }
      const bool allowed =
          !next_url.empty() && (config_.redirect_allowed ? config_.redirect_allowed(next_url)
                                                         : (next_url.starts_with("http://") ||
                                                            next_url.starts_with("https://")));
      if (!allowed) {
        result = std::unexpected(refused_redirect(std::string(REFUSED_REDIRECT_URL)));
        break;
      }
      // The handle goes on to the next origin: hand it back under that name.
      url = next_url;
      origin = origin_of(url);
      continue;
    }
    if (code == CURLE_OK) {
      if (!ex.deliver_head()) {
        result = std::unexpected(TransportError{"aborted by the caller", ""});
      } else {
        result = ex.head;
      }
      break;
    }
    TransportError error{lib().easy_strerror(code), error_buffer};
    error.body_cut_short = code == CURLE_PARTIAL_FILE;
    if (ex.body_error) error.detail = *ex.body_error;
    result = std::unexpected(std::move(error));
    break;
  }
  lib().slist_free_all(headers);
  give_back(origin, driver);
  return result;
}

void HttpClient::observe_answers(std::function<void(std::string_view url)> observer) {
  answer_observer_ = std::move(observer);
}

std::expected<TextResponse, TransportError> HttpClient::send_for_text(const HttpRequest& request,
                                                                      std::size_t limit) const {
  std::string body;
  std::optional<std::string> body_problem;
  bool head_seen = false;
  ResponseHead head;
  std::size_t bound = limit;
  ResponseSink sink{[&](const ResponseHead& h) {
                      head_seen = true;
                      head = h;
                      if (h.status >= 400) bound = std::min(limit, ERROR_BODY_LIMIT_BYTES);
                      return true;
                    },
                    [&](std::string_view piece) {
                      if (body.size() + piece.size() > bound) {
                        body_problem =
                            "the body is longer than " + std::to_string(bound) + " bytes";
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
  if (auto loaded = curl_library(); !loaded) return std::unexpected("tls init: " + loaded.error());
  return std::make_shared<HttpClient>(config);
}

}  // namespace qvrn
