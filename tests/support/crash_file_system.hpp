// A file system for tests that can cut the power, the way SQLite's crash-test file system
// and LevelDB's fault-injection environment do.
//
// It wraps another file system (the real one) and keeps, beside what the process sees, a
// record of what the disk holds for certain below `root`:
//
// - Data. A write reaches the real file at once (the process reads back what it wrote, as
//   from the page cache), but counts as durable only once its file is flushed: sync_barrier
//   and sync_full both make every earlier write and size change of that file durable.
//   (A barrier only orders; a cut just before a later flush leaves the same state, and the
//   tests cut at every flush.) A new file is durably empty until flushed. Writeback that
//   was only started (start_writeback) makes nothing durable.
// - Names. Creating a file, renaming, removing and making a folder change the folder's
//   names, and each such change is durable only once that folder is flushed
//   (sync_directory): a flush of a file says nothing about its name. Until then a cut may
//   keep any prefix of a folder's pending changes, in the order they were made (a
//   journalling file system such as ext4 or APFS commits them in order; which of them made
//   it before the cut is open). A name that survives keeps only its file's durable data,
//   so a rename that survives over data that did not gives an empty or old file, as ext4
//   without auto_da_alloc and other file systems can.
// - Renames are modelled within one folder only (others fail with EXDEV), and modes,
//   extended attributes and times are not modelled.
// - The calls relative to an open folder (open_at, rename_at, place_at, exchange_at,
//   remove_at, sync_folder, make_directory_at) are the same changes as their counterparts
//   on the folder's path joined with the name (exchange_at swaps two names); a folder
//   opened by name (open_folder_at) is taken to be at that path, also through a link;
//   change_folder_mode is counted as change_mode is. Symbolic links, FIFOs and devices
//   are not modelled (they are never tracked).
//
// The real flushes are skipped: the record decides what survives. At the cut (a chosen
// flush or call, or cut_power()), what survives is written back over `root` (everything
// else below it is removed), and from then on every call fails with EIO, as if the machine
// were off; close() still releases the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace qvrn::test {

// Which pending changes a cut keeps: none, all, or (from the cut's seed) a random prefix
// of each folder's name changes and a random subset of each file's writes.
enum class CrashKeep { Nothing, Everything, Random };
struct CrashCut {
  enum class At {
    Never,        // only cut_power() cuts
    BeforeFlush,  // as the index-th flush begins (it does not take effect)
    AfterFlush,   // once the index-th flush has taken effect (it still reports success)
    BeforeCall,   // as the index-th call that changes the disk begins
  };
  At at = At::Never;
  std::size_t index = 0;                 // counted from 1
  CrashKeep names = CrashKeep::Nothing;  // of the pending name changes of each folder
  CrashKeep data = CrashKeep::Nothing;   // of the pending writes of each file
  std::uint64_t seed = 0;
};

// What the power-loss tests cut with: a fixed seed, so that a failure replays, and this many
// cuts at random points besides those before and after every flush.
inline constexpr std::uint64_t POWER_CUT_SEED = 0x5eed'15;
inline constexpr int RANDOM_POWER_CUTS = 12;

// The cuts of a power-loss test, for a run that made `flushes` flushes and `changes` disk
// changes uncut: as every flush begins and once it took effect (keeping none, then all, of
// the pending names), then `random_cuts` before random changes, each keeping a random part
// of what is pending (from `seed`). Calls `run` with each cut and a line that names it;
// returns how many cuts it made.
std::size_t for_each_power_cut(
    std::size_t flushes, std::size_t changes, int random_cuts, std::uint64_t seed,
    const std::function<void(const CrashCut&, const std::string& where)>& run);

class CrashFileSystem final : public FileSystemWrapper {
 public:
  using Keep = CrashKeep;
  using Cut = CrashCut;

  // Tracks everything below `root` (which must exist); what is there now counts as durable.
  explicit CrashFileSystem(std::filesystem::path root, Cut cut = {},
                           FileSystem& target = real_file_system());

  // Flushes (file or folder) and calls that change the disk below `root` so far.
  std::size_t flushes() const;
  std::size_t changes() const;
  bool powered_off() const;
  // Cuts the power now, unless it is off already.
  void cut_power();

