// Process-level facilities behind one contract for every platform.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <expected>
#include <string>

namespace qvrn {

// Blocks until process `pid` has exited (ok also when it was already gone). An error
// means the kernel's exit notification cannot be used and the caller must poll instead.
std::expected<void, std::string> wait_for_process_exit(pid_t pid);

// kill(pid, 0): 0 on success, else the errno.
int probe_process(pid_t pid);

// Keeps the process's memory, and the tokens in it, out of core dumps. Linux: the core file
// limit becomes 0 (soft and hard, so nothing the process starts can raise it again) and
// PR_SET_DUMPABLE 0, which also refuses ptrace by other processes of the same user and
// gives the process's /proc/{pid} files to root (the process itself still reads its own).
// The macOS equivalent is setrlimit(RLIMIT_CORE) to 0, and ptrace(PT_DENY_ATTACH) against
// debuggers. Both steps are tried; the error names each one that failed, for the log.
std::expected<void, std::string> make_process_undumpable();

// The signals that stop the agent as a shutdown request does. The io thread alone takes
// them: background threads block them (run_as_background_thread).
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Unblocks the stop signals in the calling thread (the io thread), whatever mask the process
// was started with, so that they reach it.
void take_stop_signals_in_this_thread();

// Whether the process ignores `signal_number` (SIG_IGN), as it does SIGHUP when started
// under nohup, or SIGINT when started in the background by a non-interactive shell.
bool signal_ignored(int signal_number);

// System calls that the handler installed for `signal_number` interrupts resume instead of
// failing with EINTR (SA_RESTART); the handler itself stays as it is.
void resume_calls_interrupted_by(int signal_number);

// Heap arenas for the whole agent. The allocator's own default grows with the cores (eight
// a core on 64-bit Linux), and under load each of the agent's hundred-odd transfer threads
// would get an arena of its own, each keeping freed memory it never hands back. Sixteen is
// the default of a two-core machine, and as many as one job's connections.
inline constexpr int HEAP_ARENAS = 16;

// Lets the heap allocator keep at most `arenas` arenas (threads then share them), unless
// the environment already sets that limit. Call it before the second thread starts.
// Platforms whose allocator has no such setting ignore it.
void limit_heap_arenas(int arenas);

// Names the calling thread, cut to what the platform allows.
void set_thread_name(const std::string& name);

// How far below the io thread a background thread runs (nice steps on Linux).
inline constexpr int BACKGROUND_NICE = 10;
// The weakest nice value there is.
inline constexpr int WEAKEST_NICE = 19;

// The nice value of a background thread of a process whose io thread runs at `io_nice`.
constexpr int background_nice(int io_nice) {
  return io_nice + BACKGROUND_NICE < WEAKEST_NICE ? io_nice + BACKGROUND_NICE : WEAKEST_NICE;
}

// Marks the calling thread as background work, below the io thread that answers clients,
// and so every thread it starts after this. Transfer threads call it first; calling it
// again changes nothing. Lowering a priority needs no privilege; where the platform
// refuses anyway, the thread runs on as it was. Linux: SCHED_BATCH (no wake-up preemption
// of busy threads) and, for this thread only, the nice value background_nice of the io
// thread's (the process's first thread), so an agent started niced keeps the same gap.
// The stop signals are blocked in this thread and so in every thread it starts: they go
// to the io thread, and never cut a transfer thread's calls short.
void run_as_background_thread();

}  // namespace qvrn
