// How a fetch's chunks, and near its end the rest of its slowest piece, go to connections.
#include "download/plan/chunk_schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/plan/chunk_plan.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

using test::KiB;
using test::MiB;
using namespace std::chrono_literals;
using ScheduleClock = ChunkSchedule::Clock;

TEST(ChunkSchedule, SplitOffsetHalvesWhatIsLeftOnAlignedBytes) {
  struct Case {
    std::uint64_t next, end;
    std::optional<std::uint64_t> at;
  };
  constexpr std::uint64_t least = MIN_SPLIT_PIECE_BYTES;
  static_assert(least % SPLIT_ALIGN_BYTES == 0 && least <= 1536 * KiB);
  for (const Case& c : {
           Case{0, 8 * MiB, 4 * MiB},
           Case{8 * MiB + 100, 16 * MiB, 12 * MiB},  // middle 12 MiB + 50: rounded down
           Case{0, 2 * least, least},                // two halves of the least size
           Case{0, 2 * least - 1, std::nullopt},     // one half would be short
           Case{1, 2 * least + 1, std::nullopt},     // rounding down leaves the first short
           Case{3 * MiB, 3 * MiB, std::nullopt},     // nothing left
           Case{5 * MiB, 4 * MiB, std::nullopt},     // past the end
           Case{100 * KiB, 3 * MiB, 1536 * KiB},     // middle 1586 KiB: down to 1536
       }) {
    EXPECT_EQ(split_offset(c.next, c.end), c.at) << c.next << "-" << c.end;
  }
}

TEST(ChunkSchedule, TimeToGoFollowsThePaceSoFar) {
  EXPECT_EQ(time_to_go(4 * MiB, 4 * MiB, 100ms), std::nullopt);  // too young to judge
  EXPECT_EQ(time_to_go(4 * MiB, 0, 300ms), std::chrono::nanoseconds::max());
  EXPECT_EQ(time_to_go(4 * MiB, 1 * MiB, 300ms), std::chrono::nanoseconds(1200ms));
  EXPECT_EQ(time_to_go(1 * MiB, 4 * MiB, 400ms), std::chrono::nanoseconds(100ms));
  EXPECT_EQ(time_to_go(std::uint64_t{1} << 62, 1, std::chrono::hours(1000)),
            std::chrono::nanoseconds::max());
}

TEST(ChunkSchedule, WholeChunksFirstThenTheBackHalfOfTheSlowestPiece) {
  const std::uint64_t size = 3 * 8 * MiB + 123;
  ChunkSchedule schedule(size, 8 * MiB, {0, 2, 3});
  const auto t0 = ScheduleClock::now();
  auto a = schedule.take_chunk(t0);
  auto b = schedule.take_chunk(t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->chunk(), 0u);
  EXPECT_EQ(b->chunk(), 2u);
  EXPECT_EQ(b->first(), 16 * MiB);
  EXPECT_EQ(b->end(), 24 * MiB);
  // No share while a chunk has not started.
  EXPECT_EQ(schedule.take_split(t0 + 10s), nullptr);
  auto c = schedule.take_chunk(t0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->end(), size);
  EXPECT_EQ(schedule.take_chunk(t0), nullptr);
  EXPECT_FALSE(schedule.has_unstarted());

  bool complete = false;
  EXPECT_EQ(a->receive(7 * MiB, complete), 7 * MiB);  // fast: 1 MiB left
  EXPECT_FALSE(complete);
  EXPECT_EQ(b->receive(1 * MiB, complete), 1 * MiB);  // slow: 7 MiB left
  EXPECT_EQ(c->receive(123, complete), 123u);         // the short chunk is all there
  EXPECT_TRUE(complete);
  EXPECT_TRUE(schedule.finish(c));

  EXPECT_EQ(schedule.take_split(t0 + 100ms), nullptr) << "no pace to judge yet";
  EXPECT_TRUE(schedule.may_split(t0 + 100ms));
  EXPECT_TRUE(schedule.worth_sharing(t0 + 1s));
  auto share = schedule.take_split(t0 + 1s);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->chunk(), 2u);
  EXPECT_EQ(share->first(), 20 * MiB + 512 * KiB);  // the middle of 17 MiB .. 24 MiB
  EXPECT_EQ(share->end(), 24 * MiB);
  EXPECT_EQ(b->end(), 20 * MiB + 512 * KiB);

  // The owner keeps only the bytes before the share, and then has them all.
  EXPECT_EQ(b->receive(3 * MiB, complete), 3 * MiB);
  EXPECT_FALSE(complete);
  EXPECT_EQ(b->receive(1 * MiB, complete), 512 * KiB);
  EXPECT_TRUE(complete);
  EXPECT_EQ(b->receive(1 * MiB, complete), 0u);

  // Nothing left worth sharing: the fast piece's 1 MiB, and the fresh share has no pace yet.
  EXPECT_EQ(schedule.take_split(t0 + 1s), nullptr);

  // The chunk is complete only when both of its pieces are finished, in either order.
  EXPECT_FALSE(schedule.finish(b));
  EXPECT_TRUE(schedule.finish(share));
  EXPECT_TRUE(schedule.finish(a));
  EXPECT_FALSE(schedule.may_split(t0 + 1h));
}

