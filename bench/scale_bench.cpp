// The real qvrn-agent binary at scale, against the in-process fake cloud, in three steps:
//
//   queue   a download job fed `--files` files (URLs of 100 bytes, relative paths of 40)
//           by downloadAdd, each request with as many files as one request line holds
//           (325 of this shape: 500, the most a request takes, would make a line of about
//           100 KB, past the agent's line limit). The job is paused before its first file
//           arrives, so every file stays queued. Measures the agent's peak resident size
//           (VmHWM), its resident growth per queued file, every downloadAdd round trip
//           (with the time the agent's io thread spent on a CPU and waiting for one, which
//           tells the agent's work from a busy machine's), and status round trips from a
//           second client while the job is fed.
//   upload  one sparse file of `--parts` parts of the smallest part size (5 MiB), sent to
//           a fake cloud that throws part bodies away. Measures the upload journal's size
//           on disk (largest while the upload runs, and after it) and the agent's CPU
//           seconds (utime + stime) per part.
//   idle    after both, 3 seconds' rest, then over `--idle-seconds`: the agent's
//           threads and their context switches per second (an idle agent should be one
//           thread that never wakes). Threads that switched are named.
//
// It prints a summary, then, last, one JSON line {"bench":"scale",...} with every figure.
// The agent runs without --parent-pid (with it, one more thread waits for the parent's exit).
//
// usage: build-release/bench/scale_bench [--files N] [--parts N] [--concurrency N]
//                                        [--idle-seconds S]
//        defaults: 100000 files, 10000 parts, concurrency 4, 10 s
//        QVRN_AGENT_BINARY=path measures another agent binary.
#include "leave_nothing.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/job/download_job.hpp"
#include "download/plan/download_request.hpp"
#include "protocol/envelope.hpp"
#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/process_memory.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/upload_params.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using qvrn::test::PROJECT;
constexpr std::size_t URL_BYTES = 100;
constexpr std::size_t PATH_BYTES = 40;
constexpr std::uint64_t PART_BYTES = qvrn::MIN_PART_BYTES;
// Goals: agent memory per queued file, and the slowest downloadAdd.
constexpr double GOAL_BYTES_PER_FILE = 1024;
constexpr double GOAL_WORST_ADD_MS = 20;

struct Options {
  std::size_t files = 100000;
  std::uint32_t parts = 10000;
  std::uint32_t concurrency = 4;
  int idle_seconds = 10;
};

// Thrown, so that the agent and the temporary folders are cleaned up on the way out.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: scale_bench [--files N (%zu-%llu)] [--parts N (1-%llu)] "
               "[--concurrency N (1-%llu)] [--idle-seconds S (1-600)]\n",
               qvrn::MAX_FILES_PER_REQUEST,
               static_cast<unsigned long long>(qvrn::MAX_FILES_PER_JOB),
               static_cast<unsigned long long>(qvrn::MAX_PARTS),
               static_cast<unsigned long long>(qvrn::MAX_UPLOAD_CONCURRENCY));
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0') usage();
    const auto within = [&](unsigned long long low, unsigned long long high) {
      if (value < low || value > high) usage();
      return value;
    };
    if (arg == "--files") {
      options.files = within(qvrn::MAX_FILES_PER_REQUEST, qvrn::MAX_FILES_PER_JOB);
    } else if (arg == "--parts") {
      options.parts = static_cast<std::uint32_t>(within(1, qvrn::MAX_PARTS));
    } else if (arg == "--concurrency") {
      options.concurrency = static_cast<std::uint32_t>(within(1, qvrn::MAX_UPLOAD_CONCURRENCY));
    } else if (arg == "--idle-seconds") {
      options.idle_seconds = static_cast<int>(within(1, 600));
    } else {
      usage();
    }
  }
  return options;
}

// The agent's resident set (VmRSS) and its peak (VmHWM), in KiB.
double rss_kib(pid_t pid) {
  return static_cast<double>(qvrn::test::resident_kib(pid).value_or(0));
}
double peak_kib(pid_t pid) {
  return static_cast<double>(qvrn::test::peak_resident_kib(pid).value_or(0));
}

