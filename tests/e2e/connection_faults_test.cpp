// The connection server against bursts, clients that never read, odd bytes and shutdown
// in awkward moments: each case once made the agent lose events, grow, crash or hang.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/process_memory.hpp"
#include "support/running_agent.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string ORIGIN = "https://api.example.com";

std::string set_session_line(std::uint64_t id, const std::string& origin) {
  const json params{{"accessToken", "a"}, {"refreshToken", "r"}, {"apiOrigin", origin}};
  return json{{"v", 1}, {"id", id}, {"method", "setSession"}, {"params", params}}.dump() + "\n";
}

bool is_event(const std::string& line, const std::string& name) {
  return line.find("\"event\":\"" + name + "\"") != std::string::npos;
}

// Sends `count` setSession requests in one write and reads their responses; false when
// one did not come within the time-out.
bool burst_set_session(ProtocolClient& client, int count, const std::string& origin = ORIGIN) {
  std::string burst;
  for (int i = 0; i < count; ++i) {
    burst += set_session_line(static_cast<std::uint64_t>(i) + 100, origin);
  }
  client.send_raw(burst);
  for (int responses = 0; responses < count;) {
    auto line = client.read_line(10s);
    if (!line) return false;
    if (line->find("\"event\"") == std::string::npos) ++responses;
  }
  return true;
}

TEST(ConnectionFaults, AClientThatReadsGetsEveryEventOfABurst) {
  RunningAgent agent;
  auto reader = agent.greeted_client();
  auto burster = agent.greeted_client();
  constexpr int BURST = 300;  // about 40 KB of events: far less than a socket holds
  int seen = 0;
  std::jthread reading([&] {
    while (seen < BURST) {
      auto line = reader->read_line(10s);
      if (!line) return;
      if (is_event(*line, "sessionChanged")) ++seen;
    }
  });
  ASSERT_TRUE(burst_set_session(*burster, BURST));
  reading.join();
  EXPECT_EQ(seen, BURST);
  EXPECT_EQ(agent.process().stderr_text().find("a slow client missed"), std::string::npos);
}

// Seen with AddressSanitizer: the accept loop used the freed endpoint after its retry pause.
TEST(ConnectionFaults, ShutdownWhileAcceptWaitsOutTheFileLimit) {
  RunningAgent agent(AgentLaunch{{}, {}, {"prlimit", "--nofile=40:40"}});
  auto caller = agent.greeted_client();
  auto other = agent.greeted_client();
  std::vector<std::unique_ptr<ProtocolClient>> crowd;
  for (int i = 0; i < 60; ++i)
    crowd.push_back(std::make_unique<ProtocolClient>(agent.socket_path()));
  ASSERT_TRUE(agent.process().wait_for_log("[qvrn-agent] accept failed: Too many open files"));

  // The accept loop now spends its time in the retry pause.
  caller->send_raw(R"({"v":1,"id":9,"method":"shutdown"})"
                   "\n");
  EXPECT_EQ(agent.process().wait_exit(10s), 0) << agent.process().stderr_text();
  const std::string log = agent.process().stderr_text();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_NE(log.find("[qvrn-agent] exiting: shutdown requested\n"), std::string::npos);
}

TEST(ConnectionFaults, ANulByteMakesALineInvalidJson) {
  RunningAgent agent;
  auto client = agent.greeted_client();
  const std::string not_json =
      R"({"error":{"code":"badRequest","message":"not valid JSON"},"id":null,"ok":false,"v":1})";
  for (const std::string& line :
       {std::string(R"({"v":1,"id":1,"method":"status"})") + '\0' + "junk",
        std::string(R"({"v":1,"id":2,"method":"shutdown"})") + '\0' + R"({"junk)",
        std::string(R"({"v":1,"id":3,"method":"st)") + '\0' + R"(atus"})"}) {
    client->send_raw(line + "\n");
    EXPECT_EQ(client->read_line(), not_json);
  }
  EXPECT_TRUE(client->request("status")["ok"].get<bool>());
  EXPECT_FALSE(agent.process().wait_exit(100ms).has_value());
}

TEST(ConnectionFaults, ANormalShutdownLogsNoFailure) {
  RunningAgent agent;
  auto caller = agent.greeted_client();
  auto other = agent.greeted_client();
  EXPECT_TRUE(caller->request("shutdown")["ok"].get<bool>());
  EXPECT_TRUE(other->next_event("shuttingDown").has_value());
  ASSERT_EQ(agent.process().wait_exit(5s), 0);
  const std::string log = agent.process().stderr_text();
  EXPECT_EQ(log.find("task failed"), std::string::npos) << log;
}

TEST(ConnectionFaults, VersionToAClosedPipeIsLoggedNotFatal) {
  TempDir scratch;
  const std::string err_file = scratch.str() + "/stderr";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read the agent's standard output
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const std::string binary = agent_binary();
  std::string flag = "--version";
  char* argv[] = {const_cast<char*>(binary.c_str()), flag.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream err(err_file);
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[qvrn-agent] stdout write failed: Broken pipe (os error 32)\n");
}

TEST(ConnectionFaults, ShutdownFromAClientThatNeverReadsStopsTheAgent) {
  RunningAgent agent;
  ProtocolClient silent(agent.socket_path());
  silent.hello();  // and never reads again
  auto burster = agent.greeted_client();
  // Events of 2 KB each, 1.2 MB in all: more than the silent client's socket holds, so
  // its writer is stuck in a write that never ends.
  const std::string long_origin = "https://" + std::string(2000, 'a') + ".example.com";
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(burst_set_session(*burster, 200, long_origin));
  }
  silent.send_raw(R"({"v":1,"id":2,"method":"shutdown"})"
                  "\n");
  EXPECT_EQ(agent.process().wait_exit(5s), 0);
  EXPECT_TRUE(burster->next_event("shuttingDown", 1s).has_value());
}

TEST(ConnectionFaults, AClientThatNeverReadsIsNoLongerReadFrom) {
  RunningAgent agent;
  auto hog = agent.greeted_client();
  auto other = agent.greeted_client();
  const auto rss_before = resident_kib(agent.process().pid());
  ASSERT_TRUE(rss_before.has_value());

  // status requests as fast as the agent takes them, never reading a reply.
  std::string requests;
  for (int i = 0; i < 1000; ++i)
    requests += R"({"v":1,"id":1,"method":"status"})"
                "\n";
  constexpr std::size_t GIVE_UP_BYTES = 8 << 20;  // about 250,000 requests
  const std::size_t sent = hog->send_until_blocked(requests, GIVE_UP_BYTES);
  EXPECT_LT(sent, GIVE_UP_BYTES) << "the agent kept reading from a client that never reads";
  // Only the hog stalls.
  EXPECT_TRUE(other->request("status")["ok"].get<bool>());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' allocators hold freed memory back and add shadow memory, so its size
  // says little there.)
  const auto rss_after = resident_kib(agent.process().pid());
  ASSERT_TRUE(rss_after.has_value());
  EXPECT_LT(*rss_after, *rss_before + 64 * 1024) << "KiB";
#endif
}

}  // namespace
}  // namespace qvrn::test
