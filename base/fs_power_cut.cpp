// The power-cut recording: what base/fs has changed that no fsync has made durable yet, and how to
// turn the tree back into what a disk would hold after losing power now. Every step here uses the
// system calls directly: the recording must neither pass the fault table nor record itself.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/fs_internal.hpp"

namespace base::power_cut {

// The hooks below test this flag before they touch the recorder. It is stored with release once
// the recorder has been reset and its keep folder set, so a thread that reads true with acquire
// also sees that state.
std::atomic<bool> active{false};

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;
// A folder's identity and its incarnation: a folder made while recording may reuse the inode of
// one removed before, and must not inherit its syncs.
using FolderKey = std::pair<Identity, std::uint64_t>;

enum class Kind { Create, Mkdir, Rename, Exchange, Link, Remove, Rmdir };

// `second` is filled for Rename, Exchange and Link, and `displaced` for changes that covered or
// removed an entry; undo reads just the fields its kind needs.
struct NameChange {
  Kind kind = Kind::Create;
  std::filesystem::path first = {};
  std::filesystem::path second = {};
  Displaced displaced = {};
  std::vector<FolderKey> folders = {};  // the folders whose fsync makes the change durable
  std::uint64_t sequence = 0;
};

// The open descriptor lets the cut reset the times wherever the folder has been moved since. It
// also keeps the inode number from being reused while the map is keyed by it.
struct FolderTimes {
  UniqueFd fd;
  struct timespec access {};
  struct timespec modification {};
};

struct DirtyFile {
  UniqueFd fd;  // a duplicate, writable: the cut truncates through it
  std::optional<std::filesystem::path> saved;  // the durable content; none: empty
};

struct Recorder {
  std::recursive_mutex mutex;
  std::atomic<bool> frozen{false};
  std::filesystem::path keep;
  // Changes and folder syncs draw from this one counter, so comparing two numbers tells which came
  // first.
  std::uint64_t sequence = 0;
  // reset() leaves this alone: a later recording with the same keep folder goes on to unused
  // names, which the O_EXCL in copy_fd_to needs.
  std::uint64_t kept = 0;
  std::vector<NameChange> changes;
  std::map<FolderKey, std::uint64_t> synced;  // folder: the sequence number of its last fsync
  // Counts the recorded mkdirs per identity; an identity without an entry stands at 0.
  std::map<Identity, std::uint64_t> incarnation;
  std::map<Identity, DirtyFile> dirty;
  std::set<Identity> created;  // files made since recording began and never synced
  // The times of every folder a name change touched, from before the first such change: a cut
  // puts them back, as the disk would still hold them.
  std::map<Identity, FolderTimes> times;
};

Recorder& recorder() {
  static Recorder* instance = new Recorder;  // never destroyed: a frozen cut keeps it locked
  return *instance;
}

std::optional<Identity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A bare name such as "state" has an empty parent, and stat("") would fail, so the current folder
// is named as ".".
std::filesystem::path folder_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A folder that was there before recording has incarnation 0; one made since on the same inode has
// 1, so a sync noted under the first key says nothing about the second.
FolderKey folder_key(Recorder& r, const Identity& id) {
  const auto it = r.incarnation.find(id);
  return {id, it == r.incarnation.end() ? 0 : it->second};
}

std::filesystem::path next_kept(Recorder& r) { return r.keep / ("k" + std::to_string(++r.kept)); }

// Copies everything readable from `from` into a new file at `to`.
bool copy_fd_to(int from, const std::filesystem::path& to) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const UniqueFd owned(out);
  char buffer[65536];
  // Reading by explicit offset leaves the file position alone, which the caller's descriptor may
  // share with code that reads or writes sequentially.
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // write may take fewer bytes than asked, so the rest of the block is offered again until all
    // `got` bytes are out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return false;
      done += wrote;
    }
    offset += got;
  }
}

// The content of the open file `fd`, saved in the keep folder (through a second, read-only open
// when `fd` is write-only).
std::optional<std::filesystem::path> save_content(Recorder& r, int fd) {
  const std::filesystem::path to = next_kept(r);
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY && copy_fd_to(fd, to)) return to;
  ::unlink(to.c_str());
  // The /proc entry leads to the file behind the descriptor, so this works even when its name has
  // since been changed or removed.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int reader = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return std::nullopt;
  const UniqueFd owned(reader);
  if (copy_fd_to(reader, to)) return to;
  ::unlink(to.c_str());
  return std::nullopt;
}

