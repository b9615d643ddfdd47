// The job machinery below the socket: the run-state table, thread names, counters that
// cannot wrap, and what the manager does when a thread or the HTTP client cannot start.
#include <fstream>

#include <gtest/gtest.h>

#include "download/download_manager.hpp"
#include "download/job/job_threads.hpp"
#include "download/job/run_state.hpp"
#include "support/temp_dir.hpp"

#include "support/recording_channel.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// Each row applies one action to a starting status and checks both the returned effect and the
// status left behind. A resume while Pausing only sets resume_after; the next check with nothing
// in flight then goes to Running instead of Paused. A second pause clears the flag again, so the
// latest request wins.
TEST(RunStateTable, EveryTransition) {
  const struct {
    RunStatus from;
    char action;  // p: pause, r: resume, c: pausing check with nothing in flight, b: busy check
    RunStatus to;
    RunEffect effect;
  } cases[] = {
      {{RunState::Running, false}, 'p', {RunState::Pausing, false}, RunEffect::BeganPausing},
      {{RunState::Pausing, true}, 'p', {RunState::Pausing, false}, RunEffect::None},
      {{RunState::Paused, false}, 'p', {RunState::Paused, false}, RunEffect::None},
      {{RunState::Paused, false}, 'r', {RunState::Running, false}, RunEffect::Resumed},
      {{RunState::Pausing, false}, 'r', {RunState::Pausing, true}, RunEffect::None},
      {{RunState::Running, false}, 'r', {RunState::Running, false}, RunEffect::None},
      {{RunState::Pausing, false}, 'c', {RunState::Paused, false}, RunEffect::Paused},
      {{RunState::Pausing, true}, 'c', {RunState::Running, false}, RunEffect::Resumed},
      {{RunState::Pausing, false}, 'b', {RunState::Pausing, false}, RunEffect::None},
      {{RunState::Running, false}, 'c', {RunState::Running, false}, RunEffect::None},
  };
  for (const auto& c : cases) {
    RunStatus status = c.from;
    // The flag passed to the pausing check is true for 'c' and false for 'b', so both letters run
    // the same function. With work in flight a Pausing job has to stay as it is.
    const RunEffect effect = c.action == 'p'   ? apply_pause(status)
                             : c.action == 'r' ? apply_resume(status)
                                               : apply_pausing_check(status, c.action == 'c');
    EXPECT_EQ(effect, c.effect) << run_state_name(c.from.state) << " " << c.action;
    EXPECT_EQ(status.state, c.to.state) << run_state_name(c.from.state) << " " << c.action;
    EXPECT_EQ(status.resume_after, c.to.resume_after);
  }
}

// A name keeps the "download-" prefix only while the whole fits in 15 bytes: "download-dl-1-0" is
// exactly 15, while "download-dl-12-2" would be 16 and loses the prefix. If that is still too
// long, bytes go from the front: "dl-123456789-progress" has 21, and its last 15 are
// "456789-progress". Cutting the end instead would make the threads of one job look alike.
TEST(JobThreadNames, FitFifteenBytesAndStayApart) {
  EXPECT_EQ(job_thread_name("dl-1", "0"), "download-dl-1-0");
  EXPECT_EQ(job_thread_name("dl-12", "2"), "dl-12-2");
  EXPECT_EQ(job_thread_name("dl-1", "progress"), "dl-1-progress");
  EXPECT_EQ(job_thread_name("dl-123456789", "progress"), "456789-progress");
  EXPECT_NE(job_thread_name("dl-123456789012", "1"), job_thread_name("dl-123456789012", "2"));
  EXPECT_LE(job_thread_name("dl-123456789012", "1").size(), MAX_THREAD_NAME_BYTES);
}

using test::RecordingChannel;

// Members are initialised in the order they are declared, and that order matters: events takes the
// channel, and network takes events.
struct ManagerFixture {
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  EventSink events{channel};
  std::shared_ptr<BandwidthLimits> limits = std::make_shared<BandwidthLimits>();
  std::shared_ptr<Connectivity> network = Connectivity::create(events);
  test::TempDir dir;

