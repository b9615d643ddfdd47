// The fetch of one file behind fetch_file (fetch_file.hpp): one object, shared by the
// fetch's own thread and the connection threads of its chunk phase. Internal to
// download/file.
//
// run() takes the file through its course: the target's folder and name checked; an empty
// file fetched with one GET; otherwise the partial file resumed after a probe (its journal
// matching) or started fresh, its missing chunks fetched over up to `connections`
// connections, the file restarted from zero once when the object changed, or fetched with
// one GET when the server ignores ranges; then checked, marked and committed (or handed
// over). Every request waits for a permit of the job's connections and for the limiter, and
// a transient failure is retried with back-off or parked while the network is down.
//
// The members live in three files, by what they do: fetcher.cpp the course of the fetch
// (run, begin, probe, start_fresh, restart, conclude, range_fallback, empty_file, finish),
// fetcher_chunk_phase.cpp the chunk phase (its connection threads, the pieces they fetch and
// the journal records of finished chunks), fetcher_exchange.cpp one request's exchange (the
// GET, the writes of its body into the partial file, retries and permits).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "download/file/connection_permits.hpp"
#include "download/file/fetch_file.hpp"
#include "download/file/fetch_outcome.hpp"
#include "download/file/fetch_step.hpp"
#include "download/file/partial_file.hpp"
#include "download/file/write_buffer.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "download/plan/chunk_schedule.hpp"
#include "download/plan/download_request.hpp"
#include "http/http_client.hpp"
#include "platform/file_system.hpp"

namespace qvrn {

class Fetcher {
 public:
  Fetcher(const FileSpec& file, const std::filesystem::path& target, const FetchContext& ctx);
  ~Fetcher() { partial_.close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  FetchOutcome run();
  // After run(): the partial file still open and the journals this fetch saved or resumed.
  std::vector<FileIdentity> left_behind();

 private:
  // Steps of the fetch.
  FetchStep begin(bool consult_journal);
  FetchStep probe(const std::string& recorded_etag);
  FetchStep start_fresh();
  FetchStep unreserved(const std::string& error);
  FetchStep chunk_phase();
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
  FetchStep fetch_piece(const std::shared_ptr<ChunkSchedule::Piece>& piece,
                        std::optional<Permit>& permit, WriteBuffer& buffer);
  FetchStep check_chunk_head(const ResponseHead& head, std::uint64_t first, std::uint64_t last);
  FetchOutcome range_fallback();
  FetchOutcome empty_file();
  // Checks, marks and commits the written file, or hands it over to be committed.
  FetchOutcome finish();
  std::optional<FetchOutcome> restart(const std::string& reason);
  FetchOutcome conclude(const FetchStep& step);

  // One GET. With `to`, at most `expected` body bytes go to the partial file from
  // to->offset() on, and `written` is how many of them are on disk when it returns: all
  // that arrived when the outcome is success or a transient error (a retry builds on
  // them), possibly fewer otherwise. Without `to` the body is discarded. With `piece`, the
  // body's bytes are the piece's: once it has them all (another connection took over the
  // rest of the range asked for) the exchange ends there, a success.
  FetchStep get(std::optional<ChunkBounds> range,
                const std::function<FetchStep(const ResponseHead&)>& check, WriteBuffer* to,
                std::uint64_t expected, std::uint64_t& written,
                ChunkSchedule::Piece* piece = nullptr);

  // The partial file's I/O: every positioned write, and the flush that must precede a
  // chunk's record in the journal.
  FetchStep write_at(std::string_view bytes, std::uint64_t offset);
  FetchStep put(WriteBuffer& buffer, std::string_view piece);  // buffers, writes full runs
  FetchStep drain(WriteBuffer& buffer);                        // writes what is held
  FetchStep flush_partial();
  // Adds a flushed chunk to the done set and sees it into a saved journal.
  FetchStep record_done(std::uint64_t index);
  // nullopt: send the request again; otherwise the outcome (gave up, cancelled).
  std::optional<FetchStep> retry_or_give_up(const FetchStep& transient, int& attempts,
                                            const std::string& subject);
  // The fetch's own stop: requested by the job's (pause, cancel), which is linked to it, or
  // by a connection whose chunk failed for good, which stops its siblings. Every wait and
  // every exchange of the fetch holds its token, so a stop wakes each at once.
  bool stopped() const { return own_stop_.stop_requested(); }
  std::stop_token stop_token() const { return own_stop_.get_token(); }
  // A fresh own stop, linked to the job's (requested at once if the job's is).
  void link_stop();
  // Waits for a connection permit; a `buffer` it is given is let go before any wait.
  std::optional<Permit> take_permit(std::optional<WriteBuffer>* buffer = nullptr);

  const FileSpec& file_;
  const std::filesystem::path target_;
  const std::filesystem::path journal_;
  const std::string target_name_;
  const FetchContext& ctx_;
  FileSystem& files_;
  std::optional<ScopedDescriptor> own_folder_;  // when the caller gave none
  int folder_ = -1;                             // the target's folder
  std::uint64_t chunk_ = 0;
  std::uint64_t chunks_ = 0;
  PartialFile partial_;  // after files_, which it writes through
  std::uint64_t resumed_ = 0;
  bool restarted_ = false;

  // The done set, and the number of changes made to it. Journal saves run under the save
  // lock alone, from a copy taken under the done-set lock, so a connection that finishes
  // a chunk never waits for another's save to add its own; one save may carry several
  // chunks, and a save whose copy is older than the last one saved is skipped. Order: the
  // save lock, then briefly the done-set lock, then the ETag lock; the done-set lock is
  // never held while waiting for the save lock.
  std::mutex write_mutex_;  // one connection at a time writes the partial file (write_at)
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
  std::optional<FetchStep> first_error_;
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

}  // namespace qvrn
