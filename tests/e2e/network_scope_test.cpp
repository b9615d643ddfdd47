// Which failures take the whole network down, through the real binary: a download from a
// host that refuses connections fails on its own while the live service keeps uploading;
// only when the service is gone too do transfers park, and they go on once it is back,
// even while the dead host stays dead.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hashing.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A loopback port that nothing listens on: connections to it are refused.
std::uint16_t refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

class NetworkScope : public UploadAgent {
 protected:
  // Starts a job of one file at a host that refuses connections.
  void download_from_dead_host() {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(refusing_port()) + "/files/unreachable.bin";
    json files = json::array(
        {{{"id", "dead"}, {"url", url}, {"size", 1000}, {"relativePath", "unreachable.bin"}}});
    auto started = client->request(
        "downloadStart", {{"targetDir", (dir.path() / "Downloads").string()}, {"files", files}});
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
  }

  // The digest of the completed upload the service recorded under `name`.
  std::string uploaded_sha(const std::string& name) {
    for (const UploadRecord& upload : cloud.uploads()) {
      if (upload.name == name) return assembled_sha(upload.id);
    }
    return "<not uploaded>";
  }

  std::string network_status() {
    return client->request("status")["result"]["network"].get<std::string>();
  }

  // Events until both the upload `id` completed and the dead host's file left its job.
  struct Ends {
    std::optional<json> upload;
    std::optional<json> download;
    std::vector<json> network_states;
  };
  Ends wait_for_both(const std::string& id, std::chrono::seconds timeout) {
    Ends ends;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((!ends.upload || !ends.download) && std::chrono::steady_clock::now() < deadline) {
      auto event = client->next_any_event(1s);
      if (!event) continue;
      const json& data = (*event)["data"];
      if ((*event)["event"] == "uploadState" && data["uploadId"] == id &&
          (data["state"] == "completed" || data["state"] == "failed")) {
        ends.upload = data;
      } else if ((*event)["event"] == "downloadFile" && data["id"] == "dead") {
        ends.download = data;
      } else if ((*event)["event"] == "networkState") {
        ends.network_states.push_back(data);
      }
    }
    return ends;
  }
};

TEST_F(NetworkScope, ADeadHostFailsItsOwnDownloadWhileTheUploadToTheLiveServiceGoesOn) {
  const fs::path source = make_file("live.bin", 3 * PART);
  limit_uploads(2 * MiB);  // about 7 s: the download's attempts end while parts still move
  const std::string id = start_upload(source)["uploadId"];
  wait_bytes(id);  // the service has answered

  download_from_dead_host();
  const Ends ends = wait_for_both(id, 60s);

  EXPECT_TRUE(ends.network_states.empty()) << ends.network_states.size();
  ASSERT_TRUE(ends.upload.has_value());
  EXPECT_EQ((*ends.upload)["state"], "completed") << ends.upload->dump();
  EXPECT_EQ(uploaded_sha("live.bin"), sha256_file(source));
  ASSERT_TRUE(ends.download.has_value());
  EXPECT_EQ((*ends.download)["state"], "failed");
  EXPECT_EQ((*ends.download)["error"]["code"], "network") << ends.download->dump();
  EXPECT_EQ(network_status(), "online");
}

TEST_F(NetworkScope, WithTheServiceGoneTooTransfersParkAndGoOnWhenTheServiceIsBack) {
  // The service answers once, then the network goes: the dead host's failure now finds
  // nothing reachable and parks everything.
  const std::string first = start_upload(make_file("first.bin", 1000))["uploadId"];
  events_until(first, "completed");
  cloud.go_offline();
  download_from_dead_host();
  auto offline = client->next_event("networkState", 20s);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ((*offline)["data"], json({{"online", false}}));
  EXPECT_EQ(network_status(), "offline");

  // An upload started meanwhile waits for the network instead of failing.
  const fs::path source = make_file("parked.bin", PART + 1000);
  const std::string id = start_upload(source)["uploadId"];
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cloud.requests("initiate").size(), 1u);  // only the first upload's

  // The service comes back; the dead host never does. The prober finds the service, the
  // network is back, the parked upload completes and the download fails on its own.
  cloud.go_online();
  const Ends ends = wait_for_both(id, 60s);
  ASSERT_FALSE(ends.network_states.empty());
  EXPECT_EQ(ends.network_states.front(), json({{"online", true}}));
  EXPECT_EQ(ends.network_states.size(), 1u);
  ASSERT_TRUE(ends.upload.has_value());
  EXPECT_EQ((*ends.upload)["state"], "completed") << ends.upload->dump();
  EXPECT_EQ(uploaded_sha("parked.bin"), sha256_file(source));
  ASSERT_TRUE(ends.download.has_value());
  EXPECT_EQ((*ends.download)["error"]["code"], "network") << ends.download->dump();
}

}  // namespace
}  // namespace qvrn::test
