// The pause and resume state machine of one upload.
//
//   state                      Pause                      Resume                    Stopped
//   Running                    Pausing{false}, pausing    stays                     stays, logged
//   Pausing{r}                 Pausing{false}             Pausing{true}             r ? Running,
//   restart
//                                                                                     : Paused,
//                                                                                     paused
//   Paused                     stays                      Running, restart          stays, logged
#pragma once

#include <string>

#include "upload/live_upload.hpp"

namespace qvrn {

enum class ControlAction { Pause, Resume, Stopped };
enum class ControlSignal { None, StartPausing, Paused, Restart };

struct ControlStep {
  ControlState next;
  ControlSignal signal = ControlSignal::None;
  bool ignored = false;  // Stopped where no run was stopping
};

// One transition; pure.
ControlStep control_step(const ControlState& state, ControlAction action);

// "Pause", "Resume", "Stopped"; "Running", "Pausing { resume_after: true }", "Paused".
std::string debug_text(ControlAction action);
std::string debug_text(const ControlState& state);

// One transition under the control state's lock. An ignored action is logged as
// "upload {id}: {action} ignored in state {state}".
ControlSignal apply(LiveUpload& shared, ControlAction action);

}  // namespace qvrn
