// Control-plane benchmark of the real qvrn-agent binary: time from start to the `ready`
// line, `status` round trips with 1 and with 100 clients, and the agent's resident memory
// idle and after a load of 100 clients (one bursting events, one flooding without reading).
//
// With --load-* options it also measures the same while transfers run: a fresh agent with
// 100 clients connected keeps 4 download jobs (16 connections each) and 4 uploads (16
// parts in flight each) going, restarting each as it ends; meanwhile other agents are
// started and timed to `ready`, one client times `status` round trips, and the agent's
// peak resident size (VmHWM) is read.
//
// usage: build/bench/control_plane_bench [agent-binary] [--quick] [--json]
//          [--load-download-url URL --load-download-size BYTES --load-target DIR
//           --load-upload-file PATH --load-upload-part-bytes BYTES --load-api-origin ORIGIN
//           --load-token TOKEN --load-device-id UUID --load-cloud-data DIR]
//
// --load-cloud-data is the devserver's --data folder: completed uploads are removed from it
// so that the load can run for as long as the measurement takes.
#include "leave_nothing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The four run counts are not constants because --quick lowers them before anything is measured.
int START_RUNS = 20;
int ROUND_TRIPS_ONE = 20000;
int ROUND_TRIPS_MANY = 50000;
int ROUND_TRIPS_LOADED = 20000;
// Counts all connections to the measured agent. Under load that is the driver, the measuring
// client and 98 idle ones.
constexpr int CLIENTS = 100;
// load() sends these in batches of 200, so 5000 makes 25 full batches; a count that is no multiple
// of 200 would be rounded up.
constexpr int BURST_REQUESTS = 5000;
constexpr int LOAD_JOBS = 4;
constexpr int LOAD_UPLOADS = 4;
constexpr int LOAD_CONNECTIONS = 16;

// Also called from the thread of Load, where std::exit ends the whole process just the same.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "control_plane_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads "\n"-terminated lines from a descriptor.
struct LineReader {
  int fd;
  std::string buffer;

  // The next line, waiting up to `timeout`; empty optional at end of input or time-out.
  bool next(std::string& line, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // The buffer is searched before any waiting, so a time-out of 0 takes out complete lines
      // without touching the descriptor. A buffer of "a\nb\nc" gives a, then b, then false, and
      // keeps c.
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        line.assign(buffer, 0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{fd, POLLIN, 0};
      // A time-out and a call interrupted by a signal both go back to the deadline check, so
      // interruptions do not lengthen the wait.
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_more()) return false;
    }
  }
  // Makes a single read, which blocks if nothing is there, so callers poll first. False means end
  // of input or an error.
  bool read_more() {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
};

// Owns the child process and its home folder. It must not be copied, since each copy would kill
// the same pid and remove the same folder; hence the std::in_place in bench_main.
struct Agent {
  pid_t pid = -1;
  std::string socket_path;
  std::filesystem::path home;
  Clock::duration start_time{};

  Agent(const std::string& binary) {
    // The pid keeps two benches apart and the counter keeps the agents of one bench apart, so no
    // agent finds data left by another.
    home = std::filesystem::temp_directory_path() /
           ("qvrn-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(home);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the agent. The copy made by dup2 does not carry
    // the flag, so the agent's standard output stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
    // Built before the fork so that the child need not allocate for it. In measure_loaded the
    // thread of Load is running at that moment and could hold the allocator's lock.
    const std::string home_env = "HOME=" + home.string();
    // Taken before the fork, so the start time covers fork, exec and the agent's own start up to
    // its first line.
    const auto started = Clock::now();
    pid = ::fork();
    if (pid == 0) {
      qvrn::bench::die_with_parent();
      ::dup2(fds[1], 1);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 2);
      // The environment is replaced whole: the agent sees just HOME and PATH. If execve fails the
      // child exits with 127, its end of the pipe closes, and the parent reports that no ready
      // line came.
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                      nullptr};
      ::execve(binary.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own writing end by now. If the child dies early, the read meets
    // end of input at once instead of waiting out the 10 s.
    LineReader out{fds[0], {}};
    std::string line;
    if (!out.next(line)) fail("the agent wrote no ready line");
    start_time = Clock::now() - started;
    ::close(fds[0]);
    // Parsed after the clock is read, so parsing is not part of the start time. The ready line
    // names the socket that clients connect to.
    socket_path = nlohmann::json::parse(line)["data"]["endpoint"].get<std::string>();
  }
  // Waiting after the kill reaps the child and makes sure it has ended before its home folder is
  // removed.
  ~Agent() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  // One number shared by all agents of the process. It has no lock, so agents must be created from
  // one thread, as they are here.
  static int& counter() {
    static int n = 0;
    return n;
  }

  // VmRSS (now) or VmHWM (the peak since start) in KiB.
  long resident_kib(const std::string& which = "VmRSS:") const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // The name passed in must include the colon, as in "VmHWM:", because whole words of the file
    // are compared.
    while (status >> key) {
      if (key == which) {
        long kib = 0;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 16, '\n');
    }
    // Tells a missing field or an ended process from a real 0. In Load the maximum starts at 0, so
    // a -1 never changes it.
    return -1;
  }
};