// Starts VmHWM again from the present resident size.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// User and system CPU seconds of the whole process, threads that ended included.
struct CpuTimes {
  double user = 0;
  double system = 0;
};

CpuTimes cpu_times(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state … cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {utime / ticks, stime / ticks};
}

// Time a thread has run on a CPU, and has waited in a run queue for one, in milliseconds
// (/proc/{pid}/task/{tid}/schedstat).
struct SchedTimes {
  double running_ms = 0;
  double waiting_ms = 0;
};

SchedTimes sched_times(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
  double running_ns = 0, waiting_ns = 0;
  file >> running_ns >> waiting_ns;
  return {running_ns / 1e6, waiting_ns / 1e6};
}

// The first field of /proc/loadavg: the 1-minute load average.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

struct ThreadInfo {
  std::string name;
  std::uint64_t switches = 0;  // voluntary + nonvoluntary
};

std::map<pid_t, ThreadInfo> threads_of(pid_t pid) {
  std::map<pid_t, ThreadInfo> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    ThreadInfo info;
    std::string line;
    while (std::getline(status, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      const auto start = line.find_first_not_of(" \t", colon + 1);
      const std::string value = start == std::string::npos ? "" : line.substr(start);
      if (key == "Name") info.name = value;
      if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
        info.switches += std::stoull(value);
      }
    }
    threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = info;
  }
  return threads;
}

// Bytes of the regular files directly in `folder` (0 when it does not exist).
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) total += entry.file_size(error);
  }
  return total;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// One request line sent as it is, and its response read back, timed from before the write
// to after the response line. Events read meanwhile are dropped.
struct Timed {
  json response;
  double ms = 0;
};

Timed timed_call(qvrn::test::ProtocolClient& client, const std::string& line, std::uint64_t id) {
  const auto began = Clock::now();
  client.send_raw(line);
  while (auto text = client.read_line(10s)) {
    json message = json::parse(*text);
    if (message.contains("event") || message.value("id", json()) != id) continue;
    return {std::move(message),
            std::chrono::duration<double, std::milli>(Clock::now() - began).count()};
  }
  fail("no response to request " + std::to_string(id));
}

