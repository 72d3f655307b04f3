// The staging store's file-level operations, its opening, verified paths, quarantine and discard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/transfer/common_compute_resources/core_factory/core_factory.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/staging/internal.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::staging {

namespace fs = std::filesystem;
using K = StagingErrorKind;

namespace {

// Shared by all stores in the process; together with the process id it keeps the names of
// quarantined files apart.
std::atomic<std::uint64_t> QUARANTINE_SEQUENCE{0};

}  // namespace

namespace detail {

// For plain kinds: Source or Interrupted would make the StagingError constructor throw
// std::invalid_argument instead. Those two go through the overload below.
[[noreturn]] void fail(StagingErrorKind kind) { throw StagingFailure(StagingError(kind)); }
[[noreturn]] void fail(const StagingError& error) { throw StagingFailure(error); }

// A symbolic link is reported as itself, not as its target, so the callers' tests for a regular
// file or a directory also refuse links.
std::optional<base::FileStatus> examine(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    fail(K::Io);
  }
}

fs::path canonical(const fs::path& path) {
  std::error_code error;
  fs::path resolved = base::real_path_strict(path, error);
  if (error) fail(map_path_error(error));
  return resolved;
}

base::UniqueFd create_private_file(const fs::path& path, int flags) {
  // O_EXCL makes the open fail if anything, even a dangling link, already has the name, so an
  // existing file is not reused or emptied.
  base::UniqueFd fd = base::open_file(path, flags | O_CREAT | O_EXCL, base::PRIVATE_FILE_MODE);
  // 0600 whatever the umask: the folder goes on to the catalog as it is.
  base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
  return fd;
}

void check_session(std::string_view session) {
  if (!is_session_id(session)) fail(K::Invalid);
}

}  // namespace detail

using detail::fail;

// A missing path means the disk no longer matches what the caller expected, hence StateMismatch;
// other failures count as Io.
StagingError map_path_error(const std::error_code& error) noexcept {
  return StagingError(error == std::errc::no_such_file_or_directory ? K::StateMismatch : K::Io);
}