// A connection that has already said hello once the constructor returns. It owns the descriptor
// and is kept by unique_ptr in the vectors, since a copy would close the descriptor twice.
struct Client {
  LineReader reader{-1, {}};

  explicit Client(const std::string& path) {
    reader.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path always ends in a zero byte. On
    // Linux sun_path has 108 bytes, which leaves 107 for the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(reader.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail(std::string("connect failed: ") + std::strerror(errno));
    }
    send(R"({"v":1,"id":0,"method":"hello","params":{"client":"bench"}})"
         "\n");
    std::string line;
    if (!reader.next(line)) fail("no hello response");
  }
  ~Client() { ::close(reader.fd); }
  int fd() const { return reader.fd; }

  // Loops because one call may take just part of the bytes. MSG_NOSIGNAL turns a closed connection
  // into an error that fail() can report, instead of a SIGPIPE that would kill the bench.
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(reader.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail(std::string("send failed: ") + std::strerror(errno));
      sent += static_cast<std::size_t>(n);
    }
  }
  // The next line that is a response (events are skipped).
  void response(std::string& line) {
    // Looks for the quoted word in the text without parsing the line. Each skipped event starts a
    // new 10 s wait, so the limit is on silence and not on the whole call.
    do {
      if (!reader.next(line)) fail("no response");
    } while (line.find("\"event\"") != std::string::npos);
  }
};

// Every status request has the same id. Answers are therefore told apart by connection and order,
// never by id.
const std::string STATUS = R"({"v":1,"id":1,"method":"status"})"
                           "\n";

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Both values are in microseconds; the output divides by 1000 where it shows milliseconds.
struct Percentiles {
  double p50, p99;
};
// Needs at least one sample, since size() - 1 would wrap round on none. The index is cut down, so
// with 20 starts p99 is at 0.99 * 19 = 18.81, element 18: the second slowest, not the slowest.
Percentiles percentiles(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return micros(samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]);
  };
  return {at(0.50), at(0.99)};
}

// The next request waits for the answer to the last one, so there is one sample per request and no
// queue on the client's side.
std::vector<Clock::duration> round_trips_one(Client& client, int count) {
  std::vector<Clock::duration> samples;
  std::string line;
  for (int i = 0; i < count; ++i) {
    const auto sent = Clock::now();
    client.send(STATUS);
    client.response(line);
    samples.push_back(Clock::now() - sent);
  }
  return samples;
}

// Every client keeps one status request outstanding; each response's time is taken from
// the moment its request was sent.
std::vector<Clock::duration> round_trips_many(std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<Clock::duration> samples;
  // One time per client is enough, because a client sends its next request only after its last
  // answer has been read.
  std::vector<Clock::time_point> sent(clients.size());
  std::vector<pollfd> watch;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    watch.push_back(pollfd{clients[i]->fd(), POLLIN, 0});
    sent[i] = Clock::now();
    clients[i]->send(STATUS);
  }
  // Counts requests sent, while samples counts answers. With the defaults 100 go out first and
  // 49900 follow. Sending stops at ROUND_TRIPS_MANY, so when the loop ends no answer is left
  // unread to disturb load(). The total must be at least the number of clients.
  int issued = static_cast<int>(clients.size());
  std::string line;
  while (static_cast<int>(samples.size()) < ROUND_TRIPS_MANY) {
    // Fails only when no client at all has had anything to read for 10 s.
    if (::poll(watch.data(), watch.size(), 10000) <= 0) fail("the agent stopped answering");
    for (std::size_t i = 0; i < watch.size(); ++i) {
      if ((watch[i].revents & POLLIN) == 0) continue;
      LineReader& reader = clients[i]->reader;
      if (!reader.read_more()) fail("a client lost its connection");
      // One read may bring several lines, or part of one. Taking out all complete lines here
      // matters, because poll does not report bytes that are already in the buffer.
      while (reader.next(line, 0ms)) {
        if (line.find("\"event\"") != std::string::npos) continue;
        samples.push_back(Clock::now() - sent[i]);
        if (issued < ROUND_TRIPS_MANY) {
          sent[i] = Clock::now();
          clients[i]->send(STATUS);
          ++issued;
        }
      }
    }
  }
  return samples;
}

