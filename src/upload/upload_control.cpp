/*
 * Computes and stores an upload's next control state within one with_control call, returning the
 * signal the caller must act on.
 */
#include "upload/upload_control.hpp"

#include <string>

#include "log/log.hpp"

namespace qvrn {

ControlSignal apply(UploadShared& shared, ControlAction action) {
  return shared.with_control([&](ControlState& state) {
    const ControlStep step = control_step(state, action);
    // Logged before the assignment, while state still holds the old value.
    if (step.ignored) {
      log_line("upload " + shared.upload_id + ": " + debug_text(action) + " ignored in state " +
               debug_text(state));
    }
    state = step.next;
    return step.signal;
  });
}

}  // namespace qvrn
