// The agent process: command line, start-up, the socket folder rules, a second agent,
// shutdown, the stop signals, core dumps, and the parent watch.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/running_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the agent binary as a child process, under a throwaway HOME in nearly every test, and
// judges it from outside by exit code, output, socket file, /proc entries and protocol replies.
// Launches expected to end by themselves go through run_agent, which yields the exit code and both
// outputs. Launches that stay up use AgentProcess or RunningAgent, and a client connects only once
// the agent is ready. Expected socket paths are built by appending this constant to a home folder,
// so it must match the folder the agent picks below HOME.
const std::string RUN_BELOW_HOME = "/Library/Application Support/Quorvelle/run";

// The three parts of an AgentLaunch are the agent's arguments, its environment entries and a
// prefix command that starts it, such as nohup; here the prefix stays empty.
AgentLaunch in_home(const TempDir& home, std::vector<std::string> args) {
  return AgentLaunch{std::move(args), {{"HOME", home.str()}}, {}};
}

// The effective uid decides whether chown to another user and setpriv can work, so tests that need
// them ask here first.
bool is_root() {
  return ::geteuid() == 0;
}

TEST(Process, VersionPrintsOneLineAndTouchesNothing) {
  TempDir home;
  // The second case puts another option in front, so --version must win wherever it stands on a
  // valid command line.
  for (const auto& args : {std::vector<std::string>{"--version"},
                           std::vector<std::string>{"--instance", "work-2", "--version"}}) {
    RunResult result = run_agent(in_home(home, args));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "qvrn-agent 0.1.0 (protocol 1)\n");
    EXPECT_EQ(result.err, "");
  }
  // A run folder or data folder created before the version check would show up here.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Process, CommandLineErrorsPrintMessageAndUsageAndExit2) {
  TempDir home;
  const std::string usage =
      "usage: qvrn-agent [--parent-pid <pid>] [--instance <name>] [--data-dir <path>] | "
      "--version\n";
  // 4294967296 is 2^32, one more than 32 bits hold, so it must be refused rather than wrap to 0.
  // The --version case shows that a bad argument after it still counts as an error. In the last
  // case 0xc3 opens a two-byte sequence that 0x28 cannot continue.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--parent-pid", "0"}, "--parent-pid must be a positive integer"},
      {{"--parent-pid", "4294967296"}, "--parent-pid must be a positive integer"},
      {{"--parent-pid"}, "--parent-pid needs a value"},
      {{"--instance", "Work"}, "--instance must match [a-z0-9-]{1,32}"},
      {{"--data-dir", "relative"}, "--data-dir must be an absolute path"},
      {{"--version", "--nope"}, "unknown argument --nope"},
      {{"--instance", "\xc3\x28"}, "argument 2 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    RunResult result = run_agent(in_home(home, c.args));
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_EQ(result.out, "");
    // Equality, not a search: any extra log line before or after the message and usage fails the
    // test.
    EXPECT_EQ(result.err, "[qvrn-agent] " + c.message + "\n" + usage);
  }
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Process, StartsWithPrivateSocketAndAnnouncesReadiness) {
  TempDir home;
  // The sign in "+1" must be accepted and read as 1, which the log below shows as Some(1). Process
  // 1 lives as long as the system, so the parent watch has no cause to stop the agent during the
  // test.
  AgentProcess agent(in_home(home, {"--instance", "w1", "--parent-pid", "+1"}));
  auto ready = agent.wait_ready();
  const std::string path = home.str() + RUN_BELOW_HOME + "/agent-w1.sock";
  // Comparing the whole object also fails on an additional key, so a new field in the ready event
  // has to be added here.
  EXPECT_EQ(ready, nlohmann::json({{"agentVersion", "0.1.0"},
                                   {"endpoint", path},
                                   {"pid", agent.pid()},
                                   {"protocolVersion", 1}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 0777 drops the file type bits of st_mode and leaves the permissions: read and write
  // for the owner alone on the socket, 0700 on its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.str() + RUN_BELOW_HOME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      agent.wait_for_log("[qvrn-agent] 0.1.0 listening on " + path + " (parent Some(1))\n"));
  EXPECT_NE(agent.stderr_text().find("[qvrn-agent] open-file limit "), std::string::npos);
}

TEST(Process, SecondAgentForTheSameInstanceExits3AndLeavesTheFirstAlone) {
  RunningAgent first;
  TempDir unused;
  // Same HOME and no --instance, so the second launch works out the same socket path as the first
  // and has to find it taken.
  RunResult second = run_agent(AgentLaunch{{}, {{"HOME", first.home().str()}}, {}});
  EXPECT_EQ(second.exit_code, 3);
  // The output is compared as text, so the key order, the compact form and the single closing
  // newline are all part of what a launcher can rely on.
  EXPECT_EQ(second.out, R"({"data":{"endpoint":")" + first.socket_path() +
                            R"("},"event":"alreadyRunning","v":1})" + "\n");
  EXPECT_NE(second.err.find("[qvrn-agent] already running on " + first.socket_path() + "\n"),
            std::string::npos);
  // A greeting and a status reply after the second launch prove that it neither removed nor took
  // over the first agent's socket.
  auto client = first.greeted_client();
  EXPECT_TRUE(client->request("status", nullptr)["ok"].get<bool>());

  // Another instance in the same folder gets its own socket.
  AgentProcess other(AgentLaunch{{"--instance", "other"}, {{"HOME", first.home().str()}}, {}});
  auto ready = other.wait_ready();
  EXPECT_EQ(ready["endpoint"], first.home().str() + RUN_BELOW_HOME + "/agent-other.sock");
}