// One client bursts setSession requests (each emits an event to every client) while the
// others read everything and one floods status requests without ever reading.
void load(const Agent& agent, std::vector<std::unique_ptr<Client>>& readers) {
  // Stays connected until load() returns, so its unread answers weigh on the agent all through the
  // burst.
  Client hog(agent.socket_path);
  ::fcntl(hog.fd(), F_SETFL, O_NONBLOCK);
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += STATUS;
  for (std::size_t sent = 0;;) {
    // Continues where the last partial send stopped, so the agent gets an unbroken row of whole
    // requests. A request is 33 bytes and the flood 33000, so after 40000 bytes the next send
    // starts at 7000.
    const std::size_t offset = sent % flood.size();
    const ssize_t n = ::send(hog.fd(), flood.data() + offset, flood.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    pollfd writable{hog.fd(), POLLOUT, 0};
    // Reached when the socket takes no more. If no room appears within half a second the agent has
    // stopped reading from this client, and the flood ends; if room appears, it goes on.
    if (::poll(&writable, 1, 500) == 0) break;
  }

  // The burster is reader 0, and the counting below relies on that index.
  Client& burster = *readers.front();
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    burst += R"({"v":1,"id":2,"method":"setSession","params":{"accessToken":"a",)"
             R"("apiOrigin":"https://api.example.com","refreshToken":"r"}})"
             "\n";
  }
  std::vector<pollfd> watch;
  for (auto& r : readers) watch.push_back(pollfd{r->fd(), POLLIN, 0});
  int responses = 0;
  std::string line;
  for (int sent = 0; sent < BURST_REQUESTS; sent += 200) {
    burster.send(burst);
    // Waits for the answers to all batches so far before sending the next: up to 200 after the
    // first, up to 5000 after the last. At most 200 burst requests are outstanding at a time.
    while (responses < sent + 200) {
      if (::poll(watch.data(), watch.size(), 10000) <= 0) fail("the load stalled");
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if ((watch[i].revents & POLLIN) == 0) continue;
        if (!readers[i]->reader.read_more()) fail("a reader lost its connection");
        while (readers[i]->reader.next(line, 0ms)) {
          // Answers count only on the burster's connection. Lines on the others are read and
          // dropped, so that they do not fall behind as the flooding client does.
          if (i == 0 && line.find("\"event\"") == std::string::npos) ++responses;
        }
      }
    }
  }
}

struct LoadOptions {
  std::string download_url;
  std::uint64_t download_size = 0;
  std::filesystem::path target;
  std::string upload_file;
  std::uint64_t upload_part_bytes = 0;
  std::string api_origin;
  std::string token;
  std::string device_id;
  std::filesystem::path cloud_data;

  // The download URL alone switches the load on; bench_main then requires complete() to hold as
  // well.
  bool given() const { return !download_url.empty(); }
  bool complete() const {
    return download_size > 0 && !target.empty() && !upload_file.empty() && upload_part_bytes > 0 &&
           !api_origin.empty() && !token.empty() && !device_id.empty() && !cloud_data.empty();
  }
};

