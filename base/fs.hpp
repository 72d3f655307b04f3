// The one path through which code reaches the files it stores and reads: descriptors opened without
// following links (or with, where the caller says so), bounded and positional reads, durable and
// atomic writes, private modes, free space, advisory locks and exclusive temporary names. Every
// open, create, read, write, flush, rename, link, removal, folder creation, mode or time change,
// close and free-space query passes a fault table that tests fill to fail or stop the process at a
// chosen call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"

namespace base {

inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_DIRECTORY_MODE = 0700;
// Modes applied to stored data never carry set-user-id, set-group-id or sticky bits.
inline constexpr unsigned PERMISSION_BITS = 0777;

// Throws std::system_error (a base::SystemError recording the calling line) with the current
// errno, read before the message is built (building it may allocate, and an allocation may change
// errno). The message is "<what> <path>", or "<what>".
[[noreturn]] void throw_errno(std::string_view what,
                              std::source_location where = std::source_location::current());
[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path,
                              std::source_location where = std::source_location::current());
// The same with a chosen error number.
[[noreturn]] void throw_system_error(int error, std::string_view what,
                                     std::source_location where = std::source_location::current());
[[noreturn]] void throw_system_error(int error, std::string_view what,
                                     const std::filesystem::path& path,
                                     std::source_location where = std::source_location::current());

// An owned file descriptor; closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;  // closes the held descriptor, ignoring a failed close
  // Closes now and throws std::system_error when the close reports an error (a delayed write
  // failure must not pass as success). The object is empty afterwards in every case. This close
  // passes the fault table; the silent one of `reset` and the destructor does not.
  void close();

 private:
  int fd_ = -1;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // file type and permission bits
  std::uint64_t size = 0;
  std::uint64_t link_count = 0;
  std::uint32_t owner = 0;
  std::int64_t access_ns = 0;
  std::int64_t modification_ns = 0;
  std::int64_t status_change_ns = 0;
  std::uint64_t allocated_blocks = 0;  // 512-byte blocks on disk (st_blocks)

  FileIdentity identity() const noexcept { return {device, inode}; }
  bool is_directory() const noexcept;
  bool is_regular() const noexcept;
  bool is_symlink() const noexcept;
};

// Status of the entry at `path` itself (a final link is not followed); nullopt when nothing exists
// there (ENOENT). Other failures throw std::system_error.
std::optional<FileStatus> lstat_path(const std::filesystem::path& path);
FileStatus stat_fd(int fd);

// open(2) with O_NOFOLLOW and O_CLOEXEC added: a final symbolic link fails with ELOOP. `mode` is
// used when `flags` creates the file (a Create call of the fault table; otherwise an Open call).
// Throws std::system_error.
UniqueFd open_file(const std::filesystem::path& path, int flags, unsigned mode = PRIVATE_FILE_MODE);
// A directory opened read-only for syncing or listing (O_DIRECTORY; a final link is followed only
// when `follow` is true).
UniqueFd open_directory(const std::filesystem::path& path, bool follow = true);

// Names in `path`, in the order the directory lists them, without "." and "..". A final link at
// `path` is not followed.
std::vector<std::string> list_directory(const std::filesystem::path& path);
// The same through a folder already open (which may since have lost its read permission).
std::vector<std::string> list_directory_fd(int fd);

// The entries of a folder in two lists sorted by name: subfolders (a folder or a link to one) and
// everything else (files, links to files, dangling links, special files, entries whose type cannot
// be read). A final link at `folder` is followed only with `follow`. nullopt when the folder cannot
// be opened or listed.
struct FolderListing {
  std::vector<std::string> directories;
  std::vector<std::string> files;
};
std::optional<FolderListing> list_folder_split(const std::filesystem::path& folder, bool follow);

