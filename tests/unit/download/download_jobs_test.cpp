// The job machinery below the socket: thread names, counters that cannot wrap, what the
// manager does when a thread or the HTTP client cannot start, and the bounds on the bytes
// of file entries a job and all jobs hold.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "download/download_manager.hpp"
#include "download/job/entry_budget.hpp"
#include "download/job/job_threads.hpp"
#include "support/temp_dir.hpp"

#include "support/recording_channel.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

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

// A file whose entry counts exactly `bytes` (at least 100, at most 9284): a one-segment
// path named like its id, a url of up to 8192 bytes and the rest in its content version.
FileSpec entry_of(const std::string& id, std::uint64_t bytes) {
  const std::uint64_t fixed = 2 * id.size() + 2 * id.size() + ENTRY_SEGMENT_BYTES;
  const std::uint64_t url = std::min<std::uint64_t>(MAX_URL_BYTES, bytes - fixed);
  FileSpec file{id, "https://x.example/" + std::string(url - 18, 'a'), 1, {id}, std::nullopt};
  if (bytes > fixed + url) file.content_version = std::string(bytes - fixed - url, 'v');
  EXPECT_EQ(entry_bytes(file), bytes);
  return file;
}

TEST(EntryBytes, CountWhatAJobKeepsOfAFile) {
  EXPECT_EQ(entry_bytes(FileSpec{"f1", "https://x.example/a", 5, {"dir", "f.jpg"}, "v7"}),
            2 * 2 + 19 + 2 + 2 * 9 + 2 * ENTRY_SEGMENT_BYTES);
  // Every field at its largest: 64-byte id, 8 KiB url, 1 KiB path in 32 segments, 1 KiB
  // content version.
  const FileSpec largest{std::string(64, 'i'), std::string(8192, 'u'), 1,
                         std::vector<std::string>(32, std::string(31, 's')),
                         std::string(1024, 'v')};
  EXPECT_EQ(entry_bytes(largest), 128 + 8192 + 1024 + 2 * 1023 + 32 * ENTRY_SEGMENT_BYTES);
  // A job of the most files of short entries fits its bound many times over.
  const FileSpec short_entry{
      "f00012345", std::string(100, 'u'), 1, {"set-012", std::string(32, 'p')}, std::nullopt};
  EXPECT_LT(MAX_FILES_PER_JOB * entry_bytes(short_entry), MAX_ENTRY_BYTES_PER_JOB / 2);
}

// Both bounds at their edge, through the manager's methods: a job's entries up to 256 MiB,
// all unended jobs' up to 512 MiB, one byte more refused with the bound's message (and
// nothing of that request kept); an ended job gives its bytes back.
TEST(DownloadManager, EntryBytesAreBoundedPerJobAndAcrossJobs) {
  ManagerFixture f;
  DownloadManager manager(f.events, f.limits, f.network);
  std::uint64_t serial = 0;
  const auto files_of = [&](std::uint64_t bytes) {
    // As few files as the bytes allow, the last one taking what is left.
    constexpr std::uint64_t LARGE = 9000;
    std::vector<FileSpec> files;
    for (; bytes >= LARGE + 100; bytes -= LARGE)
      files.push_back(entry_of("f" + std::to_string(serial++), LARGE));
    files.push_back(entry_of("f" + std::to_string(serial++), bytes));
    return files;
  };
  // Adds files of `bytes` to a job, in requests of at most 500 (each step that is refused
  // takes one); the last one's answer.
  const auto add = [&](const std::string& job, std::uint64_t bytes) {
    std::vector<FileSpec> files = files_of(bytes);
    std::expected<json, HandlerError> answer = json();
    for (std::size_t first = 0; first < files.size(); first += MAX_FILES_PER_REQUEST) {
      const auto last = files.begin() + std::min(files.size(), first + MAX_FILES_PER_REQUEST);
      answer = manager.handle(
          DownloadAddRequest{job,
                             std::vector<FileSpec>(std::make_move_iterator(files.begin() + first),
                                                   std::make_move_iterator(last)),
                             true});
      if (!answer) break;
    }
    return answer;
  };
  // A job, paused before it has files, so that none is ever fetched.
  const auto paused_job = [&] {
    const std::string job = manager.handle(f.start_request()).value()["jobId"];
    EXPECT_TRUE(manager.handle(DownloadPauseRequest{job}).has_value());
    return job;
  };
  const std::string first = paused_job();
  const std::string second = paused_job();
  const std::string third = paused_job();

  const struct {
    const char* what;
    const std::string& job;
    std::uint64_t bytes;
    std::optional<std::string_view> refusal;
  } steps[] = {
      {"a job just under its bound", first, MAX_ENTRY_BYTES_PER_JOB - 100, std::nullopt},
      {"one byte past it", first, 101, JOB_ENTRIES_FULL_MESSAGE},
      {"at it", first, 100, std::nullopt},
      {"then any more", first, 100, JOB_ENTRIES_FULL_MESSAGE},
      {"a second job, all jobs just under the agent's bound", second,
       MAX_ENTRY_BYTES_PER_AGENT - MAX_ENTRY_BYTES_PER_JOB - 100, std::nullopt},
      {"a third job one byte past it", third, 101, AGENT_ENTRIES_FULL_MESSAGE},
      {"all jobs at it", third, 100, std::nullopt},
      {"then any more, in a job under its own bound", second, 100, AGENT_ENTRIES_FULL_MESSAGE},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before =
        manager.handle(DownloadStatusRequest{step.job}).value()["filesTotal"];
    auto answer = add(step.job, step.bytes);
    if (!step.refusal) {
      EXPECT_TRUE(answer.has_value()) << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, ErrorCode::InvalidParams);
    EXPECT_EQ(answer.error().message, *step.refusal);
    EXPECT_EQ(manager.handle(DownloadStatusRequest{step.job}).value()["filesTotal"], before);
  }
  // A downloadStart past the agent's bound is refused the same way.
  auto refused = manager.handle(
      DownloadStartRequest{f.dir.str() + "/in", 2, true, {entry_of("extra", 100)}, false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, AGENT_ENTRIES_FULL_MESSAGE);

  // The first job, cancelled, ends and gives its 256 MiB back.
  EXPECT_TRUE(manager.handle(DownloadCancelRequest{first}).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager.count_running() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(manager.count_running(), 2u);
  EXPECT_TRUE(add(second, 100).has_value());
  EXPECT_TRUE(add(third, MAX_ENTRY_BYTES_PER_JOB - 300).has_value());
  EXPECT_EQ(add(third, 201).error().message, JOB_ENTRIES_FULL_MESSAGE);
  EXPECT_TRUE(add(third, 200).has_value());  // both bounds reached
  manager.cancel_all();
  EXPECT_TRUE(manager.wait_for_threads(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qvrn
