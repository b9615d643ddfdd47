// upload and download: start the transfers, then follow them to their end with live bars on
// a terminal, readable lines without one, or the agent's own lines with --json. Ctrl-C pauses
// what the command started, so it can be resumed later.
#include <curl/curl.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "commands.hpp"
#include "download_files.hpp"
#include "event_text.hpp"
#include "interrupt.hpp"
#include "live_area.hpp"
#include "transfer_board.hpp"
#include "units.hpp"

namespace qvrnctl {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Serves both as the longest wait for an event and as the shortest gap between unforced redraws,
// so rates and ETAs keep moving when no events arrive.
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
// The most files one download request may carry; the rest follow with downloadAdd.
constexpr std::size_t FILES_PER_REQUEST = 500;

// These events get a line of their own; progress events go to the bars or are thinned out to
// tenths.
bool tells_state(const std::string& event) {
  return event == "uploadState" || event == "downloadState" || event == "downloadFile" ||
         event == "downloadJob" || event == "networkState";
}

std::string job_or_upload_id(const Event& event) {
  return event.data.is_object()
             ? event.data.value(event.name == "uploadProgress" ? "uploadId" : "jobId", "")
             : "";
}

// Pauses every transfer this command started that has not ended, and says how to go on.
ExitCode pause_started(AgentLink& link, const TransferBoard& board, const Context& context) {
  // Must come before the calls below: the interrupt descriptor stays readable after the first
  // signal and would otherwise cut them short too.
  link.ignore_interrupts();
  std::vector<std::string> paused;
  const auto pause = [&](const std::string& method, const json& params, const std::string& id) {
    auto reply = link.call(method, params);
    // A transfer that could not be paused is left out of the list, so the hint names only those
    // the agent confirmed.
    if (!reply) return;
    if (context.json) out(reply->line);
    if (reply->ok()) paused.push_back(id);
  };
  for (const auto& id : board.unfinished_uploads()) pause("pauseUpload", {{"uploadId", id}}, id);
  if (auto job = board.unfinished_job()) pause("downloadPause", {{"jobId", *job}}, *job);
  if (!paused.empty()) {
    const std::string ids = fmt::format("{}", fmt::join(paused, " "));
    complain(fmt::format("interrupted: paused {}; go on with: qvrnctl resume {}", ids, ids));
  }
  return ExitCode::Interrupted;
}

// Follows the board's transfers until all have ended.
ExitCode follow(AgentLink& link, TransferBoard& board, const Context& context) {
  const bool terminal = !context.json && stdout_is_terminal();
  // Engaged only on a terminal. Resetting it shows the cursor again and leaves the last frame in
  // place, so it is reset before any closing message is printed.
  std::optional<LiveArea> area;
  if (terminal) area.emplace();
  std::map<std::string, int> deciles;  // plain output: the last tenth reported per transfer
  auto last_draw = Clock::now() - REDRAW_EVERY;
  const auto redraw = [&](bool now_anyway) {
    if (!area || (!now_anyway && Clock::now() - last_draw < REDRAW_EVERY)) return;
    const TerminalSize size = terminal_size();
    area->draw(board.render(size.columns, size.rows, Clock::now()));
    last_draw = Clock::now();
  };
  redraw(true);
  while (!board.finished()) {
    // Catches a signal that came outside next_event, for example while the transfers were being
    // started.
    if (interrupted()) {
      redraw(true);
      area.reset();
      return pause_started(link, board, context);
    }
    auto event = link.next_event(REDRAW_EVERY);
    if (!event) {
      redraw(true);
      area.reset();
      if (event.error().kind == LinkFailure::Interrupted)
        return pause_started(link, board, context);
      return link_failed(event.error());
    }
    // An empty result means the wait ran out; the loop then just redraws.
    if (*event) {
      const Event& e = **event;
      if (e.name == "shuttingDown") {
        redraw(true);
        area.reset();
        if (context.json) out(e.line);
        complain("the agent is shutting down; its transfers wait in their journals");
        return ExitCode::AgentUnreachable;
      }
      // Events of transfers this command did not start are dropped here, even with --json.
      if (board.apply(e, Clock::now())) {
        if (context.json) {
          out(e.line);
        } else if (tells_state(e.name)) {
          const std::string line = describe(e, board.labels());
          area ? area->note(line) : out(line);
        } else if (!area) {
          const std::string id = job_or_upload_id(e);
          const int tenth = board.percent(id).value_or(0) / 10;
          // Prints when a transfer enters a new tenth: a first report of 37% prints and stores 3,
          // 39% is silent, and 40% prints again. Below 10% nothing is printed, since the stored
          // value starts at 0.
          if (tenth > deciles[id]) {
            deciles[id] = tenth;
            out(describe(e, board.labels()));
          }
        }
      }
    }
    redraw(false);
  }
  // Forced, so the final states show even when the last event fell within the redraw interval.
  redraw(true);
  return board.any_failed() ? ExitCode::TransferFailed : ExitCode::Done;
}

// Keeps the first failure rather than ranking the codes, so the order of the arguments decides
// when both failed.
ExitCode worse(ExitCode a, ExitCode b) {
  return a != ExitCode::Done ? a : b;
}

// The network state the agent knows now, so parked transfers show as such from the start.
std::expected<void, ExitCode> learn_network(AgentLink& link, TransferBoard& board) {
  auto status = link.call("status");
  if (!status) return std::unexpected(link_failed(status.error()));
  // A missing field counts as online, and a refused status request leaves the board's default,
  // which is online too.
  if (status->ok()) board.set_online(status->result().value("network", "online") != "offline");
  return {};
}

}  // namespace