std::string request_line(std::uint64_t id, const std::string& method, const json& params) {
  return json{{"v", 1}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

json ok(qvrn::test::ProtocolClient& client, const std::string& method, json params) {
  json reply = client.request(method, std::move(params));
  if (!reply.value("ok", false)) fail(method + ": " + reply.dump());
  return reply["result"];
}

// `text` followed by `fill` characters up to `length` bytes.
std::string padded(std::string text, std::size_t length, char fill) {
  if (text.size() < length) text.append(length - text.size(), fill);
  return text;
}

struct QueueFigures {
  std::size_t files = 0;
  std::size_t batch = 0;  // files per downloadAdd
  double baseline_rss_kib = 0;
  double rss_kib = 0;
  double peak_kib = 0;
  double bytes_per_file = 0;
  double add_first_ms = 0, add_median_ms = 0, add_p99_ms = 0, add_worst_ms = 0, add_last_ms = 0;
  std::size_t add_worst_files = 0;  // files in the job after the slowest downloadAdd
  // The agent's io thread during each downloadAdd (status calls that met it included): time
  // on a CPU, and time it was ready but waited for one (what a busy machine adds).
  double add_cpu_median_ms = 0, add_cpu_worst_ms = 0, add_wait_worst_ms = 0;
  double add_worst_cpu_ms = 0, add_worst_wait_ms = 0;  // of the slowest downloadAdd
  std::size_t status_calls = 0;
  double status_p50_ms = 0, status_p99_ms = 0, status_worst_ms = 0;
};

QueueFigures measure_queue(const Options& options, qvrn::test::AgentProcess& agent,
                           qvrn::test::ProtocolClient& client, const std::string& origin,
                           const fs::path& target) {
  json started = ok(client, "downloadStart",
                    {{"targetDir", target.string()},
                     {"more", true},
                     {"connections", 1},
                     {"files", json::array()}});
  const std::string job = started["jobId"];
  ok(client, "downloadPause", {{"jobId", job}});
  while (true) {
    auto state = client.next_event("downloadState", 5s);
    if (!state) fail("the job did not pause");
    if ((*state)["data"]["state"] == "paused") break;
  }
  std::this_thread::sleep_for(500ms);
  QueueFigures figures;
  figures.files = options.files;
  figures.baseline_rss_kib = rss_kib(agent.pid());

  // The second client asks for status every millisecond or so while the job is fed.
  std::atomic<bool> feeding{true};
  std::vector<double> status_ms;
  std::string watcher_error;
  std::thread watcher([&] {
    try {
      qvrn::test::ProtocolClient second(agent.socket_path());
      second.hello();
      for (std::uint64_t id = 1000000; feeding.load(); ++id) {
        Timed answer = timed_call(second, request_line(id, "status", json::object()), id);
        if (!answer.response.value("ok", false)) fail("status: " + answer.response.dump());
        status_ms.push_back(answer.ms);
        std::this_thread::sleep_for(1ms);
      }
    } catch (const std::exception& e) {
      watcher_error = e.what();
    }
  });
  // The watcher is joined on every way out of the feeding.
  struct Join {
    std::atomic<bool>& feeding;
    std::thread& thread;
    ~Join() {
      feeding = false;
      if (thread.joinable()) thread.join();
    }
  } join{feeding, watcher};

  // Each request carries as many files as its line can hold, at most 500.
  const auto entry = [&](std::size_t i) {
    char name[24];  // room for any size_t
    std::snprintf(name, sizeof name, "%08zu", i);
    char folder[32];
    std::snprintf(folder, sizeof folder, "set-%03zu/", i / 1000 % 1000);
    return json{{"id", std::string("f") + name},
                {"url", padded(origin + "/files/queued/" + name + "?signature=", URL_BYTES, 'a')},
                {"size", 1048576},
                {"relativePath",
                 padded(std::string(folder) + "photo-" + name + "-", PATH_BYTES - 4, 'x') + ".jpg"}}
        .dump();
  };
  std::vector<double> add_ms;
  std::vector<double> add_cpu_ms;
  std::uint64_t id = 2000000;
  for (std::size_t first = 0; first < options.files; ++id) {
    const std::string head =
        R"({"id":)" + std::to_string(id) + R"(,"method":"downloadAdd","params":{"files":[)";
    const std::string tail = R"(],"jobId":")" + job + R"(","more":true},"v":1})";
    std::string files;
    std::size_t count = 0;
    for (std::size_t i = first; i < options.files && count < qvrn::MAX_FILES_PER_REQUEST;
         ++i, ++count) {
      const std::string next = (count > 0 ? "," : "") + entry(i);
      if (head.size() + files.size() + next.size() + tail.size() > qvrn::MAX_LINE_BYTES) break;
      files += next;
    }
    if (count == 0) fail("one file does not fit in a request line");
    figures.batch = std::max(figures.batch, count);
    first += count;
    const SchedTimes before = sched_times(agent.pid(), agent.pid());
    Timed answer = timed_call(client, head + files + tail + "\n", id);
    const SchedTimes after = sched_times(agent.pid(), agent.pid());
    if (!answer.response.value("ok", false)) fail("downloadAdd: " + answer.response.dump());
    add_ms.push_back(answer.ms);
    add_cpu_ms.push_back(after.running_ms - before.running_ms);
    figures.add_wait_worst_ms =
        std::max(figures.add_wait_worst_ms, after.waiting_ms - before.waiting_ms);
    if (answer.ms > figures.add_worst_ms) {
      figures.add_worst_ms = answer.ms;
      figures.add_worst_files = first;
      figures.add_worst_cpu_ms = after.running_ms - before.running_ms;
      figures.add_worst_wait_ms = after.waiting_ms - before.waiting_ms;
    }
  }
  feeding = false;
  watcher.join();
  if (!watcher_error.empty()) fail(watcher_error);
  figures.rss_kib = rss_kib(agent.pid());
  figures.peak_kib = peak_kib(agent.pid());
  figures.bytes_per_file =
      (figures.rss_kib - figures.baseline_rss_kib) * 1024.0 / static_cast<double>(options.files);
  figures.add_first_ms = add_ms.front();
  figures.add_last_ms = add_ms.back();
  figures.add_median_ms = percentile(add_ms, 0.5);
  figures.add_p99_ms = percentile(add_ms, 0.99);
  figures.add_cpu_median_ms = percentile(add_cpu_ms, 0.5);
  figures.add_cpu_worst_ms = percentile(add_cpu_ms, 1.0);
  figures.status_calls = status_ms.size();
  figures.status_p50_ms = percentile(status_ms, 0.5);
  figures.status_p99_ms = percentile(status_ms, 0.99);
  figures.status_worst_ms = percentile(status_ms, 1.0);

  // Every queued file is counted cancelled when the job ends; its threads leave.
  ok(client, "downloadCancel", {{"jobId", job}});
  auto ended = client.next_event("downloadJob", 30s);
  if (!ended) fail("the cancelled job did not end");
  if ((*ended)["data"]["filesCancelled"] != options.files) {
    fail("the job ended with " + (*ended)["data"].dump());
  }
  return figures;
}

struct UploadFigures {
  std::uint32_t parts = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double user_seconds = 0;
  double cpu_ms_per_part = 0;
  std::uint64_t journal_max_bytes = 0;
  std::uint64_t journal_end_bytes = 0;
  double peak_kib = 0;
};

UploadFigures measure_upload(const Options& options, qvrn::test::AgentProcess& agent,
                             qvrn::test::ProtocolClient& client, const qvrn::test::FakeCloud& cloud,
                             const fs::path& work, const fs::path& journals) {
  ok(client, "setSession", qvrn::test::session_for(cloud));
  const fs::path source = work / "sparse.bin";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(options.parts * PART_BYTES)) != 0) {
      fail("cannot make the sparse source file");
    }
    ::close(fd);
  }
  UploadFigures figures;
  figures.parts = options.parts;
  reset_peak(agent.pid());
  const CpuTimes cpu_before = cpu_times(agent.pid());
  const auto began = Clock::now();
  json started = ok(client, "startUpload",
                    {{"path", source.string()},
                     {"projectId", PROJECT},
                     {"partBytes", PART_BYTES},
                     {"concurrency", options.concurrency}});
  if (started["partsTotal"] != options.parts) fail("the plan is " + started.dump());
  const std::string upload = started["uploadId"];
  const auto deadline = began + 120s + options.parts * 100ms;
  bool completed = false;
  while (!completed) {
    figures.journal_max_bytes = std::max(figures.journal_max_bytes, folder_bytes(journals));
    if (Clock::now() > deadline) fail("the upload did not end in time");
    auto event = client.next_any_event(50ms);
    if (!event || (*event)["event"] != "uploadState") continue;
    const json& data = (*event)["data"];
    if (data["uploadId"] != upload) continue;
    if (data["state"] == "completed") completed = true;
    if (data["state"] == "failed" || data["state"] == "cancelled" || data["state"] == "paused") {
      fail("the upload ended " + data.dump());
    }
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const CpuTimes cpu_after = cpu_times(agent.pid());
  figures.user_seconds = cpu_after.user - cpu_before.user;
  figures.cpu_seconds = figures.user_seconds + cpu_after.system - cpu_before.system;
  figures.cpu_ms_per_part = figures.cpu_seconds * 1000.0 / options.parts;
  figures.journal_end_bytes = folder_bytes(journals);
  figures.peak_kib = peak_kib(agent.pid());
  fs::remove(source);
  return figures;
}

