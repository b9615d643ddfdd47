// A small HTTP/1.1 server for tests and tools, with full control over what goes on the
// wire: any status line, any headers, bodies cut, stalled or longer than declared, and
// connections dropped. It exists because a real server library normalises exactly the
// misbehaviour the agent must survive (it rewrites ranged responses and duplicate headers).
//
// One thread per connection, keep-alive, Content-Length request bodies streamed to the
// handler, optional TLS through OpenSSL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvrn::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // before "?"
  std::string query;                           // after "?", without it
  std::map<std::string, std::string> headers;  // names in lower case
  std::optional<std::uint64_t> content_length;
  std::uint64_t connection_id = 0;

  // The header's value or "".
  std::string header(const std::string& lower_name) const;
  // The query parameter's raw value, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
};

class Stream;

// One request and its response. A handler that leaves the response unfinished, or the
// request body unread, costs the connection (it is closed after the handler).
class HttpExchange {
 public:
  HttpExchange(HttpRequest request, Stream& stream);

  const HttpRequest& request() const { return request_; }
  // Called once, just before the answer goes out (with its status) or the connection is
  // dropped (with 0), so that whoever waits for the answer can rely on what it recorded.
  void on_answer(std::function<void(int status)> callback) { on_answer_ = std::move(callback); }

  // Reads up to `n` bytes of the request body; 0 at its end or when the peer hung up.
  std::size_t read_body(char* buffer, std::size_t n);
  // The whole body, or nullopt when longer than `limit` or cut short.
  std::optional<std::string> read_body_all(std::size_t limit = 16 << 20);
  bool body_complete() const { return body_left_ == 0; }

  // A complete response with a Content-Length.
  void respond(int status, const Headers& headers, std::string_view body);
  // The status line and headers, then the body in any number of pieces. `content_length`
  // is written as given (it may lie); nullopt writes none and closes after the body.
  bool write_head(int status, const Headers& headers, std::optional<std::uint64_t> content_length);
  bool write_body(std::string_view bytes);
  // Sends `length` bytes of `fd` from `offset` (zero-copy on plain connections).
  bool send_file(int fd, std::uint64_t offset, std::uint64_t length);
  // Moves the rest of the request body into `fd` at its current offset without passing
  // through user space where the connection allows; returns the bytes moved.
  std::uint64_t receive_body_into(int fd);
  // The response is done (the connection may serve another request).
  void finish() { finished_ = true; }
  // Waits up to `timeout` for the client to close its end of the connection (or reset
  // it); true when it did. Request bytes still unread do not hide the close.
  bool client_closed(std::chrono::milliseconds timeout);
  // Closes the connection now, whatever was sent.
  void drop();
  // Ends the connection with a reset (RST) instead of an orderly close.
  void reset();

 private:
  HttpRequest request_;
  Stream& stream_;
  std::uint64_t body_left_ = 0;
  bool finished_ = false;
  bool dropped_ = false;
  bool close_after_ = false;
  std::function<void(int)> on_answer_;

  void answered(int status) {
    if (on_answer_) std::exchange(on_answer_, nullptr)(status);
  }

  friend class HttpServer;
};

struct TlsFiles {
  std::filesystem::path certificate_chain;  // PEM: server certificate (then intermediates)
  std::filesystem::path private_key;        // PEM
  // Speaks TLS 1.2 at most and resumes sessions only from the tickets it hands out, keeping
  // no session cache of its own (nginx 1.22's defaults): a client that does not ask for
  // tickets always makes a full handshake. (TLS 1.3 resumes from tickets in any case.)
  bool tls12_tickets_only = false;
};

class HttpServer {
 public:
  using Handler = std::function<void(HttpExchange&)>;

  // Listens on 127.0.0.1:`port` (0 picks a free one) and serves until destroyed.
  HttpServer(Handler handler, std::uint16_t port = 0, std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t accepted_connections() const { return accepted_.load(); }
  // TLS connections whose handshake resumed an earlier session.
  std::uint64_t resumed_tls_sessions() const { return resumed_.load(); }

  // The network gone: stops listening, so that connection attempts are refused, and cuts
  // every open connection. The port stays bound meanwhile, so no other server can take it.
  // go_online() listens on it again.
  void go_offline();
  void go_online();

 private:
  void listen_on(std::uint16_t port);
  void bind_port(std::uint16_t port);  // sets listener_ and port_
  void start_listening();
  void accept_loop();
  void serve(int fd, std::uint64_t id);

  Handler handler_;
  void* tls_ctx_ = nullptr;  // SSL_CTX*
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex listening_mutex_;  // go_offline and go_online
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> resumed_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::map<std::uint64_t, int> open_connections_;  // id -> fd, for shutting them at stop
};

}  // namespace qvrn::test
