// Whole runs of an upload, in process: the real HTTP client against the fake cloud, real
// journal files, real threads for the blocking calls.
#include "upload/upload_run.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "async/task_set.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/cloud_session.hpp"
#include "support/hashing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/progress_ticker.hpp"
#include "upload/source_file.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeCloudOptions;
using test::Fault;

// Every event line, parsed; `on_event` sees each one on the emitting thread first.
class CapturedEvents : public EventChannel {
 public:
  void send(std::string line) override {
    json event = json::parse(line);
    if (on_event) on_event(event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<json> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json> named(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : all()) {
      if (e["event"] == name) out.push_back(e["data"]);
    }
    return out;
  }
  std::function<void(const json&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<json> events_;
};

std::size_t journal_lines(const fs::path& parts_file) {
  std::ifstream in(parts_file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

struct RunFixture {
  explicit RunFixture(
      FakeCloudOptions options = {},
      Connectivity::Probe probe = [](const std::string&, std::uint16_t) { return true; })
      : cloud(options), network(Connectivity::create(events, std::move(probe), 10ms)) {}

  // A source of `size` bytes (sparse when `sparse`), its header, and the header on disk.
  UploadHeader make_upload(std::uint64_t size, std::uint64_t part_bytes, std::uint64_t concurrency,
                           bool sparse = false) {
    source = dir.path() / ("source-" + std::to_string(++uploads) + ".bin");
    if (sparse) {
      std::ofstream(source).close();
      fs::resize_file(source, size);
    } else {
      bytes = test::pattern_bytes(size, static_cast<unsigned>(uploads));
      std::ofstream(source, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(size));
    }
    UploadHeader h;
    h.upload_id = "up-" + std::to_string(uploads);
    h.path = source.string();
    h.file_name = "report.bin";
    h.size = size;
    h.modified_ms = source_facts(source)->modified_ms;
    h.part_bytes = part_bytes;
    h.parts_total = parts_total(size, part_bytes);
    h.concurrency = concurrency;
    h.project_id = test::PROJECT;
    h.api_origin = cloud.origin();
    h.user_id = "user-1";
    EXPECT_TRUE(write_header(journals, h).has_value());
    return h;
  }

  std::shared_ptr<RunContext> context(const UploadJournal& journal) {
    auto ctx = std::make_shared<RunContext>();
    ctx->header = journal.header;
    ctx->recorded = journal.parts;
    ctx->journal_folder = journals;
    ctx->client = client;
    ctx->limits = limits;
    ctx->network = network;
    ctx->session = test::session_source_for(cloud);
    return ctx;
  }

  std::shared_ptr<UploadShared> shared_for(const UploadHeader& h) {
    return std::make_shared<UploadShared>(io.get_executor(), events, h.upload_id, h.user_id, h.size,
                                          h.parts_total);
  }

  UploadJournal journal(const std::string& id) {
    return load_upload_journal(journals, id).value().value();
  }

  // Runs like the upload task: the ticker beside the run, then one last progress event.
  // `beside` runs as a coroutine of its own while the run goes on.
  RunOutcome run(std::shared_ptr<UploadShared> shared, std::shared_ptr<RunContext> ctx,
                 std::function<asio::awaitable<void>()> beside = {}) {
    std::optional<RunOutcome> outcome;
    auto guard = asio::make_work_guard(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          TaskSet<int> ticker(io.get_executor());
          ticker.spawn([](std::shared_ptr<UploadShared> s) -> asio::awaitable<int> {
            co_await progress_ticker(s);
            co_return 0;
          }(shared));
          if (beside) asio::co_spawn(io, beside(), asio::detached);
          outcome = co_await run_upload(shared, ctx);
          shared->finished = true;
          shared->request_stop();
          co_await ticker.next();
          emit_progress(*shared);
          guard.reset();
        },
        asio::detached);
    io.run();
    io.restart();
    return std::move(outcome).value();
  }

  RunOutcome run_fresh(const UploadHeader& h, std::function<asio::awaitable<void>()> beside = {}) {
    return run(shared_for(h), context(UploadJournal{h, {}}), std::move(beside));
  }

  std::string assembled(const std::string& server_id) {
    auto upload = cloud.upload(server_id);
    if (!upload || !upload->completed) return "<not completed>";
    std::ifstream in(upload->assembled, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::size_t puts_of(std::uint32_t part) {
    std::size_t count = 0;
    for (const auto& r : cloud.requests("put")) count += r.part == part ? 1 : 0;
    return count;
  }

  FakeCloud cloud;
  test::TempDir dir;
  fs::path journals = dir.path() / "uploads";
  asio::io_context io;
  std::shared_ptr<CapturedEvents> channel = std::make_shared<CapturedEvents>();
  EventSink events{channel};
  std::shared_ptr<HttpClient> client = make_http_client(HttpClientConfig::for_uploads()).value();
  std::shared_ptr<BandwidthLimits> limits = std::make_shared<BandwidthLimits>();
  std::shared_ptr<Connectivity> network;
  std::string bytes;
  fs::path source;
  int uploads = 0;
};

// Waits on the io thread until `ready` holds, looking every few milliseconds.
asio::awaitable<void> until(const std::function<bool()>& ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ready()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::vector<std::uint32_t> numbers(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

TEST(UploadRun, FillsUrlsInBatchesAndCompletesAByteIdenticalFile) {
  FakeCloudOptions options;
  options.first_batch = 10;
  RunFixture f(options);
  const UploadHeader h = f.make_upload(250 * 1024 - 100, 1024, 4);
  const RunOutcome outcome = f.run_fresh(h);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

  const auto fills = f.cloud.requests("part-urls");
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].part_numbers, numbers(11, 110));
  EXPECT_EQ(fills[1].part_numbers, numbers(111, 210));
  EXPECT_EQ(fills[2].part_numbers, numbers(211, 250));
  const std::string server_id = (*outcome)["id"];
  EXPECT_EQ(f.assembled(server_id), f.bytes);
  for (std::uint32_t n = 1; n <= 250; ++n) EXPECT_EQ(f.puts_of(n), 1u) << n;

  // The header learned the service's id and name before the first part went out.
  const UploadJournal journal = f.journal(h.upload_id);
  EXPECT_EQ(journal.header.server_file_id, server_id);
  EXPECT_EQ(journal.parts.size(), 250u);
  const auto all = f.cloud.requests();
  EXPECT_EQ(all.front().route, "initiate");

  const auto states = f.channel->named("uploadState");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(f.channel->all().front()["event"], "uploadState");
  EXPECT_EQ(states[0]["state"], "uploading");
  EXPECT_EQ(states[1]["state"], "completing");
  const auto progress = f.channel->named("uploadProgress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (json{{"bytesDone", h.size},
                                   {"bytesTotal", h.size},
                                   {"partsDone", 250},
                                   {"partsTotal", 250},
                                   {"uploadId", h.upload_id}}));
}

TEST(UploadRun, RetriesAfterServerErrorsWithDelaysInTheirRanges) {
  RunFixture f;
  const UploadHeader h = f.make_upload(3000, 1024, 2);
  f.cloud.script("put",
                 {Fault::store_error(503, "SlowDown"), Fault::store_error(503, "SlowDown"),
                  Fault::store_error(503, "SlowDown")},
                 2);
  ::testing::internal::CaptureStderr();
  const RunOutcome outcome = f.run_fresh(h);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(f.puts_of(2), 4u);
  EXPECT_EQ(f.journal(h.upload_id).parts.size(), 3u);

  const std::regex line(
      R"(\[qvrn-agent\] upload up-1 part 2 attempt (\d) failed \(Status\(503, "SlowDown"\)\); retrying in ([0-9.]+)(ms|s)\n)");
  std::vector<double> delays_ms;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    EXPECT_EQ(std::stoi((*it)[1]), static_cast<int>(delays_ms.size()) + 1);
    delays_ms.push_back(std::stod((*it)[2]) * ((*it)[3] == "s" ? 1000.0 : 1.0));
  }
  ASSERT_EQ(delays_ms.size(), 3u) << log;
  EXPECT_TRUE(delays_ms[0] >= 250 && delays_ms[0] < 500) << delays_ms[0];
  EXPECT_TRUE(delays_ms[1] >= 500 && delays_ms[1] < 1000) << delays_ms[1];
  EXPECT_TRUE(delays_ms[2] >= 1000 && delays_ms[2] < 2000) << delays_ms[2];
}

TEST(UploadRun, StatusesThatEndAPartAndThoseThatRetry) {
  struct Case {
    std::vector<Fault> faults;
    std::optional<UploadFailure> failure;  // none: the upload completes
    std::size_t puts;
  };
  const std::vector<Case> cases = {
      {std::vector<Fault>(6, Fault::store_error(500, "InternalError")),
       UploadFailure{"partRejected", "part 1: HTTP 500 InternalError", true}, 6},
      {{Fault::store_error(501, "NotImplemented")},
       UploadFailure{"partRejected", "part 1: HTTP 501 NotImplemented", true},
       1},
      {{Fault::store_error(400, "BadDigest")},
       UploadFailure{"partRejected", "part 1: HTTP 400 BadDigest", true},
       1},
      {{Fault::store_error(400, "RequestTimeout"), Fault::store_error(429, "SlowDown")},
       std::nullopt,
       3},
  };
  for (const Case& c : cases) {
    RunFixture f;
    const UploadHeader h = f.make_upload(1024, 1024, 1);
    f.cloud.script("put", c.faults, 1);
    auto ctx = f.context(UploadJournal{h, {}});
    ctx->retries.first_delay = 1ms;  // the shape of the back-off is tested above
    const RunOutcome outcome = f.run(f.shared_for(h), ctx);
    if (c.failure) {
      EXPECT_EQ(outcome.error(), *c.failure);
      EXPECT_TRUE(f.journal(h.upload_id).parts.empty());
      EXPECT_TRUE(f.cloud.requests("complete").empty());
    } else {
      EXPECT_TRUE(outcome.has_value());
    }
    EXPECT_EQ(f.puts_of(1), c.puts);
  }
}

TEST(UploadRun, RefusedUrlsAreResignedTwiceWithTheStaleOnesInOneBatchThenThePartFails) {
  FakeCloudOptions options;
  options.first_batch = 100;
  RunFixture f(options);
  const UploadHeader h = f.make_upload(150 * 1024, 1024, 1);
  f.cloud.script("put", std::vector<Fault>(3, Fault::store_error(403, "AccessDenied")), 1);
  ::testing::internal::CaptureStderr();
  const RunOutcome outcome = f.run_fresh(h);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.error(),
            (UploadFailure{"partRejected", "part 1: HTTP 403 AccessDenied", true}));

  const auto batches = f.cloud.requests("part-urls");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].part_numbers, numbers(101, 150));  // the fill
  EXPECT_EQ(batches[1].part_numbers, numbers(1, 100));    // every URL of generation 1 renewed
  EXPECT_EQ(batches[2].part_numbers, numbers(1, 100));    // and then those of generation 2
  const std::string refused = "[qvrn-agent] upload up-1 part 1: URL refused (403), re-signing\n";
  const std::string resign = "[qvrn-agent] upload up-1: re-signing 100 part URLs in one call\n";
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(refused), 2u) << log;
  EXPECT_EQ(count(resign), 2u) << log;
  EXPECT_EQ(f.puts_of(1), 3u);
  EXPECT_EQ(f.puts_of(2), 0u);
}