ExitCode run_upload(const Context& context, const UploadOptions& options) {
  auto link = connect(context);
  if (!link) return link.error();
  TransferBoard board;
  if (auto known = learn_network(*link, board); !known) return known.error();
  ExitCode start_result = ExitCode::Done;
  bool any = false;
  for (const auto& file : options.files) {
    // The agent is a separate process that may have another working directory, so a relative path
    // could mean a different file there.
    json params = {{"path", fs::absolute(file).string()}, {"projectId", options.project_id}};
    if (options.task_id) params["taskId"] = *options.task_id;
    if (options.folder_id) params["folderId"] = *options.folder_id;
    if (options.concurrency) params["concurrency"] = *options.concurrency;
    auto reply = link->call("startUpload", std::move(params));
    if (!reply) return link_failed(reply.error());
    if (context.json) out(reply->line);
    if (!reply->ok()) {
      // One refused file does not stop the rest; its code is kept for the end.
      start_result = worse(start_result, refused(*reply, "upload " + file));
      continue;
    }
    const json& r = reply->result();
    const std::string id = r.value("uploadId", "");
    board.add_upload(id, r.value("fileName", file), r.value("size", std::uint64_t{0}));
    any = true;
    if (!context.json && !stdout_is_terminal()) {
      out(fmt::format("upload {} ({}): started, {} in {} parts", id, r.value("fileName", file),
                      format_bytes(r.value("size", std::uint64_t{0})),
                      r.value("partsTotal", std::uint64_t{0})));
    }
  }
  if (!any) return start_result;
  // follow's code goes first, so an interrupt or a lost agent outweighs an earlier refusal.
  return worse(follow(*link, board, context), start_result);
}

ExitCode run_download(const Context& context, const DownloadOptions& options) {
  // True when both are missing (true == true) and when both are given (false == false), so exactly
  // one source passes.
  if (options.urls.empty() == !options.manifest) {
    complain("download takes URLs or --manifest FILE (one of the two)");
    return ExitCode::Usage;
  }
  // libcurl's global setup belongs before any other use of the library, so it precedes the
  // gathering of the file list.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto files =
      options.manifest ? files_from_manifest(*options.manifest) : files_from_urls(options.urls);
  if (!files) {
    complain(files.error());
    // A bad manifest is the caller's input and counts as usage; a failure with the URLs counts as
    // a failed transfer.
    return options.manifest ? ExitCode::Usage : ExitCode::TransferFailed;
  }
  auto link = connect(context);
  if (!link) return link.error();
  TransferBoard board;
  if (auto known = learn_network(*link, board); !known) return known.error();

  std::string job_id;
  // first == 0 lets even an empty list send one request. 1200 files go out as 0-499, 500-999 and
  // 1000-1199, with "more" true, true and false.
  for (std::size_t first = 0; first == 0 || first < files->size(); first += FILES_PER_REQUEST) {
    const std::size_t last = std::min(first + FILES_PER_REQUEST, files->size());
    json batch(std::vector<json>(files->begin() + static_cast<std::ptrdiff_t>(first),
                                 files->begin() + static_cast<std::ptrdiff_t>(last)));
    json params = {{"files", batch}, {"more", last < files->size()}};
    std::string method = "downloadAdd";
    if (first == 0) {
      method = "downloadStart";
      params["targetDir"] = fs::absolute(options.target_dir).string();
      params["overwrite"] = options.overwrite;
      if (options.connections) params["connections"] = *options.connections;
    } else {
      params["jobId"] = job_id;
    }
    auto reply = link->call(method, std::move(params));
    if (!reply) return link_failed(reply.error());
    if (context.json) out(reply->line);
    if (!reply->ok()) {
      const ExitCode code = refused(*reply, "download");
      if (first == 0) return code;
      // The job is already open in the agent by now. The outcome of the cancel is not looked at,
      // because the refusal is what gets reported.
      link->call("downloadCancel", {{"jobId", job_id}});  // half a request is no request
      return code;
    }
    // Keeps the known id when a reply does not repeat it.
    job_id = reply->result().value("jobId", job_id);
  }
  // The board learns of the job only once every batch was accepted, and before follow, which would
  // otherwise find nothing to wait for and end at once.
  board.set_job(job_id);
  for (const auto& file : *files) {
    board.add_file(file.value("id", ""), file.value("relativePath", ""),
                   file.value("size", std::uint64_t{0}));
  }
  if (!context.json && !stdout_is_terminal()) {
    out(fmt::format("download {}: started, {} file(s) into {}", job_id, files->size(),
                    fs::absolute(options.target_dir).string()));
  }
  return follow(*link, board, context);
}

}  // namespace qvrnctl
