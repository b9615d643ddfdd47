#include "download/file/fetcher.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <system_error>
#include <thread>

#include "transfer/clock.hpp"

namespace qvrn {

FetchStep Fetcher::chunk_phase() {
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
  // A chunk big enough to matter runs on a connection thread even alone, while this thread
  // watches for it to stall; its requests still cover it whole, as on one connection.
  const bool watched = sharing && wanted == 1 && file_.size >= WATCHED_CHUNK_BYTES;
  std::vector<std::thread> threads;
  borrowed_ = 0;
  reachable_ = sharing && !watched ? connections : static_cast<unsigned>(wanted);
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
  // A stalled piece, too, takes a free connection of the job when every connection of the
  // file holds a piece (an idle one takes it over itself).
  const auto grow = [&] {
    while (!stopped()) {
      const bool unstarted = schedule_->has_unstarted();
      if (!unstarted && !schedule_->stalled(ChunkSchedule::Clock::now())) return;
      const std::size_t pieces = schedule_->pieces_left();
      {
        std::lock_guard lock(running_mutex_);
        if (running_ >= connections) return;
        if (!unstarted && running_ > pieces) return;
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
  // A small file of one chunk runs its connection on this thread: most small files are, and
  // a thread started and ended for each of them costs more than fetching it.
  if ((wanted > 1 || watched) && start_connection(false)) {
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
  if (stopped()) return FetchStep::cancelled();
  if (arrived_ == chunks_) return FetchStep::ok();
  return FetchStep::failed("incomplete", std::to_string(arrived_) + " of " +
                                             std::to_string(chunks_) + " ranges arrived");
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
    FetchStep result = FetchStep::cancelled();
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
    if (result.is != FetchStep::Is::Ok) {
      {
        std::lock_guard lock(error_mutex_);
        if (!first_error_) first_error_ = result;
      }
      own_stop_.request_stop();
      return;
    }
  }
}

FetchStep Fetcher::check_chunk_head(const ResponseHead& head, std::uint64_t first,
                                    std::uint64_t last) {
  if (head.status == 200) {
    const bool whole_file = first == 0 && last == file_.size - 1;
    if (!whole_file) return FetchStep::fallback();
    auto length = head.content_length();
    if (length && *length != file_.size) return FetchStep::restart("the file's size changed");
  } else if (head.status != 206) {
    return FetchStep::failed("badResponse", "unexpected HTTP " + std::to_string(head.status));
  } else {
    auto range = parse_content_range(head.header("content-range").value_or(""));
    if (range && range->total != file_.size) return FetchStep::restart("the file's size changed");
    if (!range || range->first != first || range->last != last) {
      return FetchStep::failed("badResponse", "the server answered a different byte range");
    }
  }
  if (FetchStep encoding = check_encoding(head); encoding.is != FetchStep::Is::Ok) return encoding;
  const std::optional<std::string> strong = strong_etag(head.header("etag"));
  std::lock_guard lock(etag_mutex_);
  if (!etag_recorded_) {
    etag_recorded_ = true;
    etag_ = strong;
  } else if (etag_ != strong) {
    return FetchStep::restart("the object changed while downloading");
  }
  return FetchStep::ok();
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
    if (!schedule_->may_split(ChunkSchedule::Clock::now())) return false;
    if (schedule_->worth_sharing(ChunkSchedule::Clock::now())) return true;
    if (!sleep_unless_stopped(SHARE_POLL, stop)) return false;
  }
  return false;
}

FetchStep Fetcher::fetch_piece(const std::shared_ptr<ChunkSchedule::Piece>& piece,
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
    FetchStep result = get(
        ChunkBounds{first, end - 1},
        [&](const ResponseHead& head) { return check_chunk_head(head, first, end - 1); }, &buffer,
        end - first, wrote_now, piece.get());
    written += wrote_now;
    if (result.is == FetchStep::Is::Ok) {
      attempts = 0;
      continue;  // on to the piece's next request, if it has bytes left
    }
    if (result.is != FetchStep::Is::Transient) return result;
    // Every byte of the piece is written, though the exchange then failed (a declared
    // length past the range, a chunked body that lost its end): the piece is done.
    if (piece->first() + written >= piece->end()) break;
    if (wrote_now > 0) attempts = 0;
    if (auto outcome = retry_or_give_up(result, attempts, subject)) return *outcome;
  }
  // Every byte of this piece is written. Another piece of the chunk may still be coming; the
  // connection that finishes the last one goes on for the chunk, its flush then covering
  // the bytes of every piece (each was written before its piece finished).
  if (!schedule_->finish(piece)) return FetchStep::ok();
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
      return FetchStep::ok();
    }
  }
  if (FetchStep flushed = flush_partial(); flushed.is != FetchStep::Is::Ok) return flushed;
  return record_done(index);
}

FetchStep Fetcher::record_done(std::uint64_t index) {
  std::uint64_t mine;
  {
    std::lock_guard done_lock(done_mutex_);
    done_.insert(static_cast<std::uint32_t>(index));
    mine = ++done_changes_;
  }
  std::lock_guard save_lock(save_mutex_);
  if (saved_changes_ >= mine) return FetchStep::ok();  // a save since then carried this chunk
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
    return FetchStep::disk_failure("journal save", saved.error());
  saved_changes_ = changes;
  return FetchStep::ok();
}

}  // namespace qvrn