TEST(UploadRun, ADroppedNetworkParksThePartWithoutSpendingAttempts) {
  // Every failed PUT finds the host unreachable; the prober finds it back at its next look.
  std::atomic<int> probes{0};
  RunFixture f({}, [&](const std::string&, std::uint16_t) { return probes++ % 2 == 1; });
  const UploadHeader h = f.make_upload(2048, 1024, 1);
  // Seven dropped connections, then five server errors: only the errors spend attempts, so
  // the sixth attempt still goes out and succeeds.
  std::vector<Fault> faults(7, Fault::drop());
  faults.insert(faults.end(), MAX_PART_ATTEMPTS - 1, Fault::store_error(503, "SlowDown"));
  f.cloud.script("put", faults, 1);
  auto ctx = f.context(UploadJournal{h, {}});
  ctx->retries.first_delay = 1ms;
  ::testing::internal::CaptureStderr();
  const RunOutcome outcome = f.run(f.shared_for(h), ctx);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message << log;
  EXPECT_EQ(f.puts_of(1), faults.size() + 1);
  std::size_t retries = 0;
  for (auto at = log.find("retrying in"); at != std::string::npos;
       at = log.find("retrying in", at + 1))
    ++retries;
  EXPECT_EQ(retries, MAX_PART_ATTEMPTS - 1) << log;
  // Parked and released in turn (a drop on a reused connection may be resent by the client
  // itself, so not every drop parks).
  std::vector<bool> states;
  for (const auto& data : f.channel->named("networkState")) states.push_back(data["online"]);
  ASSERT_GE(states.size(), 2u);
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], i % 2 == 1);
  EXPECT_EQ(f.assembled((*outcome)["id"]), f.bytes);
}

