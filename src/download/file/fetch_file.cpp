#include "download/file/fetch_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "download/plan/chunk_schedule.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "text/decimal.hpp"
#include "transfer/clock.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using Kind = FetchOutcome::Kind;

// What one request, one chunk or one phase came to.
struct Step {
  enum class Is { Ok, Transient, Restart, RangeFallback, Failed, Cancelled };
  Is is = Is::Ok;
  std::string text;      // Transient: the error; Restart: the reason; Failed: the message
  std::string failure;   // Failed: the wire kind
  bool network = false;  // Transient: no response, or the body broke off

  static Step ok() { return {}; }
  static Step transient(std::string text, bool network) {
    return {Is::Transient, std::move(text), "", network};
  }
  static Step restart(std::string reason) { return {Is::Restart, std::move(reason), "", false}; }
  static Step fallback() { return {Is::RangeFallback, "", "", false}; }
  static Step failed(std::string kind, std::string message) {
    return {Is::Failed, std::move(message), std::move(kind), false};
  }
  static Step cancelled() { return {Is::Cancelled, "", "", false}; }
};

Step disk_failure(const char* context, int err) {
  FetchOutcome failed = FetchOutcome::disk_failure(context, err);
  return Step::failed(std::move(failed.failure), std::move(failed.message));
}

// The rule for error statuses (400 and above).
Step status_step(long status) {
  const std::string http = "HTTP " + std::to_string(status);
  if (status == 416) return Step::restart("the file's size changed (HTTP 416)");
  if (status == 403)
    return Step::failed("urlExpired", "the download link expired or was refused (HTTP 403)");
  if (status == 404) return Step::failed("notFound", "the file is no longer in storage (HTTP 404)");
  const bool transient = status == 408 || status == 429 || status == 500 || status == 502 ||
                         status == 503 || status == 504 || (status >= 506 && status <= 599);
  return transient ? Step::transient(http, false) : Step::failed("httpError", http);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Step check_encoding(const ResponseHead& head) {
  auto encoding = head.header("content-encoding");
  if (encoding && !encoding->empty() && !iequals(*encoding, "identity")) {
    return Step::failed("badResponse", "the server compressed a byte range");
  }
  return Step::ok();
}

constexpr const char* TOO_MANY_BYTES = "the server sent more bytes than asked for";

FetchOutcome failed_outcome(const Step& step) {
  return FetchOutcome{Kind::Failed, 0, step.failure, step.text};
}

constexpr std::uint64_t PAGE_BYTES = 4096;

// The bytes one connection has received for the partial file but not yet written. Over TLS
// a body arrives in pieces of at most 16 KiB; writing each at once would have the
// connections of a file queue on the file's write lock, so small pieces gather here and go
// out in runs that end on WRITE_RUN_BYTES boundaries of the file (large ones are written as
// they come, see DIRECT_WRITE_BYTES). A connection keeps its buffer from one chunk to the
// next while it goes straight on (mapping, clearing and unmapping one for every chunk costs
// processor time, and each unmapping stalls the other connections' threads); it gives it
// up when it must wait for a connection permit and when it ends,
// so an idle connection holds none. The memory is no larger than the bytes expected: a
// full run is mapped (and returned at once), a smaller one comes from the heap, sparing a
// small file the mapping's system calls and page clearing.
class WriteBuffer {
 public:
  // Room for `expected` bytes, at most one run; the next byte goes to offset 0.
  explicit WriteBuffer(std::uint64_t expected)
      : capacity_(static_cast<std::size_t>(
            std::min(WRITE_RUN_BYTES, (expected + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES))) {
    if (capacity_ == 0) return;
    if (capacity_ < WRITE_RUN_BYTES) {
      // Plain heap memory: the writes need no alignment, and an aligned allocation has the
      // heap gather its free pieces first.
      data_ = static_cast<char*>(std::malloc(capacity_));
      return;
    }
    void* mapped = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped != MAP_FAILED) data_ = static_cast<char*>(mapped);
  }
  ~WriteBuffer() {
    if (data_ == nullptr) return;
    if (capacity_ < WRITE_RUN_BYTES) {
      std::free(data_);
    } else {
      ::munmap(data_, capacity_);
    }
  }
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // False when no memory could be mapped: pieces are then written as they come.
  bool usable() const { return data_ != nullptr; }
  // Drops what is held and places the next byte at `offset`.
  void move_to(std::uint64_t offset) {
    offset_ = offset;
    used_ = 0;
  }
  // Copies as much of `piece` as fits before the next boundary; returns how much.
  std::size_t take(std::string_view piece) {
    const std::uint64_t end = offset_ + used_;
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(WRITE_RUN_BYTES - end % WRITE_RUN_BYTES, capacity_ - used_));
    const std::size_t n = std::min(room, piece.size());
    std::memcpy(data_ + used_, piece.data(), n);
    used_ += n;
    return n;
  }
  // Time to write what is held: a run boundary is reached, or the memory is full.
  bool must_drain() const {
    return used_ > 0 && ((offset_ + used_) % WRITE_RUN_BYTES == 0 || used_ == capacity_);
  }
  // What is held, and where in the file it belongs.
  std::string_view held() const { return {data_, used_}; }
  std::uint64_t offset() const { return offset_; }
  // The held bytes (or `n` bytes written past it directly) are on disk now.
  void written(std::size_t n) {
    offset_ += n;
    used_ = 0;
  }

 private:
  std::size_t capacity_;
  char* data_ = nullptr;
  std::uint64_t offset_ = 0;  // file offset of data_[0]
  std::size_t used_ = 0;
};

