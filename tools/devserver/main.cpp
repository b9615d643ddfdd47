// devserver: the fake cloud (upload API, object store, file downloads) as a program, for
// demos and benchmarks. Faults are off.
//
//   devserver --port 8080 --data /tmp/cloud --token T --device-id D [--tls-cert C --tls-key K]
//   devserver --help
//
// Files under {data}/files are served at {origin}/files/{relative path}; uploads land in
// {data}/uploads/{id}/assembled once completed.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "support/cloud/fake_cloud.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: devserver [--port N] [--data DIR] [--token T] [--device-id D] "
    "[--url-lifetime SECONDS] [--etags md5|serial] [--get-latency MS] [--tls-cert PEM --tls-key "
    "PEM]\n";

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
               "  --tls-cert PEM          serve HTTPS at https://localhost:{port} with this "
               "certificate (needs --tls-key)\n"
               "  --tls-key PEM           the private key of --tls-cert\n"
               "  --help                  print this help and exit\n"
               "It runs until SIGINT or SIGTERM.\n";
}

}  // namespace

int main(int argc, char** argv) {
  qvrn::test::FakeCloudOptions options;
  std::string cert, key;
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
  int signal = 0;
  sigwait(&stop, &signal);
  std::cout << "devserver stopping" << std::endl;
  return 0;
}
