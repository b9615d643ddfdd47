// qvrnctl sends nothing to a socket it cannot trust: a folder other users can reach, or
// another user's folder or process listening where the agent should.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace qvrn::test