class Fetcher {
 public:
  Fetcher(const FileSpec& file, const fs::path& target, const FetchContext& ctx)
      : file_(file),
        target_(target),
        partial_(partial_path(target)),
        journal_(journal_path(target)),
        target_name_(target.filename()),
        partial_name_(partial_.filename()),
        ctx_(ctx),
        files_(*ctx.files) {
    link_stop();
  }
  ~Fetcher() { close_partial(); }

  FetchOutcome run();
  // After run(): the partial file still open and the journals this fetch saved or resumed.
  std::vector<FileIdentity> left_behind();

 private:
  // Steps of the fetch.
  Step begin(bool consult_journal);
  Step probe(const std::string& recorded_etag);
  Step start_fresh();
  Step unreserved(const std::string& error);
  Step chunk_phase();
  void connection_loop();
  // Waits, without a connection permit, until a piece in flight is worth sharing (true) or
  // none ever will be, or the fetch stops (false).
  bool wait_for_share();
  // The connections the file may run on: one on the fetch's own thread, else those it may
  // still take (only those it runs on once the job had none free).
  unsigned request_connections();
  // Fetches one piece under `permit`; the connection that finishes a chunk's last piece
  // flushes and records the chunk, and the one that completes the file takes the permit
  // over into commit_permit_.
  Step fetch_piece(const std::shared_ptr<ChunkSchedule::Piece>& piece,
                   std::optional<Permit>& permit, WriteBuffer& buffer);
  Step check_chunk_head(const ResponseHead& head, std::uint64_t first, std::uint64_t last);
  FetchOutcome range_fallback();
  FetchOutcome empty_file();
  // Checks, marks and commits the written file, or hands it over to be committed.
  FetchOutcome finish();
  std::optional<FetchOutcome> restart(const std::string& reason);
  FetchOutcome conclude(const Step& step);

  // One GET. With `to`, at most `expected` body bytes go to the partial file from
  // to->offset() on, and `written` is how many of them are on disk when it returns: all
  // that arrived when the outcome is success or a transient error (a retry builds on
  // them), possibly fewer otherwise. Without `to` the body is discarded. With `piece`, the
  // body's bytes are the piece's: once it has them all (another connection took over the
  // rest of the range asked for) the exchange ends there, a success.
  Step get(std::optional<ChunkBounds> range, const std::function<Step(const ResponseHead&)>& check,
           WriteBuffer* to, std::uint64_t expected, std::uint64_t& written,
           ChunkSchedule::Piece* piece = nullptr);

  // The partial file's I/O: every positioned write, and the flush that must precede a
  // chunk's record in the journal.
  Step write_at(std::string_view bytes, std::uint64_t offset);
  Step put(WriteBuffer& buffer, std::string_view piece);  // buffers, writes full runs
  Step drain(WriteBuffer& buffer);                        // writes what is held
  Step flush_partial();
  // Adds a flushed chunk to the done set and sees it into a saved journal.
  Step record_done(std::uint64_t index);
  // nullopt: send the request again; otherwise the outcome (gave up, cancelled).
  std::optional<Step> retry_or_give_up(const Step& error, int& attempts,
                                       const std::string& subject);
  // The fetch's own stop: requested by the job's (pause, cancel), which is linked to it, or
  // by a connection whose chunk failed for good, which stops its siblings. Every wait and
  // every copy of the fetch holds its token, so a stop wakes each at once.
  bool stopped() const { return own_stop_.stop_requested(); }
  std::stop_token stop_token() const { return own_stop_.get_token(); }
  // A fresh own stop, linked to the job's (requested at once if the job's is).
  void link_stop();
  // Waits for a connection permit; a `buffer` it is given is let go before any wait.
  std::optional<Permit> take_permit(std::optional<WriteBuffer>* buffer = nullptr);
  // Removes whatever has the partial file's name and creates it anew, exclusively.
  Step create_partial(const char* context_if_failed);
  // The length of the partial file when it is one the fetch may take over: a regular file
  // with one link (logged when something else has its name); nullopt otherwise.
  std::optional<std::uint64_t> own_partial_length();
  // Opens the partial file for a resume; false (logged) when what opened is not such a file
  // of the full length: the fetch then starts fresh.
  std::expected<bool, int> open_own_partial();
  void log_not_own(const std::string& what);
  void close_partial();

  const FileSpec& file_;
  const fs::path target_;
  const fs::path partial_;
  const fs::path journal_;
  const std::string target_name_;
  const std::string partial_name_;
  const FetchContext& ctx_;
  FileSystem& files_;
  std::optional<ScopedDescriptor> own_folder_;  // when the caller gave none
  int folder_ = -1;                             // the target's folder
  std::uint64_t chunk_ = 0;
  std::uint64_t chunks_ = 0;
  int fd_ = -1;
  std::uint64_t resumed_ = 0;
  bool restarted_ = false;

