/*
 * Builds the socket and data paths from home, uid and instance, and judges a folder from
 * attributes already read. Nothing here touches the disk, so a path returned may not exist yet.
 */
#include "endpoint/socket_path.hpp"

#include <cstdio>

namespace qvrn {
namespace {

std::string octal(std::uint32_t value) {
  // A 32-bit value has at most 11 octal digits, so it fits with its final zero.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%o", value);
  return buffer;
}

}  // namespace

std::string socket_file_name(const std::optional<std::string>& instance) {
  return instance ? "agent-" + *instance + ".sock" : std::string("agent.sock");
}

std::expected<std::string, std::string> choose_socket_path(
    const std::optional<std::string>& home, std::uint32_t uid,
    const std::optional<std::string>& instance) {
  const std::string file = socket_file_name(instance);
  if (home) {
    std::string candidate = *home + "/" + std::string(RUN_FOLDER_BELOW_HOME) + "/" + file;
    // Without an instance, a 50-byte home just fits: 50 + 1 + 41 + 1 + 10 = 103. A 51-byte home
    // goes to /tmp.
    if (candidate.size() <= SOCKET_PATH_MAX) return candidate;
  }
  std::string fallback = "/tmp/quorvelle-" + std::to_string(uid) + "/" + file;
  if (fallback.size() > SOCKET_PATH_MAX) {
    return std::unexpected("socket path " + fallback + " is " + std::to_string(fallback.size()) +
                           " bytes; macOS allows at most " + std::to_string(SOCKET_PATH_MAX));
  }
  return fallback;
}

std::string data_dir_below(std::string_view home, const std::optional<std::string>& instance) {
  return std::string(home) + "/" + std::string(DATA_PARENT_BELOW_HOME) + "/" +
         (instance ? "agent-" + *instance : std::string("agent"));
}

// The order matters: owner and mode say something about the folder only once it is known to be a
// real directory.
std::optional<std::string> socket_folder_problem(const FolderStatus& status, std::uint32_t uid) {
  if (status.is_symlink) return "is a symlink";
  if (!status.is_directory) return "is not a folder";
  if (status.owner != uid) return "belongs to uid " + std::to_string(status.owner);
  // Mode 0750 leaves 0050 here and is reported as 750.
  if ((status.mode & 0077) != 0) {
    return "is open to other users (mode " + octal(status.mode & 0777) + ")";
  }
  // Group and other bits are zero by now. Mode 0500 fails for want of the owner's write bit, which
  // creating the socket needs.
  if ((status.mode & 0700) != 0700) {
    return "is not usable by its owner (mode " + octal(status.mode & 0700) + ")";
  }
  return std::nullopt;
}

std::string unsafe_folder_message(std::string_view folder, std::string_view problem,
                                  std::uint32_t uid) {
  return std::string(folder) + " " + std::string(problem) +
         "; the agent's socket folder must be a private folder of uid " + std::to_string(uid);
}

}  // namespace qvrn