  std::expected<int, int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  void close(int fd) override;
  std::expected<std::size_t, int> write(int fd, std::string_view bytes) override;
  std::expected<std::size_t, int> write_at(int fd, std::string_view bytes,
                                           std::uint64_t offset) override;
  std::expected<void, int> truncate(int fd, std::uint64_t size) override;
  int reserve_space(int fd, std::uint64_t size) override;
  int set_quarantine(int fd, const std::string& value) override;
  std::expected<void, int> sync_barrier(int fd) override;
  std::expected<void, int> sync_full(int fd) override;
  int start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override;
  std::expected<void, int> sync_directory(const std::filesystem::path& folder) override;
  std::expected<struct stat, int> stat(const std::filesystem::path& path) override;
  std::expected<struct stat, int> fstat(int fd) override;
  std::expected<std::optional<std::string>, int> read_file(
      const std::filesystem::path& path) override;
  std::expected<FolderListing, int> list_directory(const std::filesystem::path& folder) override;
  std::expected<void, int> rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
  std::expected<void, int> remove(const std::filesystem::path& path) override;
  std::expected<void, int> make_directory(const std::filesystem::path& path, mode_t mode) override;
  std::expected<void, int> change_mode(const std::filesystem::path& path, mode_t mode) override;
  std::expected<int, int> open_folder(const std::filesystem::path& folder) override;
  std::expected<int, int> open_at(int folder, const std::string& name, int flags,
                                  mode_t mode) override;
  std::expected<struct stat, int> stat_at(int folder, const std::string& name) override;
  std::expected<std::size_t, int> read(int fd, std::span<char> into) override;
  std::expected<void, int> rename_at(int folder, const std::string& from,
                                     const std::string& to) override;
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override;
  std::expected<void, int> exchange_at(int folder, const std::string& a,
                                       const std::string& b) override;
  std::expected<void, int> remove_at(int folder, const std::string& name) override;
  std::expected<void, int> sync_folder(int folder) override;
  std::expected<void, int> make_directory_at(int folder, const std::string& name,
                                             mode_t mode) override;
  std::expected<int, int> open_folder_at(int folder, const std::string& name,
                                         FolderOpen how) override;
  std::expected<void, int> change_folder_mode(int folder, mode_t mode) override;

 private:
  // A write, a truncation, or a reservation (which only ever grows the file).
  struct DataChange {
    enum class Kind { Write, Truncate, Grow } kind = Kind::Write;
    std::uint64_t offset = 0;  // Write: where; Truncate, Grow: the size
    std::string bytes;
  };
  struct File {
    std::string durable;
    std::vector<DataChange> pending;
  };
  struct Node {
    bool folder = false;
    std::size_t file = 0;  // index into files_
  };
  struct NameChange {
    enum class Kind { Link, Rename, Exchange, Unlink } kind = Kind::Link;
    std::filesystem::path path;  // Link, Unlink; Rename: the new name; Exchange: one name
    std::filesystem::path from;  // Rename; Exchange: the other name
    Node node;                   // Link
  };
  using Names = std::map<std::filesystem::path, Node>;

  bool tracked(const std::filesystem::path& path) const;
  std::filesystem::path normal(const std::filesystem::path& path) const;
  // The tracked path of `name` in an open folder, or nullopt when the folder is not tracked.
  std::optional<std::filesystem::path> beside(int folder, const std::string& name) const;
  // The bodies shared by the calls on paths and on names in open folders: `path` is
  // tracked and normal, `call` makes the real call.
  std::expected<int, int> open_tracked(const std::filesystem::path& path, int flags,
                                       const std::function<std::expected<int, int>()>& call);
  std::expected<void, int> rename_tracked(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          const std::function<std::expected<void, int>()>& call);
  // rename_at and place_at: `call` makes the real call on names in `folder`.
  std::expected<void, int> rename_beside(int folder, const std::string& from, const std::string& to,
                                         const std::function<std::expected<void, int>()>& call);
  std::expected<void, int> remove_tracked(const std::filesystem::path& path,
                                          const std::function<std::expected<void, int>()>& call);
  std::expected<void, int> sync_names(const std::filesystem::path& folder);
  // Counts a call that changes the disk and cuts when the plan says so; false when the
  // power is off (then the call fails with EIO).
  bool begin_change(bool flush);
  void end_flush();
  void flush_file(int fd);
  void power_off();
  static void apply(Names& names, const NameChange& change);
  static void apply(std::string& content, const DataChange& change);

  const std::filesystem::path root_;
  const Cut cut_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::size_t flushes_ = 0;
  std::size_t changes_ = 0;
  bool off_ = false;
  std::vector<File> files_;
  Names durable_names_;
  Names current_names_;
  std::map<std::filesystem::path, std::vector<NameChange>> pending_names_;  // by folder
  std::map<int, std::size_t> open_files_;              // descriptor -> index into files_
  std::map<int, std::filesystem::path> open_folders_;  // descriptor -> folder
};

}  // namespace qvrn::test
