// Downloads into folders the agent does not control, through the real binary: names beside
// a target that another process planted (links out of the folder, hard links, FIFOs,
// devices) are never followed, written through, waited on or taken over; a folder flipped
// to a link out of the download folder never gets a folder made outside it; a download
// folder swapped for a link mid-job sends no file through the link; and no file outside
// the target folder is ever opened for writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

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

// The files of one job as they left it, by id, and the job's end, read until it ends or
// `patience` runs out.
struct JobOutcome {
  std::map<std::string, json> files;  // downloadFile data by file id
  std::optional<json> job;            // downloadJob data
};
JobOutcome wait_for_job(ProtocolClient& client, const std::string& job_id,
                        std::chrono::seconds patience = 60s) {
  JobOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!outcome.job && std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_any_event(1s);
    if (!event) continue;
    const json& data = (*event)["data"];
    if (!data.is_object() || data.value("jobId", "") != job_id) continue;
    if ((*event)["event"] == "downloadFile") outcome.files[data["id"]] = data;
    if ((*event)["event"] == "downloadJob") outcome.job = data;
  }
  return outcome;
}

// Every folder and file below `folder`, as paths relative to it.
std::set<std::string> tree_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).string());
  return names;
}

// A folder `d0` inside the download folder that another process keeps swapping, in one
// step (RENAME_EXCHANGE), with a link `d0.flip` to a folder outside, while the job makes a
// folder below it for each file. A file may land in the real folder, under whichever name
// it has at the time, or be refused; no folder ever appears outside.
TEST(DownloadFolders, AFolderFlippedToALinkOutsideNeverGetsAFolderMadeOutside) {
  constexpr int FILES = 200;
  FakeCloud cloud;
  TempDir home;
  TempDir downloads;
  TempDir outside;
  AgentProcess agent(AgentLaunch{{}, {{"HOME", home.str()}}, {}});
  agent.wait_ready();
  ProtocolClient client(agent.socket_path());
  client.hello();

  fs::create_directory(downloads.path() / "d0");
  fs::create_directory_symlink(outside.path(), downloads.path() / "d0.flip");
  json files = json::array();
  for (int i = 0; i < FILES; ++i) {
    const std::string id = "f" + std::to_string(i);
    files.push_back({{"id", id},
                     {"url", cloud.add_file(id, "x")},
                     {"size", 1},
                     {"relativePath", "d0/b" + std::to_string(i) + "/f.bin"}});
  }
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const int folder = ::open(downloads.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < bound)
      ::renameat2(folder, "d0", folder, "d0.flip", RENAME_EXCHANGE);
    ::close(folder);
  });
  json started = client.request(
      "downloadStart",
      {{"targetDir", downloads.str()}, {"connections", 6}, {"files", std::move(files)}});
  const JobOutcome outcome =
      started.value("ok", false) ? wait_for_job(client, "dl-1") : JobOutcome{};
  stop = true;
  flipper.join();
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(outcome.job.has_value()) << "the job did not end";

  EXPECT_EQ(tree_of(outside.path()), std::set<std::string>{}) << "folders were made outside";
  const fs::path real = fs::is_symlink(downloads.path() / "d0") ? downloads.path() / "d0.flip"
                                                                : downloads.path() / "d0";
  int done = 0;
  for (int i = 0; i < FILES; ++i) {
    const std::string id = "f" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_TRUE(outcome.files.contains(id));
    const json& file = outcome.files.at(id);
    if (file["state"] == "done") {
      ++done;
      EXPECT_TRUE(fs::is_regular_file(real / ("b" + std::to_string(i)) / "f.bin"));
    } else {
      EXPECT_EQ(file.value("error", json::object()).value("code", ""), "pathRefused")
          << file.dump();
    }
  }
  EXPECT_EQ(outcome.job->value("filesDone", -1), done);
  EXPECT_EQ(::kill(agent.pid(), 0), 0) << "the agent died";
}

