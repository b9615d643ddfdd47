// The pause and resume machine of one transfer (an upload, a download job) as a pure
// transition table. The owner keeps the state under its own lock and carries out the
// signal a transition returns.
//
//   state         Pause                         Resume                   Stopped
//   Running       Pausing{false}, StartPausing  stays                    stays, ignored
//   Pausing{r}    Pausing{false}                Pausing{true}            r ? Running, Restart
//                                                                          : Paused, Paused
//   Paused        stays                         Running, Restart         stays, ignored
//
// Stopped says that the transfer's work in flight has ended (an upload's run returned, a
// job has no file in flight); a pause waits for it, and a resume that came meanwhile turns
// it straight into a restart.
#pragma once

#include <string>
#include <string_view>

namespace qvrn {

struct ControlState {
  enum class Kind { Running, Pausing, Paused };
  Kind kind = Kind::Running;
  bool resume_after = false;  // Pausing only: run again once the work in flight has ended
  bool operator==(const ControlState&) const = default;
};

enum class ControlAction { Pause, Resume, Stopped };

// What a transition asks its owner to do: StartPausing (stop the work in flight), Paused
// (report the pause), Restart (run again).
enum class ControlSignal { None, StartPausing, Paused, Restart };

struct ControlStep {
  ControlState next;
  ControlSignal signal = ControlSignal::None;
  bool ignored = false;  // Stopped where nothing was pausing
};

ControlStep control_step(const ControlState& state, ControlAction action);

// "running", "pausing" or "paused".
std::string_view control_state_name(ControlState::Kind kind);

// "Pause", "Resume", "Stopped"; "Running", "Pausing { resume_after: true }", "Paused".
std::string debug_text(ControlAction action);
std::string debug_text(const ControlState& state);

}  // namespace qvrn