TEST(Process, ShutdownRequestStopsTheAgentAndRemovesItsSocket) {
  RunningAgent agent;
  auto caller = agent.greeted_client();
  auto other = agent.greeted_client();
  auto reply = caller->request("shutdown", nullptr);
  EXPECT_EQ(reply.dump(), R"({"id":2,"ok":true,"result":{"stopping":true},"v":1})");
  // The client that did not ask for the shutdown must hear of it too, so the event is checked on
  // the other connection.
  auto seen = other->next_event("shuttingDown");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["data"]["reason"], "request");
  EXPECT_EQ(agent.process().wait_exit(5s), 0);
  EXPECT_FALSE(fs::exists(agent.socket_path()));
  EXPECT_NE(agent.process().stderr_text().find("[qvrn-agent] exiting: shutdown requested\n"),
            std::string::npos);
}

// The name is the exact text the agent gives as the reason in its shuttingDown event and in its
// exit log line.
struct StopSignal {
  int number;
  std::string name;
};
const StopSignal STOP_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The fallback text keeps a number outside the table readable instead of failing the lookup.
std::string name_of(int number) {
  for (const StopSignal& stop : STOP_SIGNALS) {
    if (stop.number == number) return stop.name;
  }
  return "signal " + std::to_string(number);
}

TEST(Signals, EachStopSignalStopsTheAgentAsAShutdownRequestDoes) {
  for (const StopSignal& stop : STOP_SIGNALS) {
    // Each signal ends its agent, so every round needs a fresh one.
    RunningAgent agent;
    auto client = agent.greeted_client();
    ASSERT_EQ(::kill(agent.process().pid(), stop.number), 0);
    auto seen = client->next_event("shuttingDown");
    ASSERT_TRUE(seen.has_value()) << stop.name;
    EXPECT_EQ((*seen)["data"], nlohmann::json({{"reason", stop.name}}));
    EXPECT_TRUE(client->at_end()) << stop.name;
    EXPECT_EQ(agent.process().wait_exit(5s), 0) << stop.name;
    EXPECT_FALSE(fs::exists(agent.socket_path())) << stop.name;
    const std::string log = agent.process().stderr_text();
    EXPECT_NE(log.find("[qvrn-agent] exiting: " + stop.name + "\n"), std::string::npos) << log;
    // That text belongs to a second signal arriving during the stop; a single signal must take the
    // orderly path.
    EXPECT_EQ(log.find("exiting at once"), std::string::npos) << log;
  }
}

