// The one blocking HTTP/1.1 client of the agent, over libcurl, shared by uploads (service
// calls and part PUTs) and downloads (ranged GETs).
//
// TLS uses the system trust store with certificate and host-name verification on; a
// client reads the store once for all its connections (see SharedTrustStore). Every
// client has a 15 s connect time-out and no overall time-out; the read and write
// time-outs and the redirect limit come from its configuration. Error statuses come back
// as ordinary responses with their body. A client is safe to use from many threads at once
// and keeps idle connections for reuse: at most 16 per origin and 32 in all, each freed as
// soon as an exchange that ends would keep more (no timer). Its connections share one
// cache of TLS sessions (tickets included) and of resolved host names, so a new connection
// to a server it has spoken to resumes the TLS session instead of making a full handshake.
//
// The client follows redirects itself, hop by hop, checking each hop's URL before it is
// fetched. Each hop runs on a CurlDriver (curl_driver.hpp) taken from the client's
// ConnectionPool (connection_pool.hpp) under the hop's origin and handed back after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection_pool.hpp"

namespace qvrn {

class CurlShare;

inline constexpr std::chrono::seconds HTTP_CONNECT_TIMEOUT{15};
// The longest response body read as text (service answers).
inline constexpr std::size_t TEXT_BODY_LIMIT_BYTES = 10 * 1024 * 1024;
// The most bytes read of a body the agent only quotes or drops: an error page (the body of
// a status of 400 or above, read as text for its message) and a followed redirect's own
// body. The exchange ends as soon as a longer one passes the bound.
inline constexpr std::size_t ERROR_BODY_LIMIT_BYTES = 64 * 1024;

struct HttpClientConfig {
  std::chrono::seconds read_timeout{60};
  std::optional<std::chrono::seconds> write_timeout;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed for a request without a
  // body; 0, or a request with a body: a redirect is returned like any other response.
  std::uint32_t redirect_limit = 0;
  // Every URL a redirect leads to must pass this rule before it is fetched (unset: any
  // http or https URL). A refused hop, or one past redirect_limit, ends the exchange with
  // a TransportError whose redirect_refused is set. A followed hop is sent with the same
  // method and headers (a Range header included).
  std::function<bool(std::string_view url)> redirect_allowed;
  // The most libcurl reads from a connection at once. Every handle of the client keeps one
  // buffer of this size for as long as it lives, busy or idle. (A ResponseSink is handed
  // at most 16 KiB a piece whatever this is: libcurl cuts what it read into such pieces.)
  std::size_t receive_buffer_bytes = 16 * 1024;

  // 120 s read and write time-outs, no redirects, 16 KiB reads (answers are small).
  static HttpClientConfig for_uploads();
  // 60 s read time-out, no write time-out, up to 5 redirects, 256 KiB reads (bodies are
  // large, and each read is a system call and a turn of the connection's loop).
  static HttpClientConfig for_downloads();
};

// A request body read piece by piece, with its length declared up front (so no chunked
// encoding is used). `read` fills up to `max` bytes and returns how many; an error text,
// or 0 before `length` bytes were read (the source ended early), ends the exchange as a
// transport failure.
//
// `seek` moves the source back to `offset` bytes from the body's start, so that the next
// `read` continues from there. The client calls it when it must send the body again: a
// reused keep-alive connection that the server had closed is only found dead once the
// body is under way, and the request is then resent on a new connection. Without `seek`
// such an exchange fails as a transport failure.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t max)> read;
  std::function<std::expected<void, std::string>(std::uint64_t offset)> seek;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;        // small bodies held in memory
  std::optional<BodySource> body_source;  // streamed bodies
  // A stop requested at any moment while the exchange runs (connecting, waiting for an
  // answer, sending, receiving) ends it at once with a TransportError whose `stopped` is
  // set. A token without a source: the exchange runs until it ends or times out.
  std::stop_token stop;
  // Told the size of every piece of a response taken from the network (each line of a
  // head, each piece of a body, a followed redirect's included) before the piece is used
  // or dropped; it may block (a bandwidth limiter waits in it). False ends the exchange at
  // once with a TransportError whose `stopped` is set. Unset: nothing is told.
  std::function<bool(std::size_t bytes)> on_received;
};

// The status line and headers of the final response.
struct ResponseHead {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated header keeps the last

  std::optional<std::string> header(std::string_view name) const;  // any case
  std::optional<std::uint64_t> content_length() const;
};

// How a response is taken: on_head once before any body byte, then on_body per piece.
// Either returning false ends the exchange at once (reported as aborted by the caller).
struct ResponseSink {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
};

// No usable HTTP response: connection, TLS, time-out or protocol failure, or the caller
// ended the exchange.
struct TransportError {
  std::string kind;    // the client's short name of the failure
  std::string detail;  // its own description, may be empty
  // The response body ended before its declared length (the connection closed early).
  bool body_cut_short = false;
  // The request's stop token was requested.
  bool stopped = false;
  // A redirect led to a URL that redirect_allowed refused, or past redirect_limit; `detail`
  // says which.
  bool redirect_refused = false;
  // "{kind}" or "{kind}: {detail shortened to 300 characters}".
  std::string message() const;
};

struct TextResponse {
  ResponseHead head;
  // The body, or the reason it could not be read (longer than the limit, or cut short).
  std::expected<std::string, std::string> body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Returns the final response's head once its body has arrived whole; a
  // failure at any point (including a body cut short, or the sink ending the exchange)
  // is the error, and the sink has seen whatever arrived before it.
  std::expected<ResponseHead, TransportError> send(const HttpRequest& request,
                                                   const ResponseSink& sink) const;

  // One exchange whose body is collected as text, up to `limit` bytes, or up to
  // ERROR_BODY_LIMIT_BYTES when the status is 400 or above.
  std::expected<TextResponse, TransportError> send_for_text(const HttpRequest& request,
                                                            std::size_t limit) const;

  // Tells `observer` the URL of every HTTP response that arrives, whatever its status (each
  // followed redirect included), on the exchange's own thread; it must be quick and must not
  // block. Set it before the client is shared.
  void observe_answers(std::function<void(std::string_view url)> observer);

 private:
  HttpClientConfig config_;
  std::function<void(std::string_view url)> answer_observer_;
  // Outlives every driver: the pool, declared after it, closes its idle ones first.
  std::unique_ptr<CurlShare> shared_;
  mutable ConnectionPool pool_;
};

// Fails with "tls init: {error}" when TLS cannot be set up.
std::expected<std::shared_ptr<HttpClient>, std::string> make_http_client(
    const HttpClientConfig& config);

// Drops characters below U+0020 and in U+007F–U+009F and keeps the first `n` of the rest.
std::string shorten_text(std::string_view text, std::size_t n);

}  // namespace qvrn
