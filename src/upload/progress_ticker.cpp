/*
 * Turns snapshots of the shared upload state into events, either once on request or from a
 * coroutine that polls until the upload is finished.
 */
#include "upload/progress_ticker.hpp"

#include <optional>

#include "async/sleep.hpp"

namespace qvrn {

nlohmann::json progress_data(const std::string& upload_id, const ProgressSnapshot& snapshot) {
  // nlohmann::json turns a list of pairs that each start with a string into an object, not an
  // array.
  return {{"bytesDone", snapshot.bytes_done},
          {"bytesTotal", snapshot.bytes_total},
          {"partsDone", snapshot.parts_done},
          {"partsTotal", snapshot.parts_total},
          {"uploadId", upload_id}};
}

void emit_progress(const UploadShared& shared) {
  shared.events.emit("uploadProgress", progress_data(shared.upload_id, shared.progress_snapshot()));
}

asio::awaitable<void> progress_ticker(std::shared_ptr<UploadShared> shared) {
  std::optional<ProgressSnapshot> last;
  while (!shared->finished.load()) {
    const ProgressSnapshot now = shared->progress_snapshot();
    if (!last || now.bytes_done != last->bytes_done || now.parts_done != last->parts_done) {
      shared->events.emit("uploadProgress", progress_data(shared->upload_id, now));
      // Replaced only after an emit, so each comparison is with what listeners last received.
      last = now;
    }
    co_await sleep_or_notify(PROGRESS_TICK, shared->stop_notification);
  }
}

}  // namespace qvrn