// Keeps LOAD_JOBS download jobs and LOAD_UPLOADS uploads running on one agent through a
// driver client, and drains every other connected client, on its own thread. A transfer
// that ends is replaced at once; its files are removed so the load can go on.
class Load {
 public:
  // Sends the session and the first eight transfers from the calling thread, before its own thread
  // exists. After that the driver, the ids and the two folder maps belong to the load thread
  // alone, so they need no lock.
  Load(const Agent& agent, const LoadOptions& options, std::vector<std::unique_ptr<Client>> idle)
      : agent_(agent), options_(options), driver_(agent.socket_path), idle_(std::move(idle)) {
    send(R"({"v":1,"id":1,"method":"setSession","params":)" +
         nlohmann::json{{"accessToken", options.token},
                        {"refreshToken", "bench-refresh"},
                        {"apiOrigin", options.api_origin},
                        {"deviceId", options.device_id}}
             .dump() +
         "}\n");
    // These requests are written without waiting for answers, which the load thread reads once it
    // runs.
    for (int i = 0; i < LOAD_JOBS; ++i) start_download();
    for (int i = 0; i < LOAD_UPLOADS; ++i) start_upload();
    thread_ = std::thread([this] { run(); });
  }
  // Joins before the clients and maps are destroyed, since run() uses them. Transfers still under
  // way are not cancelled here; they end when the Agent is killed.
  ~Load() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  long peak_kib() const { return peak_kib_.load(); }
  int downloads_ended() const { return downloads_ended_.load(); }
  int uploads_ended() const { return uploads_ended_.load(); }
  int failures() const { return failures_.load(); }
  // True once the load is under way: as many download jobs and uploads as it keeps running
  // have each moved bytes, either seen in a progress event or by ending complete. A job that
  // ends before its first progress event (a fast machine) counts by its end.
  bool moving() const {
    // Locked because the load thread adds to these sets while the measuring thread asks. Nothing
    // is ever removed from them, so once this is true it stays true.
    std::lock_guard lock(mutex_);
    return moving_jobs_.size() >= LOAD_JOBS && moving_uploads_.size() >= LOAD_UPLOADS;
  }

 private:
  void send(const std::string& line) { driver_.send(line); }

  void start_download() {
    // Every job gets a folder of its own, job-1, job-2 and so on, so removing the files of an
    // ended job cannot touch those of its replacement.
    const int n = ++downloads_started_;
    const auto folder = options_.target / ("job-" + std::to_string(n));
    const nlohmann::json params = {{"targetDir", folder.string()},
                                   {"connections", LOAD_CONNECTIONS},
                                   {"files",
                                    {{{"id", "f"},
                                      {"url", options_.download_url},
                                      {"size", options_.download_size},
                                      {"relativePath", "load.bin"}}}}};
    const int id = next_id_++;
    // The job id is known only from the reply, so the folder is kept under the request id until
    // then.
    pending_downloads_[id] = folder;
    send(nlohmann::json{{"v", 1}, {"id", id}, {"method", "downloadStart"}, {"params", params}}
             .dump() +
         "\n");
  }

  // Keeps no record by request id: what has to be removed is named by the file id in the completed
  // event.
  void start_upload() {
    ++uploads_started_;
    const nlohmann::json params = {{"path", options_.upload_file},
                                   {"projectId", "00000000-0000-4000-8000-000000000001"},
                                   {"concurrency", LOAD_CONNECTIONS},
                                   {"partBytes", options_.upload_part_bytes}};
    send(nlohmann::json{{"v", 1}, {"id", next_id_++}, {"method", "startUpload"}, {"params", params}}
             .dump() +
         "\n");
  }

