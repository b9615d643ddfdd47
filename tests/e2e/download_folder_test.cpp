// Downloads into folders the agent does not control, through the real binary: names beside
// a target that another process planted (links out of the folder, hard links, FIFOs,
// devices) are never followed, written through, waited on or taken over, and no file
// outside the target folder is ever opened for writing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Two chunks: the first is journalled (a temporary journal is written and renamed), the
// second completes the file.
constexpr std::uint64_t PLANTED_CASE_BYTES = 8 * MiB + 1;

// What another process put under one of the agent's names beside the target, given the
// path it planted at and a file of the user's outside the folder.
struct PlantedThing {
  const char* what;
  void (*plant)(const fs::path& at, const fs::path& outside_file);
};
const PlantedThing PLANTED_THINGS[] = {
    {"a symbolic link out of the folder",
     [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
    {"a hard link to a file outside",
     [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); }},
    {"a FIFO",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    {"a symbolic link to /dev/zero",
     [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
};
// The partial file, the journal, the journal being written.
const char* const PLANTED_SUFFIXES[] = {".qvpart", ".qvpart.json", ".qvpart.json.tmp"};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(DownloadFolders, NamesPlantedBesideATargetAreNeverFollowedWaitedOnOrTakenOver) {
  FakeCloud cloud;
  TempDir home;
  TempDir downloads;
  TempDir outside;  // the user's other files
  AgentProcess agent(AgentLaunch{{}, {{"HOME", home.str()}}, {}});
  agent.wait_ready();
  ProtocolClient client(agent.socket_path());
  client.hello();

  const std::string bytes = pattern_bytes(PLANTED_CASE_BYTES, 71);
  const std::string url = cloud.add_file("planted.bin", bytes);
  // A file outside the folder, as long as the download: a partial file that leads to it
  // passes every length check.
  const std::string outside_bytes = pattern_bytes(PLANTED_CASE_BYTES, 72);
  const std::string outside_digest = sha256_hex(outside_bytes);

  int n = 0;
  for (const std::string suffix : PLANTED_SUFFIXES) {
    for (const PlantedThing& planted : PLANTED_THINGS) {
      const std::string job_id = "dl-" + std::to_string(++n);
      SCOPED_TRACE(job_id + ": " + planted.what + " at {name}" + suffix);
      const fs::path folder = downloads.path() / ("case-" + std::to_string(n));
      fs::create_directory(folder);
      const fs::path target = folder / "file.bin";
      const fs::path victim = outside.path() / ("victim-" + std::to_string(n));
      std::ofstream(victim, std::ios::binary) << outside_bytes;
      planted.plant(target.string() + suffix, victim);
      if (suffix == ".qvpart") {
        // A journal that names chunk 0 of the very object as done: only the partial file's
        // own nature tells it apart from a real leftover.
        std::ofstream(target.string() + ".qvpart.json", std::ios::binary)
            << R"({"v":1,"size":)" << PLANTED_CASE_BYTES << R"(,"chunkSize":8388608,"etag":)"
            << json(cloud.etag_of("planted.bin")).dump()
            << R"(,"contentVersion":null,"done":[[0,0]]})";
      }
      const std::set<std::string> outside_before = names_in(outside.path());

      const json entry{
          {"id", "f"}, {"url", url}, {"size", PLANTED_CASE_BYTES}, {"relativePath", "file.bin"}};
      json started = client.request(
          "downloadStart",
          {{"targetDir", folder.string()}, {"connections", 1}, {"files", json::array({entry})}});
      ASSERT_TRUE(started.is_object() && started.value("ok", false)) << started.dump();
      ASSERT_EQ(started["result"]["jobId"], job_id);
      std::optional<json> file_event;
      std::optional<json> job_event;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!job_event && std::chrono::steady_clock::now() < deadline) {
        auto event = client.next_any_event(1s);
        if (!event) continue;
        const json& data = (*event)["data"];
        if (!data.is_object() || data.value("jobId", "") != job_id) continue;
        if ((*event)["event"] == "downloadFile") file_event = data;
        if ((*event)["event"] == "downloadJob") job_event = data;
      }
      if (!job_event || !file_event) {
        ADD_FAILURE() << "the job did not end";
        continue;
      }
      EXPECT_EQ(*file_event, json({{"id", "f"},
                                   {"jobId", job_id},
                                   {"path", "file.bin"},
                                   {"resumedBytes", 0},
                                   {"state", "done"}}));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      std::error_code no_file;
      EXPECT_EQ(fs::hard_link_count(target, no_file), 1u);
      EXPECT_EQ(sha256_file(target), sha256_hex(bytes));
      // Nothing outside was written, created or removed, and nothing is left beside the
      // target: what was planted went with the agent's own names.
      EXPECT_EQ(sha256_file(victim), outside_digest);
      EXPECT_EQ(names_in(outside.path()), outside_before);
      EXPECT_EQ(names_in(folder), std::set<std::string>{"file.bin"});
    }
  }
  EXPECT_EQ(::kill(agent.pid(), 0), 0) << "the agent died";
}

}  // namespace
}  // namespace qvrn::test
