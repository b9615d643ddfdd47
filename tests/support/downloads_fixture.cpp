/*
 * Drives a real agent over its socket and checks what it downloads from the fake cloud. The
 * constructor launches the first agent; kill_agent() followed by launch() puts a new one over the
 * same home and target folders, which is how a resume is set up. Requests go out through ok() and
 * error_of(), and progress comes back as events that events_until() collects and named() and
 * files_by_id() sort. The journals beside the targets and the cloud's request log are independent
 * evidence, which expect_resumed_from() holds against each other.
 */
#include "support/downloads_fixture.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

}  // namespace

// The new AgentProcess is constructed before the assignment destroys the old one, so a relaunch
// needs kill_agent() first or both would exist over one home. The socket path is used only once
// the agent is ready, and hello goes before other requests.
void Downloads::launch() {
  agent_ = std::make_unique<AgentProcess>(AgentLaunch{{}, {{"HOME", home_.str()}}, {}});
  agent_->wait_ready();
  client_ = std::make_unique<ProtocolClient>(agent_->socket_path());
  client_->hello();
}

// SIGKILL cannot be caught, so the agent gets no chance to finish or tidy its files. client_ is
// null afterwards, and requests must wait for the next launch().
void Downloads::kill_agent() {
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  agent_->wait_exit();
  client_.reset();
}

json Downloads::serve(const Served& file) {
  return {{"id", file.id},
          {"url", cloud_.add_file(file.id, file.bytes)},
          {"size", file.bytes.size()},
          {"relativePath", file.relative_path}};
}

json Downloads::entries(const std::vector<Served>& files) {
  json out = json::array();
  for (const Served& file : files) out.push_back(serve(file));
  return out;
}

json Downloads::ok(const std::string& method, json params) {
  json reply = client_->request(method, std::move(params));
  // A reply without "ok" counts as a failure here and as a success in error_of(), so a malformed
  // reply fails the test in both.
  EXPECT_TRUE(reply.value("ok", false)) << method << ": " << reply.dump();
  return reply.contains("result") ? reply["result"] : json();
}

json Downloads::error_of(const std::string& method, json params) {
  json reply = client_->request(method, std::move(params));
  EXPECT_FALSE(reply.value("ok", true)) << method << ": " << reply.dump();
  return reply.contains("error") ? reply["error"] : json();
}

json Downloads::start(json files, json extra) {
  json params{{"targetDir", target_.str()}, {"files", std::move(files)}};
  // Keys in `extra` replace those set above, so a test can override targetDir as well as add
  // options.
  params.update(extra);
  return ok("downloadStart", std::move(params));
}

void Downloads::set_download_limit(std::uint64_t bytes_per_sec) {
  ok("setBandwidthLimit", {{"downloadBytesPerSec", bytes_per_sec}});
}

std::vector<json> Downloads::events_until(const std::function<bool(const json&)>& stop,
                                          std::chrono::seconds timeout) {
  std::vector<json> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of a second lets the loop look at the deadline even when no event comes.
    auto event = client_->next_any_event(1s);
    if (!event) continue;
    seen.push_back(*event);
    if (stop(*event)) return seen;
  }
  ADD_FAILURE()
      << "the awaited event did not come; last events: "
      << json(seen.size() > 8 ? std::vector<json>(seen.end() - 8, seen.end()) : seen).dump();
  return seen;
}

std::vector<json> Downloads::until_job_ends(const std::string& job_id) {
  // Stops at the first downloadJob event of this job, whatever else its data says; events of other
  // jobs are collected on the way.
  return events_until(
      [&](const json& e) { return e["event"] == "downloadJob" && e["data"]["jobId"] == job_id; });
}

std::vector<json> Downloads::named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const json& e : events) {
    if (e["event"] == name) out.push_back(e["data"]);
  }
  return out;
}

std::map<std::string, json> Downloads::files_by_id(const std::vector<json>& events) {
  std::map<std::string, json> out;
  // A later event overwrites an earlier one of the same id, so the map holds each file's last
  // reported state.
  for (const json& data : named(events, "downloadFile")) out[data["id"]] = data;
  return out;
}

fs::path Downloads::target(const std::string& relative) const {
  return target_.path() / relative;
}

void Downloads::expect_bytes(const std::string& relative, const std::string& bytes) const {
  EXPECT_EQ(sha256_file(target(relative)), sha256_hex(bytes)) << relative;
}

std::set<std::uint64_t> Downloads::journalled_chunks(const std::string& relative) const {
  std::set<std::uint64_t> done;
  std::ifstream in(target(relative).string() + ".qvpart.json");
  // With exceptions off, a missing or half-written journal parses to a discarded value, which is
  // not an object and so yields the empty set.
  const json journal = json::parse(in, nullptr, false);
  if (!journal.is_object()) return done;
  for (const auto& range : journal["done"]) {
    // Both ends of a range are inclusive: [[0,1],[4,4]] gives chunks 0, 1 and 4.
    for (std::uint64_t i = range[0]; i <= range[1].get<std::uint64_t>(); ++i) done.insert(i);
  }
  return done;
}

bool Downloads::any_journal(const std::vector<Served>& files) const {
  for (const Served& f : files) {
    if (!journalled_chunks(f.relative_path).empty()) return true;
  }
  return false;
}

void Downloads::wait_for_a_journalled_chunk(const std::vector<Served>& files) const {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!any_journal(files) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(any_journal(files));
}

std::vector<std::string> Downloads::ranges_since(std::size_t from, const std::string& id) const {
  std::vector<std::string> out;
  const auto log = cloud_.requests();
  // `from` is a log length noted earlier, so requests made before that mark are left out.
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].route == "get" && log[i].file == id) out.push_back(log[i].range);
  }
  return out;
}

void Downloads::expect_resumed_from(const Served& file, const std::set<std::uint64_t>& done,
                                    std::size_t log_mark, const json& file_event) const {
  std::uint64_t resumed = 0;
  // The last chunk may be short. For a 17 MiB file with chunks 0 and 2 done, this adds 8 MiB and 1
  // MiB, so 9 MiB. Each index must lie within the file, or the unsigned subtraction wraps.
  for (auto i : done) resumed += std::min<std::uint64_t>(CHUNK, file.bytes.size() - i * CHUNK);
  EXPECT_EQ(file_event["resumedBytes"], resumed) << file.id;
  const auto ranges = ranges_since(log_mark, file.id);
  if (!done.empty()) {
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), "bytes=0-0") << file.id;
  }
  for (auto i : done) {
    const std::string prefix = "bytes=" + std::to_string(i * CHUNK) + "-";
    for (const auto& range : ranges) {
      // The probe "bytes=0-0" also begins with chunk 0's prefix "bytes=0-", so it is exempted. The
      // closing dash in the prefix keeps one offset from matching a longer one that starts with
      // the same digits.
      EXPECT_FALSE(range.starts_with(prefix) && range != "bytes=0-0")
          << file.id << " asked again for journalled chunk " << i << ": " << range;
    }
  }
}

std::vector<Served> Downloads::large_files(int n, const std::string& stem) {
  std::vector<Served> files;
  for (int i = 0; i < n; ++i) {
    const std::string id = stem + std::to_string(i);
    // Just over 17 MiB makes two full chunks and a short third one; the differing sizes and seeds
    // keep the files distinguishable.
    files.push_back({id, pattern_bytes(17 * MiB + 11 * i, 40 + i), "big/" + id + ".bin"});
  }
  return files;
}

}  // namespace qvrn::test
