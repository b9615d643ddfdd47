// The on-disk record of one upload: a header ({id}.json, replaced whole through
// {id}.json.tmp and a rename) and an append-only part file ({id}.parts, one
// {"n":…,"etag":…} line per part the object store accepted). Blocking file operations,
// none of which waits on what another process put in the folder. Two header writes of one
// upload must not overlap.
//
// What a call has written survives a power cut once it returns: the folder is created
// durably, a header write flushes the header and then the folder, an append flushes its
// line (and the folder, when the append created the part file), and a removal flushes the
// folder. Every operation goes through `files`, the operating system's by default.
//
// The journal folder may hold anything another process put there. Its files are reached
// only by their names through a descriptor of the folder, once that descriptor is checked
// to be the folder its path names (not one reached through a link at its own name: ELOOP).
// No link there is followed and no open waits on a FIFO; a file is read or written only when
// its open descriptor shows a regular file with one link, and read only when it is no larger
// than the agent can write it (MAX_HEADER_BYTES, max_part_file_bytes); anything else makes
// the journal unreadable and is left as it is. A temporary header is created exclusively,
// after whatever had its name was removed (a link itself, never what it names).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/upload_params.hpp"

namespace qvrn {

inline constexpr std::uint32_t JOURNAL_VERSION = 1;

// The longest ETag a part line records; put_part takes a longer one for none.
inline constexpr std::size_t MAX_PART_ETAG_BYTES = 1024;
// The length a header is sized for in each member that the session or the service gives
// (apiOrigin, userId, serverFileId, the service's fileName); only the whole header's length
// is enforced.
inline constexpr std::size_t MAX_GIVEN_MEMBER_BYTES = 4096;
// Every character of a member written as a six-byte escape, the worst JSON makes of one.
inline constexpr std::size_t MAX_ESCAPED_CHAR_BYTES = 6;

// The largest header text the agent writes: the numbers at 20 digits, the path, the MIME type
// and the upload session id at their parameter limits, the UUIDs and the upload id at their
// lengths, the file name (a client's, at most 255 characters before NFC, or the service's)
// and the given members at MAX_GIVEN_MEMBER_BYTES, every character escaped. write_header
// refuses a larger header (whatever its members' lengths), and a larger header file is
// corrupt and never read.
inline constexpr std::size_t MAX_HEADER_BYTES =
    sizeof(R"({"journalVersion":,"uploadId":"","path":"","fileName":"","mimeType":"",)"
           R"("size":,"modifiedMs":,"partBytes":,"partsTotal":,"concurrency":,"projectId":"",)"
           R"("taskId":"","folderId":"","apiOrigin":"","serverFileId":"","createdAtMs":,)"
           R"("paused":false,"uploadSessionId":"","keepName":false,"userId":""})") -
    1 + 7 * 20 + MAX_UPLOAD_ID_CHARS + 3 * 36 + MAX_UPLOAD_SESSION_ID_CHARS +
    MAX_ESCAPED_CHAR_BYTES *
        (MAX_UPLOAD_PATH_CHARS + MAX_MIME_TYPE_CHARS + 4 * MAX_GIVEN_MEMBER_BYTES);
// The longest part line: a 10-digit part number and the longest ETag, every byte escaped.
inline constexpr std::size_t MAX_PART_LINE_BYTES =
    sizeof("{\"n\":,\"etag\":\"\"}\n") - 1 + 10 + MAX_ESCAPED_CHAR_BYTES * MAX_PART_ETAG_BYTES;
// The largest part file of an upload of `parts_total` parts: one line per planned part (of
// at most MAX_PARTS) at its longest. A larger part file is corrupt and never read.
constexpr std::uint64_t max_part_file_bytes(std::uint32_t parts_total) {
  return std::min<std::uint64_t>(parts_total, MAX_PARTS) * MAX_PART_LINE_BYTES;
}

struct UploadHeader {
  std::uint32_t journal_version = JOURNAL_VERSION;
  std::string upload_id;
  std::string path;
  std::string file_name;
  std::optional<std::string> mime_type;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::uint64_t part_bytes = 0;
  std::uint32_t parts_total = 0;
  std::uint64_t concurrency = 0;
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> folder_id;
  std::string api_origin;
  std::optional<std::string> server_file_id;
  std::uint64_t created_at_ms = 0;
  bool paused = false;
  std::optional<std::string> upload_session_id;
  bool keep_name = false;
  std::optional<std::string> user_id;
  bool operator==(const UploadHeader&) const = default;
};

struct UploadJournal {
  UploadHeader header;
  std::map<std::uint32_t, std::string> parts;  // part number (1..partsTotal) -> ETag
};

// A failure: the operating system's errno (0 when the error is "invalid data", as it is for a
// file that is too large or not a regular file with one link) and text.
struct JournalError {
  int os_error = 0;
  std::string message;
};

// The header as written: compact JSON, members in their fixed order, no newline.
std::string header_text(const UploadHeader& header);
// Parses a header in any member order; the error names what is missing or mistyped.
std::expected<UploadHeader, std::string> parse_header(std::string_view text);
// {"n":…,"etag":…} plus "\n".
std::string part_line_text(std::uint32_t n, const std::string& etag);

// Replaces `{id}.json` durably (temporary file, barrier, rename, folder flush) and makes sure
// `{id}.parts` exists under the same folder flush, so that parts appended side by side never
// land in a file whose name is not yet durable. A header text over MAX_HEADER_BYTES is
// refused ("header {id}: {n} bytes, more than any journal holds").
std::expected<void, JournalError> write_header(const std::filesystem::path& folder,
                                               const UploadHeader& header,
                                               FileSystem& files = real_file_system());
// The first header of a new upload: as write_header, but a part file already under its id
// (what a removal cut short between its two deletions leaves) is emptied and flushed first,
// so that the new upload never counts another upload's parts.
std::expected<void, JournalError> write_new_header(const std::filesystem::path& folder,
                                                   const UploadHeader& header,
                                                   FileSystem& files = real_file_system());
// Whether `id` is taken in the folder: its header or its part file exists, or either cannot
// be examined.
bool upload_id_in_use(const std::filesystem::path& folder, const std::string& id,
                      FileSystem& files = real_file_system());
// One line and a barrier; the part counts once this returns. An ETag over
// MAX_PART_ETAG_BYTES is refused.
std::expected<void, JournalError> append_part_line(const std::filesystem::path& folder,
                                                   const std::string& id, std::uint32_t n,
                                                   const std::string& etag,
                                                   FileSystem& files = real_file_system());
// The checks of loading on bytes already read. The header must parse and name `id` and
// journal version 1 ("header {id}: …" otherwise).
std::expected<UploadHeader, JournalError> read_journal_header(const std::string& id,
                                                              std::string_view bytes);
// The part file's lines: empty lines skipped, a torn line or a part outside 1..parts_total
// or without an ETag logged and skipped, a later line for the same part replacing an
// earlier one.
std::map<std::uint32_t, std::string> read_part_lines(const std::string& id,
                                                     std::uint32_t parts_total,
                                                     std::string_view bytes);
// nullopt when {id}.json does not exist.
std::expected<std::optional<UploadJournal>, JournalError> load_upload_journal(
    const std::filesystem::path& folder, const std::string& id,
    FileSystem& files = real_file_system());
// Ids with a header file, sorted by bytes. Problems are logged and give fewer ids.
std::vector<std::string> list_upload_journals(const std::filesystem::path& folder,
                                              FileSystem& files = real_file_system());
// Deletes the header, then the part file; when the header cannot be deleted, the part file
// stays too, so that no header is ever left without the parts it recorded. The folder is
// flushed once something was removed.
std::expected<void, JournalError> remove_upload_journal(const std::filesystem::path& folder,
                                                        const std::string& id,
                                                        FileSystem& files = real_file_system());

}  // namespace qvrn
