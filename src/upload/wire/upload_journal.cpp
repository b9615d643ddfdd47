#include "upload/wire/upload_journal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "text/json_fields.hpp"
#include "upload/wire/upload_params.hpp"

namespace qvrn {
namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;
namespace fs = std::filesystem;

JournalError os_failure(int err) {
  return JournalError{err, os_error_text(err)};
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

std::expected<void, JournalError> ensure_folder(const fs::path& folder, FileSystem& files) {
  if (auto made = make_directories_durably(folder, 0777, files); !made)
    return std::unexpected(os_failure(made.error()));
  // Set only when it differs: a change of mode takes the folder's lock, which every
  // journal file's creation, rename and removal in it needs too, and a thousand uploads
  // writing at once would queue on it for nothing.
  if (auto st = files.stat(folder); st && (st->st_mode & 07777) == 0700) return {};
  if (auto owned = files.change_mode(folder, 0700); !owned)
    return std::unexpected(os_failure(owned.error()));
  return {};
}

}  // namespace

std::string header_text(const UploadHeader& h) {
  ordered out = ordered::object();
  out["journalVersion"] = h.journal_version;
  out["uploadId"] = h.upload_id;
  out["path"] = h.path;
  out["fileName"] = h.file_name;
  out["mimeType"] = optional_text(h.mime_type);
  out["size"] = h.size;
  out["modifiedMs"] = h.modified_ms;
  out["partBytes"] = h.part_bytes;
  out["partsTotal"] = h.parts_total;
  out["concurrency"] = h.concurrency;
  out["projectId"] = h.project_id;
  out["taskId"] = optional_text(h.task_id);
  out["folderId"] = optional_text(h.folder_id);
  out["apiOrigin"] = h.api_origin;
  out["serverFileId"] = optional_text(h.server_file_id);
  out["createdAtMs"] = h.created_at_ms;
  out["paused"] = h.paused;
  out["uploadSessionId"] = optional_text(h.upload_session_id);
  out["keepName"] = h.keep_name;
  out["userId"] = optional_text(h.user_id);
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::expected<UploadHeader, std::string> parse_header(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  try {
    const JsonFields r(value);
    UploadHeader h;
    h.journal_version = r.u32("journalVersion");
    h.upload_id = r.text("uploadId");
    h.path = r.text("path");
    h.file_name = r.text("fileName");
    h.mime_type = r.optional_text("mimeType");
    h.size = r.u64("size");
    h.modified_ms = r.u64("modifiedMs");
    h.part_bytes = r.u64("partBytes");
    h.parts_total = r.u32("partsTotal");
    h.concurrency = r.u64("concurrency");
    h.project_id = r.text("projectId");
    h.task_id = r.optional_text("taskId");
    h.folder_id = r.optional_text("folderId");
    h.api_origin = r.text("apiOrigin");
    h.server_file_id = r.optional_text("serverFileId");
    h.created_at_ms = r.u64("createdAtMs");
    h.paused = r.flag("paused");
    h.upload_session_id = r.optional_text("uploadSessionId");
    h.keep_name = r.flag("keepName");
    h.user_id = r.optional_text("userId");
    return h;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string part_line_text(std::uint32_t n, const std::string& etag) {
  ordered line = ordered::object();
  line["n"] = n;
  line["etag"] = etag;
  return line.dump(-1, ' ', false, ordered::error_handler_t::replace) + "\n";
}

namespace {

// Truncates the open part file to nothing and flushes that, when it holds anything.
std::expected<void, JournalError> empty_part_file(int fd, const std::string& id,
                                                  FileSystem& files) {
  auto st = files.fstat(fd);
  if (!st) return std::unexpected(os_failure(st.error()));
  if (st->st_size == 0) return {};
  if (auto cut = files.truncate(fd, 0); !cut) return std::unexpected(os_failure(cut.error()));
  // Flushed before the header names the file again: a power cut must not bring the old
  // lines back under the new header.
  if (auto synced = files.sync_barrier(fd); !synced)
    return std::unexpected(os_failure(synced.error()));
  log_line("journal " + id + ": emptied a part file left without its header");
  return {};
}

std::expected<void, JournalError> write_header_file(const fs::path& folder,
                                                    const UploadHeader& header, FileSystem& files,
                                                    bool first) {
  if (auto made = ensure_folder(folder, files); !made) return made;
  // The part file is made here, empty, so that the folder flush below makes its name durable
  // before any part is appended: parts sent side by side append at once, and one whose line
  // went into a file whose name a power cut could still take would be counted, then lost.
  auto parts = files.open(folder / (header.upload_id + ".parts"), O_WRONLY | O_CREAT, 0666);
  if (!parts) return std::unexpected(os_failure(parts.error()));
  std::expected<void, JournalError> emptied;
  if (first) emptied = empty_part_file(*parts, header.upload_id, files);
  files.close(*parts);
  if (!emptied) return emptied;
  // The rename is flushed with its folder: parts recorded after it belong to the
  // serverFileId it holds, and a lost rename would leave them under an older header.
  auto written =
      replace_file_durably(folder / (header.upload_id + ".json"),
                           folder / (header.upload_id + ".json.tmp"), header_text(header), files);
  if (!written) return std::unexpected(os_failure(written.error()));
  return {};
}

}  // namespace

std::expected<void, JournalError> write_header(const fs::path& folder, const UploadHeader& header,
                                               FileSystem& files) {
  return write_header_file(folder, header, files, false);
}

std::expected<void, JournalError> write_new_header(const fs::path& folder,
                                                   const UploadHeader& header, FileSystem& files) {
  return write_header_file(folder, header, files, true);
}

bool upload_id_in_use(const fs::path& folder, const std::string& id, FileSystem& files) {
  for (const char* suffix : {".json", ".parts"}) {
    auto found = files.stat(folder / (id + suffix));
    if (found || found.error() != ENOENT) return true;
  }
  return false;
}

std::expected<void, JournalError> append_part_line(const fs::path& folder, const std::string& id,
                                                   std::uint32_t n, const std::string& etag,
                                                   FileSystem& files) {
  if (auto made = ensure_folder(folder, files); !made) return made;
  const fs::path path = folder / (id + ".parts");
  // write_header made the file; it is made here only when something removed it since, and
  // then its name is flushed before the part counts.
  bool created = false;
  auto fd = files.open(path, O_WRONLY | O_APPEND, 0666);
  if (!fd && fd.error() == ENOENT) {
    fd = files.open(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
    created = true;
  }
  if (!fd) return std::unexpected(os_failure(fd.error()));
  // One write call, so concurrent appends never interleave within a line.
  const std::string line = part_line_text(n, etag);
  std::expected<void, JournalError> result;
  const auto written = files.write(*fd, line);
  if (!written || *written != line.size()) {
    result = std::unexpected(os_failure(written ? EIO : written.error()));
  } else if (auto synced = files.sync_barrier(*fd); !synced) {
    result = std::unexpected(os_failure(synced.error()));
  }
  files.close(*fd);
  // A part file that a power cut could take away again with its name would take every
  // part recorded in it along.
  if (result && created) {
    if (auto synced = files.sync_directory(folder); !synced)
      result = std::unexpected(os_failure(synced.error()));
  }
  return result;
}

std::expected<UploadHeader, JournalError> read_journal_header(const std::string& id,
                                                              std::string_view bytes) {
  auto header = parse_header(bytes);
  if (!header) return std::unexpected(JournalError{0, "header " + id + ": " + header.error()});
  if (header->journal_version != JOURNAL_VERSION || header->upload_id != id) {
    return std::unexpected(JournalError{0, "header " + id + ": unsupported or mismatched"});
  }
  return std::move(*header);
}

std::map<std::uint32_t, std::string> read_part_lines(const std::string& id,
                                                     std::uint32_t parts_total,
                                                     std::string_view bytes) {
  std::map<std::uint32_t, std::string> parts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view piece = bytes.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const json line = json::parse(piece, nullptr, /*allow_exceptions=*/false);
    std::optional<std::uint32_t> n;
    std::optional<std::string> etag;
    std::string problem;
    if (line.is_discarded() || !line.is_object()) {
      problem = "not a JSON object";
    } else {
      try {
        const JsonFields r(line);
        n = r.u32("n");
        etag = r.text("etag");
      } catch (const std::exception& e) {
        problem = e.what();
      }
    }
    if (!problem.empty()) {
      log_line("journal " + id + ": skipping a torn part line: " + problem);
      continue;
    }
    if (*n < 1 || *n > parts_total || etag->empty()) {
      log_line("journal " + id + ": ignoring out-of-range part " + std::to_string(*n));
      continue;
    }
    parts[*n] = std::move(*etag);
  }
  return parts;
}

std::expected<std::optional<UploadJournal>, JournalError> load_upload_journal(
    const fs::path& folder, const std::string& id, FileSystem& files) {
  auto header_bytes = read_whole_file(folder / (id + ".json"), files);
  if (!header_bytes) return std::unexpected(os_failure(header_bytes.error()));
  if (!*header_bytes) return std::nullopt;
  auto header = read_journal_header(id, **header_bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  UploadJournal journal{std::move(*header), {}};

  auto part_bytes = read_whole_file(folder / (id + ".parts"), files);
  if (!part_bytes) return std::unexpected(os_failure(part_bytes.error()));
  if (*part_bytes) journal.parts = read_part_lines(id, journal.header.parts_total, **part_bytes);
  return journal;
}

std::vector<std::string> list_upload_journals(const fs::path& folder, FileSystem& files) {
  std::vector<std::string> ids;
  auto listing = files.list_directory(folder);
  if (!listing) {
    if (listing.error() != ENOENT)
      log_line("cannot list upload journal: " + os_error_text(listing.error()));
    return ids;
  }
  for (const std::string& name : listing->names) {
    if (!name.ends_with(".json")) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
    if (is_upload_id(stem)) ids.emplace_back(stem);
  }
  if (listing->entry_error)
    log_line("upload journal entry unreadable: " + os_error_text(*listing->entry_error));
  std::ranges::sort(ids);
  return ids;
}

std::expected<void, JournalError> remove_upload_journal(const fs::path& folder,
                                                        const std::string& id, FileSystem& files) {
  // The header goes first: a crash between the two leaves a part file alone, which is never
  // listed or loaded, where a header alone would read as an upload with nothing sent.
  bool removed = false;
  for (const char* suffix : {".json", ".parts"}) {
    auto gone = files.remove(folder / (id + suffix));
    if (!gone && gone.error() != ENOENT) return std::unexpected(os_failure(gone.error()));
    removed = removed || gone.has_value();
  }
  // A removal that a power cut undid would bring back an upload that already ended.
  if (removed) {
    if (auto synced = files.sync_directory(folder); !synced)
      return std::unexpected(os_failure(synced.error()));
  }
  return {};
}

}  // namespace qvrn
