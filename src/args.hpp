// The command line: qvrn-agent [--parent-pid <pid>] [--instance <name>] [--data-dir <path>]
// | --version | --help. Options take their value from the next argument; there is no "="
// form and no short form. An option given twice keeps its last value. --version and --help
// are honoured only when the whole command line parses; --help goes before --version.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvrn {

inline constexpr std::string_view USAGE_LINE =
    "usage: qvrn-agent [--parent-pid <pid>] [--instance <name>] [--data-dir <path>] | --version";

struct AgentOptions {
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> instance;  // 1-32 of [a-z0-9-]
  std::optional<std::string> data_dir;  // absolute, used as given
  bool show_version = false;
  bool show_help = false;
};

// Parses the arguments after the program name. The error is the message the agent logs
// before the usage line (exit code 2).
std::expected<AgentOptions, std::string> parse_args(std::span<const std::string_view> args);

// "qvrn-agent {version} (protocol {protocol})\n".
std::string version_line();

// What --help prints on standard output: the usage, then one line for each option.
std::string_view help_text();

}  // namespace qvrn
