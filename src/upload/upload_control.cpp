#include "upload/upload_control.hpp"

#include "log/log.hpp"

namespace qvrn {

ControlStep control_step(const ControlState& state, ControlAction action) {
  using Kind = ControlState::Kind;
  const ControlState running{Kind::Running, false};
  switch (state.kind) {
    case Kind::Running:
      if (action == ControlAction::Pause) {
        return {{Kind::Pausing, false}, ControlSignal::StartPausing};
      }
      return {running, ControlSignal::None, action == ControlAction::Stopped};
    case Kind::Pausing:
      if (action == ControlAction::Pause) return {{Kind::Pausing, false}};
      if (action == ControlAction::Resume) return {{Kind::Pausing, true}};
      if (state.resume_after) return {running, ControlSignal::Restart};
      return {{Kind::Paused, false}, ControlSignal::Paused};
    case Kind::Paused:
      if (action == ControlAction::Resume) return {running, ControlSignal::Restart};
      return {{Kind::Paused, false}, ControlSignal::None, action == ControlAction::Stopped};
  }
  return {state};
}

std::string debug_text(ControlAction action) {
  switch (action) {
    case ControlAction::Pause:
      return "Pause";
    case ControlAction::Resume:
      return "Resume";
    case ControlAction::Stopped:
      return "Stopped";
  }
  return "Stopped";
}

std::string debug_text(const ControlState& state) {
  switch (state.kind) {
    case ControlState::Kind::Running:
      return "Running";
    case ControlState::Kind::Pausing:
      return std::string("Pausing { resume_after: ") + (state.resume_after ? "true" : "false") +
             " }";
    case ControlState::Kind::Paused:
      return "Paused";
  }
  return "Running";
}

ControlSignal apply(LiveUpload& shared, ControlAction action) {
  return shared.with_control([&](ControlState& state) {
    const ControlStep step = control_step(state, action);
    if (step.ignored) {
      log_line("upload " + shared.upload_id + ": " + debug_text(action) + " ignored in state " +
               debug_text(state));
    }
    state = step.next;
    return step.signal;
  });
}

}  // namespace qvrn
