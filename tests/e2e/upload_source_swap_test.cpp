// An upload whose source is replaced while it runs, through the real binary: a FIFO put in
// the file's place (nobody ever writes to it) ends the upload as "sourceChanged" instead of
// holding a worker in open for ever, and a pause or cancel meanwhile ends it promptly,
// even while the object store holds a PUT unanswered.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class SourceSwap : public UploadAgent {
 protected:
  // Starts a two-part upload of a new file `name` whose first PUT the store holds for
  // `stall`, and puts a FIFO in the source's place once that part is being read.
  std::string start_and_swap(const std::string& name, std::chrono::milliseconds stall) {
    const fs::path source = make_file(name, 2 * PART);
    cloud.script("put", {Fault::stall(stall)}, 1);
    const std::string id = start_upload(source)["uploadId"];
    wait_bytes(id);
    const fs::path fifo = dir.path() / (name + ".fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::rename(fifo, source);
    return id;
  }
};

TEST_F(SourceSwap, AFifoInTheSourcesPlaceEndsTheUploadAsSourceChanged) {
  const std::string id = start_and_swap("swapped.bin", 3s);
  const auto events = events_until(id, "failed", 20s);
  ASSERT_FALSE(events.empty());
  const json& failed = events.back()["data"];
  EXPECT_EQ(
      failed["error"],
      json({{"code", "sourceChanged"},
            {"message", "the file changed while it was uploading — cancel and upload it again"},
            {"resumable", false}}));
  EXPECT_EQ(listed(id)["state"], "interrupted");
  EXPECT_EQ(recorded(id), std::set<std::uint32_t>{1});  // the part read before the swap counts
}

TEST_F(SourceSwap, PauseOrCancelWhileThePutIsHeldEndsPromptly) {
  const struct {
    std::string method;
    std::string final;
  } cases[] = {{"pauseUpload", "paused"}, {"cancelUpload", "cancelled"}};
  for (const auto& c : cases) {
    // Held for a minute, unless the stop ends the PUT: the stop reaches it within about a
    // second, and the upload's ending (a journal write) follows.
    const std::string id = start_and_swap(c.method + ".bin", 60s);
    const auto asked = std::chrono::steady_clock::now();
    auto answer = client->request(c.method, {{"uploadId", id}});
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    EXPECT_FALSE(events_until(id, c.final, 30s).empty()) << c.method;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << c.method;
  }
}

}  // namespace
}  // namespace qvrn::test
