// The control protocol over the real socket: the hello gate, errors, line rules, event
// fan-out, slow and hostile clients, and the peer check.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "server/accept_loop.hpp"
#include "support/agent_process.hpp"
#include "support/running_agent.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A request line padded with spaces inside the object to exactly `bytes` bytes.
std::string padded_request(std::size_t bytes, std::uint64_t id) {
  std::string head = R"({"v":1,"id":)" + std::to_string(id) + R"(,"method":"status")";
  return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

TEST(Protocol, HelloGatesEveryOtherMethod) {
  RunningAgent agent;
  ProtocolClient client(agent.socket_path());
  client.send_raw(R"({"v":1,"id":7,"method":"status"})"
                  "\n");
  EXPECT_EQ(
      client.read_line(),
      R"({"error":{"code":"helloRequired","message":"send hello first"},"id":7,"ok":false,"v":1})");
  // Parse errors are answered before hello too.
  client.send_raw("nonsense\n");
  EXPECT_EQ(
      client.read_line(),
      R"({"error":{"code":"badRequest","message":"not valid JSON"},"id":null,"ok":false,"v":1})");

  auto hello =
      client.request("hello", {{"client", "Quorvelle\u0007 App"}, {"clientVersion", "2.1\n"}});
  EXPECT_EQ(hello["result"]["capabilities"],
            json({"session", "status", "upload", "download", "transferControl", "clearSession",
                  "uploadSession", "keepName"}));
  EXPECT_EQ(hello["result"]["pid"], agent.process().pid());
  EXPECT_TRUE(agent.process().wait_for_log("[qvrn-agent] hello from Quorvelle App 2.1\n"));

  auto status = client.request("status");
  ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
  const json& result = status["result"];
  EXPECT_EQ(result["state"], "ready");
  EXPECT_EQ(result["agentVersion"], "0.1.0");
  EXPECT_EQ(result["connections"], 1);
  EXPECT_EQ(result["session"], nullptr);
  EXPECT_EQ(result["downloadsRunning"], 0);
  EXPECT_EQ(result["bandwidth"], json({{"downloadBytesPerSec", 0}, {"uploadBytesPerSec", 0}}));
  EXPECT_EQ(result["network"], "online");
  EXPECT_TRUE(result["uptimeMs"].is_number_unsigned());

  // hello again is answered again; the largest id is echoed unchanged.
  client.send_raw(R"({"v":1,"id":18446744073709551615,"method":"hello","params":null})"
                  "\n");
  EXPECT_EQ(client.read_line()->substr(0, 34), R"({"id":18446744073709551615,"ok":tr)");
}

TEST(Protocol, ErrorsKeepTheConnectionOpen) {
  RunningAgent agent;
  auto client = agent.greeted_client();
  const std::pair<std::string, std::string> cases[] = {
      {"[1]",
       R"({"error":{"code":"badRequest","message":"a request must be a JSON object"},"id":null,"ok":false,"v":1})"},
      {R"({"v":2,"id":7,"method":"hello"})",
       R"({"error":{"code":"unsupportedVersion","message":"v must be 1"},"id":7,"ok":false,"v":1})"},
      {R"({"v":1,"id":"7","method":"hello"})",
       R"({"error":{"code":"badRequest","message":"id must be a non-negative integer"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"id":3,"method":"Status"})",
       R"({"error":{"code":"unknownMethod","message":"unknown method Status"},"id":3,"ok":false,"v":1})"},
      {R"({"v":1,"id":4,"method":"status","params":5})",
       R"({"error":{"code":"invalidParams","message":"params must be an object"},"id":4,"ok":false,"v":1})"},
      {R"({"v":1,"id":5,"method":"startDownloading"})",
       R"({"error":{"code":"unknownMethod","message":"unknown method startDownloading"},"id":5,"ok":false,"v":1})"},
      {R"({"v":1,"id":6,"method":"startUpload"})",
       R"({"error":{"code":"invalidParams","message":"params.path must be a file path"},"id":6,"ok":false,"v":1})"},
  };
  for (const auto& [line, response] : cases) {
    client->send_raw(line + "\n");
    EXPECT_EQ(client->read_line(), response);
  }
  EXPECT_TRUE(client->request("status")["ok"].get<bool>());
}

TEST(Protocol, LineEndsBlankLinesAndTheLastUnterminatedLine) {
  RunningAgent agent;
  auto client = agent.greeted_client();
  client->send_raw(
      "\n\r\n\n"
      R"({"v":1,"id":21,"method":"status"})"
      "\r\n");
  auto reply = json::parse(*client->read_line());
  EXPECT_EQ(reply["id"], 21);
  EXPECT_TRUE(reply["ok"].get<bool>());
  // Whitespace alone is not blank: it is a line that is not JSON.
  client->send_raw(" \t\r\n");
  EXPECT_EQ(json::parse(*client->read_line())["error"]["message"], "not valid JSON");
  client->send_raw(R"({"v":1,"id":22,"method":"status"})");
  client->close_write();
  reply = json::parse(*client->read_line());
  EXPECT_EQ(reply["id"], 22);
  EXPECT_TRUE(client->at_end());
}

TEST(Protocol, LineLimitIs65536Bytes) {
  RunningAgent agent;
  auto client = agent.greeted_client();
  client->send_raw(padded_request(65536, 31) + "\n");
  auto reply = json::parse(*client->read_line());
  EXPECT_EQ(reply["id"], 31);
  EXPECT_TRUE(reply["ok"].get<bool>());

  client->send_raw(std::string(65537, 'x'));
  EXPECT_EQ(
      client->read_line(),
      R"({"error":{"code":"lineTooLong","message":"line exceeds 65536 bytes"},"id":null,"ok":false,"v":1})");
  EXPECT_TRUE(client->at_end());

  // A megabyte in one line costs that client its connection and nobody else anything.
  auto other = agent.greeted_client();
  ProtocolClient flood(agent.socket_path());
  flood.try_send(std::string(1 << 20, '{') + "\n");  // the agent hangs up part way
  EXPECT_EQ(json::parse(*flood.read_line())["error"]["code"], "lineTooLong");
  EXPECT_TRUE(other->request("status")["ok"].get<bool>());
}

TEST(Protocol, GarbageAndHalfLinesNeverHurtTheAgent) {
  RunningAgent agent;
  std::mt19937 random(7);
  {
    ProtocolClient client(agent.socket_path());
    std::string garbage;
    for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>(random()));
    client.send_raw(garbage);
    client.close_write();
    int answered = 0;
    while (auto line = client.read_line(2s)) {
      EXPECT_EQ(json::parse(*line)["ok"], false);
      ++answered;
    }
  }
  {
    ProtocolClient client(agent.socket_path());
    client.send_raw(R"({"v":1,"id":1,"meth)");
  }  // disconnects mid-line
  auto client = agent.greeted_client();
  EXPECT_TRUE(client->request("status")["ok"].get<bool>());
}

