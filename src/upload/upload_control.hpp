// The pause and resume machine applied to one upload.
#pragma once

#include "transfer/pause_control.hpp"
#include "upload/upload_shared.hpp"

namespace qvrn {

// One transition under the control state's lock. An ignored action is logged as
// "upload {id}: {action} ignored in state {state}".
ControlSignal apply(UploadShared& shared, ControlAction action);

}  // namespace qvrn