TEST(ChunkSchedule, APieceAboutToFinishIsNotShared) {
  ChunkSchedule schedule(16 * MiB, 16 * MiB, {0});
  const auto t0 = ScheduleClock::now();
  auto piece = schedule.take_chunk(t0);
  bool complete = false;
  piece->receive(12 * MiB, complete);
  piece->arrived(t0 + 300ms);
  // 4 MiB to go at 12 MiB in 300 ms: 100 ms more, less than a share would save.
  EXPECT_FALSE(schedule.worth_sharing(t0 + 300ms));
  EXPECT_EQ(schedule.take_split(t0 + 300ms), nullptr);
  EXPECT_TRUE(schedule.may_split(t0 + 300ms));
  // The same bytes in 2 s: 667 ms more.
  auto share = schedule.take_split(t0 + 2s);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->first(), 14 * MiB);
}

TEST(ChunkSchedule, AResumedRequestStartsWhereTheBytesOnDiskEnd) {
  ChunkSchedule schedule(8 * MiB, 8 * MiB, {0});
  const auto t0 = ScheduleClock::now();
  auto piece = schedule.take_chunk(t0);
  bool complete = false;
  piece->receive(3 * MiB, complete);
  piece->resume_at(2 * MiB);                  // a retry after 2 MiB reached the disk
  auto share = schedule.take_split(t0 + 1s);  // left: 2 MiB .. 8 MiB, split at 5 MiB
  ASSERT_TRUE(share);
  EXPECT_EQ(share->first(), 5 * MiB);
  EXPECT_EQ(piece->receive(8 * MiB, complete), 3 * MiB);
  EXPECT_TRUE(complete);
  piece->resume_at(9 * MiB);  // never past the piece's end
  EXPECT_EQ(piece->receive(1, complete), 0u);
}

