/*
 * Runs one HTTP exchange as a chain of hops and turns its outcome into a head, a text body or an
 * error. send takes a driver from the pool, sends a hop, and either ends with that hop's outcome
 * or moves on to the redirect's URL; the same driver serves the whole chain and goes back to the
 * pool at the end. send_for_text is send with a sink that collects the body under a size bound.
 */
#include "http/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "http/curl_driver.hpp"
#include "http/curl_library.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace qvrn {
namespace {

constexpr std::size_t MESSAGE_DETAIL_CHARS = 300;
constexpr std::string_view REFUSED_REDIRECT_URL = "redirected to a URL the agent does not fetch";

TransportError refused_redirect(std::string detail) {
  TransportError error{"redirect refused", std::move(detail)};
  error.redirect_refused = true;
  return error;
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

// Names are stored in lower case, so only the argument needs folding: "Content-Length" finds
// "content-length".
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  auto it = headers.find(ascii_lower(name));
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

// Counts characters, not bytes, so the result can be longer than n bytes but does not end inside a
// character. Dropped control characters do not count: with n = 2, "a", a tab and "bc" give "ab".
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

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), shared_(std::make_unique<CurlShare>()) {}

// Defined here because the header only declares CurlShare, and unique_ptr needs the full type to
// delete it.
HttpClient::~HttpClient() = default;

std::expected<ResponseHead, TransportError> HttpClient::send(const HttpRequest& request,
                                                             const ResponseSink& sink) const {
  const bool has_body = request.body.has_value() || request.body_source.has_value();
  const bool follow_redirects = config_.redirect_limit > 0 && !has_body;
  std::string url = request.url;
  std::string origin = url_origin(url);
  std::unique_ptr<CurlDriver> driver = pool_.take(origin);
  if (driver == nullptr) return std::unexpected(TransportError{"client unavailable", ""});

  std::expected<ResponseHead, TransportError> result;
  // hops counts the redirects followed so far. With redirect_limit 5, five are followed while hops
  // is 0 to 4; a sixth meets hops == 5 and is refused.
  for (std::uint32_t hops = 0;; ++hops) {
    HopResult hop = driver->send_hop(request, url, follow_redirects, sink, config_, *shared_);
    if (hop.answered && answer_observer_) answer_observer_(url);
    if (!hop.redirect_to) {
      result = std::move(hop.outcome);
      break;
    }
    if (hops >= config_.redirect_limit) {
      result = std::unexpected(
          refused_redirect("more than " + std::to_string(config_.redirect_limit) + " redirects"));
      break;
    }
    const std::string& next_url = *hop.redirect_to;
    // An empty URL, which libcurl could not resolve, is refused without asking redirect_allowed.
    const bool allowed =
        !next_url.empty() && (config_.redirect_allowed ? config_.redirect_allowed(next_url)
                                                       : (next_url.starts_with("http://") ||
                                                          next_url.starts_with("https://")));
    if (!allowed) {
      result = std::unexpected(refused_redirect(std::string(REFUSED_REDIRECT_URL)));
      break;
    }
    // The driver goes on to the next origin: it is handed back under that name.
    url = next_url;
    origin = url_origin(url);
  }
  // A refused redirect leaves origin at the last URL a hop was sent to, so the driver goes back
  // under the server it last dealt with.
  pool_.give_back(origin, std::move(driver));
  return result;
}

// Written without a lock, and send reads it without one, so it must be set before other threads
// use the client.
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
                      // With a 10 MiB limit, a 404 gets 65536 bytes; a limit of 1000 stays 1000.
                      if (h.status >= 400) bound = std::min(limit, ERROR_BODY_LIMIT_BYTES);
                      return true;
                    },
                    [&](std::string_view piece) {
                      // Checked before the append, so body does not grow past bound; a body of
                      // exactly bound bytes passes. The reason is kept in body_problem because the
                      // error from send would only tell of an abort by the caller.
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
  // Without a head there is no response to return. A refused redirect ends here too, as its head
  // does not reach the sink.
  if (!head_seen) return std::unexpected(sent.error());
  // The head arrived but the body did not come whole.
  return TextResponse{head, std::unexpected(body_problem.value_or(sent.error().message()))};
}

std::expected<std::shared_ptr<HttpClient>, std::string> make_http_client(
    const HttpClientConfig& config) {
  // Loaded first because the HttpClient constructor builds a CurlShare, which needs libcurl in
  // place.
  if (auto loaded = curl_library(); !loaded) return std::unexpected("tls init: " + loaded.error());
  return std::make_shared<HttpClient>(config);
}

}  // namespace qvrn
