// Whether the folder that holds the agent's socket is private to one user: the agent checks
// it before it binds, a client before it connects.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qvrn {

struct FolderRefusal {
  int os_error = 0;  // lstat's error number; 0 when the folder is there but not private
  std::string message;
};

// Reads `folder`'s own attributes (lstat: a symbolic link is not followed) and applies
// socket_folder_problem. Refusals: "cannot inspect {folder}: {error}", or the unsafe-folder
// message "{folder} {problem}; the agent's socket folder must be a private folder of uid
// {uid}".
std::expected<void, FolderRefusal> check_socket_folder(const std::string& folder,
                                                       std::uint32_t uid);

}  // namespace qvrn
