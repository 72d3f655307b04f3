/*
 * Wraps the system calls on files, folders, links and locks so that failures arrive as exceptions
 * carrying errno, the operation and mostly the path. Calls that take part in fault testing first
 * ask one process-wide table, guarded by a mutex and skipped while an atomic flag is clear,
 * whether to fail. Many changing calls also hold a power_cut guard, announce the change before the
 * system call and record it only after success. Open descriptors travel in UniqueFd. Locks,
 * temporary names, publication and tree removal are built from these wrappers, so the same faults
 * and records reach them.
 */
#include "base/fs.hpp"

#include <dirent.h>
#if defined(__linux__)
#include <linux/openat2.h>
#endif
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/folder_at.hpp"
#include "base/fs_internal.hpp"
#include "base/hex.hpp"
#include "base/raise_site.hpp"

namespace base {
namespace {

// ---- Fault table --------------------------------------------------------------------------------

struct ArmedFault {
  FsFault fault;
  // Matching calls counted so far; compared with the fault's nth and not reset while the fault
  // stays armed.
  std::uint64_t seen = 0;
};

// Shared by all threads; the members are read and written under the mutex. The two hooks work
// apart from the fault list: free_space reads one and list_owned the other.
struct FaultTable {
  std::mutex mutex;
  std::vector<ArmedFault> faults;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space_override;
  std::function<void(std::vector<std::string>&)> listing_order;
};

// A function-local static is built at first use, and once only even with several threads, so the
// table is ready whatever the order in which other static objects start up.
FaultTable& fault_table() {
  static FaultTable table;
  return table;
}

// Fast path: production code pays one relaxed load per call.
std::atomic<bool> faults_armed{false};

// A call matches when its operation is the wanted one, or the fault wants Any, or it wants Change
// and the call changes something, and one of the paths contains the text. A fault on Change with
// the text "data" matches a rename from /t/a to /t/data through the second path.
bool matches(const ArmedFault& armed, FsOperation operation, std::string_view first,
             std::string_view second) {
  const FsOperation wanted = armed.fault.operation;
  // Reads, opens and free-space queries change nothing on disk.
  const bool changes = operation != FsOperation::Read && operation != FsOperation::Open &&
                       operation != FsOperation::FreeSpace;
  if (wanted != operation && wanted != FsOperation::Any &&
      !(wanted == FsOperation::Change && changes)) {
    return false;
  }
  const std::string& needle = armed.fault.path_contains;
  // Without a text the operation alone decides.
  if (needle.empty()) return true;
  return first.find(needle) != std::string_view::npos ||
         (!second.empty() && second.find(needle) != std::string_view::npos);
}

// Counts the call against every armed fault; runs the actions of those that fire (outside the
// lock, so an action may itself touch the file system) and returns the first errno to fail with.
int check_fault(FsOperation operation, std::string_view first, std::string_view second = {}) {
  // The acquire load pairs with the release stores of the functions that arm the table. While the
  // flag is clear, the table's lock is not touched.
  if (!faults_armed.load(std::memory_order_acquire)) return 0;
  std::vector<std::function<void(std::string_view)>> actions;
  int error = 0;
  {
    FaultTable& table = fault_table();
    std::lock_guard lock(table.mutex);
    for (auto it = table.faults.begin(); it != table.faults.end();) {
      // The match is tested first, so only matching calls are counted. With nth = 3 the first two
      // calls raise seen to 1 and 2 and pass; the third reaches 3 and fires.
      if (!matches(*it, operation, first, second) || ++it->seen < it->fault.nth) {
        ++it;
        continue;
      }
      if (it->fault.action) actions.push_back(it->fault.action);
      // Among the faults that fire, the first in arming order with a nonzero error decides. A
      // fault whose error is 0 only runs its action.
      if (error == 0) error = it->fault.error;
      // A fault with every set stays and fires on each later match too, because seen does not fall
      // below nth again. Any other is erased after firing once, and erase returns the next
      // position.
      it = it->fault.every ? it + 1 : table.faults.erase(it);
    }
  }
  for (const auto& action : actions) action(first);
  return error;
}

// The path a descriptor was opened with, so that faults on writes and flushes can pick their file.
// Only looked up while faults are armed.
std::string descriptor_path(int fd) {
  if (!faults_armed.load(std::memory_order_acquire)) return {};
#if defined(__APPLE__)
  char buffer[PATH_MAX] = {};
  if (::fcntl(fd, F_GETPATH, buffer) != 0) return {};
  return buffer;
#else
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = ::readlink(link.c_str(), buffer, sizeof buffer);
  // A name that cannot be read counts as empty, which matches only faults without a text.
  return got < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
#endif
}

// At this resolution 64 bits reach about 292 years to either side of 1970. Example: 2 s and 5 ns
// give 2000000005.
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Negative sizes and block counts become 0, because the cast to unsigned would turn -1 into the
// largest value.
FileStatus from_stat(const struct stat& st) {
  return {.device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .mode = static_cast<std::uint32_t>(st.st_mode),
          .size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size),
          .link_count = static_cast<std::uint64_t>(st.st_nlink),
          .owner = static_cast<std::uint32_t>(st.st_uid),
          .access_ns = nanoseconds(st.st_atim),
          .modification_ns = nanoseconds(st.st_mtim),
          .status_change_ns = nanoseconds(st.st_ctim),
          .allocated_blocks = st.st_blocks < 0 ? 0 : static_cast<std::uint64_t>(st.st_blocks)};
}

// Inverse of nanoseconds, also for times before 1970. Division truncates toward zero, but tv_nsec
// must lie between 0 and 999999999: for -1 the quotient is 0 and the rest -1, which the correction
// turns into -1 s and 999999999 ns.
struct timespec to_timespec(std::int64_t ns) {
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest);
  return time;
}

// Fails the call when an armed fault says so.
void fault_point(FsOperation operation, std::string_view what, const std::filesystem::path& path) {
  if (const int error = check_fault(operation, path.native())) {
    throw_system_error(error, what, path);
  }
}

