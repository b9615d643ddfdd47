// A 64-bit keyed hash (SipHash-2-4) whose 128-bit key is drawn at random once per process,
// for values that must look random to everyone outside this process: back-off jitter and
// upload ids.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qvrn {

// The hash of the value's eight little-endian bytes. Fails only when the cryptographic
// library cannot be loaded or cannot compute SipHash ("keyed hash: {reason}").
std::expected<std::uint64_t, std::string> keyed_hash(std::uint64_t value);

}  // namespace qvrn
