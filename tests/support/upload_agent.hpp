// The fixture of the upload tests against the real binary: an agent with a data folder that
// outlives it (so a test can kill it and start another), a client signed in as the owner of
// the fake cloud's uploads, source files, and the waits those tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"

namespace qvrn::test {

class UploadAgent : public ::testing::Test {
 protected:
  explicit UploadAgent(FakeCloudOptions options = {});

  // A new agent on the same data folder, and a client with the owner's session.
  void start();
  void set_session(const std::string& token, const std::string& origin);
  // A session without a device id: it names its user, but uploads cannot run under it.
  void set_session_without_device(const std::string& token, const std::string& origin);

  std::filesystem::path make_file(const std::string& name, std::uint64_t size);
  nlohmann::json start_upload(const std::filesystem::path& path, std::uint64_t concurrency = 1);
  void limit_uploads(std::uint64_t bytes_per_sec);

  // Sends the requests ({"method", "params"} each) in one write, so that the agent handles
  // them one after another before a task they start can run; returns their responses in
  // order. Events that arrive meanwhile are dropped.
  std::vector<nlohmann::json> requests_in_one_write(const std::vector<nlohmann::json>& calls);

  // Every event until uploadState `final` for `id` (inclusive); empty on time-out.
  std::vector<nlohmann::json> events_until(
      const std::string& id, const std::string& final,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until every upload of `ids` has reached uploadState `final`, in any order;
  // returns the data of those events by upload id.
  std::map<std::string, nlohmann::json> wait_all(
      std::set<std::string> ids, const std::string& final,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  static std::vector<std::string> states_of(const std::vector<nlohmann::json>& events,
                                            const std::string& id);
  // Waits for a progress event of `id` with bytes on the wire (the upload was initiated).
  void wait_bytes(const std::string& id);

  // Waits until the upload's journal records `parts` parts.
  bool wait_recorded(const std::string& id, std::size_t parts,
                     std::chrono::seconds timeout = std::chrono::seconds(20));
  // The part numbers the upload's journal records.
  std::set<std::uint32_t> recorded(const std::string& id);
  std::filesystem::path journals() const;

  // The entry of `listUploads` for `id`, or null.
  nlohmann::json listed(const std::string& id);
  std::string server_id(const std::string& upload_id);
  std::string assembled_sha(const std::string& server_id);
  static nlohmann::json error_of(const nlohmann::json& answer);

  TempDir dir;
  FakeCloud cloud;
  std::unique_ptr<RunningAgent> agent;
  std::unique_ptr<ProtocolClient> client;
  int files = 0;
  std::uint64_t next_request_id = 1000;
};

}  // namespace qvrn::test