// Leaves before the descriptor's name is looked up while nothing is armed, so ordinary reads and
// writes cost no extra system call. The message carries no path, unlike the one from fault_point.
void fault_point_fd(FsOperation operation, std::string_view what, int fd) {
  if (!faults_armed.load(std::memory_order_acquire)) return;
  const std::string path = descriptor_path(fd);
  if (const int error = check_fault(operation, path)) throw_system_error(error, what);
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------------

void throw_errno(std::string_view what, std::source_location where) {
  // Copied before anything else runs, since later calls may change errno.
  const int error = errno;
  throw_system_error(error, what, where);
}

void throw_errno(std::string_view what, const std::filesystem::path& path,
                 std::source_location where) {
  const int error = errno;
  throw_system_error(error, what, path, where);
}

void throw_system_error(int error, std::string_view what, std::source_location where) {
  throw SystemError(error, std::string(what), where);
}

void throw_system_error(int error, std::string_view what, const std::filesystem::path& path,
                        std::source_location where) {
  // The operation "open" and the path /tmp/x give the message "open /tmp/x".
  std::string message(what);
  message += ' ';
  message += path.native();
  throw SystemError(error, message, where);
}

// ---- Descriptors and status ---------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // other gives up its descriptor before the old one here is closed, so its destructor finds
  // nothing left to close.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

// Drops any error from closing, which suits cleanup; close() is the way to learn of one.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Reports a failed close, unlike reset, because some file systems deliver late write errors only
// here. Does nothing on an empty object, so a second call is harmless.
void UniqueFd::close() {
  if (fd_ < 0) return;
  if (faults_armed.load(std::memory_order_acquire)) {
    const std::string path = descriptor_path(fd_);
    if (const int error = check_fault(FsOperation::Close, path)) {
      // The descriptor is really closed even when the failure is only injected, so a test of a
      // failing close does not leak it.
      reset();
      throw_system_error(error, "close", path);
    }
  }
  // Ownership ends before the call: if this throws, the destructor must not close the number a
  // second time, as it may by then belong to another file.
  const int fd = release();
  // EINTR leaves the descriptor closed on Linux and macOS alike; retrying could close another's.
  if (::close(fd) != 0 && errno != EINTR) throw_errno("close");
}

bool FileStatus::is_directory() const noexcept { return S_ISDIR(mode); }
bool FileStatus::is_regular() const noexcept { return S_ISREG(mode); }
bool FileStatus::is_symlink() const noexcept { return S_ISLNK(mode); }

// Only ENOENT means absent. A path that leads through a regular file fails with ENOTDIR and
// throws.
std::optional<FileStatus> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("lstat", path);
  }
  return from_stat(st);
}

std::optional<FileStatus> lstat_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("lstat", name);
  }
  return from_stat(st);
}

FileStatus stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat");
  return from_stat(st);
}

// A link as the last component fails with ELOOP whatever the flags, and the descriptor does not
// survive an exec. mode matters only when the file is created, and the umask reduces it. For
// faults, O_CREAT makes the call a Create even when the file already exists.
UniqueFd open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const power_cut::CallGuard guard;
  fault_point((flags & O_CREAT) != 0 ? FsOperation::Create : FsOperation::Open, "open", path);
  bool existed = true;
  std::optional<std::filesystem::path> saved;
  if (power_cut::active.load(std::memory_order_acquire)) {
    struct stat st {};
    // Looked up only while power_cut is active. Without O_CREAT the file has to exist for the open
    // to succeed, so no lookup is needed.
    existed = (flags & O_CREAT) == 0 || ::lstat(path.c_str(), &st) == 0;
    // Has to come before the open, because O_TRUNC empties the file in that same call.
    if (existed && (flags & O_TRUNC) != 0) saved = power_cut::before_truncate(path);
    if (!existed) power_cut::before_change({path});
  }
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      power_cut::after_open(fd, path, !existed, std::move(saved));
      return UniqueFd(fd);
    }
    if (errno != EINTR) throw_errno("open", path);
  }
}

// follow concerns only the last component: links earlier in the path are followed either way.
// Anything that is no folder is refused by O_DIRECTORY.
UniqueFd open_directory(const std::filesystem::path& path, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  fault_point(FsOperation::Open, "open", path);
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) throw_errno("open", path);
  }
}

namespace {

// Lists through a DIR stream that owns `fd`; with `types`, also each name's d_type (DT_UNKNOWN
// where the file system gives none).
std::vector<std::string> list_owned(UniqueFd fd, const std::filesystem::path& path,
                                    std::vector<unsigned char>* types = nullptr) {
  // On success the stream owns the descriptor and closedir closes it, hence the release below. On
  // failure fd still owns it and closes it while the exception unwinds.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) throw_errno("opendir", path);
  fd.release();  // now owned by the DIR stream
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells the two apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    if (types != nullptr) types->push_back(entry->d_type);
  }
  // Saved before closedir, which may overwrite it.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw_system_error(error, "readdir", path);
  if (faults_armed.load(std::memory_order_acquire)) {
    FaultTable& table = fault_table();
    std::lock_guard lock(table.mutex);
    if (table.listing_order) {
      // The hook may reorder, drop or add names, so the types are kept by name and the parallel
      // vector is rebuilt afterwards. A name the hook made up gets DT_UNKNOWN.
      std::map<std::string, unsigned char> type_of;
      if (types != nullptr) {
        for (std::size_t i = 0; i < names.size(); ++i) type_of.emplace(names[i], (*types)[i]);
      }
      // Runs with the table's lock held, so the hook must not call functions that check faults:
      // they would wait for the same lock.
      table.listing_order(names);
      if (types != nullptr) {
        types->clear();
        for (const std::string& name : names) {
          const auto found = type_of.find(name);
          types->push_back(found == type_of.end() ? static_cast<unsigned char>(DT_UNKNOWN)
                                                  : found->second);
        }
      }
    }
  }
  return names;
}

}  // namespace

// A link at path is refused, so remove_tree and copy_tree do not list the folder behind a link
// that took a folder's place after they examined it.
std::vector<std::string> list_directory(const std::filesystem::path& path) {
  return list_owned(open_directory(path, /*follow=*/false), path);
}

namespace {

// Works on a duplicate because closedir closes the descriptor it was given, while the caller keeps
// fd. Both share one read position, which is why list_owned rewinds: a second listing through the
// same fd would otherwise start at the end.
std::vector<std::string> list_duplicate(int fd, std::vector<unsigned char>* types) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_errno("dup");
  const std::string path = descriptor_path(fd);
  return list_owned(UniqueFd(copy), path, types);
}

}  // namespace

std::vector<std::string> list_directory_fd(int fd) { return list_duplicate(fd, nullptr); }

