// The bytes one connection of a fetch has received for the partial file but not yet
// written. Internal to the fetcher (fetcher.hpp).
//
// Over TLS a body arrives in pieces of at most 16 KiB; writing each at once would have the
// connections of a file queue on the file's write lock, so small pieces gather here and go
// out in runs that end on WRITE_RUN_BYTES boundaries of the file (large ones are written as
// they come, see DIRECT_WRITE_BYTES). A connection keeps its buffer from one chunk to the
// next while it goes straight on (mapping, clearing and unmapping one for every chunk costs
// processor time, and each unmapping stalls the other connections' threads); it gives it
// up when it must wait for a connection permit and when it ends,
// so an idle connection holds none. The memory is no larger than the bytes expected: a
// full run is mapped (and returned at once), a smaller one comes from the heap, sparing a
// small file the mapping's system calls and page clearing. One connection's own: not
// shared between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "download/file/fetch_file.hpp"

namespace qvrn {

class WriteBuffer {
 public:
  // Room for `expected` bytes, at most one run; the next byte goes to offset 0.
  explicit WriteBuffer(std::uint64_t expected);
  ~WriteBuffer();
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // False when no memory could be mapped: pieces are then written as they come.
  bool usable() const { return data_ != nullptr; }
  // Drops what is held and places the next byte at `offset`.
  void move_to(std::uint64_t offset) {
    offset_ = offset;
    used_ = 0;
  }
  // Copies as much of `piece` as fits before the next boundary; returns how much.
  std::size_t take(std::string_view piece) {
    const std::uint64_t end = offset_ + used_;
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(WRITE_RUN_BYTES - end % WRITE_RUN_BYTES, capacity_ - used_));
    const std::size_t n = std::min(room, piece.size());
    std::memcpy(data_ + used_, piece.data(), n);
    used_ += n;
    return n;
  }
  // Time to write what is held: a run boundary is reached, or the memory is full.
  bool must_drain() const {
    return used_ > 0 && ((offset_ + used_) % WRITE_RUN_BYTES == 0 || used_ == capacity_);
  }
  // What is held, and where in the file it belongs.
  std::string_view held() const { return {data_, used_}; }
  std::uint64_t offset() const { return offset_; }
  // The held bytes (or `n` bytes written past it directly) are on disk now.
  void written(std::size_t n) {
    offset_ += n;
    used_ = 0;
  }

 private:
  std::size_t capacity_;
  char* data_ = nullptr;
  std::uint64_t offset_ = 0;  // file offset of data_[0]
  std::size_t used_ = 0;
};

}  // namespace qvrn
