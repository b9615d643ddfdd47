// Threads share a bounded number of heap arenas once the limit is set.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace qvrn {
namespace {

// The arenas glibc reports, one `<heap nr=...>` element each.
int arenas_in_use() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  return heaps;
}

TEST(HeapArenas, ThreadsAllocatingAtOnceShareTheLimitedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's arenas";
#endif
  // Arenas are never freed: those that earlier tests of this process made stay counted.
  const int before = arenas_in_use();
  limit_heap_arenas(2);
  // Every thread allocates while all of them hold memory, so without the limit each would
  // be handed an arena of its own.
  constexpr int THREADS = 12;
  std::latch all_hold(THREADS);
  std::latch counted(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      for (int n = 0; n < 64; ++n) blocks.push_back(std::malloc(1024));
      all_hold.count_down();
      counted.wait();
      for (void* block : blocks) std::free(block);
    });
  }
  all_hold.wait();
  const int arenas = arenas_in_use();
  counted.count_down();
  for (std::thread& t : threads) t.join();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, std::max(before, 2));
}

}  // namespace
}  // namespace qvrn