namespace {

// Returns -1 with errno set on failure, leaving the wording of the error to the caller.
int open_at_retrying(int directory, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(directory, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// A missing folder and an unreadable one both give nullopt, so the caller cannot tell them apart.
std::optional<FolderListing> list_folder_split(const std::filesystem::path& folder, bool follow) {
  UniqueFd fd;
  try {
    fd = open_directory(folder, follow);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return list_folder_split_fd(fd.get());
}

// The fault check sees only name, not the folder's path, so a fault's text has to match this
// single component.
UniqueFd open_directory_at(int folder, const std::string& name) {
  fault_point(FsOperation::Open, "open", name);
  const int fd =
      open_at_retrying(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno("open", name);
  return UniqueFd(fd);
}

std::optional<FolderListing> list_folder_split_fd(int folder) {
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  try {
    names = list_duplicate(folder, &types);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  FolderListing listing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The type the listing gave is the entry's own: only a link, or an entry of a file system
    // that gives none, needs a status, looked up below the open folder.
    const char* name = names[i].c_str();
    unsigned char type = types[i];
    struct stat st {};
    if (type == DT_UNKNOWN) {
      // An entry that vanished or cannot be examined is taken for a file instead of failing the
      // whole listing.
      type = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? DT_REG
             : S_ISLNK(st.st_mode)                                  ? DT_LNK
             : S_ISDIR(st.st_mode)                                  ? DT_DIR
                                                                    : DT_REG;
    }
    // A link goes with the folders when what it points to is a folder. A dangling link, a pipe or
    // a device lands among the files.
    const bool directory =
        type == DT_DIR ||
        (type == DT_LNK && ::fstatat(folder, name, &st, 0) == 0 && S_ISDIR(st.st_mode));
    (directory ? listing.directories : listing.files).push_back(std::move(names[i]));
  }
  // Byte order of UTF-8 names is code point order: case-sensitive, no locale.
  std::sort(listing.directories.begin(), listing.directories.end());
  std::sort(listing.files.begin(), listing.files.end());
  return listing;
}

namespace {

// The kernel's own resolution of a path that exists with every link resolving, read back from a
// descriptor that names it without opening it: three calls however deep the path, where walking
// it costs one or two per component. nullopt where this does not apply (a missing, unsearchable
// or dangling component, no /proc, a name removed meanwhile); the caller then walks.
std::optional<std::filesystem::path> resolved_by_kernel(const std::filesystem::path& path) {
#if defined(__linux__)
  if (path.empty()) return std::nullopt;
  // O_PATH needs no read permission on the file itself and does not wait on a pipe or a device.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  const ssize_t got = ::readlink(link, buffer, sizeof buffer);
  ::close(fd);
  // A result that fills the buffer may have been cut short, and one without a leading slash, such
  // as that of a pipe, is no path.
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buffer || buffer[0] != '/') {
    return std::nullopt;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  // The kernel appends this to a name that has been removed. A file really named so just takes the
  // caller's slower way.
  if (text.ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(std::string(text));
#else
  (void)path;
  return std::nullopt;
#endif
}

}  // namespace

std::filesystem::path real_path(const std::filesystem::path& path) {
  // Where every component exists and every link resolves, the walk below ends where the kernel's
  // own resolution does.
  if (std::optional<std::filesystem::path> resolved = resolved_by_kernel(path)) return *resolved;
  // Every link is followed, also one whose target is missing (where the standard library's
  // weakly_canonical would stop and take the link's name as written), so that a dangling link
  // cannot make a path look as if it stayed where it is written.
  constexpr int MAX_LINKS = 40;
  // Components still to visit, the next one last. Example: in /a/link/x with link pointing to
  // ../b, a gives /a, then the link is replaced by ".." and b ahead of x; ".." leads back to /, b
  // gives /b and x gives /b/x.
  std::vector<std::string> pending;
  // Inserts the parts in reverse so that the first is popped first. The root is dropped, because
  // result already starts at /.
  const auto push_all = [&pending](const std::filesystem::path& text) {
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : text.relative_path()) parts.push_back(part.native());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_all(std::filesystem::absolute(path));
  std::filesystem::path result = "/";
  int links = 0;
  bool missing = false;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Steps up from the resolved folder, not from the link's written name, as the kernel does.
      // At / it stays at /.
      result = result.parent_path();
      continue;
    }
    std::filesystem::path candidate = result / name;
    std::optional<base::FileStatus> status;
    if (!missing) {
      try {
        status = lstat_path(candidate);
      } catch (const std::system_error&) {
        status = std::nullopt;  // not a folder, a loop, or not searchable: keep the rest as written
      }
      missing = !status;
    }
    if (status && status->is_symlink()) {
      std::error_code error;
      const std::filesystem::path target = std::filesystem::read_symlink(candidate, error);
      if (!error) {
        // Also ends loops: a link to itself is followed 40 times and fails with ELOOP on the 41st.
        if (++links > MAX_LINKS) throw_system_error(ELOOP, "resolve", path);
        // An absolute target starts again at the root. A relative one goes on from the folder that
        // holds the link, which result still names.
        if (target.is_absolute()) result = "/";
        push_all(target);
        continue;
      }
    }
    result = std::move(candidate);
  }
  return result;
}

// Fails when a component is missing, unlike real_path. realpath with a null buffer allocates its
// result, which has to be freed here.
std::filesystem::path real_path_strict(const std::filesystem::path& path) {
  if (std::optional<std::filesystem::path> kernel = resolved_by_kernel(path)) return *kernel;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw_errno("resolve", path);
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// Makes a folder the current one and returns its resolved path, or nullptr when it cannot be
// opened or resolved. The handle stays open, so a run of names in the same folder costs a single
// open, and measure looks its names up below it. The returned pointer leads into folders_.
const std::string* PathResolver::folder(const std::string& path) {
  if (current_handle_ && current_ == path) return current_resolved_;
  auto found = folders_.find(path);
  // A folder that failed before is remembered as an empty entry and not tried again.
  if (found != folders_.end() && !found->second) return nullptr;
  // The three current members belong together. They are emptied first, so that an early return
  // leaves no handle paired with another folder's name.
  current_handle_.reset();
  current_.clear();
  current_resolved_ = nullptr;
  UniqueFd handle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!handle) {
    folders_.insert_or_assign(path, std::nullopt);
    return nullptr;
  }
  // A folder met before keeps its remembered path; only its handle has to be opened again.
  if (found == folders_.end()) {
    // The path read back from the handle is the kernel's resolution of the folder.
    std::optional<std::string> resolved;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle.get());
    char buffer[PATH_MAX];
    const ssize_t got = ::readlink(link, buffer, sizeof buffer);
    if (got > 0 && static_cast<std::size_t>(got) < sizeof buffer && buffer[0] == '/') {
      const std::string_view text(buffer, static_cast<std::size_t>(got));
      if (!text.ends_with(" (deleted)")) resolved = std::string(text);
    }
    found = folders_.insert_or_assign(path, std::move(resolved)).first;
    if (!found->second) return nullptr;
  }
  current_ = path;
  current_handle_ = std::move(handle);
  current_resolved_ = &*found->second;
  return current_resolved_;
}

// Resolves a path by examining only its last component below the resolved folder. /a/b/c becomes
// the resolved form of /a/b plus c, which holds only because c is checked to be no link. nullopt
// means that the shortcut does not apply, and real_path and real_path_strict then do the full
// resolution.
std::optional<PathResolver::Entry> PathResolver::measure(const std::string& path) {
  // Split on the text itself: the folder and the name are all the lookup needs.
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // /x has its only slash at 0 and lies in /, where the substring would be empty.
  const std::string* parent = folder(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (parent == nullptr) return std::nullopt;
  struct stat st {};
  if (::fstatat(current_handle_.get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  const FileStatus status = from_stat(st);
  if (status.is_symlink()) return std::nullopt;
  std::string resolved;
  resolved.reserve(parent->size() + 1 + name.size());
  resolved += *parent;
  // A parent of / already brings the separator; another one would give //x.
  if (resolved.back() != '/') resolved += '/';
  resolved += name;
  return Entry{std::filesystem::path(std::move(resolved)), status};
}

// With Remember::Folders entries are measured afresh on each call. Otherwise the first answer is
// reused, nullopt included, so a later change of the entry on disk goes unnoticed.
std::optional<PathResolver::Entry> PathResolver::entry(const std::filesystem::path& path) {
  if (remember_ == Remember::Folders) return measure(path.native());
  if (const auto kept = entries_.find(path.native()); kept != entries_.end()) return kept->second;
  std::optional<Entry> found = measure(path.native());
  entries_.emplace(path.native(), found);
  return found;
}

std::filesystem::path PathResolver::real_path(const std::filesystem::path& path) {
  if (std::optional<Entry> found = entry(path)) return std::move(found->resolved);
  return base::real_path(path);
}

std::filesystem::path PathResolver::real_path_strict(const std::filesystem::path& path,
                                                     std::error_code& error) {
  error.clear();
  if (std::optional<Entry> found = entry(path)) return std::move(found->resolved);
  return base::real_path_strict(path, error);
}

std::filesystem::path real_path(const std::filesystem::path& path,
                                std::error_code& error) noexcept {
  error.clear();
  try {
    return real_path(path);
  } catch (const std::system_error& failure) {
    error = failure.code();
  } catch (...) {
    // Nothing may leave a noexcept function, as that would end the program, so whatever else was
    // thrown is reported as a lack of memory.
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

// Compares whole components, not characters: /a/b/c is within /a/b, but /a/bc is not. A path is
// within itself. Neither side is resolved, so links and ".." have to be dealt with beforehand.
bool path_within(const std::filesystem::path& path,
                 const std::filesystem::path& ancestor) noexcept {
  auto at = path.begin();
  for (const std::filesystem::path& part : ancestor) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

std::filesystem::path real_path_strict(const std::filesystem::path& path,
                                       std::error_code& error) noexcept {
  error.clear();
  try {
    if (std::optional<std::filesystem::path> kernel = resolved_by_kernel(path)) return *kernel;
  } catch (...) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return {};
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = std::error_code(errno, std::generic_category());
    return {};
  }
  try {
    // Building the path may throw, so resolved is freed on both ways out.
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
  } catch (...) {
    std::free(resolved);
    error = std::make_error_code(std::errc::not_enough_memory);
    return {};
  }
}

// The status is taken from the open descriptor, so it describes the very file that will be read,
// even if the name changes hands meanwhile. O_NONBLOCK keeps the open of a pipe without a writer
// from waiting.
ReadableFile open_read_only(const std::filesystem::path& path, Links links) {
  fault_point(FsOperation::Open, "open", path);
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Follow ? 0 : O_NOFOLLOW);
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) {
      UniqueFd owned(fd);
      const FileStatus status = stat_fd(owned.get());
      return {std::move(owned), status};
    }
    if (errno != EINTR) throw_errno("open", path);
  }
}

// Opens relative below root without following a link in relative. An absolute path or a ".." part
// is refused with EXDEV before root is opened. Where openat2 works, it does the whole lookup in
// one call; otherwise the walk below goes one folder at a time with O_NOFOLLOW.
ReadableFile open_read_only_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative) {
  const std::filesystem::path whole = root / relative;
  fault_point(FsOperation::Open, "open", whole);
  if (relative.is_absolute()) throw_system_error(EXDEV, "open", whole);
  for (const std::filesystem::path& part : relative) {
    if (part == "..") throw_system_error(EXDEV, "open", whole);
  }
  UniqueFd base_fd = open_directory(root, false);
#if defined(__linux__) && defined(SYS_openat2)
  {
    struct open_how how {};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, base_fd.get(), relative.c_str(), &how, sizeof how);
      if (fd >= 0) {
        UniqueFd owned(static_cast<int>(fd));
        const FileStatus status = stat_fd(owned.get());
        return {std::move(owned), status};
      }
      if (errno == EINTR) continue;
      // Kernels before 5.6, and sandboxes that filter the call, fall through to the walk.
      if (errno != ENOSYS && errno != EPERM) throw_errno("open", whole);
      break;
    }
  }
#endif
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  // A path of "." leaves no parts and means root itself.
  if (parts.empty()) parts.push_back(".");
  UniqueFd current = std::move(base_fd);
  // For a/b/c this opens a, then b below it, and leaves c to the last open. Each folder is held by
  // its descriptor, so exchanging a name already passed does not divert the walk.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int fd = open_at_retrying(current.get(), parts[i].c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("open", whole);
    current = UniqueFd(fd);
  }
  const int fd = open_at_retrying(current.get(), parts.back().c_str(),
                                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno("open", whole);
  UniqueFd owned(fd);
  const FileStatus status = stat_fd(owned.get());
  return {std::move(owned), status};
}

// A folder fails with EISDIR, a pipe or a device with EINVAL; the descriptor is then closed as
// file goes out of scope.
ReadableFile open_regular_file(const std::filesystem::path& path, Links links) {
  ReadableFile file = open_read_only(path, links);
  if (!file.status.is_regular()) {
    throw_system_error(file.status.is_directory() ? EISDIR : EINVAL, "not a regular file:", path);
  }
  return file;
}

namespace {

// Has no fault check of its own, so that read_fd_bounded counts as one read however many blocks it
// takes.
std::size_t read_some_unchecked(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno("read");
  }
}

// Large reads are split so that no single call asks for more than the kernel hands out at once.
constexpr std::size_t MAX_SINGLE_READ = std::size_t{1} << 30;

}  // namespace

// Makes one successful read of at most 1 GiB, so it may return fewer bytes than out holds. 0 means
// the end of the file, or an empty out.
std::size_t read_some(int fd, std::span<std::uint8_t> out) {
  fault_point_fd(FsOperation::Read, "read", fd);
  return read_some_unchecked(fd, out.first(std::min(out.size(), MAX_SINGLE_READ)));
}

// Reads on until out is full or the file ends, so a result below out.size() means that the end was
// reached. pread leaves the descriptor's own position alone.
std::size_t read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  fault_point_fd(FsOperation::Read, "pread", fd);
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t position = 0;
    // The position has to fit off_t, which is signed: a larger value would turn negative in the
    // cast.
    if (add_overflows(offset, std::uint64_t{done}, position) ||
        position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      throw_system_error(EOVERFLOW, "pread");
    }
    const std::size_t wanted = std::min(out.size() - done, MAX_SINGLE_READ);
    const ssize_t got = ::pread(fd, out.data() + done, wanted, static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("pread");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// False when the file ends before out is full; out may then be partly overwritten.
bool read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  return read_at(fd, out, offset) == out.size();
}

std::optional<Bytes> read_fd_bounded(int fd, std::uint64_t max_bytes) {
  fault_point_fd(FsOperation::Read, "read", fd);
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    const std::size_t got = read_some_unchecked(fd, buffer);
    if (got == 0) return out;
    // out does not grow beyond max_bytes, so the subtraction cannot wrap. With a limit of 100 and
    // 60 bytes held, a block of 41 is refused and one of 40 is taken.
    if (got > max_bytes - out.size()) return std::nullopt;
    out.insert(out.end(), buffer, buffer + got);
  }
}

