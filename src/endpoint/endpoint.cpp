/*
 * Picks the agent's socket path, makes its folder private and binds a listening socket there.
 * bind_endpoint neither creates nor checks the folder, so resolve_endpoint has to come first and
 * supply the path. On success the Endpoint owns the socket file and unlinks it when destroyed; a
 * move hands that duty on.
 */
#include "endpoint/endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "endpoint/agent_folders.hpp"
#include "endpoint/socket_folder.hpp"
#include "endpoint/socket_path.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "text/utf8.hpp"

namespace qvrn {
namespace {

// Creates the socket folder's parent (recursively) and the folder itself (mode 0700),
// then checks that the folder is private to `uid`.
std::expected<void, std::string> secure_socket_folder(const std::string& path, std::uint32_t uid) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return std::unexpected(std::string("the socket path has no folder"));
  const std::filesystem::path parent = folder.parent_path();
  // For /tmp/quorvelle-501/agent.sock the folder is /tmp/quorvelle-501 and the parent /tmp. A root
  // folder is its own parent and is skipped.
  if (!parent.empty() && parent != folder) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected("cannot create " + parent.string() + ": " + os_error_text(ec.value()));
  }
  // A folder left by an earlier run is accepted here whatever its mode and owner; the check below
  // decides whether it may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + folder.string() + ": " + last_os_error_text());
  }
  if (auto checked = check_socket_folder(folder.string(), uid); !checked) {
    return std::unexpected(std::move(checked.error().message));
  }
  return {};
}

// True when a blocking connect to `path` is accepted.
bool someone_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  int rc;
  do {
    // An interrupted connect is tried again: taken as silence, it would make bind_endpoint unlink
    // a live agent's socket.
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

}  // namespace

std::expected<std::string, std::string> resolve_endpoint(
    const std::optional<std::string>& instance) {
  const std::uint32_t uid = ::getuid();
  auto path = choose_socket_path(home_folder(), uid, instance);
  if (!path) return path;
  if (auto secured = secure_socket_folder(*path, uid); !secured) {
    return std::unexpected(secured.error());
  }
  if (!is_valid_utf8(*path)) return std::unexpected("socket path " + *path + " is not UTF-8");
  return path;
}

void remove_socket_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) log_line("socket cleanup failed: " + last_os_error_text());
}

Endpoint::Endpoint(std::string path, asio::local::stream_protocol::acceptor listener,
                   std::uint32_t uid)
    : path_(std::move(path)), listener_(std::move(listener)), uid_(uid) {}

Endpoint::Endpoint(Endpoint&& other) noexcept
    : path_(std::move(other.path_)), listener_(std::move(other.listener_)), uid_(other.uid_) {
  // bind_endpoint moves its Endpoint into the variant it returns, and the emptied source must not
  // run the cleanup when it is destroyed.
  other.owns_file_ = false;
}

Endpoint::~Endpoint() {
  if (!owns_file_) return;
  // The name goes before the listener closes. In the other order, an agent starting in between
  // could find a dead socket, replace it, and lose its new file to this unlink.
  remove_socket_file(path_);
  std::error_code ignored;
  listener_.close(ignored);
}

BindOutcome bind_endpoint(asio::io_context& io, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (someone_answers(path)) return AlreadyRunning{};
    if (::unlink(path.c_str()) != 0) return BindFailed{last_os_error_text()};
  }

  asio::local::stream_protocol::acceptor listener(io);
  std::error_code ec;
  // Taking 0177 out of 0777 leaves 0600, so the file is already closed to others between bind and
  // chmod. The umask belongs to the whole process, so the old one is put back even when a step
  // fails.
  const mode_t previous_umask = ::umask(0177);
  listener.open(asio::local::stream_protocol(), ec);
  if (!ec) listener.bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  ::umask(previous_umask);
  if (ec) return BindFailed{os_error_text(ec.value())};

  if (::chmod(path.c_str(), 0600) != 0) {
    // Taken before close, which may change errno.
    const std::string error = last_os_error_text();
    listener.close(ec);
    return BindFailed{error};
  }
  return Endpoint(path, std::move(listener), ::getuid());
}

}  // namespace qvrn
