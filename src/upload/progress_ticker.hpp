// uploadProgress events of one upload.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "upload/upload_shared.hpp"

namespace qvrn {

inline constexpr std::chrono::milliseconds PROGRESS_TICK{250};

// {"bytesDone", "bytesTotal", "partsDone", "partsTotal", "uploadId"}
nlohmann::json progress_data(const std::string& upload_id, const ProgressSnapshot& snapshot);

// Emits uploadProgress with the current snapshot.
void emit_progress(const UploadShared& shared);

// Until `finished` is set: every PROGRESS_TICK, emits uploadProgress on the first pass and
// then whenever bytesDone or partsDone changed. A stop notification cuts the sleep short,
// so the ticker ends promptly once the task sets `finished` and wakes the waiters. The
// task emits one last event itself after the ticker has ended.
asio::awaitable<void> progress_ticker(std::shared_ptr<UploadShared> shared);

}  // namespace qvrn