std::optional<Bytes> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const ReadableFile file = open_regular_file(path, Links::Refuse);
  // Only an early refusal. The bounded read still decides, because the file may grow meanwhile or
  // hold more than its size says.
  if (file.status.size > max_bytes) return std::nullopt;
  return read_fd_bounded(file.fd.get(), max_bytes);
}

// ---- Changes ------------------------------------------------------------------------------------

void write_all(int fd, ByteView data) {
  const power_cut::CallGuard guard;
  fault_point_fd(FsOperation::Write, "write", fd);
  power_cut::before_write(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on after what was accepted. For
    // faults the whole loop is one write.
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void write_all_at(int fd, ByteView data, std::uint64_t offset) {
  const power_cut::CallGuard guard;
  fault_point_fd(FsOperation::Write, "pwrite", fd);
  power_cut::before_write(fd);
  // data shrinks from the front by as much as offset advances, so the two keep describing the
  // rest. Empty data writes nothing, whatever the offset.
  while (!data.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      throw_system_error(EOVERFLOW, "pwrite");
    }
    const ssize_t wrote = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw_errno("pwrite");
    }
    data = data.subspan(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
}

void sync_fd(int fd) {
  const power_cut::CallGuard guard;
  fault_point_fd(FsOperation::Fsync, "fsync", fd);
  if (::fsync(fd) != 0) throw_errno("fsync");
  power_cut::after_sync(fd);
}

// Asks the kernel to begin writing the range out without waiting for the end, so it promises no
// durability. Outside Linux only the fault and range checks run.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  fault_point_fd(FsOperation::Fsync, "sync_file_range", fd);
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Written as a subtraction because offset + length could wrap around and pass the test.
  if (offset > largest || length > largest - offset) {
    throw_system_error(EOVERFLOW, "sync_file_range");
  }
#if defined(__linux__)
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno == EINTR) continue;
    // Only a head start: where it is not offered, the final sync does all the work.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) return;
    throw_errno("sync_file_range");
  }
