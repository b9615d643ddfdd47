// qvrnctl end to end: the real client, the real agent and the fake cloud. Output is checked
// as a person reads it (plain lines) and as a script does (--json lines, exit codes): the
// session, uploads and downloads followed to their end, cancel, status, limits and watch.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/qvrnctl_fixture.hpp"
#include "support/qvrnctl_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(Qvrnctl, SessionSetReadsTokensFromStandardInputOrTheEnvironment) {
  // The token is kept in a variable because the end of the test searches the agent's log for it.
  const std::string token = cloud.options().access_token;
  struct Case {
    std::string input;
    Env env;
  };
  // The first case gives the access token and the refresh token as two lines of standard input;
  // the second leaves the input empty and sets both variables.
  for (const Case& c : {Case{token + "\nrefresh-1\n", {}},
                        Case{"", {{"QVRN_ACCESS_TOKEN", token}, {"QVRN_REFRESH_TOKEN", "r-2"}}}}) {
    const std::vector<std::string> args{"session", "set", "--api-origin", cloud.origin()};
    auto set = run(args, c.input, c.env);
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_NE(set.out.find("session set: " + cloud.origin()), std::string::npos) << set.out;
    EXPECT_EQ(status()["session"]["apiOrigin"], cloud.origin());
    auto clear = run({"session", "clear"});
    EXPECT_EQ(clear.code, 0) << clear.err;
    EXPECT_NE(clear.out.find("session cleared"), std::string::npos) << clear.out;
    // The session has to be gone before the next round, or the second case could pass on the
    // session left by the first.
    EXPECT_TRUE(status()["session"].is_null());
  }
  // With neither input nor variables the command must fail as a usage error, and the message has
  // to name a variable that would help.
  auto nothing = run({"session", "set", "--api-origin", cloud.origin()});
  EXPECT_EQ(nothing.code, 2);
  EXPECT_NE(nothing.err.find("QVRN_ACCESS_TOKEN"), std::string::npos) << nothing.err;
  // Checked once at the end, so it covers what the agent logged in both rounds.
  EXPECT_EQ(agent.process().stderr_text().find(token), std::string::npos);
}

TEST_F(Qvrnctl, AnUploadIsFollowedToItsEndInPlainLinesAndInJson) {
  sign_in();
  for (const bool as_json : {false, true}) {
    const fs::path file = make_file(as_json ? "b.bin" : "a.bin", 12 * MiB, as_json ? 2 : 1);
    std::vector<std::string> args{"upload", file.string(), "--project", PROJECT};
    // `--json` is an option of qvrnctl itself and goes in front of the subcommand.
    if (as_json) args.insert(args.begin(), "--json");
    auto result = run(args);
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    std::string id;
    if (as_json) {
      // The first line is the answer to the start request and carries the upload id; the events
      // that follow are matched against that id.
      const auto lines = json_lines(result.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines[0]["ok"].get<bool>()) << lines[0];
      id = lines[0]["result"]["uploadId"];
      EXPECT_TRUE(has_event(lines, "uploadProgress", "uploadId", id));
      // Id and state must match on the same line, so both are tested in one predicate. The answer
      // line has no `event` field: `value` then yields an empty string, and the `&&` stops before
      // `data` is looked up, which on a const object must not be done for a missing key.
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const json& line) {
        return line.value("event", "") == "uploadState" && line["data"]["uploadId"] == id &&
               line["data"]["state"] == "completed";
      })) << result.out;
    } else {
      EXPECT_NE(result.out.find("(a.bin): started, 12.0 MiB in"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("(a.bin): completed"), std::string::npos) << result.out;
      // This run is not on a terminal, so escape sequences would only spoil output sent to a file
      // or a pipe.
      EXPECT_EQ(result.out.find("\x1b["), std::string::npos) << "no terminal, no escapes";
    }
  }
  auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& upload : uploads) {
    ASSERT_TRUE(upload.completed);
    // The original is found by the upload's name, so the check does not depend on the order in
    // which the cloud lists them.
    const std::string original = upload.name == "a.bin" ? "a.bin" : "b.bin";
    EXPECT_EQ(sha256_file(upload.assembled), sha256_file(dir.path() / original));
  }
}

