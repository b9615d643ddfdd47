// The files an earlier agent left behind load and resume in this one. tests/stored/v1 holds
// upload journals and download journals with their partial files, made by killing a real
// agent at chosen moments (tests/stored/make_stored_files); this test offers them to the
// current agent with the same sources, the same objects and a service that remembers what
// it had stored, and checks that each resumes where it stopped and ends with the right
// bytes. A change that breaks this test changes what the agent's files mean: it must carry
// the old files over, or say why it cannot.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "stored/stored_content.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path STORED = fs::path(QVRN_TESTS_DIR) / "stored" / "v1";

json stored_manifest() {
  std::ifstream in(STORED / "manifest.json");
  return json::parse(in);
}

json ok_result(ProtocolClient& client, const std::string& method, json params = nullptr) {
  json reply = client.request(method, std::move(params));
  EXPECT_TRUE(reply.value("ok", false)) << method << ": " << reply.dump();
  return reply.value("result", json());
}

// The journals name their sources under one fixed folder and their service at one fixed
// port, so two runs on one machine (the sanitizer builds, say) take turns.
class FixedPlacesLock {
 public:
  explicit FixedPlacesLock(const fs::path& root) {
    const std::string path = root.string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    if (fd_ >= 0) {
      EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
  }
  ~FixedPlacesLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::uint16_t port_of(const std::string& origin) {
  return static_cast<std::uint16_t>(std::stoul(origin.substr(origin.rfind(':') + 1)));
}

TEST(StoredFiles, UploadJournalsResumeWhereTheyStopped) {
  const json manifest = stored_manifest();
  const fs::path root = manifest["sourceRoot"].get<std::string>();
  FixedPlacesLock lock(root);
  fs::remove_all(root);
  fs::create_directories(root);
  TempDir dir;
  const fs::path journals = dir.path() / "data" / "uploads";
  fs::create_directories(journals);
  fs::permissions(journals, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(STORED / "uploads")) {
    fs::copy_file(entry.path(), journals / entry.path().filename());
  }

  FakeCloudOptions options;
  options.port = port_of(manifest["apiOrigin"]);
  FakeCloud cloud(options);
  ASSERT_EQ(cloud.origin(), manifest["apiOrigin"]);

  struct Expected {
    std::string sha256;
    std::set<std::uint32_t> journalled;
    bool initiated;
    std::string state;
  };
  std::map<std::string, Expected> expected;  // by upload id
  for (const json& upload : manifest["uploads"]) {
    const std::string id = upload["uploadId"];
    // Loaded by today's code, as the agent loads it.
    auto loaded = load_upload_journal(journals, id);
    ASSERT_TRUE(loaded.has_value()) << id << ": " << loaded.error().message;
    ASSERT_TRUE(loaded->has_value()) << id;
    const UploadHeader& header = (*loaded)->header;
    EXPECT_EQ(header.path, (root / upload["source"].get<std::string>()).string());
    EXPECT_EQ(header.api_origin, manifest["apiOrigin"]);

    // The source as it was, to the millisecond of its recorded modification time.
    const std::string bytes = stored_content(upload["seed"], upload["size"]);
    ASSERT_EQ(sha256_hex(bytes), upload["sha256"]);
    std::ofstream(header.path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const timespec modified{static_cast<time_t>(header.modified_ms / 1000),
                            static_cast<long>(header.modified_ms % 1000) * 1000000};
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, header.path.c_str(), times, 0), 0);

    // The service still holds the parts the journal records.
    Expected e{upload["sha256"],
               {},
               header.server_file_id.has_value(),
               header.paused ? "paused" : "interrupted"};
    std::map<std::uint32_t, std::string> stored;
    for (const auto& [number, etag] : (*loaded)->parts) {
      e.journalled.insert(number);
      const std::uint64_t offset = (number - 1) * header.part_bytes;
      stored[number] = bytes.substr(offset, header.part_bytes);
    }
    if (header.server_file_id) {
      cloud.restore_upload(*header.server_file_id,
                           {{"projectId", header.project_id},
                            {"fileName", header.file_name},
                            {"size", header.size},
                            {"parts", header.parts_total}},
                           stored);
    } else {
      EXPECT_TRUE(stored.empty()) << id;
    }
    expected[id] = e;
  }
  // The set holds what it promises: a fresh upload, one with parts, a paused one.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(std::ranges::count_if(expected, [](auto& e) { return !e.second.initiated; }), 1);
  EXPECT_EQ(std::ranges::count_if(expected, [](auto& e) { return e.second.state == "paused"; }), 1);
  EXPECT_EQ(
      std::ranges::count_if(expected, [](auto& e) { return e.second.journalled.size() >= 2; }), 1);

  RunningAgent agent({"--data-dir", (dir.path() / "data").string()});
  auto client = agent.greeted_client();
  ok_result(*client, "setSession", session_for(cloud, "refresh-stored"));
  const json listed = ok_result(*client, "listUploads")["uploads"];
  ASSERT_EQ(listed.size(), expected.size()) << listed.dump();
  for (const json& upload : listed) {
    const Expected& e = expected.at(upload["uploadId"]);
    EXPECT_EQ(upload["state"], e.state) << upload.dump();
    EXPECT_EQ(upload["partsDone"], e.journalled.size()) << upload.dump();
  }

  for (const auto& [id, e] : expected) ok_result(*client, "resumeUpload", {{"uploadId", id}});
  std::map<std::string, json> ended;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ended.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    auto event = client->next_event("uploadState", 1s);
    if (!event) continue;
    const json& data = (*event)["data"];
    if (data["state"] == "completed" || data["state"] == "failed") ended[data["uploadId"]] = data;
  }
  ASSERT_EQ(ended.size(), expected.size());

