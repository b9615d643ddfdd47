// The commands of qvrnctl. Each returns the process's exit code; messages for people go to
// standard error, results to standard output (the agent's own lines with --json).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_link.hpp"
#include "exit_code.hpp"

namespace qvrnctl {

// Options every command shares.
struct Context {
  std::optional<std::string> instance;
  std::optional<std::string> data_dir;      // for an agent this command starts
  std::optional<std::string> agent_binary;  // likewise
  bool start = false;                       // start an agent when none answers
  bool json = false;
};

// The link to the agent (started first when asked); on failure the reason is printed and
// the exit code returned.
std::expected<AgentLink, ExitCode> connect(const Context& context);

// Prints "qvrnctl: {message}" on standard error.
void complain(const std::string& message);
// Prints one result line on standard output, flushed at once.
void out(const std::string& line);
// The exit code for a link failure, after printing its reason (nothing for Ctrl-C).
ExitCode link_failed(const LinkError& error);
// The exit code for a request the agent refused, after printing why.
ExitCode refused(const Reply& reply, const std::string& what);

ExitCode run_agent_command(const Context& context);
ExitCode run_status(const Context& context);
ExitCode run_shutdown(const Context& context);
ExitCode run_session_set(const Context& context, const std::string& api_origin,
                         const std::optional<std::string>& device_id);
ExitCode run_session_clear(const Context& context);
ExitCode run_limit(const Context& context, const std::optional<std::string>& up,
                   const std::optional<std::string>& down);
ExitCode run_list_uploads(const Context& context);
// `verb` is "pause", "resume" or "cancel"; ids are upload ids or download job ids.
// `discard` (cancel of download jobs only) removes the jobs' partial files and journals.
ExitCode run_control(const Context& context, const std::string& verb,
                     const std::vector<std::string>& ids, bool all, bool discard = false);
// Cancels a download job and waits for it to end; prints the state it ended in and where
// its partial files stayed, or, with `discard`, how many of them were removed.
ExitCode cancel_job(const Context& context, AgentLink& link, const std::string& job_id,
                    bool discard);
ExitCode run_watch(const Context& context);

struct UploadOptions {
  std::vector<std::string> files;
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> concurrency;
};
ExitCode run_upload(const Context& context, const UploadOptions& options);

struct DownloadOptions {
  std::string target_dir;
  std::vector<std::string> urls;
  std::optional<std::string> manifest;
  std::optional<std::uint64_t> connections;
  bool overwrite = false;
};
ExitCode run_download(const Context& context, const DownloadOptions& options);

}  // namespace qvrnctl
