// The upload journal folder as another process may leave it, through the real binary:
// whatever is planted under a journal's names (a FIFO, a link to /dev/zero or to a file of
// the user's, a hard link, a huge sparse file) never freezes the agent, never makes it
// swell, and is never written through, truncated or waited on, neither when journals are
// listed nor while an upload runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_memory.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Far more than the agent needs to answer, and to hold.
constexpr auto PLANTED_ANSWER_BOUND = 5s;
constexpr std::uint64_t PLANTED_MEMORY_BOUND_KIB = 256 * 1024;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `call` while watching the agent: when its resident memory passes the bound, or the
// call has not returned within the answer bound, the agent is killed (so that the call
// returns) and the result is false, as it is when the call throws.
bool within_bounds(pid_t pid, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::atomic<bool> breached{false};
  std::jthread watch([&] {
    const auto deadline = std::chrono::steady_clock::now() + PLANTED_ANSWER_BOUND;
    while (!done.load()) {
      if (std::chrono::steady_clock::now() > deadline ||
          resident_kib(pid).value_or(0) > PLANTED_MEMORY_BOUND_KIB) {
        breached = true;
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  {
    struct Done {
      std::atomic<bool>& done;
      ~Done() { done = true; }
    } finished{done};
    try {
      call();
    } catch (const std::exception& e) {  // a client helper on a dead agent's answers
      ADD_FAILURE() << e.what();
      breached = true;
    }
  }
  watch.join();
  return !breached.load();
}

void plant_fifo(const fs::path& at) {
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
}

// A paused upload's journal file replaced by what another process put there: listing and
// resuming every upload, pausing that one, and a new client's hello are all answered at
// once, the journal is reported unreadable, and the agent stays small.
TEST_F(UploadAgent, PlantedJournalFilesNeverFreezeOrSwellTheAgent) {
  const struct {
    const char* what;
    const char* suffix;
    std::function<void(const fs::path&)> plant;
    std::string why;
  } cases[] = {
      {"a FIFO as the header", ".json", plant_fifo, "not a regular file with one link"},
      {"the header a link to /dev/zero", ".json",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "not a regular file with one link"},
      {"the part file a link to /dev/zero", ".parts",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "not a regular file with one link"},
      {"a FIFO as the part file", ".parts", plant_fifo, "not a regular file with one link"},
      {"a sparse part file of 1 GiB", ".parts",
       [](const fs::path& at) {
         std::ofstream(at, std::ios::binary).flush();
         fs::resize_file(at, 1024 * MiB);
       },
       std::to_string(1024 * MiB) + " bytes, more than any journal holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = agent->process().pid();
    const std::string id =
        start_upload(make_file("planted-" + std::to_string(files) + ".bin", 16 * KiB))["uploadId"];
    ASSERT_TRUE(client->request("pauseUpload", {{"uploadId", id}})["ok"].get<bool>());
    ASSERT_FALSE(events_until(id, "paused").empty());
    const fs::path at = journals() / (id + c.suffix);
    fs::remove(at);
    c.plant(at);

    const std::string unreadable = id + c.suffix + ": " + c.why;
    std::vector<json> answers;
    const bool bounded = within_bounds(pid, [&] {
      answers = client->requests_together(
          {{"listUploads", nullptr}, {"resumeAll", nullptr}, {"pauseUpload", {{"uploadId", id}}}});
      agent->greeted_client();
    });
    EXPECT_TRUE(bounded) << "the agent froze or swelled";
    EXPECT_LT(peak_resident_kib(pid).value_or(0), PLANTED_MEMORY_BOUND_KIB);
    if (!bounded) {  // a new agent for the next case, without what froze this one
      fs::remove(at);
      start();
      continue;
    }
    ASSERT_EQ(answers.size(), 3u);
    for (const json& entry : answers[0]["result"]["uploads"]) EXPECT_NE(entry["uploadId"], id);
    for (const json& entry : answers[1]["result"]["uploads"]) EXPECT_NE(entry["uploadId"], id);
    EXPECT_EQ(error_of(answers[2]),
              json({{"code", "uploadUnavailable"},
                    {"message", "the upload journal is unreadable: " + unreadable}}));
    EXPECT_TRUE(
        agent->process().wait_for_log("upload journal " + id + " unreadable: " + unreadable));
    // What was planted is left as it is (and then taken away, for the next case).
    EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    fs::remove(at);
  }
}

// Names planted beside a running upload's journal: a pause rewrites the header into a file
// of its own however its temporary name was taken, and a confirmed part is never appended
// through the part file's name; either ends the run ("paused" or "failed") at once, and no
// file of the user's is touched.
TEST_F(UploadAgent, NamesPlantedBesideARunningUploadAreNeverWrittenThroughOrWaitedOn) {
  enum class Then { Pause, PartConfirmed };
  const struct {
    const char* what;
    const char* suffix;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    Then then;
    std::string final;
  } cases[] = {
      {"a link to a file of the user's", ".json.tmp",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }, Then::Pause,
       "paused"},
      {"a hard link to a file of the user's", ".json.tmp",
       [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); }, Then::Pause,
       "paused"},
      {"a FIFO", ".json.tmp", [](const fs::path& at, const fs::path&) { plant_fifo(at); },
       Then::Pause, "paused"},
      {"a FIFO", ".parts", [](const fs::path& at, const fs::path&) { plant_fifo(at); }, Then::Pause,
       "paused"},
      {"a link to a file of the user's", ".parts",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); },
       Then::PartConfirmed, "failed"},
      {"a hard link to a file of the user's", ".parts",
       [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); },
       Then::PartConfirmed, "failed"},
      {"a FIFO", ".parts", [](const fs::path& at, const fs::path&) { plant_fifo(at); },
       Then::PartConfirmed, "failed"},
  };
  const auto puts_reach = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cloud.puts_in_flight() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return cloud.puts_in_flight() == n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at {id}" + c.suffix + ", then " +
                 (c.then == Then::Pause ? "a pause" : "a confirmed part"));
    ASSERT_TRUE(puts_reach(0));  // a PUT that an earlier pause cut short has ended
    // The one part's PUT waits until released: the run is under way, its headers written.
    cloud.hold_puts_until(2, 10min);
    const std::string id =
        start_upload(make_file("running-" + std::to_string(files) + ".bin", 16 * KiB))["uploadId"];
    ASSERT_TRUE(puts_reach(1));
    const fs::path outside = dir.path() / ("users-own-" + std::to_string(files) + ".txt");
    std::ofstream(outside, std::ios::binary) << "the user's own file";
    const fs::path at = journals() / (id + c.suffix);
    fs::remove(at);
    c.plant(at, outside);

    if (c.then == Then::Pause) {
      ASSERT_TRUE(client->request("pauseUpload", {{"uploadId", id}})["ok"].get<bool>());
    } else {
      cloud.release_puts();
    }
    const auto events = events_until(id, c.final, 10s);
    cloud.release_puts();
    if (c.then == Then::PartConfirmed && !events.empty()) {
      EXPECT_EQ(events.back()["data"]["error"],
                json({{"code", "journalFailed"},
                      {"message", "part 1 sent but not recorded: " + id +
                                      ".parts: not a regular file with one link"},
                      {"resumable", true}}));
    }
    EXPECT_EQ(text_of(outside), "the user's own file");
    const fs::path header = journals() / (id + ".json");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(header)));
    std::error_code missing;
    EXPECT_EQ(fs::hard_link_count(header, missing), 1u);
    // Only a pause whose part file was the agent's own could record itself.
    const json recorded = json::parse(text_of(header), nullptr, false);
    EXPECT_EQ(recorded.is_object() && recorded.value("paused", false),
              std::string(c.suffix) == ".json.tmp");
  }
}

}  // namespace
}  // namespace qvrn::test
