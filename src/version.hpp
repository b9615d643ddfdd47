// The agent's release identity.
#pragma once

#include <string_view>

namespace qvrn {

inline constexpr std::string_view AGENT_VERSION = "0.1.0";

}  // namespace qvrn