#endif
}

void truncate_fd(int fd, std::uint64_t size) {
  fault_point_fd(FsOperation::Write, "ftruncate", fd);
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw_system_error(EOVERFLOW, "ftruncate");
  }
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) throw_errno("ftruncate");
  }
}

// Makes names created, renamed or removed in the folder last through a crash. Syncing a file
// covers its content, but does not promise that its entry in the folder is kept.
void sync_directory(const std::filesystem::path& path) {
  const power_cut::CallGuard guard;
  UniqueFd fd = open_directory(path);
  if (const int error = check_fault(FsOperation::Fsync, path.native())) {
    throw_system_error(error, "fsync", path);
  }
  if (::fsync(fd.get()) != 0) throw_errno("fsync", path);
  power_cut::after_sync(fd.get());
}

namespace {

[[noreturn]] void throw_two_paths(int error, std::string_view what,
                                  const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  throw_system_error(error, std::string(what) + " " + from.string() + " ->", to);
}

}  // namespace

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  const power_cut::CallGuard guard;
  if (const int error = check_fault(FsOperation::Rename, from.native(), to.native())) {
    throw_two_paths(error, "rename", from, to);
  }
  power_cut::before_change({from, to});
  // Has to come before the rename, which takes the name away from whatever stood at the target.
  // The result is forgotten when the rename fails and handed to the record when it succeeds.
  power_cut::Displaced replaced = power_cut::displace(to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved because the cleanup that follows may change errno.
    const int error = errno;
    power_cut::forget(replaced);
    throw_two_paths(error, "rename", from, to);
  }
  power_cut::record_rename(from, to, std::move(replaced));
}

// Swaps two existing entries in one step. False means that the exchange is not offered here and
// nothing was changed; other failures throw. An injected EINVAL, ENOSYS or ENOTSUP gives false
// too, so a test can reach the caller's fallback.
bool exchange_paths(const std::filesystem::path& first, const std::filesystem::path& second) {
  const power_cut::CallGuard guard;
  int error = check_fault(FsOperation::Rename, first.native(), second.native());
  if (error == 0) {
    power_cut::before_change({first, second});
#if defined(__APPLE__)
    const int result = ::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP);
#elif defined(RENAME_EXCHANGE)
    const int result =
        ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
#else
    errno = ENOSYS;
    const int result = -1;
#endif
    if (result == 0) {
      power_cut::record_exchange(first, second);
      return true;
    }
    error = errno;
  }
  // A file system or kernel without the exchange: the caller falls back to two renames.
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return false;
  throw_two_paths(error, "exchange", first, second);
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int error = check_fault(FsOperation::Rename, from.native(), to.native())) {
    throw_two_paths(error, "rename", from, to);
  }
#if defined(__APPLE__)
  const int result = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#elif defined(RENAME_NOREPLACE)
  const int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  errno = ENOSYS;
  const int result = -1;
#endif
  if (result == 0) return;
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    // Fallback in two steps: link refuses an existing name just as the exclusive rename does. For
    // a moment both names exist. When the old one cannot be removed, the new one is taken away
    // again and the error of the first unlink is reported.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return;
      error = errno;
      ::unlink(to.c_str());
    } else {
      error = errno;
    }
  }
  throw_two_paths(error, "rename", from, to);
}

void link_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  const power_cut::CallGuard guard;
  if (const int error = check_fault(FsOperation::Link, from.native(), to.native())) {
    throw_two_paths(error, "link", from, to);
  }
  // Only the new name is announced, as linking leaves the old name where it is.
  power_cut::before_change({to});
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    throw_two_paths(error, "link", from, to);
  }
  power_cut::record_link(from, to);
}

// target is stored as text and need not exist. A relative one is read from the folder that holds
// the link, not from the current one.
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& path) {
  const power_cut::CallGuard guard;
  if (const int error = check_fault(FsOperation::Link, target.native(), path.native())) {
    throw_two_paths(error, "symlink", target, path);
  }
  power_cut::before_change({path});
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    const int error = errno;
    throw_two_paths(error, "symlink", target, path);
  }
  power_cut::record_link(target, path);  // undone, like a hard link, by removing the new name
}

