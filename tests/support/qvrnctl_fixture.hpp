// The fixture of the qvrnctl tests that run against one agent: the fake cloud, a running
// agent in a fresh home, a folder for source files, and qvrnctl run in that home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/qvrnctl_process.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"

namespace qvrn::test {

class Qvrnctl : public ::testing::Test {
 protected:
  // HOME set to the agent's home.
  Env env() const;

  // qvrnctl run to its end in env(), with `extra` over it.
  CtlResult run(const std::vector<std::string>& args, const std::string& input = "",
                const Env& extra = {});

  // `session set` with the credentials the cloud takes; fails the test unless it exits 0.
  void sign_in();

  std::filesystem::path make_file(const std::string& name, std::uint64_t size, unsigned seed = 1);

  // The result of `qvrnctl --json status`.
  nlohmann::json status();

  // The upload's state as `qvrnctl uploads --json` lists it.
  std::string upload_state(const std::string& id);

  FakeCloud cloud;
  RunningAgent agent;
  TempDir dir;
};

}  // namespace qvrn::test
