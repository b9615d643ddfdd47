// qvrnctl end to end: the real client, the real agent and the fake cloud. Output is checked
// as a person sees it (plain lines, bars on a pseudo-terminal) and as a script sees it
// (--json lines, exit codes); Ctrl-C pauses what the command started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

std::string qvrnctl_binary() {
  return QVRNCTL_BINARY;
}

struct CtlResult {
  int code = -1000;
  std::string out;  // with a pseudo-terminal: everything the terminal showed
  std::string err;
};

// qvrnctl as a child process: standard input from `input`, outputs read as they come, or
// all of it on one pseudo-terminal of the given size.
class Ctl {
 public:
  Ctl(const std::vector<std::string>& args, const Env& env, const std::string& input = "",
      std::optional<winsize> terminal = std::nullopt) {
    std::vector<std::string> argv_text{qvrnctl_binary()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    Env all{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) all[keep] = v;
    }
    if (terminal) all["TERM"] = "xterm";
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (terminal) {
      int master = -1;
      winsize size = *terminal;
      pid_ = ::forkpty(&master, nullptr, nullptr, &size);
      if (pid_ == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      out_fd_ = master;
      return;
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)!::write(in[1], input.data(), input.size());  // far below a pipe's capacity
    ::close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Ctl() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void interrupt() { ::kill(pid_, SIGINT); }

  // True once standard output (or the terminal) showed `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (result_.out.find(text) == std::string::npos) {
      if (Clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
      pump(50ms);
    }
    return true;
  }

  CtlResult finish(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) pump(100ms);
    while (!exited_ && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return result_;
  }

 private:
  void pump(std::chrono::milliseconds timeout) {
    pollfd watch[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(watch, 2, static_cast<int>(timeout.count())) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(watch[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? result_.out : result_.err).append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(watch[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  CtlResult result_;
};

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    json value = json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object()) << "not a JSON line: " << line;
    lines.push_back(std::move(value));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// An event of `name` among `lines` whose data has `key` = `value`.
bool has_event(const std::vector<json>& lines, const std::string& name, const std::string& key,
               const json& value) {
  return std::ranges::any_of(lines, [&](const json& line) {
    return line.value("event", "") == name && line["data"].is_object() &&
           line["data"].value(key, json()) == value;
  });
}

// A process that listens on the agent's socket path but is not the agent: it answers every
// request line with success, as an impostor would to be sent the next one, and passes on
// everything it is sent. With `as_uid` it listens as that user (the socket is bound first,
// as the test's own user, in whatever folder the test made).
class Impostor {
 public:
  Impostor(const fs::path& socket_path, std::optional<uid_t> as_uid = std::nullopt)
      : socket_path_(socket_path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(socket_path);
    int relay[2];
    if (listener < 0 || ::pipe2(relay, O_CLOEXEC) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the impostor: " + socket_path.string());
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(relay[0]);
      if (as_uid && ::setuid(*as_uid) != 0) ::_exit(2);
      serve(listener, relay[1]);
      ::_exit(0);
    }
    ::close(listener);
    ::close(relay[1]);
    relay_ = relay[0];
  }

  ~Impostor() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(relay_);
  }

  // Every byte clients sent before this call. A last, empty connection of the test's own
  // ends the impostor; without a client before it, nothing was sent.
  std::string received() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(socket_path_);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    std::string bytes;
    const auto deadline = Clock::now() + 10s;
    char chunk[4096];
    pollfd watch{relay_, POLLIN, 0};
    while (Clock::now() < deadline && ::poll(&watch, 1, 100) >= 0) {
      if (watch.revents == 0) continue;
      const ssize_t n = ::read(relay_, chunk, sizeof chunk);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  static sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }

  // In the child: serves one connection after another until one sends nothing. Only system
  // calls and the stack here.
  [[noreturn]] static void serve(int listener, int relay) {
    if (::listen(listener, 8) != 0) ::_exit(3);
    while (true) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) ::_exit(4);
      char line[1 << 16];
      std::size_t held = 0;
      bool sent_anything = false;
      ssize_t n;
      while ((n = ::read(client, line + held, sizeof line - held)) > 0) {
        (void)!::write(relay, line + held, static_cast<std::size_t>(n));
        sent_anything = true;
        held += static_cast<std::size_t>(n);
        while (char* end = static_cast<char*>(std::memchr(line, '\n', held))) {
          answer(client, line, end);
          held -= static_cast<std::size_t>(end + 1 - line);
          std::memmove(line, end + 1, held);
        }
        if (held == sizeof line) held = 0;
      }
      ::close(client);
      if (!sent_anything) ::_exit(0);
    }
  }

  // {"id":…,"ok":true,"result":{},"v":1} for the request in [begin, end).
  static void answer(int client, const char* begin, const char* end) {
    constexpr std::string_view key = "\"id\":";
    const char* id = std::search(begin, end, key.begin(), key.end());
    if (id == end) return;
    id += key.size();
    const char* digits_end = id;
    while (digits_end < end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
    char reply[128] = "{\"id\":";
    std::size_t length = 6;
    for (const char* c = id; c < digits_end && length < 40; ++c) reply[length++] = *c;
    constexpr std::string_view rest = ",\"ok\":true,\"result\":{},\"v\":1}\n";
    std::memcpy(reply + length, rest.data(), rest.size());
    (void)!::write(client, reply, length + rest.size());
  }

  fs::path socket_path_;
  pid_t pid_ = -1;
  int relay_ = -1;
};

// `session set` with both tokens in its environment, against an impostor on the socket
// path that `prepare` set up in a fresh home folder: qvrnctl must exit 3 with `says` on
// standard error and must have sent the impostor nothing.
struct ImpostorCase {
  std::string name;
  // Makes the run folder (it may make it a link), given its path.
  std::function<void(const fs::path& run)> prepare;
  std::optional<uid_t> listener_uid;
  std::string says;  // "{run}" stands for the run folder's path
};

void expect_nothing_sent(const ImpostorCase& c) {
  SCOPED_TRACE(c.name);
  TempDir home;
  const fs::path run = home.path() / "Library/Application Support/Quorvelle/run";
  fs::create_directories(run.parent_path());
  c.prepare(run);
  Impostor impostor(run / "agent.sock", c.listener_uid);
  auto result = Ctl({"session", "set", "--api-origin", "https://api.example.com"},
                    {{"HOME", home.str()},
                     {"QVRN_ACCESS_TOKEN", TOKEN},
                     {"QVRN_REFRESH_TOKEN", "refresh-token-for-nobody-else"}})
                    .finish();
  EXPECT_EQ(result.code, 3) << result.out << result.err;
  std::string says = c.says;
  says.replace(says.find("{run}"), 5, run.string());
  EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
  EXPECT_EQ(impostor.received(), "");
}

void make_private_folder(const fs::path& folder) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
}

class Qvrnctl : public ::testing::Test {
 protected:
  Env env() const { return {{"HOME", agent.home().str()}}; }

  CtlResult run(const std::vector<std::string>& args, const std::string& input = "",
                const Env& extra = {}) {
    Env all = env();
    for (const auto& [k, v] : extra) all[k] = v;
    return Ctl(args, all, input).finish();
  }

  void sign_in() {
    auto result = run({"session", "set", "--api-origin", cloud.origin(), "--device-id",
                       cloud.options().device_id},
                      cloud.options().access_token + "\nrefresh-1\n");
    ASSERT_EQ(result.code, 0) << result.err;
  }

  fs::path make_file(const std::string& name, std::uint64_t size, unsigned seed = 1) {
    const fs::path path = dir.path() / name;
    const std::string bytes = pattern_bytes(size, seed);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  json status() {
    auto result = run({"--json", "status"});
    EXPECT_EQ(result.code, 0) << result.err;
    return json::parse(result.out, nullptr, false).value("result", json());
  }

  // The upload's state as `qvrnctl uploads --json` lists it.
  std::string upload_state(const std::string& id) {
    auto result = run({"--json", "uploads"});
    const json reply = json::parse(result.out, nullptr, false);
    for (const auto& u : reply["result"]["uploads"]) {
      if (u["uploadId"] == id) return u["state"];
    }
    return "";
  }

  FakeCloud cloud;
  RunningAgent agent;
  TempDir dir;
};

TEST_F(Qvrnctl, SessionSetReadsTokensFromStandardInputOrTheEnvironment) {
  const std::string token = cloud.options().access_token;
  struct Case {
    std::string input;
    Env env;
  };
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
    EXPECT_TRUE(status()["session"].is_null());
  }
  auto nothing = run({"session", "set", "--api-origin", cloud.origin()});
  EXPECT_EQ(nothing.code, 2);
  EXPECT_NE(nothing.err.find("QVRN_ACCESS_TOKEN"), std::string::npos) << nothing.err;
  EXPECT_EQ(agent.process().stderr_text().find(token), std::string::npos);
}

TEST(QvrnctlTrust, NothingIsSentThroughAFolderOtherUsersCanReach) {
  const std::vector<ImpostorCase> cases{
      {"a folder open to everyone",
       [](const fs::path& run) {
         make_private_folder(run);
         ::chmod(run.c_str(), 0777);
       },
       std::nullopt, "{run} is open to other users (mode 777); the agent's socket folder must be"},
      {"a link to a private folder",
       [](const fs::path& run) {
         make_private_folder(run.parent_path() / "elsewhere");
         fs::create_directory_symlink(run.parent_path() / "elsewhere", run);
       },
       std::nullopt, "{run} is a symlink; the agent's socket folder must be"},
  };
  for (const ImpostorCase& c : cases) expect_nothing_sent(c);
}

TEST(QvrnctlTrust, NothingIsSentToAnotherUsersFolderOrProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder or a listener away";
  const std::vector<ImpostorCase> cases{
      {"a folder of another user",
       [](const fs::path& run) {
         make_private_folder(run);
         ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
       },
       std::nullopt, "{run} belongs to uid 65534; the agent's socket folder must be"},
      {"a listener of another user in a private folder", make_private_folder, 65534,
       "{run}/agent.sock is served by a process of uid 65534, not of this user (uid 0); nothing "
       "was "
       "sent to it"},
  };
  for (const ImpostorCase& c : cases) expect_nothing_sent(c);
}

TEST_F(Qvrnctl, AnUploadIsFollowedToItsEndInPlainLinesAndInJson) {
  sign_in();
  for (const bool as_json : {false, true}) {
    const fs::path file = make_file(as_json ? "b.bin" : "a.bin", 12 * MiB, as_json ? 2 : 1);
    std::vector<std::string> args{"upload", file.string(), "--project", PROJECT};
    if (as_json) args.insert(args.begin(), "--json");
    auto result = run(args);
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    std::string id;
    if (as_json) {
      const auto lines = json_lines(result.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines[0]["ok"].get<bool>()) << lines[0];
      id = lines[0]["result"]["uploadId"];
      EXPECT_TRUE(has_event(lines, "uploadProgress", "uploadId", id));
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const json& line) {
        return line.value("event", "") == "uploadState" && line["data"]["uploadId"] == id &&
               line["data"]["state"] == "completed";
      })) << result.out;
    } else {
      EXPECT_NE(result.out.find("(a.bin): started, 12.0 MiB in"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("(a.bin): completed"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("\x1b["), std::string::npos) << "no terminal, no escapes";
    }
  }
  auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& upload : uploads) {
    ASSERT_TRUE(upload.completed);
    const std::string original = upload.name == "a.bin" ? "a.bin" : "b.bin";
    EXPECT_EQ(sha256_file(upload.assembled), sha256_file(dir.path() / original));
  }
}