// Returns false when nothing was there, so the caller need not look first and a second removal is
// no error.
bool remove_file(const std::filesystem::path& path) {
  const power_cut::CallGuard guard;
  if (const int error = check_fault(FsOperation::Remove, path.native())) {
    throw_system_error(error, "unlink", path);
  }
  power_cut::before_change({path});
  power_cut::Displaced removed = power_cut::displace(path);
  if (::unlink(path.c_str()) == 0) {
    power_cut::record_remove(path, std::move(removed));
    return true;
  }
  const int error = errno;
  power_cut::forget(removed);
  if (error == ENOENT) return false;
  throw_system_error(error, "unlink", path);
}

namespace {

// rmdir(2) with its record for a power cut; false with errno set on failure.
bool remove_directory_recorded(const std::filesystem::path& path) {
  power_cut::before_change({path});
  // An answer here stands for the removal itself; rmdir runs only when there is none.
  if (const std::optional<bool> done = power_cut::remove_directory(path)) return *done;
  return ::rmdir(path.c_str()) == 0;
}

}  // namespace

void remove_empty_directory(const std::filesystem::path& path) {
  const power_cut::CallGuard guard;
  if (const int error = check_fault(FsOperation::Remove, path.native())) {
    throw_system_error(error, "rmdir", path);
  }
  if (!remove_directory_recorded(path)) throw_errno("rmdir", path);
}

namespace {

// Gives the owner read, write and search access to the folder at `path` (never through a link), so
// that a tree whose folders were given restrictive modes can still be emptied by its owner.
void open_folder_to_owner(const std::filesystem::path& path, std::uint32_t mode) {
  // The owner's bits are added and the rest is kept: 0500 becomes 0700 and 0055 becomes 0755.
  set_directory_permissions(path, (mode & PERMISSION_BITS) | 0700);
}

}  // namespace

void set_directory_permissions(const std::filesystem::path& path, unsigned mode) {
  fault_point(FsOperation::Chmod, "chmod", path);
#if defined(__APPLE__)
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode & PERMISSION_BITS),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    throw_errno("chmod", path);
  }
#else
  // A path descriptor names the folder itself, whatever its mode; its /proc name lets chmod reach
  // it without a second lookup of `path` that a link swapped in could redirect.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  // Keeps the descriptor open until chmod is done, because its /proc name lives no longer than the
  // descriptor.
  const UniqueFd owned(fd);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), static_cast<mode_t>(mode & PERMISSION_BITS)) != 0) {
    throw_errno("chmod", path);
  }
#endif
}

// Empties a tree with a stack of its own and comes to each folder twice: first to list it and push
// its entries above it, then, once they are gone, to remove it. Entries that vanish meanwhile are
// skipped, so a missing path is no error. A failure throws and leaves the rest in place.
void remove_tree(const std::filesystem::path& path) {
  struct Pending {
    std::filesystem::path path;
    bool listed = false;
  };
  std::vector<Pending> stack{{path}};
  while (!stack.empty()) {
    if (stack.back().listed) {
      const std::filesystem::path done = std::move(stack.back().path);
      stack.pop_back();
      const power_cut::CallGuard guard;
      if (const int error = check_fault(FsOperation::Remove, done.native())) {
        throw_system_error(error, "rmdir", done);
      }
      if (!remove_directory_recorded(done) && errno != ENOENT) throw_errno("rmdir", done);
      continue;
    }
    // A copy, because the push_back below may move the stack's elements.
    const std::filesystem::path current = stack.back().path;
    const std::optional<FileStatus> status = lstat_path(current);
    if (!status) {
      stack.pop_back();
      continue;
    }
    if (!status->is_directory()) {
      stack.pop_back();
      remove_file(current);  // a link is removed, never followed
      continue;
    }
    if ((status->mode & 0700) != 0700) open_folder_to_owner(current, status->mode);
    // Has to be set before the pushes, after which back() is another entry. Without the mark the
    // folder would be listed again and again.
    stack.back().listed = true;
    for (std::string& name : list_directory(current)) stack.push_back({current / name});
  }
}

void make_directory(const std::filesystem::path& path, unsigned mode) {
  const power_cut::CallGuard guard;
  fault_point(FsOperation::Mkdir, "mkdir", path);
  power_cut::before_change({path});
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw_errno("mkdir", path);
  }
  power_cut::record_mkdir(path);
}

bool make_directory_if_missing(const std::filesystem::path& path, unsigned mode) {
  const power_cut::CallGuard guard;
  fault_point(FsOperation::Mkdir, "mkdir", path);
  power_cut::before_change({path});
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
    power_cut::record_mkdir(path);
    return true;
  }
  // Any existing entry counts, also one that is no folder; the caller has to check where that
  // matters.
  if (errno == EEXIST) return false;
  throw_errno("mkdir", path);
}

void make_directories(const std::filesystem::path& path, unsigned mode) {
  // Walk up to the first ancestor that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = path; !current.empty(); current = current.parent_path()) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw_system_error(ENOTDIR, "mkdir", current);
      break;
    }
    if (errno != ENOENT) throw_errno("stat", current);
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder since the walk up, which is accepted here.
    make_directory_if_missing(*it, mode);
  }
}

void make_directories_durable(const std::filesystem::path& path, unsigned mode) {
  // Collected before make_directories runs, because afterwards nothing shows which folders were
  // new.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = path; !current.empty(); current = current.parent_path()) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) break;
    if (errno != ENOENT) throw_errno("stat", current);
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  make_directories(path, mode);
  // A new folder's name lives in its parent: each one is kept once its parent is synced.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) sync_directory(it->parent_path());
}

void set_permissions_fd(int fd, unsigned mode) {
  fault_point_fd(FsOperation::Chmod, "fchmod", fd);
  unsigned bits = mode & PERMISSION_BITS;
  // A folder keeps its set-group-id and sticky bits, which grant nothing on a folder (its new
  // entries take its group; only their owners may remove them), so that a tree is made again
  // exactly as recorded. A file never gets a set-id bit.
  constexpr unsigned FOLDER_ONLY_BITS = S_ISGID | S_ISVTX;
  // The descriptor is examined only when one of these bits was asked for, which spares a call for
  // ordinary modes.
  if ((mode & FOLDER_ONLY_BITS) != 0 && stat_fd(fd).is_directory()) bits |= mode & FOLDER_ONLY_BITS;
  if (::fchmod(fd, static_cast<mode_t>(bits)) != 0) throw_errno("fchmod");
}

// Takes nanoseconds since 1970, the unit FileStatus uses, so times read from one file can be
// passed on as they are.
void set_times_fd(int fd, std::int64_t access_ns, std::int64_t modification_ns) {
  fault_point_fd(FsOperation::Times, "futimens", fd);
  const struct timespec times[2] = {to_timespec(access_ns), to_timespec(modification_ns)};
  if (::futimens(fd, times) != 0) throw_errno("futimens");
}

