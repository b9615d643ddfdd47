/*
 * Raises the process's soft open-file limit through the operations it is given and reports the
 * outcome as text lines. It reads the limits, tries the target, and on EINVAL alone makes a second
 * attempt with kern.maxfilesperproc. Failures become lines too, so the caller has no error to
 * handle.
 */
#include "open_file_limit.hpp"

#include <algorithm>

namespace qvrn {
namespace {

std::string stays(std::uint64_t cur, std::uint64_t target, const std::string& error) {
  return "open-file limit stays " + std::to_string(cur) + ": raising it to " +
         std::to_string(target) + " failed: " + error;
}

}  // namespace

std::vector<std::string> raise_open_file_limit(const FileLimitOps& ops) {
  std::vector<std::string> lines;
  auto before = ops.get();
  if (!before) {
    lines.push_back("open-file limit unreadable: " + before.error());
    return lines;
  }
  const auto [cur, hard] = *before;
  // A hard limit of 4096 gives a target of 4096, and one of 65536 gives 10240.
  const std::uint64_t target = std::min(hard, OPEN_FILE_TARGET);
  if (cur >= target) {
    lines.push_back("open-file limit " + std::to_string(cur) + " (hard " + std::to_string(hard) +
                    ")");
    return lines;
  }

  std::uint64_t wanted = target;
  if (auto set = ops.set({target, hard}); !set) {
    const auto& [err, first_error] = set.error();
    if (err != EINVAL) {
      lines.push_back(stays(cur, target, first_error));
      return lines;
    }
    auto n = ops.max_files_per_proc();
    // A negative value would become a huge unsigned number in the cast below, so it takes the same
    // path as an unreadable one.
    if (n && *n < 0) {
      n = std::unexpected("negative kern.maxfilesperproc " + std::to_string(*n));
    }
    if (!n) {
      lines.push_back("open-file limit: kern.maxfilesperproc unreadable: " + n.error());
      lines.push_back(stays(cur, target, first_error));
      return lines;
    }
    const auto per_proc = static_cast<std::uint64_t>(*n);
    // A retry makes sense only strictly between the current limit and the refused target. With cur
    // 256 and target 10240, 8192 is tried, while 10240 would repeat the refused value and 256
    // would gain nothing.
    if (per_proc >= target || per_proc <= cur) {
      lines.push_back("open-file limit " + std::to_string(target) +
                      " refused; kern.maxfilesperproc " + std::to_string(per_proc) +
                      " gives no higher value");
      lines.push_back(stays(cur, target, first_error));
      return lines;
    }
    lines.push_back("open-file limit " + std::to_string(target) + " refused (" + first_error +
                    "); retrying with kern.maxfilesperproc " + std::to_string(per_proc));
    if (auto retry = ops.set({per_proc, hard}); !retry) {
      lines.push_back(stays(cur, per_proc, retry.error().second));
      return lines;
    }
    wanted = per_proc;
  }

  // The figure reported is the one read back, not the one asked for; `wanted` serves only when
  // that read fails.
  if (auto after = ops.get()) {
    lines.push_back("open-file limit raised from " + std::to_string(cur) + " to " +
                    std::to_string(after->cur) + " (hard " + std::to_string(after->max) + ")");
  } else {
    lines.push_back("open-file limit raised to " + std::to_string(wanted) +
                    ", but cannot be read back: " + after.error());
  }
  return lines;
}

}  // namespace qvrn
