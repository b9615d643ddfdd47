// Power cuts during an upload: the journal is written through a file system that forgets
// whatever was not flushed, the power is cut at every flush and at random moments between
// them, and a new run on the real file system must finish the upload with the very bytes
// of the source, sending again only the parts that the cut took from the journal.
#include <fstream>
#include <iostream>
#include <set>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/cloud_session.hpp"
#include "support/crash_file_system.hpp"
#include "support/hashing.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/source_file.hpp"
#include "upload/upload_run.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::CrashFileSystem;
using Cut = CrashFileSystem::Cut;

constexpr std::uint64_t SOURCE_SIZE = 6 * 1024 + 100;  // seven parts
constexpr std::uint64_t PART_BYTES = 1024;
constexpr std::uint64_t CONCURRENCY = 2;

class PowerLossUpload {
 public:
  PowerLossUpload() {
    std::ofstream(source_, std::ios::binary)
        .write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }

  // What one scenario came to.
  struct Result {
    std::size_t flushes = 0;
    std::size_t changes = 0;
  };

  // Starts an upload with its journal on a crash-simulating disk that cuts as `cut` says
  // (or at the end, when the cut never came), then resumes it on the real file system and
  // checks the end.
  Result run(const Cut& cut) {
    const std::string id = "up-" + std::to_string(++scenario_);
    const fs::path disk = dir_.path() / id;
    fs::create_directory(disk);
    const fs::path journals = disk / "data" / "uploads";
    CrashFileSystem crash(disk, cut);

    UploadHeader header = new_header(id);
    // Accepted once the first header write has returned, as startUpload answers then.
    const bool accepted = write_header(journals, header, crash).has_value();
    std::uint32_t counted = 0;
    bool completed = false;
    if (accepted) {
      auto shared = shared_for(header);
      const RunOutcome outcome = run_upload_now(shared, context(header, {}, journals, crash));
      counted = shared->progress_snapshot().parts_done;
      completed = outcome.has_value();
      if (completed) {
        EXPECT_EQ(assembled(outcome->at("id")), test::sha256_hex(bytes_));
      }
    }
    const Result result{crash.flushes(), crash.changes()};
    crash.cut_power();

    // What the disk kept: an accepted upload's journal, loadable, with every part that
    // counted (a part counts only once its line is durable).
    auto kept = load_upload_journal(journals, id);
    EXPECT_TRUE(kept.has_value()) << kept.error().message;
    if (!kept) return result;
    if (accepted) {
      EXPECT_TRUE(kept->has_value()) << "an accepted upload lost its journal";
    }
    if (!kept->has_value()) {
      // Never accepted: the client starts it again.
      EXPECT_TRUE(write_header(journals, header).has_value());
      *kept = UploadJournal{header, {}};
    }
    const UploadJournal journal = **kept;
    EXPECT_GE(journal.parts.size(), counted) << "a counted part is missing from the journal";
    if (completed) return result;

    // Resume on the real disk: only the missing parts go out, and the bytes arrive whole.
    const std::size_t puts_before = cloud_.requests("put").size();
    auto shared = shared_for(journal.header);
    const RunOutcome resumed = run_upload_now(
        shared, context(journal.header, journal.parts, journals, real_file_system()));
    EXPECT_TRUE(resumed.has_value()) << resumed.error().code << ": " << resumed.error().message;
    if (!resumed) return result;
    EXPECT_EQ(assembled(resumed->at("id")), test::sha256_hex(bytes_));
    // Parts PUT since the resume began (a PUT the cut run gave up on may be logged late,
    // but it is never one the journal holds).
    const std::string server_id = resumed->at("id");
    const auto puts = cloud_.requests("put");
    std::set<std::uint32_t> sent;
    for (std::size_t i = puts_before; i < puts.size(); ++i) {
      if (puts[i].upload_id == server_id && puts[i].part) sent.insert(*puts[i].part);
    }
    for (std::uint32_t n = 1; n <= journal.header.parts_total; ++n) {
      EXPECT_EQ(sent.contains(n), !journal.parts.contains(n)) << "part " << n;
    }
    return result;
  }

 private:
  UploadHeader new_header(const std::string& id) {
    UploadHeader h;
    h.upload_id = id;
    h.path = source_.string();
    h.file_name = "report.bin";
    h.size = SOURCE_SIZE;
    h.modified_ms = source_facts(source_)->modified_ms;
    h.part_bytes = PART_BYTES;
    h.parts_total = parts_total(SOURCE_SIZE, PART_BYTES);
    h.concurrency = CONCURRENCY;
    h.project_id = test::PROJECT;
    h.api_origin = cloud_.origin();
    h.user_id = "user-1";
    return h;
  }

  std::shared_ptr<UploadShared> shared_for(const UploadHeader& h) {
    return std::make_shared<UploadShared>(io_.get_executor(), events_, h.upload_id, h.user_id,
                                          h.size, h.parts_total);
  }

  std::shared_ptr<RunContext> context(const UploadHeader& h,
                                      std::map<std::uint32_t, std::string> recorded,
                                      const fs::path& journals, FileSystem& files) {
    auto ctx = std::make_shared<RunContext>();
    ctx->header = h;
    ctx->recorded = std::move(recorded);
    ctx->journal_folder = journals;
    ctx->files = borrowed(files);
    ctx->client = client_;
    ctx->limits = std::make_shared<BandwidthLimits>();
    ctx->network = network_;
    ctx->session = test::session_source_for(cloud_);
    return ctx;
  }

  RunOutcome run_upload_now(std::shared_ptr<UploadShared> shared, std::shared_ptr<RunContext> ctx) {
    std::optional<RunOutcome> outcome;
    asio::co_spawn(io_, run_upload(std::move(shared), std::move(ctx)),
                   [&](std::exception_ptr, RunOutcome o) { outcome = std::move(o); });
    io_.run();
    io_.restart();
    return std::move(outcome).value();
  }

  std::string assembled(const std::string& server_id) {
    auto upload = cloud_.upload(server_id);
    if (!upload || !upload->completed) return "<not completed>";
    return test::sha256_file(upload->assembled);
  }

  test::FakeCloud cloud_;
  test::TempDir dir_;
  const std::string bytes_ = test::pattern_bytes(SOURCE_SIZE, 15);
  const fs::path source_ = dir_.path() / "source.bin";
  asio::io_context io_;
  EventSink events_{std::make_shared<test::RecordingChannel>()};
  std::shared_ptr<HttpClient> client_ = make_http_client(HttpClientConfig::for_uploads()).value();
  std::shared_ptr<Connectivity> network_ = Connectivity::create(events_);
  int scenario_ = 0;
};

TEST(UploadPowerLoss, EveryCutResumesToTheSameBytesWithoutLosingACountedPart) {
  PowerLossUpload upload;
  const auto plain = upload.run(Cut{});  // no cut: how many flushes and changes there are
  ASSERT_GT(plain.flushes, 0u);

  const std::size_t cuts =
      test::for_each_power_cut(plain.flushes, plain.changes, test::RANDOM_POWER_CUTS,
                               test::POWER_CUT_SEED, [&](const Cut& cut, const std::string& where) {
                                 SCOPED_TRACE(where);
                                 upload.run(cut);
                               });
  std::cout << "[ power    ] upload: " << cuts << " power cuts simulated (" << plain.flushes
            << " flushes, " << plain.changes << " disk changes, seed " << test::POWER_CUT_SEED
            << ")\n";
}

}  // namespace
}  // namespace qvrn