TEST(UploadRun, PartsCountOnlyOnceJournalledAndAResumeResendsOnlyTheUnrecordedOne) {
  RunFixture f;
  const UploadHeader h = f.make_upload(6 * 1024, 1024, 1);
  const fs::path parts_file = f.journals / (h.upload_id + ".parts");
  std::vector<std::string> problems;
  f.channel->on_event = [&](const json& event) {
    if (event["event"] != "uploadProgress") return;
    const std::size_t lines = journal_lines(parts_file);
    if (lines < event["data"]["partsDone"].get<std::size_t>()) problems.push_back(event.dump());
  };
  // Part 3's store answers late; the upload is paused while it is in flight. The pause does
  // not wait for that answer: part 3 is not recorded, and the resumed run sends it again.
  f.cloud.script("put", {Fault::stall(600ms)}, 3);
  auto shared = f.shared_for(h);
  const RunOutcome paused =
      f.run(shared, f.context(UploadJournal{h, {}}), [&]() -> asio::awaitable<void> {
        // Part 3's whole body is with the HTTP client (two parts done, its 1 KiB in flight)
        // and the store holds its answer back.
        const std::function<bool()> ready = [&] {
          const ProgressSnapshot now = shared->progress_snapshot();
          return now.parts_done == 2 && now.bytes_done == 3 * 1024 && f.cloud.puts_in_flight() == 1;
        };
        co_await until(ready);
        shared->with_control([](ControlState& c) { c = {ControlState::Kind::Pausing, false}; });
        shared->request_stop();
      });
  EXPECT_EQ(paused.error(), (UploadFailure{"paused", "paused", true}));
  UploadJournal journal = f.journal(h.upload_id);
  EXPECT_EQ(journal.parts.size(), 2u);
  EXPECT_EQ(shared->progress_snapshot().parts_done, 2u);
  EXPECT_EQ(f.puts_of(4), 0u);

  const RunOutcome completed = f.run(f.shared_for(journal.header), f.context(journal));
  ASSERT_TRUE(completed.has_value()) << completed.error().message;
  // The first part 3 is logged once the store has slept out its stall and its handler has
  // ended, which may be after the resumed run is done: the pause ended its PUT long before.
  // Seven PUTs in all are awaited (six parts, part 3 twice); the counts below then show
  // which part went twice.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (f.cloud.requests("put").size() < 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  for (std::uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(f.puts_of(n), n == 3 ? 2u : 1u) << n;
  EXPECT_EQ(f.cloud.requests("initiate").size(), 1u);
  EXPECT_EQ(f.assembled((*completed)["id"]), f.bytes);
  EXPECT_TRUE(problems.empty()) << problems.front();
  // The resumed run started from the journal's figures.
  const auto progress = f.channel->named("uploadProgress");
  EXPECT_EQ(progress.back()["partsDone"], 6);
}

