#include "download/job/download_job.hpp"

#include <limits>
#include <utility>

#include "download/plan/relative_path.hpp"
#include "log/log.hpp"

namespace qvrn {

using json = nlohmann::json;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return b > most - a ? most : a + b;
}

DownloadJob::DownloadJob(JobSettings settings, std::shared_ptr<const HttpClient> client,
                         DownloadEnvironment environment)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      environment_(std::move(environment)),
      permits_(settings_.connections),
      commits_(*environment_.files),
      folder_(settings_.target_dir, settings_.folder),
      workers_running_(workers()),
      connections_free_(workers()) {}

DownloadJob::~DownloadJob() {
  environment_.entries->give_back(entry_bytes_);
}

void DownloadJob::release_entries_locked() {
  ids_ = {};
  paths_ = {};
  environment_.entries->give_back(std::exchange(entry_bytes_, 0));
}

std::expected<void, std::string> DownloadJob::add_files(std::vector<FileSpec> files, bool more) {
  {
    std::lock_guard lock(state_mutex_);
    if (!accepting_ || cancelled_) return std::unexpected(std::string(NO_MORE_FILES_MESSAGE));
    if (files.size() > MAX_FILES_PER_JOB - files_total_) {
      return std::unexpected(std::string(JOB_FULL_MESSAGE));
    }
    std::set<std::string> seen;
    std::uint64_t bytes = 0;
    for (const FileSpec& file : files) {
      if (ids_.contains(file.id) || !seen.insert(file.id).second) {
        return std::unexpected("file id " + file.id + " is already in this job");
      }
      bytes += entry_bytes(file);
    }
    if (bytes > MAX_ENTRY_BYTES_PER_JOB - entry_bytes_)
      return std::unexpected(std::string(JOB_ENTRIES_FULL_MESSAGE));
    if (!environment_.entries->take(bytes))
      return std::unexpected(std::string(AGENT_ENTRIES_FULL_MESSAGE));
    entry_bytes_ += bytes;
    for (FileSpec& file : files) {
      ids_.insert(file.id);
      ++files_total_;
      bytes_total_ = saturating_add(bytes_total_, file.size);
      file.segments = paths_.claim(std::move(file.segments));
      queue_.push_back(std::move(file));
    }
    accepting_ = more;
  }
  wake_.notify_all();
  return {};
}

std::expected<void, HandlerError> DownloadJob::pause() {
  bool began = false;
  {
    std::lock_guard lock(state_mutex_);
    if (ended_ || cancelled_) {
      return std::unexpected(HandlerError{ErrorCode::JobEnded, std::string(JOB_ENDED_MESSAGE)});
    }
    std::lock_guard run(run_mutex_);
    began = step(ControlAction::Pause) == ControlSignal::StartPausing;
  }
  if (began) {
    wake_.notify_all();
    pausing_check();
  }
  return {};
}

std::expected<void, HandlerError> DownloadJob::resume() {
  {
    std::lock_guard lock(state_mutex_);
    if (ended_ || cancelled_) {
      return std::unexpected(HandlerError{ErrorCode::JobEnded, std::string(JOB_ENDED_MESSAGE)});
    }
    std::lock_guard run(run_mutex_);
    step(ControlAction::Resume);
  }
  wake_.notify_all();
  return {};
}

void DownloadJob::cancel(bool discard) {
  bool had_ended;
  {
    std::lock_guard lock(state_mutex_);
    had_ended = ended_;
    if (!had_ended) {
      cancelled_ = true;
      run_stop_.request_stop();
      discard_wanted_ = discard_wanted_ || discard;
    }
  }
  if (!had_ended) {
    wake_.notify_all();
    return;
  }
  if (!discard) return;
  // No fetch of an ended job runs: its leftovers go now.
  const std::uint64_t removed = remove_leftovers();
  std::lock_guard lock(state_mutex_);
  leftovers_removed_ = leftovers_removed_.value_or(0) + removed;
}

std::uint64_t DownloadJob::remove_leftovers() {
  const std::uint64_t removed = leftovers_.remove_all(*environment_.targets, *environment_.files);
  log_line("download job " + id() + " discarded " + std::to_string(removed) +
           " partial files and journals");
  return removed;
}

void DownloadJob::pausing_check() {
  std::lock_guard lock(state_mutex_);
  std::lock_guard run(run_mutex_);
  bool nothing_in_flight;
  {
    std::lock_guard active(active_mutex_);
    nothing_in_flight = active_.empty();
  }
  if (nothing_in_flight) step(ControlAction::Stopped);
}

ControlSignal DownloadJob::step(ControlAction action) {
  const ControlStep transition = control_step(run_, action);
  run_ = transition.next;
  const auto send_state = [this] {
    environment_.events.emit("downloadState",
                             {{"jobId", id()}, {"state", control_state_name(run_.kind)}});
  };
  switch (transition.signal) {
    case ControlSignal::None:
      break;
    case ControlSignal::StartPausing:
      log_line("download job " + id() + " pausing");
      run_stop_.request_stop();
      send_state();
      break;
    case ControlSignal::Paused:
      log_line("download job " + id() + " paused");
      send_state();
      break;
    case ControlSignal::Restart:
      log_line("download job " + id() + " resumed");
      if (!cancelled_) run_stop_ = std::stop_source();
      wake_.notify_all();
      send_state();
      break;
  }
  return transition.signal;
}

ControlState::Kind DownloadJob::run_state() const {
  std::lock_guard run(run_mutex_);
  return run_.kind;
}

std::uint64_t DownloadJob::bytes_done() const {
  std::uint64_t done;
  {
    std::lock_guard counters(counter_mutex_);
    done = finished_bytes_;
  }
  std::lock_guard active(active_mutex_);
  for (const ActiveFile& file : active_) done = saturating_add(done, file.progress->load());
  return done;
}

json DownloadJob::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return snapshot_locked();
}

json DownloadJob::snapshot_locked() const {
  json out{{"jobId", id()},
           {"targetDir", settings_.target_dir},
           {"acceptingFiles", accepting_ && !cancelled_},
           {"filesTotal", files_total_},
           {"bytesTotal", bytes_total_}};
  ControlState::Kind state;
  {
    std::lock_guard run(run_mutex_);
    state = run_.kind;
  }
  std::uint64_t failed;
  {
    std::lock_guard counters(counter_mutex_);
    out["filesDone"] = files_done_;
    out["filesSkipped"] = files_skipped_;
    out["filesFailed"] = failed = files_failed_;
    out["filesCancelled"] = files_cancelled_;
  }
  out["bytesDone"] = bytes_done();
  if (leftovers_removed_) out["discarded"] = *leftovers_removed_;
  if (!ended_) {
    out["state"] = control_state_name(state);
  } else {
    out["state"] = cancelled_ ? "cancelled" : failed == 0 ? "done" : "failed";
  }
  return out;
}

json DownloadJob::progress_locked() const {
  json out{{"jobId", id()}, {"filesTotal", files_total_}, {"bytesTotal", bytes_total_}};
  {
    std::lock_guard counters(counter_mutex_);
    out["filesFinished"] = files_done_ + files_skipped_ + files_failed_ + files_cancelled_;
  }
  out["bytesDone"] = bytes_done();
  json active = json::array();
  {
    std::lock_guard lock(active_mutex_);
    for (const ActiveFile& file : active_) {
      active.push_back(
          {{"bytesDone", file.progress->load()}, {"id", file.id}, {"size", file.size}});
    }
  }
  out["active"] = std::move(active);
  return out;
}

}  // namespace qvrn