TEST(Signals, ASecondSignalDuringTheStopEndsTheAgentAtOnce) {
  RunningAgent agent;
  const pid_t pid = agent.process().pid();
  // Both signals wait while the agent is stopped, so the second one is there before the
  // stop that the first one begins can end.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  siginfo_t stopped{};
  // kill returns before the target has really stopped. Waiting for the stop ensures that both
  // signals below become pending together; without it the agent could handle the first and exit
  // before the second is sent.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &stopped, WSTOPPED), 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // A connection wakes the io thread: a runtime that defers signal handlers to a thread's
  // next call (ThreadSanitizer's) delivers them then. The agent may be gone already.
  {
    const int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // std::string::copy writes no terminator. The zeroed address and the byte held back by the - 1
    // keep the path null-terminated.
    agent.socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
    ::connect(poke, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(poke);
  }

  // wait_exit gives the negated signal number when a signal killed the process, and nothing when
  // the time runs out.
  const auto code = agent.process().wait_exit(5s);
  ASSERT_TRUE(code.has_value()) << agent.process().stderr_text();
  ASSERT_TRUE(*code == -SIGINT || *code == -SIGTERM) << *code;  // ended by the second one
  // Which pending signal is handled first is not fixed, so the order is read back from the exit
  // code. With -15 the process was ended by SIGTERM, so the log must name SIGINT as the reason for
  // the stop and SIGTERM as the one that cut it short.
  const std::string second = name_of(-*code);
  const std::string first = second == "SIGINT" ? "SIGTERM" : "SIGINT";
  const std::string log = agent.process().stderr_text();
  EXPECT_NE(log.find("[qvrn-agent] exiting: " + first + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[qvrn-agent] exiting at once: " + second + " during the stop\n"),
            std::string::npos)
      << log;
}

TEST(Signals, ASignalIgnoredAtStartStaysIgnored) {
  // nohup starts the agent with SIGHUP ignored: closing the terminal must not stop it.
  RunningAgent agent(AgentLaunch{{}, {}, {"nohup"}});
  auto client = agent.greeted_client();
  ASSERT_EQ(::kill(agent.process().pid(), SIGHUP), 0);
  // No exit within 300 ms is the expected result here; the status request then shows the agent
  // still answers rather than hanging.
  EXPECT_FALSE(agent.process().wait_exit(300ms).has_value());
  EXPECT_TRUE(client->request("status", nullptr)["ok"].get<bool>());
  // SIGTERM was not ignored at the start, so it must still work: only the inherited SIGHUP setting
  // is kept.
  ASSERT_EQ(::kill(agent.process().pid(), SIGTERM), 0);
  auto seen = client->next_event("shuttingDown");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["data"]["reason"], "SIGTERM");
  EXPECT_EQ(agent.process().wait_exit(5s), 0);
}

// The first line of /proc/{pid}/{file} that starts with `field`, or "".
std::string proc_line(pid_t pid, const std::string& file, const std::string& field) {
  // If the process is gone the file does not open, the loop never runs and the caller gets "".
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return line;
  }
  return "";
}

// The signal mask of a SigIgn:, SigCgt: or similar line of /proc/{pid}/status.
std::uint64_t signal_mask(pid_t pid, const std::string& field) {
  // The rest of the line is a hexadecimal number after a tab, which stoull skips. A missing line
  // gives 0, which makes the checks for a set bit fail rather than pass unnoticed.
  const std::string line = proc_line(pid, "status", field);
  return line.empty() ? 0 : std::stoull(line.substr(field.size()), nullptr, 16);
}