struct IdleFigures {
  std::size_t threads_before = 0;
  std::size_t threads_after = 0;
  double switches_per_second = 0;
  double rss_kib = 0;
  std::vector<std::string> woken;  // "name (tid): switches" of every thread that switched
};

IdleFigures measure_idle(const Options& options, pid_t pid) {
  std::this_thread::sleep_for(3s);
  IdleFigures figures;
  const auto before = threads_of(pid);
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
  const auto after = threads_of(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  figures.threads_before = before.size();
  figures.threads_after = after.size();
  std::uint64_t switches = 0;
  for (const auto& [tid, info] : after) {
    const auto earlier = before.find(tid);
    const std::uint64_t delta =
        info.switches - (earlier == before.end() ? 0 : earlier->second.switches);
    switches += delta;
    if (delta > 0) {
      figures.woken.push_back(info.name + " (" + std::to_string(tid) +
                              "): " + std::to_string(delta));
    }
  }
  for (const auto& [tid, info] : before) {
    if (!after.contains(tid))
      figures.woken.push_back(info.name + " (" + std::to_string(tid) +
                              "): ended during the window");
  }
  figures.switches_per_second = static_cast<double>(switches) / seconds;
  figures.rss_kib = rss_kib(pid);
  return figures;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

int run(const Options& options) {
  qvrn::test::FakeCloudOptions cloud_options;
  cloud_options.md5_etags = false;
  cloud_options.keep_upload_bytes = false;
  qvrn::test::FakeCloud cloud(cloud_options);
  qvrn::test::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = dir.path() / "data";
  fs::create_directories(home);
  qvrn::test::AgentProcess agent(
      qvrn::test::AgentLaunch{{"--data-dir", data.string()}, {{"HOME", home.string()}}, {}});
  agent.wait_ready();
  qvrn::test::ProtocolClient client(agent.socket_path());
  client.hello();

  const double load_before = load_average();
  const QueueFigures queue = measure_queue(options, agent, client, cloud.origin(), dir.path());
  std::printf(
      "queue: %zu files (URLs %zu B, paths %zu B) in a paused job, fed %zu a request (as many as "
      "a %zu-byte line holds, at most %zu)\n"
      "  agent RSS %.1f MiB before, %.1f MiB after: %.0f bytes per queued file (goal <= %.0f: "
      "%s); peak (VmHWM) %.1f MiB\n"
      "  downloadAdd round trip: first %.2f ms, median %.2f ms, p99 %.2f ms, worst %.2f ms (job "
      "at %zu files), last %.2f ms (goal worst < %.0f ms: %s)\n"
      "  the agent's io thread per downloadAdd: on a CPU median %.2f ms, worst %.2f ms; waiting "
      "for a CPU worst %.2f ms; the slowest add: %.2f ms on a CPU, %.2f ms waiting\n"
      "  status from a second client meanwhile (%zu calls): p50 %.3f ms, p99 %.3f ms, "
      "worst %.3f ms\n",
      queue.files, URL_BYTES, PATH_BYTES, queue.batch, qvrn::MAX_LINE_BYTES,
      qvrn::MAX_FILES_PER_REQUEST, queue.baseline_rss_kib / 1024, queue.rss_kib / 1024,
      queue.bytes_per_file, GOAL_BYTES_PER_FILE,
      verdict(queue.bytes_per_file <= GOAL_BYTES_PER_FILE), queue.peak_kib / 1024,
      queue.add_first_ms, queue.add_median_ms, queue.add_p99_ms, queue.add_worst_ms,
      queue.add_worst_files, queue.add_last_ms, GOAL_WORST_ADD_MS,
      verdict(queue.add_worst_ms < GOAL_WORST_ADD_MS), queue.add_cpu_median_ms,
      queue.add_cpu_worst_ms, queue.add_wait_worst_ms, queue.add_worst_cpu_ms,
      queue.add_worst_wait_ms, queue.status_calls, queue.status_p50_ms, queue.status_p99_ms,
      queue.status_worst_ms);
  std::fflush(stdout);

  const UploadFigures upload =
      measure_upload(options, agent, client, cloud, dir.path(), data / "uploads");
  std::printf(
      "upload: %u parts of %llu MiB (sparse source, bodies thrown away), concurrency %u, "
      "%.1f s\n"
      "  journal on disk: largest %llu bytes (%.1f per part), %llu bytes at the end\n"
      "  agent CPU %.2f s (%.2f s user, %.2f s system): %.3f ms per part; peak RSS during the "
      "upload %.1f MiB\n",
      upload.parts, static_cast<unsigned long long>(PART_BYTES >> 20), options.concurrency,
      upload.seconds, static_cast<unsigned long long>(upload.journal_max_bytes),
      static_cast<double>(upload.journal_max_bytes) / upload.parts,
      static_cast<unsigned long long>(upload.journal_end_bytes), upload.cpu_seconds,
      upload.user_seconds, upload.cpu_seconds - upload.user_seconds, upload.cpu_ms_per_part,
      upload.peak_kib / 1024);
  std::fflush(stdout);

  const IdleFigures idle = measure_idle(options, agent.pid());
  const double load_after = load_average();
  const bool idle_met = idle.threads_after == 1 && idle.switches_per_second == 0;
  std::printf(
      "idle: %zu threads (%zu at the start of %d s), %.2f context switches per second "
      "(goal 1 thread, 0 per second: %s); RSS %.1f MiB\n",
      idle.threads_after, idle.threads_before, options.idle_seconds, idle.switches_per_second,
      verdict(idle_met), idle.rss_kib / 1024);
  for (const auto& line : idle.woken) std::printf("  woken: %s\n", line.c_str());
  std::printf("load average (1 min) before/after: %.1f / %.1f\n", load_before, load_after);

  const nlohmann::ordered_json figures = {
      {"bench", "scale"},
      {"files", queue.files},
      {"files_per_add", queue.batch},
      {"queue_rss_before_kib", queue.baseline_rss_kib},
      {"queue_rss_after_kib", queue.rss_kib},
      {"queue_peak_kib", queue.peak_kib},
      {"queue_bytes_per_file", queue.bytes_per_file},
      {"add_first_ms", queue.add_first_ms},
      {"add_median_ms", queue.add_median_ms},
      {"add_p99_ms", queue.add_p99_ms},
      {"add_worst_ms", queue.add_worst_ms},
      {"add_worst_at_files", queue.add_worst_files},
      {"add_worst_cpu_ms", queue.add_worst_cpu_ms},
      {"add_worst_wait_ms", queue.add_worst_wait_ms},
      {"add_cpu_median_ms", queue.add_cpu_median_ms},
      {"add_cpu_worst_ms", queue.add_cpu_worst_ms},
      {"add_wait_worst_ms", queue.add_wait_worst_ms},
      {"add_last_ms", queue.add_last_ms},
      {"status_calls", queue.status_calls},
      {"status_p50_ms", queue.status_p50_ms},
      {"status_p99_ms", queue.status_p99_ms},
      {"parts", upload.parts},
      {"part_bytes", PART_BYTES},
      {"concurrency", options.concurrency},
      {"upload_seconds", upload.seconds},
      {"upload_cpu_seconds", upload.cpu_seconds},
      {"upload_user_seconds", upload.user_seconds},
      {"upload_cpu_ms_per_part", upload.cpu_ms_per_part},
      {"journal_max_bytes", upload.journal_max_bytes},
      {"journal_end_bytes", upload.journal_end_bytes},
      {"upload_peak_kib", upload.peak_kib},
      {"idle_seconds", options.idle_seconds},
      {"idle_threads", idle.threads_after},
      {"idle_switches_per_second", idle.switches_per_second},
      {"idle_woken", idle.woken},
      {"idle_rss_kib", idle.rss_kib},
      {"load_before", load_before},
      {"load_after", load_after},
      {"goal_bytes_per_file_met", queue.bytes_per_file <= GOAL_BYTES_PER_FILE},
      {"goal_worst_add_met", queue.add_worst_ms < GOAL_WORST_ADD_MS},
      {"goal_idle_met", idle_met},
  };
  std::printf("%s\n", figures.dump().c_str());
  return 0;
}

}  // namespace

static int bench_main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_bench: %s\n", e.what());
    return 1;
  }
}

int main(int argc, char** argv) {
  return qvrn::bench::run_leaving_nothing([&] { return bench_main(argc, argv); });
}
