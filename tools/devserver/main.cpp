// devserver: the fake cloud (upload API, object store, file downloads) as a program, for
// demos and benchmarks. Faults are off.
//
//   devserver --port 8080 --data /tmp/cloud --token T --device-id D [--tls-cert C --tls-key K]
//
// Files under {data}/files are served at {origin}/files/{relative path}; uploads land in
// {data}/uploads/{id}/assembled once completed. --get-latency MS holds every GET's answer that
// long, --get-rate BYTES sends each GET's body at no more than that many bytes a second (one
// connection of a far link; --get-rate-spread P draws each GET's rate from that ± P%), and
// --in-flight-log PATH writes "{Unix time in ms} {GETs in flight}" each time that count changes
// (looked at every 10 ms).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "support/cloud/fake_cloud.hpp"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::cerr
      << "devserver: " << problem << "\n"
      << "usage: devserver [--port N] [--data DIR] [--token T] [--device-id D] "
         "[--url-lifetime SECONDS] [--etags md5|serial] [--get-latency MS] [--get-rate BYTES] "
         "[--get-rate-spread PERCENT] [--in-flight-log PATH] "
         "[--tls-cert PEM --tls-key PEM]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  qvrn::test::FakeCloudOptions options;
  std::string cert, key, in_flight_log;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    try {
      if (arg == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoul(value));
      } else if (arg == "--data") {
        options.data_dir = value;
      } else if (arg == "--token") {
        options.access_token = value;
      } else if (arg == "--device-id") {
        options.device_id = value;
      } else if (arg == "--url-lifetime") {
        options.url_lifetime = std::chrono::seconds(std::stol(value));
      } else if (arg == "--get-latency") {
        options.get_latency = std::chrono::milliseconds(std::stol(value));
      } else if (arg == "--get-rate") {
        options.get_rate = std::stoull(value);
      } else if (arg == "--get-rate-spread") {
        options.get_rate_spread = static_cast<unsigned>(std::stoul(value));
      } else if (arg == "--in-flight-log") {
        in_flight_log = value;
      } else if (arg == "--etags") {
        if (value != "md5" && value != "serial") usage("--etags is md5 or serial");
        options.md5_etags = value == "md5";
      } else if (arg == "--tls-cert") {
        cert = value;
      } else if (arg == "--tls-key") {
        key = value;
      } else {
        usage("unknown argument " + std::string(arg));
      }
    } catch (const std::exception&) {
      usage("bad value for " + std::string(arg));
    }
  }
  if (cert.empty() != key.empty()) usage("--tls-cert and --tls-key go together");
  if (!cert.empty()) options.tls = qvrn::test::TlsFiles{cert, key};

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every server thread inherits the mask

  qvrn::test::FakeCloud cloud(options);
  const auto files = cloud.serve_existing_files();
  std::cout << "devserver listening on " << cloud.origin() << " (" << files.size() << " files)"
            << std::endl;
  std::atomic<bool> ending{false};
  std::thread logger;
  if (!in_flight_log.empty()) {
    logger = std::thread([&] {
      std::ofstream log(in_flight_log);
      std::uint64_t last = ~std::uint64_t{0};
      while (!ending.load()) {
        const std::uint64_t now = cloud.gets_in_flight();
        if (now != last) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch());
          log << ms.count() << " " << now << std::endl;
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  int signal = 0;
  sigwait(&stop, &signal);
  ending = true;
  if (logger.joinable()) logger.join();
  std::cout << "devserver stopping" << std::endl;
  return 0;
}