TEST(Signals, TheAgentCatchesTheStopSignalsAndStillIgnoresSIGPIPE) {
  RunningAgent agent;
  const pid_t pid = agent.process().pid();
  // Signal n sits at bit n - 1 of these masks: SIGPIPE is 13, so its bit is 1 << 12, or 0x1000.
  const auto bit = [](int number) { return std::uint64_t{1} << (number - 1); };
  // A client or reader that hangs up costs a write error, never the process.
  EXPECT_NE(signal_mask(pid, "SigIgn:") & bit(SIGPIPE), 0u);
  for (const StopSignal& stop : STOP_SIGNALS) {
    EXPECT_NE(signal_mask(pid, "SigCgt:") & bit(stop.number), 0u) << stop.name;
  }
}

TEST(Process, TheAgentCannotDumpCore) {
  // Started with core files allowed, as a user other than root: the agent's /proc files
  // then show whether it is dumpable (a process that is not has them owned by root).
  TempDir home;
  AgentLaunch launch = in_home(home, {});
  if (is_root()) {
    // The agent will run as uid 65534 and must be able to create its folders below this home.
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    // prlimit comes first because raising the hard limit needs the privileges that setpriv then
    // gives up. Both replace themselves with the next command, so the pid stays that of the agent.
    launch.prefix = {"prlimit",       "--core=unlimited", "--", "setpriv", "--reuid=65534",
                     "--regid=65534", "--clear-groups",   "--"};
  }
  AgentProcess agent(launch);
  agent.wait_ready();
  const pid_t pid = agent.pid();

  // "Max core file size {soft} {hard} bytes"
  std::istringstream limit(proc_line(pid, "limits", "Max core file size"));
  std::vector<std::string> words{std::istream_iterator<std::string>(limit), {}};
  // Split at blanks, the line gives Max, core, file, size, soft, hard and bytes: seven words, with
  // the limits at 4 and 5.
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[4], "0");
  EXPECT_EQ(words[5], "0");
  std::istringstream uid_line(proc_line(pid, "status", "Uid:"));
  std::string label;
  uid_t real_uid = 0;
  // The line lists the real uid first after its label. It must not be 0, because for an agent run
  // by root the file would belong to root either way and the check below would prove nothing.
  uid_line >> label >> real_uid;
  ASSERT_NE(real_uid, 0u);
  struct stat status_file {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status_file), 0);
  EXPECT_EQ(status_file.st_uid, 0u) << "the agent is dumpable";

  // A signal whose default action dumps core ends it without a dump.
  ASSERT_EQ(::kill(pid, SIGABRT), 0);
  siginfo_t ended{};
  // WNOWAIT leaves the ended child to be collected later; without it wait_exit below would have no
  // status left to read.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended.si_code, CLD_KILLED) << "CLD_DUMPED is " << CLD_DUMPED;
  EXPECT_EQ(ended.si_status, SIGABRT);
  EXPECT_EQ(agent.wait_exit(5s), -SIGABRT);
}

