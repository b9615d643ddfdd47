// Where the agent's socket lives and what makes its folder safe. Pure rules, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvrn {

// Longest socket path accepted (the platform's address holds 104 bytes with the final zero).
inline constexpr std::size_t SOCKET_PATH_MAX = 103;
inline constexpr std::string_view RUN_FOLDER_BELOW_HOME =
    "Library/Application Support/Quorvelle/run";
inline constexpr std::string_view DATA_PARENT_BELOW_HOME = "Library/Application Support/Quorvelle";

// "agent.sock" or "agent-{instance}.sock".
std::string socket_file_name(const std::optional<std::string>& instance);

// {home}/Library/Application Support/Quorvelle/run/{file} when that fits in 103 bytes,
// else /tmp/quorvelle-{uid}/{file}; an error when even the fallback is too long.
std::expected<std::string, std::string> choose_socket_path(
    const std::optional<std::string>& home, std::uint32_t uid,
    const std::optional<std::string>& instance);

// {home}/Library/Application Support/Quorvelle/agent or …/agent-{instance}.
std::string data_dir_below(std::string_view home, const std::optional<std::string>& instance);

// What lstat says of the socket folder.
struct FolderStatus {
  bool is_symlink = false;
  bool is_directory = false;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // st_mode
};

// The first problem that makes the folder unfit to hold the socket of `uid`, or nullopt.
std::optional<std::string> socket_folder_problem(const FolderStatus& status, std::uint32_t uid);

// "{folder} {problem}; the agent's socket folder must be a private folder of uid {uid}".
std::string unsafe_folder_message(std::string_view folder, std::string_view problem,
                                  std::uint32_t uid);

}  // namespace qvrn
