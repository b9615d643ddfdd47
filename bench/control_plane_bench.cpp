// Control-plane benchmark of the real qvrn-agent binary: time from start to the `ready`
// line, `status` round trips with 1 and with 100 clients, and the agent's resident memory
// idle and after a load of 100 clients (one bursting events, one flooding without reading).
//
// usage: build/bench/control_plane_bench [agent-binary]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int START_RUNS = 20;
constexpr int ROUND_TRIPS_ONE = 20000;
constexpr int ROUND_TRIPS_MANY = 50000;
constexpr int CLIENTS = 100;
constexpr int BURST_REQUESTS = 5000;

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
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        line.assign(buffer, 0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_more()) return false;
    }
  }
  bool read_more() {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
};

struct Agent {
  pid_t pid = -1;
  std::string socket_path;
  std::filesystem::path home;
  Clock::duration start_time{};

  Agent(const std::string& binary) {
    home = std::filesystem::temp_directory_path() /
           ("qvrn-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(home);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
    const std::string home_env = "HOME=" + home.string();
    const auto started = Clock::now();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 2);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                      nullptr};
      ::execve(binary.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(fds[1]);
    LineReader out{fds[0], {}};
    std::string line;
    if (!out.next(line)) fail("the agent wrote no ready line");
    start_time = Clock::now() - started;
    ::close(fds[0]);
    socket_path = nlohmann::json::parse(line)["data"]["endpoint"].get<std::string>();
  }
  ~Agent() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        long kib = 0;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 16, '\n');
    }
    return -1;
  }
};

struct Client {
  LineReader reader{-1, {}};

  explicit Client(const std::string& path) {
    reader.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
    do {
      if (!reader.next(line)) fail("no response");
    } while (line.find("\"event\"") != std::string::npos);
  }
};

const std::string STATUS = R"({"v":1,"id":1,"method":"status"})"
                           "\n";

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Percentiles {
  double p50, p99;
};
Percentiles percentiles(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return micros(samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]);
  };
  return {at(0.50), at(0.99)};
}

std::vector<Clock::duration> round_trips_one(Client& client) {
  std::vector<Clock::duration> samples;
  std::string line;
  for (int i = 0; i < ROUND_TRIPS_ONE; ++i) {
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
  std::vector<Clock::time_point> sent(clients.size());
  std::vector<pollfd> watch;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    watch.push_back(pollfd{clients[i]->fd(), POLLIN, 0});
    sent[i] = Clock::now();
    clients[i]->send(STATUS);
  }
  int issued = static_cast<int>(clients.size());
  std::string line;
  while (static_cast<int>(samples.size()) < ROUND_TRIPS_MANY) {
    if (::poll(watch.data(), watch.size(), 10000) <= 0) fail("the agent stopped answering");
    for (std::size_t i = 0; i < watch.size(); ++i) {
      if ((watch[i].revents & POLLIN) == 0) continue;
      LineReader& reader = clients[i]->reader;
      if (!reader.read_more()) fail("a client lost its connection");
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
  Client hog(agent.socket_path);
  ::fcntl(hog.fd(), F_SETFL, O_NONBLOCK);
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += STATUS;
  for (std::size_t sent = 0;;) {
    const std::size_t offset = sent % flood.size();
    const ssize_t n = ::send(hog.fd(), flood.data() + offset, flood.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    pollfd writable{hog.fd(), POLLOUT, 0};
    if (::poll(&writable, 1, 500) == 0) break;
  }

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
    while (responses < sent + 200) {
      if (::poll(watch.data(), watch.size(), 10000) <= 0) fail("the load stalled");
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if ((watch[i].revents & POLLIN) == 0) continue;
        if (!readers[i]->reader.read_more()) fail("a reader lost its connection");
        while (readers[i]->reader.next(line, 0ms)) {
          if (i == 0 && line.find("\"event\"") == std::string::npos) ++responses;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QVRN_AGENT_BINARY;

  std::vector<Clock::duration> starts;
  for (int i = 0; i < START_RUNS; ++i) starts.push_back(Agent(binary).start_time);

  Agent agent(binary);
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(agent.socket_path));
  std::this_thread::sleep_for(200ms);
  const long idle_kib = agent.resident_kib();
  const Percentiles one = percentiles(round_trips_one(*clients.front()));
  while (clients.size() < CLIENTS) clients.push_back(std::make_unique<Client>(agent.socket_path));
  const Percentiles many = percentiles(round_trips_many(clients));
  load(agent, clients);
  std::this_thread::sleep_for(200ms);
  const long loaded_kib = agent.resident_kib();

  const Percentiles start = percentiles(starts);
  std::printf("%-44s %12s %12s\n", "measure", "p50", "p99");
  std::printf("%-44s %9.1f ms %9.1f ms\n", "start to ready", start.p50 / 1000, start.p99 / 1000);
  std::printf("%-44s %9.1f us %9.1f us\n", "status round trip, 1 client", one.p50, one.p99);
  std::printf("%-44s %9.1f us %9.1f us\n", "status round trip, 100 clients", many.p50, many.p99);
  std::printf("%-44s %12s\n", "resident memory", "KiB");
  std::printf("%-44s %12ld\n", "idle, 1 client", idle_kib);
  std::printf("%-44s %12ld\n", "after load (100 clients, 5000-event burst)", loaded_kib);
  return 0;
}
