// The run state of a download job (running, pausing, paused) as a pure transition
// table. The caller holds the job's run-state lock and carries out the effect.
#pragma once

#include <string_view>

namespace qvrn {

enum class RunState { Running, Pausing, Paused };

struct RunStatus {
  RunState state = RunState::Running;
  bool resume_after = false;  // pausing: go straight back to running once the fetches stop
};

// What a transition asks the job to do.
enum class RunEffect {
  None,
  BeganPausing,  // log "pausing", set stop, wake all threads, send "pausing", run the check
  Paused,        // log "paused", send "paused"
  Resumed,       // log "resumed", clear stop unless cancelled, wake all, send "running"
};

// running → pausing; pausing → pausing without resume-after; paused stays.
RunEffect apply_pause(RunStatus& status);
// paused → running; pausing → pausing with resume-after; running stays.
RunEffect apply_resume(RunStatus& status);
// pausing with no file in flight → paused, or running when resume-after was set.
RunEffect apply_pausing_check(RunStatus& status, bool nothing_in_flight);

// "running", "pausing" or "paused".
std::string_view run_state_name(RunState state);

}  // namespace qvrn
