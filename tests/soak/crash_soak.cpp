// Crash soak: uploads and downloads through the real agent against the fake cloud; the
// agent is killed with SIGKILL at a random moment, a new agent resumes everything, and
// so on, cycle after cycle. After every kill:
//   - every finished download and every completed upload is byte for byte its source;
//   - every journal loads with the agent's own loaders, every chunk a download journal
//     names holds the source's bytes, every part an upload journal names is stored under
//     that ETag (the MD5 of the source's bytes);
//   - a partial file is either resumable from its journal or started afresh;
//   - what a kill lost was at most what was in flight (connections x chunk for the
//     download job, plus the written files awaiting their group's commit, at most
//     COMMIT_GROUP_BYTES; concurrency x part for each upload), measured from the fake
//     cloud's request log, and nothing but lost bytes is ever asked for or sent again.
//
//   crash_soak [--cycles N] [--seed S]     (default: 20 cycles, a fixed seed)
#include "soak/crash_soak.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace qvrn::test {

SoakOptions g_options;

namespace {

TEST(CrashSoak, EveryKillLosesAtMostWhatWasInFlight) {
  CrashSoak soak;
  soak.run();
}

}  // namespace
}  // namespace qvrn::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      qvrn::test::g_options.cycles = std::atoi(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      qvrn::test::g_options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: crash_soak [--cycles N] [--seed S] [gtest flags]\n");
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}