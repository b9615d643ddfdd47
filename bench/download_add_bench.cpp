// What a downloadAdd costs as a job grows, through the real agent: a paused job fed
// batches of 500 files that all ask for the same name (so every file after the first is a
// clash rename), with each batch's round trip timed. A cost that grows with the job shows
// as a last batch slower than the first.
//
// usage: build/bench/download_add_bench [files]   (default 15000, at most 100000)
#include "leave_nothing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/cloud/fake_cloud.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int run(std::size_t total) {
  FakeCloud cloud;
  const std::string url = cloud.add_file("same.txt", "x");
  TempDir target;
  RunningAgent agent;
  auto client = agent.greeted_client();
  const auto batch = [&](std::size_t first) {
    json files = json::array();
    for (std::size_t i = first; i < std::min(first + 500, total); ++i) {
      files.push_back({{"id", "f" + std::to_string(i)},
                       {"url", url},
                       {"size", 1},
                       {"relativePath", "same.txt"}});
    }
    return files;
  };
  json started = client->request(
      "downloadStart",
      {{"targetDir", target.str()}, {"more", true}, {"connections", 1}, {"files", batch(0)}});
  if (!started.value("ok", false)) {
    std::fprintf(stderr, "downloadStart: %s\n", started.dump().c_str());
    return 1;
  }
  const std::string job = started["result"]["jobId"];
  client->request("downloadPause", {{"jobId", job}});
  std::vector<double> ms;
  for (std::size_t first = 500; first < total; first += 500) {
    json files = batch(first);
    const auto t0 = Clock::now();
    json added = client->request("downloadAdd", {{"jobId", job}, {"more", true}, {"files", files}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!added.value("ok", false)) {
      std::fprintf(stderr, "downloadAdd: %s\n", added.dump().c_str());
      return 1;
    }
  }
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "downloadAdd of 500 clashing names, job growing to %zu files: first %.2f ms, "
      "median %.2f ms, worst %.2f ms, last %.2f ms\n",
      total, ms.front(), sorted[sorted.size() / 2], sorted.back(), ms.back());
  client->request("downloadCancel", {{"jobId", job}});
  return 0;
}

}  // namespace
}  // namespace qvrn::test

static int bench_main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 15000;
  return qvrn::test::run(std::clamp<std::size_t>(total, 500, 100000));
}

int main(int argc, char** argv) {
  return qvrn::bench::run_leaving_nothing([&] { return bench_main(argc, argv); });
}
