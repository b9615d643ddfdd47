// qvrnctl on a pseudo-terminal, end to end: bars redrawn in place, stalled and parked
// transfers, and Ctrl-C pausing what the command started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/qvrnctl_fixture.hpp"
#include "support/qvrnctl_process.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first GET sends a piece of the body and then nothing, and every GET that takes over
// what is left stalls before its answer: once no byte has come for a while the bar says
// "stalled" and shows no rate or ETA, rather than a rate that falls.
TEST_F(Qvrnctl, AStalledBarSaysStalledWithoutARateOrETA) {
  // One entry that stalls after 1 MiB, then `resize` adds 31 more to make 32, so that retries keep
  // hitting a stall. Each lasts 120 s, well beyond the 30 s the test waits for the word.
  std::vector<Fault> stalls{Fault::stall(120s, 1 * MiB)};
  stalls.resize(32, Fault::stall(120s));
  cloud.script("get", stalls);
  const std::string url = cloud.add_file("stuck.bin", pattern_bytes(4 * MiB, 8));
  const fs::path manifest = dir.path() / "stuck.json";
  // The temporary stream is closed at the end of this statement, so the manifest is completely
  // written before qvrnctl starts and reads it.
  std::ofstream(manifest) << json::array(
      {{{"url", url}, {"size", 4 * MiB}, {"relativePath", "stuck.bin"}}});
  Ctl download({"download", "--to", dir.str(), "--manifest", manifest.string()}, env(), "",
               winsize{30, 100, 0, 0});
  ASSERT_TRUE(download.wait_for("stalled", 30s));
  download.interrupt();
  auto result = download.finish();
  // 130 is the shell convention for a command ended by Ctrl-C: 128 plus SIGINT, which is 2.
  EXPECT_EQ(result.code, 130) << result.err;
  const std::string& screen = result.out;
  // The screen text holds each redraw one after another; searching from the end picks the last
  // stalled line.
  const auto at = screen.rfind("stalled");
  ASSERT_NE(at, std::string::npos);
  // If no newline comes before the match, `rfind` gives npos and adding 1 wraps to 0, the start of
  // the text. If none follows it, the count is too large and `substr` stops at the end.
  const auto line_start = screen.rfind('\n', at);
  const std::string line = screen.substr(line_start + 1, screen.find('\n', at) - line_start - 1);
  EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
  EXPECT_EQ(line.find("/s"), std::string::npos) << line;
}

TEST_F(Qvrnctl, CtrlCPausesTheUploadItStartedAndExits130) {
  sign_in();
  // At 1 MiB/s the 12 MiB file needs about 12 seconds, so the interrupt arrives while the upload
  // is still under way.
  ASSERT_EQ(run({"limit", "--up", "1M"}).code, 0);
  const fs::path file = make_file("slow.bin", 12 * MiB);
  Ctl upload({"upload", file.string(), "--project", PROJECT}, env());
  // Interrupting earlier could hit the command before it has started an upload, and then there
  // would be nothing to pause.
  ASSERT_TRUE(upload.wait_for("started"));
  upload.interrupt();
  auto result = upload.finish();
  EXPECT_EQ(result.code, 130) << result.out << result.err;
  const auto at = result.err.find("interrupted: paused ");
  ASSERT_NE(at, std::string::npos) << result.err;
  // The prefix is 20 characters long and the id ends at the semicolon. With "interrupted: paused
  // dl-1; go on" at offset 0, the semicolon is at 24 and 24 - 0 - 20 leaves the 4 characters of
  // "dl-1".
  const std::string id = result.err.substr(at + 20, result.err.find(';', at) - at - 20);

  // The command may exit before the upload has settled in its paused state, so the state is polled
  // for up to 20 seconds.
  const auto deadline = Clock::now() + 20s;
  while (upload_state(id) != "paused" && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(upload_state(id), "paused");

  // This client connects before the resume, so the completion event cannot be sent before anyone
  // here is listening.
  auto client = agent.greeted_client();
  ASSERT_EQ(run({"limit", "--up", "0"}).code, 0);
  auto resume = run({"resume", id});
  EXPECT_EQ(resume.code, 0) << resume.err;
  std::optional<json> done;
  // Other upload states are skipped. The 20 seconds apply to each wait, not to the whole loop, and
  // a wait that yields no event leaves `done` empty for the assertion below.
  while (auto event = client->next_event("uploadState", 20s)) {
    if ((*event)["data"]["state"] == "completed") {
      done = event;
      break;
    }
  }
  ASSERT_TRUE(done.has_value());
  // Equal hashes show that no part was lost, repeated or misplaced across the pause and the
  // resume.
  EXPECT_EQ(sha256_file(cloud.uploads().at(0).assembled), sha256_file(file));
}

TEST_F(Qvrnctl, CtrlCPausesTheDownloadJobItStartedAndExits130) {
  // The same margin as in the upload test: about 12 seconds of transfer, so the job cannot finish
  // before the interrupt.
  ASSERT_EQ(run({"limit", "--down", "1M"}).code, 0);
  const std::string bytes = pattern_bytes(12 * MiB, 5);
  const std::string url = cloud.add_file("big.bin", bytes);
  Ctl download({"download", "--to", dir.str(), url}, env());
  ASSERT_TRUE(download.wait_for("started"));
  download.interrupt();
  auto result = download.finish();
  EXPECT_EQ(result.code, 130) << result.out << result.err;
  // The job id can be written out because this is the first download job of the test.
  EXPECT_NE(result.err.find("interrupted: paused dl-1; go on with: qvrnctl resume dl-1"),
            std::string::npos)
      << result.err;

  auto client = agent.greeted_client();
  const auto deadline = Clock::now() + 20s;
  std::string state;
  while (state != "paused" && Clock::now() < deadline) {
    state = client->request("downloadStatus", {{"jobId", "dl-1"}})["result"]["state"];
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state, "paused");
  ASSERT_EQ(run({"limit", "--down", "0"}).code, 0);
  EXPECT_EQ(run({"resume", "dl-1"}).code, 0);
  // Only one `downloadJob` event is read here, unlike the loop in the upload test, so the event
  // returned has to be the final one.
  auto job = client->next_event("downloadJob", 30s);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["data"]["state"], "done");
  EXPECT_EQ(sha256_file(dir.path() / "big.bin"), sha256_hex(bytes));
}

