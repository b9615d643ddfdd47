// The libcurl side of HttpClient: one hop of an exchange (one request and its response,
// redirects not followed) on a connection the driver keeps for the next hop.
//
// A CurlDriver is one easy handle driven by a multi handle of its own through libcurl's
// multi-socket interface, so that a stop of the hop's request ends it at once whatever it
// waits for: a name, a connection, a TLS handshake, an answer, room to send, or the next
// bytes. Every wait watches the driver's wake descriptor beside libcurl's sockets, and the
// request's stop token rings it. The multi handle keeps at most one
// live connection. The driver waits on the sockets libcurl names itself and tells libcurl
// which are ready.
//
// When libcurl's TLS is OpenSSL, every connection lets OpenSSL read as many records as the
// socket holds (up to 128 KiB) in one system call, asks servers for session tickets, and
// verifies against the client's shared trust store. Records read ahead that way sit in
// OpenSSL, not in the socket, so the socket can be quiet while a response is already
// there: the driver then lets libcurl read them without waiting on the socket.
//
// A driver serves one thread at a time; the drivers of one client share one CurlShare.
// libcurl must be loaded (curl_library()) before any of these types is made: the first
// make_http_client loads it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "http/http_client.hpp"

namespace qvrn {

class SharedTrustStore;

// What the drivers of one client share: one cache of TLS sessions (tickets included) and of
// resolved host names, so that a new connection to a server spoken to before resumes the
// TLS session instead of making a full handshake, and one trust store read for all of their
// connections. libcurl locks the caches around every use from whichever thread runs a hop.
// When libcurl refuses the cache, every connection makes its own handshake and resolves on
// its own: slower, still correct.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // The cache, or nullptr when libcurl refused it.
  CURLSH* caches() const { return share_; }
  // The shared trust store, or nullptr: each connection then reads the trust store as
  // libcurl does by default.
  SharedTrustStore* trust() const { return trust_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<SharedTrustStore> trust_;
};

// How one hop ended.
struct HopResult {
  // A status line arrived, whatever came after it.
  bool answered = false;
  // Set when the response is a redirect the hop was told to follow (301, 302, 303, 307 or
  // 308 with a Location): where it leads, resolved against the hop's URL, empty when
  // libcurl could not tell. Its head and body went to no sink; `outcome` holds its head.
  std::optional<std::string> redirect_to;
  // Otherwise the final response's head, once its body arrived whole (the sink's on_head
  // has then been called once, before any body), or why the hop failed:
  // - stopped: the request's stop token was requested, or its on_received answered false;
  // - kind "redirect": the body of a redirect to follow passed ERROR_BODY_LIMIT_BYTES;
  // - "aborted by the caller": the sink's on_head refused a response without a body;
  // - libcurl's failure: its text as kind, its own description (or the body source's error)
  //   as detail, body_cut_short when the body ended before its declared length.
  std::expected<ResponseHead, TransportError> outcome;
};

class CurlDriver {
 public:
  // A driver without a connection, or nullptr when libcurl cannot make the handles.
  static std::unique_ptr<CurlDriver> create();
  // Closes the connection.
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // One hop of `request`, sent to `url` over HTTP/1.1 (http or https only), on the kept
  // connection when it leads to the same server and is alive, else on a new one. The
  // request's headers are sent as given, plus an empty "Expect:" (no 100-continue round
  // trip before a body). A GET sends no body; any other method sends its body, when it has
  // one, with its length declared, rewound through its seek when libcurl must resend it.
  // `config` gives the receive buffer and the time-outs: connect HTTP_CONNECT_TIMEOUT, and
  // fewer than one byte a second for the longer of the read and write time-outs ends the
  // hop. Every piece taken from the network is told to the request's on_received first.
  // With `follow_redirect`, a redirect response is reported in `redirect_to` instead of
  // going to the sink. The handle holds no setting of the hop once it returns.
  HopResult send_hop(const HttpRequest& request, const std::string& url, bool follow_redirect,
                     const ResponseSink& sink, const HttpClientConfig& config,
                     const CurlShare& share);

 private:
  CurlDriver() = default;

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  // Runs the configured transfer to its end; nullopt when `stop` ended it first (its
  // connection is then closed).
  std::optional<CURLcode> perform(const std::stop_token& stop);
  // perform's transfer, while a stop rings the wake descriptor.
  std::optional<CURLcode> run_transfer(const std::stop_token& stop);
  // Makes the wake descriptor readable, from any thread; take_wake empties it.
  void wake() const;
  void take_wake() const;
  // Waits at most `longest` for a socket or the timer, then lets libcurl act on what is
  // ready.
  CURLMcode wait_and_act(std::chrono::milliseconds longest, int& running);
  // Bytes of the response libcurl has taken in so far (head and body).
  std::uint64_t bytes_taken() const;
  // The socket libcurl reads from when OpenSSL already holds bytes read from it.
  std::optional<curl_socket_t> socket_with_tls_bytes() const;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  // The sockets libcurl wants watched, with CURL_POLL_IN, _OUT or _INOUT.
  std::vector<std::pair<curl_socket_t, int>> sockets_;
  // An eventfd: readable once a stop rang it.
  int wake_fd_ = -1;
  // When libcurl wants its time-outs looked at; none when empty.
  std::optional<std::chrono::steady_clock::time_point> timer_;
};

// "{scheme}://{host}:{port}" of a URL, in lower case, with the scheme's port when the URL
// names none; empty when it does not parse. A driver's connection is to one such origin.
std::string url_origin(const std::string& url);

}  // namespace qvrn
