// downloadCancel with "discard" through the real binary, against the fake cloud: the
// partial files and journals the job wrote go once its fetches have stopped, and nothing
// else does: not a file someone else put under one of the agent's names, not files of
// no job, not the files the job finished. Without "discard" they all stay.
#include <filesystem>
#include <fstream>
#include <set>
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
constexpr std::uint64_t PLAN_CHUNK = 8 * MiB;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put_text(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// Every name in `folder`, with the job's subfolders' names behind a "/".
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).string());
  }
  return out;
}

class DownloadDiscard : public ::testing::Test {
 protected:
  DownloadDiscard() {
    agent_ = std::make_unique<AgentProcess>(AgentLaunch{{}, {{"HOME", home_.str()}}, {}});
    agent_->wait_ready();
    client_ = std::make_unique<ProtocolClient>(agent_->socket_path());
    client_->hello();
  }

  json reply(const std::string& method, json params) {
    return client_->request(method, std::move(params));
  }
  json ok(const std::string& method, json params) {
    json answer = reply(method, std::move(params));
    EXPECT_TRUE(answer.value("ok", false)) << method << ": " << answer.dump();
    return answer.contains("result") ? answer["result"] : json();
  }
  json event_where(const std::function<bool(const json&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = client_->next_any_event(1s);
      if (event && wanted(*event)) return (*event)["data"];
    }
    ADD_FAILURE() << "the awaited event did not come";
    return json();
  }
  json job_end(const std::string& job_id) {
    return event_where(
        [&](const json& e) { return e["event"] == "downloadJob" && e["data"]["jobId"] == job_id; });
  }
  // Polls until the journal beside `target` lists chunk 0.
  static void wait_for_first_chunk(const fs::path& target) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json journal =
          json::parse(text_of(target.string() + ".qvpart.json"), nullptr, false, true);
      if (journal.is_object() && !journal["done"].empty()) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no chunk of " << target << " was journalled";
  }

  FakeCloud cloud_;
  TempDir home_;
  TempDir downloads_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ProtocolClient> client_;
};

// A job of one small file that lands and two large ones whose second and third chunks
// stall, so that each is cancelled with its first chunk journalled. Before the job starts,
// files of no job sit under the agent's names; while it runs, someone moves the partial
// file of one large file away and puts a file of their own under its name.
TEST_F(DownloadDiscard, RemovesExactlyTheJobsOwnPartialFilesAndJournals) {
  struct Case {
    const char* name;
    bool paused_first;         // the job is paused before the cancel
    bool discard_with_cancel;  // else a plain cancel, then a cancel with discard of the ended job
  };
  const Case cases[] = {{"discard with the cancel", false, true},
                        {"discard after a plain cancel", false, false},
                        {"discard with the cancel of a paused job", true, true}};
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = "dl-" + std::to_string(++job);
    const fs::path dir = downloads_.path() / std::to_string(job);
    fs::create_directories(dir / "sub");
    put_text(dir / "stranger.bin.qvpart", "not the agent's");
    put_text(dir / "stranger.bin.qvpart.json", "{}");
    const std::string small = pattern_bytes(4 * KiB, 3);
    const std::string large = pattern_bytes(2 * PLAN_CHUNK + 1 * MiB, 5);
    const std::string tag = std::to_string(job);
    json files = json::array();
    for (const auto& [id, bytes, path] :
         {std::tuple{"small" + tag, &small, std::string("small.bin")},
          std::tuple{"big" + tag + "a", &large, std::string("big-a.bin")},
          std::tuple{"big" + tag + "b", &large, std::string("sub/big-b.bin")}}) {
      files.push_back({{"id", id},
                       {"url", cloud_.add_file(id, *bytes)},
                       {"size", bytes->size()},
                       {"relativePath", path}});
    }
    for (std::uint64_t start : {PLAN_CHUNK, 2 * PLAN_CHUNK})
      cloud_.script("get", {Fault::stall(120s), Fault::stall(120s)}, start);
    ok("downloadStart", {{"targetDir", dir.string()}, {"files", files}, {"connections", 6}});
    event_where(
        [](const json& e) { return e["event"] == "downloadFile" && e["data"]["state"] == "done"; });
    wait_for_first_chunk(dir / "big-a.bin");
    wait_for_first_chunk(dir / "sub/big-b.bin");
    fs::rename(dir / "sub/big-b.bin.qvpart", dir / "sub/moved-away");
    put_text(dir / "sub/big-b.bin.qvpart", "planted");

    if (c.paused_first) {
      ok("downloadPause", {{"jobId", job_id}});
      event_where([](const json& e) {
        return e["event"] == "downloadState" && e["data"]["state"] == "paused";
      });
    }
    const json params = c.discard_with_cancel ? json{{"jobId", job_id}, {"discard", true}}
                                              : json{{"jobId", job_id}};
    ok("downloadCancel", params);
    const json end = job_end(job_id);
    EXPECT_EQ(end["state"], "cancelled");
    EXPECT_EQ(end["filesCancelled"], 2);
    const std::set<std::string> untouched{"small.bin", "stranger.bin.qvpart",
                                          "stranger.bin.qvpart.json", "sub/moved-away",
                                          "sub/big-b.bin.qvpart"};
    std::set<std::string> left = untouched;
    if (c.discard_with_cancel) {
      EXPECT_EQ(end["discarded"], 3);
    } else {
      EXPECT_FALSE(end.contains("discarded")) << end.dump();
      for (const char* kept :
           {"big-a.bin.qvpart", "big-a.bin.qvpart.json", "sub/big-b.bin.qvpart.json"}) {
        left.insert(kept);
      }
      EXPECT_EQ(files_below(dir), left);
      EXPECT_EQ(ok("downloadCancel", {{"jobId", job_id}, {"discard", true}})["discarded"], 3);
      left = untouched;
    }
    EXPECT_EQ(files_below(dir), left);
    EXPECT_EQ(text_of(dir / "sub/big-b.bin.qvpart"), "planted");
    EXPECT_EQ(sha256_file(dir / "small.bin"), sha256_hex(small));
    // Nothing is left to discard, and the count stays what was removed.
    EXPECT_EQ(ok("downloadCancel", {{"jobId", job_id}, {"discard", true}})["discarded"], 3);
    EXPECT_EQ(ok("downloadStatus", {{"jobId", job_id}})["discarded"], 3);
    EXPECT_EQ(files_below(dir), untouched);
  }
}

