// Whole-file reads, durable whole-file replacement and durable folder creation, over a
// file system (platform/file_system.hpp; the operating system's unless a caller says
// otherwise). Errors are errno values.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace qvrn {

// Writes all of `bytes` to a descriptor of the process (standard output and error),
// repeating short and interrupted writes.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// The same through `files`.
std::expected<void, int> write_all(FileSystem& files, int fd, std::string_view bytes);

// The file's whole content, or nullopt when it does not exist.
std::expected<std::optional<std::string>, int> read_whole_file(
    const std::filesystem::path& path, FileSystem& files = real_file_system());

// Writes `bytes` to `temporary` (created or truncated, mode 0666 before the umask), makes
// them durable with sync_barrier, renames `temporary` over `path` and flushes the folder,
// so that once it returns `path` holds `bytes` even after a power cut. A failure leaves
// `path` as it was (or, when only the folder flush failed, replaced but perhaps not yet
// durably); `temporary` may then be left behind.
std::expected<void, int> replace_file_durably(const std::filesystem::path& path,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes,
                                              FileSystem& files = real_file_system());

// Creates `folder` and its missing ancestors (mode `mode` before the umask), flushing the
// parent of each folder it creates, so that the new folders survive a power cut. A folder
// that exists already is fine.
std::expected<void, int> make_directories_durably(const std::filesystem::path& folder, mode_t mode,
                                                  FileSystem& files = real_file_system());

}  // namespace qvrn
