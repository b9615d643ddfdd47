// The journal beside a partial download ({name}.qvpart.json): which fixed-size chunks of
// {name}.qvpart are written and flushed, for which object and plan. Every file call goes
// through `files`, the operating system's by default.
//
// The folder beside a target may hold anything another process put there. The calls that
// take `folder` (an open descriptor of the target's folder) reach the files only by their
// names in it: a journal is read only when it is a regular file no larger than any journal
// can be, a temporary journal is always a file a save of this fetch created (see
// JournalFiles), and nothing there is ever followed through a symbolic link. The calls on
// paths open the path's folder first and do the same.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "download/plan/chunk_plan.hpp"
#include "download/plan/download_request.hpp"
#include "platform/file_system.hpp"

namespace qvrn {

inline constexpr std::uint64_t DOWNLOAD_JOURNAL_VERSION = 1;

// The longest ETag a journal records; the fetcher treats a longer one as none, like a weak
// one, so its download works but cannot be resumed.
inline constexpr std::size_t MAX_ETAG_BYTES = 1024;

// The largest journal text the agent can write: both numbers at 20 digits, the ETag and
// the content version at their longest with every byte escaped as \u00XX, and the done
// chunks of a 4096-chunk plan as 2048 one-chunk ranges of 4-digit indices. A journal file
// larger than this is corrupt and never read.
inline constexpr std::size_t MAX_JOURNAL_BYTES =
    sizeof(R"({"v":1,"size":,"chunkSize":,"etag":,"contentVersion":,"done":[]})") - 1 + 2 * 20 +
    (2 + 6 * MAX_ETAG_BYTES) + (2 + 6 * MAX_CONTENT_VERSION_BYTES) +
    (MAX_CHUNKS / 2) * (sizeof("[4095,4095],") - 1) - 1;

struct DownloadJournal {
  std::uint64_t v = DOWNLOAD_JOURNAL_VERSION;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::optional<std::string> etag;  // strong ETag as received, quotes included
  std::optional<std::string> content_version;
  std::set<std::uint32_t> done;  // chunk indices
  bool operator==(const DownloadJournal&) const = default;
};

std::filesystem::path partial_path(const std::filesystem::path& target);  // {target}.qvpart
std::filesystem::path journal_path(const std::filesystem::path& target);  // {target}.qvpart.json

// {"v":…,"size":…,"chunkSize":…,"etag":…,"contentVersion":…,"done":[[first,last],…]} with
// the done chunks as maximal ascending ranges.
std::string journal_text(const DownloadJournal& journal);
// Keys in any order; a duplicated key, a missing required key or a wrong type is an error.
std::expected<DownloadJournal, std::string> parse_journal(std::string_view text);

// A file by its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// nullopt when missing (silently) or unreadable or corrupt (with a log line). Anything but
// a regular file (a symbolic link, a FIFO, a device, a folder) is unreadable and is not
// read; a file larger than MAX_JOURNAL_BYTES is corrupt and is not read either. A regular
// file that was read has its identity put in `identity`, when given.
std::optional<DownloadJournal> load_journal(int folder, const std::filesystem::path& path,
                                            FileSystem& files = real_file_system(),
                                            FileIdentity* identity = nullptr);
std::optional<DownloadJournal> load_journal(const std::filesystem::path& path,
                                            FileSystem& files = real_file_system());

// What one fetch's journal saves know of the two files they take turns with: the one the
// last save put under the journal's name, and the one it swapped out to the temporary
// name (the journal before it). The next save rewrites that spare instead of creating a
// file, so a fetch keeps to two files however many chunks it records: on a volume such as
// ext4 without a journal, every file created scans the inodes freed in the last seconds,
// which a new journal file for every chunk of a large file would add up to.
struct JournalFiles {
  std::optional<FileIdentity> journal;
  std::optional<FileIdentity> spare;
};

// Writes the journal under {path}.tmp and flushes it with sync_barrier, puts it under
// `path` and flushes the folder: once it returns, the journal survives a power cut. The
// temporary name holds the spare that `known` names when it is still that very file, a
// regular file with one link: the spare is emptied and written. Anything else there is
// removed and the file created exclusively. When `known` says the journal's name holds
// this fetch's last journal, the two names are swapped, and that journal becomes the next
// save's spare; otherwise (and on a volume that cannot swap names) the file is renamed over
// `path`. `known` is brought up to date. The error is an errno value.
std::expected<void, int> save_journal(int folder, const std::filesystem::path& path,
                                      const DownloadJournal& journal, JournalFiles& known,
                                      FileSystem& files = real_file_system());
// As above for a fetch that made no save before.
std::expected<void, int> save_journal(int folder, const std::filesystem::path& path,
                                      const DownloadJournal& journal,
                                      FileSystem& files = real_file_system());
std::expected<void, int> save_journal(const std::filesystem::path& path,
                                      const DownloadJournal& journal,
                                      FileSystem& files = real_file_system());

struct ResumePlan {
  std::string etag;
  std::set<std::uint32_t> done;
};
// Resume when the journal matches the request's size, chunk size and content version, the
// partial file has the full length, an ETag was recorded and at least one chunk is done
// (and none beyond the last); otherwise nullopt (start fresh).
std::optional<ResumePlan> check_resume(const std::optional<DownloadJournal>& journal,
                                       std::optional<std::uint64_t> partial_length,
                                       std::uint64_t size, std::uint64_t chunk_size,
                                       const std::optional<std::string>& content_version);

// Unlink the names beside `target` in its open folder (a link is removed, never what it
// names); failures other than "missing" are logged. The journal goes after its temporary
// name, which may hold the spare of JournalFiles. The partial file, then the journal:
void remove_partial_and_journal(int folder, const std::filesystem::path& target,
                                const std::string& file_id, FileSystem& files);
// the partial file alone:
void remove_partial(int folder, const std::filesystem::path& target, const std::string& file_id,
                    FileSystem& files);
// the journal alone.
void remove_journal(int folder, const std::filesystem::path& target, const std::string& file_id,
                    FileSystem& files);

}  // namespace qvrn
