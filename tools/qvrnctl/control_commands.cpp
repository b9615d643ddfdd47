// The commands that ask and answer: agent, status, shutdown, session, limit, uploads,
// pause/resume/cancel and watch.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "agent_start.hpp"
#include "commands.hpp"
#include "event_text.hpp"
#include "interrupt.hpp"
#include "protocol/error_code.hpp"
#include "token_variables.hpp"
#include "units.hpp"

namespace qvrnctl {
namespace {

using json = nlohmann::json;

// Download job ids are "dl-{n}"; upload ids are lower-case hexadecimal, so never look so.
constexpr std::string_view JOB_ID_PREFIX = "dl-";

// One reply: with --json its line, else `text` made from its result. Refusals give their code.
ExitCode answer(const Context& context, const std::expected<Reply, LinkError>& reply,
                const std::string& what, const std::function<std::string(const json&)>& text) {
  // With --json the agent's line goes out before the ok check, so a refused request still leaves
  // its JSON on standard output while refused() supplies the exit code. `text` runs only for an
  // accepted reply, so the callers' lambdas never have to handle an error response.
  if (!reply) return link_failed(reply.error());
  if (context.json) out(reply->line);
  if (!reply->ok()) return refused(*reply, what);
  if (!context.json) out(text(reply->result()));
  return ExitCode::Done;
}

// One line from standard input; on a terminal asked for with `prompt` and not echoed.
std::optional<std::string> read_secret_line(const std::string& prompt) {
  // Piped input skips the prompt and every terminal call, which lets a script feed the lines in.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    fmt::print(stderr, "{}", prompt);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    // Only ECHO is cleared. The terminal stays in line mode, so backspace still works and getline
    // gets a finished line. TCSAFLUSH also drops whatever was typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter that ended the line was not echoed, so the cursor is still on the prompt's line.
    fmt::print(stderr, "\n");
  }
  // getline fails only when input ends before any character. An empty line therefore comes back as
  // an empty string, not nullopt, and a last line without "\n" still counts.
  if (!got) return std::nullopt;
  // Input with CRLF endings leaves "abc\r" after getline, and the stray character would become
  // part of the token.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Takes a null value as well as an object: run_status passes a default json() when the reply has
// no session, and that reads as "none".
std::string session_text(const json& session) {
  if (!session.is_object()) return "none";
  std::string text = field_text(session, "apiOrigin");
  if (!field_text(session, "deviceId").empty())
    text += ", device " + field_text(session, "deviceId");
  if (session.contains("accessTokenExpiresAt") && session["accessTokenExpiresAt"].is_number()) {
    text +=
        fmt::format(", token expires at {} (unix time)", session["accessTokenExpiresAt"].dump());
  }
  return text;
}

// The text for both pauseAll and resumeAll. Each entry carries its own "ok", so items that failed
// are listed here with their message and code, while the exit code follows the reply as a whole.
std::string batch_lines(const json& result) {
  std::string text;
  for (const char* kind : {"uploads", "downloads"}) {
    for (const auto& entry : result.value(kind, json::array())) {
      // `kind` is a const char*, so one side is made a std::string to compare the characters and
      // not the pointers.
      const std::string id =
          field_text(entry, kind == std::string("uploads") ? "uploadId" : "jobId");
      const std::string noun = kind == std::string("uploads") ? "upload" : "download";
      if (entry.value("ok", false)) {
        text += fmt::format("{} {}: ok\n", noun, id);
      } else {
        const json error = entry.value("error", json::object());
        text += fmt::format("{} {}: {} ({})\n", noun, id, field_text(error, "message"),
                            field_text(error, "code"));
      }
    }
  }
  // This has to come before pop_back, which is undefined on an empty string. The pop drops the
  // last "\n", since out() prints the text as a line of its own.
  if (text.empty()) return "nothing to do";
  text.pop_back();
  return text;
}

// "2 running, 1 paused" from the jobs downloadStatus lists, every state that has jobs
// (running first); "none" when every job has ended, or there is none.
std::string jobs_text(const json& jobs) {
  std::map<std::string, std::uint64_t> by_state;
  for (const auto& job : jobs) {
    const std::string state = field_text(job, "state");
    if (state == "running" || state == "pausing" || state == "paused") ++by_state[state];
  }
  std::string text;
  // The fixed list sets the order; walking the map would give paused, pausing, running. With 2
  // running and 1 paused, "pausing" counts 0 and is skipped, and the separator appears only once
  // `text` holds something.
  for (const char* state : {"running", "pausing", "paused"}) {
    if (by_state[state] == 0) continue;
    text += fmt::format("{}{} {}", text.empty() ? "" : ", ", by_state[state], state);
  }
  return text.empty() ? "none" : text;
}

}  // namespace

// Opens the link itself instead of through connect(), because this command starts an agent whether
// or not `start` is set in the context.
ExitCode run_agent_command(const Context& context) {
  auto path = agent_socket_path(context.instance);
  if (!path) {
    complain(path.error());
    return ExitCode::AgentUnreachable;
  }
  std::string how = "already running";
  auto link = AgentLink::open(*path);
  // Only an unreachable socket leads to a start. Any other failure, such as an untrusted socket
  // folder, falls through to link_failed below.
  if (!link && link.error().kind == LinkFailure::Unreachable) {
    auto started = start_agent({context.instance, context.data_dir, context.agent_binary});
    if (!started) {
      complain(started.error());
      return ExitCode::AgentUnreachable;
    }
    how = started->already_running ? "already running"
                                   : fmt::format("started, its log: {}", started->log_path);
    // start_agent reports where the agent is but hands back no connection, so the link is opened
    // again. If that fails too, the same check below reports it.
    link = AgentLink::open(*path);
  }
  if (!link) return link_failed(link.error());
  return answer(context, link->call("status"), "status", [&](const json& result) {
    return fmt::format("agent {} on {} (pid {}): {}", field_text(result, "agentVersion"), *path,
                       field_count(result, "pid"), how);
  });
}

ExitCode run_status(const Context& context) {
  auto link = connect(context);
  if (!link) return link.error();
  auto status = link->call("status");
  if (!status) return link_failed(status.error());
  // Jobs by their state: the agent's count takes paused jobs with running ones.
  std::optional<json> jobs;
  // The second request serves only the text form; --json prints the status line alone.
  if (!context.json && status->ok()) {
    auto listed = link->call("downloadStatus");
    if (!listed) return link_failed(listed.error());
    // A refusal here is not fatal: `jobs` stays empty and the text falls back to the agent's
    // downloadsRunning count. A broken link, in contrast, ends the command above.
    if (listed->ok()) jobs = listed->result().value("jobs", json::array());
  }
  return answer(context, status, "status", [&](const json& r) {
    const json bandwidth = r.value("bandwidth", json::object());
    // Uptime is cut to whole seconds by integer division, so 59999 ms counts as 59 s.
    return fmt::format(
        "agent     {} (pid {}), up {}, {} client(s)\n"
        "socket    {}\n"
        "session   {}\n"
        "network   {}\n"
        "limits    upload {}, download {}\n"
        "downloads {}",
        field_text(r, "agentVersion"), field_count(r, "pid"),
        format_duration(std::chrono::seconds(field_count(r, "uptimeMs") / 1000)),
        field_count(r, "connections"), link->socket_path(),
        session_text(r.value("session", json())), field_text(r, "network"),
        format_rate(static_cast<double>(field_count(bandwidth, "uploadBytesPerSec")), true),
        format_rate(static_cast<double>(field_count(bandwidth, "downloadBytesPerSec")), true),
        jobs ? jobs_text(*jobs)
             : fmt::format("{} job(s) not ended", field_count(r, "downloadsRunning")));
  });
}

ExitCode run_shutdown(const Context& context) {
  auto link = connect(context);
  if (!link) return link.error();
  // Done means the agent accepted the request; nothing here waits for its process to end.
  return answer(context, link->call("shutdown"), "shutdown",
                [](const json&) { return std::string("agent stopping"); });
}

ExitCode run_session_set(const Context& context, const std::string& api_origin,
                         const std::optional<std::string>& device_id) {
  // Tokens never come from the command line, where any user's `ps` shows them.
  std::optional<std::string> access, refresh;
  // Each token is looked up on its own. With only the access token in the environment, the refresh
  // token is the first line read from standard input.
  if (const char* value = std::getenv(ACCESS_TOKEN_ENV)) access = value;
  if (const char* value = std::getenv(REFRESH_TOKEN_ENV)) refresh = value;
  if (!access) access = read_secret_line("access token: ");
  if (access && !refresh) refresh = read_secret_line("refresh token: ");
  // Checked before the missing-token complaint, so Ctrl-C at a prompt ends as Interrupted and not
  // as a usage error.
  if (interrupted()) return ExitCode::Interrupted;
  if (!access || !refresh) {
    complain(fmt::format(
        "session set reads the access token and the refresh token from {} and {}, or from the "
        "first two lines of standard input",
        ACCESS_TOKEN_ENV, REFRESH_TOKEN_ENV));
    return ExitCode::Usage;
  }
  // The link is opened only once both tokens are in hand, so no connection is held while someone
  // types and a usage error never gets as far as starting an agent.
  auto link = connect(context);
  if (!link) return link.error();
  json params = {{"accessToken", *access}, {"refreshToken", *refresh}, {"apiOrigin", api_origin}};
  if (device_id) params["deviceId"] = *device_id;
  return answer(context, link->call("setSession", std::move(params)), "session set",
                [](const json& r) { return "session set: " + session_text(r); });
}

ExitCode run_session_clear(const Context& context) {
  auto link = connect(context);
  if (!link) return link.error();
  return answer(context, link->call("clearSession"), "session clear", [](const json& r) {
    return fmt::format("session {}; paused {} upload(s) and {} download job(s)",
                       r.value("cleared", false) ? "cleared" : "was not set",
                       r.value("uploads", json::array()).size(),
                       r.value("downloads", json::array()).size());
  });
}

ExitCode run_limit(const Context& context, const std::optional<std::string>& up,
                   const std::optional<std::string>& down) {
  json params = json::object();
  for (const auto& [text, key] :
       {std::pair{up, "uploadBytesPerSec"}, {down, "downloadBytesPerSec"}}) {
    // A direction that was not given gets no key in the request, which keeps "not mentioned" apart
    // from an explicit 0.
    if (!text) continue;
    // Both rates are parsed before connecting, so a bad --down stops the command before a good
    // --up is sent.
    auto rate = parse_rate(*text);
    if (!rate) {
      complain(rate.error());
      return ExitCode::Usage;
    }
    params[key] = *rate;
  }
  if (params.empty()) {
    complain("limit needs --up RATE and/or --down RATE (0 lifts a limit)");
    return ExitCode::Usage;
  }
  auto link = connect(context);
  if (!link) return link.error();
  return answer(
      context, link->call("setBandwidthLimit", std::move(params)), "limit", [](const json& r) {
        return fmt::format(
            "limits: upload {}, download {}",
            format_rate(static_cast<double>(field_count(r, "uploadBytesPerSec")), true),
            format_rate(static_cast<double>(field_count(r, "downloadBytesPerSec")), true));
      });
}

ExitCode run_list_uploads(const Context& context) {
  auto link = connect(context);
  if (!link) return link.error();
  return answer(context, link->call("listUploads"), "uploads", [](const json& r) {
    const json uploads = r.value("uploads", json::array());
    // The explicit std::string matches the type of `text` below; a lambda with a deduced return
    // type needs the same type from each return.
    if (uploads.empty()) return std::string("no uploads");
    std::string text =
        fmt::format("{:<17} {:<12} {:>4} {:>23}  {}", "UPLOAD", "STATE", "DONE", "BYTES", "FILE");
    for (const auto& u : uploads) {
      const auto size = field_count(u, "size");
      const auto done = field_count(u, "bytesDone");
      // The percentage rounds down, so 999 of 1000 bytes shows 99% and 100% appears only when
      // every byte is done. An empty file shows 0%, which also avoids dividing by zero.
      text += fmt::format("\n{:<17} {:<12} {:>3}% {:>10} of {:>10}  {}", field_text(u, "uploadId"),
                          field_text(u, "state"), size == 0 ? 0 : done * 100 / size,
                          format_bytes(done), format_bytes(size), field_text(u, "path"));
    }
    return text;
  });
}

ExitCode run_control(const Context& context, const std::string& verb,
                     const std::vector<std::string>& ids, bool all, bool discard) {
  // True when both or neither are given: --all with ids compares true with true, and no --all
  // without ids compares false with false.
  if (all == !ids.empty()) {
    complain(fmt::format("{} takes upload or job ids, or --all", verb));
    return ExitCode::Usage;
  }
  // The whole list is checked before anything is sent, so one upload id among the jobs rejects the
  // command with no job cancelled.
  if (discard && !std::ranges::all_of(
                     ids, [](const std::string& id) { return id.starts_with(JOB_ID_PREFIX); })) {
    complain("--discard applies to download jobs (dl-N) only");
    return ExitCode::Usage;
  }
  auto link = connect(context);
  if (!link) return link.error();
  if (all) {
    // Any verb other than "pause" selects resumeAll here, so `all` is meant for pause and resume.
    const std::string method = verb == "pause" ? "pauseAll" : "resumeAll";
    return answer(context, link->call(method), verb + " --all", batch_lines);
  }
  // Keeps the code of the latest id that failed; a later success does not reset it to Done.
  ExitCode result = ExitCode::Done;
  for (const auto& id : ids) {
    const bool job = id.starts_with(JOB_ID_PREFIX);
    if (job && verb == "cancel") {
      const ExitCode code = cancel_job(context, *link, id, discard);
      if (code != ExitCode::Done) result = code;
      // These two codes end the loop, as the remaining ids would meet the same end. After any
      // other failure the next id still gets its turn.
      if (code == ExitCode::AgentUnreachable || code == ExitCode::Interrupted) break;
      continue;
    }
    const std::string capital =
        std::string(1, static_cast<char>(std::toupper(verb[0]))) + verb.substr(1);
    // "pause" gives "downloadPause" for a job and "pauseUpload" for an upload. Cancelling a job
    // was handled above, so only the other verbs reach the download form.
    const std::string method = job ? "download" + capital : verb + "Upload";
    const json params = job ? json{{"jobId", id}} : json{{"uploadId", id}};
    const ExitCode code =
        answer(context, link->call(method, params), verb + " " + id, [&](const json& r) {
          if (job) return fmt::format("download {}: {}", id, field_text(r, "state"));
          if (verb == "resume") {
            return fmt::format("upload {}: resuming ({}/{} parts done)", id,
                               field_count(r, "partsDone"), field_count(r, "partsTotal"));
          }
          if (verb == "cancel") return fmt::format("upload {}: cancelling", id);
          return fmt::format("upload {}: {}", id, field_text(r, "state"));
        });
    if (code != ExitCode::Done) result = code;
    if (code == ExitCode::AgentUnreachable || code == ExitCode::Interrupted) break;
  }
  return result;
}

ExitCode run_watch(const Context& context) {
  auto link = connect(context);
  if (!link) return link.error();
  while (true) {
    // The timeout only paces the loop: a quiet second yields an empty optional and the wait starts
    // again. Ctrl-C comes back as an error, which link_failed turns into an exit code without
    // printing.
    auto event = link->next_event(std::chrono::seconds(1));
    if (!event) return link_failed(event.error());
    if (!*event) continue;
    out(context.json ? (*event)->line : describe(**event));
    // Returning on this event makes an announced shutdown a success; waiting on would run into the
    // closed connection and report a link failure.
    if ((*event)->name == "shuttingDown") return ExitCode::Done;
  }
}

}  // namespace qvrnctl