  void on_driver_line(const std::string& line) {
    // Parsing without exceptions gives a value that is no object when the text is malformed, and
    // such a line is ignored.
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) return;
    // Responses carry an "id" and events do not, so this decides between the two.
    if (message.contains("id")) {  // a response
      const int id = message["id"].is_number_integer() ? message["id"].get<int>() : -1;
      const bool ok = message.value("ok", false);
      if (!ok) {
        ++failures_;
        std::fprintf(stderr, "control_plane_bench: load request failed: %s\n", line.c_str());
      }
      if (auto it = pending_downloads_.find(id); it != pending_downloads_.end()) {
        // Moves the folder from the request id to the job id, under which the downloadJob event
        // will look for it. This relies on the reply arriving before that event.
        if (ok) job_folders_[message["result"]["jobId"].get<std::string>()] = it->second;
        pending_downloads_.erase(it);
      }
      return;
    }
    const std::string event = message.value("event", "");
    const auto& data = message["data"];
    if (event == "downloadProgress") {
      // The lock guards just the two moving sets, which moving() reads from another thread. The
      // counters are atomic and the rest belongs to this thread.
      std::lock_guard lock(mutex_);
      moving_jobs_.insert(data["jobId"].get<std::string>());
    } else if (event == "uploadProgress") {
      // An upload must have reported some bytes to count as moving, while a download counts from
      // its first progress event.
      if (data.value("bytesDone", 0) > 0) {
        std::lock_guard lock(mutex_);
        moving_uploads_.insert(data["uploadId"].get<std::string>());
      }
    } else if (event == "downloadJob") {
      // Each downloadJob event is taken as the end of a job, whatever its state; a state other
      // than "done" adds a failure.
      ++downloads_ended_;
      const auto job = data["jobId"].get<std::string>();
      if (data.value("state", "") != "done") {
        ++failures_;
      } else {
        std::lock_guard lock(mutex_);
        moving_jobs_.insert(job);
      }
      if (auto it = job_folders_.find(job); it != job_folders_.end()) {
        std::error_code ignored;
        // Without this every finished job would leave a full copy of the file on disk. The error
        // is ignored so that a failed removal does not stop the load.
        std::filesystem::remove_all(it->second, ignored);
        job_folders_.erase(it);
      }
      if (!stop_) start_download();
    } else if (event == "uploadState") {
      const std::string state = data.value("state", "");
      // The other states are reports on the way. Letting them through would start a second upload
      // beside the one still running.
      if (state != "completed" && state != "failed" && state != "cancelled") return;
      ++uploads_ended_;
      if (state != "completed") {
        ++failures_;
        std::fprintf(stderr, "control_plane_bench: load upload ended: %s\n", line.c_str());
      } else {
        std::lock_guard lock(mutex_);
        moving_uploads_.insert(data["uploadId"].get<std::string>());
      }
      // Removes the stored copy from the server's data folder, so that folder must be reachable as
      // a local path.
      if (state == "completed" && data.contains("file") && data["file"].contains("id")) {
        std::error_code ignored;
        std::filesystem::remove_all(
            options_.cloud_data / "uploads" / data["file"]["id"].get<std::string>(), ignored);
      }
      // Failures of uploads, downloads and requests all count toward the 20, after which uploads
      // are no longer replaced. This keeps a load that cannot work from restarting for ever.
      if (!stop_ && failures_ < 20) start_upload();
    }
  }

  void run() {
    // Entry 0 is the driver, so idle client i - 1 belongs to entry i throughout the loop.
    std::vector<pollfd> watch{pollfd{driver_.fd(), POLLIN, 0}};
    for (auto& c : idle_) watch.push_back(pollfd{c->fd(), POLLIN, 0});
    std::string line;
    auto sampled = Clock::now();
    while (!stop_) {
      // The 50 ms limit lets the loop notice stop_ and take its memory sample even when no client
      // has anything to read.
      if (::poll(watch.data(), watch.size(), 50) < 0) fail("poll failed");
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if ((watch[i].revents & POLLIN) == 0) continue;
        LineReader& reader = i == 0 ? driver_.reader : idle_[i - 1]->reader;
        if (!reader.read_more()) fail("a load client lost its connection");
        while (reader.next(line, 0ms)) {
          // Lines of the idle clients are thrown away; reading them is what keeps the agent's
          // output to them from piling up.
          if (i == 0) on_driver_line(line);
        }
      }
      if (Clock::now() - sampled > 50ms) {
        peak_kib_ = std::max(peak_kib_.load(), agent_.resident_kib());
        sampled = Clock::now();
      }
    }
  }

  // Only a reference, read by the load thread, so the Agent must outlive the Load. measure_loaded
  // declares them in that order.
  const Agent& agent_;
  LoadOptions options_;
  Client driver_;
  std::vector<std::unique_ptr<Client>> idle_;
  // May stand before other members because it starts empty and gets its thread in the
  // constructor's body, when all members are ready.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Starts above the ids of the hello and setSession requests, so their answers cannot match an
  // entry of pending_downloads_.
  int next_id_ = 10;
  std::map<int, std::filesystem::path> pending_downloads_;
  std::map<std::string, std::filesystem::path> job_folders_;
  mutable std::mutex mutex_;
  std::set<std::string> moving_jobs_;
  std::set<std::string> moving_uploads_;
  std::atomic<long> peak_kib_{0};
  std::atomic<int> downloads_started_{0}, downloads_ended_{0}, uploads_started_{0},
      uploads_ended_{0}, failures_{0};
};

struct LoadedFigures {
  Percentiles start;
  Percentiles status;
  long peak_kib;     // VmHWM: the most the agent held while the load ran
  long sampled_kib;  // the most VmRSS seen when sampled every 50 ms
  int downloads_ended, uploads_ended, failures;
};

