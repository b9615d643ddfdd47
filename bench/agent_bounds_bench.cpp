// What the real qvrn-agent binary holds when clients ask for a lot at once: a thousand
// uploads started together (every one must complete byte for byte), then 500 client
// connections. Sampled every 50 ms from /proc: threads, open descriptors, resident size;
// the peak resident size is the kernel's VmHWM. Runs against the in-process fake cloud.
//
// usage: build/bench/agent_bounds_bench [--uploads N] [--connections N]
#include "leave_nothing.hpp"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/process_memory.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qvrn::test::KiB;
using qvrn::test::MiB;
using qvrn::test::PART;
// Sent with each startUpload, so it applies per upload: a thousand uploads could together ask for
// 16000 parts at once, and the bench shows what the agent makes of that.
constexpr int CONCURRENCY = 16;
// The sources the uploads take turns at: photos and a few files of two and three parts.
constexpr std::uint64_t SOURCE_SIZES[] = {
    96 * KiB, 700 * KiB,    1 * MiB + 5, 2 * MiB,   3 * MiB,
    4 * MiB,  5 * MiB + 17, 9 * MiB,     150 * KiB, 2 * MiB + 333 * KiB};

// std::exit does not unwind the stack, so the destructors of locals in bench_main do not run on
// this path.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent_bounds_bench: %s\n", what.c_str());
  std::exit(1);
}

// Returns the "result" member of a good reply. A reply without an "ok" member counts as failed and
// ends the bench with the whole reply printed; a good reply without "result" gives null.
json ok(qvrn::test::ProtocolClient& client, const std::string& method, json params) {
  json reply = client.request(method, std::move(params));
  if (!reply.value("ok", false)) fail(method + ": " + reply.dump());
  return reply["result"];
}

