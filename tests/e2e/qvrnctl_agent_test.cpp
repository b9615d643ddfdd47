// qvrnctl starts an agent in the background when none answers, and hands it no tokens.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qvrnctl_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stops the agent that answers for `env` and waits until none does.
void shut_down_agent(const Env& env) {
  // A fatal assertion in a helper returns from the helper alone, so both tests call this as their
  // last step.
  ASSERT_EQ(Ctl({"shutdown"}, env).finish().code, 0);
  const auto deadline = Clock::now() + 10s;
  int code = 0;
  // Exit code 3 is how `status` reports that no agent answers. The loop polls for it because a
  // successful `shutdown` is not taken as proof that the agent has already gone.
  while ((code = Ctl({"status"}, env).finish().code) != 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(code, 3);
}

TEST(QvrnctlAgent, StartsAnAgentInTheBackgroundWhenNoneAnswers) {
  TempDir home;
  const Env env{{"HOME", home.str()}};
  auto started = Ctl({"--start", "status"}, env).finish();
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("agent     0.1.0"), std::string::npos) << started.out;
  auto again = Ctl({"agent"}, env).finish();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("already running"), std::string::npos) << again.out;
  EXPECT_TRUE(fs::exists(home.path() / "Library/Application Support/Quorvelle/agent/agent.log"));
  shut_down_agent(env);
}

TEST(QvrnctlAgent, TheAgentItStartsInheritsNoTokenVariables) {
  TempDir home;
  // Both environments share one HOME, so the later `status` run with `plain` reaches the agent
  // that `with_tokens` started.
  const Env plain{{"HOME", home.str()}};
  const std::string refresh = "refresh-token-of-the-environment";
  Env with_tokens = plain;
  with_tokens["QVRN_ACCESS_TOKEN"] = TOKEN;
  with_tokens["QVRN_REFRESH_TOKEN"] = refresh;
  auto set =
      Ctl({"--start", "session", "set", "--api-origin", "https://api.example.com"}, with_tokens)
          .finish();
  ASSERT_EQ(set.code, 0) << set.err;
  const json status =
      json::parse(Ctl({"--json", "status"}, plain).finish().out, nullptr, false)["result"];
  ASSERT_EQ(status["session"]["apiOrigin"], "https://api.example.com") << status;
  // On Linux this file holds the environment the process was given when it was executed, as
  // NUL-separated entries; the string is built from iterators, so the NULs do not cut it short.
  std::ifstream file("/proc/" + std::to_string(status["pid"].get<long>()) + "/environ");
  const std::string environment{std::istreambuf_iterator<char>(file), {}};
  // Without this check an unreadable file would give an empty string, and every search below would
  // pass for nothing.
  EXPECT_NE(environment.find("HOME=" + home.str()), std::string::npos) << "the file was read";
  // Names and values are both searched, so a token passed on under another variable name is caught
  // too.
  for (const std::string& secret :
       {std::string("QVRN_ACCESS_TOKEN"), std::string("QVRN_REFRESH_TOKEN"), TOKEN, refresh}) {
    EXPECT_EQ(environment.find(secret), std::string::npos) << secret;
  }
  shut_down_agent(plain);
}

}  // namespace
}  // namespace qvrn::test
