// The bytes of the files behind the stored journals in tests/stored/v1: the sources of the
// uploads and the objects of the downloads. The stored partial files hold these bytes, so
// this function must never change; a new set of stored files that needs other bytes gets
// a function of its own.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace qvrn::test {

// A block of 65,521 bytes (a prime: a byte written at a wrong offset shows unless the
// offset is off by a multiple of it) drawn from mt19937_64 seeded with `seed`, repeated
// until `size` bytes. Repetition keeps the stored partial files small once compressed.
inline std::string stored_content(std::uint64_t seed, std::uint64_t size) {
  constexpr std::size_t BLOCK = 65521;
  std::mt19937_64 random(seed);
  std::string block(BLOCK, '\0');
  for (auto& byte : block) byte = static_cast<char>(random() & 0xff);
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; i += BLOCK) {
    out.replace(i, std::min<std::uint64_t>(BLOCK, size - i), block, 0,
                std::min<std::uint64_t>(BLOCK, size - i));
  }
  return out;
}

}  // namespace qvrn::test