TEST(UploadRun, ConcurrencyBoundsThePutsInFlight) {
  RunFixture f;
  const UploadHeader h = f.make_upload(5 * 1024, 1024, 2);
  f.cloud.hold_puts_until(2, 5s);
  const RunOutcome outcome = f.run_fresh(h);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(f.cloud.max_puts_in_flight(), 2u);
  EXPECT_EQ(f.cloud.stored_part_order((*outcome)["id"]).size(), 5u);
}

TEST(UploadRun, FourUploadsAtConcurrencySixteenHoldSixtyFourPutsAtOnce) {
  RunFixture f;
  f.cloud.hold_puts_until(64, 20s);
  std::vector<std::optional<RunOutcome>> outcomes(4);
  auto guard = asio::make_work_guard(f.io);
  int left = 4;
  for (int i = 0; i < 4; ++i) {
    const UploadHeader h = f.make_upload(32 * 1024, 1024, 16, true);
    asio::co_spawn(f.io, run_upload(f.shared_for(h), f.context(UploadJournal{h, {}})),
                   [&, i](std::exception_ptr, RunOutcome o) {
                     outcomes[static_cast<std::size_t>(i)] = std::move(o);
                     if (--left == 0) guard.reset();
                   });
  }
  f.io.run();
  for (const auto& o : outcomes) EXPECT_TRUE(o && o->has_value());
  EXPECT_EQ(f.cloud.max_puts_in_flight(), 64u);
}