  // The done set, and the number of changes made to it. Journal saves run under the save
  // lock alone, from a copy taken under the done-set lock, so a connection that finishes
  // a chunk never waits for another's save to add its own; one save may carry several
  // chunks, and a save whose copy is older than the last one saved is skipped. Order: the
  // save lock, then briefly the done-set lock, then the ETag lock; the done-set lock is
  // never held while waiting for the save lock.
  std::mutex done_mutex_;
  std::set<std::uint32_t> done_;
  std::uint64_t done_changes_ = 0;
  std::uint64_t arrived_ = 0;     // chunks whose bytes are in the file: the done set and the one
                                  // that completes the file
  std::uint64_t unrecorded_ = 0;  // the length of the chunk that completed the file
  bool journalled_ = true;        // a journal may name the file (until a fresh start removed it)
  std::mutex save_mutex_;
  std::uint64_t saved_changes_ = 0;
  JournalFiles journal_files_;                   // under the save lock
  std::optional<FileIdentity> resumed_journal_;  // the journal a resume read
  std::mutex etag_mutex_;
  bool etag_recorded_ = false;  // unset until the first response when starting fresh
  std::optional<std::string> etag_;
  std::optional<ChunkSchedule> schedule_;  // set for the chunk phase, before its threads
  std::mutex error_mutex_;
  std::optional<Step> first_error_;
  struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source own_stop_;
  std::optional<std::stop_callback<RequestStop>> job_stop_link_;  // the job's stop into own_stop_
  std::mutex running_mutex_;
  std::condition_variable all_ended_;
  std::size_t running_ = 0;
  unsigned reachable_ = 1;    // under running_mutex_: the connections the file may reach
  bool job_full_ = false;     // under running_mutex_: a borrow from the job failed last
  std::size_t borrowed_ = 0;  // connections borrowed from the job by running threads
  std::mutex rng_mutex_;
  std::optional<std::mt19937_64> rng_;  // seeded at the first retry: most fetches need none
  // The permit of the connection that brought the file's last bytes: those bytes are in
  // flight until the file is in place or handed over, so the permit is held until the fetch
  // returns.
  std::optional<Permit> commit_permit_;
};

void Fetcher::link_stop() {
  job_stop_link_.reset();
  own_stop_ = std::stop_source();
  job_stop_link_.emplace(ctx_.stop, RequestStop{&own_stop_});
}

FetchOutcome Fetcher::run() {
  folder_ = ctx_.folder;
  if (folder_ < 0) {
    auto opened = ScopedDescriptor::open_folder(files_, target_.parent_path());
    if (!opened) {
      return FetchOutcome{Kind::Failed, 0, "pathRefused", os_error_text(opened.error())};
    }
    own_folder_.emplace(std::move(*opened));
    folder_ = own_folder_->fd();
  }
  // A link at the target's name is an existing entry like any other: it is never followed.
  if (auto st = files_.stat_at(folder_, target_name_)) {
    if (S_ISDIR(st->st_mode))
      return FetchOutcome{Kind::Failed, 0, "pathConflict", "a folder already has this name"};
    if (!ctx_.overwrite) return FetchOutcome{Kind::Skipped};
  }
  if (file_.size == 0) return empty_file();
  chunk_ = plan_chunk_size(file_.size);
  chunks_ = chunk_count(file_.size, chunk_);
  bool consult_journal = true;
  while (true) {
    Step begun = begin(consult_journal);
    if (begun.is == Step::Is::Ok) begun = chunk_phase();
    switch (begun.is) {
      case Step::Is::Ok:
        return finish();
      case Step::Is::Restart:
        close_partial();
        if (auto outcome = restart(begun.text)) return *outcome;
        consult_journal = false;
        continue;
      case Step::Is::RangeFallback:
        close_partial();
        return range_fallback();
      default:
        return conclude(begun);
    }
  }
}

std::optional<FetchOutcome> Fetcher::restart(const std::string& reason) {
  if (restarted_) {
    remove_partial_and_journal(folder_, target_, file_.id, files_);
    return FetchOutcome{Kind::Failed, 0, "contentChanged", reason};
  }
  restarted_ = true;
  log_line("download " + file_.id + ": restarting from zero (" + reason + ")");
  return std::nullopt;
}

// Cancelled leaves the files; a failure removes them unless a later attempt can resume.
// A full disk is such a failure: what was fetched and journalled stays for when space is
// freed (a partial file that could not even be reserved is removed where that fails).
FetchOutcome Fetcher::conclude(const Step& step) {
  if (step.is == Step::Is::Cancelled) return FetchOutcome{Kind::Cancelled};
  if (step.failure != "network" && step.failure != "httpError" && step.failure != "urlExpired" &&
      step.failure != "diskFull") {
    close_partial();
    remove_partial_and_journal(folder_, target_, file_.id, files_);
  }
  return failed_outcome(step);
}

Step Fetcher::begin(bool consult_journal) {
  if (consult_journal) {
    const std::optional<std::uint64_t> length = own_partial_length();
    // A journal speaks only for a partial file of the full length: without one (most
    // files) it is not even read.
    FileIdentity read{};
    auto plan = length == file_.size
                    ? check_resume(load_journal(folder_, journal_, files_, &read), length,
                                   file_.size, chunk_, file_.content_version)
                    : std::nullopt;
    if (plan) {
      Step probed = probe(plan->etag);
      if (probed.is != Step::Is::Ok) return probed;
      auto opened = open_own_partial();
      if (!opened) return disk_failure("open partial file", opened.error());
      if (!*opened) plan.reset();
    }
    if (plan) {
      resumed_journal_ = read;
      etag_recorded_ = true;
      etag_ = plan->etag;
      done_ = plan->done;
      done_changes_ = saved_changes_ = 0;
      resumed_ = unrecorded_ = 0;
      journalled_ = true;
      for (auto index : done_) {
        const ChunkBounds b = chunk_bounds(file_.size, chunk_, index);
        resumed_ += b.last - b.first + 1;
      }
      ctx_.progress = resumed_;
      return Step::ok();
    }
  }
  return start_fresh();
}

