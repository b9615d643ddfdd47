// The unit test program: GoogleTest's main, which also runs the child entries
// (support/child_entry.hpp) the program is started again for.
#include <gtest/gtest.h>

#include "support/child_entry.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qvrn::test::register_requested_child_entry()) return 2;
  return RUN_ALL_TESTS();
}
