/*
 * Wraps a file system and keeps an account, in memory, of which bytes and names under one folder
 * would survive a power cut. A call that changes something tracked first passes begin_change,
 * which counts it and may cut; the real call follows, and a change of data or names that succeeds
 * is queued as pending. Flushes replay those queues into the durable record, and power_off
 * rewrites the tree from that record plus the pending changes the plan keeps. One mutex guards
 * this state: private helpers that use it, except rename_beside, expect it to be held already.
 */
#include "support/crash_file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>

namespace qvrn::test {

namespace fs = std::filesystem;

// The root is made absolute and normal once, so that later paths, put through normal(), can be
// compared with it as text.
CrashFileSystem::CrashFileSystem(fs::path root, Cut cut, FileSystem& target)
    : FileSystemWrapper(target),
      root_(fs::absolute(root).lexically_normal()),
      cut_(cut),
      random_(cut.seed) {
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    const fs::path path = entry.path().lexically_normal();
    Node node;
    if (entry.is_directory()) {
      node.folder = true;
    } else if (entry.is_regular_file()) {
      std::ifstream in(path, std::ios::binary);
      // Content found at the start goes straight into `durable` with nothing pending, so a cut
      // before any flush gives it back unchanged.
      files_.push_back(File{std::string(std::istreambuf_iterator<char>(in), {}), {}});
      node.file = files_.size() - 1;
    } else {
      // Anything else gets no record, and is therefore gone after a cut, which rebuilds the tree
      // from the records alone.
      continue;
    }
    durable_names_[path] = node;
  }
  // The two maps start equal. From here current_names_ follows each successful change, while
  // durable_names_ moves only when a folder is flushed.
  current_names_ = durable_names_;
}

std::size_t CrashFileSystem::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

// Each flush counts here as well as in flushes(), so a cut placed by change number can also land
// on a flush.
std::size_t CrashFileSystem::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool CrashFileSystem::powered_off() const {
  std::lock_guard lock(mutex_);
  return off_;
}

void CrashFileSystem::cut_power() {
  std::lock_guard lock(mutex_);
  // A second cut would draw new random numbers and rewrite the tree again, so what the first one
  // left must stand.
  if (!off_) power_off();
}

// Works on the text of the path and resolves no links. A relative path is taken from the current
// directory.
fs::path CrashFileSystem::normal(const fs::path& path) const {
  return fs::absolute(path).lexically_normal();
}

