// The fixture of the tests of one file's fetch: a fake cloud that serves the file, the
// HTTP client, limiter, connectivity and permits a job hands the fetch, and a target
// folder; with the checks those tests share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "download/file/fetch_file.hpp"
#include "protocol/event_sink.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "transfer/clock.hpp"

namespace qvrn::test {

// A channel that drops every line: the fetch tests read no events.
class NullChannel final : public EventChannel {
 public:
  void send(std::string) override {}
};

struct FetchFixture {
  FakeCloud cloud;
  std::shared_ptr<HttpClient> client = make_http_client(HttpClientConfig::for_downloads()).value();
  BandwidthLimiter limiter{std::make_shared<SystemClock>()};
  std::shared_ptr<Connectivity> network =
      Connectivity::create(EventSink(std::make_shared<NullChannel>()));
  ConnectionPermits permits{4};
  std::stop_source stop;
  std::atomic<std::uint64_t> progress{0};
  TempDir dir;

  // Serves `bytes` as `name` and returns its spec.
  FileSpec serve(const std::string& name, const std::string& bytes,
                 std::optional<std::string> version = {});
  std::filesystem::path target(const std::string& name) const;
  FetchOutcome fetch(const FileSpec& spec, unsigned connections = 4, bool overwrite = false);
  // The Range headers of the GETs of `name`, in the order they arrived.
  std::vector<std::string> ranges_asked(const std::string& name) const;
  // The target holds `bytes`, and neither its partial file nor its journal is left.
  void expect_target(const std::string& name, const std::string& bytes) const;
};

// The outcome of a file that failed with `kind` and `message`.
FetchOutcome failed(std::string kind, std::string message);

// The ranges asked for cover the file's `size` bytes, each byte once, and none runs
// backwards (near a file's end a chunk goes out in parts, and idle connections share them).
void expect_every_byte_asked_once(const std::vector<std::string>& ranges, std::uint64_t size);

}  // namespace qvrn::test
