// cancel of a download job: the cancel, then the wait for the job's end (its downloadJob
// event, or a final state in downloadStatus should the event not come), then the state it
// ended in and where its partial files stayed, or how many a discard removed.
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "commands.hpp"
#include "event_text.hpp"

namespace qvrnctl {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// How long the wait goes without an event of the job before it asks for the job's state.
constexpr auto ASK_AFTER = std::chrono::seconds(1);

bool has_ended(const json& snapshot) {
  const std::string state = field_text(snapshot, "state");
  return state == "done" || state == "failed" || state == "cancelled";
}

// What a person reads about a job that ended: its state, then its leftovers.
void report_end(const std::string& id, const json& end, bool discard,
                const std::set<std::string>& folders) {
  const std::string state = field_text(end, "state");
  if (discard && end.contains("discarded")) {
    out(fmt::format("download {}: {}; removed {} partial file(s) and journal(s)", id, state,
                    field_count(end, "discarded")));
    return;
  }
  out(fmt::format("download {}: {}", id, state));
  if (discard || state != "cancelled" || field_count(end, "filesCancelled") == 0) return;
  // The folders of the files the cancel stopped in flight; files stopped earlier by a pause
  // sent no event, so below the target folder is all that is known of them.
  const std::string where = folders.empty()
                                ? fmt::format("may stay below {}", field_text(end, "targetDir"))
                                : fmt::format("stay in {}", fmt::join(folders, ", "));
  out(fmt::format("download {}: partial files {}; remove them with: qvrnctl cancel --discard {}",
                  id, where, id));
}

}  // namespace

ExitCode cancel_job(const Context& context, AgentLink& link, const std::string& id, bool discard) {
  json params{{"jobId", id}};
  if (discard) params["discard"] = true;
  auto reply = link.call("downloadCancel", params);
  if (!reply) return link_failed(reply.error());
  if (context.json) out(reply->line);
  if (!reply->ok()) return refused(*reply, "cancel " + id);
  json end = reply->result();
  std::set<std::string> folders;
  while (!has_ended(end)) {
    auto event = link.next_event(ASK_AFTER);
    if (!event) {
      if (event.error().kind == LinkFailure::Interrupted) {
        complain(fmt::format("interrupted: {} is still stopping; see it with: qvrnctl status", id));
      }
      return link_failed(event.error());
    }
    if (!*event) {
      auto status = link.call("downloadStatus", {{"jobId", id}});
      if (!status) return link_failed(status.error());
      if (status->ok() && has_ended(status->result())) {
        if (context.json) out(status->line);
        end = status->result();
      }
      continue;
    }
    const Event& e = **event;
    if (e.name == "shuttingDown") {
      if (context.json) out(e.line);
      complain("the agent is shutting down before " + id + " ended");
      return ExitCode::AgentUnreachable;
    }
    if (!e.data.is_object() || field_text(e.data, "jobId") != id) continue;
    if (context.json) out(e.line);
    if (e.name == "downloadFile" && field_text(e.data, "state") == "cancelled") {
      const fs::path file = fs::path(field_text(end, "targetDir")) / field_text(e.data, "path");
      folders.insert(file.parent_path().string());
    } else if (e.name == "downloadJob") {
      end = e.data;
    }
  }
  if (!context.json) report_end(id, end, discard, folders);
  return ExitCode::Done;
}

}  // namespace qvrnctl
