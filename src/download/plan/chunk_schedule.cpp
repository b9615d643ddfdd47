/*
 * Hands out byte ranges of a file to connections and moves ranges between them while they run. The
 * free functions work out split points and remaining time from plain numbers, and ChunkSchedule
 * applies them to the pieces in flight. A connection gets a piece from take_chunk or take_split,
 * reports through request, arrived and receive, and ends with finish. The schedule's mutex_ is
 * locked before a piece's; the owner's calls on its piece take the piece's lock alone. A split
 * reaches the owner as a lowered end_.
 */
#include "download/plan/chunk_schedule.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "download/plan/chunk_plan.hpp"

namespace qvrn {

// From 0 to 3 MiB the split is at 1.5 MiB. With exactly 1 MiB left from 100 KiB, the middle at 612
// KiB rounds down to 512 KiB, which leaves the owner 412 KiB, so there is no split.
std::optional<std::uint64_t> split_offset(std::uint64_t next, std::uint64_t end) {
  if (end <= next || end - next < 2 * MIN_SPLIT_PIECE_BYTES) return std::nullopt;
  const std::uint64_t middle = next + (end - next) / 2;
  const std::uint64_t at = middle / SPLIT_ALIGN_BYTES * SPLIT_ALIGN_BYTES;
  if (at < next + MIN_SPLIT_PIECE_BYTES || end - at < MIN_SPLIT_PIECE_BYTES) return std::nullopt;
  return at;
}

std::optional<std::uint64_t> share_offset(std::uint64_t next, std::uint64_t requested,
                                          std::uint64_t end) {
  const auto at = split_offset(next, end);
  if (!at || *at >= requested) return at;
  // With next at 0, a request up to 5 MiB and the end at 8 MiB, the middle at 4 MiB is already
  // asked for, so the share starts at 5 MiB.
  const std::uint64_t past =
      (requested + SPLIT_ALIGN_BYTES - 1) / SPLIT_ALIGN_BYTES * SPLIT_ALIGN_BYTES;
  if (past >= end || end - past < MIN_SPLIT_PIECE_BYTES) return std::nullopt;
  return past;
}

std::optional<std::chrono::nanoseconds> time_to_go(std::uint64_t left, std::uint64_t received,
                                                   std::chrono::nanoseconds elapsed) {
  if (elapsed < MIN_SPLIT_TIME) return std::nullopt;
  if (received == 0) return std::chrono::nanoseconds::max();
  // left × elapsed ÷ received, in floating point: the product overflows 64 bits.
  const double nanos = static_cast<double>(left) * static_cast<double>(elapsed.count()) /
                       static_cast<double>(received);
  // Converting a double beyond the int64 range is undefined, so such values are caught first. 6
  // MiB left after 2 MiB in one second gives three seconds.
  if (nanos >= static_cast<double>(std::chrono::nanoseconds::max().count()))
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::uint64_t ChunkSchedule::Piece::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

void ChunkSchedule::Piece::resume_at(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  // The clamp keeps first_ <= next_ <= end_, which the unsigned subtractions end_ - next_ rely on,
  // even when a split has lowered end_ below offset.
  next_ = std::clamp(offset, first_, end_);
}

std::uint64_t ChunkSchedule::Piece::request(std::uint64_t offset, std::uint64_t most) {
  std::lock_guard lock(mutex_);
  next_ = std::clamp(offset, first_, end_);
  // Comparing the distance avoids an overflow of next_ + most when most is the uint64 maximum that
  // request_bytes can return.
  requested_ = end_ - next_ > most ? next_ + most : end_;
  return requested_;
}

void ChunkSchedule::Piece::arrived(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  last_arrival_ = std::max(last_arrival_, now);
}

std::uint64_t ChunkSchedule::Piece::receive(std::uint64_t n, bool& reached_end) {
  std::lock_guard lock(mutex_);
  // A split may have lowered end_ since the request, and bytes past it belong to another piece: of
  // 150 arriving with 100 left, 100 count.
  const std::uint64_t taken = std::min(n, end_ - next_);
  next_ += taken;
  reached_end = next_ == end_;
  return taken;
}

ChunkSchedule::ChunkSchedule(std::uint64_t size, std::uint64_t chunk_bytes,
                             std::vector<std::uint64_t> pending)
    : size_(size), chunk_bytes_(chunk_bytes), unstarted_(pending.begin(), pending.end()) {}

bool ChunkSchedule::has_unstarted() const {
  std::lock_guard lock(mutex_);
  return !unstarted_.empty();
}

std::size_t ChunkSchedule::pieces_left() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size() + unstarted_.size();
}

std::uint64_t ChunkSchedule::request_bytes(unsigned connections) const {
  connections = std::max(1u, connections);
  std::lock_guard lock(mutex_);
  if (unstarted_.size() >= connections) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t left = unstarted_.size() * chunk_bytes_;
  for (const auto& piece : in_flight_) {
    std::lock_guard piece_lock(piece->mutex_);
    left += piece->end_ - piece->next_;
  }
  // 24 MiB left over 4 connections gives 6 MiB; 4 MiB left would give 1 MiB and is raised to 2
  // MiB.
  return std::max(SHARED_REQUEST_BYTES, left / connections);
}

std::shared_ptr<ChunkSchedule::Piece> ChunkSchedule::take_chunk(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (unstarted_.empty()) return nullptr;
  const std::uint64_t index = unstarted_.front();
  unstarted_.pop_front();
  const ChunkBounds bounds = chunk_bounds(size_, chunk_bytes_, index);
  auto piece = std::make_shared<Piece>(index, bounds.first, bounds.last + 1, now);
  in_flight_.push_back(piece);
  ++open_pieces_[index];
  return piece;
}

bool ChunkSchedule::has_stalled(const Piece& piece, Clock::time_point now) {
  return piece.takeovers_ < MAX_STALL_TAKEOVERS && piece.next_ < piece.end_ &&
         now - piece.last_arrival_ >= STALL_TIME;
}

std::optional<std::uint64_t> ChunkSchedule::share_at(const Piece& piece, Clock::time_point now) {
  // Returning next_ itself hands over the whole remainder, and take_split recognises a takeover by
  // it.
  if (has_stalled(piece, now)) return piece.next_;
  const auto to_go =
      time_to_go(piece.end_ - piece.next_, piece.next_ - piece.first_, now - piece.start_);
  if (!to_go || *to_go < MIN_SPLIT_TIME) return std::nullopt;
  if (auto at = share_offset(piece.next_, piece.requested_, piece.end_)) return at;
  if (*to_go < MIN_CUT_TIME) return std::nullopt;
  return split_offset(piece.next_, piece.end_);
}

ChunkSchedule::Piece* ChunkSchedule::slowest(Clock::time_point now) const {
  if (!unstarted_.empty()) return nullptr;
  Piece* slowest = nullptr;
  std::chrono::nanoseconds longest{0};
  for (const auto& piece : in_flight_) {
    std::lock_guard piece_lock(piece->mutex_);
    // A piece that passes share_at is either stalled or has a known pace, so to_go holds a value
    // when dereferenced below.
    if (!share_at(*piece, now)) continue;
    // A stalled piece goes first: it has no pace left to wait for.
    const auto to_go = has_stalled(*piece, now)
                           ? std::optional(std::chrono::nanoseconds::max())
                           : time_to_go(piece->end_ - piece->next_, piece->next_ - piece->first_,
                                        now - piece->start_);
    if (slowest == nullptr || *to_go > longest) {
      slowest = piece.get();
      longest = *to_go;
    }
  }
  return slowest;
}

bool ChunkSchedule::worth_sharing(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return slowest(now) != nullptr;
}

std::shared_ptr<ChunkSchedule::Piece> ChunkSchedule::take_split(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Piece* victim = slowest(now);
  if (victim == nullptr) return nullptr;
  std::uint64_t from;
  std::uint64_t end;
  bool whole;
  {
    std::lock_guard piece_lock(victim->mutex_);
    // Its owner may have received more since slowest() looked, but never past the split.
    const auto at = share_at(*victim, now);
    if (!at) return nullptr;
    from = *at;
    whole = from == victim->next_;
    // Lowering end_ under the lock that chose the split keeps the two ranges disjoint: the owner's
    // receive cannot count a byte past from.
    end = std::exchange(victim->end_, from);
  }
  // Stop callbacks run inside this call, so the piece's lock is released first; they must not call
  // back into the schedule, whose mutex_ is still held.
  if (whole) victim->abandon_.request_stop();
  // A share keeps the count of its bytes' moves from stalled connections, and adds this one.
  auto taken =
      std::make_shared<Piece>(victim->chunk_, from, end, now, victim->takeovers_ + (whole ? 1 : 0));
  in_flight_.push_back(taken);
  ++open_pieces_[taken->chunk_];
  return taken;
}

bool ChunkSchedule::stalled(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return std::any_of(in_flight_.begin(), in_flight_.end(), [now](const auto& piece) {
    std::lock_guard piece_lock(piece->mutex_);
    return has_stalled(*piece, now);
  });
}

bool ChunkSchedule::may_split(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!unstarted_.empty()) return false;
  return std::any_of(in_flight_.begin(), in_flight_.end(), [now](const auto& piece) {
    std::lock_guard piece_lock(piece->mutex_);
    // Pace is left out here, so a piece too young or too quick for worth_sharing still counts
    // while its size allows a split.
    return split_offset(piece->next_, piece->end_).has_value() || has_stalled(*piece, now);
  });
}

bool ChunkSchedule::finish(const std::shared_ptr<Piece>& piece) {
  std::lock_guard lock(mutex_);
  std::erase(in_flight_, piece);
  auto open = open_pieces_.find(piece->chunk_);
  if (open == open_pieces_.end()) return false;
  // A chunk split once counts 2: the first finish leaves 1 and returns false, the second returns
  // true. Call it once per piece, since a repeat would lower the count again.
  if (--open->second > 0) return false;
  open_pieces_.erase(open);
  return true;
}

}  // namespace qvrn