// The path made absolute with every link followed, a dangling one too, and "." and ".." removed;
// components that do not exist stay as written and a trailing "/" goes. Nothing must exist.
// Throws std::system_error (ELOOP) after 40 links.
std::filesystem::path real_path(const std::filesystem::path& path);
// The same, strictly (realpath(3)): every component must exist and every link resolve; otherwise
// std::system_error with the errno (ENOENT for a missing component or a dangling link).
std::filesystem::path real_path_strict(const std::filesystem::path& path);
// The same two without throwing: an empty path, with `error` set, where they would throw.
std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& error) noexcept;
std::filesystem::path real_path_strict(const std::filesystem::path& path,
                                       std::error_code& error) noexcept;
// Whether `path` is `ancestor` or lies below it, judged component by component on the paths as
// written (so "/a/bc" is not below "/a/b"); give canonical paths for an answer about the disk.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& ancestor) noexcept;

// Resolution of many paths that mostly share their folders, as a listing pass makes them: each
// folder is resolved once and held open, and each name in it costs one lstat relative to it. The
// answers are those of real_path and real_path_strict; a name that is a link (or ".", "..",
// missing) goes the whole way. Folders are remembered for the resolver's life, so keep one only for
// a pass over a tree.
class PathResolver {
 public:
  // An existing entry: its resolved path and the status of the entry itself (lstat).
  struct Entry {
    std::filesystem::path resolved;
    FileStatus status;
  };
  // What the resolver keeps between calls. Folders: each folder's resolution. Entries: also each
  // entry's answer, for one pass that meets the same file several times (its listing, its size,
  // its allocation) and should look at it once.
  enum class Remember : std::uint8_t { Folders, Entries };

  explicit PathResolver(Remember remember = Remember::Folders) : remember_(remember) {}

  // The entry at `path` (absolute), when it exists and is not a link, with its folder resolved
  // strictly; nullopt otherwise (missing, a link, a folder that does not resolve).
  std::optional<Entry> entry(const std::filesystem::path& path);
  std::filesystem::path real_path(const std::filesystem::path& path);
  std::filesystem::path real_path_strict(const std::filesystem::path& path, std::error_code& error);

 private:
  std::optional<Entry> measure(const std::string& path);
  // The folder's resolution, with the folder held open as the current one (one at a time, so
  // that a pass over thousands of folders holds one descriptor); nullptr when it does not resolve.
  const std::string* folder(const std::string& path);

  Remember remember_;
  // Node-based: a pointer to a kept resolution stays valid as the table grows.
  std::unordered_map<std::string, std::optional<std::string>> folders_;
  std::unordered_map<std::string, std::optional<Entry>> entries_;
  std::string current_;
  const std::string* current_resolved_ = nullptr;
  UniqueFd current_handle_;  // names in the current folder are looked at relative to it
};

// How a read-only open treats a symbolic link in the last component of its path.
enum class Links { Refuse, Follow };

struct ReadableFile {
  UniqueFd fd;
  FileStatus status;  // measured through `fd`, so size and bytes belong to the same file
};
// Opens `path` read-only and non-blocking (a FIFO put in its place cannot stall the open) and
// measures it through the descriptor. With Links::Refuse a final link fails with ELOOP. Throws
// std::system_error.
ReadableFile open_read_only(const std::filesystem::path& path, Links links);
// Opens `relative` read-only and non-blocking beneath the folder `root` without following a
// symbolic link in any component and without leaving `root` (openat2 with RESOLVE_NO_SYMLINKS and
// RESOLVE_BENEATH; where the kernel lacks it, a walk of O_NOFOLLOW opens one component at a time).
// `relative` must be relative and free of "..". A link or ".." fails with ELOOP or EXDEV. Throws
// std::system_error.
ReadableFile open_read_only_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative);
// The same for a file that must be regular: anything else throws std::system_error (EISDIR for a
// folder, EINVAL otherwise) with the message "not a regular file: <path>".
ReadableFile open_regular_file(const std::filesystem::path& path, Links links);