// With a root of /t, the path /t/a gives "a" and is tracked, /t itself gives "." and /x gives
// "../x", which are not. The root not being tracked is why the folder flushes test for it
// separately.
bool CrashFileSystem::tracked(const fs::path& path) const {
  const fs::path relative = normal(path).lexically_relative(root_);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

bool CrashFileSystem::begin_change(bool flush) {
  // Calls made after the cut are not counted, so both counters stop at the call that cut.
  if (off_) return false;
  // Counted before the real call runs, so a call that then fails in the target still has a number.
  // Runs that are to be cut at the same index must make the same calls.
  ++changes_;
  if (flush) ++flushes_;
  // The counters have already moved, so an index of 3 lets two calls through and cuts at the
  // third, and an index of 0 never matches.
  if ((cut_.at == Cut::At::BeforeCall && changes_ == cut_.index) ||
      (cut_.at == Cut::At::BeforeFlush && flush && flushes_ == cut_.index)) {
    power_off();
    return false;
  }
  return true;
}

// Runs after begin_change(true) has succeeded and under the same lock, so flushes_ is still the
// number of the flush being finished.
void CrashFileSystem::end_flush() {
  if (cut_.at == Cut::At::AfterFlush && flushes_ == cut_.index) power_off();
}

std::expected<int, int> CrashFileSystem::open(const fs::path& path, int flags, mode_t mode) {
  std::lock_guard lock(mutex_);
  if (!tracked(path)) {
    if (off_) return std::unexpected(EIO);
    return target().open(path, flags, mode);
  }
  return open_tracked(normal(path), flags, [&] { return target().open(path, flags, mode); });
}

std::expected<int, int> CrashFileSystem::open_tracked(
    const fs::path& name, int flags, const std::function<std::expected<int, int>()>& call) {
  // An open that may write counts as a change even if it alters nothing. A plain read-only open is
  // not counted and fails only once the power is off.
  const bool changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  if (changes ? !begin_change(false) : off_) return std::unexpected(EIO);
  auto fd = call();
  if (!fd) return fd;
  auto known = current_names_.find(name);
  if (known == current_names_.end() && (flags & O_CREAT) == 0) return fd;  // not ours to track
  if (known == current_names_.end()) {
    // Created by this call: durably empty, and its name pending in its folder.
    files_.push_back(File{});
    // Nodes refer to files by index, and files_ never shrinks, so an index stays valid however
    // names change or the vector moves its elements.
    const Node node{false, files_.size() - 1};
    current_names_[name] = node;
    pending_names_[name.parent_path()].push_back(
        NameChange{NameChange::Kind::Link, name, {}, node});
    open_files_[*fd] = node.file;
    return fd;
  }
  if (!known->second.folder) {
    // The descriptor is tied to the file's record and not to its name, so writes after a rename or
    // removal still reach the right one. Read-only descriptors are entered too, so a flush through
    // one works.
    open_files_[*fd] = known->second.file;
    // The old content stays durable until a flush: a file that held "abc" comes back as "abc" if
    // the cut drops this truncation.
    if ((flags & O_TRUNC) != 0)
      files_[known->second.file].pending.push_back({DataChange::Kind::Truncate, 0, {}});
  }
  return fd;
}

void CrashFileSystem::close(int fd) {
  std::lock_guard lock(mutex_);
  // Forgotten before the real close, since the system may hand the same number to the next open.
  // Closing flushes nothing: the pending changes stay with the file's record.
  open_files_.erase(fd);
  open_folders_.erase(fd);
  target().close(fd);
}

std::expected<std::size_t, int> CrashFileSystem::write(int fd, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto file = open_files_.find(fd);
  // Descriptors that are not in the map belong to files outside the record, and go straight to the
  // target without being counted.
  if (file == open_files_.end()) {
    if (off_) return std::unexpected(EIO);
    return target().write(fd, bytes);
  }
  if (!begin_change(false)) return std::unexpected(EIO);
  auto n = target().write(fd, bytes);
  // A write that failed or wrote nothing leaves no pending change, although begin_change has
  // counted it.
  if (!n || *n == 0) return n;
  // The descriptor's offset after the write tells where it landed (also with O_APPEND).
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  // If 5 bytes were written and the offset is now 12, they began at 7. After a short write only
  // the first *n bytes are recorded, as the rest never reached the file.
  files_[file->second].pending.push_back({DataChange::Kind::Write,
                                          static_cast<std::uint64_t>(end) - *n,
                                          std::string(bytes.substr(0, *n))});
  return n;
}

std::expected<std::size_t, int> CrashFileSystem::write_at(int fd, std::string_view bytes,
                                                          std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  const auto file = open_files_.find(fd);
  if (file == open_files_.end()) {
    if (off_) return std::unexpected(EIO);
    return target().write_at(fd, bytes, offset);
  }
  if (!begin_change(false)) return std::unexpected(EIO);
  auto n = target().write_at(fd, bytes, offset);
  if (!n || *n == 0) return n;
  // The caller gives the position, so the descriptor's own offset is not consulted as it is in
  // write().
  files_[file->second].pending.push_back(
      {DataChange::Kind::Write, offset, std::string(bytes.substr(0, *n))});
  return n;
}

std::expected<void, int> CrashFileSystem::truncate(int fd, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  const auto file = open_files_.find(fd);
  if (file == open_files_.end()) {
    if (off_) return std::unexpected(EIO);
    return target().truncate(fd, size);
  }
  if (!begin_change(false)) return std::unexpected(EIO);
  auto done = target().truncate(fd, size);
  // For a truncation the offset field carries the new size.
  if (done) files_[file->second].pending.push_back({DataChange::Kind::Truncate, size, {}});
  return done;
}

// Reports an error number with 0 for success, unlike the calls that return std::expected.
int CrashFileSystem::reserve_space(int fd, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  const auto file = open_files_.find(fd);
  if (file == open_files_.end()) return off_ ? EIO : target().reserve_space(fd, size);
  if (!begin_change(false)) return EIO;
  const int err = target().reserve_space(fd, size);
  // Queued as Grow and not Truncate, because reserving less than the file already holds must not
  // shorten it.
  if (err == 0) files_[file->second].pending.push_back({DataChange::Kind::Grow, size, {}});
  return err;
}

int CrashFileSystem::set_quarantine(int fd, const std::string& value) {
  std::lock_guard lock(mutex_);
  const bool known = open_files_.contains(fd);
  // A tracked file's call is counted and may be where the cut falls; for others only the power
  // matters. Nothing is queued, as the record holds no attributes.
  if (known ? !begin_change(false) : off_) return EIO;
  return target().set_quarantine(fd, value);
}

void CrashFileSystem::flush_file(int fd) {
  const auto file = open_files_.find(fd);
  if (file == open_files_.end()) return;
  File& f = files_[file->second];
  // Order matters: writing "abcd" at 0 and then truncating to 2 leaves "ab", while the reverse
  // order would leave "abcd".
  for (const DataChange& change : f.pending) apply(f.durable, change);
  f.pending.clear();
}

std::expected<void, int> CrashFileSystem::sync_barrier(int fd) {
  std::lock_guard lock(mutex_);
  if (!open_files_.contains(fd)) {
    if (off_) return std::unexpected(EIO);
    return target().sync_barrier(fd);
  }
  // The three steps must keep this order. A cut before the flush returns here with the data still
  // pending, while one after it falls in end_flush, when the data is already durable.
  if (!begin_change(true)) return std::unexpected(EIO);
  flush_file(fd);
  end_flush();
  return {};
}

std::expected<void, int> CrashFileSystem::sync_full(int fd) {
  std::lock_guard lock(mutex_);
  if (!open_files_.contains(fd)) {
    if (off_) return std::unexpected(EIO);
    return target().sync_full(fd);
  }
  // Same steps as sync_barrier, since the record draws no difference between the two kinds of
  // flush.
  if (!begin_change(true)) return std::unexpected(EIO);
  flush_file(fd);
  end_flush();
  return {};
}

// Started writeback may or may not have reached the disk at a cut: the record keeps the
// writes pending, and the real call is skipped like the real flushes.
int CrashFileSystem::start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  if (!open_files_.contains(fd)) return off_ ? EIO : target().start_writeback(fd, offset, length);
  // Does not pass begin_change, so it has no change number and no planned cut can fall on it.
  return off_ ? EIO : 0;
}

