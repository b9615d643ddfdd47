// Watching the process that started the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

namespace qvrn {

inline constexpr std::chrono::seconds PARENT_POLL_INTERVAL{1};

// Completes when the parent is gone; never completes without a parent pid. Prefers the
// kernel's exit notification (one blocking thread for the agent's life) and falls back to
// kill(pid, 0) once a second, where ESRCH or EPERM means gone. A pid above the signed
// 32-bit range completes at once.
asio::awaitable<void> wait_for_parent(std::optional<std::uint32_t> parent_pid);

}  // namespace qvrn
