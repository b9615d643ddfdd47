// The control plane under load: a hundred clients, half of them reading slowly, one that
// never reads and floods requests, and one that bursts requests which emit events.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_memory.hpp"
#include "support/running_agent.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 100;
constexpr int ROUNDS = 10;
// Below the 256 events a client may have queued, so a client that keeps reading, however
// slowly, can never be more than one round behind.
constexpr int ROUND_REQUESTS = 200;
constexpr std::size_t SLOW_READ_BYTES = 512;  // per read, one read per millisecond

// One client read by the shared reading thread; counts the sessionChanged events it got.
struct Watched {
  std::unique_ptr<ProtocolClient> client;
  bool slow = false;
  std::string buffer;
  std::atomic<int> events{0};
  bool open = true;
};

void read_some(Watched& watched) {
  char chunk[65536];
  const ssize_t n =
      ::read(watched.client->fd(), chunk, watched.slow ? SLOW_READ_BYTES : sizeof chunk);
  if (n <= 0) {
    watched.open = false;
    return;
  }
  watched.buffer.append(chunk, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (auto nl = watched.buffer.find('\n'); nl != std::string::npos;
       nl = watched.buffer.find('\n', start)) {
    const std::string_view line = std::string_view(watched.buffer).substr(start, nl - start);
    if (line.ends_with(R"("event":"sessionChanged","v":1})")) watched.events.fetch_add(1);
    start = nl + 1;
  }
  watched.buffer.erase(0, start);
}

std::string set_session_burst(int count) {
  std::string burst;
  for (int i = 0; i < count; ++i) {
    burst += json{{"v", 1},
                  {"id", i},
                  {"method", "setSession"},
                  {"params",
                   {{"accessToken", "a"},
                    {"refreshToken", "r"},
                    {"apiOrigin", "https://api.example.com"}}}}
                 .dump() +
             "\n";
  }
  return burst;
}

TEST(ConnectionLoad, EveryReadingClientGetsEveryEventAndMemoryStaysBounded) {
  RunningAgent agent;
  auto burster = agent.greeted_client();
  auto hog = agent.greeted_client();
  std::vector<std::unique_ptr<Watched>> readers;
  for (int i = 2; i < CLIENTS; ++i) {
    auto watched = std::make_unique<Watched>();
    watched->client = agent.greeted_client();
    watched->slow = i % 2 == 0;
    readers.push_back(std::move(watched));
  }
  // The hog sends status requests until the agent stops reading from it, and never reads.
  std::string status_requests;
  for (int i = 0; i < 1000; ++i)
    status_requests += R"({"v":1,"id":1,"method":"status"})"
                       "\n";
  EXPECT_LT(hog->send_until_blocked(status_requests, 8 << 20), std::size_t{8} << 20);
  const auto rss_before = resident_kib(agent.process().pid());
  ASSERT_TRUE(rss_before.has_value());

  std::atomic<bool> done{false};
  std::jthread reading([&] {
    std::vector<pollfd> watch;
    for (const auto& r : readers) watch.push_back(pollfd{r->client->fd(), POLLIN, 0});
    while (!done.load()) {
      if (::poll(watch.data(), watch.size(), 10) > 0) {
        for (std::size_t i = 0; i < watch.size(); ++i) {
          if ((watch[i].revents & (POLLIN | POLLHUP)) != 0 && readers[i]->open) {
            read_some(*readers[i]);
          }
          if (!readers[i]->open) watch[i].fd = -1;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  const std::string burst = set_session_burst(ROUND_REQUESTS);
  for (int round = 1; round <= ROUNDS; ++round) {
    burster->send_raw(burst);
    for (int responses = 0; responses < ROUND_REQUESTS;) {
      auto line = burster->read_line(10s);
      ASSERT_TRUE(line.has_value()) << "the burster stalled in round " << round;
      if (line->find("\"event\"") == std::string::npos) ++responses;
    }
    const auto deadline = Clock::now() + 10s;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      while (readers[i]->events.load() < round * ROUND_REQUESTS && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_EQ(readers[i]->events.load(), round * ROUND_REQUESTS)
          << "reader " << i << (readers[i]->slow ? " (slow)" : " (fast)") << " in round " << round;
    }
  }
  done = true;
  reading.join();

  for (const auto& r : readers) EXPECT_TRUE(r->open);
  EXPECT_EQ(agent.process().stderr_text().find("a slow client missed"), std::string::npos);
  // A newcomer is served at once while the hog is still stuck.
  auto late = agent.greeted_client();
  EXPECT_EQ(late->request("status")["result"]["connections"], CLIENTS + 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' allocators hold freed memory back and add shadow memory, so its size
  // says little there.)
  const auto rss_after = resident_kib(agent.process().pid());
  ASSERT_TRUE(rss_after.has_value());
  EXPECT_LT(*rss_after, *rss_before + 32 * 1024) << "KiB, from " << *rss_before;
#endif
}

}  // namespace
}  // namespace qvrn::test