TEST(UploadRun, OneFailedPartStopsAndDrainsTheOthers) {
  RunFixture f;
  // Two big parts crawl through the upload limiter; the small last one fails at once.
  const UploadHeader h = f.make_upload(2 * 1024 * 1024 + 1024, 1024 * 1024, 3);
  f.limits->upload.set_rate(256 * 1024);
  f.cloud.script("put", {Fault::store_error(501, "NotImplemented")}, 3);
  auto shared = f.shared_for(h);
  const RunOutcome outcome = f.run(shared, f.context(UploadJournal{h, {}}));
  EXPECT_EQ(outcome.error(),
            (UploadFailure{"partRejected", "part 3: HTTP 501 NotImplemented", true}));
  EXPECT_TRUE(shared->stopped());
  // Drained: every worker ended, none still counts bytes in flight.
  EXPECT_EQ(shared->progress_snapshot().bytes_done, 0u);
  EXPECT_TRUE(f.journal(h.upload_id).parts.empty());
  // The store saw both big bodies end early and kept neither.
  for (auto waited = 0ms; f.cloud.puts_in_flight() > 0 && waited < 10s; waited += 10ms)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.cloud.stored_part_order(*f.journal(h.upload_id).header.server_file_id).empty());
}

TEST(UploadRun, ATouchedSourceEndsAsSourceChangedWithoutCompleting) {
  RunFixture f;
  const UploadHeader h = f.make_upload(4 * 1024, 1024, 1);
  // Part 1's PUT waits in the store while the file is touched, so part 2 is opened after
  // the touch whatever the machine's pace.
  f.cloud.hold_puts_until(2, 30s);
  auto shared = f.shared_for(h);
  const RunOutcome outcome =
      f.run(shared, f.context(UploadJournal{h, {}}), [&]() -> asio::awaitable<void> {
        {
          const std::function<bool()> ready = [&] { return f.cloud.puts_in_flight() >= 1; };
          co_await until(ready);
        }
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};  // content unchanged
        ::utimensat(AT_FDCWD, f.source.c_str(), times, 0);
        f.cloud.release_puts();
      });
  EXPECT_EQ(outcome.error(),
            (UploadFailure{"sourceChanged",
                           "the file changed while it was uploading — cancel and upload it again",
                           false}));
  EXPECT_TRUE(f.cloud.requests("complete").empty());
  // The part sent before the touch is kept; the next one finds the file changed and is not
  // sent.
  EXPECT_EQ(f.journal(h.upload_id).parts.size(), 1u);
  EXPECT_EQ(f.cloud.requests("put").size(), 1u);
}