Step Fetcher::probe(const std::string& recorded_etag) {
  int attempts = 0;
  while (true) {
    Step result = Step::cancelled();
    {
      auto permit = take_permit();
      if (!permit) return Step::cancelled();
      std::uint64_t ignored = 0;
      result = get(
          ChunkBounds{0, 0},
          [&](const ResponseHead& head) {
            if (head.status != 206)
              return Step::restart("the server stopped honouring byte ranges");
            auto range = parse_content_range(head.header("content-range").value_or(""));
            if (!range || range->total != file_.size)
              return Step::restart("the file's size changed");
            if (strong_etag(head.header("etag")) != recorded_etag) {
              return Step::restart("the object changed since the partial download");
            }
            return Step::ok();
          },
          nullptr, 1, ignored);
    }
    if (result.is != Step::Is::Transient) return result;
    if (auto outcome = retry_or_give_up(result, attempts, file_.id)) return *outcome;
  }
}

Step Fetcher::create_partial(const char* context_if_failed) {
  close_partial();
  // The create is exclusive, so the file written is always one this fetch created.
  // Whatever has the name (a link itself, not what it names) goes, and the create is
  // tried once more; should something take the name again in between, it fails.
  constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL;
  auto opened = files_.open_at(folder_, partial_name_, CREATE, 0666);
  if (!opened && opened.error() == EEXIST) {
    remove_partial(folder_, target_, file_.id, files_);
    opened = files_.open_at(folder_, partial_name_, CREATE, 0666);
  }
  if (!opened) return disk_failure(context_if_failed, opened.error());
  fd_ = *opened;
  return Step::ok();
}

void Fetcher::log_not_own(const std::string& what) {
  log_line("download " + file_.id + ": " + partial_.string() + " is " + what +
           ", not a partial file of this agent; starting over");
}

// A name that leads elsewhere, or a file that another name shares, is not one to write into.
std::optional<std::string> not_own(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  return std::nullopt;
}

std::optional<std::uint64_t> Fetcher::own_partial_length() {
  auto st = files_.stat_at(folder_, partial_name_);
  if (!st) return std::nullopt;
  if (auto what = not_own(*st)) {
    log_not_own(*what);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st->st_size);
}

std::expected<bool, int> Fetcher::open_own_partial() {
  auto opened = files_.open_at(folder_, partial_name_, O_WRONLY, 0);
  if (!opened) {
    // A link (ELOOP), a FIFO without a reader or a socket (ENXIO), a folder (EISDIR), or
    // gone: something other than the file that was checked a moment ago.
    const int err = opened.error();
    if (err == ELOOP || err == ENXIO || err == EISDIR || err == ENOENT) {
      log_not_own(err == ENOENT ? "gone" : "not a regular file");
      return false;
    }
    return std::unexpected(err);
  }
  fd_ = *opened;
  auto st = files_.fstat(fd_);
  if (!st) return std::unexpected(st.error());
  std::optional<std::string> what = not_own(*st);
  if (!what && static_cast<std::uint64_t>(st->st_size) != file_.size) what = "of another length";
  if (what) {
    close_partial();
    log_not_own(*what);
    return false;
  }
  return true;
}

// The partial file could not be given its space: it goes, so that it holds none.
Step Fetcher::unreserved(const std::string& error) {
  close_partial();
  remove_partial_and_journal(folder_, target_, file_.id, files_);
  return Step::failed("diskFull", "reserve space: " + error);
}

Step Fetcher::start_fresh() {
  remove_journal(folder_, target_, file_.id, files_);
  journal_files_ = {};
  resumed_journal_.reset();
  if (Step created = create_partial("create partial file"); created.is != Step::Is::Ok)
    return created;
  if (const int err = files_.reserve_space(fd_, file_.size); err != 0) {
    if (err == ENOSPC) return unreserved(os_error_text(err));
    if (err != ENOTSUP) {
      log_line("durable: cannot reserve " + std::to_string(file_.size) + " bytes (" +
               os_error_text(err) + "); continuing with a sparse file");
    }
  }
  if (auto sized = files_.truncate(fd_, file_.size); !sized)
    return unreserved(os_error_text(sized.error()));
  etag_recorded_ = false;
  etag_.reset();
  done_.clear();
  done_changes_ = saved_changes_ = 0;
  resumed_ = unrecorded_ = 0;
  journalled_ = false;
  ctx_.progress = 0;
  return Step::ok();
}