// A later job resumes the partial file an earlier one left, and stalls; a discard of the
// earlier job leaves the files while the later one writes them, and removes them once it
// stopped.
TEST_F(DownloadDiscard, FilesOfATargetAnotherJobWritesNowStayUntilItStops) {
  const std::string large = pattern_bytes(2 * PLAN_CHUNK + 1 * MiB, 9);
  const std::string url = cloud_.add_file("shared", large);
  for (std::uint64_t start : {PLAN_CHUNK, 2 * PLAN_CHUNK})
    cloud_.script("get", {Fault::stall(120s), Fault::stall(120s)}, start);
  const auto start_job = [&](const std::string& id) {
    return ok("downloadStart", {{"targetDir", downloads_.str()},
                                {"connections", 6},
                                {"files",
                                 {{{"id", id},
                                   {"url", url},
                                   {"size", large.size()},
                                   {"relativePath", "shared.bin"}}}}})["jobId"]
        .get<std::string>();
  };
  const std::string first = start_job("first");
  wait_for_first_chunk(downloads_.path() / "shared.bin");
  ok("downloadCancel", {{"jobId", first}});
  job_end(first);
  const std::string second = start_job("second");
  // Its fetch holds the target once it took the first chunk over from the partial file.
  event_where([&](const json& e) {
    return e["event"] == "downloadProgress" && e["data"]["jobId"] == second &&
           e["data"]["bytesDone"] >= PLAN_CHUNK;
  });
  const std::set<std::string> kept{"shared.bin.qvpart", "shared.bin.qvpart.json"};

  EXPECT_EQ(ok("downloadCancel", {{"jobId", first}, {"discard", true}})["discarded"], 0);
  EXPECT_EQ(files_below(downloads_.path()), kept);
  ok("downloadCancel", {{"jobId", second}});
  job_end(second);
  EXPECT_EQ(ok("downloadCancel", {{"jobId", first}, {"discard", true}})["discarded"], 2);
  EXPECT_EQ(files_below(downloads_.path()), std::set<std::string>{});
}

TEST_F(DownloadDiscard, TheParameterIsABooleanAndAbsentOrNullMeansFalse) {
  const struct {
    json params;
    std::string code;
    std::string message;
  } cases[] = {
      {{{"jobId", "dl-9"}, {"discard", "yes"}},
       "invalidParams",
       "params.discard must be a boolean"},
      {{{"jobId", "dl-9"}, {"discard", 1}}, "invalidParams", "params.discard must be a boolean"},
      {{{"discard", "yes"}}, "invalidParams", "params.jobId must be a job id string"},
      {{{"jobId", "dl-9"}, {"discard", nullptr}}, "unknownJob", "no download job with that id"},
      {{{"jobId", "dl-9"}, {"discard", false}}, "unknownJob", "no download job with that id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply("downloadCancel", c.params)["error"],
              json({{"code", c.code}, {"message", c.message}}))
        << c.params.dump();
  }
}

}  // namespace
}  // namespace qvrn::test
