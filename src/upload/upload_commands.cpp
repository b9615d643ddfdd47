// The upload manager's commands on existing uploads: pauseUpload, resumeUpload,
// cancelUpload, listUploads, and the batch forms pauseAll and resumeAll.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/upload_control.hpp"
#include "upload/upload_manager.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// Batch answers report failures inside the array, so one refused upload doesn't hide the results
// of the others. batch_entry uses this for failed commands, and resume_all uses it directly for
// live uploads it can't resume.
json error_entry(const std::string& id, const HandlerError& e) {
  return {{"error", {{"code", error_code_text(e.code)}, {"message", e.message}}},
          {"ok", false},
          {"uploadId", id}};
}

// Only the outcome and the id survive on success: the state or part counts that the single command
// answered are dropped.
json batch_entry(const std::string& id, const std::expected<json, HandlerError>& answer) {
  if (!answer) return error_entry(id, answer.error());
  return {{"ok", true}, {"uploadId", id}};
}

// Both resume paths answer through this, so a client gets the same shape whether the counts came
// from live progress or from the journal.
json counts(const std::string& id, std::uint64_t parts_done, std::uint64_t parts_total) {
  return {{"partsDone", parts_done}, {"partsTotal", parts_total}, {"uploadId", id}};
}

}  // namespace

// A live upload is told to stop and answers with its control state, which may still be pausing. An
// upload without a task only has its journal header marked, and answers "paused" at once.
UploadManager::Answer UploadManager::pause_upload(const std::string& id) {
  if (!is_available()) return std::unexpected(unavailable());
  {
    // The scope ends before the journal is touched, so the registry isn't locked during file
    // access. Inside it the upload's own locks are taken second, the order the class requires.
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      UploadShared& shared = *it->second;
      // A cancellation under way can't be turned into a pause, so this is tested before the
      // control state is changed.
      if (shared.is_being_cancelled()) {
        return std::unexpected(
            HandlerError{ErrorCode::UploadBusy, "this upload is being cancelled"});
      }
      // Only the transition that begins a pause changes the state word and requests the stop. A
      // repeated pause yields another signal and just reports the current state below.
      if (apply(shared, ControlAction::Pause) == ControlSignal::StartPausing) {
        log_line("upload " + id + " pausing");
        shared.set_state_word("pausing");
        shared.request_stop();
      }
      return json{{"state", control_state_name(shared.control().kind)}, {"uploadId", id}};
    }
  }
  auto journal = journal_for_request(id);
  if (!journal) return std::unexpected(journal.error());
  // Pausing an already paused journal succeeds without a write or a second event.
  if (!journal->header.paused) {
    journal->header.paused = true;
    // The event follows the write, so clients aren't told of a pause that failed to reach the
    // journal.
    if (auto written = write_header(*journals_, journal->header, *journal_files_); !written) {
      return std::unexpected(
          HandlerError{ErrorCode::UploadUnavailable,
                       "cannot update the upload journal: " + written.error().message});
    }
    emit_state(id, {{"state", "paused"}});
  }
  return json{{"state", "paused"}, {"uploadId", id}};
}

// A pausing upload only has the resume recorded in its control state. One with no task is checked,
// unmarked in its journal and started again from the parts recorded there.
UploadManager::Answer UploadManager::resume_upload(const std::string& id) {
  if (!is_available()) return std::unexpected(unavailable());
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      UploadShared& shared = *it->second;
      // The old task is still winding down, so no second one is started here. The source and
      // session checks belong to the restart that follows the pause.
      if (shared.is_pausing() && !shared.is_being_cancelled()) {
        apply(shared, ControlAction::Resume);
        const ProgressSnapshot s = shared.progress_snapshot();
        return counts(id, s.parts_done, s.parts_total);
      }
      // Running and cancelling uploads both end here, with the same message.
      return std::unexpected(HandlerError{ErrorCode::UploadBusy, "this upload is already running"});
    }
  }
  auto journal = journal_for_request(id);
  if (!journal) return std::unexpected(journal.error());
  // The checks come before the header is changed, so a refused resume leaves a paused upload
  // paused.
  if (auto checked = resume_checks(journal->header); !checked) {
    return std::unexpected(checked.error());
  }
  // An interrupted upload isn't marked paused and skips the write. For a paused one the mark must
  // go before the task starts, or a later interruption would be listed as a pause.
  if (journal->header.paused) {
    journal->header.paused = false;
    if (auto written = write_header(*journals_, journal->header, *journal_files_); !written) {
      return std::unexpected(
          HandlerError{ErrorCode::UploadUnavailable,
                       "cannot update the upload journal: " + written.error().message});
    }
  }
  const std::size_t parts_done = journal->parts.size();
  log_line("upload " + id + " resuming: " + std::to_string(parts_done) + "/" +
           std::to_string(journal->header.parts_total) + " parts on R2");
  start_upload_task(*journal);
  return counts(id, parts_done, journal->header.parts_total);
}

