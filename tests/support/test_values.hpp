// Sizes and session values that several tests share.
#pragma once

#include <cstdint>
#include <string>

namespace qvrn::test {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;
// The smallest part size the service takes.
inline constexpr std::uint64_t PART = 5 * MiB;

// The owner's JWT-shaped access token, the one the fake cloud takes unless told
// otherwise: {"exp":1900000000,"sub":"user-7"}.
inline const std::string TOKEN =
    "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5MDAwMDAwMDAsInN1YiI6InVzZXItNyJ9.c2lnbmF0dXJlLXNlY3JldA";
// A JWT-shaped token of another user than TOKEN's: {"sub":"user-8"}.
inline const std::string OTHER_USER_TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTgifQ.c2ln";
inline const std::string PROJECT = "123e4567-e89b-12d3-a456-426614174000";
// The device a session names.
inline const std::string DEVICE_ID = "123e4567-e89b-12d3-a456-426614174000";

}  // namespace qvrn::test