std::expected<void, int> CrashFileSystem::sync_directory(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  const fs::path name = normal(folder);
  // The root is not tracked itself, but the names directly in it are, so flushing it has to reach
  // sync_names.
  if (name != root_ && !tracked(name)) {
    if (off_) return std::unexpected(EIO);
    return target().sync_directory(folder);
  }
  return sync_names(name);
}

std::expected<void, int> CrashFileSystem::sync_names(const fs::path& folder) {
  if (!begin_change(true)) return std::unexpected(EIO);
  // A folder with nothing pending gets an empty list here, and its flush is still counted and can
  // still be cut at.
  auto& pending = pending_names_[folder];
  for (const NameChange& change : pending) apply(durable_names_, change);
  pending.clear();
  end_flush();
  return {};
}

// This and the other calls that only look are answered by the target, where unflushed changes
// already show. They are not counted, and after the cut they fail for paths outside the root too.
std::expected<struct stat, int> CrashFileSystem::stat(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  return target().stat(path);
}

std::expected<struct stat, int> CrashFileSystem::fstat(int fd) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  return target().fstat(fd);
}

std::expected<std::optional<std::string>, int> CrashFileSystem::read_file(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  return target().read_file(path);
}

std::expected<FolderListing, int> CrashFileSystem::list_directory(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  return target().list_directory(folder);
}

std::expected<void, int> CrashFileSystem::rename(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mutex_);
  if (!tracked(from) && !tracked(to)) {
    if (off_) return std::unexpected(EIO);
    return target().rename(from, to);
  }
  return rename_tracked(normal(from), normal(to), [&] { return target().rename(from, to); });
}

std::expected<void, int> CrashFileSystem::rename_tracked(
    const fs::path& old_name, const fs::path& new_name,
    const std::function<std::expected<void, int>()>& call) {
  // Pending names are queued per folder and each queue is cut on its own, so a move between
  // folders could survive by half. It is refused before it is counted, and the real call is not
  // made.
  if (old_name.parent_path() != new_name.parent_path()) return std::unexpected(EXDEV);
  if (!begin_change(false)) return std::unexpected(EIO);
  auto done = call();
  if (!done) return done;
  NameChange change{NameChange::Kind::Rename, new_name, old_name, {}};
  // Applied before it is queued, because the push moves the change away.
  apply(current_names_, change);
  pending_names_[new_name.parent_path()].push_back(std::move(change));
  return done;
}

