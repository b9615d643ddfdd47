// fetch_file when answers fail: transient failures and their retries, failures for good and
// what each keeps, a stop while waiting for the limiter, and exchanges that break after
// every byte arrived.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "download/file/fetch_file.hpp"
#include "download/journal/download_journal.hpp"
#include "support/cloud/http_server.hpp"
#include "support/fetch_fixture.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::expect_every_byte_asked_once;
using test::failed;
using test::Fault;
using test::FetchFixture;
using test::MiB;
using Kind = FetchOutcome::Kind;

// Statuses of the GETs of one file, in order (0: dropped without an answer).
std::vector<int> statuses_of(const test::FakeCloud& cloud, const std::string& name) {
  std::vector<int> statuses;
  for (const auto& r : cloud.requests("get")) {
    if (r.file == name) statuses.push_back(r.status);
  }
  return statuses;
}

TEST(FetchFile, SixTransientFailuresCompleteWhenOneDeliveredBytes) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(300 * 1024, 11);
  const FileSpec spec = f.serve("t.bin", bytes);
  // Six failures of one chunk. The fourth delivers bytes, so the count starts again after
  // it: without that rule the sixth would give up.
  f.cloud.script("get", {Fault::with_status(503), Fault::drop(), Fault::with_status(500),
                         Fault::cut_body(1000), Fault::with_status(429), Fault::with_status(503)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.fetch(spec, 1), (FetchOutcome{Kind::Done, 0}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  f.expect_target("t.bin", bytes);
  EXPECT_EQ(statuses_of(f.cloud, "t.bin"), (std::vector<int>{503, 0, 500, 206, 429, 503, 206}));
  const std::vector<std::string> ranges = f.ranges_asked("t.bin");
  ASSERT_GE(ranges.size(), 5u);
  EXPECT_EQ(ranges[4], "bytes=1000-307199");  // after the cut only the missing bytes
  std::size_t retries = 0;
  for (auto at = log.find("t.bin chunk 0: retrying ("); at != std::string::npos;
       at = log.find("t.bin chunk 0: retrying (", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 6u) << log;  // the dropped request counted like the others
}

TEST(FetchFile, SixTransientFailuresInARowGiveUpAndKeepThePartialFile) {
  FetchFixture f;
  const FileSpec doomed = f.serve("u.bin", test::pattern_bytes(300 * 1024, 12));
  f.cloud.script("get", std::vector<Fault>(6, Fault::with_status(503)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.fetch(doomed, 1), failed("network", "gave up after 6 attempts: HTTP 503"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[qvrn-agent] download u.bin chunk 0: retrying (HTTP 503)\n"),
            std::string::npos);
  EXPECT_EQ(statuses_of(f.cloud, "u.bin").size(), 6u);
  EXPECT_TRUE(
      fs::exists(partial_path(f.target("u.bin"))));  // a network failure keeps the partial file
}

TEST(FetchFile, AChunkThatFailsForGoodStopsItsSiblingsAtOnce) {
  FetchFixture f;
  const FileSpec spec = f.serve("n.bin", test::pattern_bytes(20 * MiB, 19));
  // Both chunks start with a 503, so both connections are surely in their back-off when
  // chunk 0's retry meets the 404.
  f.cloud.script("get", {Fault::with_status(503), Fault::with_status(404)}, 0);
  f.cloud.script("get", std::vector<Fault>(5, Fault::with_status(503)), 8 * MiB);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch(spec, 2), failed("notFound", "the file is no longer in storage (HTTP 404)"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  // Chunk 1 stopped in its back-off: no range was ever fetched, flushed or journalled.
  for (const int status : statuses_of(f.cloud, "n.bin")) EXPECT_NE(status, 206);
  EXPECT_LE(statuses_of(f.cloud, "n.bin").size(), 4u);
  EXPECT_FALSE(fs::exists(partial_path(f.target("n.bin"))));
  EXPECT_FALSE(fs::exists(journal_path(f.target("n.bin"))));
}

TEST(FetchFile, AJobStopReachesConnectionsWaitingForTheLimiter) {
  FetchFixture f;
  const FileSpec spec = f.serve("l.bin", test::pattern_bytes(20 * MiB, 21));
  f.limiter.set_rate(1000);  // one burst of 16 KiB, then about 16 s per burst
  std::thread stopper([&] {
    while (f.progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch(spec, 2), (FetchOutcome{Kind::Cancelled}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  stopper.join();
  EXPECT_TRUE(fs::exists(partial_path(f.target("l.bin"))));
}

TEST(FetchFile, StatusFailuresAndWhatTheyKeep) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(1000, 13);
  const struct {
    Fault fault;
    FetchOutcome outcome;
    bool keeps_partial;
  } cases[] = {
      {Fault::with_status(403),
       failed("urlExpired", "the download link expired or was refused (HTTP 403)"), true},
      {Fault::with_status(404), failed("notFound", "the file is no longer in storage (HTTP 404)"),
       false},
      {Fault::with_status(501), failed("httpError", "HTTP 501"), true},
      {Fault::with_status(400), failed("httpError", "HTTP 400"), true},
      {Fault::of(Fault::Kind::WrongContentRange),
       failed("badResponse", "the server answered a different byte range"), false},
      {Fault::of(Fault::Kind::Compressed),
       failed("badResponse", "the server compressed a byte range"), false},
      {Fault::of(Fault::Kind::ExtraBytes, 10),
       failed("badResponse", "the server sent more bytes than asked for"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "e" + std::to_string(n++) + ".bin";
    const FileSpec spec = f.serve(name, bytes);
    f.cloud.script("get", {c.fault});
    EXPECT_EQ(f.fetch(spec), c.outcome) << name;
    EXPECT_EQ(fs::exists(partial_path(f.target(name))), c.keeps_partial) << name;
    EXPECT_FALSE(fs::exists(f.target(name)));
  }
}

// A server whose answers to ranged GETs carry every byte asked for, then break the exchange
// in a way that gives the bytes' end away only by the count: a declared length past the
// range and a close, or a chunked body whose last chunk never comes. A range that runs
// backwards is answered 416, as a real server does.
class BrokenEndServer {
 public:
  enum class Ending { LengthPastTheRange, ChunkedWithoutItsEnd };
  BrokenEndServer(std::string bytes, Ending ending)
      : bytes_(std::move(bytes)),
        ending_(ending),
        server_([this](test::HttpExchange& exchange) { answer(exchange); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/f"; }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void answer(test::HttpExchange& exchange) {
    const std::string range = exchange.request().header("range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
    }
    std::uint64_t first = 0;
    std::uint64_t last = bytes_.empty() ? 0 : bytes_.size() - 1;
    if (!range.empty()) {
      const auto dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      last = std::stoull(range.substr(dash + 1));
      if (first > last) {
        exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(bytes_.size())}}, "");
        return;
      }
    }
    const std::string_view body = bytes_.empty()
                                      ? std::string_view("unasked bytes")
                                      : std::string_view(bytes_).substr(first, last + 1 - first);
    test::Headers headers{{"ETag", "\"e\""}};
    const int status = range.empty() ? 200 : 206;
    if (status == 206) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(bytes_.size()));
    }
    if (ending_ == Ending::LengthPastTheRange) {
      exchange.write_head(status, headers, body.size() + 100);
      exchange.write_body(body);
    } else {
      headers.emplace_back("Transfer-Encoding", "chunked");
      exchange.write_head(status, headers, std::nullopt);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      exchange.write_body(std::string(size) + std::string(body) + "\r\n");
    }
    exchange.drop();
  }

  const std::string bytes_;
  const Ending ending_;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
  test::HttpServer server_;
};

TEST(FetchFile, AChunkWhoseBytesAllArrivedIsDoneThoughItsExchangeBroke) {
  using Ending = BrokenEndServer::Ending;
  for (const Ending ending : {Ending::LengthPastTheRange, Ending::ChunkedWithoutItsEnd}) {
    SCOPED_TRACE(ending == Ending::LengthPastTheRange ? "length past the range"
                                                      : "chunked without its end");
    FetchFixture f;
    const std::string bytes = test::pattern_bytes(20 * MiB, 41);
    BrokenEndServer server(bytes, ending);
    const FileSpec spec{"broken-end", server.url(), bytes.size(), {"b.bin"}, std::nullopt};
    EXPECT_EQ(f.fetch(spec, 2).kind, Kind::Done);
    f.expect_target("b.bin", bytes);
    expect_every_byte_asked_once(server.ranges(), bytes.size());

    // An empty file answered with a body is not an empty file, whatever the framing.
    BrokenEndServer empty("", ending);
    const FileSpec claims_empty{"claims-empty", empty.url(), 0, {"e.bin"}, std::nullopt};
    EXPECT_EQ(f.fetch(claims_empty), failed("sizeMismatch", "expected an empty file"));
    EXPECT_FALSE(fs::exists(f.target("e.bin")));
  }
}

}  // namespace
}  // namespace qvrn