  // No file is given here. With more left at true such a job stays running until it is cancelled,
  // which lets the tests count it.
  DownloadRequest start_request(bool more = true) const {
    return DownloadStartRequest{dir.str() + "/in", 2, more, {}, false};
  }
};

// The third thread start fails after two have succeeded, so the manager must take back a
// half-started job. The caller gets the starter's own text in the error, while the running count,
// the status list and the channel show nothing of the job.
TEST(DownloadManager, AJobWhoseThreadsCannotAllStartLeavesNoTrace) {
  ManagerFixture f;
  int calls = 0;
  DownloadManager manager(f.events, f.limits, f.network, DownloadManager::default_client_factory(),
                          [&](std::string name, std::function<void()> body) {
                            // The counter runs on across both start requests, so just this one
                            // call fails and the second job gets real threads.
                            if (++calls == 3) {
                              return std::expected<void, std::string>(
                                  std::unexpected("Resource temporarily unavailable"));
                            }
                            return start_detached_thread(std::move(name), std::move(body));
                          });
  auto refused = manager.handle(f.start_request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidParams);
  EXPECT_EQ(refused.error().message,
            "cannot start download threads: Resource temporarily unavailable");
  // The two workers that did start leave at once, without counting or sending anything.
  EXPECT_TRUE(manager.wait_for_threads(std::chrono::seconds(2)));
  EXPECT_EQ(manager.count_running(), 0u);
  EXPECT_EQ(manager.handle(DownloadStatusRequest{}).value(), json({{"jobs", json::array()}}));
  EXPECT_TRUE(f.channel->lines().empty());

  // The next job gets the next id and its threads.
  auto started = manager.handle(f.start_request());
  ASSERT_TRUE(started.has_value());
  // The refused job had already taken dl-1, and its number is not given out again.
  EXPECT_EQ((*started)["jobId"], "dl-2");
  EXPECT_EQ(manager.count_running(), 1u);
  // Cancelling comes before the wait because the job has no files and would otherwise keep running
  // past the two seconds.
  manager.cancel_all();
  EXPECT_TRUE(manager.wait_for_threads(std::chrono::seconds(2)));
  EXPECT_EQ(manager.count_running(), 0u);
}

// The client is made on the first start request, not in the constructor. A failure is not
// remembered, so the next start calls the factory again; a success is kept and shared.
TEST(DownloadManager, AClientThatCannotStartIsTriedAgainOnTheNextStart) {
  ManagerFixture f;
  int attempts = 0;
  DownloadManager manager(f.events, f.limits, f.network,
                          [&]() -> std::expected<std::shared_ptr<HttpClient>, std::string> {
                            if (++attempts == 1) return std::unexpected("tls init: no trust store");
                            return make_http_client(HttpClientConfig::for_downloads());
                          });
  ::testing::internal::CaptureStderr();
  auto first = manager.handle(f.start_request());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, ErrorCode::Internal);
  EXPECT_EQ(first.error().message, "the download client could not start");
  // The cause goes to the log alone; the reply carries just a general message.
  EXPECT_NE(log.find("[qvrn-agent] download client unavailable: tls init: no trust store\n"),
            std::string::npos);
  auto second = manager.handle(f.start_request());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["jobId"], "dl-1");  // a refused start takes no number
  EXPECT_EQ(manager.handle(f.start_request()).value()["jobId"], "dl-2");
  // Three starts make two factory calls: the first fails, the second succeeds, and the third start
  // uses the client already there.
  EXPECT_EQ(attempts, 2);  // one client for every later job
  manager.cancel_all();
  EXPECT_TRUE(manager.wait_for_threads(std::chrono::seconds(2)));
}

