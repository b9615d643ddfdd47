// Makes a set of stored files by driving the real agent: upload journals (a fresh upload,
// one with parts recorded, a paused one) and download journals with their partial files
// (one chunk done, several ranges, a file of many chunks), left as an agent killed at those
// moments leaves them. tests/e2e/stored_files_test.cpp loads and resumes them.
//
//   make_stored_files OUT_DIR
//
// OUT_DIR receives manifest.json, uploads/ (the journal folder's files as written) and
// downloads/ (each journal as written, each partial file compressed with xz). The uploads
// name their sources under a fixed folder and the service at a fixed loopback port (both
// in the manifest), since a journal records both and the test must offer the same ones.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "stored/stored_content.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t SERVICE_PORT = 28417;
const fs::path SOURCE_ROOT = "/tmp/qvrn-stored-files-v1";
constexpr std::uint64_t CHUNK = 8 * MiB;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "make_stored_files: " << what << "\n";
  std::exit(1);
}

json ok(ProtocolClient& client, const std::string& method, json params) {
  json reply = client.request(method, std::move(params));
  if (!reply.value("ok", false)) fail(method + ": " + reply.dump());
  return reply.value("result", json());
}

// Polls `done` every 10 ms for up to a minute.
template <typename Done>
void wait_until(const std::string& what, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) fail("timed out waiting for " + what);
    std::this_thread::sleep_for(10ms);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t line_count(const fs::path& path) {
  const std::string text = read_text(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

json journal_done(const fs::path& journal) {
  const json parsed = json::parse(read_text(journal), nullptr, false);
  return parsed.is_object() ? parsed.value("done", json()) : json();
}

struct UploadCase {
  std::string name;  // the source's file name
  std::uint64_t seed;
  std::uint64_t size;
};

struct DownloadCase {
  std::string name;
  std::uint64_t seed;
  std::uint64_t size;
  std::uint64_t connections;
  std::vector<std::uint64_t> stalled_chunks;  // never arrive: the agent is killed first
  json done;                                  // the journal's "done" to wait for
};

[[noreturn]] void run(const fs::path& out) {
  const std::vector<UploadCase> uploads = {
      {"fresh.bin", 1, 7 * MiB + 5},
      {"parts-recorded.bin", 2, 3 * PART + 1234},
      {"paused.bin", 3, 2 * PART + 99},
  };
  const std::vector<DownloadCase> downloads = {
      {"one-chunk.bin", 11, 2 * CHUNK + 3, 1, {1}, json::parse("[[0,0]]")},
      {"ranges.bin", 12, 5 * CHUNK + 100, 3, {1, 4}, json::parse("[[0,0],[2,3],[5,5]]")},
      {"many-chunks.bin", 13, 9 * CHUNK + 77, 2, {7}, json::parse("[[0,6],[8,9]]")},
  };

  fs::remove_all(SOURCE_ROOT);
  fs::create_directories(SOURCE_ROOT);
  if (fs::exists(out)) fail(out.string() + " exists: give a new folder");
  fs::create_directories(out / "uploads");
  fs::create_directories(out / "downloads");

  FakeCloudOptions options;
  options.port = SERVICE_PORT;
  FakeCloud cloud(options);
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path target = work.path() / "target";
  fs::create_directories(target);
  RunningAgent agent({"--data-dir", data.string()});
  auto client = agent.greeted_client();
  ok(*client, "setSession", session_for(cloud, "refresh-stored"));

  json manifest{{"apiOrigin", cloud.origin()},
                {"sourceRoot", SOURCE_ROOT.string()},
                {"chunkBytes", CHUNK},
                {"uploads", json::array()},
                {"downloads", json::array()}};
  auto start_upload = [&](const UploadCase& c) {
    const fs::path source = SOURCE_ROOT / c.name;
    const std::string bytes = stored_content(c.seed, c.size);
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const json started = ok(*client, "startUpload",
                            {{"path", source.string()},
                             {"projectId", PROJECT},
                             {"partBytes", PART},
                             {"concurrency", 1}});
    const std::string id = started["uploadId"];
    manifest["uploads"].push_back({{"uploadId", id},
                                   {"source", c.name},
                                   {"seed", c.seed},
                                   {"size", c.size},
                                   {"sha256", sha256_hex(bytes)}});
    return id;
  };
  const fs::path journals = data / "uploads";

  // Fresh: the service never answers the initiate, so the header has no server id yet.
  cloud.script("initiate", {Fault::stall(600s)});
  const std::string fresh = start_upload(uploads[0]);
  wait_until("the fresh upload's header", [&] { return fs::exists(journals / (fresh + ".json")); });
  // Parts recorded: parts 1 and 2 arrive, part 3 never does.
  cloud.script("put", {Fault::stall(600s)}, 3);
  const std::string recorded = start_upload(uploads[1]);
  wait_until("two part lines", [&] { return line_count(journals / (recorded + ".parts")) == 2; });
  // Paused after its first part: part 2 is held until the pause has reached it.
  cloud.script("put", {Fault::stall(2s)}, 2);
  const std::string paused = start_upload(uploads[2]);
  wait_until("a part line", [&] { return line_count(journals / (paused + ".parts")) == 1; });
  ok(*client, "pauseUpload", {{"uploadId", paused}});
  for (;;) {
    auto event = client->next_event("uploadState", 30s);
    if (!event) fail("the paused upload never said paused");
    if ((*event)["data"]["uploadId"] == paused && (*event)["data"]["state"] == "paused") break;
  }

  // Downloads, one job each, one after the other: the stalls are scripted by range start,
  // which every file shares.
  for (const DownloadCase& c : downloads) {
    for (auto chunk : c.stalled_chunks) cloud.script("get", {Fault::stall(600s)}, chunk * CHUNK);
    const std::string bytes = stored_content(c.seed, c.size);
    const std::string url = cloud.add_file(c.name, bytes);
    ok(*client, "downloadStart",
       {{"targetDir", target.string()},
        {"connections", c.connections},
        {"files", json::array({{{"id", c.name.substr(0, c.name.find('.'))},
                                {"url", url},
                                {"size", c.size},
                                {"relativePath", c.name}}})}});
    const fs::path journal = target / (c.name + ".qvpart.json");
    wait_until(c.name + "'s journal", [&] { return journal_done(journal) == c.done; });
    manifest["downloads"].push_back({{"name", c.name},
                                     {"seed", c.seed},
                                     {"size", c.size},
                                     {"sha256", sha256_hex(bytes)},
                                     {"done", c.done}});
  }

  // The moment of the crash.
  if (::kill(agent.process().pid(), SIGKILL) != 0) fail("cannot kill the agent");
  agent.process().wait_exit();

  for (const auto& entry : fs::directory_iterator(journals)) {
    fs::copy_file(entry.path(), out / "uploads" / entry.path().filename());
  }
  for (const auto& c : downloads) {
    fs::copy_file(target / (c.name + ".qvpart.json"),
                  out / "downloads" / (c.name + ".qvpart.json"));
    const fs::path partial = target / (c.name + ".qvpart");
    const std::string command = "xz -9 -T1 -c '" + partial.string() + "' > '" +
                                (out / "downloads" / (c.name + ".qvpart.xz")).string() + "'";
    if (std::system(command.c_str()) != 0) fail("xz failed: " + command);
  }
  std::ofstream(out / "manifest.json") << manifest.dump(2) << "\n";
  fs::remove_all(SOURCE_ROOT);
  fs::remove_all(work.path());
  std::cout << "stored files written to " << out.string() << std::endl;
  // The fake cloud's handlers still sleep in their stalls, and its destructor would wait
  // for them: leave without it.
  std::_Exit(0);
}

}  // namespace
}  // namespace qvrn::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_stored_files OUT_DIR\n";
    return 2;
  }
  qvrn::test::run(argv[1]);
}