// Cancelling needs no session or source checks here, so an upload whose file has changed can still
// be cancelled. The answer means that cancellation was requested, not that it has finished.
UploadManager::Answer UploadManager::cancel_upload(const std::string& id) {
  if (!is_available()) return std::unexpected(unavailable());
  const json answer{{"cancelling", true}, {"uploadId", id}};
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      // The argument true marks this stop as a cancellation; pause_upload calls the same method
      // without it.
      it->second->request_stop(true);
      return answer;
    }
  }
  auto journal = journal_for_request(id);
  if (!journal) return std::unexpected(journal.error());
  start_cancel_task(*journal);
  return answer;
}

// The journals decide which uploads are listed, and the registry only supplies fresher state and
// progress for those with a task.
json UploadManager::list_uploads() {
  json uploads = json::array();
  // Only the journal folder is tested, not is_available, so listing doesn't cause the HTTP client
  // to be made.
  if (!journals_) return json{{"uploads", uploads}};
  struct Live {
    std::string word;
    ProgressSnapshot progress;
  };
  // State and progress are copied under the lock, so the journals can be read after it is
  // released.
  std::map<std::string, Live> live;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, shared] : registry_) {
      live[id] = Live{shared->state_word(), shared->progress_snapshot()};
    }
  }
  for (const std::string& id : list_upload_journals(*journals_, *journal_files_)) {
    auto read = read_journal(id);
    if (!read) {
      log_line("upload journal " + id + " unreadable: " + read.error());
      continue;
    }
    // A journal can be gone between the folder listing and this read; it is then left out without
    // a log line.
    if (!*read) continue;
    const UploadJournal& j = **read;
    const UploadHeader& h = j.header;
    if (!belongs_to_session(h)) continue;
    json e{{"apiOrigin", h.api_origin},
           {"fileId", h.server_file_id ? json(*h.server_file_id) : json(nullptr)},
           {"fileName", h.file_name},
           {"folderId", h.folder_id ? json(*h.folder_id) : json(nullptr)},
           {"partsTotal", h.parts_total},
           {"path", h.path},
           {"projectId", h.project_id},
           {"size", h.size},
           {"taskId", h.task_id ? json(*h.task_id) : json(nullptr)},
           {"uploadId", h.upload_id}};
    // Live values win over the journal's. Without a task, a header not marked paused means the
    // upload was interrupted.
    if (auto found = live.find(id); found != live.end()) {
      e["state"] = found->second.word;
      e["bytesDone"] = found->second.progress.bytes_done;
      e["partsDone"] = found->second.progress.parts_done;
    } else {
      const JournalProgress progress = journal_progress(h.size, h.part_bytes, j.parts);
      e["state"] = h.paused ? "paused" : "interrupted";
      e["bytesDone"] = progress.bytes_done;
      e["partsDone"] = progress.parts_done;
    }
    uploads.push_back(std::move(e));
  }
  return json{{"uploads", uploads}};
}

json UploadManager::pause_all() {
  json entries = json::array();
  // The ids are collected first because pause_upload locks registry_mutex_ itself, and locking a
  // std::mutex twice on one thread is undefined behaviour.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, shared] : registry_) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    auto shared = entry(id);
    // Uploads that have ended since the ids were copied, or are being cancelled, get no entry in
    // the answer.
    if (!shared || shared->is_being_cancelled()) continue;
    entries.push_back(batch_entry(id, pause_upload(id)));
  }
  return entries;
}

// Live uploads are handled first, in one pass under the lock, then the paused journals. The
// pausing case is repeated inline because resume_upload would take the same lock.
json UploadManager::resume_all() {
  json entries = json::array();
  std::vector<std::string> registered;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, shared] : registry_) {
      registered.push_back(id);
      if (shared->is_pausing() && !shared->is_being_cancelled()) {
        apply(*shared, ControlAction::Resume);
        entries.push_back(json{{"ok", true}, {"uploadId", id}});
      } else {
        entries.push_back(
            error_entry(id, HandlerError{ErrorCode::UploadBusy, "this upload is already running"}));
      }
    }
  }
  if (!journals_) return entries;
  for (const std::string& id : list_upload_journals(*journals_, *journal_files_)) {
    // An upload answered in the first pass also has a journal, and without this test could be
    // answered twice.
    if (std::find(registered.begin(), registered.end(), id) != registered.end()) continue;
    auto read = read_journal(id);
    if (!read) {
      log_line("upload journal " + id + " unreadable: " + read.error());
      continue;
    }
    if (!*read) continue;
    const UploadHeader& h = (*read)->header;
    // Interrupted uploads are passed over: this undoes pauses, and those must be resumed by id.
    if (!h.paused || !belongs_to_session(h)) continue;
    // resume_upload reads the journal again and makes its own checks; a refusal becomes an error
    // entry and the loop goes on.
    entries.push_back(batch_entry(id, resume_upload(id)));
  }
  return entries;
}

}  // namespace qvrn
