/*
 * Runs an HTTP/1.1 server on the loopback address, plain or TLS, with one thread for each
 * connection. The accept loop registers a socket and starts its thread, which reads a request
 * head, hands the handler an exchange to answer through, and then decides from the exchange's
 * flags whether the connection can take another request. A stream hides the transport and holds
 * bytes read past a head, so body reads must go through it. Open sockets are listed under a mutex,
 * so that going offline and destruction can shut them while the threads that serve them do the
 * closing.
 */
#include "support/cloud/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace qvrn::test {

// A connection's byte stream, plain or TLS, with room for bytes read ahead.
class Stream {
 public:
  // The descriptor is borrowed: no stream closes it, serve does.
  explicit Stream(int fd) : fd_(fd) {}
  virtual ~Stream() = default;

  // Up to n bytes (the read-ahead first); 0 at end or on error.
  std::size_t read(char* buffer, std::size_t n) {
    // Returns what is held even if that is less than n, so that it does not block for more while
    // bytes are at hand. Callers must expect short reads.
    if (!ahead_.empty()) {
      const std::size_t take = std::min(n, ahead_.size());
      std::memcpy(buffer, ahead_.data(), take);
      ahead_.erase(0, take);
      return take;
    }
    return read_raw(buffer, n);
  }
  // Goes in front of what is still held, so the order of the connection is kept.
  void unread(std::string_view bytes) { ahead_.insert(0, bytes); }

  virtual bool write_all(const char* data, std::size_t n) = 0;
  virtual bool send_file(int file, std::uint64_t offset, std::uint64_t length) {
    // Copies through memory, which TlsStream relies on because its bytes must be encrypted. pread
    // leaves the file's own offset alone. A file that ends before length bytes gives false.
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
      const std::size_t want = std::min<std::uint64_t>(length, buffer.size());
      const ssize_t got = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
      if (got <= 0) return false;
      if (!write_all(buffer.data(), static_cast<std::size_t>(got))) return false;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
    return true;
  }
  int fd() const { return fd_; }

  // Up to `n` bytes from the connection into `file`; 0 at end or on error.
  virtual std::size_t read_into_file(int file, std::size_t n) {
    std::vector<char> buffer(std::min<std::size_t>(n, 1 << 20));
    const std::size_t got = read(buffer.data(), buffer.size());
    if (got == 0) return 0;
    // A short write counts as a failure, though the bytes have already left the connection, so the
    // caller cannot resume after a 0.
    return ::write(file, buffer.data(), got) == static_cast<ssize_t>(got) ? got : 0;
  }
  bool has_read_ahead() const { return !ahead_.empty(); }

  // Half-closes the connection and reads and discards until the peer closes, goes quiet
  // for DRAIN_QUIET, or DRAIN_LIMIT has passed.
  void drain_after_answer() {
    shut_write();
    // The receive time-out makes a blocked read return 0, which ends the loop below. DRAIN_LIMIT
    // is checked between reads, so it bounds a client that keeps sending, though the last read may
    // outlast it.
    const timeval quiet{DRAIN_QUIET.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    const auto until = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    std::vector<char> buffer(64 * 1024);
    while (std::chrono::steady_clock::now() < until && read(buffer.data(), buffer.size()) > 0) {
    }
  }

  static constexpr std::chrono::seconds DRAIN_QUIET{2};
  static constexpr std::chrono::seconds DRAIN_LIMIT{10};

 protected:
  virtual std::size_t read_raw(char* buffer, std::size_t n) = 0;
  virtual void shut_write() { ::shutdown(fd_, SHUT_WR); }
  int fd_;

 private:
  std::string ahead_;
};

namespace {

class PlainStream final : public Stream {
 private:
  // Made on the first read_into_file and kept for the life of the connection.
  int pipe_[2] = {-1, -1};