TEST(UploadRun, StopWhileWaitingForTheNetworkEndsTheRun) {
  RunFixture f({}, [](const std::string&, std::uint16_t) { return false; });
  const UploadHeader h = f.make_upload(1024, 1024, 1);
  ASSERT_TRUE(f.network->report_network_failure(f.cloud.origin() + "/"));
  auto shared = f.shared_for(h);
  const RunOutcome outcome =
      f.run(shared, f.context(UploadJournal{h, {}}), [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        co_await timer.async_wait(asio::use_awaitable);
        shared->request_stop();
      });
  EXPECT_EQ(outcome.error(),
            (UploadFailure{"cancelled", "stopped while waiting for the network", true}));
  EXPECT_TRUE(f.cloud.requests().empty());
  f.network->mark_online();
}

TEST(UploadRun, TenThousandPartsFromASparseFileInOneHundredUrlCalls) {
  FakeCloudOptions options;
  options.first_batch = 0;
  options.md5_etags = false;
  RunFixture f(options);
  const UploadHeader h = f.make_upload(10000ull * 1024, 1024, 16, true);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The fill and the first few hundred parts show the shape; the rest would only repeat it.
  auto shared = f.shared_for(h);
  const RunOutcome outcome =
      f.run(shared, f.context(UploadJournal{h, {}}), [&]() -> asio::awaitable<void> {
        const std::function<bool()> ready = [&] {
          return shared->progress_snapshot().parts_done >= 300;
        };
        co_await until(ready);
        shared->with_control([](ControlState& c) { c = {ControlState::Kind::Pausing, false}; });
        shared->request_stop();
      });
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(outcome.error(), (UploadFailure{"paused", "paused", true}));
  const auto batches = f.cloud.requests("part-urls");
  ASSERT_EQ(batches.size(), 100u);
  EXPECT_EQ(batches.front().part_numbers, numbers(1, 100));
  EXPECT_EQ(batches.back().part_numbers, numbers(9901, 10000));
  const UploadJournal journal = f.journal(h.upload_id);
  EXPECT_GE(journal.parts.size(), 300u);
  // Only PUTs in flight when the pause came can be missing from the journal.
  EXPECT_LE(f.cloud.requests("put").size(), journal.parts.size() + 16);
  EXPECT_LE(f.cloud.max_puts_in_flight(), 16u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Nothing grows with the parts but the URL cache and the ETag map: far below 64 MiB.
  // (The sanitizers' allocators hold freed memory back and add shadow memory, so its size
  // says little there.)
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
#endif
}

TEST(PartUrls, WorkersQueuedBehindTheLockAskForNothingOnceStopped) {
  RunFixture f;
  const UploadHeader h = f.make_upload(2048, 1024, 2);
  const auto ctx = f.context(UploadJournal{h, {}});
  SharedUrlCache cache(f.io.get_executor(), filled_cache({}, {1, 2}));
  std::stop_source stop;
  std::optional<std::expected<CachedUrl, UploadFailure>> result;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await cache.lock.lock();  // another worker's request is under way
        TaskSet<std::expected<CachedUrl, UploadFailure>> queued(co_await asio::this_coro::executor);
        const ServiceAccess access = ctx->service_access();
        const std::string upload_id = h.upload_id;
        const std::string server_id = "srv-1";
        queued.spawn(url_for_attempt(access, upload_id, server_id, cache, 2, std::nullopt,
                                     stop.get_token()));
        {
          const std::function<bool()> ready = [&] { return cache.lock.waiting() == 1; };
          co_await until(ready);
        }
        stop.request_stop();  // paused meanwhile
        held.release();
        result = (co_await queued.next()).value().value();
      },
      asio::detached);
  f.io.run();
  EXPECT_EQ(result.value().error(), (UploadFailure{"cancelled", "cancelled", true}));
  EXPECT_TRUE(f.cloud.requests("part-urls").empty());
  EXPECT_FALSE(cache.lock.is_locked());
}

}  // namespace
}  // namespace qvrn