TEST_F(Qvrnctl, DownloadsOfUrlsAndOfAManifestLandByteForByte) {
  const std::string a = pattern_bytes(3 * MiB, 3), b = pattern_bytes(1 * MiB + 17, 4);
  const std::string url_a = cloud.add_file("a.bin", a), url_b = cloud.add_file("b.bin", b);
  auto plain = run({"download", "--to", (dir.path() / "urls").string(), url_a, url_b});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("download dl-1: done (2 done, 0 skipped, 0 failed"), std::string::npos)
      << plain.out;
  EXPECT_EQ(sha256_file(dir.path() / "urls" / "a.bin"), sha256_hex(a));
  EXPECT_EQ(sha256_file(dir.path() / "urls" / "b.bin"), sha256_hex(b));

  const fs::path manifest = dir.path() / "manifest.json";
  std::ofstream(manifest) << json::array(
      {{{"url", url_a}, {"size", a.size()}, {"relativePath", "sub/one.bin"}},
       {{"url", url_b}, {"size", b.size()}, {"relativePath", "two.bin"}, {"id", "second"}}});
  auto scripted = run(
      {"--json", "download", "--to", (dir.path() / "m").string(), "--manifest", manifest.string()});
  ASSERT_EQ(scripted.code, 0) << scripted.out << scripted.err;
  const auto lines = json_lines(scripted.out);
  EXPECT_EQ(lines.at(0)["result"]["jobId"], "dl-2");
  EXPECT_TRUE(has_event(lines, "downloadFile", "id", "second"));
  EXPECT_TRUE(has_event(lines, "downloadJob", "state", "done")) << scripted.out;
  EXPECT_EQ(sha256_file(dir.path() / "m" / "sub" / "one.bin"), sha256_hex(a));
  EXPECT_EQ(sha256_file(dir.path() / "m" / "two.bin"), sha256_hex(b));
}