TEST(Protocol, EveryClientReceivesEveryEvent) {
  RunningAgent agent;
  auto first = agent.greeted_client();
  auto second = agent.greeted_client();
  auto reply = first->request(
      "setSession",
      {{"accessToken", "a"}, {"refreshToken", "r"}, {"apiOrigin", "https://api.example.com"}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  for (auto* client : {first.get(), second.get()}) {
    auto event = client->next_event("sessionChanged");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["data"]["apiOrigin"], "https://api.example.com");
  }
}

TEST(Protocol, SlowClientLosesOldestEventsAndStallsNobody) {
  RunningAgent agent;
  ProtocolClient slow(agent.socket_path());
  slow.hello();  // and then never reads again
  auto busy = agent.greeted_client();
  const json params{{"accessToken", std::string(2000, 't')},
                    {"refreshToken", "r"},
                    {"apiOrigin", "https://api.example.com"}};
  const std::string line =
      json{{"v", 1}, {"id", 1}, {"method", "setSession"}, {"params", params}}.dump() + "\n";
  // Each event is small, so send enough to overflow the slow client's socket and queue.
  for (int batch = 0; batch < 40; ++batch) {
    std::string requests;
    for (int i = 0; i < 100; ++i) requests += line;
    busy->send_raw(requests);
    int responses = 0;
    while (responses < 100) {
      auto reply = busy->read_line(5s);
      ASSERT_TRUE(reply.has_value()) << "the busy client stalled at batch " << batch;
      if (reply->find("\"event\"") == std::string::npos) ++responses;
    }
  }
  EXPECT_TRUE(busy->request("status")["ok"].get<bool>());
  // The loss is noticed when the slow client's writer moves again.
  int received = 0;
  while (slow.read_line(500ms)) ++received;
  EXPECT_LT(received, 4000);
  EXPECT_TRUE(agent.process().wait_for_log("[qvrn-agent] a slow client missed "));
}

TEST(Protocol, HundredsOfConnections) {
  RunningAgent agent;
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(agent.greeted_client());
  EXPECT_EQ(clients.back()->request("status")["result"]["connections"], 300);
  clients.resize(1);
  for (int i = 0; i < 100; ++i) {
    if (clients[0]->request("status")["result"]["connections"] == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(clients[0]->request("status")["result"]["connections"], 1);
}

// Raises this process's soft open-file limit to `wanted` if it is lower; false when the hard
// limit does not allow it.
bool allow_open_files(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Protocol, ConnectionsBeyondTheBoundAreClosedAtOnceAndTheOthersStayServed) {
  // A test client may hold a transcript file beside its socket. The agent inherits the
  // raised limit too, and raises its own further.
  constexpr rlim_t NEEDED = 4 * MAX_CLIENT_CONNECTIONS;
  if (!allow_open_files(NEEDED)) {
    GTEST_SKIP() << "the hard open-file limit is below " << NEEDED;
  }
  RunningAgent agent;
  auto first = agent.greeted_client();
  std::vector<std::unique_ptr<ProtocolClient>> crowd;
  const auto connections_become = [&](std::uint64_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (first->request("status")["result"]["connections"] != wanted &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return first->request("status")["result"]["connections"] == wanted;
  };
  // Opens connections until the agent serves as many as it will.
  const auto fill_up = [&](std::uint64_t open_now) {
    for (auto n = open_now; n < MAX_CLIENT_CONNECTIONS; ++n) {
      crowd.push_back(std::make_unique<ProtocolClient>(agent.socket_path()));
    }
    return connections_become(MAX_CLIENT_CONNECTIONS);
  };
  const std::string refused_line = "[qvrn-agent] too many clients: ";

  ASSERT_TRUE(fill_up(1));
  for (int extra = 0; extra < 3; ++extra) {
    ProtocolClient client(agent.socket_path());
    EXPECT_TRUE(client.at_end()) << "extra connection " << extra;
  }
  crowd.front()->hello();  // connected before the bound was reached: still served
  EXPECT_EQ(first->request("status")["result"]["connections"], MAX_CLIENT_CONNECTIONS);
  EXPECT_EQ(count_of(agent.process().stderr_text(), refused_line), 1u) << "once for the burst";

  crowd.resize(crowd.size() - 10);
  ASSERT_TRUE(connections_become(MAX_CLIENT_CONNECTIONS - 10));
  ASSERT_TRUE(fill_up(MAX_CLIENT_CONNECTIONS - 10));  // ten new clients take their places
  ProtocolClient late(agent.socket_path());
  EXPECT_TRUE(late.at_end());
  crowd.back()->hello();
  // The line is written before the connection is closed.
  EXPECT_EQ(count_of(agent.process().stderr_text(), refused_line), 2u) << "once more, a new burst";
}

TEST(Protocol, ConnectionFromAnotherUidIsDroppedWithoutAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  TempDir home;
  ASSERT_EQ(::chown(home.str().c_str(), 65534, 65534), 0);
  AgentProcess agent(
      AgentLaunch{{},
                  {{"HOME", home.str()}},
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}});
  agent.wait_ready();
  // Root passes the socket file's mode but not the peer check.
  ProtocolClient client(agent.socket_path());
  ASSERT_TRUE(client.connected());
  // The agent may already have hung up: sending can fail, reading must see the end.
  client.try_send(R"({"v":1,"id":1,"method":"hello"})"
                  "\n");
  EXPECT_TRUE(client.at_end());
  EXPECT_TRUE(agent.wait_for_log(
      "[qvrn-agent] dropped a connection from uid 0 (this agent serves uid 65534)\n"));
}

}  // namespace
}  // namespace qvrn::test
