// One readable line for any event of the agent, for `watch` and for output without a
// terminal.
#pragma once

#include <map>
#include <string>

#include "agent_link.hpp"

namespace qvrnctl {

// For example "upload 3f2a (big.bin): paused" or "network: offline, transfers wait for it".
// `labels` names uploads and files by id where known.
std::string describe(const Event& event, const std::map<std::string, std::string>& labels = {});

}  // namespace qvrnctl