TEST_F(Qvrnctl, AFailedTransferExitsOne) {
  const fs::path manifest = dir.path() / "missing.json";
  std::ofstream(manifest) << json::array(
      {{{"url", cloud.file_url("nowhere.bin")}, {"size", 10}, {"relativePath", "x.bin"}}});
  auto job = run({"download", "--to", dir.str(), "--manifest", manifest.string()});
  EXPECT_EQ(job.code, 1) << job.out << job.err;
  EXPECT_NE(job.out.find("x.bin failed"), std::string::npos) << job.out;

  auto url = run({"download", "--to", dir.str(), cloud.file_url("nowhere.bin")});
  EXPECT_EQ(url.code, 1) << url.out << url.err;
  EXPECT_NE(url.err.find("cannot learn the size of"), std::string::npos) << url.err;
}

TEST_F(Qvrnctl, ExitCodesTellUsageRefusalsAndAMissingAgentApart) {
  sign_in();
  const std::string file = make_file("c.bin", 6 * MiB).string();
  TempDir empty_home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // on standard error
    bool no_agent = false;
  };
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
    auto result = c.no_agent ? Ctl(c.args, {{"HOME", empty_home.str()}}).finish() : run(c.args);
    EXPECT_EQ(result.code, c.code) << testing::PrintToString(c.args) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos)
        << testing::PrintToString(c.args) << result.err;
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* line : {"  1    a transfer failed", "  2    usage", "  3    the agent cannot",
                           "  130  interrupted"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

// The job's only file stalls in its second chunk, so the cancel comes while it is in flight
// with its first chunk journalled: `cancel` prints the state the job ended in, not the one
// of the answer, and where the partial files stay; `cancel --discard` then removes them.
TEST_F(Qvrnctl, CancelWaitsForTheJobsEndAndTellsWhereItsPartialFilesStay) {
  cloud.script("get", {Fault::stall(120s)}, 8 * MiB);
  const std::string url = cloud.add_file("big.bin", pattern_bytes(8 * MiB + 4096, 6));
  auto client = agent.greeted_client();
  client->request("downloadStart", {{"targetDir", dir.str()},
                                    {"connections", 1},
                                    {"files",
                                     {{{"id", "big"},
                                       {"url", url},
                                       {"size", 8 * MiB + 4096},
                                       {"relativePath", "sub/big.bin"}}}}});
  const fs::path journal = dir.path() / "sub/big.bin.qvpart.json";
  const auto deadline = Clock::now() + 30s;
  while (!fs::exists(journal) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(journal));

  auto cancel = run({"cancel", "dl-1"});
  EXPECT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_EQ(cancel.out,
            "download dl-1: cancelled\n"
            "download dl-1: partial files stay in " +
                (dir.path() / "sub").string() +
                "; remove them with: qvrnctl cancel --discard dl-1\n");
  const auto left = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "sub")) {
      n += entry.path().filename().string().starts_with("big.bin.qvpart") ? 1 : 0;
    }
    return n;
  };
  const std::size_t kept = left();
  EXPECT_GE(kept, 2u) << "the partial file and its journal";

  auto discard = run({"cancel", "--discard", "dl-1"});
  EXPECT_EQ(discard.code, 0) << discard.err;
  EXPECT_EQ(discard.out, "download dl-1: cancelled; removed " + std::to_string(kept) +
                             " partial file(s) and journal(s)\n");
  EXPECT_EQ(left(), 0u);
}

