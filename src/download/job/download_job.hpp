// One download job: the files one downloadStart created (and later downloadAdds
// extended) that land below one target folder, its run state, its counters, and the
// events it sends.
//
// A job is shared by the registry and by each of its threads; a thread holds the job
// alive for as long as it runs. Locks, always taken in this order when nested: state
// lock (queue, ids, path keys, totals, accepting, ended, the worker count, the free
// connections), run-state lock, counter lock, active lock. Events are sent while the lock
// that orders them is held, so clients see them in the order the job went through them;
// the job's last event is downloadJob.
//
// A job keeps up to `connections` requests out, whether its files are large or small, and
// never more (its ConnectionPermits). It runs one worker per connection, and shares its
// connections between the files in flight: a worker takes a file only when one of them is
// free, and fetches a file of one chunk on that connection itself; a file of several chunks
// borrows more of them for its connection threads while its chunks wait, and gives each
// back when its thread runs out of chunks. So the job's connection threads are never more
// than its connections, and a large file alone takes all of them.
//
// A file whose bytes are all written goes to the job's commit queue, and its worker takes
// the next file; the file stays in flight (in the active list, counted by a pause) until
// its commit reports it. So the downloadFile events of files committed together come in a
// burst, and the job ends only once every file handed over is reported.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/file/connection_permits.hpp"
#include "download/file/fetch_file.hpp"
#include "download/job/commit_queue.hpp"
#include "download/job/entry_budget.hpp"
#include "download/job/job_leftovers.hpp"
#include "download/job/thread_tracker.hpp"
#include "download/paths/target_paths.hpp"
#include "download/plan/download_request.hpp"
#include "download/plan/relative_path.hpp"
#include "http/http_client.hpp"
#include "platform/file_system.hpp"
#include "protocol/error_code.hpp"
#include "protocol/event_sink.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "transfer/connectivity.hpp"
#include "transfer/pause_control.hpp"

namespace qvrn {

inline constexpr std::chrono::milliseconds WORKER_WAIT{500};
inline constexpr std::chrono::milliseconds PROGRESS_PERIOD{250};
inline constexpr std::string_view NO_MORE_FILES_MESSAGE = "this job takes no more files";
// The most files one job holds, over all its requests; memory and the job's lists grow
// with it, so a larger batch is its own job.
inline constexpr std::uint64_t MAX_FILES_PER_JOB = 100000;
inline constexpr std::string_view JOB_FULL_MESSAGE =
    "at most 100000 files per job — start another job for the rest";
inline constexpr std::string_view JOB_ENDED_MESSAGE = "the job has ended";

// What every job of the agent shares.
struct DownloadEnvironment {
  EventSink events;
  std::shared_ptr<BandwidthLimits> limits;  // the download limiter is shared by all jobs
  std::shared_ptr<Connectivity> network;
  std::shared_ptr<TargetRegistry> targets;  // the one registry of the process
  std::shared_ptr<ThreadTracker> threads;
  // Where partial files, journals and targets are written; it outlives every job.
  FileSystem* files = &real_file_system();
  // The bytes of file entries all jobs that have not ended hold together.
  std::shared_ptr<EntryBudget> entries = std::make_shared<EntryBudget>();
};

struct JobSettings {
  std::string id;  // "dl-{n}"
  std::string target_dir;
  unsigned connections = 1;
  bool overwrite = false;
  FolderStart folder;  // targetDir as start_download_folder found it
};

class DownloadJob {
 public:
  // A running job that accepts files and has none yet.
  DownloadJob(JobSettings settings, std::shared_ptr<const HttpClient> client,
              DownloadEnvironment environment);
  // Gives back the entry bytes of a job dropped before it ended.
  ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  const std::string& id() const { return settings_.id; }
  const DownloadEnvironment& environment() const { return environment_; }

  // downloadAdd: refuses a job that takes no more files, files past the job's count or
  // its or the agent's entry bytes (entry_budget.hpp), and any id already in the job or
  // repeated in `files` (then nothing is added); otherwise queues the files with their
  // relative paths settled against the job's, and takes `more` as the new accepting
  // flag. The error is the invalidParams message.
  std::expected<void, std::string> add_files(std::vector<FileSpec> files, bool more);