// The first call for a file wins: its copy is the durable content, while a later one would already
// hold unsynced writes. A copy offered for a file that is already dirty is therefore deleted. The
// call must come before the content changes, because the copy may be taken here.
void mark_dirty(Recorder& r, int fd, std::optional<std::filesystem::path> saved) {
  const std::optional<Identity> id = identity_of_fd(fd);
  if (!id || r.dirty.contains(*id)) {
    if (saved) ::unlink(saved->c_str());
    return;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  // A file made during the recording and not yet synced has no durable content, so it gets no copy
  // and the cut leaves it empty.
  if (!saved && !r.created.contains(*id)) saved = save_content(r, fd);
  r.dirty.emplace(*id, DirtyFile{UniqueFd(copy), std::move(saved)});
}

// Folders are stored by identity as they are now, since the same path may lead to another folder
// by the time durable() asks. `in` holds the changed entries; their parent folders are the ones
// looked up.
void add_change(Recorder& r, NameChange change, const std::vector<std::filesystem::path>& in) {
  for (const std::filesystem::path& path : in) {
    struct stat st {};
    if (::stat(folder_of(path).c_str(), &st) == 0) {
      change.folders.push_back(folder_key(r, identity_of(st)));
    }
  }
  change.sequence = ++r.sequence;
  r.changes.push_back(std::move(change));
}

// A change numbered 3 is durable if its folder was last synced at 4, but a change numbered 5 in
// that folder is not. With several folders, each needs such a sync.
bool durable(const Recorder& r, const NameChange& change) {
  // With no folder known the loop below would pass at once, so the change is declared not durable
  // here.
  if (change.folders.empty()) return false;
  for (const FolderKey& folder : change.folders) {
    const auto it = r.synced.find(folder);
    if (it == r.synced.end() || it->second < change.sequence) return false;
  }
  return true;
}

// lstat makes a dangling link count as an entry, because it occupies the name too.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a tree whatever its folders' modes, without following links.
void remove_entry_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      remove_entry_tree(entry.path());
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A kept entry is moved back under its name. A folder without one is made anew, empty, and a
// Displaced with neither does nothing.
void put_back(const Displaced& displaced, const std::filesystem::path& at) {
  if (displaced.kept) {
    ::rename(displaced.kept->c_str(), at.c_str());
  } else if (displaced.directory) {
    // The umask can strip bits from the mode given to mkdir, so the recorded mode is set by a
    // separate chmod.
    if (::mkdir(at.c_str(), 0700) == 0) ::chmod(at.c_str(), displaced.mode);
  }
}

// Takes back one change, assuming the later non-durable ones are already undone: the paths mean
// what they meant just after the change was made.
void undo(const NameChange& change) {
  switch (change.kind) {
    case Kind::Create:
      ::unlink(change.first.c_str());
      break;
    case Kind::Link:
      ::unlink(change.second.c_str());
      break;
    case Kind::Mkdir:
      // The contents go too, synced or not: without a durable name for the folder, nothing on disk
      // leads to them.
      remove_entry_tree(change.first);
      break;
    case Kind::Rename:
      // The moved entry goes back first, which frees the target name for whatever the rename had
      // covered. The other order would overwrite the moved entry.
      if (entry_exists(change.second)) {
        ::rename(change.second.c_str(), change.first.c_str());
        put_back(change.displaced, change.second);
      }
      break;
    case Kind::Exchange:
#if defined(RENAME_EXCHANGE)
      ::renameat2(AT_FDCWD, change.first.c_str(), AT_FDCWD, change.second.c_str(), RENAME_EXCHANGE);
#endif
      break;
    case Kind::Remove:
      // An entry that holds the name now is left in place rather than replaced.
      if (!entry_exists(change.first)) put_back(change.displaced, change.first);
      break;
    case Kind::Rmdir:
      if (!entry_exists(change.first)) put_back(change.displaced, change.first);
      break;
  }
}

void revert_data(const DirtyFile& file) {
  // Emptying the file first matters beyond its length: Linux lets pwrite append on an O_APPEND
  // descriptor whatever the offset, and from length 0 the appended blocks land at the same
  // offsets.
  if (::ftruncate(file.fd.get(), 0) != 0) return;
  if (!file.saved) return;
  const int from = ::open(file.saved->c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return;
  const UniqueFd owned(from);
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::pwrite(file.fd.get(), buffer + done,
                                     static_cast<std::size_t>(got - done), offset + done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return;
      done += wrote;
    }
    offset += got;
  }
}

void capture_times(Recorder& r, const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd owned(fd);
  struct stat st {};
  // The first capture stands. A later one would read times that a recorded change has already
  // moved.
  if (::fstat(fd, &st) != 0 || r.times.contains(identity_of(st))) return;
  r.times.emplace(identity_of(st), FolderTimes{std::move(owned), st.st_atim, st.st_mtim});
}

// Clearing the maps also gives up the descriptors they own. The keep folder, its name counter and
// `frozen` are not touched.
void reset(Recorder& r) {
  r.changes.clear();
  r.synced.clear();
  r.dirty.clear();
  r.created.clear();
  r.incarnation.clear();
  r.times.clear();
  r.sequence = 0;
}

}  // namespace

