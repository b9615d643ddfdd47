// One readable line for any event of the agent, for `watch` and for output without a
// terminal.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent_link.hpp"

namespace qvrnctl {

// A member of an event's or a result's data as text: "" when missing or null, a non-string as
// its JSON.
std::string field_text(const nlohmann::json& data, const char* key);
// A member as a count: 0 when missing or not an unsigned number.
std::uint64_t field_count(const nlohmann::json& data, const char* key);

// For example "upload 3f2a (big.bin): paused" or "network: offline, transfers wait for it".
// `labels` names uploads and files by id where known.
std::string describe(const Event& event, const std::map<std::string, std::string>& labels = {});

}  // namespace qvrnctl
