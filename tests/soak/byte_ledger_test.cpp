/*
 * Follows one set by hand-counted sums as ranges are added, cut away and compared with another
 * set.
 */
#include "soak/byte_ledger.hpp"

#include <gtest/gtest.h>

namespace qvrn::test {
namespace {

TEST(Intervals, AddSubtractAndOverlap) {
  Intervals set;
  set.add(0, 10);
  set.add(20, 30);
  set.add(10, 12);  // touching: merged
  EXPECT_EQ(set.ranges().size(), 2u);
  EXPECT_EQ(set.total(), 22u);
  EXPECT_EQ(set.overlap(5, 25), 12u);
  // Leaves [0, 2) and [22, 30), 2 + 8 numbers.
  set.subtract(2, 22);
  EXPECT_EQ(set.total(), 10u);
  EXPECT_EQ(set.overlap(0, 2), 2u);
  EXPECT_EQ(set.overlap(22, 30), 8u);
  Intervals other;
  other.add(1, 25);
  EXPECT_EQ(set.overlap(other), 4u);
}

}  // namespace
}  // namespace qvrn::test