TEST_F(Qvrnctl, DownloadsOfUrlsAndOfAManifestLandByteForByte) {
  // The 17 extra bytes make the second file 1048593 bytes long, so its end does not fall on a
  // round boundary.
  const std::string a = pattern_bytes(3 * MiB, 3), b = pattern_bytes(1 * MiB + 17, 4);
  const std::string url_a = cloud.add_file("a.bin", a), url_b = cloud.add_file("b.bin", b);
  // Bare URLs carry no file name of their own; the checks below expect the last part of each URL
  // to be used.
  auto plain = run({"download", "--to", (dir.path() / "urls").string(), url_a, url_b});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("download dl-1: done (2 done, 0 skipped, 0 failed"), std::string::npos)
      << plain.out;
  EXPECT_EQ(sha256_file(dir.path() / "urls" / "a.bin"), sha256_hex(a));
  EXPECT_EQ(sha256_file(dir.path() / "urls" / "b.bin"), sha256_hex(b));

  const fs::path manifest = dir.path() / "manifest.json";
  // Here `relativePath` decides where each file lands, including a directory that does not exist
  // yet. The second entry also sets an `id`, which the check on `downloadFile` events looks for.
  std::ofstream(manifest) << json::array(
      {{{"url", url_a}, {"size", a.size()}, {"relativePath", "sub/one.bin"}},
       {{"url", url_b}, {"size", b.size()}, {"relativePath", "two.bin"}, {"id", "second"}}});
  auto scripted = run(
      {"--json", "download", "--to", (dir.path() / "m").string(), "--manifest", manifest.string()});
  ASSERT_EQ(scripted.code, 0) << scripted.out << scripted.err;
  const auto lines = json_lines(scripted.out);
  // Job numbers go on counting, because the same agent served the first command.
  EXPECT_EQ(lines.at(0)["result"]["jobId"], "dl-2");
  EXPECT_TRUE(has_event(lines, "downloadFile", "id", "second"));
  EXPECT_TRUE(has_event(lines, "downloadJob", "state", "done")) << scripted.out;
  EXPECT_EQ(sha256_file(dir.path() / "m" / "sub" / "one.bin"), sha256_hex(a));
  EXPECT_EQ(sha256_file(dir.path() / "m" / "two.bin"), sha256_hex(b));
}

TEST_F(Qvrnctl, AFailedTransferExitsOne) {
  // The manifest supplies a size, so the job starts and the failure shows up as that file's result
  // on standard output.
  const fs::path manifest = dir.path() / "missing.json";
  std::ofstream(manifest) << json::array(
      {{{"url", cloud.file_url("nowhere.bin")}, {"size", 10}, {"relativePath", "x.bin"}}});
  auto job = run({"download", "--to", dir.str(), "--manifest", manifest.string()});
  EXPECT_EQ(job.code, 1) << job.out << job.err;
  EXPECT_NE(job.out.find("x.bin failed"), std::string::npos) << job.out;

  // A bare URL has no size, so it must be learned first. That fails before there is a job to
  // follow, and the message goes to standard error, but the exit code is 1 all the same.
  auto url = run({"download", "--to", dir.str(), cloud.file_url("nowhere.bin")});
  EXPECT_EQ(url.code, 1) << url.out << url.err;
  EXPECT_NE(url.err.find("cannot learn the size of"), std::string::npos) << url.err;
}

