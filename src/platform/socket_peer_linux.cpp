/*
 * Asks the kernel through SO_PEERCRED for the peer's credentials and hands back their uid; a
 * failed getsockopt becomes the OS error text.
 */
#include <sys/socket.h>

#include "platform/os_error.hpp"
#include "platform/socket_peer.hpp"

namespace qvrn {

std::expected<std::uint32_t, std::string> peer_uid(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(last_os_error_text());
  }
  return credentials.uid;
}

}  // namespace qvrn