TEST_F(Qvrnctl, StatusCountsPausedJobsApartFromRunningOnes) {
  auto client = agent.greeted_client();
  for (int i = 0; i < 3; ++i) {
    client->request("downloadStart",
                    {{"targetDir", dir.str()}, {"more", true}, {"files", json::array()}});
  }
  // Nothing is in flight, so the pause is done at once.
  ASSERT_EQ(run({"pause", "dl-2"}).code, 0);
  ASSERT_EQ(run({"pause", "dl-3"}).code, 0);
  auto status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("downloads 1 running, 2 paused\n"), std::string::npos) << status.out;
  ASSERT_EQ(run({"cancel", "dl-1", "dl-2", "dl-3"}).code, 0);
  EXPECT_NE(run({"status"}).out.find("downloads none\n"), std::string::npos);
}

// The only GET sends a first piece of the body and then nothing: once no byte has come for a
// while the bar says "stalled" and shows no rate or ETA, rather than a rate that falls.
TEST_F(Qvrnctl, AStalledBarSaysStalledWithoutARateOrETA) {
  cloud.script("get", {Fault::stall(120s, 1 * MiB)});
  const std::string url = cloud.add_file("stuck.bin", pattern_bytes(4 * MiB, 8));
  const fs::path manifest = dir.path() / "stuck.json";
  std::ofstream(manifest) << json::array(
      {{{"url", url}, {"size", 4 * MiB}, {"relativePath", "stuck.bin"}}});
  Ctl download({"download", "--to", dir.str(), "--manifest", manifest.string()}, env(), "",
               winsize{30, 100, 0, 0});
  ASSERT_TRUE(download.wait_for("stalled", 30s));
  download.interrupt();
  auto result = download.finish();
  EXPECT_EQ(result.code, 130) << result.err;
  const std::string& screen = result.out;
  const auto at = screen.rfind("stalled");
  ASSERT_NE(at, std::string::npos);
  const auto line_start = screen.rfind('\n', at);
  const std::string line = screen.substr(line_start + 1, screen.find('\n', at) - line_start - 1);
  EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
  EXPECT_EQ(line.find("/s"), std::string::npos) << line;
}