// One read(2) into `out`, retrying EINTR; 0 at the end of the file. Throws std::system_error.
std::size_t read_some(int fd, std::span<std::uint8_t> out);
// pread(2) until `out` is full or the file ends; returns the bytes read. Throws std::system_error.
std::size_t read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
// Exactly `out.size()` bytes at `offset`; false when the file ends first.
bool read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Reads at most `max_bytes`; nullopt when the descriptor has more. Throws std::system_error.
std::optional<Bytes> read_fd_bounded(int fd, std::uint64_t max_bytes);
// Reads a regular file opened without following links; nullopt when it holds more than
// `max_bytes`. A file that is not regular throws std::system_error (EINVAL).
std::optional<Bytes> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes everything, retrying short writes and EINTR. Throws std::system_error.
void write_all(int fd, ByteView data);
// pwrite(2) of everything at `offset`, retrying short writes and EINTR.
void write_all_at(int fd, ByteView data, std::uint64_t offset);
// fsync(2). Throws std::system_error.
void sync_fd(int fd);
// sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing back the dirty pages of `length`
// bytes at `offset` and returns without waiting, so that a later sync_fd finds little left to do.
// Makes nothing durable. A file system or kernel that cannot start it early is not an error. A
// Fsync call of the fault table; other failures throw std::system_error.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// ftruncate(2): cuts (or extends with zeros) the open file to `size` bytes; a Write call of the
// fault table.
void truncate_fd(int fd, std::uint64_t size);
// Opens `path` as a directory (following a final link), syncs it and closes it.
void sync_directory(const std::filesystem::path& path);
// rename(2): atomic, replaces the target. Throws std::system_error.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the two existing entries atomically (renameat2 RENAME_EXCHANGE), so neither name is ever
// missing; false, with nothing changed, where the file system cannot exchange. Other failures
// throw std::system_error. A Rename call of the fault table.
bool exchange_paths(const std::filesystem::path& first, const std::filesystem::path& second);

// Renames `from` onto `to` only while nothing exists at `to` (renameat2 RENAME_NOREPLACE): an
// entry that appears there first fails with EEXIST and stays. Where the file system cannot refuse
// atomically, a hard link and an unlink stand in for it (the link is just as exclusive). A Rename
// call of the fault table.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// link(2): a new name for the file at `from`; an existing `to` fails with EEXIST and stays.
void link_path(const std::filesystem::path& from, const std::filesystem::path& to);
// symlink(2): a new symbolic link at `path` whose target text is `target`; an existing `path`
// fails with EEXIST and stays. A Link call of the fault table.
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& path);

// unlink(2); returns false when nothing was there.
bool remove_file(const std::filesystem::path& path);
// rmdir(2) of an empty directory. Throws std::system_error.
void remove_empty_directory(const std::filesystem::path& path);
// Removes `path` and everything below it without following links; nothing there is fine. Folders
// whose mode denies their owner access (a restored tree's read-only folders) are opened to the
// owner first. The walk keeps its own stack, so depth is not bounded by call depth.
void remove_tree(const std::filesystem::path& path);

// mkdir(2); an existing name fails with EEXIST. `mode` is reduced by the umask.
void make_directory(const std::filesystem::path& path, unsigned mode);
// mkdir(2) that accepts an existing name (of any kind); returns whether it created the directory.
bool make_directory_if_missing(const std::filesystem::path& path, unsigned mode);
// Creates `path` and every missing ancestor; existing directories are fine.
void make_directories(const std::filesystem::path& path, unsigned mode = 0777);
// The same, and every folder it creates is durable when it returns (each parent synced after).
void make_directories_durable(const std::filesystem::path& path, unsigned mode = 0777);

// fchmod(2) with the bits reduced to PERMISSION_BITS; a folder keeps set-group-id and sticky.
void set_permissions_fd(int fd, unsigned mode);
// The permission bits of the folder at `path` (a final link is refused), whatever its current
// mode allows. A Chmod call of the fault table.
void set_directory_permissions(const std::filesystem::path& path, unsigned mode);
// futimens(2) with nanosecond access and modification times.
void set_times_fd(int fd, std::int64_t access_ns, std::int64_t modification_ns);