Step Fetcher::chunk_phase() {
  std::vector<std::uint64_t> pending;
  for (std::uint64_t i = 0; i < chunks_; ++i) {
    if (!done_.contains(static_cast<std::uint32_t>(i))) pending.push_back(i);
  }
  const std::size_t pending_chunks = pending.size();
  schedule_.emplace(file_.size, chunk_, std::move(pending));
  first_error_.reset();
  link_stop();
  arrived_ = done_.size();
  const unsigned connections = std::max(1u, ctx_.connections);
  const std::size_t wanted = std::min<std::size_t>(pending_chunks, connections);
  const bool sharing = static_cast<bool>(ctx_.borrow_connection);
  std::vector<std::thread> threads;
  borrowed_ = 0;
  reachable_ = sharing ? connections : static_cast<unsigned>(wanted);
  job_full_ = false;
  // Starts one connection thread; `borrowed`: it runs on a connection borrowed from the job,
  // which goes back when it ends (or at once, when it cannot start).
  const auto start_connection = [&](bool borrowed) {
    try {
      {
        std::lock_guard lock(running_mutex_);
        ++running_;
        if (borrowed) ++borrowed_;
      }
      threads.emplace_back([this] {
        connection_loop();
        bool give_back = false;
        {
          std::lock_guard lock(running_mutex_);
          if (borrowed_ > 0) {
            --borrowed_;
            give_back = true;
          }
          if (--running_ == 0) all_ended_.notify_all();
        }
        if (give_back) ctx_.return_connection();
      });
      return true;
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(running_mutex_);
        --running_;
        if (borrowed) --borrowed_;
      }
      if (borrowed) ctx_.return_connection();
      return false;  // run with the connections that did start
    }
  };
  // While chunks wait for a connection, the file takes the job's free ones. (A connection
  // opened later, to share a piece, starts its slow start on a link the others fill, and
  // would end the file last.)
  const auto grow = [&] {
    while (!stopped()) {
      if (!schedule_->has_unstarted()) return;
      {
        std::lock_guard lock(running_mutex_);
        if (running_ >= connections) return;
      }
      const bool borrowed = ctx_.borrow_connection();
      {
        std::lock_guard lock(running_mutex_);
        job_full_ = !borrowed;
      }
      if (!borrowed) return;
      if (!start_connection(true)) return;
    }
  };
  // A file of one chunk runs its connection on this thread: most small files are, and a
  // thread started and ended for each of them costs more than fetching it.
  if (wanted > 1 && start_connection(false)) {
    if (sharing) {
      grow();
    } else {
      for (std::size_t i = 1; i < wanted; ++i) {
        if (!start_connection(false)) break;
      }
    }
  }
  if (threads.empty()) {
    if (wanted > 0) connection_loop();
  } else {
    // While the connection threads run, take what the job's other files freed.
    std::unique_lock lock(running_mutex_);
    const auto all_ended = [this] { return running_ == 0; };
    if (!sharing) {
      all_ended_.wait(lock, all_ended);
    } else {
      while (!all_ended_.wait_for(lock, GROW_LOOK, all_ended)) {
        if (stopped()) continue;
        lock.unlock();
        grow();
        lock.lock();
      }
    }
  }
  for (auto& t : threads) t.join();
  // A stop that came from a failed chunk is in the first-error slot; what the fetch does
  // next starts with a fresh own stop, requested already when the job's is.
  link_stop();

  if (first_error_) return *first_error_;
  if (stopped()) return Step::cancelled();
  if (arrived_ == chunks_) return Step::ok();
  return Step::failed("incomplete", std::to_string(arrived_) + " of " + std::to_string(chunks_) +
                                        " ranges arrived");
}

void Fetcher::connection_loop() {
  std::optional<WriteBuffer> buffer;
  while (!stopped()) {
    // A whole chunk while one is left, then a share of the piece with the longest to go.
    auto piece = schedule_->take_chunk(ChunkSchedule::Clock::now());
    if (!piece) {
      buffer.reset();  // an idle connection holds no buffer
      if (!wait_for_share()) return;
    }
    Step result = Step::cancelled();
    {
      auto permit = take_permit(&buffer);
      if (!permit) return;
      if (!piece) {
        // Looked at again with the permit in hand: the piece may have come closer to its end.
        piece = schedule_->take_split(ChunkSchedule::Clock::now());
        if (!piece) continue;
      }
      if (!buffer) buffer.emplace(file_.size);
      result = fetch_piece(piece, permit, *buffer);
    }
    if (result.is != Step::Is::Ok) {
      {
        std::lock_guard lock(error_mutex_);
        if (!first_error_) first_error_ = result;
      }
      own_stop_.request_stop();
      return;
    }
  }
}

Step Fetcher::check_chunk_head(const ResponseHead& head, std::uint64_t first, std::uint64_t last) {
  if (head.status == 200) {
    const bool whole_file = first == 0 && last == file_.size - 1;
    if (!whole_file) return Step::fallback();
    auto length = head.content_length();
    if (length && *length != file_.size) return Step::restart("the file's size changed");
  } else if (head.status != 206) {
    return Step::failed("badResponse", "unexpected HTTP " + std::to_string(head.status));
  } else {
    auto range = parse_content_range(head.header("content-range").value_or(""));
    if (range && range->total != file_.size) return Step::restart("the file's size changed");
    if (!range || range->first != first || range->last != last) {
      return Step::failed("badResponse", "the server answered a different byte range");
    }
  }
  if (Step encoding = check_encoding(head); encoding.is != Step::Is::Ok) return encoding;
  const std::optional<std::string> strong = strong_etag(head.header("etag"));
  std::lock_guard lock(etag_mutex_);
  if (!etag_recorded_) {
    etag_recorded_ = true;
    etag_ = strong;
  } else if (etag_ != strong) {
    return Step::restart("the object changed while downloading");
  }
  return Step::ok();
}

unsigned Fetcher::request_connections() {
  std::lock_guard lock(running_mutex_);
  if (running_ == 0) return 1;
  if (job_full_) return static_cast<unsigned>(running_);
  return std::max(static_cast<unsigned>(running_), reachable_);
}

bool Fetcher::wait_for_share() {
  // A piece becomes worth sharing as time shows its pace, so this looks again every slice;
  // a stop wakes the sleep at once.
  constexpr auto SHARE_POLL = std::chrono::milliseconds(20);
  const std::stop_token stop = stop_token();
  while (!stop.stop_requested()) {
    if (!schedule_->may_split()) return false;
    if (schedule_->worth_sharing(ChunkSchedule::Clock::now())) return true;
    if (!sleep_unless_stopped(SHARE_POLL, stop)) return false;
  }
  return false;
}