// A share begins past the range its owner has asked for, so no request is cut short (its
// connection stays open for the next one); only a request with MIN_CUT_TIME still to go is
// cut.
TEST(ChunkSchedule, ASharePassesOverTheOwnersRequestUnlessItIsFarBehind) {
  struct Case {
    std::uint64_t requested;  // bytes of the piece its owner has asked for
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> share_first;
  };
  // 3 MiB of 8 MiB arrived: by 1 s, 1.7 s to go; by 5 s, 8.3 s to go.
  const Case cases[] = {
      {4 * MiB, 1000ms, 5 * MiB + 512 * KiB},  // the middle is past the request
      {6 * MiB, 1000ms, 6 * MiB},              // the request's end, past the middle
      {6 * MiB + 1, 1000ms, 6 * MiB + 256 * KiB},
      {7 * MiB + 768 * KiB, 1000ms, std::nullopt},  // too little past the request
      {8 * MiB, 1000ms, std::nullopt},              // the whole piece asked for
      {8 * MiB, 5000ms, 5 * MiB + 512 * KiB},       // far behind: cut at the middle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + " at " + std::to_string(c.at.count()) + " ms");
    ChunkSchedule schedule(8 * MiB, 8 * MiB, {0});
    const auto t0 = ScheduleClock::now();
    auto piece = schedule.take_chunk(t0);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->request(0, c.requested), std::min<std::uint64_t>(c.requested, 8 * MiB));
    bool complete = false;
    EXPECT_EQ(piece->receive(3 * MiB, complete), 3 * MiB);
    piece->arrived(t0 + c.at - 100ms);  // slow, but still moving
    auto share = schedule.take_split(t0 + c.at);
    if (!c.share_first) {
      EXPECT_EQ(share, nullptr);
      continue;
    }
    ASSERT_TRUE(share);
    EXPECT_EQ(share->first(), *c.share_first);
    EXPECT_EQ(share->end(), 8 * MiB);
    EXPECT_EQ(piece->end(), *c.share_first);
  }
}

// A piece whose answer brought no byte for STALL_TIME (a lost tail or a lost request, its
// TCP waiting out a retransmission back-off) is taken over whole, however little it has
// left, and its owner is told to end its exchange; one still moving is not.
TEST(ChunkSchedule, AStalledPieceIsTakenOverWhole) {
  struct Case {
    const char* what;
    std::uint64_t received;  // of a 4 MiB piece asked for whole
    std::chrono::milliseconds last_arrival, at;
    std::optional<std::uint64_t> share_first;
  };
  const Case cases[] = {
      {"its tail lost", 3 * MiB, 500ms, 2500ms, 3 * MiB},
      {"a moment short of stalled", 3 * MiB, 500ms, 2499ms, std::nullopt},
      {"its request lost", 0, 0ms, 2000ms, 0},
      {"a few bytes left", 4 * MiB - 100 * KiB, 300ms, 3000ms, 4 * MiB - 100 * KiB},
      {"every byte arrived", 4 * MiB, 300ms, 9000ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkSchedule schedule(4 * MiB, 8 * MiB, {0});
    const auto t0 = ScheduleClock::now();
    auto piece = schedule.take_chunk(t0);
    ASSERT_TRUE(piece);
    piece->request(0, 4 * MiB);
    bool complete = false;
    piece->receive(c.received, complete);
    if (c.received > 0) piece->arrived(t0 + c.last_arrival);
    const auto now = t0 + c.at;
    EXPECT_EQ(schedule.stalled(now), c.share_first.has_value());
    // A stalled piece keeps an idle connection waiting to take it over, whatever it has left.
    if (c.share_first) {
      EXPECT_TRUE(schedule.may_split(now));
    }
    auto share = schedule.take_split(now);
    if (!c.share_first) {
      EXPECT_EQ(share, nullptr);
      EXPECT_FALSE(piece->abandoned().stop_requested());
      continue;
    }
    ASSERT_TRUE(share);
    EXPECT_EQ(share->first(), *c.share_first);
    EXPECT_EQ(share->end(), 4 * MiB);
    EXPECT_TRUE(piece->abandoned().stop_requested());
    EXPECT_FALSE(share->abandoned().stop_requested());
    // The owner has every byte it still owns; what its connection brings late is dropped.
    EXPECT_EQ(piece->end(), *c.share_first);
    EXPECT_EQ(piece->receive(64 * KiB, complete), 0u);
    EXPECT_TRUE(complete);
    // The share is fresh: it is not taken over again at once, and it completes the chunk.
    EXPECT_FALSE(schedule.stalled(now));
    EXPECT_EQ(schedule.take_split(now), nullptr);
    EXPECT_FALSE(schedule.finish(piece));
    EXPECT_EQ(share->receive(4 * MiB, complete), 4 * MiB - *c.share_first);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(schedule.finish(share));
  }
}

// What is left of a range moves on whole from a stalled connection at most
// MAX_STALL_TAKEOVERS times: a server that answers no request at all is not asked again
// every STALL_TIME; the last connection keeps its range, and its exchange runs on to its
// time-out, which counts as a failed attempt.
TEST(ChunkSchedule, ARangeMovesOnFromStalledConnectionsABoundedNumberOfTimes) {
  ChunkSchedule schedule(4 * MiB, 8 * MiB, {0});
  auto at = ScheduleClock::now();
  auto piece = schedule.take_chunk(at);
  ASSERT_TRUE(piece);
  for (unsigned moved = 0; moved < MAX_STALL_TAKEOVERS; ++moved) {
    SCOPED_TRACE(moved);
    at += STALL_TIME;  // its answer brought nothing
    ASSERT_TRUE(schedule.stalled(at));
    auto next = schedule.take_split(at);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first(), 0u);
    EXPECT_TRUE(piece->abandoned().stop_requested());
    piece = next;
  }
  at += 10 * STALL_TIME;
  EXPECT_FALSE(schedule.stalled(at));
  // Its owner keeps it: at most its back half is shared, as of any piece without a pace,
  // and that half, too, stays with whichever connection takes it.
  if (auto half = schedule.take_split(at)) {
    EXPECT_GT(half->first(), 0u);
    EXPECT_FALSE(schedule.stalled(at + 10 * STALL_TIME));
  }
  EXPECT_FALSE(piece->abandoned().stop_requested());
  bool complete = false;
  EXPECT_GT(piece->receive(4 * MiB, complete), 0u);
  EXPECT_TRUE(complete);
}