// Bytes available to unprivileged users on the file system holding `path` (statvfs f_bavail *
// f_frsize, saturated). Throws std::system_error.
std::uint64_t free_space(const std::filesystem::path& path);

// A leading "~" or "~user" component replaced by that user's home folder: $HOME for "~" when it
// is set, else the password database's entry. A path without one is returned as it is; nullopt
// when the home folder cannot be determined (unknown user, no entry), so that each caller decides.
std::optional<std::filesystem::path> expand_user(const std::filesystem::path& path);

// flock(2) exclusive and non-blocking; EWOULDBLOCK when another open of the file holds it (also
// within this process). Throws std::system_error.
void lock_exclusive_nonblocking(int fd);
// flock(LOCK_EX), waiting for the holder to release it.
void lock_exclusive(int fd);
// flock(LOCK_SH), waiting for an exclusive holder; other shared holders do not exclude it.
void lock_shared(int fd);

// An exclusive advisory lock, held until the object goes away or release().
class FileLock {
 public:
  // Opens (creating with mode 0600) `lock_path` without following a link and locks it.
  static FileLock acquire(const std::filesystem::path& lock_path);
  // The same, waiting for another holder instead of failing with EWOULDBLOCK.
  static FileLock acquire_waiting(const std::filesystem::path& lock_path);
  // The lock on the sibling "<name>.lock" of `path`.
  static FileLock acquire_sibling(const std::filesystem::path& path);
  static std::filesystem::path sibling_path(const std::filesystem::path& path);

  explicit FileLock(UniqueFd fd);  // locks an open descriptor
  int fd() const noexcept { return fd_.get(); }
  bool held() const noexcept { return static_cast<bool>(fd_); }
  void release() noexcept { fd_.reset(); }

 private:
  FileLock() = default;
  UniqueFd fd_;
};

// What makes lock_private_file refuse a lock.
class PrivateLockError : public std::runtime_error {
 public:
  enum class Problem {
    Unsafe,   // not a regular file, more than one name, another owner, group or other bits
    Busy,     // held by another open (the non-waiting form only)
    Changed,  // once locked, the name no longer leads to the locked file
  };
  PrivateLockError(Problem problem, const std::string& message)
      : std::runtime_error(message), problem_(problem) {}
  Problem problem() const noexcept { return problem_; }

 private:
  Problem problem_;
};

// The lock of a store that only its owner may touch: opens `path` (creating it with mode 0600)
// without following a link, checks that it is a regular file of the effective user with one name
// and no group or other permission bits, takes the exclusive lock (waiting for a holder, or
// failing with Busy), then checks that the name still leads to the locked file (a swap while
// waiting would let two holders lock different files). The lock lasts as long as the descriptor.
// Throws PrivateLockError (the Busy one nests the flock failure), std::system_error from the open
// (ELOOP for a link at `path`).
UniqueFd lock_private_file(const std::filesystem::path& path, bool wait);

// Random lower-case hexadecimal text of 2 * `bytes` characters from the system's random source.
std::string random_hex(std::size_t bytes);

// The length of the random part of temporary names: lower-case hexadecimal characters.
inline constexpr std::size_t TEMPORARY_RANDOM_CHARACTERS = 16;

// A new name beside a final one: "." + final name + "." + random part + suffix, in `directory`.
std::filesystem::path temporary_name(const std::filesystem::path& directory,
                                     std::string_view final_name, std::string_view suffix);
// Whether `name` is exactly a name that temporary_name gives for `final_name` and `suffix` (so
// that a sibling whose own name extends `final_name` is never taken for one of its temporaries).
bool is_temporary_name(std::string_view name, std::string_view final_name,
                       std::string_view suffix) noexcept;

