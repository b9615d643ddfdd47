// What every fuzz target shares: a property check that fails like a crash, so that libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvrn::fuzz {

// Prints "{file}:{line}: property failed: {condition}" where libFuzzer's own report goes
// (standard error as it was at start, even when the run closes it to mute the agent's log
// lines) and aborts.
[[noreturn]] void property_failed(const char* file, int line, const char* condition);

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qvrn::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::qvrn::fuzz::property_failed(__FILE__, __LINE__, #condition))