// A stalled piece is taken over before a slow one that still moves.
TEST(ChunkSchedule, AStalledPieceGoesBeforeTheSlowest) {
  ChunkSchedule schedule(16 * MiB, 8 * MiB, {0, 1});
  const auto t0 = ScheduleClock::now();
  auto slow = schedule.take_chunk(t0);
  auto stalled = schedule.take_chunk(t0);
  bool complete = false;
  slow->receive(1 * MiB, complete);  // 7 MiB left, 35 s to go at its pace by 5 s
  slow->arrived(t0 + 4900ms);
  stalled->receive(7 * MiB, complete);  // 1 MiB left, nothing since 1 s
  stalled->arrived(t0 + 1s);
  auto share = schedule.take_split(t0 + 5s);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->first(), 15 * MiB);
  EXPECT_TRUE(stalled->abandoned().stop_requested());
  EXPECT_FALSE(slow->abandoned().stop_requested());
  EXPECT_EQ(slow->end(), 8 * MiB);
}

// A request covers its whole piece while as many chunks wait to start as there are
// connections, and a fair part of what is left (at least SHARED_REQUEST_BYTES) once fewer
// do, so that what a slow connection has not asked for yet stays free to share.
TEST(ChunkSchedule, RequestsCoverPartOfAPieceOnceFewChunksWaitToStart) {
  ChunkSchedule schedule(64 * MiB, 8 * MiB, {0, 1, 2, 3, 4, 5, 6, 7});
  const auto t0 = ScheduleClock::now();
  EXPECT_EQ(schedule.request_bytes(6), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(schedule.request_bytes(8), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(schedule.request_bytes(16), 4 * MiB);  // 64 MiB over 16
  std::vector<std::shared_ptr<ChunkSchedule::Piece>> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(schedule.take_chunk(t0));
  EXPECT_EQ(schedule.request_bytes(6), 64 * MiB / 6) << "5 chunks wait for 6 connections";
  for (int i = 0; i < 5; ++i) pieces.push_back(schedule.take_chunk(t0));
  bool complete = false;
  for (auto& piece : pieces) piece->receive(7 * MiB, complete);  // 8 MiB left in all
  EXPECT_EQ(schedule.request_bytes(1), 8 * MiB);
  EXPECT_EQ(schedule.request_bytes(8), SHARED_REQUEST_BYTES);
  EXPECT_EQ(schedule.pieces_left(), 8u);
}

}  // namespace
}  // namespace qvrn