struct TempFile {
  std::filesystem::path path;
  UniqueFd fd;  // open write-only
};
// Creates a temporary file exclusively (owner-only by default) in `directory`, retrying on a
// name that already exists.
TempFile create_temp_file(const std::filesystem::path& directory, std::string_view final_name,
                          std::string_view suffix, unsigned mode = PRIVATE_FILE_MODE);
std::filesystem::path create_temp_directory(const std::filesystem::path& directory,
                                            std::string_view final_name, std::string_view suffix,
                                            unsigned mode = PRIVATE_DIRECTORY_MODE);

struct AtomicWriteOptions {
  unsigned mode = PRIVATE_FILE_MODE;
  bool overwrite = true;  // false: an existing target fails with EEXIST and stays as it was
};

// How a publication puts its temporary in place.
enum class Publish {
  Replace,  // rename(2): an existing target is replaced atomically
  Keep,     // link(2), then the temporary's name goes: an existing target fails with EEXIST
};

struct PublishOptions {
  unsigned mode = PRIVATE_FILE_MODE;  // the temporary's exact mode (the umask does not reduce it)
  Publish publish = Publish::Replace;
  // The temporary's name: "." + target name + "." + random + suffix, or prefix + random + suffix
  // where a prefix is given.
  std::string_view suffix = ".tmp";
  std::string_view prefix = {};
  // false: the caller syncs the folder itself, once for the many files it publishes there
  bool sync_folder = true;
};

// The one way a file is published whole: a temporary beside the target, written by the caller,
// synced, put in place (Publish), then the folder synced, so that after a crash or a power cut
// readers find the old file or the complete new one. Until `commit` succeeds the target is
// untouched; a publication that goes away uncommitted (a failure, an exception) removes its
// temporary. Not thread-safe.
class FilePublication {
 public:
  explicit FilePublication(const std::filesystem::path& target, PublishOptions options = {});
  FilePublication(FilePublication&&) noexcept = default;
  FilePublication& operator=(FilePublication&&) = delete;
  ~FilePublication();

  const std::filesystem::path& target() const noexcept { return target_; }
  const std::filesystem::path& temporary() const noexcept { return temporary_; }
  int fd() const noexcept { return fd_.get(); }  // write-only; -1 once closed
  void write(ByteView data) { write_all(fd_.get(), data); }
  // Closes the descriptor, for a writer that reopens the temporary by its name (it must leave the
  // name as it found it); commit then syncs the file through a new descriptor.
  void close();
  // Syncs the file, publishes it and syncs the folder. Throws std::system_error (EEXIST for an
  // existing target with Publish::Keep); the temporary is removed on failure.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path folder_;
  std::filesystem::path temporary_;
  UniqueFd fd_;
  Publish publish_;
  bool sync_folder_;
  bool done_ = false;
};

// Writes `data` through a FilePublication (Publish::Keep where `overwrite` is false).
void atomic_write_file(const std::filesystem::path& path, ByteView data,
                       AtomicWriteOptions options = {});

// Renames `path` to `hidden` (a name in the same folder that the folder's readers pass over),
// syncs the folder, then removes whatever is at `hidden` (a file, a link or a tree, never
// following a link). A crash or a power cut leaves the entry whole at its name or under `hidden`,
// never half removed at its name. Throws std::system_error; a failed rename leaves `path` alone.
void remove_renamed_out(const std::filesystem::path& path, const std::filesystem::path& hidden);

// ---- Fault injection for tests ------------------------------------------------------------------

