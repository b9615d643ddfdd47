/*
 * Finds the user's home folder, from HOME or else the user database, and derives the default data
 * folder from it; without a home there is no data folder.
 */
#include "endpoint/agent_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "endpoint/socket_path.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

constexpr std::size_t PASSWD_BUFFER_START = 4096;
constexpr std::size_t PASSWD_BUFFER_LIMIT = 1048575;

std::optional<std::string> home_from_user_database() {
  std::vector<char> buffer(PASSWD_BUFFER_START);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It doubles from 4096 up to 524288; the next doubling
    // would pass the limit, and ERANGE is then logged as a failure.
    if (rc == ERANGE && buffer.size() * 2 <= PASSWD_BUFFER_LIMIT) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      log_line("user database lookup failed: " + os_error_text(rc));
      return std::nullopt;
    }
    break;
  }
  // A return code of 0 with a null `found` means that the account has no entry.
  if (found == nullptr || found->pw_dir == nullptr) {
    log_line("the user database has no home folder for this account");
    return std::nullopt;
  }
  if (found->pw_dir[0] == '\0') return std::nullopt;
  // Copied because pw_dir points into `buffer`, which ends with this function.
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home != nullptr && home[0] != '\0') return std::string(home);
  return home_from_user_database();
}

std::optional<std::string> default_data_dir(const std::optional<std::string>& instance) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return data_dir_below(*home, instance);
}

}  // namespace qvrn