TEST_F(Qvrnctl, LimitsTakeHumanUnits) {
  auto set = run({"limit", "--up", "10M", "--down", "512k"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("limits: upload 10.0 MiB/s, download 512.0 KiB/s"), std::string::npos)
      << set.out;
  EXPECT_EQ(status()["bandwidth"],
            (json{{"downloadBytesPerSec", 524288}, {"uploadBytesPerSec", 10485760}}));
  ASSERT_EQ(run({"limit", "--up", "0"}).code, 0);
  EXPECT_EQ(status()["bandwidth"]["uploadBytesPerSec"], 0);
}

TEST_F(Qvrnctl, CtrlCPausesTheUploadItStartedAndExits130) {
  sign_in();
  ASSERT_EQ(run({"limit", "--up", "1M"}).code, 0);
  const fs::path file = make_file("slow.bin", 12 * MiB);
  Ctl upload({"upload", file.string(), "--project", PROJECT}, env());
  ASSERT_TRUE(upload.wait_for("started"));
  upload.interrupt();
  auto result = upload.finish();
  EXPECT_EQ(result.code, 130) << result.out << result.err;
  const auto at = result.err.find("interrupted: paused ");
  ASSERT_NE(at, std::string::npos) << result.err;
  const std::string id = result.err.substr(at + 20, result.err.find(';', at) - at - 20);

  const auto deadline = Clock::now() + 20s;
  while (upload_state(id) != "paused" && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(upload_state(id), "paused");

  auto client = agent.greeted_client();
  ASSERT_EQ(run({"limit", "--up", "0"}).code, 0);
  auto resume = run({"resume", id});
  EXPECT_EQ(resume.code, 0) << resume.err;
  std::optional<json> done;
  while (auto event = client->next_event("uploadState", 20s)) {
    if ((*event)["data"]["state"] == "completed") {
      done = event;
      break;
    }
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(sha256_file(cloud.uploads().at(0).assembled), sha256_file(file));
}

TEST_F(Qvrnctl, CtrlCPausesTheDownloadJobItStartedAndExits130) {
  ASSERT_EQ(run({"limit", "--down", "1M"}).code, 0);
  const std::string bytes = pattern_bytes(12 * MiB, 5);
  const std::string url = cloud.add_file("big.bin", bytes);
  Ctl download({"download", "--to", dir.str(), url}, env());
  ASSERT_TRUE(download.wait_for("started"));
  download.interrupt();
  auto result = download.finish();
  EXPECT_EQ(result.code, 130) << result.out << result.err;
  EXPECT_NE(result.err.find("interrupted: paused dl-1; go on with: qvrnctl resume dl-1"),
            std::string::npos)
      << result.err;

  auto client = agent.greeted_client();
  const auto deadline = Clock::now() + 20s;
  std::string state;
  while (state != "paused" && Clock::now() < deadline) {
    state = client->request("downloadStatus", {{"jobId", "dl-1"}})["result"]["state"];
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state, "paused");
  ASSERT_EQ(run({"limit", "--down", "0"}).code, 0);
  EXPECT_EQ(run({"resume", "dl-1"}).code, 0);
  auto job = client->next_event("downloadJob", 30s);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["data"]["state"], "done");
  EXPECT_EQ(sha256_file(dir.path() / "big.bin"), sha256_hex(bytes));
}

TEST_F(Qvrnctl, ProgressBarsAreRedrawnInPlaceOnATerminal) {
  sign_in();
  ASSERT_EQ(run({"limit", "--up", "6M"}).code, 0);
  const fs::path file = make_file("bars.bin", 12 * MiB);
  Ctl upload({"upload", file.string(), "--project", PROJECT}, env(), "", winsize{30, 100, 0, 0});
  auto result = upload.finish();
  EXPECT_EQ(result.code, 0) << result.out;
  const std::string& screen = result.out;
  EXPECT_NE(screen.find("\r\x1b[2A\x1b[J"), std::string::npos) << "two lines redrawn in place";
  EXPECT_NE(screen.find("bars.bin "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" [#"), std::string::npos) << "a bar with some of it filled";
  EXPECT_NE(screen.find("MiB/s"), std::string::npos);
  EXPECT_NE(screen.find("ETA "), std::string::npos);
  EXPECT_NE(screen.find("uploading"), std::string::npos);
  EXPECT_NE(screen.find("total 1/1 uploads"), std::string::npos)
      << testing::PrintToString(screen.substr(screen.size() > 1500 ? screen.size() - 1500 : 0));
  EXPECT_NE(screen.find("all done"), std::string::npos);
  EXPECT_NE(screen.find("(bars.bin): completed"), std::string::npos) << "a note above the bars";
  for (std::size_t at = 0; (at = screen.find('\n', at)) != std::string::npos; ++at) {
    const auto start = screen.rfind('\n', at - 1);
    EXPECT_LT(at - (start == std::string::npos ? 0 : start + 1), 100u + 32) << "fits the width";
  }
}

TEST_F(Qvrnctl, ParkedTransfersSayTheyWaitForTheNetwork) {
  // A loopback port nobody listens on: the agent finds the host unreachable and parks.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/files/gone.bin";
  const fs::path manifest = dir.path() / "parked.json";
  std::ofstream(manifest) << json::array(
      {{{"url", url}, {"size", 4 * MiB}, {"relativePath", "gone.bin"}}});
  Ctl download({"download", "--to", dir.str(), "--manifest", manifest.string()}, env(), "",
               winsize{30, 100, 0, 0});
  EXPECT_TRUE(download.wait_for("network: offline, transfers wait for it"));
  EXPECT_TRUE(download.wait_for("waiting for the network"));
  download.interrupt();
  EXPECT_EQ(download.finish().code, 130);
}

TEST_F(Qvrnctl, WatchPrintsEveryEventUntilTheAgentStops) {
  Ctl watch({"watch"}, env());
  auto client = agent.greeted_client();
  const auto deadline = Clock::now() + 10s;
  while (client->request("status")["result"]["connections"] < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  sign_in();
  EXPECT_TRUE(watch.wait_for("session: set for " + cloud.origin()));
  ASSERT_EQ(run({"session", "clear"}).code, 0);
  EXPECT_TRUE(watch.wait_for("session: cleared"));
  ASSERT_EQ(run({"shutdown"}).code, 0);
  auto result = watch.finish();
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("agent: shutting down (request)"), std::string::npos) << result.out;
}

// Stops the agent that answers for `env` and waits until none does.
void shut_down_agent(const Env& env) {
  ASSERT_EQ(Ctl({"shutdown"}, env).finish().code, 0);
  const auto deadline = Clock::now() + 10s;
  int code = 0;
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
  std::ifstream file("/proc/" + std::to_string(status["pid"].get<long>()) + "/environ");
  const std::string environment{std::istreambuf_iterator<char>(file), {}};
  EXPECT_NE(environment.find("HOME=" + home.str()), std::string::npos) << "the file was read";
  for (const std::string& secret :
       {std::string("QVRN_ACCESS_TOKEN"), std::string("QVRN_REFRESH_TOKEN"), TOKEN, refresh}) {
    EXPECT_EQ(environment.find(secret), std::string::npos) << secret;
  }
  shut_down_agent(plain);
}

}  // namespace
}  // namespace qvrn::test