// The calls a fault can pick. `Any` matches every call of every kind, so that a crash test can stop
// at call n = 1, 2, ... of an operation whatever the call is.
enum class FsOperation {
  Write,      // write_all, write_all_at, truncate_fd
  Fsync,      // sync_fd, sync_directory, start_writeback
  Rename,     // rename_path
  Remove,     // remove_file, remove_empty_directory, remove_tree
  FreeSpace,  // free_space
  Point,      // fs_point
  Open,       // an open that creates nothing: open_file, open_directory, open_read_only, ...
  Create,     // an open with O_CREAT: open_file, create_temp_file, FileLock
  Mkdir,      // make_directory, make_directory_if_missing, make_directories, create_temp_directory
  Chmod,      // set_permissions_fd; remove_tree opening a folder that denies its owner
  Times,      // set_times_fd
  Link,       // link_path, make_symlink and the no-overwrite publication of atomic_write_file
  Close,      // UniqueFd::close
  Read,       // read_some, read_at, read_exact_at, read_fd_bounded, read_file_bounded
  Any,
  // Every call that can change what is on disk (all but Read, Open and FreeSpace): a stop at one
  // of them leaves every state a stop at any call can leave.
  Change,
};

// One armed fault: the `nth` matching call (1 = the next one) runs `action` and then, when `error`
// is not 0, fails with that errno instead of doing its work. A call matches when its operation is
// `operation` (or `operation` is Any) and its path (either path of a rename or link; the name of a
// point; the path a descriptor was opened with) contains `path_contains`. With `every`, the fault
// stays armed for all later matching calls too.
struct FsFault {
  FsOperation operation = FsOperation::Write;
  std::uint64_t nth = 1;
  std::string path_contains = {};
  int error = 0;
  std::function<void(std::string_view path)> action = {};
  bool every = false;
};

void inject_fs_fault(FsFault fault);
// Replaces free_space's answer when it returns a value.
void set_free_space_override(
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> override_);
// Disarms every fault and the free-space override.
// Reorders every folder listing before it is returned, as another file system would list it.
void set_listing_order(std::function<void(std::vector<std::string>&)> reorder);
void clear_fs_faults();
// A named place where tests may stop or fail the process; throws std::system_error when a fault
// with an error fires.
void fs_point(std::string_view name);

// ---- Power-cut model for tests ------------------------------------------------------------------
//
// A killed process keeps everything it wrote; a machine that loses power keeps only what was made
// durable. While recording, the calls of this file note what no fsync has made durable yet, and
// `simulate_power_cut` turns the tree back into what the disk would hold, pessimistically:
// - A file's data is durable as of its last sync_fd. Data written (write_all, write_all_at, an
//   open with O_TRUNC) since then is reverted to the content at that sync, or to empty for a file
//   created while recording and never synced.
// - A name change is durable once its folder is synced (sync_directory, or sync_fd of a folder
//   descriptor) after it: a create (open_file with O_CREAT of a new name, create_temp_file, lock
//   files), make_directory*, link_path and remove_file in the folder of the name; rename_path in
//   the folder the entry lands in (a rename is kept or reverted whole, the entry it replaced coming
//   back with it); exchange_paths once both folders are synced; rmdir in the folder it was in.
//   Changes not yet durable are reverted newest first; a folder whose creation is reverted goes
//   with everything in it.
// - Modes and times (set_permissions_fd, set_directory_permissions, set_times_fd) count as durable
//   at once, and so does whatever reaches the disk without passing this file.
// - A SQLite database opened through the file seam (base::sqlite OpenOptions::through_fs) is a set
//   of files like any other: its file, rollback journal and write-ahead log follow the rules
//   above, so a commit survives a cut only when its synchronous level synced it (and, for a
//   deleted journal, its folder). Its shared-memory index and its locks stay outside the
//   recording: SQLite rebuilds the index from the log after a crash. A database opened otherwise
//   counts as durable at once.
// The state from before the recording began counts as durable. Removed and replaced entries are
// kept alive under links in `keep_folder` (on the same file system as the tree, outside it);
// saved contents go there too. Test-only: recording serialises the changing calls of every thread.
void start_power_cut_recording(const std::filesystem::path& keep_folder);
// Forgets what was recorded, reverting nothing.
void stop_power_cut_recording();
bool power_cut_recording();
// Reverts what is not durable and ends the recording. With `freeze`, the changing calls of every
// thread block from then on: for a caller that ends the process next, as a real cut would.
void simulate_power_cut(bool freeze = false);

}  // namespace base
