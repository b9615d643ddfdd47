/*
 * Changes a job's RunStatus in place and returns the effect the caller must carry out. A pause
 * passes through Pausing until apply_pausing_check is told that nothing is in flight.
 */
#include "download/job/run_state.hpp"

namespace qvrn {

RunEffect apply_pause(RunStatus& status) {
  switch (status.state) {
    case RunState::Running:
      status = {RunState::Pausing, false};
      return RunEffect::BeganPausing;
    case RunState::Pausing:
      // A pause during pausing withdraws an earlier resume, so the last request wins.
      status.resume_after = false;
      return RunEffect::None;
    case RunState::Paused:
      return RunEffect::None;
  }
  return RunEffect::None;
}

RunEffect apply_resume(RunStatus& status) {
  switch (status.state) {
    case RunState::Paused:
      status = {RunState::Running, false};
      return RunEffect::Resumed;
    case RunState::Pausing:
      status.resume_after = true;
      return RunEffect::None;
    case RunState::Running:
      return RunEffect::None;
  }
  return RunEffect::None;
}

RunEffect apply_pausing_check(RunStatus& status, bool nothing_in_flight) {
  if (status.state != RunState::Pausing || !nothing_in_flight) return RunEffect::None;
  const bool resume = status.resume_after;
  // The flag is read first because this assignment clears it. With it set, Pausing goes straight
  // to Running and Paused is never reported.
  status = {resume ? RunState::Running : RunState::Paused, false};
  return resume ? RunEffect::Resumed : RunEffect::Paused;
}

std::string_view run_state_name(RunState state) {
  switch (state) {
    case RunState::Running:
      return "running";
    case RunState::Pausing:
      return "pausing";
    case RunState::Paused:
      return "paused";
  }
  return "running";
}

}  // namespace qvrn