TEST_F(Qvrnctl, ProgressBarsAreRedrawnInPlaceOnATerminal) {
  sign_in();
  // At 6 MiB/s the 12 MiB take about two seconds, which leaves time for several redraws with a
  // rate and an ETA.
  ASSERT_EQ(run({"limit", "--up", "6M"}).code, 0);
  const fs::path file = make_file("bars.bin", 12 * MiB);
  Ctl upload({"upload", file.string(), "--project", PROJECT}, env(), "", winsize{30, 100, 0, 0});
  auto result = upload.finish();
  EXPECT_EQ(result.code, 0) << result.out;
  const std::string& screen = result.out;
  // Carriage return, cursor up two lines, then erase to the end of the screen: the file's bar and
  // the total line are replaced rather than printed again below.
  EXPECT_NE(screen.find("\r\x1b[2A\x1b[J"), std::string::npos) << "two lines redrawn in place";
  EXPECT_NE(screen.find("bars.bin "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" [#"), std::string::npos) << "a bar with some of it filled";
  EXPECT_NE(screen.find("MiB/s"), std::string::npos);
  EXPECT_NE(screen.find("ETA "), std::string::npos);
  EXPECT_NE(screen.find("uploading"), std::string::npos);
  EXPECT_NE(screen.find("total 1/1 uploads"), std::string::npos)
      << testing::PrintToString(screen.substr(screen.size() > 1500 ? screen.size() - 1500 : 0));
  EXPECT_NE(screen.find("all done"), std::string::npos);
  EXPECT_NE(screen.find("(bars.bin): completed"), std::string::npos) << "a note above the bars";
  // Visits each newline in the output; `++at` steps past the one just checked, or `find` would
  // return it for ever.
  for (std::size_t at = 0; (at = screen.find('\n', at)) != std::string::npos; ++at) {
    const auto start = screen.rfind('\n', at - 1);
    // The line length is the distance from just after the previous newline: newlines at 40 and 141
    // give 141 - 41 = 100. The terminal has 100 columns, and the extra 32 leave room for bytes
    // that take no column, such as the escape sequences.
    EXPECT_LT(at - (start == std::string::npos ? 0 : start + 1), 100u + 32) << "fits the width";
  }
}

TEST_F(Qvrnctl, ParkedTransfersSayTheyWaitForTheNetwork) {
  // A loopback port nobody listens on: the agent finds the host unreachable and parks.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initialiser, which makes `bind` choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Reads back the port that was chosen; this has to happen while the socket is still open.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/files/gone.bin";
  const fs::path manifest = dir.path() / "parked.json";
  // The manifest states the size, so the job can start without first asking the unreachable host
  // for it.
  std::ofstream(manifest) << json::array(
      {{{"url", url}, {"size", 4 * MiB}, {"relativePath", "gone.bin"}}});
  Ctl download({"download", "--to", dir.str(), "--manifest", manifest.string()}, env(), "",
               winsize{30, 100, 0, 0});
  EXPECT_TRUE(download.wait_for("network: offline, transfers wait for it"));
  EXPECT_TRUE(download.wait_for("waiting for the network"));
  // Nothing will ever answer on that port, so the command is ended by an interrupt instead of
  // being left to finish.
  download.interrupt();
  EXPECT_EQ(download.finish().code, 130);
}

}  // namespace
}  // namespace qvrn::test