std::expected<void, int> CrashFileSystem::remove(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (!tracked(path)) {
    if (off_) return std::unexpected(EIO);
    return target().remove(path);
  }
  return remove_tracked(normal(path), [&] { return target().remove(path); });
}

// Only the name goes. The file's record stays in files_, since the durable names may still point
// to it until the folder is flushed, and open descriptors may still write to it.
std::expected<void, int> CrashFileSystem::remove_tracked(
    const fs::path& name, const std::function<std::expected<void, int>()>& call) {
  if (!begin_change(false)) return std::unexpected(EIO);
  auto done = call();
  if (!done) return done;
  NameChange change{NameChange::Kind::Unlink, name, {}, {}};
  apply(current_names_, change);
  pending_names_[name.parent_path()].push_back(std::move(change));
  return done;
}

std::expected<void, int> CrashFileSystem::make_directory(const fs::path& path, mode_t mode) {
  std::lock_guard lock(mutex_);
  if (!tracked(path)) {
    if (off_) return std::unexpected(EIO);
    return target().make_directory(path, mode);
  }
  if (!begin_change(false)) return std::unexpected(EIO);
  auto done = target().make_directory(path, mode);
  if (!done) return done;
  const fs::path name = normal(path);
  // The new folder's own name is pending in its parent. The file index of 0 has no meaning for a
  // folder.
  NameChange change{NameChange::Kind::Link, name, {}, Node{true, 0}};
  apply(current_names_, change);
  pending_names_[name.parent_path()].push_back(std::move(change));
  return done;
}

std::expected<void, int> CrashFileSystem::change_mode(const fs::path& path, mode_t mode) {
  std::lock_guard lock(mutex_);
  const bool known = tracked(path);
  if (known ? !begin_change(false) : off_) return std::unexpected(EIO);
  return target().change_mode(path, mode);
}

// Gives nullopt for a descriptor that open_folder or open_folder_at did not enter, and for a name
// that leads out of the root: ".." in a root of /t gives /, which is not tracked.
std::optional<fs::path> CrashFileSystem::beside(int folder, const std::string& name) const {
  const auto open = open_folders_.find(folder);
  if (open == open_folders_.end()) return std::nullopt;
  fs::path path = (open->second / name).lexically_normal();
  if (!tracked(path)) return std::nullopt;
  return path;
}

std::expected<int, int> CrashFileSystem::open_folder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  auto fd = target().open_folder(folder);
  // Folders outside the root are entered too, as one may be the parent from which a tracked folder
  // is later opened by name.
  if (fd) open_folders_[*fd] = normal(folder);
  return fd;
}

std::expected<int, int> CrashFileSystem::open_folder_at(int folder, const std::string& name,
                                                        FolderOpen how) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  auto fd = target().open_folder_at(folder, name, how);
  // Without a known path for the parent there is none for the child, and calls through the new
  // descriptor then go untracked.
  if (const auto open = open_folders_.find(folder); fd && open != open_folders_.end())
    open_folders_[*fd] = (open->second / name).lexically_normal();
  return fd;
}

std::expected<void, int> CrashFileSystem::make_directory_at(int folder, const std::string& name,
                                                            mode_t mode) {
  std::lock_guard lock(mutex_);
  const auto path = beside(folder, name);
  if (!path) {
    if (off_) return std::unexpected(EIO);
    return target().make_directory_at(folder, name, mode);
  }
  if (!begin_change(false)) return std::unexpected(EIO);
  auto done = target().make_directory_at(folder, name, mode);
  if (!done) return done;
  NameChange change{NameChange::Kind::Link, *path, {}, Node{true, 0}};
  apply(current_names_, change);
  pending_names_[path->parent_path()].push_back(std::move(change));
  return done;
}

std::expected<int, int> CrashFileSystem::open_at(int folder, const std::string& name, int flags,
                                                 mode_t mode) {
  std::lock_guard lock(mutex_);
  const auto path = beside(folder, name);
  if (!path) {
    if (off_) return std::unexpected(EIO);
    return target().open_at(folder, name, flags, mode);
  }
  // The real call stays relative to the open folder, while the joined path serves only as the key
  // in the record.
  return open_tracked(*path, flags, [&] { return target().open_at(folder, name, flags, mode); });
}

std::expected<struct stat, int> CrashFileSystem::stat_at(int folder, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  return target().stat_at(folder, name);
}