TEST(Process, UnsafeSocketFoldersAreRefused) {
  // The problem is the agent's own wording, which stands between the folder path and the semicolon
  // in the error. prepare builds that one defect below a fresh home.
  struct Case {
    std::string problem;
    std::function<void(const fs::path& run)> prepare;
  };
  const std::vector<Case> cases = {
      {"is open to other users (mode 755)",
       [](const fs::path& run) {
         fs::create_directories(run);
         // Set apart from the creation, since the umask could otherwise change the mode under
         // test.
         fs::permissions(run, fs::perms(0755));
       }},
      {"is not usable by its owner (mode 500)",
       [](const fs::path& run) {
         fs::create_directories(run);
         fs::permissions(run, fs::perms(0500));
       }},
      {"is a symlink",
       [](const fs::path& run) {
         fs::create_directories(run.parent_path() / "private");
         fs::permissions(run.parent_path() / "private", fs::perms(0700));
         // The link target is relative to the link's own folder. It is a private 0700 folder that
         // would pass by itself, so only the link can be the reason for the refusal.
         fs::create_directory_symlink("private", run);
       }},
      {"is not a folder",
       [](const fs::path& run) {
         fs::create_directories(run.parent_path());
         std::ofstream(run) << "x";
       }},
  };
  for (const auto& c : cases) {
    TempDir home;
    // Joined as strings on purpose: RUN_BELOW_HOME starts with a slash, and the path operator /
    // would drop the home in front of it.
    const fs::path run = home.str() + RUN_BELOW_HOME;
    c.prepare(run);
    RunResult result = run_agent(in_home(home, {}));
    EXPECT_EQ(result.exit_code, 1) << c.problem;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(
        result.err.find("[qvrn-agent] cannot resolve endpoint: " + run.string() + " " + c.problem +
                        "; the agent's socket folder must be a private folder of uid " +
                        std::to_string(::getuid()) + "\n"),
        std::string::npos)
        << result.err;
  }
}

TEST(Process, FolderOfAnotherUserIsRefused) {
  if (!is_root()) GTEST_SKIP() << "needs root to give a folder away";
  TempDir home;
  const fs::path run = home.str() + RUN_BELOW_HOME;
  fs::create_directories(run);
  // With the mode right, the owner is the only thing left to object to.
  fs::permissions(run, fs::perms(0700));
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  RunResult result = run_agent(in_home(home, {}));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(run.string() + " belongs to uid 65534; the agent's socket folder must"),
            std::string::npos)
      << result.err;
}

TEST(Process, StaleSocketFileIsReplaced) {
  TempDir home;
  const fs::path run = home.str() + RUN_BELOW_HOME;
  fs::create_directories(run);
  fs::permissions(run, fs::perms(0700));
  const std::string path = (run / "agent.sock").string();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field into a zeroed address keeps the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);
    ::close(fd);  // the file stays with nobody behind it
  }
  AgentProcess agent(in_home(home, {}));
  agent.wait_ready();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The leftover file had mode 0666, so 0600 shows that a new socket took its place; the greeting
  // below shows that the agent answers on it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProtocolClient client(path);
  client.hello();
}

TEST(Process, SocketPathLengthRuleAndTmpFallback) {
  TempDir base;
  // The tail is 53 bytes, 42 for the folder part and 11 for /agent.sock, so the home must be 50
  // bytes. With a base of 20 bytes that means a slash and 29 letters. The sizes are unsigned, so a
  // base longer than 49 bytes would make the subtraction wrap.
  const std::string tail = RUN_BELOW_HOME + "/agent.sock";
  // HOME whose socket path is exactly 103 bytes: used as it is.
  const std::string home103 =
      base.str() + "/" + std::string(103 - tail.size() - base.str().size() - 1, 'h');
  {
    AgentProcess agent(AgentLaunch{{}, {{"HOME", home103}}, {}});
    auto ready = agent.wait_ready();
    EXPECT_EQ(ready["endpoint"].get<std::string>().size(), 103u);
    EXPECT_EQ(ready["endpoint"], home103 + tail);
  }
  // One byte longer: /tmp/quorvelle-{uid}, silently.
  const std::string instance = "fallback-" + std::to_string(::getpid());
  const std::string home104 =
      base.str() + "/" + std::string(104 - tail.size() - base.str().size() - 1, 'i');
  // The fallback folder is shared by every run of this uid, so the test's own pid in the instance
  // name keeps parallel runs apart.
  AgentProcess agent(AgentLaunch{{"--instance", instance}, {{"HOME", home104}}, {}});
  auto ready = agent.wait_ready();
  const std::string expected =
      "/tmp/quorvelle-" + std::to_string(::getuid()) + "/agent-" + instance + ".sock";
  EXPECT_EQ(ready["endpoint"], expected);
  // The test never creates this home, so its absence shows that the agent made nothing there
  // before choosing the fallback.
  EXPECT_FALSE(fs::exists(home104));
  ProtocolClient client(expected);
  // A request before the greeting is refused without ending the connection: the same client greets
  // and shuts the agent down next.
  EXPECT_EQ(client.request("shutdown", nullptr)["error"]["code"], "helloRequired");
  client.hello();
  client.request("shutdown", nullptr);
  EXPECT_EQ(agent.wait_exit(5s), 0);
  // No TempDir covers /tmp, so the agent's own clean-up is what removes this socket.
  EXPECT_FALSE(fs::exists(expected));
}