 public:
 public:
  using Stream::Stream;
  ~PlainStream() override {
    if (pipe_[0] >= 0) {
      ::close(pipe_[0]);
      ::close(pipe_[1]);
    }
  }
  // socket -> pipe -> file with splice: the bytes never reach user space.
  std::size_t read_into_file(int file, std::size_t n) override {
    // Bytes read ahead are no longer in the socket, so splicing now would put later bytes into the
    // file before them.
    if (has_read_ahead()) return Stream::read_into_file(file, n);
    if (pipe_[0] < 0 && ::pipe2(pipe_, O_CLOEXEC) != 0) return Stream::read_into_file(file, n);
    const ssize_t in =
        ::splice(fd_, nullptr, pipe_[1], nullptr, std::min<std::size_t>(n, 1 << 20), SPLICE_F_MOVE);
    if (in <= 0) return 0;
    std::size_t moved = 0;
    // The pipe has to be emptied before returning, or what is left would come out ahead of the
    // next call's bytes.
    while (moved < static_cast<std::size_t>(in)) {
      const ssize_t out = ::splice(pipe_[0], nullptr, file, nullptr,
                                   static_cast<std::size_t>(in) - moved, SPLICE_F_MOVE);
      if (out <= 0) return 0;
      moved += static_cast<std::size_t>(out);
    }
    return moved;
  }
  bool write_all(const char* data, std::size_t n) override {
    while (n > 0) {
      const ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  bool send_file(int file, std::uint64_t offset, std::uint64_t length) override {
    off_t position = static_cast<off_t>(offset);
    while (length > 0) {
      // sendfile advances position itself and leaves the file's own offset alone. It returns 0
      // when the file ends early, which counts as a failure since the promised length cannot be
      // met.
      const ssize_t sent =
          ::sendfile(fd_, file, &position, std::min<std::uint64_t>(length, 1 << 30));
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      length -= static_cast<std::uint64_t>(sent);
    }
    return true;
  }

 protected:
  std::size_t read_raw(char* buffer, std::size_t n) override {
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }
};

class TlsStream final : public Stream {
 public:
  TlsStream(int fd, SSL* ssl) : Stream(fd), ssl_(ssl) {}
  // Frees the TLS state but not the socket, which SSL_set_fd does not hand over.
  ~TlsStream() override { SSL_free(ssl_); }
  void shut_write() override {
    // The close_notify has to go out while the socket can still be written to.
    SSL_shutdown(ssl_);  // close_notify, then keep reading
    Stream::shut_write();
  }
  bool write_all(const char* data, std::size_t n) override {
    while (n > 0) {
      // SSL_write takes an int, so large buffers go in pieces of at most 1 MiB.
      const int sent = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

 protected:
  std::size_t read_raw(char* buffer, std::size_t n) override {
    const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  SSL* ssl_;
};

std::string lower(std::string text) {
  // The unsigned char matters: tolower is undefined for negative values other than EOF.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Checked before each read, so a head can exceed it by up to one 8 KiB buffer.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// Reads one request head; nullopt when the connection ends or the head is malformed.
std::optional<HttpRequest> read_head(Stream& stream) {
  std::string head;
  char buffer[8192];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > MAX_HEAD_BYTES) return std::nullopt;
    const std::size_t got = stream.read(buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    head.append(buffer, got);
  }
  // What follows the blank line is the start of the body or of the next request. It is put back
  // before head is cut, since the view points into head.
  stream.unread(std::string_view(head).substr(end + 4));
  head.resize(end);

  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = std::string_view(head).substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // If there was no first space, npos + 1 wraps to 0 and this search starts over harmlessly; the
  // check below rejects the line.
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos)
    return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const auto question = request.target.find('?');
  // "/files/a?hops=2" gives the path "/files/a" and the query "hops=2". Without a "?" the npos
  // makes the path the whole target.
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  // line_end stands on the break before the next header line, and becomes npos at the last one
  // since the closing blank line was cut off.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(
        start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, as header() expects. A repeated header keeps its last value.
    request.headers[lower(std::string(line.substr(0, colon)))] =
        std::string(trim(line.substr(colon + 1)));
  }
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    try {
      // stoull throws on text without a leading number and on overflow. The connection then ends
      // without an answer, as the body's length is unknown.
      request.content_length = std::stoull(it->second);
    } catch (...) {
      return std::nullopt;
    }
  }
  return request;
}

}  // namespace

// An absent header and an empty one both give "", so callers cannot tell them apart.
std::string HttpRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The first match wins and the value is returned as sent, without percent-decoding. "a&b=1" gives
// "" for a, "1" for b and nullopt for c.
std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpExchange::HttpExchange(HttpRequest request, Stream& stream)
    : request_(std::move(request)),
      stream_(stream),
      body_left_(request_.content_length.value_or(0)) {}

std::size_t HttpExchange::read_body(char* buffer, std::size_t n) {
  if (body_left_ == 0) return 0;
  // Never asks for more than is left of this body, so bytes of a following request stay in the
  // stream.
  const std::size_t got = stream_.read(buffer, std::min<std::uint64_t>(n, body_left_));
  body_left_ -= got;
  // The client stopped before the promised length, so no further request can be found on this
  // connection.
  if (got == 0) close_after_ = true;
  return got;
}

std::optional<std::string> HttpExchange::read_body_all(std::size_t limit) {
  // Compared before the string is allocated, so a large Content-Length costs no memory. The body
  // then stays unread.
  if (body_left_ > limit) return std::nullopt;
  std::string body(body_left_, '\0');
  std::size_t filled = 0;
  while (body_left_ > 0) {
    const std::size_t got = read_body(body.data() + filled, body.size() - filled);
    if (got == 0) return std::nullopt;
    filled += got;
  }
  return body;
}

bool HttpExchange::write_head(int status, const Headers& headers,
                              std::optional<std::uint64_t> content_length) {
  answered(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  if (content_length) {
    head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  }
  // Without a length the body ends with the connection; an answer before the request body
  // was read leaves the connection unusable. Either way the client must not reuse it.
  if (!content_length || body_left_ > 0) {
    head += "Connection: close\r\n";
    close_after_ = true;
  }
  head += "\r\n";
  // Head and blank line go out in one write; false means the client can no longer be reached.
  return stream_.write_all(head.data(), head.size());
}

bool HttpExchange::write_body(std::string_view bytes) {
  return stream_.write_all(bytes.data(), bytes.size());
}

// Returns the bytes stored, which is less than Content-Length when the client stopped early or the
// file could not be written, so callers have to compare.
std::uint64_t HttpExchange::receive_body_into(int fd) {
  std::uint64_t total = 0;
  while (body_left_ > 0) {
    const std::size_t got =
        stream_.read_into_file(fd, std::min<std::uint64_t>(body_left_, 1 << 20));
    if (got == 0) {
      close_after_ = true;
      break;
    }
    body_left_ -= got;
    total += got;
  }
  return total;
}

bool HttpExchange::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
  return stream_.send_file(fd, offset, length);
}

void HttpExchange::respond(int status, const Headers& headers, std::string_view body) {
  if (write_head(status, headers, body.size())) write_body(body);
  finish();
}

bool HttpExchange::client_closed(std::chrono::milliseconds timeout) {
  // POLLRDHUP reports that the peer closed its sending side. Body bytes waiting to be read do not
  // set it, so they are not taken for a hang-up.
  pollfd watch{stream_.fd(), POLLRDHUP, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  return ready > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Ends the connection at once in both directions. The descriptor stays open until serve closes it,
// and dropped_ makes serve do so after the handler returns.
void HttpExchange::drop() {
  dropped_ = true;
  answered(0);
  ::shutdown(stream_.fd(), SHUT_RDWR);
}

void HttpExchange::reset() {
  // With a zero linger time the close that follows the handler sends a reset.
  const linger now{1, 0};
  ::setsockopt(stream_.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  // No shutdown here, unlike in drop: it would end the connection in the normal way before the
  // close can send the reset.
  dropped_ = true;
  answered(0);
}

HttpServer::HttpServer(Handler handler, std::uint16_t port, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)) {
  // sendfile and TLS writes to a peer that hung up raise SIGPIPE; this process must live on.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, tls->certificate_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // A constructor that throws gets no destructor call, so the context is freed here.
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test server's certificate");
    }
    // With TLS 1.3 ruled out and the server's cache off, a session can be resumed only by a
    // ticket, which resumed_ then counts.
    if (tls->tls12_tickets_only) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    // Set before listening starts, because the connection threads read it without a lock.
    tls_ctx_ = ctx;
  }
  listen_on(port);
}

void HttpServer::listen_on(std::uint16_t port) {
  bind_port(port);
  start_listening();
}

// Port 0 lets the system pick one. getsockname then reads it back into port_, so go_offline can
// bind the same port again.
void HttpServer::bind_port(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(listener_);
    // Tells the destructor that there is no listener to close.
    listener_ = -1;
    throw std::runtime_error(std::string("test server cannot bind: ") + std::strerror(err));
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

void HttpServer::start_listening() {
  if (::listen(listener_, 512) != 0) {
    const int err = errno;
    ::close(listener_);
    listener_ = -1;
    throw std::runtime_error(std::string("test server cannot listen: ") + std::strerror(err));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

void HttpServer::go_offline() {
  std::lock_guard listening(listening_mutex_);
  // A joinable acceptor_ is what marks the server as online, here, in go_online and in the
  // destructor.
  if (!acceptor_.joinable()) return;  // offline already
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown makes the blocked accept4 fail, which ends the loop. Joining before the close
  // keeps the loop from accepting on a reused number, and means that no connection can be added to
  // the list that is reset below.
  acceptor_.join();
  ::close(listener_);
  // The port stays this server's while it is offline: a socket bound to it but not
  // listening refuses every connection attempt, where a free port could be given to a
  // server of another test running beside this one, and a client probing this one would
  // reach that server instead.
  bind_port(port_);
  // Each connection ends with a reset when its thread closes it, as a client would see it
  // from a network that is gone. A plain close after the shutdown can leave the socket
  // half-closed for a minute, taking no more bytes and sending no reset, so a client still
  // sending a body would wait out its own stall time-out.
  const linger reset{1, 0};
  std::lock_guard lock(mutex_);
  for (const auto& [id, fd] : open_connections_) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
  }
}

void HttpServer::go_online() {
  std::lock_guard listening(listening_mutex_);
  // Needs only to listen, as go_offline left a bound socket behind.
  if (acceptor_.joinable()) return;
  start_listening();
}

HttpServer::~HttpServer() {
  // Set before anything is shut, so that threads woken by the shutdowns find it and leave their
  // loops.
  stopping_ = true;
  {
    std::lock_guard listening(listening_mutex_);
    if (acceptor_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      acceptor_.join();
    }
    if (listener_ >= 0) ::close(listener_);
  }
  // With the acceptor joined the list can only shrink.
  std::unique_lock lock(mutex_);
  for (const auto& [id, fd] : open_connections_) ::shutdown(fd, SHUT_RDWR);
  // The connection threads are detached and use this object, so it has to outlive them. The TLS
  // context is freed only after the last has left.
  all_closed_.wait(lock, [this] { return open_connections_.empty(); });
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern a single call or client. Other errors, such as the one after the listener is
      // shut, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Connections are keyed by this number, since the system reuses descriptor numbers.
    const std::uint64_t id = ++accepted_;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock, so that a connection accepted during shutdown is closed
      // here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Listed before its thread starts, or a short connection could be erased before it was added
      // and stay listed for good.
      open_connections_[id] = fd;
    }
    std::thread([this, fd, id] { serve(fd, id); }).detach();
  }
}

// Owns fd from here on. A failed handshake leaves stream null, which skips the loop and goes
// straight to the close.
void HttpServer::serve(int fd, std::uint64_t id) {
  std::unique_ptr<Stream> stream;
  if (tls_ctx_ != nullptr) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (SSL_session_reused(ssl) == 1) ++resumed_;
      stream = std::make_unique<TlsStream>(fd, ssl);
    } else {
      SSL_free(ssl);
    }
  } else {
    stream = std::make_unique<PlainStream>(fd);
  }
  while (stream && !stopping_) {
    auto request = read_head(*stream);
    if (!request) break;
    request->connection_id = id;
    // Read now because the request is moved into the exchange on the next line.
    const bool client_closes = lower(request->header("connection")) == "close";
    HttpExchange exchange(std::move(*request), *stream);
    handler_(exchange);
    if (!exchange.dropped_ && !exchange.body_complete()) {
      // Answered before the body was read: stop writing, then take in what the client
      // still sends until it hangs up, so that closing the socket with unread bytes does
      // not reset the connection and destroy the answer before the client reads it.
      stream->drain_after_answer();
      break;
    }
    // Another request is read only after an answer that was finished, with the request body taken
    // in and neither side asking to close.
    if (exchange.dropped_ || !exchange.finished_ || exchange.close_after_ || client_closes) {
      break;
    }
  }
  // The stream goes before its descriptor is closed, since a TLS stream still refers to the
  // socket.
  stream.reset();
  // Closed under the lock so that stop never shuts a descriptor number already reused.
  std::lock_guard lock(mutex_);
  open_connections_.erase(id);
  ::close(fd);
  // Wakes the destructor, which checks for itself whether this was the last connection.
  all_closed_.notify_all();
}

}  // namespace qvrn::test
