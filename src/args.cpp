#include "args.hpp"

#include <algorithm>

#include "protocol/envelope.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "version.hpp"

namespace qvrn {
namespace {

// Drops one leading '+', so "+12" and "12" give the same pid; 0 is refused like text that does not
// parse.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto pid = parse_decimal(text, UINT32_MAX);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::string not_utf8(std::size_t index) {
  return "argument " + std::to_string(index + 1) + " is not valid UTF-8";
}

bool is_instance_name(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::ranges::all_of(text, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

std::expected<AgentOptions, std::string> parse_args(std::span<const std::string_view> args) {
  AgentOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!is_valid_utf8(arg)) return std::unexpected(not_utf8(i));
    // The option's value, or nullopt when the command line ends here.
    std::optional<std::string> bad_value;
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      ++i;
      if (!is_valid_utf8(args[i])) bad_value = not_utf8(i);
      return args[i];
    };
    if (arg == "--parent-pid") {
      auto text = value();
      if (!text) return std::unexpected("--parent-pid needs a value");
      if (bad_value) return std::unexpected(*bad_value);
      auto pid = parse_pid(*text);
      if (!pid) return std::unexpected("--parent-pid must be a positive integer");
      options.parent_pid = pid;
    } else if (arg == "--instance") {
      auto text = value();
      if (!text) return std::unexpected("--instance needs a value");
      if (bad_value) return std::unexpected(*bad_value);
      if (!is_instance_name(*text)) return std::unexpected("--instance must match [a-z0-9-]{1,32}");
      options.instance = std::string(*text);
    } else if (arg == "--data-dir") {
      auto text = value();
      if (!text) return std::unexpected("--data-dir needs a value");
      if (bad_value) return std::unexpected(*bad_value);
      if (!text->starts_with('/')) return std::unexpected("--data-dir must be an absolute path");
      options.data_dir = std::string(*text);
    } else if (arg == "--version") {
      options.show_version = true;
    } else if (arg == "--help") {
      options.show_help = true;
    } else {
      return std::unexpected("unknown argument " + std::string(arg));
    }
  }
  return options;
}

std::string version_line() {
  return "qvrn-agent " + std::string(AGENT_VERSION) + " (protocol " +
         std::to_string(PROTOCOL_VERSION) + ")\n";
}

std::string_view help_text() {
  return "usage: qvrn-agent [--parent-pid <pid>] [--instance <name>] [--data-dir <path>] | "
         "--version | --help\n"
         "  --parent-pid <pid>  stop when the process <pid> (the application) exits\n"
         "  --instance <name>   run a separate agent: socket agent-<name>.sock, data folder "
         "agent-<name> (1-32 of a-z 0-9 -)\n"
         "  --data-dir <path>   keep the upload journals in <path> (absolute) instead of the "
         "default data folder\n"
         "  --version           print the version line and exit\n"
         "  --help              print this help and exit\n"
         "The agent stops on a client's shutdown request, on SIGTERM, SIGINT or SIGHUP, or "
         "when its parent exits.\n";
}

}  // namespace qvrn
