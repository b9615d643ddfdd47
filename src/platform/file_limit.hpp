// The process's open-descriptor limit (RLIMIT_NOFILE) and the kernel's per-process maximum.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace qvrn {

struct FileLimit {
  std::uint64_t cur = 0;  // soft limit
  std::uint64_t max = 0;  // hard limit
};

// The calls the open-file step makes, as a seam so tests can play any kernel.
// Failures carry the platform's error text.
struct FileLimitOps {
  std::function<std::expected<FileLimit, std::string>()> get;
  // Returns the errno of a failed set alongside its text, since EINVAL changes the course.
  std::function<std::expected<void, std::pair<int, std::string>>(FileLimit)> set;
  // The kernel's per-process maximum (kern.maxfilesperproc; /proc/sys/fs/nr_open on Linux).
  std::function<std::expected<std::int64_t, std::string>()> max_files_per_proc;
};

FileLimitOps system_file_limit_ops();

}  // namespace qvrn
