// startUploads answered as one batch: each answer in its request's place, a header write
// that fails refusing only its own upload, and every other upload running to the end.
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/cloud_session.hpp"
#include "support/hashing.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/upload_manager.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

// Fails the first creation of a journal header's temporary file, whichever upload's it is.
class FailOneHeader final : public FileSystemWrapper {
 public:
  FailOneHeader() : FileSystemWrapper(real_file_system()) {}
  std::expected<int, int> open_at(int folder, const std::string& name, int flags,
                                  mode_t mode) override {
    if (name.ends_with(".json.tmp") && !failed_.exchange(true)) return std::unexpected(EIO);
    return target().open_at(folder, name, flags, mode);
  }

 private:
  std::atomic<bool> failed_{false};
};

TEST(StartUploads, EachAnsweredInItsPlaceAndOnlyTheFailedHeaderRefused) {
  test::FakeCloud cloud;
  test::TempDir dir;
  FailOneHeader files;
  asio::io_context io;
  const EventSink events(std::make_shared<test::RecordingChannel>());
  UploadManagerConfig config{dir.path() / "data",
                             test::session_source_for(cloud),
                             [] { return std::optional<SessionOwner>(SessionOwner{"user-1"}); },
                             events,
                             Connectivity::create(events),
                             std::make_shared<BandwidthLimits>()};
  config.files = &files;
  auto manager = UploadManager::create(io.get_executor(), config);

  // Six files, a folder at index 2 and a missing file at index 4.
  std::vector<StartUploadParams> batch;
  std::map<std::string, std::string> sha_by_name;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".bin";
    const fs::path path = dir.path() / name;
    if (i == 2) {
      fs::create_directory(path);
    } else if (i != 4) {
      std::ofstream(path, std::ios::binary) << test::pattern_bytes(1000 + i * 4099, i);
      sha_by_name[name] = test::sha256_file(path);
    }
    batch.push_back(StartUploadParams{.path = path.string(), .project_id = test::PROJECT});
  }

  std::vector<UploadManager::Answer> answers;
  asio::co_spawn(
      io, manager->start_uploads(batch),
      [&](std::exception_ptr, std::vector<UploadManager::Answer> a) { answers = std::move(a); });
  io.run();  // until every upload it started has ended

  ASSERT_EQ(answers.size(), batch.size());
  ASSERT_FALSE(answers[2].has_value());
  EXPECT_EQ(answers[2].error().message, "not a regular file");
  ASSERT_FALSE(answers[4].has_value());
  EXPECT_TRUE(answers[4].error().message.starts_with("cannot read the file: "));
  std::size_t refused = 0;
  std::set<std::string> ids;
  std::set<std::string> started_names;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i == 2 || i == 4) continue;
    if (!answers[i]) {
      ++refused;
      EXPECT_EQ(answers[i].error().code, ErrorCode::UploadUnavailable);
      EXPECT_TRUE(answers[i].error().message.starts_with("cannot write the upload journal: "))
          << answers[i].error().message;
      continue;
    }
    EXPECT_EQ((*answers[i])["fileName"], "file-" + std::to_string(i) + ".bin");
    ids.insert((*answers[i])["uploadId"].get<std::string>());
    started_names.insert((*answers[i])["fileName"].get<std::string>());
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(ids.size(), 5u);

  // Every upload that was answered ran to the end; nothing else reached the service.
  std::set<std::string> completed_names;
  for (const auto& upload : cloud.uploads()) {
    ASSERT_TRUE(upload.completed) << upload.id;
    const std::string name = upload.initiate["fileName"];
    EXPECT_EQ(test::sha256_file(upload.assembled), sha_by_name.at(name)) << name;
    completed_names.insert(name);
  }
  EXPECT_EQ(completed_names, started_names);
  for (const auto& entry : fs::directory_iterator(dir.path() / "data" / "uploads")) {
    EXPECT_NE(entry.path().extension(), ".json") << entry.path();
  }
}

}  // namespace
}  // namespace qvrn