TEST_F(Qvrnctl, ExitCodesTellUsageRefusalsAndAMissingAgentApart) {
  sign_in();
  // The file really exists, so in the case with the bad project id that id is the only thing
  // wrong.
  const std::string file = make_file("c.bin", 6 * MiB).string();
  // The agent is found through HOME, so a command run with this fresh directory finds none.
  TempDir empty_home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // on standard error
    bool no_agent = false;
  };
  // Code 2 is for a command that was put wrongly, even where the message is about a request
  // parameter; code 1 is for a well-formed request that was refused; code 3 means no agent was
  // reached. The id 0123abcd shows the difference: `pause` accepts its form and gets 1 because
  // there is no such upload, while `cancel --discard` gives 2 because it takes dl-N ids only.
  const std::vector<Case> cases{
      {{}, 2, "A subcommand is required"},
      {{"limit", "--up", "fast"}, 2, "\"fast\" is not a rate"},
      {{"limit"}, 2, "--up RATE and/or --down RATE"},
      {{"pause"}, 2, "upload or job ids, or --all"},
      {{"resume", "--all", "abc"}, 2, "upload or job ids, or --all"},
      {{"upload", "/no/such/file", "--project", PROJECT}, 2, "/no/such/file"},
      {{"upload", file, "--project", "not-a-uuid"}, 2, "params.projectId must be a UUID"},
      {{"--instance", "Bad", "status"}, 2, "--instance must match [a-z0-9-]{1,32}"},
      {{"download", "--to", dir.str()}, 2, "URLs or --manifest"},
      {{"pause", "0123abcd"}, 1, "no such upload (uploadNotFound)"},
      {{"resume", "dl-7"}, 1, "no download job with that id (unknownJob)"},
      {{"cancel", "--discard", "0123abcd"}, 2, "--discard applies to download jobs (dl-N) only"},
      {{"status"}, 3, "no agent answers on", true},
      {{"upload", file, "--project", PROJECT}, 3, "start one with `qvrnctl agent`", true},
  };
  for (const Case& c : cases) {
    // The cases without an agent bypass the fixture's `run`, which would use the environment where
    // one is running.
    auto result = c.no_agent ? Ctl(c.args, {{"HOME", empty_home.str()}}).finish() : run(c.args);
    EXPECT_EQ(result.code, c.code) << testing::PrintToString(c.args) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos)
        << testing::PrintToString(c.args) << result.err;
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  // The help text documents these codes for scripts, so it is checked together with the behaviour
  // above.
  for (const char* line : {"  1    a transfer failed", "  2    usage", "  3    the agent cannot",
                           "  130  interrupted"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

// The job's only file stalls in its second chunk, so the cancel comes while it is in flight
// with its first chunk journalled: `cancel` prints the state the job ended in, not the one
// of the answer, and where the partial files stay; `cancel --discard` then removes them.
TEST_F(Qvrnctl, CancelWaitsForTheJobsEndAndTellsWhereItsPartialFilesStay) {
  // The stall is tied to offset 8 MiB: the first 8388608 bytes arrive and the last 4096 hang. Its
  // 120 seconds outlast the whole scenario, so the job cannot finish by itself.
  cloud.script("get", {Fault::stall(120s)}, 8 * MiB);
  const std::string url = cloud.add_file("big.bin", pattern_bytes(8 * MiB + 4096, 6));
  auto client = agent.greeted_client();
  // The job is started over the protocol, so no qvrnctl process is following it when the cancel
  // comes. A single connection fetches the chunks one after the other, so the first is complete
  // before the second one stalls.
  client->request("downloadStart", {{"targetDir", dir.str()},
                                    {"connections", 1},
                                    {"files",
                                     {{{"id", "big"},
                                       {"url", url},
                                       {"size", 8 * MiB + 4096},
                                       {"relativePath", "sub/big.bin"}}}}});
  // The journal appearing on disk is the sign that there is progress to keep. Cancelling before
  // that could leave no partial files to report.
  const fs::path journal = dir.path() / "sub/big.bin.qvpart.json";
  const auto deadline = Clock::now() + 30s;
  while (!fs::exists(journal) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(journal));

  auto cancel = run({"cancel", "dl-1"});
  EXPECT_EQ(cancel.code, 0) << cancel.err;
  // The whole output is compared, so an extra line, such as an intermediate state, would fail the
  // test.
  EXPECT_EQ(cancel.out,
            "download dl-1: cancelled\n"
            "download dl-1: partial files stay in " +
                (dir.path() / "sub").string() +
                "; remove them with: qvrnctl cancel --discard dl-1\n");
  const auto left = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "sub")) {
      // The prefix matches both the partial data and `big.bin.qvpart.json`, but not a finished
      // `big.bin`.
      n += entry.path().filename().string().starts_with("big.bin.qvpart") ? 1 : 0;
    }
    return n;
  };
  // Counted before the discard, because the number is needed for the message expected below and
  // the files are gone afterwards.
  const std::size_t kept = left();
  EXPECT_GE(kept, 2u) << "the partial file and its journal";

  // The job has already been cancelled; a second cancel with `--discard` is still accepted and
  // only cleans up.
  auto discard = run({"cancel", "--discard", "dl-1"});
  EXPECT_EQ(discard.code, 0) << discard.err;
  EXPECT_EQ(discard.out, "download dl-1: cancelled; removed " + std::to_string(kept) +
                             " partial file(s) and journal(s)\n");
  EXPECT_EQ(left(), 0u);
}