  // jobEnded for a job that ended or was cancelled.
  std::expected<void, HandlerError> pause();
  std::expected<void, HandlerError> resume();
  // Stops the job's fetches and ends it; a job that has ended is left as it is. With
  // `discard`, the partial files and journals the job's fetches left (JobLeftovers) are
  // removed once no fetch of it runs: before the job ends, or at once when it has ended;
  // from then on every snapshot carries "discarded", the number removed.
  void cancel(bool discard = false);

  bool ended() const { return ended_.load(); }
  bool cancelled() const { return cancelled_.load(); }
  ControlState::Kind run_state() const;

  // {acceptingFiles, bytesDone, bytesTotal, filesCancelled, filesDone, filesFailed,
  //  filesSkipped, filesTotal, jobId, state, targetDir}, and "discarded" after a discard
  nlohmann::json snapshot() const;

  // The threads' side. Threads wait at a gate until the job is opened; a discarded job
  // (its threads could not all start) lets them leave without counting or sending
  // anything.
  void open();
  void discard();
  void run_worker();
  void run_progress();
  void run_committer();
  // One worker per connection (at least one).
  unsigned workers() const { return std::max(1u, settings_.connections); }

 private:
  struct ActiveFile {
    std::string id;
    std::uint64_t size = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
  };

  bool wait_at_gate();
  // The job's share of its connections for its files' further connection threads.
  bool borrow_connection();
  void return_connection();
  // Fetches `file` until it ends or `stop` (the job's run stop when the file was taken) is
  // requested.
  FetchOutcome fetch_one(const FileSpec& file,
                         const std::shared_ptr<std::atomic<std::uint64_t>>& progress,
                         std::stop_token stop);
  // A file left the fetch (or its commit): out of the active list, then back to the queue
  // when a pause stopped it, or counted and reported.
  void file_left(FileSpec file, const std::shared_ptr<std::atomic<std::uint64_t>>& progress,
                 const FetchOutcome& outcome);
  void settle(const FileSpec& file, const FetchOutcome& outcome);
  void pausing_check();
  // One transition of the run state, carried out (run-state lock held); returns its signal.
  ControlSignal step(ControlAction action);
  void leave_worker();
  // The job takes no more files: lets go of their ids and path keys and gives their entry
  // bytes back (state lock held).
  void release_entries_locked();
  std::uint64_t remove_leftovers();
  nlohmann::json snapshot_locked() const;  // state lock held
  nlohmann::json progress_locked() const;  // state lock held
  std::uint64_t bytes_done() const;

  const JobSettings settings_;
  const std::shared_ptr<const HttpClient> client_;
  const DownloadEnvironment environment_;
  ConnectionPermits permits_;
  CommitQueue commits_;
  JobLeftovers leftovers_;
  DownloadFolder folder_;

  mutable std::mutex state_mutex_;
  std::condition_variable wake_;  // add, resume, cancel, requeue, open
  std::deque<FileSpec> queue_;
  std::set<std::string> ids_;
  JobPaths paths_;
  std::uint64_t files_total_ = 0;
  std::uint64_t bytes_total_ = 0;
  std::uint64_t entry_bytes_ = 0;  // taken from environment_.entries
  bool accepting_ = true;
  bool open_ = false;
  bool discarded_ = false;
  unsigned workers_running_;
  // Connections no file in flight holds: a worker takes one with its file, a file's further
  // connection thread borrows one.
  unsigned connections_free_;
  // The stop of the job's current run: requested by a pause, a cancel or a discard, and
  // made anew when a pause ends in a restart. Every fetch holds the token of the run it
  // started in, so a stop reaches each of its waits at once.
  std::stop_source run_stop_;
  bool discard_wanted_ = false;                     // a cancel asked to discard leftovers
  std::optional<std::uint64_t> leftovers_removed_;  // set once they were removed

  mutable std::mutex run_mutex_;
  ControlState run_;

  mutable std::mutex counter_mutex_;
  std::uint64_t files_done_ = 0;
  std::uint64_t files_skipped_ = 0;
  std::uint64_t files_failed_ = 0;
  std::uint64_t files_cancelled_ = 0;
  std::uint64_t finished_bytes_ = 0;

  mutable std::mutex active_mutex_;
  std::list<ActiveFile> active_;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
};

// a + b, or the largest 64-bit value when that would wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace qvrn
