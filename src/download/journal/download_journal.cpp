#include "download/journal/download_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/plan/relative_path.hpp"
#include "log/log.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "text/json_fields.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

fs::path with_suffix(const fs::path& target, std::string_view suffix) {
  // Appends with += because / would add a path separator.
  fs::path out = target;
  out += std::string(suffix);
  return out;
}

void remove_logged(int folder, const fs::path& path, const std::string& file_id,
                   FileSystem& files) {
  // A name that is not there is only looked up: an unlink takes the folder's lock even to
  // find nothing, and every fetch creating or moving a file in that folder waits for it
  // meanwhile, which with many small files in one folder costs more than their fetches. A
  // name that appears between the two calls is as if it had come just after the unlink.
  if (auto st = files.stat_at(folder, path.filename()); !st && st.error() == ENOENT) return;
  auto removed = files.remove_at(folder, path.filename());
  if (!removed && removed.error() != ENOENT) {
    log_line("download " + file_id + ": cannot remove " + path.string() + ": " +
             os_error_text(removed.error()));
  }
}

fs::path folder_of(const fs::path& path) {
  // A bare "a.bin" has an empty parent path, which cannot be opened as a folder; "." stands for
  // the same place.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Why a journal file was not taken, as its log line says it.
struct Unusable {
  bool corrupt = false;  // else unreadable
  std::string why;
};

constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// The journal's text, or nullopt when there is none. Opened without following a link and
// without waiting for a FIFO's writer, and read only when the descriptor shows a regular
// file no larger than any journal, at most one byte past that.
std::expected<std::optional<std::string>, Unusable> read_journal_file(int folder,
                                                                      const std::string& name,
                                                                      FileSystem& files,
                                                                      FileIdentity* identity) {
  auto opened = files.open_at(folder, name, O_RDONLY, 0);
  if (!opened) {
    if (opened.error() == ENOENT) return std::nullopt;
    if (opened.error() == ELOOP)
      return std::unexpected(Unusable{false, std::string(NOT_A_REGULAR_FILE)});
    return std::unexpected(Unusable{false, os_error_text(opened.error())});
  }
  const ScopedDescriptor fd(files, *opened);
  auto st = files.fstat(fd.fd());
  if (!st) return std::unexpected(Unusable{false, os_error_text(st.error())});
  if (!S_ISREG(st->st_mode))
    return std::unexpected(Unusable{false, std::string(NOT_A_REGULAR_FILE)});
  if (identity != nullptr) *identity = FileIdentity{st->st_dev, st->st_ino};
  const auto too_large = [](std::uint64_t bytes) {
    return Unusable{true, std::to_string(bytes) + " bytes, more than any journal holds"};
  };
  const auto length = static_cast<std::uint64_t>(st->st_size);
  if (length > MAX_JOURNAL_BYTES) return std::unexpected(too_large(length));
  // One byte more than it claims shows a file that grew since.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = files.read(fd.fd(), std::span<char>(text.data() + got, text.size() - got));
    if (!n) return std::unexpected(Unusable{false, os_error_text(n.error())});
    if (*n == 0) break;
    got += *n;
  }
  if (got > MAX_JOURNAL_BYTES) return std::unexpected(too_large(got));
  text.resize(got);
  return text;
}

}  // namespace

fs::path partial_path(const fs::path& target) {
  return with_suffix(target, PARTIAL_SUFFIX);
}
fs::path journal_path(const fs::path& target) {
  return with_suffix(target, JOURNAL_SUFFIX);
}