std::expected<std::size_t, int> CrashFileSystem::read(int fd, std::span<char> into) {
  std::lock_guard lock(mutex_);
  if (off_) return std::unexpected(EIO);
  return target().read(fd, into);
}

std::expected<void, int> CrashFileSystem::rename_beside(
    int folder, const std::string& from, const std::string& to,
    const std::function<std::expected<void, int>()>& call) {
  // The lock is taken here and not in rename_at or place_at, because std::mutex cannot be locked
  // twice by one thread.
  std::lock_guard lock(mutex_);
  const auto old_name = beside(folder, from);
  if (!old_name) {
    if (off_) return std::unexpected(EIO);
    return call();
  }
  return rename_tracked(*old_name, *beside(folder, to), call);
}

std::expected<void, int> CrashFileSystem::rename_at(int folder, const std::string& from,
                                                    const std::string& to) {
  return rename_beside(folder, from, to, [&] { return target().rename_at(folder, from, to); });
}

// A rename that did not replace anything: as a change of names it is the same.
std::expected<void, int> CrashFileSystem::place_at(int folder, const std::string& from,
                                                   const std::string& to) {
  return rename_beside(folder, from, to, [&] { return target().place_at(folder, from, to); });
}

std::expected<void, int> CrashFileSystem::exchange_at(int folder, const std::string& a,
                                                      const std::string& b) {
  std::lock_guard lock(mutex_);
  const auto first = beside(folder, a);
  if (!first) {
    if (off_) return std::unexpected(EIO);
    return target().exchange_at(folder, a, b);
  }
  if (!begin_change(false)) return std::unexpected(EIO);
  auto done = target().exchange_at(folder, a, b);
  if (!done) return done;
  // One change holds both names, so a cut keeps the whole swap or none of it.
  NameChange change{NameChange::Kind::Exchange, *first, *beside(folder, b), {}};
  apply(current_names_, change);
  pending_names_[first->parent_path()].push_back(std::move(change));
  return done;
}

std::expected<void, int> CrashFileSystem::remove_at(int folder, const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto path = beside(folder, name);
  if (!path) {
    if (off_) return std::unexpected(EIO);
    return target().remove_at(folder, name);
  }
  return remove_tracked(*path, [&] { return target().remove_at(folder, name); });
}

std::expected<void, int> CrashFileSystem::sync_folder(int folder) {
  std::lock_guard lock(mutex_);
  const auto open = open_folders_.find(folder);
  // Has the same exception for the root as sync_directory, with the path taken from the
  // descriptor's entry.
  if (open == open_folders_.end() || (open->second != root_ && !tracked(open->second))) {
    if (off_) return std::unexpected(EIO);
    return target().sync_folder(folder);
  }
  return sync_names(open->second);
}

std::expected<void, int> CrashFileSystem::change_folder_mode(int folder, mode_t mode) {
  std::lock_guard lock(mutex_);
  const bool known = open_folders_.contains(folder);
  // Counted for a folder opened through this object, wherever it lies, but no mode is recorded.
  if (known ? !begin_change(false) : off_) return std::unexpected(EIO);
  return target().change_folder_mode(folder, mode);
}

// Replays one change on whichever map it is given: the current names, the durable ones, or the
// copy that power_off builds.
void CrashFileSystem::apply(Names& names, const NameChange& change) {
  switch (change.kind) {
    case NameChange::Kind::Link:
      names[change.path] = change.node;
      break;
    case NameChange::Kind::Rename:
      if (auto from = names.find(change.from); from != names.end()) {
        // Copied out before the erase, which ends the iterator. Assigning afterwards replaces
        // whatever had the new name, and keeps the entry when both names are the same.
        const Node node = from->second;
        names.erase(from);
        names[change.path] = node;
      }
      break;
    case NameChange::Kind::Exchange: {
      // Both names exist wherever the swap is replayed: it is kept only with every change
      // of the folder made before it.
      auto one = names.find(change.path);
      auto other = names.find(change.from);
      // The nodes trade places and the keys stay, so each name now leads to the other's file or
      // folder.
      if (one != names.end() && other != names.end()) std::swap(one->second, other->second);
      break;
    }
    case NameChange::Kind::Unlink:
      names.erase(change.path);
      break;
  }
}