TEST_F(Qvrnctl, StatusCountsPausedJobsApartFromRunningOnes) {
  auto client = agent.greeted_client();
  for (int i = 0; i < 3; ++i) {
    // An empty file list with `more` set keeps the job open although it has nothing to fetch, so
    // it still counts as running when the status is read.
    client->request("downloadStart",
                    {{"targetDir", dir.str()}, {"more", true}, {"files", json::array()}});
  }
  // Nothing is in flight, so the pause is done at once.
  ASSERT_EQ(run({"pause", "dl-2"}).code, 0);
  ASSERT_EQ(run({"pause", "dl-3"}).code, 0);
  auto status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  // Of the three jobs dl-2 and dl-3 were paused, which leaves dl-1 running. The newline in the
  // expected text makes sure that nothing follows the two counts.
  EXPECT_NE(status.out.find("downloads 1 running, 2 paused\n"), std::string::npos) << status.out;
  ASSERT_EQ(run({"cancel", "dl-1", "dl-2", "dl-3"}).code, 0);
  // Cancelled jobs count neither as running nor as paused, so the line falls back to "none".
  EXPECT_NE(run({"status"}).out.find("downloads none\n"), std::string::npos);
}

TEST_F(Qvrnctl, LimitsTakeHumanUnits) {
  auto set = run({"limit", "--up", "10M", "--down", "512k"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("limits: upload 10.0 MiB/s, download 512.0 KiB/s"), std::string::npos)
      << set.out;
  // The units are powers of 1024: 10M is 10 * 1048576 = 10485760 and 512k is 512 * 1024 = 524288.
  EXPECT_EQ(status()["bandwidth"],
            (json{{"downloadBytesPerSec", 524288}, {"uploadBytesPerSec", 10485760}}));
  // A rate of 0 takes the limit off again, and `--up` may be given without `--down`.
  ASSERT_EQ(run({"limit", "--up", "0"}).code, 0);
  EXPECT_EQ(status()["bandwidth"]["uploadBytesPerSec"], 0);
}

TEST_F(Qvrnctl, WatchPrintsEveryEventUntilTheAgentStops) {
  Ctl watch({"watch"}, env());
  auto client = agent.greeted_client();
  const auto deadline = Clock::now() + 10s;
  // One connection is this client and the other is `watch`. Until both are counted, the session
  // event could be sent before `watch` is there to receive it.
  while (client->request("status")["result"]["connections"] < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  sign_in();
  // Each change is awaited in the output before the next is made, so every event is seen to arrive
  // while the agent is still running.
  EXPECT_TRUE(watch.wait_for("session: set for " + cloud.origin()));
  ASSERT_EQ(run({"session", "clear"}).code, 0);
  EXPECT_TRUE(watch.wait_for("session: cleared"));
  ASSERT_EQ(run({"shutdown"}).code, 0);
  // No interrupt is sent: `watch` has to end by itself once the agent stops, and a requested
  // shutdown counts as success, not as a missing agent.
  auto result = watch.finish();
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("agent: shutting down (request)"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace qvrn::test
