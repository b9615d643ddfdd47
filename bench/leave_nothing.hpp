#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace qvrn::bench {

// Runs a benchmark's `body` so that it leaves no process and no folder behind, however it
// ends: by returning, by std::exit (a benchmark's fail()), by a crash, or because this
// process got SIGINT, SIGTERM or SIGHUP.
//
// `body` runs in a child process that leads a process group of its own, with TMPDIR set to a
// fresh private folder (below the caller's TMPDIR, else /tmp), so every temporary folder it
// makes through std::filesystem::temp_directory_path() lies inside it. This process stays
// behind as the keeper: it adopts every orphaned descendant (a child subreaper), and when the
// body ends or a signal arrives it kills the body's process group and every descendant left,
// reaps them all, then removes the private folder and each folder of `also_remove`.
//
// Returns the body's exit code (128 + the signal's number when the body was killed); after
// SIGINT, SIGTERM or SIGHUP, once everything is cleaned up, ends this process by that same
// signal. Call it first in main(), before any thread is started.
int run_leaving_nothing(const std::function<int()>& body,
                        const std::vector<std::filesystem::path>& also_remove = {});

// For a process the body forks: asks the kernel to SIGKILL the calling process when the
// thread that forked it ends, so a child outlives no bench even one killed outright. Call it
// in the child, between fork() and exec().
void die_with_parent();

}  // namespace qvrn::bench
