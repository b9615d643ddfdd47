/*
 * Supplies the FileLimitOps that ask the running kernel, as lambdas that capture nothing and so
 * share no state. Each turns a failed call into error text, and `set` also passes on the errno.
 */
#include "platform/file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "platform/os_error.hpp"

namespace qvrn {

FileLimitOps system_file_limit_ops() {
  FileLimitOps ops;
  ops.get = []() -> std::expected<FileLimit, std::string> {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error_text());
    return FileLimit{limit.rlim_cur, limit.rlim_max};
  };
  ops.set = [](FileLimit wanted) -> std::expected<void, std::pair<int, std::string>> {
    rlimit limit{wanted.cur, wanted.max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      // Copied before os_error_text runs, since later calls may overwrite errno.
      const int err = errno;
      return std::unexpected(std::pair{err, os_error_text(err)});
    }
    return {};
  };
  ops.max_files_per_proc = []() -> std::expected<std::int64_t, std::string> {
    std::ifstream in("/proc/sys/fs/nr_open");
    std::int64_t value = 0;
    // A failed open that left errno at zero is reported as ENOENT.
    if (!in) return std::unexpected(os_error_text(errno != 0 ? errno : ENOENT));
    if (!(in >> value)) return std::unexpected(std::string("cannot parse /proc/sys/fs/nr_open"));
    // The sysctl it stands for is a signed 32-bit integer.
    if (value > INT32_MAX) value = INT32_MAX;
    return value;
  };
  return ops;
}

}  // namespace qvrn
