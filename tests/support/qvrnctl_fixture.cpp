/*
 * Runs qvrnctl to its end against the fixture's agent and turns its output into values a test can
 * compare. The helpers go through run(), which ties the tool to the agent by sharing its HOME;
 * sign_in() has to come before commands that need a session.
 */
#include "support/qvrnctl_fixture.hpp"

#include <fstream>

#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

}  // namespace

Env Qvrnctl::env() const {
  return {{"HOME", agent.home().str()}};
}

CtlResult Qvrnctl::run(const std::vector<std::string>& args, const std::string& input,
                       const Env& extra) {
  Env all = env();
  // Assigned last, so `extra` can even replace HOME.
  for (const auto& [k, v] : extra) all[k] = v;
  return Ctl(args, all, input).finish();
}

void Qvrnctl::sign_in() {
  auto result = run(
      {"session", "set", "--api-origin", cloud.origin(), "--device-id", cloud.options().device_id},
      cloud.options().access_token + "\nrefresh-1\n");
  ASSERT_EQ(result.code, 0) << result.err;
}

fs::path Qvrnctl::make_file(const std::string& name, std::uint64_t size, unsigned seed) {
  const fs::path path = dir.path() / name;
  const std::string bytes = pattern_bytes(size, seed);
  // The temporary stream closes at the end of this statement, so the file is flushed before its
  // path is returned.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return path;
}

json Qvrnctl::status() {
  auto result = run({"--json", "status"});
  EXPECT_EQ(result.code, 0) << result.err;
  return json::parse(result.out, nullptr, false).value("result", json());
}

std::string Qvrnctl::upload_state(const std::string& id) {
  auto result = run({"--json", "uploads"});
  const json reply = json::parse(result.out, nullptr, false);
  for (const auto& u : reply["result"]["uploads"]) {
    if (u["uploadId"] == id) return u["state"];
  }
  // An upload that is not listed gives an empty string, so a caller can keep polling until it
  // appears.
  return "";
}

}  // namespace qvrn::test