Step Fetcher::fetch_piece(const std::shared_ptr<ChunkSchedule::Piece>& piece,
                          std::optional<Permit>& permit, WriteBuffer& buffer) {
  const std::uint64_t index = piece->chunk();
  const ChunkBounds bounds = chunk_bounds(file_.size, chunk_, index);
  const std::string subject = file_.id + " chunk " + std::to_string(index);
  std::uint64_t written = 0;
  int attempts = 0;
  while (true) {
    const std::uint64_t first = piece->first() + written;
    // Another connection may have taken over the piece's back half since the last request;
    // near the file's end a request covers only part of the piece, leaving the rest to
    // share without cutting this one short.
    const std::uint64_t end =
        piece->request(first, schedule_->request_bytes(request_connections()));
    if (first >= end) break;
    std::uint64_t wrote_now = 0;
    buffer.move_to(first);
    Step result = get(
        ChunkBounds{first, end - 1},
        [&](const ResponseHead& head) { return check_chunk_head(head, first, end - 1); }, &buffer,
        end - first, wrote_now, piece.get());
    written += wrote_now;
    if (result.is == Step::Is::Ok) {
      attempts = 0;
      continue;  // on to the piece's next request, if it has bytes left
    }
    if (result.is != Step::Is::Transient) return result;
    // Every byte of the piece is written, though the exchange then failed (a declared
    // length past the range, a chunked body that lost its end): the piece is done.
    if (piece->first() + written >= piece->end()) break;
    if (wrote_now > 0) attempts = 0;
    if (auto outcome = retry_or_give_up(result, attempts, subject)) return *outcome;
  }
  // Every byte of this piece is written. Another piece of the chunk may still be coming; the
  // connection that finishes the last one goes on for the chunk, its flush then covering
  // the bytes of every piece (each was written before its piece finished).
  if (!schedule_->finish(piece)) return Step::ok();
  {
    // The chunk that completes the file is neither flushed nor recorded: its commit flushes
    // the whole file before it moves into place, and until then no journal names it, so a
    // crash before that costs this chunk alone. So a one-chunk file needs no journal at all.
    // Its connection's permit stays taken until the file is in place or handed over to be
    // committed: the chunk is still in flight, and a kill must never cost more chunks than
    // the job has connections (and its commits hold).
    std::lock_guard done_lock(done_mutex_);
    if (++arrived_ == chunks_) {
      commit_permit_.emplace(std::move(*permit));
      unrecorded_ = bounds.last + 1 - bounds.first;
      return Step::ok();
    }
  }
  if (Step flushed = flush_partial(); flushed.is != Step::Is::Ok) return flushed;
  return record_done(index);
}

Step Fetcher::record_done(std::uint64_t index) {
  std::uint64_t mine;
  {
    std::lock_guard done_lock(done_mutex_);
    done_.insert(static_cast<std::uint32_t>(index));
    mine = ++done_changes_;
  }
  std::lock_guard save_lock(save_mutex_);
  if (saved_changes_ >= mine) return Step::ok();  // a save since then carried this chunk
  DownloadJournal journal;
  journal.size = file_.size;
  journal.chunk_size = chunk_;
  std::uint64_t changes;
  {
    std::lock_guard done_lock(done_mutex_);
    journal.done = done_;
    changes = done_changes_;
  }
  {
    std::lock_guard etag_lock(etag_mutex_);
    journal.etag = etag_;
  }
  journal.content_version = file_.content_version;
  journalled_ = true;  // a save that fails may still leave its journal
  if (auto saved = save_journal(folder_, journal_, journal, journal_files_, files_); !saved)
    return disk_failure("journal save", saved.error());
  saved_changes_ = changes;
  return Step::ok();
}