TEST(DownloadManager, TargetFolderThatCannotBeMadeIsRefused) {
  ManagerFixture f;
  DownloadManager manager(f.events, f.limits, f.network);
  // A regular file stands where a parent folder would be needed, so creating the folder fails
  // whatever rights the test runs with.
  std::ofstream(f.dir.path() / "file") << "x";
  auto refused =
      manager.handle(DownloadStartRequest{f.dir.str() + "/file/below", 2, true, {}, false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidParams);
  EXPECT_TRUE(refused.error().message.starts_with("targetDir cannot be created: "))
      << refused.error().message;
  EXPECT_EQ(manager.count_running(), 0u);
}

// The job is built directly, with a null client, as the test only adds files and reads snapshots.
// 40 batches of 500 make 20000 files of 2^50 bytes, 3616 more than the 16384 that reach 2^64; a
// wrapped total would show just those 3616.
TEST(DownloadJob, BytesTotalSaturatesInsteadOfWrapping) {
  ManagerFixture f;
  DownloadEnvironment environment{f.events, f.limits, f.network, std::make_shared<TargetRegistry>(),
                                  std::make_shared<ThreadTracker>()};
  DownloadJob job(JobSettings{"dl-1", f.dir.str(), 1, false}, nullptr, environment);
  // The first sum lands exactly on the maximum, the second would wrap to 0.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 2), UINT64_MAX);
  // 2^14 files of 2^50 bytes reach 2^64 exactly.
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<FileSpec> files;
    for (int i = 0; i < 500; ++i) {
      const std::string id = "b" + std::to_string(batch) + "-" + std::to_string(i);
      files.push_back(FileSpec{id, "https://x.example/f", MAX_DOWNLOAD_SIZE, {id}, std::nullopt});
    }
    ASSERT_TRUE(job.add_files(std::move(files), true).has_value());
  }
  const json snapshot = job.snapshot();
  EXPECT_EQ(snapshot["filesTotal"], 20000);
  EXPECT_EQ(snapshot["bytesTotal"].get<std::uint64_t>(), UINT64_MAX);
  // A file id stays unique for the whole job: b0-0 came with the first batch and is refused here
  // although its name and size differ.
  EXPECT_EQ(
      job.add_files({FileSpec{"b0-0", "https://x.example/f", 1, {"again"}, std::nullopt}}, false)
          .error(),
      "file id b0-0 is already in this job");
}

TEST(DownloadJob, HoldsAtMostItsLargestNumberOfFiles) {
  ManagerFixture f;
  DownloadEnvironment environment{f.events, f.limits, f.network, std::make_shared<TargetRegistry>(),
                                  std::make_shared<ThreadTracker>()};
  DownloadJob job(JobSettings{"dl-1", f.dir.str(), 1, false}, nullptr, environment);
  // Ids are numbered from first, so batches with separate ranges never clash and a refusal can
  // only come from the limit.
  const auto batch = [](std::size_t first, std::size_t count) {
    std::vector<FileSpec> files;
    for (std::size_t i = first; i < first + count; ++i) {
      const std::string id = "f" + std::to_string(i);
      // One name for all: every add renames, and the last costs what the first did.
      files.push_back(FileSpec{id, "https://x.example/f", 1, {"same.txt"}, std::nullopt});
    }
    return files;
  };
  // Fills the job to one below its limit. The last batch is cut to the room left: with 120 places
  // to go it adds 120, not 500.
  for (std::size_t first = 0; first < MAX_FILES_PER_JOB - 1; first += 500) {
    ASSERT_TRUE(job.add_files(
        batch(first, std::min<std::size_t>(500, MAX_FILES_PER_JOB - 1 - first)), true));
  }
  // One place is free and two files come, so the whole batch is refused. The next line adds the
  // first of these ids again, which works only if the refused batch left neither a file nor an id
  // behind.
  EXPECT_EQ(job.add_files(batch(MAX_FILES_PER_JOB, 2), true).error(), JOB_FULL_MESSAGE);
  ASSERT_TRUE(job.add_files(batch(MAX_FILES_PER_JOB, 1), true));
  EXPECT_EQ(job.add_files(batch(MAX_FILES_PER_JOB + 1, 1), true).error(), JOB_FULL_MESSAGE);
  EXPECT_EQ(job.snapshot()["filesTotal"], MAX_FILES_PER_JOB);
}

}  // namespace
}  // namespace qvrn
