#include "support/upload_agent.hpp"

#include <fstream>
#include <map>
#include <thread>

#include "support/hashing.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

UploadAgent::UploadAgent(FakeCloudOptions options) : cloud(std::move(options)) {
  start();
}

void UploadAgent::start() {
  client.reset();
  agent = std::make_unique<RunningAgent>(
      std::vector<std::string>{"--data-dir", (dir.path() / "data").string()});
  client = agent->greeted_client();
  set_session(TOKEN, cloud.origin());
}

void UploadAgent::set_session(const std::string& token, const std::string& origin) {
  auto set = client->request("setSession", {{"accessToken", token},
                                            {"refreshToken", "refresh-0123"},
                                            {"apiOrigin", origin},
                                            {"deviceId", cloud.options().device_id}});
  ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
}

void UploadAgent::set_session_without_device(const std::string& token, const std::string& origin) {
  auto set = client->request(
      "setSession",
      {{"accessToken", token}, {"refreshToken", "refresh-0123"}, {"apiOrigin", origin}});
  ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
}

fs::path UploadAgent::make_file(const std::string& name, std::uint64_t size) {
  const fs::path path = dir.path() / name;
  const std::string bytes = pattern_bytes(size, static_cast<unsigned>(++files));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return path;
}

json UploadAgent::start_upload(const fs::path& path, std::uint64_t concurrency) {
  auto answer = client->request("startUpload", {{"path", path.string()},
                                                {"projectId", PROJECT},
                                                {"partBytes", PART},
                                                {"concurrency", concurrency}});
  EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  return answer["result"];
}

void UploadAgent::limit_uploads(std::uint64_t bytes_per_sec) {
  auto set = client->request("setBandwidthLimit", {{"uploadBytesPerSec", bytes_per_sec}});
  ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
}

std::vector<json> UploadAgent::requests_in_one_write(const std::vector<json>& calls) {
  std::string lines;
  std::vector<std::uint64_t> ids;
  for (const json& call : calls) {
    json line{{"v", 1}, {"id", next_request_id}, {"method", call["method"]}};
    if (call.contains("params")) line["params"] = call["params"];
    ids.push_back(next_request_id++);
    lines += line.dump() + "\n";
  }
  client->send_raw(lines);
  std::map<std::uint64_t, json> answers;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answers.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
    auto line = client->read_line(1s);
    if (!line) continue;
    json message = json::parse(*line, nullptr, false);
    if (message.is_object() && message.contains("id")) {
      answers[message["id"].get<std::uint64_t>()] = message;
    }
  }
  std::vector<json> in_order;
  for (std::uint64_t id : ids) {
    EXPECT_TRUE(answers.contains(id)) << "no response to request " << id;
    in_order.push_back(answers[id]);
  }
  return in_order;
}

std::vector<json> UploadAgent::events_until(const std::string& id, const std::string& final,
                                            std::chrono::milliseconds timeout) {
  std::vector<json> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client->next_any_event(1s);
    if (!event) continue;
    seen.push_back(*event);
    const json& data = (*event)["data"];
    if ((*event)["event"] == "uploadState" && data.is_object() && data["uploadId"] == id &&
        data["state"] == final) {
      return seen;
    }
  }
  ADD_FAILURE() << "no uploadState " << final << " for " << id;
  return {};
}

std::map<std::string, json> UploadAgent::wait_all(std::set<std::string> ids,
                                                  const std::string& final,
                                                  std::chrono::milliseconds timeout) {
  std::map<std::string, json> reached;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
    auto event = client->next_event("uploadState", 1s);
    if (!event || (*event)["data"]["state"] != final) continue;
    const std::string id = (*event)["data"]["uploadId"];
    if (ids.erase(id) > 0) reached[id] = (*event)["data"];
  }
  EXPECT_TRUE(ids.empty()) << "no uploadState " << final << " for " << ids.size();
  return reached;
}

std::vector<std::string> UploadAgent::states_of(const std::vector<json>& events,
                                                const std::string& id) {
  std::vector<std::string> states;
  for (const auto& e : events) {
    if (e["event"] == "uploadState" && e["data"]["uploadId"] == id) {
      states.push_back(e["data"]["state"]);
    }
  }
  return states;
}

void UploadAgent::wait_bytes(const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client->next_event("uploadProgress", 1s);
    if (event && (*event)["data"]["uploadId"] == id &&
        (*event)["data"]["bytesDone"].get<std::uint64_t>() > 0) {
      return;
    }
  }
  ADD_FAILURE() << "no bytes sent for " << id;
}

bool UploadAgent::wait_recorded(const std::string& id, std::size_t parts,
                                std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (recorded(id).size() >= parts) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::set<std::uint32_t> UploadAgent::recorded(const std::string& id) {
  std::set<std::uint32_t> parts;
  std::ifstream in(journals() / (id + ".parts"));
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, nullptr, false);
    if (entry.is_object()) parts.insert(entry["n"].get<std::uint32_t>());
  }
  return parts;
}

fs::path UploadAgent::journals() const {
  return dir.path() / "data" / "uploads";
}

json UploadAgent::listed(const std::string& id) {
  auto list = client->request("listUploads");
  for (const auto& e : list["result"]["uploads"]) {
    if (e["uploadId"] == id) return e;
  }
  return nullptr;
}

std::string UploadAgent::server_id(const std::string& upload_id) {
  const json entry = listed(upload_id);
  return entry.is_object() && entry["fileId"].is_string() ? entry["fileId"].get<std::string>() : "";
}

std::string UploadAgent::assembled_sha(const std::string& server_id) {
  auto upload = cloud.upload(server_id);
  if (!upload || !upload->completed) return "<not completed>";
  return sha256_file(upload->assembled);
}

json UploadAgent::error_of(const json& answer) {
  return answer.value("error", json::object());
}

}  // namespace qvrn::test