void CrashFileSystem::apply(std::string& content, const DataChange& change) {
  switch (change.kind) {
    case DataChange::Kind::Write:
      // Writing past the end fills the gap with zeros: "X" at 4 in "ab" gives five bytes, with
      // zeros at 2 and 3. Without this, replace would throw for an offset beyond the end.
      if (content.size() < change.offset + change.bytes.size())
        content.resize(change.offset + change.bytes.size(), '\0');
      content.replace(change.offset, change.bytes.size(), change.bytes);
      break;
    case DataChange::Kind::Truncate:
      // Works both ways, as a size above the current one extends the content with zeros.
      content.resize(change.offset, '\0');
      break;
    case DataChange::Kind::Grow:
      if (content.size() < change.offset) content.resize(change.offset, '\0');
      break;
  }
}

// Runs once per object, as nothing sets off_ back. To go on after the cut, a test needs a new
// object over the same root, which takes what survived as durable.
void CrashFileSystem::power_off() {
  off_ = true;
  // What the disk holds after the cut: the durable names, then of each folder's pending
  // changes the prefix the plan keeps.
  Names names = durable_names_;
  for (const auto& [folder, pending] : pending_names_) {
    std::size_t kept = 0;
    if (cut_.names == Keep::Everything) kept = pending.size();
    // The extra one lets the draw reach the full length: with 3 pending changes, a draw of 7 gives
    // 7 % 4 = 3 and keeps them all, while 8 gives 0.
    if (cut_.names == Keep::Random) kept = random_() % (pending.size() + 1);
    for (std::size_t i = 0; i < kept; ++i) apply(names, pending[i]);
  }
  // The power is off for the whole tree: write it back as it survived. A name whose folder
  // did not survive is lost with it.
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  // Paths are ordered part by part, so a folder comes before what it holds and exists by the time
  // its children are written.
  for (const auto& [path, node] : names) {
    // For example, a file flushed along with its folder d is still skipped when the name d was
    // pending in the root and the cut dropped it.
    if (!fs::is_directory(path.parent_path())) continue;
    if (node.folder) {
      fs::create_directory(path);
      continue;
    }
    std::string content = files_[node.file].durable;
    for (const DataChange& change : files_[node.file].pending) {
      // Each change gets its own draw, so a later write can survive without an earlier one: of
      // "ab" at 0 and "cd" at 2, keeping only the second gives two zeros and then "cd". The
      // generator is used in Random mode alone, and the maps' fixed order makes a seed repeat its
      // result.
      const bool keep =
          cut_.data == Keep::Everything || (cut_.data == Keep::Random && (random_() & 1) != 0);
      if (keep) apply(content, change);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

// The counts come from an earlier run without a cut. With 2 flushes and 12 random cuts, `run` is
// called 2 * 2 * 2 + 12 = 20 times, and it has to set up a fresh tree for each.
std::size_t for_each_power_cut(
    std::size_t flushes, std::size_t changes, int random_cuts, std::uint64_t seed,
    const std::function<void(const CrashCut&, const std::string& where)>& run) {
  using At = CrashCut::At;
  std::size_t cuts = 0;
  for (std::size_t k = 1; k <= flushes; ++k) {
    for (const At at : {At::BeforeFlush, At::AfterFlush}) {
      for (const CrashKeep names : {CrashKeep::Nothing, CrashKeep::Everything}) {
        // Pending data is dropped in all of these, which exposes a name made durable before its
        // file's content. The seed is unused, as neither choice is Random.
        run(CrashCut{at, k, names, CrashKeep::Nothing, 0},
            "flush " + std::to_string(k) + (at == At::BeforeFlush ? " before" : " after") +
                (names == CrashKeep::Nothing ? ", no pending names kept"
                                             : ", all pending names kept"));
        ++cuts;
      }
    }
  }
  std::mt19937_64 random(seed);
  // A run without changes offers no place to cut, and the remainder below would divide by zero.
  for (int i = 0; i < random_cuts && changes > 0; ++i) {
    // Gives a number from 1 to `changes`: with 40 changes, a draw of 85 gives 1 + 5 = 6.
    const std::size_t call = 1 + random() % changes;
    // Each cut has its own seed, printed in its line, so a single failing cut can be rebuilt
    // without replaying those before it.
    const std::uint64_t cut_seed = random();
    run(CrashCut{At::BeforeCall, call, CrashKeep::Random, CrashKeep::Random, cut_seed},
        "change " + std::to_string(call) + ", seed " + std::to_string(cut_seed));
    ++cuts;
  }
  return cuts;
}

}  // namespace qvrn::test
