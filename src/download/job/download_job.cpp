/*
 * Runs one download job: workers take files from queue_, fetch them and pass each to file_left(),
 * which settles it or, after a pause, puts it back at the front. A file that is written goes
 * through commits_ first, and the committing thread reports it. Pause and cancel reach running
 * fetches through the stop token each one got when it left the queue. state_mutex_ is taken before
 * run_mutex_, active_mutex_ or counter_mutex_, never after them. The last worker to leave ends the
 * job, emits its final event and closes commits_.
 */
#include "download/job/download_job.hpp"

#include <limits>
#include <thread>
#include <utility>

#include "download/plan/relative_path.hpp"
#include "log/log.hpp"

namespace qvrn {

using json = nlohmann::json;

// Tests against the room left, most - a, which cannot wrap, instead of the sum, which can: with 5
// of room, b = 5 gives exactly the maximum and b = 9 stops there too.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return b > most - a ? most : a + b;
}

// connections_free_ starts at one for each worker. A worker without a file leaves its connection
// for the fetches of others to borrow.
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

// Needs state_mutex_. entry_bytes_ is zeroed as it is given back, so the destructor does not
// return the same bytes twice. Forgetting the ids lets no duplicate in: by the time the job ends
// it takes no more files.
void DownloadJob::release_entries_locked() {
  ids_ = {};
  paths_ = {};
  environment_.entries->give_back(std::exchange(entry_bytes_, 0));
}

// Takes the whole batch or none of it: every check comes before the first change to the job. An
// empty batch with `more` false just closes the list, and the wake-up then lets idle workers see
// that nothing more will come.
std::expected<void, std::string> DownloadJob::add_files(std::vector<FileSpec> files, bool more) {
  {
    std::lock_guard lock(state_mutex_);
    if (!accepting_ || cancelled_) return std::unexpected(std::string(NO_MORE_FILES_MESSAGE));
    // Subtracting from the limit cannot wrap, since files_total_ never passes it. With room for 3
    // files, a batch of 4 is refused whole.
    if (files.size() > MAX_FILES_PER_JOB - files_total_) {
      return std::unexpected(std::string(JOB_FULL_MESSAGE));
    }
    // `seen` finds an id given twice within this batch, which ids_ cannot show because it is
    // filled only after all checks.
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
    // Last of the checks because it takes from a budget outside the job: nothing after it refuses
    // the batch, so there is no path that has to give the bytes back.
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
    // With no file in flight, no file_left() would come to complete the pause, so it is tried
    // here. The locks are released first because pausing_check() takes both itself.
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

// A running job is only marked and stopped here, and its last worker removes the leftovers. An
// ended job keeps its final state, so a late cancel does not turn "done" into "cancelled".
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
  // Adds to what was removed before: 3 at the job's end and 2 now are shown as 5.
  leftovers_removed_ = leftovers_removed_.value_or(0) + removed;
}

// Call it without state_mutex_, which should not be held through the disk work, and only when no
// fetch of the job runs.
std::uint64_t DownloadJob::remove_leftovers() {
  const std::uint64_t removed = leftovers_.remove_all(*environment_.targets, *environment_.files);
  log_line("download job " + id() + " discarded " + std::to_string(removed) +
           " partial files and journals");
  return removed;
}

// Completes a pause once active_ is empty. A file handed over for commit stays in active_ until
// its outcome is reported, so the job is not paused while one of its files is still being
// committed.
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

// Needs state_mutex_ and run_mutex_, since it changes run_ and may replace run_stop_. run_ is set
// before the signal is handled, so that the event sent names the new state.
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
      // A stop request cannot be taken back, so going on needs a new source. A cancelled job keeps
      // the stopped one, or its fetches would be able to carry on.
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

// No file counts twice: it leaves active_ before settle() adds its size to finished_bytes_, and
// the finished bytes are read first here.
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
  // bytes_done() locks counter_mutex_ and active_mutex_ itself, so neither may be held at this
  // call.
  out["bytesDone"] = bytes_done();
  if (leftovers_removed_) out["discarded"] = *leftovers_removed_;
  if (!ended_) {
    out["state"] = control_state_name(state);
  } else {
    // A cancel outranks failures, and a single failed file among many done ones makes the whole
    // job "failed".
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
    run_stop_.request_stop();
  }
  wake_.notify_all();
}

