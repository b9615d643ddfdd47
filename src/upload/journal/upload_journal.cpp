#include "upload/journal/upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "text/json_fields.hpp"
#include "upload/upload_params.hpp"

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

// What an open or a check found under a journal name that the agent did not put there.
JournalError not_its_file(const std::string& name) {
  return JournalError{0, name + ": not a regular file with one link"};
}

JournalError too_large(const std::string& name, std::uint64_t bytes) {
  return JournalError{0,
                      name + ": " + std::to_string(bytes) + " bytes, more than any journal holds"};
}

// The failure of an open of `name`: what a link (ELOOP), a FIFO without a reader or a socket
// (ENXIO) or a folder opened for writing (EISDIR) gives is the planted-file error.
JournalError open_failure(const std::string& name, int err) {
  if (err == ELOOP || err == ENXIO || err == EISDIR) return not_its_file(name);
  return os_failure(err);
}

// The journal folder, for the calls on names in it: the folder its path names, not one that
// a link at its own name leads to (ELOOP). ENOENT when it does not exist.
std::expected<ScopedDescriptor, int> open_journal_folder(const fs::path& folder,
                                                         FileSystem& files) {
  fs::path named = folder.lexically_normal();
  if (named.filename().empty() && named.has_parent_path()) named = named.parent_path();
  auto opened = ScopedDescriptor::open_folder(files, named);
  if (!opened) return std::unexpected(opened.error());
  auto seen = files.fstat(opened->fd());
  if (!seen) return std::unexpected(seen.error());
  // Checked after the open: whatever takes the name later, the descriptor stays this folder.
  auto parent = ScopedDescriptor::open_folder(
      files, named.has_parent_path() ? named.parent_path() : fs::path("."));
  if (!parent) return std::unexpected(parent.error());
  auto entry = files.stat_at(parent->fd(), named.filename());
  if (!entry) return std::unexpected(entry.error());
  if (!S_ISDIR(entry->st_mode) || entry->st_dev != seen->st_dev || entry->st_ino != seen->st_ino)
    return std::unexpected(ELOOP);
  return std::move(*opened);
}

// The journal folder, created when missing and set to mode 0700 through its descriptor.
std::expected<ScopedDescriptor, JournalError> ensure_folder(const fs::path& folder,
                                                            FileSystem& files) {
  if (auto made = make_directories_durably(folder, 0777, files); !made)
    return std::unexpected(os_failure(made.error()));
  auto opened = open_journal_folder(folder, files);
  if (!opened) return std::unexpected(os_failure(opened.error()));
  // Set only when it differs: a change of mode takes the folder's lock, which every
  // journal file's creation, rename and removal in it needs too, and a thousand uploads
  // writing at once would queue on it for nothing.
  auto st = files.fstat(opened->fd());
  if (!st || (st->st_mode & 07777) != 0700) {
    if (auto owned = files.change_folder_mode(opened->fd(), 0700); !owned)
      return std::unexpected(os_failure(owned.error()));
  }
  return std::move(*opened);
}

// What the open descriptor is, when it is a regular file with one link.
std::expected<struct stat, JournalError> own_file(int fd, const std::string& name,
                                                  FileSystem& files) {
  auto st = files.fstat(fd);
  if (!st) return std::unexpected(os_failure(st.error()));
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return std::unexpected(not_its_file(name));
  return *st;
}

// `name` in the journal folder opened for writing with `flags`, and created exclusively
// when it is missing (`created` then says so). Tries without creating first: the kernel
// takes the folder's lock for every open that may create, and a thousand uploads appending
// at once would spin on it.
std::expected<ScopedDescriptor, JournalError> open_for_writing(int folder, const std::string& name,
                                                               int flags, bool& created,
                                                               FileSystem& files) {
  created = false;
  auto fd = files.open_at(folder, name, flags, 0);
  if (!fd && fd.error() == ENOENT) {
    fd = files.open_at(folder, name, flags | O_CREAT | O_EXCL, 0666);
    created = fd.has_value();
  }
  if (!fd) return std::unexpected(open_failure(name, fd.error()));
  ScopedDescriptor opened(files, *fd);
  if (auto own = own_file(opened.fd(), name, files); !own)
    return std::unexpected(std::move(own.error()));
  return opened;
}

