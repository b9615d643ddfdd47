// Which bytes of a file each of its connections fetches next. Whole chunks go out first, in
// ascending order. Once none is left, a connection that would sit idle takes over the back
// half of the piece in flight that, at the pace it has kept so far, has the longest still
// to go; that piece's owner stops where the taken half begins. So near a file's end every
// connection keeps working until what is left is too little to share.
//
// A share begins inside the range its owner has asked for only when that request has at
// least MIN_CUT_TIME still to go; otherwise no request is cut short,
// so every connection stays open for its next request. (A connection closed amid an answer
// costs a new connect and slow start, and a connect from a port whose old connection the
// server has not yet seen reset waits a second or more for its SYN to be answered again.)
// So once few chunks are left to start, a request covers only part of its piece
// (request_bytes), leaving the rest free to share.
//
// A piece whose answer has brought no byte for STALL_TIME (its connection waits on a lost
// request or on a retransmission back-off) is taken over whole: another connection asks for
// every byte it has left, and its owner's exchange is ended (abandoned()).
//
// A piece is one connection's share of one chunk: a whole chunk, or a part split off one.
// A chunk is complete once every piece of it is finished, whichever connection finishes
// last; only then may the fetch flush and record it. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace qvrn {

// No piece split off is shorter than this, nor is its owner left with less.
inline constexpr std::uint64_t MIN_SPLIT_PIECE_BYTES = 512 * 1024;
// Split points fall on multiples of this in the file (where a connection's write runs end).
inline constexpr std::uint64_t SPLIT_ALIGN_BYTES = 256 * 1024;
// A piece is shared only when, at its pace so far, it has at least this long still to go,
// and has run at least this long (a younger one has no pace to judge by): a share costs a
// new request, which a piece about to finish would not make up for.
inline constexpr std::chrono::milliseconds MIN_SPLIT_TIME{250};
// A piece whose owner's request has this long still to go is shared even inside that
// request, whose connection is then closed where the share begins: only a connection far
// slower than its peers is worth a new connect.
inline constexpr std::chrono::milliseconds MIN_CUT_TIME{3000};
// A piece in flight whose answer brought no byte for this long has stalled: what is left of
// it goes to another connection. A transfer that moves waits far less between arrivals;
// one that waits for a retransmission of its lost tail, or of its lost request, waits for
// its TCP's back-off, which a congested link has grown to seconds.
inline constexpr std::chrono::milliseconds STALL_TIME{2000};
// How many times what is left of a range moves on from a stalled connection. A range that
// stalls again after that stays with its connection, whose exchange then ends by its
// time-out and is retried and counted like any failed request: a server that answers no
// request fails the file rather than being asked again every STALL_TIME.
inline constexpr unsigned MAX_STALL_TAKEOVERS = 2;
// The least a request covers of its piece once few chunks are left to start.
inline constexpr std::uint64_t SHARED_REQUEST_BYTES = 2 * 1024 * 1024;

// Where a piece at `next` that ends before `end` is split: the middle of what is left,
// rounded down to SPLIT_ALIGN_BYTES; nullopt when either half would be shorter than
// MIN_SPLIT_PIECE_BYTES.
std::optional<std::uint64_t> split_offset(std::uint64_t next, std::uint64_t end);

// Where a piece at `next` that ends before `end`, whose owner has asked for the bytes before
// `requested`, is shared: split_offset(next, end), or when that falls before `requested`,
// `requested` rounded up to SPLIT_ALIGN_BYTES; nullopt when the share would be shorter than
// MIN_SPLIT_PIECE_BYTES.
std::optional<std::uint64_t> share_offset(std::uint64_t next, std::uint64_t requested,
                                          std::uint64_t end);

// How long a piece with `left` bytes to go has still to run, at the pace of `received`
// bytes in `elapsed`; nullopt when it cannot be told (it has run less than MIN_SPLIT_TIME),
// duration::max() when nothing has arrived since.
std::optional<std::chrono::nanoseconds> time_to_go(std::uint64_t left, std::uint64_t received,
                                                   std::chrono::nanoseconds elapsed);

class ChunkSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  class Piece {
   public:
    Piece(std::uint64_t chunk, std::uint64_t first, std::uint64_t end, Clock::time_point start,
          unsigned takeovers = 0)
        : chunk_(chunk),
          first_(first),
          next_(first),
          end_(end),
          start_(start),
          last_arrival_(start),
          takeovers_(takeovers) {}
    std::uint64_t chunk() const { return chunk_; }
    std::uint64_t first() const { return first_; }
    // One past the piece's last byte, as it stands: a split moves it down, never below the
    // position of the bytes received.
    std::uint64_t end() const;
    // The next byte is the one at `offset` (a request starts there; first() <= offset).
    void resume_at(std::uint64_t offset);
    // A request from `offset` (as resume_at) for at most `most` bytes: returns where it
    // ends, at most end(). No share is taken before that end.
    std::uint64_t request(std::uint64_t offset, std::uint64_t most);
    // Of `n` bytes arriving at the piece's position, how many still belong to it; those
    // count as received. `reached_end` tells whether the piece has all its bytes now.
    std::uint64_t receive(std::uint64_t n, bool& reached_end);
    // Bytes of the owner's answer came from the network at `now` (before any wait for the
    // limiter, so that a limited transfer never looks stalled).
    void arrived(Clock::time_point now);
    // Requested once another connection took over every byte the piece had left: the
    // owner's exchange ends there, with the bytes it received kept.
    std::stop_token abandoned() const { return abandon_.get_token(); }

   private:
    friend class ChunkSchedule;
    const std::uint64_t chunk_;
    const std::uint64_t first_;
    mutable std::mutex mutex_;
    std::uint64_t next_;           // under mutex_
    std::uint64_t end_;            // under mutex_
    std::uint64_t requested_ = 0;  // under mutex_: the end of the owner's request
    const Clock::time_point start_;
    Clock::time_point last_arrival_;  // under mutex_: start_ until bytes arrive
    // How many stalled connections its bytes moved on from to reach this piece (a share
    // of a piece keeps the piece's count).
    const unsigned takeovers_;
    std::stop_source abandon_;
  };

  // `pending`: the chunks to fetch, ascending, of a file of `size` bytes cut into chunks of
  // `chunk_bytes`.
  ChunkSchedule(std::uint64_t size, std::uint64_t chunk_bytes, std::vector<std::uint64_t> pending);

  bool has_unstarted() const;
  // The pieces in flight and the chunks not started.
  std::size_t pieces_left() const;
  // How many bytes a request of a piece covers at most, for a file fetched over
  // `connections`: all of it while as many chunks are left to start as connections (none
  // of them will be idle soon), else the larger of SHARED_REQUEST_BYTES and the bytes left
  // split between the connections, so that what a slow connection has not yet asked for
  // stays free to share.
  std::uint64_t request_bytes(unsigned connections) const;
  // The next unstarted chunk as one piece; null when every chunk has started.
  std::shared_ptr<Piece> take_chunk(Clock::time_point now);
  // The back half of the piece with the longest to go, when one is worth sharing (above),
  // or all that is left of a stalled piece (whose owner is then abandoned); null otherwise.
  std::shared_ptr<Piece> take_split(Clock::time_point now);
  // Whether take_split(now) would find a piece to share.
  bool worth_sharing(Clock::time_point now) const;
  // Whether a piece in flight has stalled at `now` (no byte for STALL_TIME, bytes left).
  bool stalled(Clock::time_point now) const;
  // Whether a piece in flight has enough left to be shared now or later, or has stalled
  // (take_split may then succeed after a while); false when none will ever be.
  bool may_split(Clock::time_point now) const;
  // The piece's bytes are all written: it leaves the pieces in flight. True when it was the
  // last unfinished piece of its chunk, which is then complete.
  bool finish(const std::shared_ptr<Piece>& piece);

 private:
  // The piece take_split shares, or null; under mutex_.
  Piece* slowest(Clock::time_point now) const;
  // Where `piece` is shared at `now`, or nullopt; under mutex_ and the piece's.
  static std::optional<std::uint64_t> share_at(const Piece& piece, Clock::time_point now);
  // Whether `piece` has stalled at `now`; under its lock.
  static bool has_stalled(const Piece& piece, Clock::time_point now);

  const std::uint64_t size_;
  const std::uint64_t chunk_bytes_;
  mutable std::mutex mutex_;  // before any piece's own
  std::deque<std::uint64_t> unstarted_;
  std::vector<std::shared_ptr<Piece>> in_flight_;
  std::map<std::uint64_t, std::uint32_t> open_pieces_;  // per started chunk, its unfinished pieces
};

}  // namespace qvrn