// Holds a thread back until open() or discard(). False means the job was discarded and the thread
// must return without touching it further.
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
    std::stop_token stop;
    {
      std::unique_lock lock(state_mutex_);
      // Tested before the stop request, because a cancel sets both: the other way round a
      // cancelled worker would wait as if paused and never leave.
      if (cancelled_) break;
      // A file waits for a connection that no other file holds.
      if (run_stop_.stop_requested() || (queue_.empty() && accepting_) ||
          (!queue_.empty() && connections_free_ == 0)) {
        wake_.wait_for(lock, WORKER_WAIT);
        continue;
      }
      // Reached only when no more files are accepted. Other fetches may still be running, but a
      // file that a pause sends back is picked up by the worker that fetched it, which is still in
      // this loop.
      if (queue_.empty()) break;
      file = std::move(queue_.front());
      queue_.pop_front();
      // The file's first connection. Its fetch borrows more through borrow_connection(): of 4
      // free, one file takes 1 here and can borrow 3, and the next file then waits until one is
      // returned.
      --connections_free_;
      stop = run_stop_.get_token();  // a pause or cancel from now on reaches the fetch
      // In flight from the moment it leaves the queue, so that a pause never finds the
      // job idle while this fetch is about to start.
      progress = std::make_shared<std::atomic<std::uint64_t>>(0);
      std::lock_guard active(active_mutex_);
      active_.push_back(ActiveFile{file.id, file.size, progress});
    }
    const FetchOutcome outcome = fetch_one(file, progress, stop);
    {
      // This worker goes straight on to the next file, so it needs no wake-up.
      std::lock_guard lock(state_mutex_);
      ++connections_free_;
    }
    // A file handed over to be committed leaves when its commit reports it.
    if (outcome.kind != FetchOutcome::Kind::Committing)
      file_left(std::move(file), progress, outcome);
  }
  // The job's last event comes after those of every file this worker handed over.
  commits_.drain();
  leave_worker();
}

// Never waits: false tells the fetch to go on with the connections it has. None is lent once a
// stop is requested. Each true must be matched by one return_connection().
bool DownloadJob::borrow_connection() {
  std::lock_guard lock(state_mutex_);
  if (connections_free_ == 0 || run_stop_.stop_requested()) return false;
  --connections_free_;
  return true;
}

void DownloadJob::return_connection() {
  {
    std::lock_guard lock(state_mutex_);
    ++connections_free_;
  }
  // Every waiter on wake_ is a worker in the same loop, so one of them is enough.
  wake_.notify_one();
}

// Ends when the last worker closes commits_.
void DownloadJob::run_committer() {
  if (!wait_at_gate()) return;
  commits_.run();
}

void DownloadJob::file_left(FileSpec file,
                            const std::shared_ptr<std::atomic<std::uint64_t>>& progress,
                            const FetchOutcome& outcome) {
  {
    std::lock_guard active(active_mutex_);
    // The progress counter is made anew for every fetch, so its pointer identifies this one.
    std::erase_if(active_, [&](const ActiveFile& a) { return a.progress == progress; });
  }
  // Cancelled without a cancel of the job means that a pause stopped the fetch. The file goes to
  // the front so that it is resumed before files not yet begun, and it is neither counted nor
  // reported.
  if (outcome.kind == FetchOutcome::Kind::Cancelled && !cancelled_) {
    {
      std::lock_guard lock(state_mutex_);
      queue_.push_front(std::move(file));
    }
    wake_.notify_all();
  } else {
    if (outcome.kind == FetchOutcome::Kind::Done || outcome.kind == FetchOutcome::Kind::Skipped)
      leftovers_.forget(file.id);
    settle(file, outcome);
  }
  pausing_check();
}

namespace {

// What a file's fetch holds beside it until the file is in place: its target's claim, the
// claims of the names it took instead, and the target's folder.
struct HeldTarget {
  TargetClaim claim;
  ScopedDescriptor folder;
  std::vector<TargetClaim> other_names;
};

}  // namespace

