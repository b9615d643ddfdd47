// What a part worker does after a failed PUT: retry after a back-off, re-sign the URL, or
// give up; and how that failure reads in log lines and in the upload's failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/retry_backoff.hpp"
#include "upload/api/part_put.hpp"
#include "upload/upload_failure.hpp"

namespace qvrn {

// The failure message of a source that is only a placeholder of a cloud folder.
inline constexpr std::string_view EVICTED_MESSAGE =
    "evicted: the file is only in iCloud Drive (or another cloud folder), not on this Mac — "
    "download it in Finder (Download Now), then try again";

// Attempts after which a retryable failure is final.
inline constexpr std::uint32_t MAX_PART_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds RETRY_BASE_DELAY{500};
// A part's retries: the waits after attempts 1 to 5 lie in [250 ms, 500 ms), [0.5 s, 1 s),
// [1 s, 2 s), [2 s, 4 s) and [4 s, 8 s), half of RETRY_BASE_DELAY × 2^(attempt − 1) and up.
inline constexpr RetryBackoff PART_RETRIES{MAX_PART_ATTEMPTS, RETRY_BASE_DELAY / 2};

enum class PartErrorAction { Retry, Resign, Fail };

// Network, 408, 429, 500, 502–504, 506–599 and 400 "RequestTimeout" retry; 403 re-signs;
// everything else (501, 505, other 4xx, a success without ETag, Local, Evicted, Changed,
// Cancelled) fails.
PartErrorAction classify_part_error(const PartError& error);

// The wait before the retry that follows `attempt` (from 1) of part n: `retries.delay`
// with the keyed hash of n × 256 + attempt as its random bits, so that parts and attempts
// spread apart. When no hash can be made (logged), the middle of the range.
std::chrono::nanoseconds retry_delay(std::uint32_t n, std::uint32_t attempt,
                                     const RetryBackoff& retries = PART_RETRIES);

// "312.5ms", "1.25s": seconds from one second up, milliseconds below, as many decimals as
// needed.
std::string delay_text(std::chrono::nanoseconds delay);

// The error's debug form: Status(503, "SlowDown"), Network("…"), Local("…"), Evicted,
// Cancelled.
std::string part_error_debug(const PartError& error);

// Status → "partRejected" "part {n}: HTTP {s} {code}"; Network → "network" "part {n}: {m}";
// Local → "sourceUnreadable" "part {n}: {m}"; Evicted → "sourceUnreadable" with the
// download-it-in-Finder message; Cancelled → "cancelled". All resumable.
UploadFailure failure_from_part_error(std::uint32_t n, const PartError& error);

}  // namespace qvrn