// Destruction runs backwards: the load is stopped first, then the measuring client closes, then
// the agent is killed. Moving the declarations would break the reference that Load holds.
LoadedFigures measure_loaded(const std::string& binary, const LoadOptions& options) {
  std::filesystem::create_directories(options.target);
  Agent agent(binary);
  auto measuring = std::make_unique<Client>(agent.socket_path);
  // Two fewer than CLIENTS, since the measuring client above and the driver inside Load make up
  // the 100.
  std::vector<std::unique_ptr<Client>> idle;
  while (idle.size() < CLIENTS - 2) idle.push_back(std::make_unique<Client>(agent.socket_path));
  Load load(agent, options, std::move(idle));
  // A generous bound on a load that is stuck, not a pace: each transfer moves its first
  // bytes within a second on an idle machine.
  const auto deadline = Clock::now() + 60s;
  while (!load.moving()) {
    // Strict only until the load is under way. Later failures are counted in the figures and make
    // the exit status 1.
    if (load.failures() > 0) fail("a transfer of the load failed before the load was under way");
    if (Clock::now() > deadline) fail("the load's transfers did not start moving within 60 s");
    std::this_thread::sleep_for(20ms);
  }
  std::vector<Clock::duration> starts;
  // Each temporary agent is killed and its folder removed before the next one starts, so the timed
  // starts never overlap one another, only the loaded agent.
  for (int i = 0; i < START_RUNS; ++i) starts.push_back(Agent(binary).start_time);
  // Load does not read this client, so its answers are left for the timing here; events that reach
  // it are skipped by response().
  const Percentiles status = percentiles(round_trips_one(*measuring, ROUND_TRIPS_LOADED));
  // Everything is read while the load still runs, because its destructor comes after the return
  // value is built. The two peaks can differ, as sampling may miss a short spike that VmHWM keeps.
  LoadedFigures figures{percentiles(starts),
                        status,
                        agent.resident_kib("VmHWM:"),
                        load.peak_kib(),
                        load.downloads_ended(),
                        load.uploads_ended(),
                        load.failures()};
  return figures;
}

// Moves the caller's index onto the value, so the loop's own ++i then passes it: with the option
// at 3 the value is at 4 and the loop goes on at 5.
std::string value_of(int argc, char** argv, int& i) {
  if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i]);
  return argv[++i];
}

}  // namespace