// Opens the target's folder, claims the target and fetches into it. On Committing the file is
// still on its way, and its outcome comes through the report given to commits_.
FetchOutcome DownloadJob::fetch_one(const FileSpec& file,
                                    const std::shared_ptr<std::atomic<std::uint64_t>>& progress,
                                    std::stop_token stop) {
  const auto refused = [&](const TargetError& error) {
    log_line("download " + file.id + ": target refused: " + error.message);
    return FetchOutcome{FetchOutcome::Kind::Failed, 0, "pathRefused", error.message};
  };
  // Every file beside the target is reached through its folder's descriptor, checked on
  // the descriptor itself.
  auto opened = folder_.open_target(file.segments, *environment_.files);
  if (!opened) return refused(opened.error());
  // The claim comes before any fetching, so a target already claimed elsewhere fails as targetBusy
  // with nothing written.
  auto claim = environment_.targets->claim_key(std::move(opened->key));
  if (!claim) {
    return FetchOutcome{FetchOutcome::Kind::Failed, 0, "targetBusy",
                        std::string(TARGET_BUSY_MESSAGE)};
  }
  // Refers into `opened`, which must therefore stay until the fetch returns. Only its key and
  // folder are moved out.
  const std::filesystem::path& target = opened->path;
  auto held =
      std::make_shared<HeldTarget>(HeldTarget{std::move(*claim), std::move(opened->folder)});
  // Names taken instead of the target's when another file took it meanwhile: claimed in
  // the job and in the process until the file is in place. Called by the fetch or by the
  // commit, one at a time, while `held` lives.
  HeldTarget* names = held.get();
  const auto next_free_name = [this, names, segments = file.segments,
                               key_folder = opened->key_folder]() -> std::optional<std::string> {
    for (int tries = 0; tries < MAX_PLACE_TRIES; ++tries) {
      std::vector<std::string> next;
      {
        // The lock covers only the job's own claim. A name that turns out to be claimed in the
        // process stays claimed in paths_, and the loop asks for another.
        std::lock_guard lock(state_mutex_);
        next = paths_.claim(segments);
      }
      if (auto claimed =
              environment_.targets->claim_key(path_key((key_folder / next.back()).string()))) {
        names->other_names.push_back(std::move(*claimed));
        return next.back();
      }
    }
    return std::nullopt;
  };
  const auto hand_over = [&](WrittenFile&& written) {
    // The claims and the folder go with the file, and are let go before it is reported.
    commits_.hand_over(std::move(written),
                       [this, held, file, progress](const FetchOutcome& outcome) mutable {
                         held.reset();
                         file_left(std::move(file), progress, outcome);
                       });
  };
  std::vector<FileIdentity> left_behind;
  FetchOutcome outcome = fetch_file(
      file, target,
      FetchContext{*client_, environment_.limits->download, *environment_.network, permits_,
                   std::move(stop), *progress, settings_.connections, settings_.overwrite,
                   environment_.files, held->folder.fd(), next_free_name, hand_over, &left_behind,
                   [this] { return borrow_connection(); }, [this] { return_connection(); }});
  // This call's share of `held` keeps the folder's descriptor open here, even if the commit has
  // already reported the file.
  leftovers_.note(file.id, target, held->folder.fd(), left_behind, *environment_.files);
  return outcome;
}

// Counts a file's final outcome and emits its event, once the counter lock is released. Only Done
// and Skipped add the file's size to finished_bytes_.
void DownloadJob::settle(const FileSpec& file, const FetchOutcome& outcome) {
  std::vector<std::string> segments = file.segments;
  // The event shows the name the file really got, which differs from the requested one when
  // another file had taken that.
  if (!outcome.placed_name.empty()) segments.back() = outcome.placed_name;
  json event{{"id", file.id}, {"jobId", id()}, {"path", join_segments(segments)}};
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
      case FetchOutcome::Kind::Committing:
        return;  // its commit reports it
    }
  }
  if (outcome.kind == FetchOutcome::Kind::Failed) {
    log_line("download " + file.id + " failed: " + outcome.failure + ": " + outcome.message);
  }
  environment_.events.emit("downloadFile", std::move(event));
}

void DownloadJob::leave_worker() {
  {
    // Without a discard to carry out, the lock is held from here until ended_ is set. A cancel
    // that comes later then finds the job ended and removes the leftovers itself.
    std::unique_lock lock(state_mutex_);
    if (discarded_ || --workers_running_ > 0) return;
    // No fetch runs any more: leftovers a cancel asked to discard go before the job ends.
    if (discard_wanted_) {
      lock.unlock();
      const std::uint64_t removed = remove_leftovers();
      lock.lock();
      leftovers_removed_ = removed;
    }
    // Files are left in the queue only after a cancel. They are counted as cancelled but get no
    // event of their own.
    const std::uint64_t unstarted = queue_.size();
    queue_.clear();
    {
      std::lock_guard counters(counter_mutex_);
      files_cancelled_ += unstarted;
    }
    // Its entries' bytes are back before anyone can see the job ended.
    release_entries_locked();
    // Set before the snapshot, which gives a final state only for an ended job.
    ended_ = true;
    json snapshot = snapshot_locked();
    log_line("download job " + id() + " ended: " + snapshot["state"].dump());
    // Emitted under state_mutex_, as downloadProgress is, so no progress event can follow the
    // job's last one.
    environment_.events.emit("downloadJob", std::move(snapshot));
  }
  commits_.close();
  wake_.notify_all();
}

void DownloadJob::run_progress() {
  if (!wait_at_gate()) return;
  std::optional<std::uint64_t> last_sent;
  while (true) {
    std::unique_lock lock(state_mutex_);
    // The job's end wakes the wait at once.
    if (wake_.wait_for(lock, PROGRESS_PERIOD, [this] { return ended_ || discarded_; })) return;
    json progress = progress_locked();
    const std::uint64_t done = progress["bytesDone"].get<std::uint64_t>();
    // A period in which no byte arrived sends nothing. last_sent starts empty, so the first report
    // goes out even at 0 bytes.
    if (last_sent == done) continue;
    last_sent = done;
    environment_.events.emit("downloadProgress", std::move(progress));
  }
}

}  // namespace qvrn
