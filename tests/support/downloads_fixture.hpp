// The fixture of the download tests against the real binary: an agent in a fresh home, a
// client that said hello, the fake cloud that serves the files, a target folder, and the
// requests, waits and checks those tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {

// A file a test serves: its id (also its name on the cloud), bytes and relative path.
struct Served {
  std::string id;
  std::string bytes;
  std::string relative_path;
};

class Downloads : public ::testing::Test {
 protected:
  // The chunk size the agent plans for every file of these tests.
  static constexpr std::uint64_t CHUNK = 8 * MiB;

  Downloads() { launch(); }

  void launch();
  void kill_agent();

  // Serves `bytes` under the id's name and returns the file entry of a request.
  nlohmann::json serve(const Served& file);
  nlohmann::json entries(const std::vector<Served>& files);

  // The result of a request that must succeed.
  nlohmann::json ok(const std::string& method, nlohmann::json params);
  nlohmann::json error_of(const std::string& method, nlohmann::json params);
  nlohmann::json start(nlohmann::json files, nlohmann::json extra = nlohmann::json::object());
  void set_download_limit(std::uint64_t bytes_per_sec);

  // Every event up to and including `stop`; fails the test when it does not come in time.
  std::vector<nlohmann::json> events_until(const std::function<bool(const nlohmann::json&)>& stop,
                                           std::chrono::seconds timeout = std::chrono::seconds(60));
  std::vector<nlohmann::json> until_job_ends(const std::string& job_id);
  static std::vector<nlohmann::json> named(const std::vector<nlohmann::json>& events,
                                           const std::string& name);
  static std::map<std::string, nlohmann::json> files_by_id(
      const std::vector<nlohmann::json>& events);

  std::filesystem::path target(const std::string& relative) const;
  void expect_bytes(const std::string& relative, const std::string& bytes) const;
  // The chunks the journal beside `relative` lists as done (empty without a journal).
  std::set<std::uint64_t> journalled_chunks(const std::string& relative) const;
  bool any_journal(const std::vector<Served>& files) const;
  // Waits until one of the files has a chunk in its journal.
  void wait_for_a_journalled_chunk(const std::vector<Served>& files) const;
  // The ranges asked for a file from the `from`-th logged request on.
  std::vector<std::string> ranges_since(std::size_t from, const std::string& id) const;
  // After a resume: the file was probed, asked only for chunks the journal did not hold,
  // and reports those chunks as resumed bytes.
  void expect_resumed_from(const Served& file, const std::set<std::uint64_t>& done,
                           std::size_t log_mark, const nlohmann::json& file_event) const;
  std::vector<Served> large_files(int n, const std::string& stem);

  FakeCloud cloud_;
  TempDir home_;
  TempDir target_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ProtocolClient> client_;
};

}  // namespace qvrn::test