static int bench_main(int argc, char** argv) {
  // The default comes from the build; an argument without leading dashes replaces it, and the last
  // such argument wins.
  std::string binary = QVRN_AGENT_BINARY;
  bool json_output = false;
  LoadOptions load_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      START_RUNS = 5;
      ROUND_TRIPS_ONE = 2000;
      ROUND_TRIPS_MANY = 5000;
      ROUND_TRIPS_LOADED = 2000;
    } else if (arg == "--json") {
      json_output = true;
    } else if (arg == "--load-download-url") {
      load_options.download_url = value_of(argc, argv, i);
    } else if (arg == "--load-download-size") {
      load_options.download_size = std::stoull(value_of(argc, argv, i));
    } else if (arg == "--load-target") {
      load_options.target = value_of(argc, argv, i);
    } else if (arg == "--load-upload-file") {
      load_options.upload_file = value_of(argc, argv, i);
    } else if (arg == "--load-upload-part-bytes") {
      load_options.upload_part_bytes = std::stoull(value_of(argc, argv, i));
    } else if (arg == "--load-api-origin") {
      load_options.api_origin = value_of(argc, argv, i);
    } else if (arg == "--load-token") {
      load_options.token = value_of(argc, argv, i);
    } else if (arg == "--load-device-id") {
      load_options.device_id = value_of(argc, argv, i);
    } else if (arg == "--load-cloud-data") {
      load_options.cloud_data = value_of(argc, argv, i);
    } else if (arg.starts_with("--")) {
      fail("unknown option " + arg);
    } else {
      binary = arg;
    }
  }
  if (load_options.given() && !load_options.complete()) fail("the --load-* options go together");

  std::vector<Clock::duration> starts;
  for (int i = 0; i < START_RUNS; ++i) starts.push_back(Agent(binary).start_time);

  // An optional so that reset() can end this agent before the loaded measurement, which starts one
  // of its own.
  std::optional<Agent> agent(std::in_place, binary);
  std::vector<std::unique_ptr<Client>> clients;
  // The idle memory is read with this one client connected, before any status request has been
  // sent.
  clients.push_back(std::make_unique<Client>(agent->socket_path));
  std::this_thread::sleep_for(200ms);
  const long idle_kib = agent->resident_kib();
  const long idle_anon_kib = agent->resident_kib("RssAnon:");  // the rest is shared libraries
  const Percentiles one = percentiles(round_trips_one(*clients.front(), ROUND_TRIPS_ONE));
  while (clients.size() < CLIENTS) clients.push_back(std::make_unique<Client>(agent->socket_path));
  // The order of the steps matters, since all share one agent: one client first, then a hundred,
  // and the memory after the burst last.
  const Percentiles many = percentiles(round_trips_many(clients));
  load(*agent, clients);
  std::this_thread::sleep_for(200ms);
  // The resident size of this moment, not the peak. The 100 clients are still connected, while the
  // flooding one has gone.
  const long loaded_kib = agent->resident_kib();
  clients.clear();
  agent.reset();

  std::optional<LoadedFigures> loaded;
  if (load_options.given()) loaded = measure_loaded(binary, load_options);

  const Percentiles start = percentiles(starts);
  if (json_output) {
    // Divides microseconds by the scale: 1500 with scale 1000 gives 1.5 ms, and scale 1 leaves
    // microseconds.
    const auto pair = [](const Percentiles& p, double scale) {
      return nlohmann::json{{"p50", p.p50 / scale}, {"p99", p.p99 / scale}};
    };
    nlohmann::json out = {
        {"start_ms", pair(start, 1000)},          {"status_1_client_us", pair(one, 1)},
        {"status_100_clients_us", pair(many, 1)}, {"rss_idle_kib", idle_kib},
        {"rss_idle_anon_kib", idle_anon_kib},     {"rss_after_burst_kib", loaded_kib}};
    // The "loaded" member is present only when the load ran, so a reader has to allow for its
    // absence.
    if (loaded) {
      out["loaded"] = {{"start_ms", pair(loaded->start, 1000)},
                       {"status_us", pair(loaded->status, 1)},
                       {"rss_peak_kib", loaded->peak_kib},
                       {"rss_sampled_peak_kib", loaded->sampled_kib},
                       {"downloads_ended", loaded->downloads_ended},
                       {"uploads_ended", loaded->uploads_ended},
                       {"failures", loaded->failures}};
    }
    std::printf("%s\n", out.dump(2).c_str());
    // The figures are printed even when transfers failed; the exit status of 1 tells the caller
    // not to rely on them. Without a load it is 0.
    return loaded && loaded->failures > 0 ? 1 : 0;
  }
  std::printf("%-44s %12s %12s\n", "measure", "p50", "p99");
  std::printf("%-44s %9.1f ms %9.1f ms\n", "start to ready", start.p50 / 1000, start.p99 / 1000);
  std::printf("%-44s %9.1f us %9.1f us\n", "status round trip, 1 client", one.p50, one.p99);
  std::printf("%-44s %9.1f us %9.1f us\n", "status round trip, 100 clients", many.p50, many.p99);
  if (loaded) {
    std::printf("%-44s %9.1f ms %9.1f ms\n", "start to ready, transfers running",
                loaded->start.p50 / 1000, loaded->start.p99 / 1000);
    std::printf("%-44s %9.1f us %9.1f us\n", "status round trip, 100 connected, transfers",
                loaded->status.p50, loaded->status.p99);
  }
  std::printf("%-44s %12s\n", "resident memory", "KiB");
  std::printf("%-44s %12ld\n", "idle, 1 client", idle_kib);
  std::printf("%-44s %12ld\n", "idle, 1 client: anonymous (RssAnon)", idle_anon_kib);
  std::printf("%-44s %12ld\n", "after load (100 clients, 5000-event burst)", loaded_kib);
  // The loaded agent's VmHWM, so it also covers connecting its clients and starting the transfers.
  if (loaded) {
    std::printf("%-44s %12ld\n", "peak, 4 jobs x 16 conn + 4 uploads x 16", loaded->peak_kib);
    std::printf("(during the transfers: %d download jobs and %d uploads ended, %d failures)\n",
                loaded->downloads_ended, loaded->uploads_ended, loaded->failures);
  }
  return loaded && loaded->failures > 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  return qvrn::bench::run_leaving_nothing([&] { return bench_main(argc, argv); });
}
