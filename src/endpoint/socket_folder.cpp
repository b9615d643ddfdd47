/*
 * Reads the folder's attributes with lstat and leaves the verdict to socket_folder_problem, so
 * that the rules themselves need no file system.
 */
#include "endpoint/socket_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "endpoint/socket_path.hpp"
#include "platform/os_error.hpp"

namespace qvrn {

std::expected<void, FolderRefusal> check_socket_folder(const std::string& folder,
                                                       std::uint32_t uid) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Kept at once, because building the message may change errno.
    const int error = errno;
    return std::unexpected(
        FolderRefusal{error, "cannot inspect " + folder + ": " + os_error_text(error)});
  }
  const FolderStatus status{S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_uid, st.st_mode};
  if (auto problem = socket_folder_problem(status, uid)) {
    return std::unexpected(FolderRefusal{0, unsafe_folder_message(folder, *problem, uid)});
  }
  return {};
}

}  // namespace qvrn
