// The environment variables that may carry the user's tokens into qvrnctl: `session set`
// reads them, and no process that qvrnctl starts inherits them.
#pragma once

#include <array>

namespace qvrnctl {

inline constexpr const char* ACCESS_TOKEN_ENV = "QVRN_ACCESS_TOKEN";
inline constexpr const char* REFRESH_TOKEN_ENV = "QVRN_REFRESH_TOKEN";
inline constexpr std::array TOKEN_VARIABLES{ACCESS_TOKEN_ENV, REFRESH_TOKEN_ENV};

}  // namespace qvrnctl
