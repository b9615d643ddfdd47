// The file fetcher alone, in-process, against the disk's own write speed: a file served by
// nginx on loopback (sendfile on) is fetched with fetch_file at 6 and 16 connections,
// alternating with `dd oflag=direct` of the same bytes, and the medians are compared.
// Every output is checked against the source's sha256.
//
// usage: build/bench/fetch_file_bench [work-folder] [size-MiB] [rounds]
//   work-folder: where the source and the outputs live (default: the current folder); put
//                it on the file system you want to measure
//   size-MiB:    the file's size (default 1024); rounds: default 5
#include "leave_nothing.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "download/file/fetch_file.hpp"
#include "protocol/event_sink.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ends the process through std::exit, so destructors of locals such as Nginx do not run. That is
// fine under run_leaving_nothing: the keeper sees this worker exit with 1, kills nginx with
// whatever else is left, and removes the work folder.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fetch_file_bench: %s\n", what.c_str());
  std::exit(1);
}

class NullChannel final : public qvrn::EventChannel {
 public:
  void send(std::string) override {}
};

// Reads 1 MiB at a time, so memory use does not depend on the file's size. The last read normally
// comes up short and sets the stream's fail state, but gcount() still tells how many bytes
// arrived: a 1.5 MiB file is hashed as 1 MiB, then 512 KiB, and then the loop ends.
std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Derives a port from 20000 to 39999 from the process id, without probing it. Every call in one
// process gives the same number, which is why the Nginx constructor adds its attempt number to
// move on.
int free_port() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  return 20000 + static_cast<int>(rng() % 20000);
}

// nginx serving `root` on 127.0.0.1:port, stopped when destroyed.
struct Nginx {
  fs::path prefix;
  // Stays -1 until a started nginx is found still running; the constructor's loop uses it as its
  // success flag.
  pid_t pid = -1;
  int port = 0;

