// Process-level facilities behind one contract for every platform.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace qvrn {

// Blocks until process `pid` has exited (ok also when it was already gone). An error
// means the kernel's exit notification cannot be used and the caller must poll instead.
std::expected<void, std::string> wait_for_process_exit(pid_t pid);

// kill(pid, 0): 0 on success, else the errno.
int probe_process(pid_t pid);

// Names the calling thread, cut to what the platform allows.
void set_thread_name(const std::string& name);

}  // namespace qvrn
