// Whole-file reads and durable whole-file replacement. Errors are errno values.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvrn {

// Writes all of `bytes`, repeating short and interrupted writes.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// The file's whole content, or nullopt when it does not exist.
std::expected<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to `temporary` (created or truncated, mode 0666 before the umask), makes
// them durable with sync_barrier, and renames `temporary` over `path`. A failure leaves
// `path` as it was.
std::expected<void, int> replace_file_durably(const std::filesystem::path& path,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes);

}  // namespace qvrn