TEST(Process, EmptyHomeFallsBackToTheUserDatabase) {
  if (!is_root()) GTEST_SKIP() << "needs root to run the agent as nobody";
  // nobody's home in the user database is /nonexistent, which nobody cannot create: the
  // error proves that HOME="" was treated as unset.
  RunResult result = run_agent(AgentLaunch{
      {}, {{"HOME", ""}}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(
      result.err.find("[qvrn-agent] cannot resolve endpoint: cannot create /nonexistent/Library/"
                      "Application Support/Quorvelle: "),
      std::string::npos)
      << result.err;
}

// A child process the test owns, standing in for the desktop application.
struct FakeParent {
  // Positive while the child still has to be reaped, -1 after that.
  pid_t pid;
  FakeParent() {
    // The child becomes sleep, whose 60 seconds limit how long it can outlive a crashed test. If
    // exec fails, _exit keeps the copy from running on into the test code.
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
  }
  // Killing alone would leave a zombie whose pid still exists; only the wait frees the pid, so a
  // watcher that looks it up sees it gone.
  void kill_and_reap() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Keeps the destructor from signalling a pid that the system may have given to another
    // process.
    pid = -1;
  }
  ~FakeParent() {
    if (pid > 0) kill_and_reap();
  }
};

TEST(ParentWatch, AgentStopsWhenItsParentDies) {
  TempDir home;
  FakeParent parent;
  // The agent and this process are siblings, both started by the test: the watch goes by the pid
  // on the command line, not by who launched the agent.
  AgentProcess agent(in_home(home, {"--parent-pid", std::to_string(parent.pid)}));
  agent.wait_ready();
  ProtocolClient client(agent.socket_path());
  client.hello();
  // Still running while the watched process lives, so the exit below is due to its death.
  EXPECT_FALSE(agent.wait_exit(300ms).has_value());

  parent.kill_and_reap();
  auto event = client.next_event("shuttingDown", 5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["data"]["reason"], "parent exited");
  EXPECT_EQ(agent.wait_exit(5s), 0);
  EXPECT_FALSE(fs::exists(agent.socket_path()));
  EXPECT_NE(agent.stderr_text().find("[qvrn-agent] exiting: parent exited\n"), std::string::npos);
}

TEST(ParentWatch, MissingOrOutOfRangeParentStopsTheAgentRightAfterStart) {
  // Ended and reaped before use, which leaves a well-formed pid with no process behind it.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // 3000000000 lies above 2147483647, the largest 32-bit pid_t, but below 2^32. The command line
  // therefore accepts it, unlike 4294967296, and the agent treats it as a parent already gone.
  for (const std::string& pid : {std::to_string(gone), std::string("3000000000")}) {
    TempDir home;
    AgentProcess agent(in_home(home, {"--parent-pid", pid}));
    // Even with no parent the agent announces readiness first and then stops with code 0, so a
    // launcher sees a normal start and end.
    agent.wait_ready();
    EXPECT_EQ(agent.wait_exit(5s), 0) << pid;
    const std::string log = agent.stderr_text();
    EXPECT_NE(log.find("[qvrn-agent] exiting: parent exited\n"), std::string::npos) << log;
    if (pid == "3000000000") {
      EXPECT_NE(log.find("[qvrn-agent] parent pid 3000000000 out of range\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qvrn::test