// Counts the blocks open to ordinary users, without those reserved for root. 1000 blocks of 4096
// bytes give 4096000; a product beyond 64 bits becomes the largest value.
std::uint64_t free_space(const std::filesystem::path& path) {
  if (const int error = check_fault(FsOperation::FreeSpace, path.native())) {
    throw_system_error(error, "statvfs", path);
  }
  if (faults_armed.load(std::memory_order_acquire)) {
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> override_;
    {
      FaultTable& table = fault_table();
      std::lock_guard lock(table.mutex);
      // Copied out so that it runs without the lock, unlike the listing hook, and may itself call
      // functions that check faults. When it answers nullopt, the real query below is made.
      override_ = table.free_space_override;
    }
    if (override_) {
      if (const std::optional<std::uint64_t> answer = override_(path)) return *answer;
    }
  }
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) throw_errno("statvfs", path);
  std::uint64_t bytes = 0;
  if (mul_overflows(static_cast<std::uint64_t>(fs.f_bavail),
                    static_cast<std::uint64_t>(fs.f_frsize), bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// ---- Home folders -------------------------------------------------------------------------------

namespace {

// The reentrant lookups, since restores run on several threads at once.
std::optional<std::string> home_directory(const std::string& user) {
  if (user.empty()) {
    // For the current user HOME wins; the user database is asked only when HOME is not set.
    if (const char* home = std::getenv("HOME"); home != nullptr) return std::string(home);
  }
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error =
        user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                     : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A long entry asks for a larger buffer; the bound keeps a broken database from growing it
    // without end.
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      // From 16384 bytes, six doublings reach the bound of 1 MiB. ERANGE at that size ends the
      // loop with nullopt.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> expand_user(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '~') return path;
  // ~bob/x has its slash at 4, giving the user bob and the rest /x. A lone ~ has none, so its
  // length 1 is used and the user is empty, which means the current one.
  const std::size_t slash = std::min(text.find('/'), text.size());
  std::optional<std::string> home = home_directory(text.substr(1, slash - 1));
  if (!home) return std::nullopt;
  // A home of "/" (or one written with a trailing slash) must not double the separator.
  while (!home->empty() && home->back() == '/') home->pop_back();
  const std::string expanded = *home + text.substr(slash);
  // Empty when the home was / and nothing followed the user part.
  return expanded.empty() ? std::filesystem::path("/") : std::filesystem::path(expanded);
}

// ---- Locks --------------------------------------------------------------------------------------

void lock_exclusive_nonblocking(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    // A lock held elsewhere ends up here as EWOULDBLOCK and is thrown at once.
    if (errno != EINTR) throw_errno("flock");
  }
}

// Waits until the lock is free; a signal interrupts the call but not the wait.
void lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno("flock");
  }
}

// Several open files may hold the shared lock at once, but not next to an exclusive one.
void lock_shared(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) throw_errno("flock");
  }
}

// Starts from an empty FileLock because the constructor that takes a descriptor locks without
// waiting. flock ties the lock to the open file, so it ends when the last descriptor of that open
// file is closed.
FileLock FileLock::acquire_waiting(const std::filesystem::path& lock_path) {
  UniqueFd fd = open_file(lock_path, O_RDWR | O_CREAT, PRIVATE_FILE_MODE);
  lock_exclusive(fd.get());
  FileLock lock;
  lock.fd_ = std::move(fd);
  return lock;
}

FileLock FileLock::acquire(const std::filesystem::path& lock_path) {
  return FileLock(open_file(lock_path, O_RDWR | O_CREAT, PRIVATE_FILE_MODE));
}

// Appends to the whole name, so data.db is guarded by data.db.lock. The lock file stays in place
// when the guarded file is replaced by a rename.
std::filesystem::path FileLock::sibling_path(const std::filesystem::path& path) {
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  return lock_path;
}

FileLock FileLock::acquire_sibling(const std::filesystem::path& path) {
  return acquire(sibling_path(path));
}

FileLock::FileLock(UniqueFd fd) : fd_(std::move(fd)) { lock_exclusive_nonblocking(fd_.get()); }

namespace {

// 077 covers the rights of group and others: 0600 passes, 0640 does not. A link count of 1 means
// that no second name leads to the file.
bool private_lock_file(const FileStatus& status) {
  return status.is_regular() && status.link_count == 1 && status.owner == ::geteuid() &&
         (status.mode & 077) == 0;
}

}  // namespace

// Checks twice: the opened file has to be private before it is locked, and path has to name that
// same file once the lock is held. Without the second check, two processes could each hold a lock
// on a different file after the name was replaced in between.
UniqueFd lock_private_file(const std::filesystem::path& path, bool wait) {
  using Problem = PrivateLockError::Problem;
  const std::string name = path.string();
  UniqueFd fd = open_file(path, O_RDWR | O_CREAT, PRIVATE_FILE_MODE);
  const FileStatus opened = stat_fd(fd.get());
  if (!private_lock_file(opened)) {
    throw PrivateLockError(Problem::Unsafe, "unsafe lock file: " + name);
  }
  if (wait) {
    lock_exclusive(fd.get());
  } else {
    try {
      lock_exclusive_nonblocking(fd.get());
    } catch (const std::system_error&) {
      // Any failure to lock without waiting is reported as Busy; the nested exception keeps the
      // real cause.
      std::throw_with_nested(PrivateLockError(Problem::Busy, "lock file is held: " + name));
    }
  }
  const std::optional<FileStatus> after = lstat_path(path);
  if (!after || after->is_symlink() || after->identity() != opened.identity()) {
    throw PrivateLockError(Problem::Changed, "lock file changed: " + name);
  }
  return fd;
}

// ---- Temporary names ----------------------------------------------------------------------------

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  std::size_t done = 0;
  while (done < raw.size()) {
    // getrandom may give fewer bytes than asked for, so it is called until raw is full.
    const ssize_t got = ::getrandom(raw.data() + done, raw.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("getrandom");
    }
    done += static_cast<std::size_t>(got);
  }
  return hex_encode(raw);
}

// The final name a.txt with the suffix .tmp gives a dot, a.txt, another dot, the random digits and
// .tmp. The leading dot hides the file from ordinary listings.
std::filesystem::path temporary_name(const std::filesystem::path& directory,
                                     std::string_view final_name, std::string_view suffix) {
  std::string name = ".";
  name += final_name;
  name += '.';
  name += random_hex(TEMPORARY_RANDOM_CHARACTERS / 2);
  name += suffix;
  return directory / name;
}