// The whole of `name` in the journal folder, or nullopt when it does not exist; read only
// from a regular file with one link of at most `bound` bytes, and at most one byte past
// what it claims (which shows a file that grew since).
std::expected<std::optional<std::string>, JournalError> read_journal_file(int folder,
                                                                          const std::string& name,
                                                                          std::uint64_t bound,
                                                                          FileSystem& files) {
  auto fd = files.open_at(folder, name, O_RDONLY, 0);
  if (!fd) {
    if (fd.error() == ENOENT) return std::nullopt;
    return std::unexpected(open_failure(name, fd.error()));
  }
  const ScopedDescriptor opened(files, *fd);
  auto st = own_file(opened.fd(), name, files);
  if (!st) return std::unexpected(std::move(st.error()));
  const auto length = static_cast<std::uint64_t>(st->st_size);
  if (length > bound) return std::unexpected(too_large(name, length));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = files.read(opened.fd(), std::span<char>(text.data() + got, text.size() - got));
    if (!n) return std::unexpected(os_failure(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got > bound) return std::unexpected(too_large(name, got));
  text.resize(got);
  return text;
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

// Writes `text` under `{id}.json.tmp`, created exclusively (whatever had that name removed
// first), flushes it and renames it over `{id}.json`, then flushes the folder.
std::expected<void, JournalError> replace_header(int folder, const fs::path& path,
                                                 const std::string& id, const std::string& text,
                                                 FileSystem& files) {
  const std::string temporary = id + ".json.tmp";
  auto fd = files.open_at(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd && fd.error() == EEXIST) {
    // A header write that a crash cut short, or something planted.
    if (auto removed = files.remove_at(folder, temporary); !removed && removed.error() != ENOENT)
      return std::unexpected(open_failure(temporary, removed.error()));
    fd = files.open_at(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  }
  if (!fd) return std::unexpected(open_failure(temporary, fd.error()));
  auto written = write_all(files, *fd, text);
  if (written) written = files.sync_barrier(*fd);
  files.close(*fd);
  if (!written) return std::unexpected(os_failure(written.error()));
  if (auto renamed = files.rename_at(folder, temporary, id + ".json"); !renamed)
    return std::unexpected(os_failure(renamed.error()));
  // The rename is flushed with its folder: parts recorded after it belong to the
  // serverFileId it holds, and a lost rename would leave them under an older header.
  if (auto synced = files.sync_directory(path); !synced)
    return std::unexpected(os_failure(synced.error()));
  return {};
}

std::expected<void, JournalError> write_header_file(const fs::path& folder,
                                                    const UploadHeader& header, FileSystem& files,
                                                    bool first) {
  const std::string& id = header.upload_id;
  const std::string text = header_text(header);
  if (text.size() > MAX_HEADER_BYTES) {
    return std::unexpected(JournalError{0, "header " + id + ": " + std::to_string(text.size()) +
                                               " bytes, more than any journal holds"});
  }
  auto dir = ensure_folder(folder, files);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The part file is made here, empty, so that the folder flush below makes its name durable
  // before any part is appended: parts sent side by side append at once, and one whose line
  // went into a file whose name a power cut could still take would be counted, then lost.
  bool created = false;
  {
    auto parts = open_for_writing(dir->fd(), id + ".parts", O_WRONLY, created, files);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (first) {
      if (auto emptied = empty_part_file(parts->fd(), id, files); !emptied) return emptied;
    }
  }
  return replace_header(dir->fd(), folder, id, text, files);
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
  auto dir = open_journal_folder(folder, files);
  if (!dir) return dir.error() != ENOENT;
  for (const char* suffix : {".json", ".parts"}) {
    auto found = files.stat_at(dir->fd(), id + suffix);
    if (found || found.error() != ENOENT) return true;
  }
  return false;
}

std::expected<void, JournalError> append_part_line(const fs::path& folder, const std::string& id,
                                                   std::uint32_t n, const std::string& etag,
                                                   FileSystem& files) {
  if (etag.size() > MAX_PART_ETAG_BYTES) {
    return std::unexpected(JournalError{0, "part " + std::to_string(n) + ": an ETag of " +
                                               std::to_string(etag.size()) +
                                               " bytes, longer than any journal records"});
  }
  auto dir = ensure_folder(folder, files);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // write_header made the file; it is made here only when something removed it since, and
  // then its name is flushed before the part counts.
  bool created = false;
  std::expected<void, JournalError> result;
  {
    auto fd = open_for_writing(dir->fd(), id + ".parts", O_WRONLY | O_APPEND, created, files);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // One write call, so concurrent appends never interleave within a line.
    const std::string line = part_line_text(n, etag);
    const auto written = files.write(fd->fd(), line);
    if (!written || *written != line.size()) {
      result = std::unexpected(os_failure(written ? EIO : written.error()));
    } else if (auto synced = files.sync_barrier(fd->fd()); !synced) {
      result = std::unexpected(os_failure(synced.error()));
    }
  }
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
  auto dir = open_journal_folder(folder, files);
  if (!dir) {
    if (dir.error() == ENOENT) return std::nullopt;
    return std::unexpected(os_failure(dir.error()));
  }
  auto header_bytes = read_journal_file(dir->fd(), id + ".json", MAX_HEADER_BYTES, files);
  if (!header_bytes) return std::unexpected(std::move(header_bytes.error()));
  if (!*header_bytes) return std::nullopt;
  auto header = read_journal_header(id, **header_bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  UploadJournal journal{std::move(*header), {}};

  auto part_bytes = read_journal_file(dir->fd(), id + ".parts",
                                      max_part_file_bytes(journal.header.parts_total), files);
  if (!part_bytes) return std::unexpected(std::move(part_bytes.error()));
  if (*part_bytes) journal.parts = read_part_lines(id, journal.header.parts_total, **part_bytes);
  return journal;
}

std::vector<std::string> list_upload_journals(const fs::path& folder, FileSystem& files) {
  std::vector<std::string> ids;
  // Names alone: each journal is opened through the checked folder when it is loaded.
  auto checked = open_journal_folder(folder, files);
  auto listing = checked ? files.list_directory(folder)
                         : std::expected<FolderListing, int>(std::unexpected(checked.error()));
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
  auto dir = open_journal_folder(folder, files);
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    return std::unexpected(os_failure(dir.error()));
  }
  // The header goes first: a crash between the two leaves a part file alone, which is never
  // listed or loaded, where a header alone would read as an upload with nothing sent.
  bool removed = false;
  for (const char* suffix : {".json", ".parts"}) {
    auto gone = files.remove_at(dir->fd(), id + suffix);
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
