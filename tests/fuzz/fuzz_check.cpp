#include "fuzz_check.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Standard error as the process got it; libFuzzer's -close_fd_mask=2 closes fd 2 after
// LLVMFuzzerInitialize has run.
int report_fd = 2;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int saved = ::dup(2);
  if (saved >= 0) report_fd = saved;
  return 0;
}

namespace qvrn::fuzz {

void property_failed(const char* file, int line, const char* condition) {
  ::dprintf(report_fd, "%s:%d: property failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace qvrn::fuzz
