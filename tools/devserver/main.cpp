// devserver: the fake cloud (upload API, object store, file downloads) as a program, for
// demos and benchmarks. Faults are off.
//
//   devserver --port 8080 --data /tmp/cloud --token T --device-id D [--tls-cert C --tls-key K]
//   devserver --help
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

// The access token the API takes unless --token names another.
constexpr const char* DEFAULT_TOKEN = "test-access-token";

constexpr std::string_view USAGE =
    "usage: devserver [--port N] [--data DIR] [--token T] [--device-id D] "
    "[--url-lifetime SECONDS] [--etags md5|serial] [--get-latency MS] [--get-rate BYTES] "
    "[--get-rate-spread PERCENT] [--in-flight-log PATH] [--tls-cert PEM --tls-key PEM]\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "devserver: " << problem << "\n" << USAGE;
  std::exit(2);
}

// --help: the usage and one line for each option, on standard output.
void print_help() {
  std::cout << USAGE
            << "  --port N                listen on 127.0.0.1 port N (default: a free port, "
               "printed at start)\n"
               "  --data DIR              serve DIR/files at {origin}/files/ and keep uploads in "
               "DIR/uploads (default: a temporary folder)\n"
               "  --token T               the access token the API accepts (default: "
               "test-access-token)\n"
               "  --device-id D           the device id the API expects (default: "
               "123e4567-e89b-12d3-a456-426614174000)\n"
               "  --url-lifetime SECONDS  how long a presigned part URL stays valid "
               "(default: 3600)\n"
               "  --etags md5|serial      part ETags as S3 makes them (md5, default) or as "
               "serial numbers (cheaper)\n"
               "  --get-latency MS        every file GET waits MS milliseconds before its "
               "answer, as over a distant link (default: 0)\n"
               "  --get-rate BYTES        send each GET's body at no more than BYTES a second, "
               "as one connection of a far link (default: no cap)\n"
               "  --get-rate-spread PERCENT  draw each GET's rate from --get-rate ± PERCENT\n"
               "  --in-flight-log PATH    write \"{Unix ms} {GETs in flight}\" to PATH each "
               "time that count changes\n"
               "  --tls-cert PEM          serve HTTPS at https://localhost:{port} with this "
               "certificate (needs --tls-key)\n"
               "  --tls-key PEM           the private key of --tls-cert\n"
               "  --help                  print this help and exit\n"
               "It runs until SIGINT or SIGTERM.\n";
}

}  // namespace

int main(int argc, char** argv) {
  qvrn::test::FakeCloudOptions options;
  options.access_token = DEFAULT_TOKEN;
  std::string cert, key, in_flight_log;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      print_help();
      return 0;
    }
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