// Outside a recording no lock is taken. During one, recorded calls run one at a time, so a cut
// cannot fall between a call and its record. After a frozen cut the mutex is still held, and the
// thread waits here.
CallGuard::CallGuard() {
  Recorder& r = recorder();
  if (active.load(std::memory_order_acquire) || r.frozen.load(std::memory_order_acquire)) {
    lock_ = std::unique_lock(r.mutex);
  }
}

// Must run before the system call, which would already have changed the times. For a mkdir the
// path does not exist yet and just its parent is captured; an existing folder is captured as well
// as its parent.
void before_change(std::initializer_list<std::filesystem::path> paths) {
  if (!active.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  for (const std::filesystem::path& path : paths) {
    capture_times(r, folder_of(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) capture_times(r, path);
  }
}

// nullopt means that nothing is being recorded and the caller has the removal still to do.
// Otherwise true means removed and recorded, and false leaves the reason in errno.
std::optional<bool> remove_directory(const std::filesystem::path& path) {
  if (!active.load(std::memory_order_acquire)) return std::nullopt;
  Recorder& r = recorder();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  std::error_code error;
  // The emptiness check stands in for the one rmdir makes, since the rename below would move a
  // full folder as readily. If the folder cannot be listed the iterator equals the end one, and
  // `error` is examined next.
  if (std::filesystem::directory_iterator(path, error) != std::filesystem::directory_iterator()) {
    errno = ENOTEMPTY;
    return false;
  }
  if (error) {
    errno = error.value();
    return false;
  }
  // Moved aside rather than removed, so that a cut brings back the very folder (its identity),
  // as the disk would.
  Displaced removed{.kept = next_kept(r), .directory = true, .mode = st.st_mode & 07777u};
  // The rename fails, for example, when the keep folder is on another file system. A plain rmdir
  // then does the work, and put_back can later make a folder with the recorded mode.
  if (::rename(path.c_str(), removed.kept->c_str()) != 0) {
    if (::rmdir(path.c_str()) != 0) return false;
    removed.kept.reset();
  }
  add_change(r, {.kind = Kind::Rmdir, .first = path, .displaced = std::move(removed)}, {path});
  return true;
}

Displaced displace(const std::filesystem::path& path) {
  Displaced displaced;
  if (!active.load(std::memory_order_acquire)) return displaced;
  Recorder& r = recorder();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return displaced;
  // A folder cannot be given a second hard link, so its mode is noted instead.
  if (S_ISDIR(st.st_mode)) {
    displaced.directory = true;
    displaced.mode = st.st_mode & 07777;
    return displaced;
  }
  const std::filesystem::path kept = next_kept(r);
  // A second name keeps the very inode (and its pending data) alive at no cost.
  if (::link(path.c_str(), kept.c_str()) == 0) displaced.kept = kept;
  return displaced;
}

void forget(Displaced& displaced) {
  if (displaced.kept) ::unlink(displaced.kept->c_str());
  displaced = {};
}

void before_write(int fd) {
  if (!active.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  mark_dirty(r, fd, std::nullopt);
}

// An open with O_TRUNC destroys the old content, so the copy is taken beforehand and handed to
// after_open, which knows the descriptor to file it under.
std::optional<std::filesystem::path> before_truncate(const std::filesystem::path& path) {
  if (!active.load(std::memory_order_acquire)) return std::nullopt;
  Recorder& r = recorder();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the S_ISREG
  // test then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::optional<Identity> id = identity_of_fd(fd);
  // A dirty file already has its durable content on record, and one made since the start has none
  // to save.
  if (id && (r.dirty.contains(*id) || r.created.contains(*id))) return std::nullopt;
  const std::filesystem::path to = next_kept(r);
  if (copy_fd_to(fd, to)) return to;
  ::unlink(to.c_str());
  return std::nullopt;
}

void after_open(int fd, const std::filesystem::path& path, bool created,
                std::optional<std::filesystem::path> saved) {
  if (!active.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  if (created) {
    if (const std::optional<Identity> id = identity_of_fd(fd)) r.created.insert(*id);
    add_change(r, {.kind = Kind::Create, .first = path}, {path});
  }
  if (saved) mark_dirty(r, fd, std::move(saved));
}

void after_sync(int fd) {
  if (!active.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const Identity id = identity_of(st);
  if (S_ISDIR(st.st_mode)) {
    // The sync takes a number of its own, above those of the changes before it: create is 1, this
    // sync 2, and a second create at 3 is not covered.
    r.synced[folder_key(r, id)] = ++r.sequence;
    return;
  }
  if (const auto it = r.dirty.find(id); it != r.dirty.end()) {
    // What the file holds now is durable, so the older copy must not come back; the next write
    // takes a new one.
    if (it->second.saved) ::unlink(it->second.saved->c_str());
    r.dirty.erase(it);
  }
  r.created.erase(id);
}

void record_mkdir(const std::filesystem::path& path) {
  if (!active.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  add_change(r, {.kind = Kind::Mkdir, .first = path}, {path});
  struct stat st {};
  // Raised after the mkdir was recorded, so the folder's own later changes and syncs use the new
  // key.
  if (::lstat(path.c_str(), &st) == 0) ++r.incarnation[identity_of(st)];
}

void record_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                   Displaced replaced) {
  if (!active.load(std::memory_order_acquire)) return;
  // One change, durable once the folder it lands in is synced (journalling file systems commit
  // a rename whole; the target's folder is the one a careful writer syncs).
  add_change(recorder(),
             {.kind = Kind::Rename, .first = from, .second = to, .displaced = std::move(replaced)},
             {to});
}

void record_exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (!active.load(std::memory_order_acquire)) return;
  // The swap touches a name in each folder, so both must be synced before it counts as durable.
  add_change(recorder(), {.kind = Kind::Exchange, .first = first, .second = second},
             {first, second});
}

void record_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!active.load(std::memory_order_acquire)) return;
  add_change(recorder(), {.kind = Kind::Link, .first = from, .second = to}, {to});
}

void record_remove(const std::filesystem::path& path, Displaced removed) {
  if (!active.load(std::memory_order_acquire)) return;
  add_change(recorder(), {.kind = Kind::Remove, .first = path, .displaced = std::move(removed)},
             {path});
}

}  // namespace base::power_cut

namespace base {

void start_power_cut_recording(const std::filesystem::path& keep_folder) {
  power_cut::Recorder& r = power_cut::recorder();
  const std::lock_guard lock(r.mutex);
  if (::mkdir(keep_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_errno("mkdir", keep_folder);
  }
  power_cut::reset(r);
  r.keep = std::filesystem::absolute(keep_folder);
  power_cut::active.store(true, std::memory_order_release);
}

// Forgets the recording without undoing anything; the tree stays as it is.
void stop_power_cut_recording() {
  power_cut::Recorder& r = power_cut::recorder();
  const std::lock_guard lock(r.mutex);
  power_cut::active.store(false, std::memory_order_release);
  power_cut::reset(r);
}

bool power_cut_recording() { return power_cut::active.load(std::memory_order_acquire); }

void simulate_power_cut(bool freeze) {
  power_cut::Recorder& r = power_cut::recorder();
  // Locked by hand, not by a guard, because a frozen cut returns with the mutex still held.
  r.mutex.lock();
  // Set before `active` is cleared: CallGuard reads them in the opposite order, so it cannot find
  // both false and slip past the freeze.
  if (freeze) r.frozen.store(true, std::memory_order_release);
  power_cut::active.store(false, std::memory_order_release);
  for (const auto& [id, file] : r.dirty) power_cut::revert_data(file);
  // Newest first, so each undo finds its paths as they were. For create temporary (1), then rename
  // over the target (2), the rename is taken back before the temporary is unlinked.
  for (auto it = r.changes.rbegin(); it != r.changes.rend(); ++it) {
    if (!power_cut::durable(r, *it)) power_cut::undo(*it);
  }
  // A folder with at least one durable change keeps its present times; the others captured get
  // their old ones back.
  std::set<power_cut::Identity> changed;
  for (const power_cut::NameChange& change : r.changes) {
    if (!power_cut::durable(r, change)) continue;
    for (const power_cut::FolderKey& folder : change.folders) changed.insert(folder.first);
  }
  // Comes after the undoing, whose own renames and unlinks alter folder times.
  for (const auto& [id, folder] : r.times) {
    if (changed.contains(id)) continue;
    const struct timespec times[2] = {folder.access, folder.modification};
    ::futimens(folder.fd.get(), times);
  }
  power_cut::reset(r);
  // Frozen: every later recorded call of any thread waits here until the process ends.
  if (!freeze) r.mutex.unlock();
}

}  // namespace base