// The explicit length of 3 brings the NUL byte into the set of refused characters; built from the
// bare literal, the view would end before it.
bool is_path_component(std::string_view text) noexcept {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Walks the components between slashes. For "a/b" it checks "a", moves start to 2, checks "b" and
// finds no further slash. "a//b" and "a/" fail on an empty component, "a/../b" on the dots.
bool is_safe_path(std::string_view text) noexcept {
  if (text.empty() || text.size() > 512 || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (!is_path_component(text.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_session_id(std::string_view text) noexcept {
  return transport::document::is_lower_hex(text, 32);
}

// Returns the canonical path of a directory directly named under parent, creating it if absent.
// Callers build on the returned path, so each level of a nested path is checked before the next is
// added.
fs::path ensure_child_directory(const fs::path& parent, std::string_view name) {
  if (!is_path_component(name)) fail(K::Invalid);
  const fs::path child = parent / fs::path(std::string(name));
  std::optional<base::FileStatus> status = detail::examine(child);
  if (!status) {
    try {
      base::make_directory(child, base::PRIVATE_DIRECTORY_MODE);
      // The mode given at creation is reduced by the umask, so it is set again explicitly.
      base::set_directory_permissions(child, base::PRIVATE_DIRECTORY_MODE);
    } catch (const std::system_error& error) {
      // Another thread or process may have created the name since it was examined; that is
      // accepted if a fresh look finds a real directory and not a link.
      if (error.code() != std::errc::file_exists) fail(K::Io);
      status = detail::examine(child);
      if (!status || !status->is_directory()) fail(K::UnsafePath);
    }
  } else if (!status->is_directory()) {
    fail(K::UnsafePath);
  }
  const fs::path canonical_child = detail::canonical(child);
  const fs::path canonical_parent = detail::canonical(parent);
  // The child must lie strictly below its parent once links are resolved; being equal to it is
  // refused separately.
  if (canonical_child == canonical_parent ||
      !base::path_within(canonical_child, canonical_parent)) {
    fail(K::UnsafePath);
  }
  return canonical_child;
}

// False means that nothing is there. A link, directory or other special file throws UnsafePath, so
// a caller cannot mistake one for a free name.
bool safe_regular_file_state(const fs::path& path) {
  const std::optional<base::FileStatus> status = detail::examine(path);
  if (!status) return false;
  if (status->is_regular()) return true;
  fail(K::UnsafePath);
}

void sync_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent path, and a root directory is its own parent; neither gives a
  // directory to sync.
  if (parent.empty() || parent == path) fail(K::UnsafePath);
  try {
    base::sync_directory(parent);
  } catch (const std::system_error&) {
    fail(K::Io);
  }
}

// Returns false when the file is there but is not the expected one, and throws when it cannot be
// judged: StateMismatch if it is missing, Io if reading fails. Callers rely on this split, since
// stage_asset quarantines on false.
bool verified_file(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error& error) {
    fail(map_path_error(error.code()));
  }
  const base::FileStatus before = file.status;
  // The size is compared first, so a file of the wrong length is turned down without being read.
  if (!before.is_regular() || before.size != size) return false;
  base::Sha256 hasher;
  std::vector<std::uint8_t> buffer(HASH_READ_BYTES);
  base::FileStatus after;
  try {
    for (;;) {
      const std::size_t got = base::read_some(file.fd.get(), buffer);
      if (got == 0) break;
      hasher.update(base::ByteView(buffer.data(), got));
    }
    after = base::stat_fd(file.fd.get());
  } catch (const std::system_error&) {
    fail(K::Io);
  }
  // The file must look the same after hashing as before. A write or a change of permissions during
  // the reading shows in the size, the write bits (0222) or the times, and the hash then proves
  // nothing about the present content.
  if (after.size != before.size || (after.mode & 0222) != (before.mode & 0222) ||
      after.modification_ns != before.modification_ns ||
      after.status_change_ns != before.status_change_ns) {
    return false;
  }
  return hasher.finish_hex() == sha256;
}

// Hashes the first length bytes and returns the hasher unfinished, with the descriptor positioned
// right after them, so a caller can append data and keep feeding the same hash.
base::Sha256 hash_prefix(int fd, std::uint64_t length) {
  base::Sha256 hasher;
  std::vector<std::uint8_t> buffer(HASH_READ_BYTES);
  std::uint64_t at = 0;
  try {
    while (at < length) {
      // The last read is cut to what remains, so bytes past length stay out of the hash.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
      const std::size_t got = base::read_at(fd, std::span(buffer.data(), want), at);
      // The file ended before length. The StagingFailure thrown here is not a std::system_error,
      // so the handler below does not turn it into Io.
      if (got < want) fail(K::Integrity);
      hasher.update(base::ByteView(buffer.data(), got));
      at += got;
    }
  } catch (const std::system_error&) {
    fail(K::Io);
  }
  if (::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) fail(K::Io);
  return hasher;
}

// Removes a directory with all its content after checking that it really sits directly in parent
// and inside root. An absent child counts as done, so a discard can be repeated.
void discard_direct_child(const fs::path& parent, std::string_view name, const fs::path& root) {
  if (!is_path_component(name)) fail(K::Invalid);
  const fs::path child = parent / fs::path(std::string(name));
  const std::optional<base::FileStatus> status = detail::examine(child);
  if (!status) return;
  if (!status->is_directory()) fail(K::UnsafePath);
  const fs::path resolved = detail::canonical(child);
  // Compares resolved paths before the recursive removal, which must not reach outside the store.
  if (resolved.parent_path() != detail::canonical(parent) || !base::path_within(resolved, root)) {
    fail(K::UnsafePath);
  }
  try {
    // Syncing the parent makes the removal itself durable.
    base::remove_tree(resolved);
    base::sync_directory(parent);
  } catch (const std::system_error&) {
    fail(K::Io);
  }
}

StagedAsset recovered_asset(const transport::TransportAsset& asset, std::uint64_t size) {
  return {.transport_id = asset.transport_id,
          .path = asset.path,
          .sha256 = asset.sha256,
          .bytes = asset.bytes,
          .resume_offset = 0,
          .downloaded_bytes = 0,
          .reused_bytes = size};
}

// The root must already exist and must not itself be a link; nothing is created here. The
// canonical form is kept because later containment checks compare resolved paths with root_.
StagingStore StagingStore::open(fs::path root) {
  const std::optional<base::FileStatus> status = detail::examine(root);
  if (!status) fail(K::StateMismatch);
  if (!status->is_directory()) fail(K::UnsafePath);
  return StagingStore(detail::canonical(root));
}

// A binding is required, while memory may be null, in which case verify_native leaves out its last
// check. The binding is stored here and not verified until verify_native runs.
StagingStore StagingStore::open_native(
    fs::path root, std::shared_ptr<const origin_transfer::NativeOriginStaging> binding,
    std::shared_ptr<const PublicTransportMemory> memory) {
  if (!binding) fail(K::UnsafePath);
  StagingStore store = open(std::move(root));
  store.native_ = std::move(binding);
  store.memory_ = std::move(memory);
  return store;
}

// Does nothing for a store made by plain open, which has no binding. Otherwise the binding must
// verify, name the same root as this store and, when memory is set, have its custody accept that
// memory.
void StagingStore::verify_native() const {
  if (!native_) return;
  try {
    native_->verify();
  } catch (const origin_transfer::OriginStagingFailure& failure) {
    fail(failure.error().kind == origin_transfer::OriginStagingError::Kind::Io ? K::Io
                                                                               : K::UnsafePath);
  }
  if (!common_compute_resources::core_factory::same_path(root_, native_->root())) {
    fail(K::UnsafePath);
  }
  if (memory_ && !native_->custody()->origin_staging_public_work(*memory_)) fail(K::UnsafePath);
}

// The answer depends on the pointer alone: workers are permitted just when no memory is passed.
bool StagingStore::permits_transport_workers(const PublicTransportMemory* memory,
                                             std::size_t) const noexcept {
  return memory == nullptr;
}

// Creates the missing directories on the way, though it is const and reads like a lookup. For the
// path "a/b/c.bin" it ensures the session directory, then a and b, and returns c.bin in b together
// with the same name plus PARTIAL_SUFFIX.
AssetPaths StagingStore::asset_paths(std::string_view session,
                                     const transport::TransportAsset& asset) const {
  fs::path directory = ensure_child_directory(root_, session);
  std::vector<std::string_view> parts;
  std::string_view rest = asset.path;
  if (rest.empty()) fail(K::Invalid);
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Stops before the last part, which is the file name and must not become a directory.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    directory = ensure_child_directory(directory, parts[i]);
  }
  if (!is_path_component(parts.back())) fail(K::Invalid);
  const fs::path final_path = directory / fs::path(std::string(parts.back()));
  if (!base::path_within(final_path, root_)) fail(K::UnsafePath);
  return {final_path,
          directory / fs::path(std::string(parts.back()) + std::string(PARTIAL_SUFFIX))};
}

// Hashes the final file anew on each call. A partial beside it is refused before the final file is
// looked at, as it marks the asset as unfinished.
fs::path StagingStore::verified_path(std::string_view session,
                                     const transport::TransportAsset& asset) const {
  detail::check_session(session);
  if (!is_safe_path(asset.path)) fail(K::Invalid);
  verify_native();
  const AssetPaths paths = asset_paths(session, asset);
  const std::optional<base::FileStatus> partial = detail::examine(paths.partial_path);
  if (partial) fail(partial->is_regular() ? K::Integrity : K::UnsafePath);
  const std::optional<base::FileStatus> final_file = detail::examine(paths.final_path);
  if (!final_file) fail(K::Integrity);
  if (!final_file->is_regular()) fail(K::UnsafePath);
  if (!verified_file(paths.final_path, asset.bytes, asset.sha256)) fail(K::Integrity);
  return paths.final_path;
}

fs::path StagingStore::verified_session_path(std::string_view session,
                                             const transport::TransportPlan& plan) const {
  detail::check_session(session);
  try {
    plan.validate();
  } catch (const transport::PlanDocumentFailure&) {
    fail(K::Invalid);
  }
  // The returned paths are dropped; the call matters because it throws on the first asset that
  // does not verify.
  for (const transport::TransportAsset& asset : plan.assets) verified_path(session, asset);
  const fs::path directory = root_ / fs::path(std::string(session));
  const std::optional<base::FileStatus> status = detail::examine(directory);
  if (!status) fail(K::StateMismatch);
  if (!status->is_directory()) fail(K::UnsafePath);
  const fs::path resolved = detail::canonical(directory);
  if (resolved == root_ || !base::path_within(resolved, root_)) fail(K::UnsafePath);
  return resolved;
}

// Moves a bad file out of the way under a new name, then trims the session's older copies. Returns
// the bytes removed by that trimming, not the size of the file moved; an absent file gives 0.
std::uint64_t StagingStore::quarantine(std::string_view session,
                                       const transport::TransportAsset& asset,
                                       const fs::path& file) const {
  const std::optional<base::FileStatus> status = detail::examine(file);
  if (!status) return 0;
  if (!status->is_regular()) fail(K::UnsafePath);
  const fs::path holding = ensure_child_directory(root_, QUARANTINE_DIRECTORY);
  const fs::path directory = ensure_child_directory(holding, session);
  const std::uint64_t sequence = QUARANTINE_SEQUENCE.fetch_add(1);
  const std::string name = std::to_string(asset.ordinal) + "-" + asset.transport_id + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(sequence);
  const fs::path moved = directory / name;
  try {
    base::rename_path(file, moved);
  } catch (const std::system_error&) {
    fail(K::Io);
  }
  sync_parent(moved);

  // A peer that keeps serving wrong bytes must not fill the disk with copies: the oldest go.
  struct Held {
    std::int64_t changed = 0;
    std::string name;
    std::uint64_t size = 0;
  };
  std::vector<Held> held;
  try {
    for (const std::string& entry : base::list_directory(directory)) {
      const std::optional<base::FileStatus> entry_status = base::lstat_path(directory / entry);
      // Entries that have vanished since the listing, or are not regular files, are neither
      // counted nor removed.
      if (!entry_status || !entry_status->is_regular()) continue;
      held.push_back({entry_status->status_change_ns, entry, entry_status->size});
    }
  } catch (const std::system_error&) {
    fail(K::Io);
  }
  // Oldest first by status change time, then by name on a tie. The file just moved goes last
  // whatever its time says, because the loop below spares the last entry.
  std::sort(held.begin(), held.end(), [&](const Held& a, const Held& b) {
    if ((a.name == name) != (b.name == name)) return b.name == name;  // the newest stays last
    return std::pair(a.changed, a.name) < std::pair(b.changed, b.name);
  });
  std::uint64_t total = 0;
  for (const Held& entry : held) total += entry.size;
  // Saturates instead of wrapping: a huge asset would otherwise end up with a tiny cap and lose
  // its older copies.
  const std::uint64_t cap = asset.bytes > UINT64_MAX / QUARANTINE_MAX_ASSET_MULTIPLE
                                ? UINT64_MAX
                                : asset.bytes * QUARANTINE_MAX_ASSET_MULTIPLE;
  std::uint64_t discarded = 0;
  std::size_t count = held.size();
  // Stops as soon as both limits hold. With sizes 50, 30 and 20, a cap of 60 and the file count
  // within its limit, removing the 50 leaves 50 and ends the loop. The newest file stays even if
  // it alone exceeds the cap.
  for (std::size_t i = 0; i + 1 < held.size() && (count > QUARANTINE_MAX_FILES || total > cap);
       ++i) {
    try {
      base::remove_file(directory / held[i].name);
    } catch (const std::system_error&) {
      fail(K::Io);
    }
    total -= held[i].size;
    discarded += held[i].size;
    --count;
  }
  if (discarded > 0) {
    try {
      base::sync_directory(directory);
    } catch (const std::system_error&) {
      fail(K::Io);
    }
    // Added to the store's running total only after the removals have been synced.
    discarded_->fetch_add(discarded);
  }
  return discarded;
}

// Ties an open descriptor to its path: a file swapped in between the examination and the open
// would differ in identity from the one the name now leads to. It must also have the expected size
// and resolve to a place inside the root.
void StagingStore::validate_open_file(const fs::path& path, int fd, std::uint64_t expected) const {
  base::FileStatus opened;
  try {
    opened = base::stat_fd(fd);
  } catch (const std::system_error&) {
    fail(K::Io);
  }
  const fs::path resolved = detail::canonical(path);
  const std::optional<base::FileStatus> named = detail::examine(resolved);
  if (!opened.is_regular() || opened.size != expected || !base::path_within(resolved, root_) ||
      !named || named->identity() != opened.identity()) {
    fail(K::UnsafePath);
  }
}

// Clears both places that hold a session's data, the staged files and then the quarantined ones.
// Either may be absent, so a call that failed halfway can be made again.
void StagingStore::discard_session(std::string_view session) const {
  detail::check_session(session);
  discard_direct_child(root_, session, root_);
  const fs::path holding = root_ / std::string(QUARANTINE_DIRECTORY);
  const std::optional<base::FileStatus> status = detail::examine(holding);
  if (!status) return;
  if (!status->is_directory()) fail(K::UnsafePath);
  const fs::path resolved = detail::canonical(holding);
  // The holding directory must sit directly in the root, which is already canonical and can be
  // compared as it is.
  if (resolved.parent_path() != root_) fail(K::UnsafePath);
  discard_direct_child(resolved, session, root_);
}

}  // namespace vellox_razod_agent::staging
