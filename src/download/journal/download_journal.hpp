// The journal beside a partial download ({name}.qvpart.json): which fixed-size chunks of
// {name}.qvpart are written and flushed, for which object and plan. Every file call goes
// through `files`, the operating system's by default.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/file_system.hpp"

namespace qvrn {

inline constexpr std::uint64_t DOWNLOAD_JOURNAL_VERSION = 1;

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

// nullopt when missing (silently) or unreadable or corrupt (with a log line).
std::optional<DownloadJournal> load_journal(const std::filesystem::path& path,
                                            FileSystem& files = real_file_system());
// Writes {path}.tmp, flushes it with sync_barrier, renames it over `path` and flushes the
// folder: once it returns, the journal survives a power cut. The error is an errno value.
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

// Unlinks the partial file, then the journal; failures other than "missing" are logged.
void remove_partial_and_journal(const std::filesystem::path& target, const std::string& file_id,
                                FileSystem& files = real_file_system());
// Unlinks the journal alone, logging like the above.
void remove_journal(const std::filesystem::path& target, const std::string& file_id,
                    FileSystem& files = real_file_system());

}  // namespace qvrn