// Relies on the set being in ascending order: chunks 0, 1, 2, 5 become [[0,2],[5,5]]. The ordered
// JSON type keeps the keys as inserted, so equal journals give equal text.
std::string journal_text(const DownloadJournal& journal) {
  ordered ranges = ordered::array();
  for (auto it = journal.done.begin(); it != journal.done.end();) {
    const std::uint32_t first = *it;
    std::uint32_t last = first;
    for (++it; it != journal.done.end() && *it == last + 1; ++it) last = *it;
    ranges.push_back({first, last});
  }
  ordered out = ordered::object();
  out["v"] = journal.v;
  out["size"] = journal.size;
  out["chunkSize"] = journal.chunk_size;
  out["etag"] = journal.etag ? ordered(*journal.etag) : ordered(nullptr);
  out["contentVersion"] =
      journal.content_version ? ordered(*journal.content_version) : ordered(nullptr);
  out["done"] = std::move(ranges);
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw here.
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// Parses without exceptions and notes repeated keys on the way, then reads the fields, where a
// JsonFieldError becomes the returned text. It checks form only; whether version, size and chunks
// fit is left to check_resume.
std::expected<DownloadJournal, std::string> parse_journal(std::string_view text) {
  // nlohmann keeps the last of two equal keys; a journal with one is corrupt.
  std::vector<std::vector<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const auto spot_duplicates = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    // Each open object has its own key list, dropped when it closes, so two sibling objects may
    // use the same key.
    if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.empty()) {
      auto& keys = open_objects.back();
      const std::string key = parsed.get<std::string>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = key;
      keys.push_back(key);
    }
    return true;
  };
  const json value = json::parse(text, spot_duplicates, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  try {
    const JsonFields fields(value);
    DownloadJournal journal;
    journal.v = fields.u64("v");
    journal.size = fields.u64("size");
    journal.chunk_size = fields.u64("chunkSize");
    journal.etag = fields.optional_text("etag");
    journal.content_version = fields.optional_text("contentVersion");
    for (const json& range : fields.array("done")) {
      // The bounds are tested at 64 bits before the narrowing below, where 4294967296 would turn
      // into 0. Negative and fractional numbers fail the unsigned test.
      if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
          !range[1].is_number_unsigned() || range[0].get<std::uint64_t>() > UINT32_MAX ||
          range[1].get<std::uint64_t>() > UINT32_MAX) {
        throw JsonFieldError("invalid type for `done`: expected pairs of chunk indices");
      }
      const auto first = range[0].get<std::uint32_t>();
      const auto last = range[1].get<std::uint32_t>();
      // The order matters: with last below first the unsigned subtraction would wrap. The length
      // limit also keeps a short text such as [0,4294967295] from filling the set with billions of
      // entries.
      if (last < first || last - first >= MAX_CHUNKS) {
        throw JsonFieldError("invalid value for `done`: a range runs backwards or past any plan");
      }
      // The counter is 64 bits wide because a 32-bit one could never pass a last index of
      // 4294967295 and the loop would not end. Overlapping ranges simply merge in the set.
      for (std::uint64_t i = first; i <= last; ++i)
        journal.done.insert(static_cast<std::uint32_t>(i));
    }
    return journal;
  } catch (const JsonFieldError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<DownloadJournal> load_journal(int folder, const fs::path& path, FileSystem& files,
                                            FileIdentity* identity) {
  auto text = read_journal_file(folder, path.filename(), files, identity);
  if (!text) {
    log_line(std::string("download journal ") + (text.error().corrupt ? "corrupt" : "unreadable") +
             ", starting over: " + text.error().why);
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  auto journal = parse_journal(**text);
  if (!journal) {
    log_line("download journal corrupt, starting over: " + journal.error());
    return std::nullopt;
  }
  return *journal;
}

std::optional<DownloadJournal> load_journal(const fs::path& path, FileSystem& files) {
  auto folder = ScopedDescriptor::open_folder(files, folder_of(path));
  if (!folder) {
    // A missing folder means there is no journal either, and is just as silent.
    if (folder.error() != ENOENT) {
      log_line("download journal unreadable, starting over: " + os_error_text(folder.error()));
    }
    return std::nullopt;
  }
  return load_journal(folder->fd(), path, files);
}

namespace {

// {target}.qvpart.json.tmp beside {target}.qvpart.json.
std::string temporary_name(const std::string& journal_name) {
  static_assert(TEMPORARY_JOURNAL_SUFFIX.starts_with(JOURNAL_SUFFIX));
  return journal_name + std::string(TEMPORARY_JOURNAL_SUFFIX.substr(JOURNAL_SUFFIX.size()));
}

// The spare under `temporary`, opened and emptied, when it is still that file; -1 otherwise.
int reuse_spare(int folder, const std::string& temporary, const FileIdentity& spare,
                FileSystem& files) {
  auto fd = files.open_at(folder, temporary, O_WRONLY, 0);
  if (!fd) return -1;
  auto st = files.fstat(*fd);
  if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1 ||
      FileIdentity{st->st_dev, st->st_ino} != spare || !files.truncate(*fd, 0)) {
    files.close(*fd);
    return -1;
  }
  return *fd;
}

}  // namespace

std::expected<void, int> save_journal(int folder, const fs::path& path,
                                      const DownloadJournal& journal, JournalFiles& known,
                                      FileSystem& files) {
  const std::string name = path.filename();
  const std::string temporary = temporary_name(name);
  const std::optional<FileIdentity> spare = std::exchange(known.spare, std::nullopt);
  int fd = spare ? reuse_spare(folder, temporary, *spare, files) : -1;
  if (fd < 0) {
    // A leftover of an interrupted save goes first, and so does whatever else was put
    // under that name: the file written is always one of this fetch's.
    if (auto removed = files.remove_at(folder, temporary); !removed && removed.error() != ENOENT)
      return removed;
    auto created = files.open_at(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!created) return std::unexpected(created.error());
    fd = *created;
  }
  auto written = write_all(files, fd, journal_text(journal));
  if (written) written = files.sync_barrier(fd);
  std::optional<FileIdentity> mine;
  if (auto st = files.fstat(fd)) mine = FileIdentity{st->st_dev, st->st_ino};
  files.close(fd);
  if (!written) return written;
  bool swapped = false;
  if (known.journal) {
    auto exchanged = files.exchange_at(folder, temporary, name);
    const int err = exchanged ? 0 : exchanged.error();
    if (err != 0 && err != ENOENT && err != EINVAL && err != ENOTSUP) return exchanged;
    swapped = err == 0;
  }
  if (!swapped) {
    if (auto renamed = files.rename_at(folder, temporary, name); !renamed) return renamed;
  }
  known.spare = swapped ? known.journal : std::nullopt;
  known.journal = mine;
  // The folder is flushed too: a chunk recorded in a journal that a power cut can take
  // back is fetched again, and without the flush that can be every chunk of the file. It
  // also keeps the spare from ever being what a power cut leaves under the journal's name
  // while the next save rewrites it.
  return files.sync_folder(folder);
}

std::expected<void, int> save_journal(int folder, const fs::path& path,
                                      const DownloadJournal& journal, FileSystem& files) {
  JournalFiles known;
  return save_journal(folder, path, journal, known, files);
}

std::expected<void, int> save_journal(const fs::path& path, const DownloadJournal& journal,
                                      FileSystem& files) {
  auto folder = ScopedDescriptor::open_folder(files, folder_of(path));
  if (!folder) return std::unexpected(folder.error());
  return save_journal(folder->fd(), path, journal, files);
}

std::optional<ResumePlan> check_resume(const std::optional<DownloadJournal>& journal,
                                       std::optional<std::uint64_t> partial_length,
                                       std::uint64_t size, std::uint64_t chunk_size,
                                       const std::optional<std::string>& content_version) {
  if (!journal || journal->v != DOWNLOAD_JOURNAL_VERSION || journal->size != size ||
      journal->chunk_size != chunk_size) {
    return std::nullopt;
  }
  // Compared only when both sides have a version: "7" against "8" starts over, while "7" against
  // none may still resume.
  if (journal->content_version && content_version &&
      *journal->content_version != *content_version) {
    return std::nullopt;
  }
  // A missing partial file is an empty optional, which equals no size, so it fails here too. Full
  // length says nothing about which chunks are written; only `done` does.
  if (partial_length != size || !journal->etag) return std::nullopt;
  const std::uint64_t chunks = chunk_count(size, chunk_size);
  // The set is sorted, so testing its largest index covers all of them: with 3 chunks, index 2
  // passes and 3 does not.
  if (journal->done.empty() || *journal->done.rbegin() >= chunks) return std::nullopt;
  return ResumePlan{*journal->etag, journal->done};
}

void remove_partial_and_journal(int folder, const fs::path& target, const std::string& file_id,
                                FileSystem& files) {
  // The partial goes first: if the process stops between the two steps, the journal left alone is
  // turned down by check_resume.
  remove_partial(folder, target, file_id, files);
  remove_journal(folder, target, file_id, files);
}

void remove_partial(int folder, const fs::path& target, const std::string& file_id,
                    FileSystem& files) {
  remove_logged(folder, partial_path(target), file_id, files);
}

void remove_journal(int folder, const fs::path& target, const std::string& file_id,
                    FileSystem& files) {
  // The temporary name first: a kill between the two leaves the journal, as a kill before
  // the removal would, never a temporary journal alone.
  const fs::path journal = journal_path(target);
  remove_logged(folder, journal.parent_path() / temporary_name(journal.filename()), file_id, files);
  remove_logged(folder, journal, file_id, files);
}

}  // namespace qvrn
