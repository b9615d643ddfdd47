#include "download/file/write_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace qvrn {
namespace {

constexpr std::uint64_t PAGE_BYTES = 4096;

}  // namespace

WriteBuffer::WriteBuffer(std::uint64_t expected)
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

WriteBuffer::~WriteBuffer() {
  if (data_ == nullptr) return;
  if (capacity_ < WRITE_RUN_BYTES) {
    std::free(data_);
  } else {
    ::munmap(data_, capacity_);
  }
}

}  // namespace qvrn
