// The HTTP client against the test server: request bodies sent again on a fresh connection
// when a reused one dies under them, stops at every stage of an exchange, redirects hop by
// hop, the bound on bodies only quoted or dropped, what the request is told it received,
// and the bound on idle connections.
#include "http/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_entry.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/cloud/http_server.hpp"
#include "support/hashing.hpp"
#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

// Sixteen full TLS records and a bit.
constexpr std::size_t BURST_BYTES = 16 * 16384 + 100;

TEST(HttpClient, AStreamedBodyIsRewoundAndResentWhenAReusedConnectionDies) {
  std::atomic<int> seen{0};
  test::HttpServer server([&](test::HttpExchange& exchange) {
    if (seen++ == 1) {
      // The kept-alive connection dies under the second request: the body goes out, and no
      // answer ever comes back on it.
      exchange.read_body_all();
      exchange.drop();
      return;
    }
    auto body = exchange.read_body_all();
    exchange.respond(200, {{"Content-Type", "application/octet-stream"}}, body.value_or(""));
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = make_http_client(HttpClientConfig::for_uploads()).value();

  HttpRequest first{"PUT", origin + "/a", {}, std::string("hello")};
  auto warm = client->send_for_text(first, TEXT_BODY_LIMIT_BYTES);
  ASSERT_TRUE(warm.has_value()) << warm.error().message();
  EXPECT_EQ(warm->body.value(), "hello");

  const std::string payload = test::pattern_bytes(256 * 1024);
  std::size_t offset = 0;
  std::size_t rewinds = 0;
  HttpRequest streamed;
  streamed.method = "PUT";
  streamed.url = origin + "/b";
  streamed.body_source =
      BodySource{payload.size(),
                 [&](char* buffer, std::size_t max) -> std::expected<std::size_t, std::string> {
                   const std::size_t n = std::min(max, payload.size() - offset);
                   std::memcpy(buffer, payload.data() + offset, n);
                   offset += n;
                   return n;
                 },
                 [&](std::uint64_t to) -> std::expected<void, std::string> {
                   ++rewinds;
                   offset = static_cast<std::size_t>(to);
                   return {};
                 }};
  auto resent = client->send_for_text(streamed, TEXT_BODY_LIMIT_BYTES);
  ASSERT_TRUE(resent.has_value()) << resent.error().message();
  EXPECT_EQ(resent->head.status, 200);
  EXPECT_TRUE(resent->body.value() == payload);
  EXPECT_EQ(rewinds, 1u);
  EXPECT_EQ(seen.load(), 3);
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A loopback listener that never accepts: the kernel completes connections while its queue
// has room and keeps what they send, and nothing ever answers. `full` fills the queue first,
// so that a new connection attempt is never answered at all (it stays in its handshake).
class SilentListener {
 public:
  explicit SilentListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, full ? 0 : 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    if (full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Holds a test server's handler until the test opens it (or a long time has passed).
class HeldAnswer {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 30s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Sockets this process holds open (listeners, connections, socket pairs).
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

// Stop ends an exchange at any stage; the server never helps by answering or reading.
TEST(HttpClient, StopEndsAnExchangeWhateverItWaitsFor) {
  struct Case {
    std::string stage;
    std::string method;
    bool queue_full = false;      // a silent listener whose queue is full
    bool body = false;            // a streamed body far larger than the socket buffers
    bool stalled_answer = false;  // a server that sends part of its answer, then nothing
  };
  const Case cases[] = {
      {"connecting", "GET", true},
      {"waiting for the answer", "GET"},
      {"sending", "PUT", false, true},
      {"receiving", "GET", false, false, true},
  };
  HeldAnswer held;
  std::atomic<bool> body_arrived{false};
  test::HttpServer stalling([&](test::HttpExchange& exchange) {
    exchange.write_head(200, {{"Content-Type", "application/octet-stream"}}, 1 << 20);
    exchange.write_body(std::string(1024, 'x'));
    held.wait();
    exchange.drop();
  });
  HttpClientConfig config = HttpClientConfig::for_uploads();
  config.read_timeout = 5s;  // the old client gave up only then
  config.write_timeout = 5s;
  auto client = make_http_client(config).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    SilentListener silent(c.queue_full);
    body_arrived = false;
    HttpRequest request;
    request.method = c.method;
    request.url = (c.stalled_answer ? "http://127.0.0.1:" + std::to_string(stalling.port())
                                    : silent.origin()) +
                  "/x";
    if (c.body) {
      request.body_source =
          BodySource{std::uint64_t{1} << 30,
                     [](char* buffer, std::size_t max) -> std::expected<std::size_t, std::string> {
                       std::memset(buffer, 'b', max);
                       return max;
                     },
                     nullptr};
    }
    // The stop comes from another thread, 300 ms in (once part of the answer arrived, for
    // the stalled one), as a pause or cancel would.
    std::stop_source stop;
    request.stop = stop.get_token();
    std::atomic<SteadyClock::rep> stopped_at{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      while (c.stalled_answer && !body_arrived.load()) std::this_thread::sleep_for(1ms);
      stopped_at = SteadyClock::now().time_since_epoch().count();
      stop.request_stop();
    });
    ResponseSink sink{nullptr, [&](std::string_view) {
                        body_arrived = true;
                        return true;
                      }};
    auto sent = client->send(request, sink);
    const auto ended = SteadyClock::now();
    stopper.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().stopped) << sent.error().message();
    // The stop wakes the wait at once; generous for a busy machine.
    EXPECT_LT(ended - SteadyClock::time_point(SteadyClock::duration(stopped_at.load())), 1s);
  }
  held.open();
}

// Each hop of a redirect passes the client's rule before it is fetched, with the request's
// headers; only the last answer reaches the caller.
TEST(HttpClient, RedirectsAreFollowedHopByHopThroughTheRule) {
  std::mutex mutex;
  std::vector<std::string> ranges;
  test::HttpServer server([&](test::HttpExchange& exchange) {
    const auto& request = exchange.request();
    {
      std::lock_guard lock(mutex);
      ranges.push_back(request.header("range"));
    }
    const int hop = std::stoi(request.path.substr(std::string("/hop/").size()));
    const int last = std::stoi(request.query_param("to").value_or("0"));
    if (hop == last) {
      exchange.respond(206, {{"Content-Type", "text/plain"}}, "final");
      return;
    }
    const std::string next = std::to_string(hop + 1) + "?" + request.query;
    const bool relative = request.query_param("rel").has_value();
    exchange.respond(302, {{"Location", relative ? next : "/hop/" + next}}, "moved along");
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string what;
    std::string query;
    std::string refused_path;            // the rule refuses URLs with this in them
    std::size_t requests;                // the server's, each with the Range header
    std::size_t asked;                   // hops the rule is asked about: /hop/1, /hop/2, …
    std::optional<std::string> refusal;  // the TransportError's detail, or a 206 "final"
  };
  const Case cases[] = {
      {"five hops", "to=5", "", 6, 5, std::nullopt},
      {"a sixth hop", "to=6", "", 6, 5, "more than 5 redirects"},
      {"a hop the rule refuses", "to=5", "/hop/3", 3, 3,
       "redirected to a URL the agent does not fetch"},
      {"a relative Location", "to=2&rel=1", "", 3, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ranges.clear();
    std::vector<std::string> asked;
    HttpClientConfig config = HttpClientConfig::for_downloads();
    config.redirect_allowed = [&](std::string_view url) {
      asked.emplace_back(url);
      return c.refused_path.empty() || url.find(c.refused_path) == std::string_view::npos;
    };
    auto client = make_http_client(config).value();
    HttpRequest request{"GET", origin + "/hop/0?" + c.query, {{"Range", "bytes=0-4"}}};
    auto answer = client->send_for_text(request, TEXT_BODY_LIMIT_BYTES);

    if (c.refusal) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(answer.error().redirect_refused);
      EXPECT_EQ(answer.error().detail, *c.refusal);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->head.status, 206);
      EXPECT_EQ(answer->body.value(), "final");
    }
    EXPECT_EQ(ranges, std::vector<std::string>(c.requests, "bytes=0-4"));
    std::vector<std::string> hops;
    for (std::size_t i = 1; i <= c.asked; ++i)
      hops.push_back(origin + "/hop/" + std::to_string(i) + "?" + c.query);
    EXPECT_EQ(asked, hops);
  }
}

// A body the agent only quotes or drops (an error page, a redirect's own body) is read no
// further than ERROR_BODY_LIMIT_BYTES, however long the server makes it; and every piece
// taken from the network, heads included, is told to the request's on_received first.
TEST(HttpClient, BodiesOnlyQuotedOrDroppedAreBoundedAndEveryByteReceivedIsTold) {
  std::atomic<std::uint64_t> endless_sent{0};
  test::HttpServer server([&](test::HttpExchange& exchange) {
    const std::string& path = exchange.request().path;
    const int status = path.starts_with("/redirect") ? 302 : path.starts_with("/error") ? 500 : 200;
    test::Headers headers{{"Content-Type", "text/plain"}};
    if (status == 302) headers.emplace_back("Location", "/final");
    if (path.ends_with("/endless")) {
      // No length: the body ends when the connection does, and this one never closes it.
      bool ok = exchange.write_head(status, headers, std::nullopt);
      const std::string piece(16 * 1024, 'x');
      while (ok) {
        ok = exchange.write_body(piece);
        if (ok) endless_sent += piece.size();
      }
      exchange.drop();
      return;
    }
    const std::size_t length = path == "/final" ? 5 : std::stoul(path.substr(path.rfind('/') + 1));
    exchange.respond(status, headers, std::string(length, 'b'));
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string path;
    std::size_t body_bytes;            // of every body the server sends, when it ends them
    std::optional<std::string> body;   // the text the caller gets, when it gets one
    std::optional<std::string> error;  // the body's or the exchange's failure otherwise
  };
  const std::string over = "longer than " + std::to_string(ERROR_BODY_LIMIT_BYTES) + " bytes";
  const Case cases[] = {
      {"/redirect/10000", 10000 + 5, "bbbbb", std::nullopt},
      {"/redirect/endless", 0, std::nullopt, "redirect: the redirect's body is " + over},
      {"/error/1000", 1000, std::string(1000, 'b'), std::nullopt},
      {"/error/" + std::to_string(ERROR_BODY_LIMIT_BYTES + 1), 0, std::nullopt,
       "the body is " + over},
      {"/error/endless", 0, std::nullopt, "the body is " + over},
      {"/ok/200000", 200000, std::string(200000, 'b'), std::nullopt},
  };
  auto client = make_http_client(HttpClientConfig::for_downloads()).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint64_t told = 0;
    HttpRequest request{"GET", origin + c.path};
    request.on_received = [&](std::size_t bytes) {
      told += bytes;
      return true;
    };
    auto answer = client->send_for_text(request, TEXT_BODY_LIMIT_BYTES);
    std::string failure;
    if (!answer) {
      failure = answer.error().message();
    } else if (!answer->body) {
      failure = answer->body.error();
    }
    if (c.body) {
      ASSERT_TRUE(answer.has_value()) << failure;
      EXPECT_EQ(answer->body.value_or(failure), *c.body);
      // The bodies and, beside them, a few hundred bytes of heads.
      EXPECT_GT(told, c.body_bytes);
      EXPECT_LT(told, c.body_bytes + 2048);
    } else {
      EXPECT_EQ(failure, *c.error);
      // The bound, one piece past it and the heads.
      EXPECT_GT(told, ERROR_BODY_LIMIT_BYTES);
      EXPECT_LT(told, ERROR_BODY_LIMIT_BYTES + 64 * 1024);
    }
  }
  // The connections that never ended their bodies were cut within what sockets hold.
  EXPECT_LT(endless_sent.load(), 64u << 20);

  // A receiver that refuses more ends the exchange as a stop.
  HttpRequest request{"GET", origin + "/ok/200000"};
  std::uint64_t told = 0;
  request.on_received = [&](std::size_t bytes) {
    told += bytes;
    return told < 50000;
  };
  auto refused = client->send_for_text(request, TEXT_BODY_LIMIT_BYTES);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->body.has_value());
  EXPECT_LT(told, 50000u + 64 * 1024);
  auto sent = client->send(request, ResponseSink{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().stopped) << sent.error().message();
}

// A burst of exchanges leaves only a few idle connections behind, with no timer to trim
// them.
TEST(HttpClient, IdleConnectionsAfterABurstAreFew) {
  constexpr std::size_t BURST = 50;
  std::mutex mutex;
  std::condition_variable arrivals;
  std::size_t arrived = 0;
  test::HttpServer server([&](test::HttpExchange& exchange) {
    {
      // All exchanges are open at once before any is answered.
      std::unique_lock lock(mutex);
      ++arrived;
      arrivals.notify_all();
      arrivals.wait_for(lock, 20s, [&] { return arrived >= BURST; });
    }
    exchange.respond(200, {{"Content-Type", "text/plain"}}, "ok");
  });
  auto client = make_http_client(HttpClientConfig::for_downloads()).value();
  const std::size_t before = open_sockets();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < BURST; ++i) {
    threads.emplace_back([&] {
      HttpRequest request{"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/a"};
      auto answer = client->send_for_text(request, TEXT_BODY_LIMIT_BYTES);
      EXPECT_TRUE(answer.has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  // At most 16 idle handles, each with its connection and wake-up pair, and the server's
  // ends of those connections. The server closes its ends of the others once it sees them
  // closed, on its own threads.
  const std::size_t bound = before + 16 * 3 + 16;
  const auto deadline = SteadyClock::now() + 5s;
  while (open_sockets() > bound && SteadyClock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(open_sockets(), bound);
}

// Runs in a child process whose mount namespace shows the throw-away CA as the system
// trust store; see ANewConnectionResumesTheTlsSessionOfAnEarlierOne.
// `argument`: the server's origin.
QVRN_CHILD_ENTRY(TlsResumption) {
  const std::string& origin = argument;
  auto client = make_http_client(HttpClientConfig::for_downloads()).value();
  const auto fetch = [&](const std::string& path) {
    auto answer = client->send_for_text(HttpRequest{"GET", origin + path}, TEXT_BODY_LIMIT_BYTES);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->head.status, 200);
  };
  // One connection, with a full handshake; then two exchanges at once, so that one reuses
  // that connection and the other opens a second.
  fetch("/one");
  std::thread other([&] { fetch("/pair"); });
  fetch("/pair");
  other.join();
}

TEST(HttpClient, ANewConnectionResumesTheTlsSessionOfAnEarlierOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  test::TempDir dir;
  const test::TestPki pki = test::make_test_pki(dir.path());
  // A server that keeps sessions, and a TLS 1.2 one that resumes only from the tickets it
  // gave out (as nginx does unless told otherwise), where a client that does not ask for
  // tickets never resumes.
  for (const bool tickets_only : {false, true}) {
    SCOPED_TRACE(tickets_only ? "TLS 1.2, tickets only" : "session cache");
    std::mutex mutex;
    std::condition_variable arrivals;
    std::size_t pairs = 0;
    test::TlsFiles tls = pki.server;
    tls.tls12_tickets_only = tickets_only;
    test::HttpServer server(
        [&](test::HttpExchange& exchange) {
          if (exchange.request().path == "/pair") {
            // Both exchanges of the pair are open at once before either is answered.
            std::unique_lock lock(mutex);
            ++pairs;
            arrivals.notify_all();
            arrivals.wait_for(lock, 20s, [&] { return pairs >= 2; });
          }
          exchange.respond(200, {{"Content-Type", "text/plain"}}, "ok");
        },
        0, tls);
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    std::string output;
    EXPECT_TRUE(test::run_trusting_child(pki.ca_certificate, "TlsResumption", origin, output))
        << output;
    EXPECT_EQ(server.accepted_connections(), 2u);
    EXPECT_EQ(server.resumed_tls_sessions(), 1u);
  }
}

// Runs in the trusting namespace; see AResponseReadAheadInOneBurstArrivesWithoutWaiting.
// `argument`: the server's origin.
QVRN_CHILD_ENTRY(TlsBurst) {
  const std::string& origin = argument;
  auto client = make_http_client(HttpClientConfig::for_downloads()).value();
  // The same connection each time: later answers also come in after a quiet socket.
  for (int round = 0; round < 3; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        client->send_for_text(HttpRequest{"GET", origin + "/burst"}, TEXT_BODY_LIMIT_BYTES);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_LT(std::chrono::steady_clock::now() - started, 10s)
        << "records already read from the socket waited for the read time-out";
    ASSERT_TRUE(answer->body.has_value()) << answer->body.error();
    EXPECT_EQ(answer->body->size(), BURST_BYTES);
    EXPECT_TRUE(*answer->body == test::pattern_bytes(BURST_BYTES, 7));
  }
}

// A whole answer of many TLS records sent at once, on a connection the server then keeps
// open and quiet: the client reads records ahead, several in one read, and must hand over
// every one of them although the socket has nothing more to say.
TEST(HttpClient, AResponseReadAheadInOneBurstArrivesWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  test::TempDir dir;
  const test::TestPki pki = test::make_test_pki(dir.path());
  const std::string body = test::pattern_bytes(BURST_BYTES, 7);
  test::HttpServer server(
      [&](test::HttpExchange& exchange) {
        exchange.respond(200, {{"Content-Type", "application/octet-stream"}}, body);
      },
      0, pki.server);
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  std::string output;
  EXPECT_TRUE(test::run_trusting_child(pki.ca_certificate, "TlsBurst", origin, output)) << output;
  EXPECT_EQ(server.accepted_connections(), 1u);
}

// Runs in the trusting namespace; see TheTrustStoreIsTheSystemBundleAsTheClientFoundIt.
// `argument`: the origin of a server the bundle's CA signed, one of a server another CA
// signed, and that other CA's certificate file, separated by commas.
QVRN_CHILD_ENTRY(TrustStore) {
  std::vector<std::string> parts;
  for (std::string rest = argument; !rest.empty();) {
    const auto comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  ASSERT_EQ(parts.size(), 3u);
  const std::string trusted = parts[0], other = parts[1];
  const auto fetch = [](const HttpClient& client, const std::string& origin) {
    return client.send_for_text(HttpRequest{"GET", origin + "/x"}, TEXT_BODY_LIMIT_BYTES);
  };
  auto first = make_http_client(HttpClientConfig::for_downloads()).value();
  auto answer = fetch(*first, trusted);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_FALSE(fetch(*first, other).has_value()) << "a server no CA of the bundle signed";

  // The system's bundle changes: a client made afterwards trusts what it holds now.
  {
    std::ifstream in(parts[2], std::ios::binary);
    std::ofstream out(test::SYSTEM_BUNDLE, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  auto later = make_http_client(HttpClientConfig::for_downloads()).value();
  answer = fetch(*later, other);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_FALSE(fetch(*later, trusted).has_value()) << "its CA left the bundle";
}

// A client's connections are checked against the system's bundle, read once for them
// all: what it trusts, and what it refuses.
TEST(HttpClient, TheTrustStoreIsTheSystemBundleAsTheClientFoundIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const test::TestPki a = test::make_test_pki(dir.path() / "a");
  const test::TestPki b = test::make_test_pki(dir.path() / "b");
  const auto answer = [](test::HttpExchange& exchange) {
    exchange.respond(200, {{"Content-Type", "text/plain"}}, "ok");
  };
  test::HttpServer signed_by_a(answer, 0, a.server);
  test::HttpServer signed_by_b(answer, 0, b.server);
  // The child rewrites the bundle, which is this file: it gets a copy.
  const fs::path bundle = dir.path() / "bundle.pem";
  fs::copy_file(a.ca_certificate, bundle);
  const std::string given = "https://127.0.0.1:" + std::to_string(signed_by_a.port()) +
                            ",https://127.0.0.1:" + std::to_string(signed_by_b.port()) + "," +
                            b.ca_certificate.string();
  std::string output;
  EXPECT_TRUE(test::run_trusting_child(bundle, "TrustStore", given, output)) << output;
}

}  // namespace
}  // namespace qvrn
