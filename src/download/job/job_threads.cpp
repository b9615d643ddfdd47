#include "download/job/job_threads.hpp"

#include <system_error>
#include <thread>

#include "download/plan/relative_path.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace qvrn {

using json = nlohmann::json;

std::expected<void, std::string> start_detached_thread(std::string name,
                                                       std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      set_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
  }
  return {};
}

std::string job_thread_name(std::string_view job_id, std::string_view role) {
  const std::string full = "download-" + std::string(job_id) + "-" + std::string(role);
  if (full.size() <= MAX_THREAD_NAME_BYTES) return full;
  const std::string tail = std::string(job_id) + "-" + std::string(role);
  return tail.size() <= MAX_THREAD_NAME_BYTES ? tail
                                              : tail.substr(tail.size() - MAX_THREAD_NAME_BYTES);
}

std::expected<void, std::string> start_job_threads(const std::shared_ptr<DownloadJob>& job,
                                                   const ThreadStarter& starter) {
  const auto start = [&](std::string_view role, void (DownloadJob::*run)()) {
    return starter(job_thread_name(job->id(), role),
                   [job, run,
                    entry = std::make_shared<ThreadTracker::Entry>(
                        job->environment().threads->enter())] { ((*job).*run)(); });
  };
  for (const char* role : {"0", "1", "2"}) {
    if (auto started = start(role, &DownloadJob::run_worker); !started) {
      job->discard();
      return started;
    }
  }
  if (auto started = start("progress", &DownloadJob::run_progress); !started) {
    job->discard();
    return started;
  }
  job->open();
  return {};
}

void DownloadJob::open() {
  {
    std::lock_guard lock(state_mutex_);
    open_ = true;
  }
  wake_.notify_all();
}

void DownloadJob::discard() {
  {
    std::lock_guard lock(state_mutex_);
    discarded_ = true;
    cancelled_ = true;
    stop_ = true;
  }
  wake_.notify_all();
}

bool DownloadJob::wait_at_gate() {
  std::unique_lock lock(state_mutex_);
  while (!open_ && !discarded_) wake_.wait_for(lock, WORKER_WAIT);
  return !discarded_;
}

void DownloadJob::run_worker() {
  if (!wait_at_gate()) return;
  while (true) {
    FileSpec file;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    {
      std::unique_lock lock(state_mutex_);
      if (cancelled_) break;
      if (stop_ || (queue_.empty() && accepting_)) {
        wake_.wait_for(lock, WORKER_WAIT);
        continue;
      }
      if (queue_.empty()) break;
      file = std::move(queue_.front());
      queue_.pop_front();
      // In flight from the moment it leaves the queue, so that a pause never finds the
      // job idle while this fetch is about to start.
      progress = std::make_shared<std::atomic<std::uint64_t>>(0);
      std::lock_guard active(active_mutex_);
      active_.push_back(ActiveFile{file.id, file.size, progress});
    }
    const FetchOutcome outcome = fetch_one(file, *progress);
    {
      std::lock_guard active(active_mutex_);
      std::erase_if(active_, [&](const ActiveFile& a) { return a.progress == progress; });
    }
    if (outcome.kind == FetchOutcome::Kind::Cancelled && !cancelled_) {
      {
        std::lock_guard lock(state_mutex_);
        queue_.push_front(std::move(file));
      }
      wake_.notify_all();
    } else {
      settle(file, outcome);
    }
    pausing_check();
  }
  leave_worker();
}

FetchOutcome DownloadJob::fetch_one(const FileSpec& file, std::atomic<std::uint64_t>& progress) {
  const auto refused = [&](const TargetError& error) {
    log_line("download " + file.id + ": target refused: " + error.message);
    return FetchOutcome{FetchOutcome::Kind::Failed, 0, "pathRefused", error.message};
  };
  auto target = resolve_target_path(settings_.target_dir, file.segments, *environment_.files);
  if (!target) return refused(target.error());
  auto claim = environment_.targets->claim(*target);
  if (!claim) {
    return FetchOutcome{FetchOutcome::Kind::Failed, 0, "targetBusy",
                        std::string(TARGET_BUSY_MESSAGE)};
  }
  // Every file beside the target is reached through this folder, checked once more on the
  // descriptor itself.
  auto folder = open_target_folder(settings_.target_dir, *target, *environment_.files);
  if (!folder) return refused(folder.error());
  return fetch_file(file, *target,
                    FetchContext{*client_, environment_.limits->download, *environment_.network,
                                 permits_, stop_, progress, settings_.connections,
                                 settings_.overwrite, environment_.files, folder->fd()});
}

void DownloadJob::settle(const FileSpec& file, const FetchOutcome& outcome) {
  json event{{"id", file.id}, {"jobId", id()}, {"path", join_segments(file.segments)}};
  {
    std::lock_guard counters(counter_mutex_);
    switch (outcome.kind) {
      case FetchOutcome::Kind::Done:
        ++files_done_;
        finished_bytes_ = saturating_add(finished_bytes_, file.size);
        event["state"] = "done";
        event["resumedBytes"] = outcome.resumed_bytes;
        break;
      case FetchOutcome::Kind::Skipped:
        ++files_skipped_;
        finished_bytes_ = saturating_add(finished_bytes_, file.size);
        event["state"] = "skipped";
        break;
      case FetchOutcome::Kind::Failed:
        ++files_failed_;
        event["state"] = "failed";
        event["error"] = {{"code", outcome.failure}, {"message", outcome.message}};
        break;
      case FetchOutcome::Kind::Cancelled:
        ++files_cancelled_;
        event["state"] = "cancelled";
        break;
    }
  }
  if (outcome.kind == FetchOutcome::Kind::Failed) {
    log_line("download " + file.id + " failed: " + outcome.failure + ": " + outcome.message);
  }
  environment_.events.emit("downloadFile", std::move(event));
}

void DownloadJob::leave_worker() {
  {
    std::lock_guard lock(state_mutex_);
    if (discarded_ || --workers_running_ > 0) return;
    const std::uint64_t unstarted = queue_.size();
    queue_.clear();
    {
      std::lock_guard counters(counter_mutex_);
      files_cancelled_ += unstarted;
    }
    ended_ = true;
    json snapshot = snapshot_locked();
    log_line("download job " + id() + " ended: " + snapshot["state"].dump());
    environment_.events.emit("downloadJob", std::move(snapshot));
  }
  wake_.notify_all();
}

void DownloadJob::run_progress() {
  if (!wait_at_gate()) return;
  std::optional<std::uint64_t> last_sent;
  while (true) {
    std::this_thread::sleep_for(PROGRESS_PERIOD);
    std::lock_guard lock(state_mutex_);
    if (ended_ || discarded_) return;
    json progress = progress_locked();
    const std::uint64_t done = progress["bytesDone"].get<std::uint64_t>();
    if (last_sent == done) continue;
    last_sent = done;
    environment_.events.emit("downloadProgress", std::move(progress));
  }
}

}  // namespace qvrn
