// --help of the real binaries: the agent's and the devserver's usage with every option on
// standard output, exit code 0, nothing else done.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace qvrn::test {
namespace {

// The devserver's usage line, which --help begins with and an error ends with.
constexpr std::string_view DEVSERVER_USAGE =
    "usage: devserver [--port N] [--data DIR] [--token T] [--device-id D] "
    "[--url-lifetime SECONDS] [--etags md5|serial] [--get-latency MS] [--get-rate BYTES] "
    "[--get-rate-spread PERCENT] [--in-flight-log PATH] [--tls-cert PEM --tls-key PEM]\n";

namespace fs = std::filesystem;

// The defaults describe a run that never finished normally, so a test comparing exit_code with 0
// or 2 fails instead of passing on a blank result.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// must look at the exit code as well.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `argv` with HOME set to `home` and its working folder there; waits for its end.
ProgramRun run_program(std::vector<std::string> argv, const TempDir& home) {
  // Both capture files sit inside the home folder under test. They are removed before returning,
  // because the caller checks that the folder is empty.
  const fs::path out = home.path() / ".out";
  const fs::path err = home.path() / ".err";
  std::vector<char*> args;
  // These pointers refer into the by-value `argv`, which outlives the fork; execve needs the null
  // entry added below as the end mark.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string home_env = "HOME=" + home.str();
  // HOME is the whole environment, so no variable of the test runner reaches the program. No PATH
  // lookup happens either: execve takes args[0] as a path.
  char* env[] = {home_env.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed setup and 127 a failed execve. Neither is a code the tests expect, and
    // _exit leaves without running the test process's exit handlers in the child.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(home.path().c_str()) != 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  ProgramRun ran;
  int status = 0;
  // A failed fork or a death by signal leaves exit_code at -1.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    ran.exit_code = WEXITSTATUS(status);
  }
  ran.out = file_text(out);
  ran.err = file_text(err);
  fs::remove(out);
  fs::remove(err);
  return ran;
}

TEST(CommandHelp, EachBinaryPrintsItsUsageAndEveryOptionAndExits0) {
  // `usage` is compared only as a prefix, so the second agent case can give just its start; that
  // case shows --help working after another option.
  const struct {
    std::string binary;
    std::vector<std::string> args;
    std::string usage;
    std::vector<std::string> options;
  } cases[] = {
      {agent_binary(),
       {"--help"},
       "usage: qvrn-agent [--parent-pid <pid>] [--instance <name>] [--data-dir <path>] | "
       "--version | --help\n",
       {"--parent-pid <pid>", "--instance <name>", "--data-dir <path>", "--version", "--help"}},
      {agent_binary(),
       {"--instance", "h1", "--help"},
       "usage: qvrn-agent ",
       {"--parent-pid <pid>", "--instance <name>", "--data-dir <path>", "--version", "--help"}},
#ifdef QVRN_DEVSERVER_BINARY
      {QVRN_DEVSERVER_BINARY,
       {"--help"},
       std::string(DEVSERVER_USAGE),
       {"--port N", "--data DIR", "--token T", "--device-id D", "--url-lifetime SECONDS",
        "--etags md5|serial", "--get-latency MS", "--get-rate BYTES", "--get-rate-spread PERCENT",
        "--in-flight-log PATH", "--tls-cert PEM", "--tls-key PEM", "--help"}},
#endif
  };
  for (const auto& c : cases) {
    TempDir home;
    std::vector<std::string> argv{c.binary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun ran = run_program(argv, home);
    const std::string what = fs::path(c.binary).filename().string() + " " + c.args.front();
    EXPECT_EQ(ran.exit_code, 0) << what << "\n" << ran.err;
    EXPECT_EQ(ran.err, "") << what;
    EXPECT_TRUE(ran.out.starts_with(c.usage)) << what << "\n" << ran.out;
    // Every option has a line of its own that begins with it and says what it does.
    for (const std::string& option : c.options) {
      // The newline and two spaces tie the match to the start of a line, so the same option inside
      // the usage line does not count.
      const std::size_t at = ran.out.find("\n  " + option + " ");
      ASSERT_NE(at, std::string::npos) << what << ": " << option << "\n" << ran.out;
      const std::size_t end = ran.out.find('\n', at + 1);
      const std::string line = ran.out.substr(at + 1, end - at - 1);
      // For "  --help  Text" the option ends at 2 + 6 = 8 and the description starts at 10. A line
      // without a description gives npos, which also exceeds 8, hence the second check.
      EXPECT_GT(line.find_first_not_of(' ', 2 + option.size()), 2 + option.size()) << line;
      EXPECT_NE(line.find_first_not_of(' ', 2 + option.size()), std::string::npos) << line;
    }
    EXPECT_TRUE(ran.out.ends_with("\n")) << what;
    // Nothing was created: no socket folder, no data folder.
    EXPECT_TRUE(fs::is_empty(home.path())) << what;
  }
}

TEST(CommandHelp, AnErrorStillPrintsTheShortUsageLine) {
  TempDir home;
  // The unknown argument comes after --help and still wins: exit code 2 and nothing on standard
  // output.
  const ProgramRun agent = run_program({agent_binary(), "--help", "--bogus"}, home);
  EXPECT_EQ(agent.exit_code, 2);
  EXPECT_EQ(agent.out, "");
  EXPECT_EQ(agent.err,
            "[qvrn-agent] unknown argument --bogus\n"
            "usage: qvrn-agent [--parent-pid <pid>] [--instance <name>] [--data-dir <path>] | "
            "--version\n");
#ifdef QVRN_DEVSERVER_BINARY
  const ProgramRun devserver = run_program({QVRN_DEVSERVER_BINARY, "--bogus", "1"}, home);
  EXPECT_EQ(devserver.exit_code, 2);
  EXPECT_EQ(devserver.out, "");
  // Unlike the agent, whose error usage stops at --version, the devserver repeats the same usage
  // text that its --help begins with.
  EXPECT_EQ(devserver.err, "devserver: unknown argument --bogus\n" + std::string(DEVSERVER_USAGE));
#endif
}

}  // namespace
}  // namespace qvrn::test