// Counts the entries of /proc/{pid}/fd. If the folder cannot be opened, as when the process is
// gone, the count is 0; an error midway ends the count with what it has.
std::uint64_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::uint64_t count = 0;
  // Both the constructor and increment take the error_code, so a process that ends during the walk
  // stops the loop instead of throwing.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The largest thread count, descriptor count and resident size seen while it runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  // A std::thread destroyed while still joinable ends the program, so the destructor has to join.
  ~Sampler() { stop(); }
  // May be called twice, as bench_main and then the destructor do: after the first join the thread
  // is no longer joinable. Once it returns, the three maxima no longer change. It can take one 50
  // ms sleep plus one sample.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t threads() const { return threads_; }
  std::uint64_t descriptors() const { return descriptors_; }
  std::uint64_t rss_kib() const { return rss_kib_; }

 private:
  void run() {
    while (!stopping_) {
      // Each figure only rises: samples of 12, 40 and 33 threads leave 12, 40 and 40. A failed
      // reading counts as 0 and so changes nothing. Plain load and store are enough, since no
      // other thread writes these values.
      threads_ = std::max(threads_.load(), qvrn::test::thread_count(pid_).value_or(0));
      descriptors_ = std::max(descriptors_.load(), open_descriptors(pid_));
      rss_kib_ = std::max(rss_kib_.load(), qvrn::test::resident_kib(pid_).value_or(0));
      // A spike shorter than this pause can go unseen, which is why the resident peak is also read
      // from VmHWM.
      std::this_thread::sleep_for(50ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> threads_ = 0, descriptors_ = 0, rss_kib_ = 0;
  // Must stay the last member. Members are initialised in order of declaration, and the thread
  // starts run() at once, which uses pid_, stopping_ and the maxima.
  std::thread thread_;
};

// Filled by position in braces, both in now() and in the print calls of bench_main, so the order
// of the fields matters.
struct Figures {
  std::uint64_t threads = 0, descriptors = 0, rss_kib = 0, hwm_kib = 0;
};

// Reads the four values one after another, not as one snapshot. A value that cannot be read is 0.
// The first three hold for this moment, while hwm_kib covers the life of the process.
Figures now(pid_t pid) {
  return {qvrn::test::thread_count(pid).value_or(0), open_descriptors(pid),
          qvrn::test::resident_kib(pid).value_or(0),
          qvrn::test::peak_resident_kib(pid).value_or(0)};
}

void print(const char* when, const Figures& f) {
  std::printf("%-44s %5llu threads %6llu descriptors %8.1f MiB resident (peak %.1f MiB)\n", when,
              static_cast<unsigned long long>(f.threads),
              static_cast<unsigned long long>(f.descriptors), f.rss_kib / 1024.0,
              f.hwm_kib / 1024.0);
}

// Takes the values by copy so that sorting leaves the caller's order alone. The index is cut to a
// whole number: for 2000 values and p = 0.99 it is 0.99 * 1999 = 1979.01, so element 1979.
// Fractions of the chosen value are dropped too.
std::uint64_t percentile(std::vector<double> values, double p) {
  // With no values, size() - 1 would wrap round to a huge index. This happens with --connections
  // 0.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return static_cast<std::uint64_t>(values[at]);
}

}  // namespace

static int bench_main(int argc, char** argv) {
  int upload_count = 1000;
  int connection_count = 500;
  // Flags come as name and value, so the loop steps by two.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--uploads") {
      upload_count = std::atoi(argv[i + 1]);
    } else if (flag == "--connections") {
      connection_count = std::atoi(argv[i + 1]);
    } else {
      fail("unknown flag " + flag);
    }
  }

  qvrn::test::FakeCloudOptions options;
  options.md5_etags = false;
  qvrn::test::FakeCloud cloud(options);
  qvrn::test::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // The data folder and HOME both lie in the temporary directory, which keeps the run apart from
  // the user's own agent data.
  qvrn::test::AgentProcess agent(qvrn::test::AgentLaunch{
      {"--data-dir", (dir.path() / "data").string()}, {{"HOME", home.string()}}, {}});
  agent.wait_ready();
  const pid_t pid = agent.pid();
  qvrn::test::ProtocolClient client(agent.socket_path());
  client.hello();
  // Gives the work of starting up a second to settle, so that the idle figures do not include it.
  std::this_thread::sleep_for(1s);
  const Figures idle = now(pid);
  print("idle after start", idle);

  ok(client, "setSession", qvrn::test::session_for(cloud));

  std::map<std::string, std::string> source_sha;  // by the name the service is given
  std::vector<fs::path> sources;
  std::uint64_t bytes_total = 0;
  for (std::size_t s = 0; s < std::size(SOURCE_SIZES); ++s) {
    const fs::path source = dir.path() / ("photo-" + std::to_string(s) + ".bin");
    const std::string bytes = qvrn::test::pattern_bytes(SOURCE_SIZES[s], 11 + s);
    // The stream is a temporary, closed and flushed at the end of this statement, so the hash
    // below is taken of the complete file on disk.
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    source_sha[source.filename().string()] = qvrn::test::sha256_file(source);
    sources.push_back(source);
  }

  // A thousand uploads, all started before the first can end.
  Sampler sampler(pid);
  const auto began = Clock::now();
  std::set<std::string> running;
  std::vector<std::pair<std::string, json>> batch;
  for (int u = 0; u < upload_count; ++u) {
    // Uploads 0, 10, 20 and so on share the first source. With 1000 uploads each of the ten files
    // is sent 100 times, under the same path and name.
    const fs::path& source = sources[static_cast<std::size_t>(u) % sources.size()];
    bytes_total += fs::file_size(source);
    json params = {{"path", source.string()},
                   {"projectId", qvrn::test::PROJECT},
                   {"partBytes", PART},
                   {"concurrency", CONCURRENCY}};
    batch.emplace_back("startUpload", std::move(params));
    // Full batches of 50 go out together, and the last upload sends whatever remains: 120 uploads
    // make batches of 50, 50 and 20.
    if (batch.size() == 50 || u + 1 == upload_count) {
      // An early upload may complete while later batches are still being started. The waiting loop
      // below relies on the client keeping events that arrive during this call.
      for (const json& reply : client.requests_together(batch)) {
        if (!reply.value("ok", false)) fail("startUpload: " + reply.dump());
        running.insert(reply["result"]["uploadId"].get<std::string>());
      }
      batch.clear();
    }
  }
  const double start_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The 600 s run from the first startUpload, so the time spent starting uploads counts too. The
  // wait of 1 s per event makes sure the limit is looked at again even when no event comes.
  while (!running.empty() && Clock::now() - began < 600s) {
    auto event = client.next_event("uploadState", 1s);
    if (!event) continue;
    const json& data = (*event)["data"];
    if (data["state"] == "failed") fail("upload failed " + data.dump());
    if (data["state"] == "completed") running.erase(data["uploadId"].get<std::string>());
  }
  if (!running.empty()) fail(std::to_string(running.size()) + " uploads did not end in 600 s");
  const double upload_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Stopped before the figures are read and before the checks below, so the maxima cover just the
  // time of the uploads.
  sampler.stop();
  const Figures after_uploads = now(pid);

  // Byte for byte: every upload the service completed is its source.
  std::size_t checked = 0;
  for (const qvrn::test::UploadRecord& upload : cloud.uploads()) {
    if (!upload.completed) fail("upload " + upload.id + " not completed");
    const std::string name = upload.initiate.value("fileName", "");
    const auto sha = source_sha.find(name);
    // A name that matches no source fails just like wrong content; several uploads may match the
    // same source.
    if (sha == source_sha.end() || qvrn::test::sha256_file(upload.assembled) != sha->second) {
      fail("upload " + upload.id + " of " + name + " differs from its source");
    }
    ++checked;
  }
  // The loop above sees only what the service holds, so an upload missing there would pass
  // unnoticed without this count.
  if (checked != static_cast<std::size_t>(upload_count)) {
    fail("the service holds " + std::to_string(checked) + " uploads");
  }
  std::printf(
      "%d uploads (%.1f MiB, concurrency %d) started in %.1f s, all completed in %.1f s, "
      "%zu checked byte for byte; most part PUTs in flight at once: %zu\n",
      upload_count, bytes_total / double(MiB), CONCURRENCY, start_seconds, upload_seconds, checked,
      cloud.max_puts_in_flight());
  // VmHWM also catches spikes between two samples: a sampled 80000 KiB and a VmHWM of 83000 give
  // 83000. It counts from the start of the agent, so the start is included.
  const std::uint64_t upload_peak_kib = std::max(sampler.rss_kib(), after_uploads.hwm_kib);
  print("peak while the uploads ran",
        {sampler.threads(), sampler.descriptors(), upload_peak_kib, upload_peak_kib});
  std::this_thread::sleep_for(1s);
  const Figures settled = now(pid);
  print("1 s after the last upload", settled);

  // Then many clients at once, each connected and answered.
  Sampler connection_sampler(pid);
  std::vector<std::unique_ptr<qvrn::test::ProtocolClient>> clients;
  // The first client stays connected, so the agent holds one connection more than
  // connection_count.
  for (int c = 0; c < connection_count; ++c) {
    clients.push_back(std::make_unique<qvrn::test::ProtocolClient>(agent.socket_path()));
    clients.back()->hello();
  }
  std::vector<double> status_micros;
  // Requests go out one at a time: this measures the answer time with many clients connected, not
  // with many asking together. 500 clients give 2000 samples.
  for (int round = 0; round < 4; ++round) {
    for (auto& other : clients) {
      const auto asked = Clock::now();
      ok(*other, "status", nullptr);
      status_micros.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
    }
  }
  connection_sampler.stop();
  const Figures connected = now(pid);
  std::printf("%d clients connected, each answered status 4 times: p50 %llu us, p99 %llu us\n",
              connection_count, static_cast<unsigned long long>(percentile(status_micros, 0.50)),
              static_cast<unsigned long long>(percentile(status_micros, 0.99)));
  // The resident column is the sampled maximum of this phase. VmHWM is not reset between phases,
  // so the peak column still includes the uploads.
  print("peak with the clients connected",
        {connection_sampler.threads(), connection_sampler.descriptors(),
         connection_sampler.rss_kib(), connected.hwm_kib});
  // Destroys the clients; the second that follows gives the agent time to notice. Descriptors
  // should then be compared with the settled figure, taken before these clients came.
  clients.clear();
  std::this_thread::sleep_for(1s);
  const Figures closed = now(pid);
  print("1 s after they hung up", closed);

  // The same figures for a program to read, printed as one line after the readable ones.
  json figures = {{"bench", "bounds"},
                  {"uploads", upload_count},
                  {"uploadMiB", bytes_total / double(MiB)},
                  {"uploadSeconds", upload_seconds},
                  {"maxPutsInFlight", cloud.max_puts_in_flight()},
                  {"uploadPeakThreads", sampler.threads()},
                  {"uploadPeakDescriptors", sampler.descriptors()},
                  {"uploadPeakRssKiB", upload_peak_kib},
                  {"settledThreads", settled.threads},
                  {"settledDescriptors", settled.descriptors},
                  {"connections", connection_count},
                  {"connectedPeakThreads", connection_sampler.threads()},
                  {"connectedPeakDescriptors", connection_sampler.descriptors()},
                  {"connectedPeakRssKiB", connected.hwm_kib},
                  {"statusP99Micros", percentile(status_micros, 0.99)},
                  {"closedDescriptors", closed.descriptors}};
  std::printf("%s\n", figures.dump().c_str());
  return 0;
}

int main(int argc, char** argv) {
  return qvrn::bench::run_leaving_nothing([&] { return bench_main(argc, argv); });
}