Step Fetcher::get(std::optional<ChunkBounds> range,
                  const std::function<Step(const ResponseHead&)>& check, WriteBuffer* to,
                  std::uint64_t expected, std::uint64_t& written, ChunkSchedule::Piece* piece) {
  HttpRequest request;
  request.url = file_.url;
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (range) {
    request.headers.emplace_back(
        "Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
  }
  const std::uint64_t start = to != nullptr ? to->offset() : 0;
  std::uint64_t received = 0;
  Step decided = Step::ok();
  bool body_started = false;
  bool ended_at_share = false;  // the piece had its bytes before the range asked for ended
  ResponseSink sink{[&](const ResponseHead& head) {
                      decided = head.status >= 400 ? status_step(head.status) : check(head);
                      body_started = decided.is == Step::Is::Ok;
                      return body_started;
                    },
                    [&](std::string_view bytes) {
                      if (to == nullptr) {
                        // A body that is not stored (the probe's byte) is dropped, and
                        // may no more exceed what was asked for than a stored one.
                        received += bytes.size();
                        if (received <= expected) return true;
                        decided = expected == 0
                                      ? Step::failed("sizeMismatch", "expected an empty file")
                                      : Step::failed("badResponse", TOO_MANY_BYTES);
                        return false;
                      }
                      if (stopped()) {
                        decided = Step::cancelled();
                        return false;
                      }
                      if (received + bytes.size() > expected) {
                        decided = Step::failed("badResponse", TOO_MANY_BYTES);
                        return false;
                      }
                      // Bytes past a share taken over by another connection are read (and
                      // counted by the limiter) but not kept.
                      bool complete = false;
                      if (piece != nullptr) {
                        bytes = bytes.substr(0, piece->receive(bytes.size(), complete));
                      }
                      if (Step stored = put(*to, bytes); stored.is != Step::Is::Ok) {
                        decided = stored;
                        return false;
                      }
                      received += bytes.size();
                      ctx_.progress.fetch_add(bytes.size());
                      if (complete && received < expected) {
                        ended_at_share = true;
                        return false;
                      }
                      return true;
                    }};
  request.stop = stop_token();
  // Every byte taken from the network waits for the limiter, whether it is stored, dropped
  // or refused.
  request.on_received = [this, stop = request.stop](std::size_t bytes) {
    return ctx_.limiter.acquire(bytes, stop) && !stop.stop_requested();
  };
  auto sent = ctx_.client.send(request, sink);
  const auto cut_short = [&] {
    return Step::transient("connection closed after " + std::to_string(received) + " of " +
                               std::to_string(expected) + " bytes",
                           true);
  };
  Step result = decided;
  if (ended_at_share) {
    // Ended by this side on purpose; the piece has every byte it still owns.
  } else if (result.is == Step::Is::Ok && !sent) {
    const TransportError& error = sent.error();
    if (error.stopped) {
      result = Step::cancelled();
    } else if (error.redirect_refused) {
      result = Step::failed("badResponse", error.detail);
    } else if (!body_started) {
      result = Step::transient(error.message(), true);
    } else if (error.body_cut_short || to == nullptr) {
      result = cut_short();
    } else {
      result = Step::transient("read failed: " + error.message(), true);
    }
  } else if (result.is == Step::Is::Ok && to != nullptr && received < expected) {
    result = cut_short();
  }
  if (to != nullptr) {
    // What a retry or the chunk's flush builds on goes to disk now; after any other
    // outcome the chunk is abandoned and its held bytes with it.
    if (result.is == Step::Is::Ok || result.is == Step::Is::Transient) {
      if (Step drained = drain(*to); drained.is != Step::Is::Ok) result = drained;
    }
    written = to->offset() - start;
    to->move_to(to->offset());
  }
  return result;
}

Step Fetcher::write_at(std::string_view bytes, std::uint64_t offset) {
  // The connections write side by side. The kernel lets one write into a file at a time,
  // but with 256 KiB runs the others seldom wait long, and a lock of the agent's, which
  // would have them sleep instead of spin, costs more than it saves.
  const std::uint64_t first = offset;
  const std::uint64_t length = bytes.size();
  while (!bytes.empty()) {
    const auto n = files_.write_at(fd_, bytes, offset);
    if (!n || *n == 0) return disk_failure("write", n ? EIO : n.error());
    bytes.remove_prefix(*n);
    offset += *n;
  }
  // The run goes to the disk now rather than at its chunk's flush, which then finds it
  // written: the disk works while the bytes arrive instead of in bursts at each chunk's
  // end.
  if (length > 0) files_.start_writeback(fd_, first, length);
  return Step::ok();
}

Step Fetcher::put(WriteBuffer& buffer, std::string_view piece) {
  if (!buffer.usable() || (buffer.held().empty() && piece.size() >= DIRECT_WRITE_BYTES)) {
    if (Step wrote = write_at(piece, buffer.offset()); wrote.is != Step::Is::Ok) return wrote;
    buffer.written(piece.size());
    return Step::ok();
  }
  while (!piece.empty()) {
    piece.remove_prefix(buffer.take(piece));
    if (buffer.must_drain()) {
      if (Step drained = drain(buffer); drained.is != Step::Is::Ok) return drained;
    }
  }
  return Step::ok();
}

Step Fetcher::drain(WriteBuffer& buffer) {
  const std::string_view held = buffer.held();
  if (held.empty()) return Step::ok();
  if (Step wrote = write_at(held, buffer.offset()); wrote.is != Step::Is::Ok) return wrote;
  buffer.written(held.size());
  return Step::ok();
}

Step Fetcher::flush_partial() {
  if (auto synced = files_.sync_barrier(fd_); !synced)
    return disk_failure("flush partial file", synced.error());
  return Step::ok();
}

std::optional<Step> Fetcher::retry_or_give_up(const Step& error, int& attempts,
                                              const std::string& subject) {
  if (error.network && !stopped() && ctx_.network.report_network_failure(file_.url)) {
    if (ctx_.network.wait_until_online_blocking(stop_token())) return std::nullopt;
    return Step::cancelled();
  }
  if (FETCH_RETRIES.is_final(++attempts)) {
    return Step::failed("network", "gave up after " + std::to_string(MAX_FETCH_ATTEMPTS) +
                                       " attempts: " + error.text);
  }
  log_line("download " + subject + ": retrying (" + error.text + ")");
  std::uint64_t random_bits;
  {
    std::lock_guard lock(rng_mutex_);
    if (!rng_) rng_.emplace(std::random_device{}());
    random_bits = (*rng_)();
  }
  if (!sleep_unless_stopped(FETCH_RETRIES.delay(attempts, random_bits), stop_token()))
    return Step::cancelled();
  return std::nullopt;
}

std::optional<Permit> Fetcher::take_permit(std::optional<WriteBuffer>* buffer) {
  if (!ctx_.permits.try_acquire()) {
    if (buffer != nullptr) buffer->reset();
    if (!ctx_.permits.acquire(stop_token())) return std::nullopt;
  }
  Permit permit(ctx_.permits);
  if (stopped()) return std::nullopt;  // released on the way out
  return permit;
}

std::vector<FileIdentity> Fetcher::left_behind() {
  std::vector<FileIdentity> left;
  if (fd_ >= 0) {
    if (auto st = files_.fstat(fd_)) left.push_back(FileIdentity{st->st_dev, st->st_ino});
  }
  for (const auto& known : {journal_files_.journal, journal_files_.spare, resumed_journal_}) {
    if (known) left.push_back(*known);
  }
  return left;
}

void Fetcher::close_partial() {
  if (fd_ >= 0) files_.close(fd_);
  fd_ = -1;
}

FetchOutcome Fetcher::range_fallback() {
  remove_partial_and_journal(folder_, target_, file_.id, files_);
  journal_files_ = {};
  journalled_ = false;
  int attempts = 0;
  while (true) {
    Step result = Step::cancelled();
    {
      auto permit = take_permit();
      if (!permit || stopped()) return FetchOutcome{Kind::Cancelled};
      ctx_.progress = 0;
      result = create_partial("create partial file");
      std::uint64_t written = 0;
      WriteBuffer buffer(file_.size);
      if (result.is == Step::Is::Ok) {
        result = get(
            std::nullopt,
            [&](const ResponseHead& head) {
              if (head.status != 200) {
                return Step::failed("badResponse",
                                    "unexpected HTTP " + std::to_string(head.status));
              }
              return check_encoding(head);
            },
            &buffer, file_.size, written);
      }
      // As with a chunk, the bytes stay in flight, and the permit taken, until the file
      // is in place or handed over.
      if (result.is == Step::Is::Ok) {
        unrecorded_ = file_.size;
        return finish();
      }
    }
    if (result.is == Step::Is::Transient) {
      if (auto outcome = retry_or_give_up(result, attempts, file_.id)) {
        result = *outcome;
      } else {
        continue;
      }
    }
    if (result.is == Step::Is::Cancelled) return FetchOutcome{Kind::Cancelled};
    if (result.is == Step::Is::Restart || result.is == Step::Is::RangeFallback) {
      result =
          Step::failed("rangeUnsupported",
                       "the server ignores byte ranges and " +
                           (result.text.empty() ? std::string("asked for them") : result.text));
    }
    close_partial();
    remove_partial_and_journal(folder_, target_, file_.id, files_);
    return failed_outcome(result);
  }
}

FetchOutcome Fetcher::empty_file() {
  int attempts = 0;
  while (true) {
    Step result = Step::cancelled();
    {
      auto permit = take_permit();
      if (!permit) return FetchOutcome{Kind::Cancelled};
      std::uint64_t ignored = 0;
      result = get(
          std::nullopt,
          [](const ResponseHead& head) {
            if (head.status != 200) {
              return Step::failed("badResponse", "unexpected HTTP " + std::to_string(head.status));
            }
            if (auto length = head.content_length(); length && *length != 0) {
              return Step::failed("sizeMismatch", "expected an empty file");
            }
            return Step::ok();
          },
          nullptr, 0, ignored);
    }
    if (result.is == Step::Is::Transient) {
      auto outcome = retry_or_give_up(result, attempts, file_.id);
      if (!outcome) continue;
      result = *outcome;
    }
    if (result.is != Step::Is::Ok) return conclude(result);
    if (Step created = create_partial("create partial file"); created.is != Step::Is::Ok)
      return conclude(created);
    return finish();
  }
}

FetchOutcome Fetcher::finish() {
  const auto fail = [](const Step& s) { return failed_outcome(s); };
  auto open_st = files_.fstat(fd_);
  auto path_st = open_st ? files_.stat_at(folder_, partial_name_) : open_st;
  if (!path_st) {
    return fail(Step::failed("partialReplaced",
                             "the partial file is gone: " + os_error_text(path_st.error())));
  }
  if (open_st->st_dev != path_st->st_dev || open_st->st_ino != path_st->st_ino) {
    return fail(Step::failed("partialReplaced",
                             "another writer replaced the partial file \u2014 download it again"));
  }
  // The same file, looked at after the descriptor: its length as it is now.
  const auto length = static_cast<std::uint64_t>(path_st->st_size);
  if (length != file_.size) {
    close_partial();
    remove_partial_and_journal(folder_, target_, file_.id, files_);
    return fail(Step::failed("sizeMismatch", "got " + std::to_string(length) + " bytes, expected " +
                                                 std::to_string(file_.size)));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (const int err = files_.set_quarantine(fd_, quarantine_value(now.count())); err != 0) {
    log_line("download " + file_.id + ": cannot set the quarantine mark: " + os_error_text(err));
  }
  WrittenFile written{
      file_.id,
      target_,
      folder_,
      std::exchange(fd_, -1),
      open_st->st_dev,
      open_st->st_ino,
      ctx_.overwrite,
      ctx_.next_free_name,
      resumed_,
      unrecorded_,
      journalled_,
      own_folder_ ? std::make_unique<ScopedDescriptor>(std::move(*own_folder_)) : nullptr};
  if (ctx_.hand_over) {
    // Its bytes are already on their way to the disk (write_at), so the group's flush
    // finds them written.
    ctx_.hand_over(std::move(written));
    return FetchOutcome{Kind::Committing};
  }
  return std::move(commit_files(std::span(&written, 1), files_).front());
}

}  // namespace

std::optional<std::string> strong_etag(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty() || text.starts_with("W/") || text.size() > MAX_ETAG_BYTES) return std::nullopt;
  return std::string(text);
}

std::optional<ContentRange> parse_content_range(std::string_view header) {
  if (!header.starts_with("bytes ")) return std::nullopt;
  header.remove_prefix(6);
  const auto dash = header.find('-');
  const auto slash = header.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = parse_decimal(header.substr(0, dash));
  auto last = parse_decimal(header.substr(dash + 1, slash - dash - 1));
  auto total = parse_decimal(header.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string quarantine_value(std::int64_t unix_seconds) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds));
  return "0081;" + std::string(hex) + ";Quorvelle;";
}

FetchOutcome fetch_file(const FileSpec& file, const fs::path& target, const FetchContext& context) {
  Fetcher fetcher(file, target, context);
  FetchOutcome outcome = fetcher.run();
  if (context.left_behind != nullptr && (outcome.kind == FetchOutcome::Kind::Cancelled ||
                                         outcome.kind == FetchOutcome::Kind::Failed)) {
    *context.left_behind = fetcher.left_behind();
  }
  return outcome;
}

}  // namespace qvrn