  for (const auto& [id, e] : expected) {
    const json& end = ended.at(id);
    ASSERT_EQ(end["state"], "completed") << end.dump();
    const std::string server_id = end["file"]["id"];
    const auto record = cloud.upload(server_id);
    ASSERT_TRUE(record && record->completed) << id;
    EXPECT_EQ(sha256_file(record->assembled), e.sha256) << id;
    // Only the parts the journal did not hold went out again.
    for (const auto& put : cloud.requests("put")) {
      if (put.upload_id == server_id && put.part) {
        EXPECT_FALSE(e.journalled.contains(*put.part)) << id << " sent part " << *put.part;
      }
    }
  }
  EXPECT_EQ(cloud.requests("initiate").size(), 1u) << "only the fresh upload initiates";
  fs::remove_all(root);
}

TEST(StoredFiles, DownloadPartialsResumeWhereTheyStopped) {
  const json manifest = stored_manifest();
  const std::uint64_t chunk = manifest["chunkBytes"];
  FakeCloud cloud;
  TempDir target;
  json files = json::array();
  std::map<std::string, std::uint64_t> resumed;  // by name: the bytes the journal holds
  for (const json& download : manifest["downloads"]) {
    const std::string name = download["name"];
    const std::uint64_t size = download["size"];
    const std::string bytes = stored_content(download["seed"], size);
    ASSERT_EQ(sha256_hex(bytes), download["sha256"]);
    files.push_back({{"id", name.substr(0, name.find('.'))},
                     {"url", cloud.add_file(name, bytes)},
                     {"size", size},
                     {"relativePath", name}});
    fs::copy_file(STORED / "downloads" / (name + ".qvpart.json"),
                  target.path() / (name + ".qvpart.json"));
    const std::string unpack = "xz -dc '" +
                               (STORED / "downloads" / (name + ".qvpart.xz")).string() + "' > '" +
                               (target.path() / (name + ".qvpart")).string() + "'";
    ASSERT_EQ(std::system(unpack.c_str()), 0) << unpack;
    for (const json& range : download["done"]) {
      for (std::uint64_t i = range[0]; i <= range[1].get<std::uint64_t>(); ++i) {
        resumed[name] += std::min(chunk, size - i * chunk);
      }
    }
  }
  // One chunk done, several ranges, a file of many chunks.
  ASSERT_EQ(resumed.size(), 3u);

  RunningAgent agent;
  auto client = agent.greeted_client();
  const std::string job =
      ok_result(*client, "downloadStart",
                {{"targetDir", target.str()}, {"connections", 3}, {"files", files}})["jobId"];
  std::map<std::string, json> finished;
  std::optional<json> job_end;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!job_end && std::chrono::steady_clock::now() < deadline) {
    auto event = client->next_any_event(1s);
    if (!event) continue;
    if ((*event)["event"] == "downloadFile") finished[(*event)["data"]["path"]] = (*event)["data"];
    if ((*event)["event"] == "downloadJob" && (*event)["data"]["jobId"] == job) {
      job_end = (*event)["data"];
    }
  }
  ASSERT_TRUE(job_end);
  EXPECT_EQ((*job_end)["state"], "done") << job_end->dump();

  for (const json& download : manifest["downloads"]) {
    const std::string name = download["name"];
    ASSERT_TRUE(finished.contains(name)) << name;
    EXPECT_EQ(finished[name]["state"], "done") << finished[name].dump();
    EXPECT_EQ(finished[name]["resumedBytes"], resumed[name]) << name;
    EXPECT_EQ(sha256_file(target.path() / name), download["sha256"]) << name;
    // Nothing the journal holds was asked for again (past the probe of byte 0).
    for (const json& range : download["done"]) {
      for (std::uint64_t i = range[0]; i <= range[1].get<std::uint64_t>(); ++i) {
        const std::string asked_again = "bytes=" + std::to_string(i * chunk) + "-";
        for (const auto& get : cloud.requests("get")) {
          if (get.file != name || get.range == "bytes=0-0") continue;
          EXPECT_FALSE(get.range.starts_with(asked_again)) << name << ": " << get.range;
        }
      }
    }
  }
  for (const auto& item : fs::directory_iterator(target.path())) {
    EXPECT_EQ(item.path().extension(), ".bin") << "left behind: " << item.path();
  }
}

}  // namespace
}  // namespace qvrn::test