// The exact length is compared first, which keeps the later indexes and substr calls within name.
// For a.txt and .tmp it is 1 + 5 + 1 + 4 = 11 characters plus the random ones. Upper-case hex
// digits are not accepted.
bool is_temporary_name(std::string_view name, std::string_view final_name,
                       std::string_view suffix) noexcept {
  const std::size_t length =
      1 + final_name.size() + 1 + TEMPORARY_RANDOM_CHARACTERS + suffix.size();
  if (name.size() != length || name[0] != '.' || name.substr(1, final_name.size()) != final_name ||
      name[1 + final_name.size()] != '.' || !name.ends_with(suffix)) {
    return false;
  }
  for (char c : name.substr(2 + final_name.size(), TEMPORARY_RANDOM_CHARACTERS)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {
// A clash of 64 random bits is next to impossible; a few retries cover it without looping on a
// directory that refuses every name for another reason.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;
}  // namespace

TempFile create_temp_file(const std::filesystem::path& directory, std::string_view final_name,
                          std::string_view suffix, unsigned mode) {
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path = temporary_name(directory, final_name, suffix);
    try {
      // O_EXCL makes an existing name fail instead of being opened. Only that failure is tried
      // again with a new name; others are passed on at once.
      UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, mode);
      return {std::move(path), std::move(fd)};
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists || attempt == TEMPORARY_NAME_ATTEMPTS) throw;
    }
  }
}

std::filesystem::path create_temp_directory(const std::filesystem::path& directory,
                                            std::string_view final_name, std::string_view suffix,
                                            unsigned mode) {
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path = temporary_name(directory, final_name, suffix);
    try {
      make_directory(path, mode);
      return path;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists || attempt == TEMPORARY_NAME_ATTEMPTS) throw;
    }
  }
}

// Creates the temporary file in the target's own folder, so that the later rename or link stays
// within one folder. A bare file name has an empty parent path, for which "." stands in.
FilePublication::FilePublication(const std::filesystem::path& target, PublishOptions options)
    : target_(target),
      folder_(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()),
      publish_(options.publish),
      sync_folder_(options.sync_folder) {
  if (options.prefix.empty()) {
    TempFile temp =
        create_temp_file(folder_, target.filename().string(), options.suffix, options.mode);
    temporary_ = std::move(temp.path);
    fd_ = std::move(temp.fd);
  } else {
    // With a prefix the temporary name leaves out the target's name. fd_ stays empty until an
    // attempt succeeds, which is what ends the loop.
    for (int attempt = 1; !fd_; ++attempt) {
      std::filesystem::path path =
          folder_ / (std::string(options.prefix) + random_hex(8) + std::string(options.suffix));
      try {
        fd_ = open_file(path, O_WRONLY | O_CREAT | O_EXCL, options.mode);
        temporary_ = std::move(path);
      } catch (const std::system_error& error) {
        if (error.code() != std::errc::file_exists || attempt == TEMPORARY_NAME_ATTEMPTS) throw;
      }
    }
  }
  try {
    // The creation mode is reduced by the umask; published files end with exactly their mode.
    set_permissions_fd(fd_.get(), options.mode);
  } catch (...) {
    fd_.reset();
    remove_file(temporary_);
    throw;
  }
}

// An object dropped without a commit takes its temporary file with it; the target has not been
// touched by then.
FilePublication::~FilePublication() {
  if (done_ || temporary_.empty()) return;
  fd_.reset();
  try {
    remove_file(temporary_);
  } catch (...) {
    // The failure that abandoned the publication is the one worth reporting.
  }
}

// After this, commit has to open the temporary file again by its name to sync it.
void FilePublication::close() { fd_.close(); }

// The order carries the promise: the content is synced before the target name leads to it, so a
// name that outlives a crash leads to complete content. The folder is synced last, when asked for,
// to keep the name itself.
void FilePublication::commit() {
  try {
    if (fd_) {
      sync_fd(fd_.get());
      fd_.close();
    } else {
      const ReadableFile file = open_regular_file(temporary_, Links::Refuse);
      sync_fd(file.fd.get());
    }
    if (publish_ == Publish::Replace) {
      rename_path(temporary_, target_);
    } else {
      // link(2) fails on an existing target instead of replacing it.
      link_path(temporary_, target_);
      remove_file(temporary_);
    }
    // From here the target is in place and the temporary name gone, so a failing folder sync
    // throws without undoing anything.
    done_ = true;
    if (sync_folder_) sync_directory(folder_);
  } catch (...) {
    if (!done_) {
      fd_.reset();
      try {
        remove_file(temporary_);
      } catch (...) {
        // The first failure is the one worth reporting.
      }
      done_ = true;
    }
    throw;
  }
}

// Without overwrite an existing target makes commit fail with EEXIST and stays as it is; the
// temporary file is removed either way.
void atomic_write_file(const std::filesystem::path& path, ByteView data,
                       AtomicWriteOptions options) {
  FilePublication publication(
      path,
      {.mode = options.mode, .publish = options.overwrite ? Publish::Replace : Publish::Keep});
  publication.write(data);
  publication.commit();
}

void remove_renamed_out(const std::filesystem::path& path, const std::filesystem::path& hidden) {
  // The tree leaves its name in one step, and that is synced before the deletion starts. With both
  // names in one folder, a crash part way leaves remains under hidden, not a half-emptied tree
  // under path.
  rename_path(path, hidden);
  sync_directory(hidden.parent_path().empty() ? std::filesystem::path(".") : hidden.parent_path());
  remove_tree(hidden);
}

// ---- Fault injection ----------------------------------------------------------------------------

void inject_fs_fault(FsFault fault) {
  FaultTable& table = fault_table();
  std::lock_guard lock(table.mutex);
  table.faults.push_back({std::move(fault)});
  faults_armed.store(true, std::memory_order_release);
}

void set_free_space_override(
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> override_) {
  FaultTable& table = fault_table();
  std::lock_guard lock(table.mutex);
  table.free_space_override = std::move(override_);
  // Needed although no fault was added: free_space asks for the override only while the flag is
  // set.
  faults_armed.store(true, std::memory_order_release);
}

void set_listing_order(std::function<void(std::vector<std::string>&)> reorder) {
  FaultTable& table = fault_table();
  std::lock_guard lock(table.mutex);
  table.listing_order = std::move(reorder);
  // list_owned likewise looks for the hook only while the flag is set.
  faults_armed.store(true, std::memory_order_release);
}

// Drops the faults and both hooks together, whoever set them, so tests that share the process must
// not rely on one another's settings.
void clear_fs_faults() {
  FaultTable& table = fault_table();
  std::lock_guard lock(table.mutex);
  table.faults.clear();
  table.free_space_override = nullptr;
  table.listing_order = nullptr;
  faults_armed.store(false, std::memory_order_release);
}

// Lets a test stop the code at a named place. The name goes where other calls pass their path, so
// a fault's text picks the point and its action receives the name.
void fs_point(std::string_view name) {
  if (const int error = check_fault(FsOperation::Point, name)) {
    throw_system_error(error, name);
  }
}

}  // namespace base