  Nginx(const fs::path& root, const fs::path& dir) : prefix(dir) {
    fs::create_directories(prefix / "logs");
    for (int attempt = 0; attempt < 20 && pid < 0; ++attempt) {
      port = free_port() + attempt;
      // The temporary stream is destroyed at the end of this statement, so the file is flushed and
      // closed before the fork below lets nginx read it.
      std::ofstream(prefix / "nginx.conf")
          << "worker_processes 1;\n"
          << "pid " << (prefix / "nginx.pid").string() << ";\n"
          << "error_log " << (prefix / "logs/error.log").string() << ";\n"
          << "events { worker_connections 256; }\n"
          << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
          << "  keepalive_requests 100000;\n"
          << "  server {\n    listen 127.0.0.1:" << port << ";\n"
          << "    root " << root.string() << ";\n  }\n}\n";
      const pid_t child = ::fork();
      // "daemon off" keeps nginx in the foreground, so the forked pid is the server itself and can
      // be signalled and waited for. If exec fails, _exit ends the child without running the exit
      // handlers or flushing the stdio buffers it copied from the parent.
      if (child == 0) {
        qvrn::bench::die_with_parent();
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix / "nginx.conf").c_str(),
                 "-g", "daemon off;", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int status = 0;
      // With WNOHANG, 0 means the child is still running, which counts as started. A child that
      // has already exited is reaped here, pid stays -1, and the next attempt takes the next port.
      if (::waitpid(child, &status, WNOHANG) == 0) pid = child;
    }
    if (pid < 0) fail("nginx did not start (see " + (prefix / "logs/error.log").string() + ")");
  }
  // pid is a real process here, because a constructor that found none ends the program through
  // fail().
  ~Nginx() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// User plus system time. RUSAGE_SELF covers all threads of this process; RUSAGE_CHILDREN covers
// only children that have ended and been waited for. For example, 1 s 250000 µs user and 0 s
// 500000 µs system give 1.75.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Takes a copy because it sorts; needs at least one value. An even count averages the middle two:
// {3, 1, 4, 2} gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// Called by both main and bench_main with the same arguments, so the keeper removes the very
// folder the bench uses. The fixed last component keeps remove_all away from the rest of the
// folder the user named. The path is absolute because it also goes into nginx's configuration.
static fs::path work_folder(int argc, char** argv) {
  return fs::absolute(argc > 1 ? argv[1] : ".") / "fetch-file-bench";
}

static int bench_main(int argc, char** argv) {
  const fs::path work = work_folder(argc, argv);
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::uint64_t size = mib << 20;
  fs::remove_all(work);
  fs::create_directories(work / "root");
  const fs::path source = work / "root" / "source.bin";
  {
    // Incompressible bytes, written once.
    std::ofstream out(source, std::ios::binary);
    // A fixed seed makes the source the same bytes on every run of a given size.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  const std::string want = sha256_file(source);
  Nginx nginx(work / "root", work / "nginx");
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/source.bin";

  auto client = qvrn::make_http_client(qvrn::HttpClientConfig::for_downloads());
  if (!client) fail(client.error());
  qvrn::BandwidthLimiter limiter(std::make_shared<qvrn::SystemClock>());
  auto network = qvrn::Connectivity::create(qvrn::EventSink(std::make_shared<NullChannel>()));
  const fs::path target = work / "out.bin";

  const auto fetch = [&](unsigned connections) {
    // Each run creates its output anew, and the sync writes out earlier dirty data before the
    // clock starts, so one contender does not pay for another's writes.
    fs::remove(target);
    ::sync();
    qvrn::ConnectionPermits permits(connections);
    std::stop_source stop;
    std::atomic<std::uint64_t> progress{0};
    const qvrn::FileSpec spec{"bench", url, size, {"out.bin"}, std::nullopt};
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    const auto outcome =
        qvrn::fetch_file(spec, target,
                         qvrn::FetchContext{**client, limiter, *network, permits, stop.get_token(),
                                            progress, connections, true});
    // Both clocks are read before the checksum below, so verifying the output is not part of the
    // sample.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    if (outcome.kind != qvrn::FetchOutcome::Kind::Done)
      fail("fetch failed: " + outcome.failure + ": " + outcome.message);
    if (sha256_file(target) != want) fail("fetched bytes differ from the source");
    return Sample{wall, cpu};
  };
  const auto dd = [&] {
    fs::remove(target);
    ::sync();
    // The running nginx has not been waited for, so its CPU time stays out of this counter and the
    // difference is dd's alone. The second reading has to follow waitpid, which is what adds dd's
    // time.
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string in = "if=" + source.string();
      const std::string out = "of=" + target.string();
      ::execlp("dd", "dd", in.c_str(), out.c_str(), "bs=1M", "oflag=direct", "status=none",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Also catches a dd that could not be executed, which exits with 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("dd failed");
    const double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    if (sha256_file(target) != want) fail("dd's bytes differ from the source");
    return Sample{wall, cpu};
  };

  struct Contender {
    std::string name;
    std::function<Sample()> run;
    std::vector<double> wall, cpu;
  };
  std::vector<Contender> contenders;
  // Must stay first: the summary takes contenders[0] as the baseline.
  contenders.push_back({"dd oflag=direct", dd, {}, {}});
  contenders.push_back({"fetch_file x6", [&] { return fetch(6); }, {}, {}});
  contenders.push_back({"fetch_file x16", [&] { return fetch(16); }, {}, {}});
  // Every contender runs once per round, so a slow drift of the machine or disk falls on all of
  // them rather than on one.
  for (int round = 0; round < rounds; ++round) {
    for (auto& c : contenders) {
      const Sample s = c.run();
      c.wall.push_back(s.wall);
      c.cpu.push_back(s.cpu);
      std::fprintf(stderr, "round %d %-16s %.3f s wall %.3f s cpu\n", round + 1, c.name.c_str(),
                   s.wall, s.cpu);
    }
  }
  fs::remove(target);
  // The last column divides by this: a dd median of 0.500 s and a fetch median of 0.600 s print
  // 1.20, and dd's own row prints 1.00.
  const double floor = median(contenders[0].wall);
  std::printf("%llu MiB, %d rounds, medians, in %s\n", static_cast<unsigned long long>(mib), rounds,
              work.c_str());
  std::printf("%-16s %8s %8s %10s\n", "contender", "wall s", "cpu s", "× dd wall");
  for (const auto& c : contenders) {
    std::printf("%-16s %8.3f %8.3f %10.2f\n", c.name.c_str(), median(c.wall), median(c.cpu),
                median(c.wall) / floor);
  }
  fs::remove_all(work);
  return 0;
}

// The work folder lies outside the private TMPDIR, so it is named here for removal; the remove_all
// at the end of bench_main is not reached when fail() exits or a signal stops the run.
int main(int argc, char** argv) {
  return qvrn::bench::run_leaving_nothing([&] { return bench_main(argc, argv); },
                                          {work_folder(argc, argv)});
}