// What becomes of the download folder (or a folder above it) between a job's first file
// and its next ones, and where those then land: nowhere when its path now leads through
// a link that was not there when the job started; in the folder named now when it was
// removed or moved away (the agent makes it anew) or made anew; in the very folder when a
// new link leads back to it; and where the client's own link led from the start.
struct FolderChange {
  const char* what;
  const char* target_dir;  // relative to the test's folder
  void (*before_start)(const fs::path& base);
  void (*after_first)(const fs::path& base);
  const char* later_land_in;  // relative to the test's folder; nullptr: refused
};
const FolderChange FOLDER_CHANGES[] = {
    {"the download folder moved away and replaced by a link to another folder", "T",
     [](const fs::path&) {},
     [](const fs::path& base) {
       fs::rename(base / "T", base / "T.away");
       fs::create_directory_symlink(base / "private", base / "T");
     },
     nullptr},
    {"a folder above it moved away and replaced by a link to another folder", "P/T",
     [](const fs::path&) {},
     [](const fs::path& base) {
       fs::rename(base / "P", base / "P.away");
       fs::create_directory(base / "private" / "T");
       fs::create_directory_symlink(base / "private", base / "P");
     },
     nullptr},
    {"the download folder removed and made anew", "T", [](const fs::path&) {},
     [](const fs::path& base) {
       fs::remove_all(base / "T");
       fs::create_directory(base / "T");
     },
     "T"},
    {"the download folder moved away", "T", [](const fs::path&) {},
     [](const fs::path& base) { fs::rename(base / "T", base / "T.away"); }, "T"},
    {"the download folder moved away and replaced by a link to itself", "T", [](const fs::path&) {},
     [](const fs::path& base) {
       fs::rename(base / "T", base / "T.away");
       fs::create_directory_symlink(base / "T.away", base / "T");
     },
     "T.away"},
    {"a download folder that was a link from the start", "L",
     [](const fs::path& base) {
       fs::create_directory(base / "real");
       fs::create_directory_symlink(base / "real", base / "L");
     },
     [](const fs::path&) {}, "real"},
};

TEST(DownloadFolders, ADownloadFolderSwappedForALinkMidJobSendsNoFileThroughIt) {
  FakeCloud cloud;
  TempDir home;
  AgentProcess agent(AgentLaunch{{}, {{"HOME", home.str()}}, {}});
  agent.wait_ready();
  ProtocolClient client(agent.socket_path());
  client.hello();
  const std::string bytes = pattern_bytes(100 * KiB, 73);
  const std::string url = cloud.add_file("later.bin", bytes);
  const auto entry = [&](const std::string& id, const std::string& path) {
    return json{{"id", id}, {"url", url}, {"size", bytes.size()}, {"relativePath", path}};
  };
  // id -> relative path
  const std::vector<std::pair<std::string, std::string>> later = {
      {"a", "a.bin"}, {"b", "sub/b.bin"}, {"c", "c.bin"}};

  int n = 0;
  for (const FolderChange& c : FOLDER_CHANGES) {
    const std::string job_id = "dl-" + std::to_string(++n);
    SCOPED_TRACE(job_id + ": " + c.what);
    TempDir base;
    fs::create_directory(base.path() / "private");  // the user's, never the job's
    std::ofstream(base.path() / "private" / "mine.txt") << "mine";
    c.before_start(base.path());
    const fs::path target_dir = base.path() / c.target_dir;
    json started = client.request("downloadStart", {{"targetDir", target_dir.string()},
                                                    {"connections", 2},
                                                    {"more", true},
                                                    {"files", {entry("first", "first.bin")}}});
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_EQ(started["result"]["jobId"], job_id);
    auto first = client.next_event("downloadFile", 30s);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ((*first)["data"]["state"], "done") << first->dump();

    c.after_first(base.path());
    const std::set<std::string> private_before = tree_of(base.path() / "private");
    json files = json::array();
    for (const auto& [id, path] : later) files.push_back(entry(id, path));
    json added =
        client.request("downloadAdd", {{"jobId", job_id}, {"more", false}, {"files", files}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    const JobOutcome outcome = wait_for_job(client, job_id);
    ASSERT_TRUE(outcome.job.has_value()) << "the job did not end";

    EXPECT_EQ(tree_of(base.path() / "private"), private_before) << "a file went through a link";
    for (const auto& [id, path] : later) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(outcome.files.contains(id));
      const json& file = outcome.files.at(id);
      if (c.later_land_in == nullptr) {
        EXPECT_EQ(file.value("error", json::object()).value("code", ""), "pathRefused")
            << file.dump();
      } else {
        EXPECT_EQ(file["state"], "done") << file.dump();
        EXPECT_EQ(sha256_file(base.path() / c.later_land_in / path), sha256_hex(bytes));
      }
    }
    EXPECT_EQ((*outcome.job)["state"], c.later_land_in == nullptr ? "failed" : "done");
  }
  EXPECT_EQ(::kill(agent.pid(), 0), 0) << "the agent died";
}

}  // namespace
}  // namespace qvrn::test
