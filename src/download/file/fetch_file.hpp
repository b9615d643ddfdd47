// Fetching one file of a download job into its place: chunked ranged GETs over several
// connections into a preallocated partial file beside the target, journalled chunk by
// chunk, resumed after a probe, restarted (once) when the object changes, retried with
// back-off, parked while the network is down, and finished with a length check and the
// quarantine mark, then committed (flushed and moved into place, file_commit.hpp): by the
// fetch itself, or, when the job takes written files over, together with other files of the
// job. Blocking; runs on a job's worker thread.
//
// The target's folder may hold anything another process put there. Every file beside the
// target is reached by its name in the open folder, never through a symbolic link. A
// regular file {name}.qvpart with one link is taken for the agent's own leftover: resumed
// when a valid journal names it, replaced otherwise. Anything else under that name is
// removed (a link, never what it names) and a new partial file created exclusively. The
// file moved into place is the one written: its name must still lead to the written file
// before the move and after it, or the file fails as replaced.
//
// The fetch itself is a Fetcher (fetcher.hpp), internal to download/file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "download/file/connection_permits.hpp"
#include "download/file/fetch_outcome.hpp"
#include "download/file/file_commit.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/download_request.hpp"
#include "http/http_client.hpp"
#include "platform/file_system.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "transfer/connectivity.hpp"
#include "transfer/retry_backoff.hpp"

namespace qvrn {

inline constexpr int MAX_FETCH_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{250};
// A request's retries: the waits after attempts 1 to 5 lie in [250 ms, 500 ms),
// [0.5 s, 1 s), [1 s, 2 s), [2 s, 4 s) and [4 s, 8 s).
inline constexpr RetryBackoff FETCH_RETRIES{MAX_FETCH_ATTEMPTS, FIRST_RETRY_PAUSE};
// How often a file of several chunks looks for connections its job's other files freed,
// and a file whose connections may stall (STALL_TIME) looks for one that did.
inline constexpr std::chrono::milliseconds GROW_LOOK{50};
// A file of one chunk whose job lends connections is watched for a stalled connection
// from this size on; a smaller one runs on its fetch's own thread, unwatched.
inline constexpr std::uint64_t WATCHED_CHUNK_BYTES = 1024 * 1024;
// A connection gathers the bytes it receives and writes them in runs of at most this
// many, each ending on a multiple of it in the file (chunks start on such multiples).
// 256 KiB keeps the writes of a file 16 times fewer than one per received piece, while 64
// connections at once (4 jobs of 16) hold no more than 16 MiB.
inline constexpr std::uint64_t WRITE_RUN_BYTES = 256 * 1024;
// A received piece at least this large, arriving while nothing is gathered, is written as
// it is: gathering it first would copy every byte once more for no fewer writes. (The
// libcurl of Debian 12 hands over at most 16 KiB a piece, over plain HTTP as over TLS, so
// there every piece gathers.)
inline constexpr std::size_t DIRECT_WRITE_BYTES = 64 * 1024;
// What the job lends one fetch.
struct FetchContext {
  const HttpClient& client;
  BandwidthLimiter& limiter;
  Connectivity& network;
  ConnectionPermits& permits;
  // The job's stop (pause, cancel): a request ends the fetch's every wait and exchange at
  // once, and the fetch ends Cancelled.
  std::stop_token stop;
  // Bytes of this file in hand: on disk, or received and about to be written.
  std::atomic<std::uint64_t>& progress;
  unsigned connections = 1;
  bool overwrite = false;
  // Where the partial file, its journal and the target are written; it outlives the call.
  FileSystem* files = &real_file_system();
  // A descriptor of the target's folder in `files`, checked by the caller
  // (DownloadFolder::open_target); every file beside the target is reached through it by
  // name. -1: the fetch opens the target's parent folder itself, trusting its path.
  int folder = -1;
  // Without overwrite, a file never replaces one that took its target's name while it was
  // fetched: it takes the name this gives instead (the next clash name, claimed for it),
  // and tries again. Unset or nullopt: the file fails with renameFailed.
  std::function<std::optional<std::string>()> next_free_name;
  // Takes a written file over to commit it with others, waiting while the files it holds
  // leave no room; the fetch then ends Committing. Until it returns, the connection that
  // brought the file's last bytes stays taken: those bytes are in no journal. Unset: the
  // fetch commits the file itself, and holds that connection until the file is in place.
  std::function<void(WrittenFile&&)> hand_over;
  // When given, a fetch that ends Cancelled or Failed puts here, by identity, the files
  // beside the target that it wrote or took over and left there: the partial file, the
  // journal and its spare.
  std::vector<FileIdentity>* left_behind = nullptr;
  // The connection threads of a file of several chunks, when the job shares its connections
  // between its files: the caller's worker provides one, and each further thread first
  // borrows one (false: none is free now) and returns it when it ends, so a file grows into
  // the connections other files leave free and gives them back as its chunks run out. Unset:
  // min(chunks, connections) threads start at once.
  std::function<bool()> borrow_connection;
  std::function<void()> return_connection;
};

FetchOutcome fetch_file(const FileSpec& file, const std::filesystem::path& target,
                        const FetchContext& context);

// The header value trimmed; nullopt when empty, weak ("W/…") or longer than MAX_ETAG_BYTES.
std::optional<std::string> strong_etag(const std::optional<std::string>& header);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};
// "bytes {first}-{last}/{total}", or nullopt.
std::optional<ContentRange> parse_content_range(std::string_view header);

// "0081;{seconds since 1970 in lower-case hex};Quorvelle;"
std::string quarantine_value(std::int64_t unix_seconds);

}  // namespace qvrn
