/*
 * Stages files from an origin in a per-session directory tree and gives each one its final name
 * once its length and SHA-256 match the expected values. Bytes go through a ControlledWriter into
 * a ".part" file beside the final path, are synced, read back and hashed, and then renamed into
 * place; content that fails the check on the download paths is moved to a quarantine directory. An
 * OriginAdapter supplies the metadata and byte ranges, and its errors are carried inside
 * OriginStagingFailure. A store opened with native custody rechecks its root directory as work
 * begins, while a store opened by plain path skips that check. The request registry shares cancel
 * and drop flags between threads under one mutex.
 */
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::origin_transfer {

namespace {

using Kind = OriginStagingError::Kind;
namespace fs = std::filesystem;

// Marked noreturn so that helpers such as status_or_io can end a catch block with it and need no
// dummy return value.
[[noreturn]] void fail(Kind kind) { throw OriginStagingFailure(OriginStagingError::of(kind)); }
// Keeps the adapter's reason in the staging error, so a caller can tell a cancelled transfer from
// a local disk failure. Cancellation noticed by the store itself is reported this way too.
[[noreturn]] void fail_adapter(OriginAdapterError error) {
  throw OriginStagingFailure(OriginStagingError::of_adapter(error));
}

// Not found is a state the caller did not expect; everything else is Io.
[[noreturn]] void fail_mapped(const std::system_error& error) {
  fail(error.code() == std::errc::no_such_file_or_directory ? Kind::StateMismatch : Kind::Io);
}

// Upper case is refused, so one value has one spelling and can be compared as plain text or used
// as a directory name unchanged.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Code points below 32 and 127 to 159: the bytes below 32, 127, and the UTF-8 forms C2 80..C2 9F.
bool has_control(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fall under the "below
    // 32" test, which would refuse all non-ASCII UTF-8.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // The bound check keeps a C2 in the last position from reading past the end. For C2 85 the
    // next byte lies in 80..9F and the text is refused; C2 A0 passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Uses lstat, so a symbolic link is seen as a link and fails the callers' regular-file or
// directory tests instead of being followed. An empty result means that nothing exists at the
// path, which is not an error here.
std::optional<base::FileStatus> status_or_io(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
}

// Resolves links and dots. A path that has vanished becomes StateMismatch through fail_mapped, not
// Io.
fs::path canonical_mapped(const fs::path& path) {
  try {
    return base::real_path_strict(path);
  } catch (const std::system_error& error) {
    fail_mapped(error);
  }
}

// Compares whole components, so /a/bc is not under /a/b although the strings share a prefix. The
// test is purely lexical, so callers must pass canonical paths; equal paths count as lying under
// each other.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool strictly_under(const fs::path& path, const fs::path& base) {
  return path != base && lies_under(path, base);
}

// Makes sure one directory level exists and returns its canonical path, ready to be the parent of
// the next level. The parent must itself be canonical, or the containment test at the end would
// refuse a good child. A link or file already standing under the name is UnsafePath.
fs::path ensure_child_directory(const fs::path& parent, std::string_view name) {
  if (!is_path_component(name)) fail(Kind::Invalid);
  const fs::path child = parent / std::string(name);
  const auto status = status_or_io(child);
  if (!status) {
    try {
      // Private whatever the umask: verified bytes must not be writable by another local user.
      base::make_directory(child, base::PRIVATE_DIRECTORY_MODE);
      base::set_directory_permissions(child, base::PRIVATE_DIRECTORY_MODE);
    } catch (const std::system_error& error) {
      // Another thread or process may create the directory between the lstat and the mkdir. Losing
      // that race is fine as long as what now stands there is a real directory.
      if (error.code() != std::errc::file_exists) fail(Kind::Io);
      const auto again = status_or_io(child);
      if (!again) fail(Kind::Io);
      if (!again->is_directory()) fail(Kind::UnsafePath);
    }
  } else if (!status->is_directory()) {
    fail(Kind::UnsafePath);
  }
  const fs::path canonical = canonical_mapped(child);
  // Tested after resolving, because only the canonical path shows where the directory really is.
  if (!strictly_under(canonical, parent)) fail(Kind::UnsafePath);
  return canonical;
}

enum class EntryState { Absent, Present };

// Three outcomes: absent, a regular file, or a failure. Links, directories and devices end as
// UnsafePath, so callers that get Present can treat the path as an ordinary file.
EntryState safe_regular_file_state(const fs::path& path) {
  const auto status = status_or_io(path);
  if (!status) return EntryState::Absent;
  if (!status->is_regular()) fail(Kind::UnsafePath);
  return EntryState::Present;
}

// A rename or removal changes the directory, not the file, so the directory must be synced for the
// change to survive a crash.
void sync_parent(const fs::path& path) {
  if (!path.has_parent_path()) fail(Kind::UnsafePath);
  try {
    base::sync_directory(path.parent_path());
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
}

// Callers have already seen or written the file, so its absence here is an Io failure and not a
// normal state.
std::uint64_t size_by_path(const fs::path& path) {
  const auto status = status_or_io(path);
  if (!status) fail(Kind::Io);
  return status->size;
}

// Cuts an existing partial to `length` and makes that durable.
void truncate_durably(const fs::path& path, std::uint64_t length) {
  try {
    base::UniqueFd fd = base::open_file(path, O_WRONLY);
    base::truncate_fd(fd.get(), length);
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
}

// These three values become directory and file names in file_paths, so they must pass before any
// path is joined from them.
void validate_file_fields(std::string_view session_id, const OriginFile& file) {
  if (!is_session_id(session_id) || !is_safe_path(file.path) || !is_digest(file.artifact_id)) {
    fail(Kind::Invalid);
  }
}

// Shared by all stores in the process. Together with the process id it keeps two quarantined
// copies of the same file from getting the same name.
std::atomic<std::uint64_t> ORIGIN_QUARANTINE_SEQUENCE = 0;

// Snapshot taken before and after hashing; the defaulted comparison covers all three fields, so a
// change in any of them counts.
struct Fingerprint {
  std::int64_t modified = 0;
  std::uint64_t len = 0;
  bool readonly = false;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint_of(const base::FileStatus& status) {
  // 0222 masks the write bits of owner, group and others. Mode 0444 leaves 0 and is read-only;
  // 0644 leaves 0200 and is not.
  return {status.modification_ns, status.size, (status.mode & 0222) == 0};
}

// Stands in as the control callback where a verification cannot be cancelled, as in verified_path.
bool always() { return true; }

}  // namespace

// ---- Errors ------------------------------------------------------------------------------------

std::string_view code(OriginAdapterError error) noexcept {
  switch (error) {
    case OriginAdapterError::Invalid:
      return "origin_adapter_invalid";
    case OriginAdapterError::Closed:
      return "origin_adapter_closed";
    case OriginAdapterError::Cancelled:
      return "origin_adapter_cancelled";
    case OriginAdapterError::Stalled:
      return "origin_adapter_stalled";
    case OriginAdapterError::Missing:
      return "origin_adapter_missing";
    case OriginAdapterError::Integrity:
      return "origin_adapter_integrity";
    case OriginAdapterError::Unauthorized:
      return "origin_adapter_unauthorized";
    case OriginAdapterError::Storage:
      return "origin_adapter_storage";
    case OriginAdapterError::Io:
      return "origin_adapter_io";
  }
  // Reached only when the enum holds a value outside its named members; without a default label,
  // compilers can still warn about a member the switch does not handle.
  return "origin_adapter_io";
}

std::string_view debug_name(OriginAdapterError error) noexcept {
  switch (error) {
    case OriginAdapterError::Invalid:
      return "Invalid";
    case OriginAdapterError::Closed:
      return "Closed";
    case OriginAdapterError::Cancelled:
      return "Cancelled";
    case OriginAdapterError::Stalled:
      return "Stalled";
    case OriginAdapterError::Missing:
      return "Missing";
    case OriginAdapterError::Integrity:
      return "Integrity";
    case OriginAdapterError::Unauthorized:
      return "Unauthorized";
    case OriginAdapterError::Storage:
      return "Storage";
    case OriginAdapterError::Io:
      return "Io";
  }
  return "Io";
}

// The code string doubles as the exception text, so what() yields, for example,
// "origin_adapter_closed", while error_ keeps the value for callers that branch on it.
OriginAdapterFailure::OriginAdapterFailure(OriginAdapterError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

std::string_view code(const OriginStagingError& error) noexcept {
  // Adapter and Interrupted both answer with the adapter's own code, so a stalled download reads
  // "origin_adapter_stalled" in either case. The durable byte count of an interruption appears in
  // debug_text instead.
  switch (error.kind) {
    case Kind::Invalid:
      return "origin_staging_invalid";
    case Kind::UnsafePath:
      return "origin_staging_unsafe_path";
    case Kind::StateMismatch:
      return "origin_staging_state_mismatch";
    case Kind::Integrity:
      return "origin_staging_integrity";
    case Kind::Io:
      return "origin_staging_io";
    case Kind::Adapter:
    case Kind::Interrupted:
      return code(error.adapter);
  }
  return "origin_staging_io";
}

// An interruption after 4096 synced bytes prints as "Interrupted { error: Stalled, durable_bytes:
// 4096 }".
std::string debug_text(const OriginStagingError& error) {
  switch (error.kind) {
    case Kind::Invalid:
      return "Invalid";
    case Kind::UnsafePath:
      return "UnsafePath";
    case Kind::StateMismatch:
      return "StateMismatch";
    case Kind::Integrity:
      return "Integrity";
    case Kind::Io:
      return "Io";
    case Kind::Adapter:
      return "Adapter(" + std::string(debug_name(error.adapter)) + ")";
    case Kind::Interrupted:
      return "Interrupted { error: " + std::string(debug_name(error.adapter)) +
             ", durable_bytes: " + std::to_string(error.durable_bytes) + " }";
  }
  return "Io";
}

OriginStagingFailure::OriginStagingFailure(OriginStagingError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

// ---- Text rules --------------------------------------------------------------------------------

bool is_session_id(std::string_view text) noexcept { return is_lower_hex(text, 32); }
// 64 hex digits spell the 32 bytes of a SHA-256. The same rule is applied to artifact ids, which
// become directory names.
bool is_digest(std::string_view text) noexcept { return is_lower_hex(text, 64); }

// The first character must be a letter or digit, so "-x" and ".x" are refused although both marks
// are allowed later on.
bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 200) return false;
  // Explicit ranges keep the result independent of the locale, and avoid passing a negative char
  // to the C character functions.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (const char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Refuses what could step out of a directory or name it: the empty text, the two dot names and
// both kinds of separator.
bool is_path_component(std::string_view text) noexcept {
  if (text.empty() || text.size() > 512 || text == "." || text == "..") return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return false;
  }
  return !has_control(text);
}

// Accepts relative paths whose parts are all valid components. "a//b" and "a/" fail on an empty
// part, and "a/../b" fails on the dot name.
bool is_safe_path(std::string_view text) noexcept {
  if (text.empty() || text.size() > 512 || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos || has_control(text)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // With no further slash, the count becomes npos minus start, which substr cuts to the rest of
    // the text. For "a/bc" the parts are "a" from 0 and "bc" from 2.
    const std::string_view part = text.substr(start, slash - start);
    if (!is_path_component(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// ---- The adapter interface ---------------------------------------------------------------------

OriginFileHead OriginAdapter::head_with_cancel(const OriginFile& file, const CancelFlag& cancel) {
  // The flag is read before and after a plain head call, which is not itself interrupted. A cancel
  // that arrives during the call discards the result.
  if (cancel.load(std::memory_order_acquire)) {
    throw OriginAdapterFailure(OriginAdapterError::Cancelled);
  }
  OriginFileHead result = head(file);
  if (cancel.load(std::memory_order_acquire)) {
    throw OriginAdapterFailure(OriginAdapterError::Cancelled);
  }
  return result;
}

// Wraps a plain read_range with flag checks on both sides. Bytes already handed to the writer are
// not taken back when this throws, so the caller has to look at the file to learn how far it got.
std::uint64_t OriginAdapter::read_range_with_cancel(const OriginFile& file, std::uint64_t start,
                                                    std::uint64_t end, std::string_view request_id,
                                                    ByteWriter& writer, const CancelFlag& cancel) {
  if (cancel.load(std::memory_order_acquire)) {
    throw OriginAdapterFailure(OriginAdapterError::Cancelled);
  }
  std::uint64_t written = 0;
  try {
    written = read_range(file, start, end, request_id, writer);
  } catch (const OriginAdapterFailure&) {
    // A cancelled read may fail with some other adapter error. The flag takes precedence, so the
    // caller sees Cancelled and does not mistake the stop for an origin fault.
    if (cancel.load(std::memory_order_acquire)) {
      throw OriginAdapterFailure(OriginAdapterError::Cancelled);
    }
    throw;
  }
  if (cancel.load(std::memory_order_acquire)) {
    throw OriginAdapterFailure(OriginAdapterError::Cancelled);
  }
  return written;
}

// The channel is shared between the map and the caller, so the caller can still read its flags
// after the entry is removed. The id must be free, and becomes free again through remove.
std::shared_ptr<const OriginRequestRegistry::Channel> OriginRequestRegistry::register_request(
    std::string_view id, const std::atomic<bool>& closed, bool single) {
  if (closed.load(std::memory_order_acquire)) {
    throw OriginAdapterFailure(OriginAdapterError::Closed);
  }
  const std::lock_guard lock(mutex_);
  // Checked again under the lock, since the flag may have been set while this thread waited for
  // the mutex. The first check merely spares the lock when already closed.
  if (closed.load(std::memory_order_acquire)) {
    throw OriginAdapterFailure(OriginAdapterError::Closed);
  }
  // In single mode any live request blocks a new one. This runs before the duplicate test, so a
  // repeated id gives Io here and Invalid only in the shared mode.
  if (single && !requests_.empty()) throw OriginAdapterFailure(OriginAdapterError::Io);
  if (requests_.contains(id)) throw OriginAdapterFailure(OriginAdapterError::Invalid);
  auto channel = std::make_shared<Channel>();
  requests_.emplace(std::string(id), channel);
  return channel;
}

// An unknown id is ignored, so removing twice is harmless. The dropped flag is set before the
// entry goes, because afterwards the map no longer leads to the channel.
void OriginRequestRegistry::remove(std::string_view id) noexcept {
  const std::lock_guard lock(mutex_);
  const auto found = requests_.find(id);
  if (found == requests_.end()) return;
  found->second->dropped.store(true, std::memory_order_release);
  requests_.erase(found);
}

// Only raises the flag; the entry stays, and its id stays taken, until remove is called.
void OriginRequestRegistry::cancel(std::string_view id) noexcept {
  const std::lock_guard lock(mutex_);
  const auto found = requests_.find(id);
  if (found != requests_.end()) found->second->cancelled.store(true, std::memory_order_release);
}

// Reaches the requests registered at this moment. Later ones are held off by the closed flag that
// register_request tests, not by this method.
void OriginRequestRegistry::cancel_all() noexcept {
  const std::lock_guard lock(mutex_);
  for (auto& [id, channel] : requests_) channel->cancelled.store(true, std::memory_order_release);
}

// ---- Staging -----------------------------------------------------------------------------------

void ControlledWriter::write_all(base::ByteView data) {
  // Asked before each chunk, so a stop takes effect at the next write even while the adapter or
  // producer is still delivering.
  if (!control_()) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "origin acquisition cancelled");
  }
  base::write_all(fd_, data);
}

// The last three numbers tell how the bytes came about: already there at the start, fetched now,
// or found complete in the final file.
StagedOriginFile staged(const OriginFile& file, std::uint64_t resume_offset,
                        std::uint64_t downloaded, std::uint64_t reused) {
  return {file.artifact_id, file.path,     file.origin_path, file.sha256,
          file.bytes,       resume_offset, downloaded,       reused};
}

// Both sources are optional: a null flag and an empty function each count as permission. The
// emptiness test must come first, since calling an empty std::function throws.
bool AcquisitionControl::proceed() const {
  if (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) return false;
  return !permitted || permitted();
}

// Returns false when the file itself is wrong (type, length, digest, or changed while being read)
// and throws when it could not be judged, such as on cancel or read errors. Callers rely on this
// split: they quarantine on false, but leave the file alone when this throws.
bool verified_file_with_buffer(const fs::path& path, std::uint64_t expected_bytes,
                               std::string_view expected_sha256,
                               const std::function<bool()>& control, std::uint64_t buffer_bytes) {
  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error& error) {
    fail_mapped(error);
  }
  const Fingerprint before = fingerprint_of(file.status);
  // Comparing the length first settles a wrong size without reading any content.
  if (!file.status.is_regular() || file.status.size != expected_bytes) return false;
  base::Sha256 hash;
  base::Bytes buffer(static_cast<std::size_t>(buffer_bytes));
  while (true) {
    // Asked once per buffer, so a stop waits for at most one read and its hashing.
    if (!control()) fail_adapter(OriginAdapterError::Cancelled);
    std::size_t got = 0;
    try {
      got = base::read_some(file.fd.get(), buffer);
    } catch (const std::system_error&) {
      fail(Kind::Io);
    }
    if (got == 0) break;
    hash.update(base::ByteView(buffer.data(), got));
  }
  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  base::FileStatus after;
  try {
    after = base::stat_fd(file.fd.get());
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  // If the file changed during the loop, the digest may mix old and new bytes and proves nothing,
  // so the file is refused even if the hash would match.
  if (fingerprint_of(after) != before) return false;
  return hash.finish_hex() == expected_sha256;
}

// The root must already exist and must not be a link. It is stored in canonical form because the
// later containment tests compare path components only.
OriginStagingStore OriginStagingStore::open(const fs::path& root) {
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(root);
  } catch (const std::system_error& error) {
    fail_mapped(error);
  }
  if (!status) fail(Kind::StateMismatch);
  if (!status->is_directory()) fail(Kind::UnsafePath);
  return OriginStagingStore(canonical_mapped(root));
}

namespace {

// Device and inode identify the directory itself; mode and owner are included so that a changed
// permission or ownership also counts as a different directory.
bool same_directory(const base::FileStatus& a, const base::FileStatus& b) {
  return a.is_directory() && a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
         a.owner == b.owner;
}

}  // namespace

// Looks at the path, resolves it, asks the custody object, and then opens the directory and
// compares it with the first look. The open handle and its status are kept as the reference for
// every later verify.
std::shared_ptr<const NativeOriginStaging> NativeOriginStaging::create(
    std::shared_ptr<const OriginStagingCustody> custody, const fs::path& root) {
  if (!custody) fail(Kind::UnsafePath);
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(root);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  if (!status || !status->is_directory()) fail(Kind::UnsafePath);
  const fs::path canonical = canonical_mapped(root);
  if (!custody->permits_origin_staging(canonical)) fail(Kind::UnsafePath);
  base::UniqueFd handle;
  base::FileStatus held;
  try {
    // Holding the directory open keeps its inode from being reused, so an equal inode number later
    // really means the same directory.
    handle = base::open_directory(canonical, false);
    held = base::stat_fd(handle.get());
  } catch (const std::system_error&) {
    fail(Kind::UnsafePath);
  }
  // The directory opened must be the one examined: a swap in between is refused.
  if (!same_directory(held, *status)) fail(Kind::UnsafePath);
  return std::shared_ptr<const NativeOriginStaging>(
      new NativeOriginStaging(std::move(custody), canonical, std::move(handle), held));
}

// Checks three things in turn: custody still permits the root, the held directory keeps its
// recorded mode and owner, and the path still leads to that same directory. The handle alone would
// miss a directory renamed away and replaced, because it keeps following the old one.
void NativeOriginStaging::verify() const {
  if (!custody_->permits_origin_staging(root_)) fail(Kind::UnsafePath);
  base::FileStatus held;
  try {
    held = base::stat_fd(handle_.get());
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  if (!same_directory(held, recorded_)) fail(Kind::UnsafePath);
  std::optional<base::FileStatus> now;
  try {
    now = base::lstat_path(root_);
  } catch (const std::system_error&) {
    fail(Kind::UnsafePath);
  }
  if (!now || !same_directory(*now, recorded_)) fail(Kind::UnsafePath);
}

OriginStagingStore OriginStagingStore::open_native(
    std::shared_ptr<const NativeOriginStaging> native) {
  if (!native) fail(Kind::UnsafePath);
  native->verify();
  // Copied out first, because the pointer that owns it is moved away in the next statement.
  fs::path root = native->root();
  return OriginStagingStore(std::move(root), std::move(native));
}

void OriginStagingStore::verify_native() const {
  if (native_) native_->verify();
}

// Answers with false, not an exception, when the custody differs or the directory no longer
// verifies, so it can be used as a plain test.
bool OriginStagingStore::native_bound_to(const OriginStagingCustody& binding) const {
  if (!native_ || !native_->custody()->same_binding(binding)) return false;
  try {
    verify_native();
  } catch (const OriginStagingFailure&) {
    return false;
  }
  return true;
}

std::uint64_t OriginStagingStore::available_bytes() const {
  verify_native();
  try {
    return base::free_space(root_);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
}

// Maps a file to root/session/origin/artifact/path and creates the missing directories on the way,
// even for callers that only want to look. For path "a/b.bin" it returns .../a/b.bin and
// .../a/b.bin.part, with neither file created.
OriginFilePaths OriginStagingStore::file_paths(std::string_view session_id,
                                               const OriginFile& file) const {
  verify_native();
  validate_file_fields(session_id, file);
  fs::path directory = ensure_child_directory(root_, session_id);
  directory = ensure_child_directory(directory, "origin");
  directory = ensure_child_directory(directory, file.artifact_id);
  const fs::path relative(file.path);
  std::string last;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    // The last part names the file, so it must not be made into a directory; each part before it
    // becomes one checked level.
    if (std::next(part) == relative.end()) {
      last = part->string();
      break;
    }
    directory = ensure_child_directory(directory, part->string());
  }
  const fs::path final_path = directory / last;
  if (!strictly_under(final_path, root_)) fail(Kind::UnsafePath);
  // The partial sits in the same directory as the final file, so publishing is a rename within one
  // directory and needs no copy.
  return {final_path, directory / (last + ".part")};
}

fs::path OriginStagingStore::verified_path(std::string_view session_id,
                                           const OriginFile& file) const {
  verify_native();
  validate_file_fields(session_id, file);
  const OriginFilePaths paths = file_paths(session_id, file);
  // Publishing renames the partial away, so one that is still there means staging did not end
  // cleanly, and the final file is not handed out.
  if (const auto partial = status_or_io(paths.partial_path)) {
    fail(partial->is_regular() ? Kind::Integrity : Kind::UnsafePath);
  }
  if (safe_regular_file_state(paths.final_path) == EntryState::Absent ||
      !verified_file_with_buffer(paths.final_path, file.bytes, file.sha256, always,
                                 VERIFY_BUFFER_BYTES)) {
    fail(Kind::Integrity);
  }
  return paths.final_path;
}

// Moves a bad file aside instead of deleting it, which also frees its name for a new attempt. A
// missing path is accepted quietly; anything but a regular file is refused.
void OriginStagingStore::quarantine(std::string_view session_id, const OriginFile& file,
                                    const fs::path& path) const {
  const auto status = status_or_io(path);
  if (!status) return;
  if (!status->is_regular()) fail(Kind::UnsafePath);
  fs::path directory = ensure_child_directory(root_, ORIGIN_QUARANTINE_DIRECTORY);
  directory = ensure_child_directory(directory, session_id);
  // With ordinal 3 and process id 1200, the first file quarantined by the process is named "3-",
  // the artifact id, then "-1200-1".
  const std::string name = std::to_string(file.ordinal) + "-" + file.artifact_id + "-" +
                           std::to_string(::getpid()) + "-" +
                           std::to_string(ORIGIN_QUARANTINE_SEQUENCE.fetch_add(1) + 1);
  const fs::path target = directory / name;
  try {
    base::rename_path(path, target);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  sync_parent(target);
}

namespace {

// Removes one session's tree directly below the parent. A missing child counts as done, so a
// discard that was cut short can be repeated.
void discard_direct_child(const fs::path& parent, std::string_view name, const fs::path& bound) {
  if (name.size() != 32 || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || has_control(name)) {
    fail(Kind::Invalid);
  }
  const fs::path child = parent / std::string(name);
  const auto status = status_or_io(child);
  if (!status) return;
  if (!status->is_directory()) fail(Kind::UnsafePath);
  const fs::path canonical = canonical_mapped(child);
  // The resolved path must still be a direct child, because the next step deletes recursively and
  // must not run anywhere else.
  if (canonical.parent_path() != parent || !strictly_under(canonical, bound)) {
    fail(Kind::UnsafePath);
  }
  try {
    base::remove_tree(canonical);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  sync_parent(canonical);
}

}  // namespace

void OriginStagingStore::discard_session(std::string_view session_id) const {
  verify_native();
  if (!is_session_id(session_id)) fail(Kind::Invalid);
  // Staged data under native custody is never removed by the store.
  if (native_) fail(Kind::UnsafePath);
  // The staged tree goes first, then the session's part of the quarantine. Either may be missing
  // without stopping the call from succeeding.
  discard_direct_child(root_, session_id, root_);
  const fs::path quarantine_directory = root_ / std::string(ORIGIN_QUARANTINE_DIRECTORY);
  const auto status = status_or_io(quarantine_directory);
  if (!status) return;
  if (!status->is_directory()) fail(Kind::UnsafePath);
  const fs::path canonical = canonical_mapped(quarantine_directory);
  if (canonical.parent_path() != root_) fail(Kind::UnsafePath);
  discard_direct_child(canonical, session_id, root_);
}

// Looks at both sides: the descriptor for type and length, the path for its place under the root.
// An unexpected length means the file changed between the earlier look and the open.
void OriginStagingStore::validate_open_file(const fs::path& path, int fd,
                                            std::uint64_t expected_length) const {
  base::FileStatus status;
  try {
    status = base::stat_fd(fd);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  const fs::path canonical = canonical_mapped(path);
  if (!status.is_regular() || status.size != expected_length || !strictly_under(canonical, root_)) {
    fail(Kind::UnsafePath);
  }
}

// Cuts a partial back to the length recorded as durable and returns how many bytes were dropped.
// With 900 bytes on disk and 600 recorded, it truncates to 600 and returns 300. With 500 on disk,
// recorded bytes are missing and it fails with StateMismatch.
std::uint64_t OriginStagingStore::reconcile_partial_to_durable(std::string_view session_id,
                                                               const OriginFile& file,
                                                               std::uint64_t durable_bytes) const {
  verify_native();
  validate_file_fields(session_id, file);
  if (durable_bytes > file.bytes) fail(Kind::Invalid);
  const OriginFilePaths paths = file_paths(session_id, file);
  if (safe_regular_file_state(paths.partial_path) == EntryState::Absent) return 0;
  const std::uint64_t size = size_by_path(paths.partial_path);
  if (size < durable_bytes || size > file.bytes) fail(Kind::StateMismatch);
  if (size == durable_bytes) return 0;
  truncate_durably(paths.partial_path, durable_bytes);
  sync_parent(paths.partial_path);
  return size - durable_bytes;
}

StagedOriginFile OriginStagingStore::stage_file_with_cancel(
    std::string_view session_id, const OriginPlan& plan, const OriginFile& file,
    const OriginFileProgress& progress, OriginAdapter& adapter, std::string_view request_id,
    const CancelFlag& cancel) const {
  // Stopping is passed on in two forms: this callback, asked between steps and writes, and the
  // flag itself, which lets the adapter watch for a cancel within its own calls.
  const std::function<bool()> control = [&cancel] {
    return !cancel.load(std::memory_order_acquire);
  };
  return stage_file_with_control(session_id, plan, file, progress, adapter, request_id, control,
                                 &cancel);
}

namespace {

// Turns recorded progress into the byte to resume from. Complete states give the full length,
// leaving just the verification to do; quarantined content counts for nothing and starts at 0.
std::uint64_t durable_offset(const OriginFileProgress& progress) {
  using State = repository::AssetProgressState;
  switch (progress.state) {
    case State::Pending:
    case State::Partial:
      return progress.completed_bytes;
    case State::CompleteUnverified:
    case State::Verified:
      return progress.expected_bytes;
    case State::Quarantined:
      return 0;
  }
  return 0;
}

// Compares every field used by staging, so that a caller cannot pair a valid ordinal with
// different contents.
bool same_plan_file(const OriginFile& a, const OriginFile& b) {
  return a.ordinal == b.ordinal && a.bytes == b.bytes && a.artifact_id == b.artifact_id &&
         a.path == b.path && a.origin_path == b.origin_path && a.sha256 == b.sha256 &&
         a.xet_file_id == b.xet_file_id;
}

// The selected adapter must match as well, so bytes begun with one adapter are not continued with
// another.
bool progress_matches(std::string_view session_id, const OriginFile& file,
                      const OriginFileProgress& progress, std::string_view adapter_id) {
  return progress.download_id == session_id && progress.ordinal == file.ordinal &&
         progress.artifact_id == file.artifact_id && progress.path == file.path &&
         progress.origin_path == file.origin_path && progress.expected_bytes == file.bytes &&
         progress.expected_sha256 == file.sha256 && progress.xet_file_id == file.xet_file_id &&
         progress.selected_adapter.has_value() && *progress.selected_adapter == adapter_id;
}

}  // namespace

// Runs in a fixed order: check the inputs, check the adapter, match the files on disk with the
// offset, check the origin's head, fetch the ranges, then sync, verify and rename. The control
// must be callable; a null cancel selects the adapter's plain calls.
StagedOriginFile OriginStagingStore::stage_file_with_control(
    std::string_view session_id, const OriginPlan& plan, const OriginFile& file,
    const OriginFileProgress& progress, OriginAdapter& adapter, std::string_view request_id,
    const std::function<bool()>& control, const CancelFlag* cancel) const {
  verify_native();
  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  const std::uint64_t offset = durable_offset(progress);

  // The ordinal is tested against the plan's size before it is used as an index on the next line,
  // so this order must be kept.
  if (!is_session_id(session_id) || file.ordinal >= plan.files.size() ||
      !same_plan_file(plan.files[static_cast<std::size_t>(file.ordinal)], file) ||
      !progress_matches(session_id, file, progress, adapter.adapter_id()) ||
      !is_identifier(request_id) || !is_safe_path(file.path) || !is_safe_path(file.origin_path) ||
      offset > file.bytes) {
    fail(Kind::Invalid);
  }

  OriginAdapterCapabilities capabilities;
  try {
    capabilities = adapter.capabilities();
  } catch (const OriginAdapterFailure& failure) {
    fail_adapter(failure.error());
  }
  // The adapter must serve the same repository and commit as the plan, and must support both
  // ranges and resuming, since the download below starts at an arbitrary offset.
  if (capabilities.adapter_id != adapter.adapter_id() ||
      capabilities.repository != plan.repository ||
      capabilities.resolved_commit != plan.resolved_commit || !capabilities.byte_ranges ||
      !capabilities.resumable) {
    fail(Kind::Integrity);
  }

  const OriginFilePaths paths = file_paths(session_id, file);
  const EntryState final_state = safe_regular_file_state(paths.final_path);
  const EntryState partial_state = safe_regular_file_state(paths.partial_path);
  if (final_state == EntryState::Present) {
    // A rename turns the partial into the final file, so a normal run does not leave both, and
    // neither can be preferred.
    if (partial_state == EntryState::Present) fail(Kind::StateMismatch);
    if (verified_file_with_buffer(paths.final_path, file.bytes, file.sha256, control,
                                  VERIFY_BUFFER_BYTES)) {
      // With 1000 bytes and offset 400 this reports 0 downloaded and 600 reused, so offset,
      // downloaded and reused still add up to the length.
      return staged(file, offset, 0, file.bytes - offset);
    }
    quarantine(session_id, file, paths.final_path);
    // The recorded offset spoke of bytes that have just been moved away, so only a record starting
    // at 0 may carry on.
    if (offset != 0) fail(Kind::StateMismatch);
  } else if (partial_state == EntryState::Present) {
    const std::uint64_t size = size_by_path(paths.partial_path);
    // Bytes past the recorded offset are cut and fetched again, while too few mean that recorded
    // data is gone. With offset 600, a size of 900 is cut to 600 and a size of 500 fails.
    if (size > file.bytes || size < offset) fail(Kind::StateMismatch);
    if (size > offset) truncate_durably(paths.partial_path, offset);
  } else if (offset != 0) {
    fail(Kind::StateMismatch);
  }

  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  OriginFileHead head;
  try {
    head = cancel != nullptr ? adapter.head_with_cancel(file, *cancel) : adapter.head(file);
  } catch (const OriginAdapterFailure& failure) {
    fail_adapter(failure.error());
  }
  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  // Compared before the partial is opened for writing, so an origin that now serves other content
  // is noticed before any of it is stored.
  if (head.origin_path != file.origin_path || head.bytes != file.bytes ||
      head.sha256 != file.sha256 || head.xet_file_id != file.xet_file_id) {
    fail(Kind::Integrity);
  }

  base::UniqueFd fd;
  try {
    // A new partial must not exist yet: O_EXCL makes the open fail if one appeared since the
    // check. An expected partial is opened without O_CREAT, so its disappearance is an error and
    // not a silent fresh start.
    const int flags = partial_state == EntryState::Present ? O_RDWR : O_RDWR | O_CREAT | O_EXCL;
    fd = base::open_file(paths.partial_path, flags, base::PRIVATE_FILE_MODE);
    // The umask can take bits away from the mode given to open, so a newly created file gets its
    // mode set explicitly.
    if ((flags & O_CREAT) != 0) base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  // At this point the length must equal the offset: 0 for a new file, or what the truncation above
  // left.
  validate_open_file(paths.partial_path, fd.get(), offset);
  // A fresh descriptor starts at byte 0; without the seek a resumed download would overwrite the
  // beginning of the partial.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fail(Kind::Io);

  std::uint64_t downloaded = 0;
  // Nothing is left to fetch. An empty file also comes this way: its new partial has length 0 and
  // goes straight to verification and rename.
  if (offset == file.bytes) {
    fd.reset();
  } else {
    ControlledWriter writer(fd.get(), control);
    std::optional<OriginAdapterError> failed;
    std::uint64_t written = 0;
    // An adapter without a limit is asked for all the remaining bytes in one range.
    const std::uint64_t range_size = adapter.maximum_range_bytes().value_or(file.bytes - offset);
    // A range size of 0 would keep the loop below from ever advancing.
    if (range_size == 0) {
      failed = OriginAdapterError::Invalid;
    } else {
      std::uint64_t at = offset;
      while (at < file.bytes) {
        if (!control()) {
          failed = OriginAdapterError::Cancelled;
          break;
        }
        // Compares with the remainder so that at + range_size cannot overflow. The end is
        // exclusive: 1000 bytes in ranges of 400 give 0 to 400, 400 to 800 and, since 400 exceeds
        // the remaining 200, 800 to 1000.
        const std::uint64_t end = range_size > file.bytes - at ? file.bytes : at + range_size;
        try {
          const std::uint64_t count =
              cancel != nullptr
                  ? adapter.read_range_with_cancel(file, at, end, request_id, writer, *cancel)
                  : adapter.read_range(file, at, end, request_id, writer);
          // The adapter must deliver exactly the range it was asked for, otherwise the next range
          // would be written at the wrong position.
          if (count != end - at) {
            failed = OriginAdapterError::Integrity;
            break;
          }
        } catch (const OriginAdapterFailure& failure) {
          failed = failure.error();
          break;
        }
        written += end - at;
        at = end;
      }
    }
    try {
      // Runs after failures too, because the size reported below as durable must really be on
      // disk.
      base::sync_fd(fd.get());
    } catch (const std::system_error&) {
      fail(Kind::Io);
    }
    if (!failed) {
      fd.reset();
      // Checks the adapter's count and the actual file length separately, since the count alone
      // does not show what reached the file.
      if (written != file.bytes - offset || size_by_path(paths.partial_path) != file.bytes) {
        quarantine(session_id, file, paths.partial_path);
        fail(Kind::Integrity);
      }
      downloaded = written;
    } else {
      std::uint64_t size = 0;
      try {
        size = base::stat_fd(fd.get()).size;
      } catch (const std::system_error&) {
        fail(Kind::Io);
      }
      fd.reset();
      if (size > file.bytes || size < offset) {
        quarantine(session_id, file, paths.partial_path);
        fail(Kind::Integrity);
      }
      // Bytes from a failed integrity check are no basis for resuming, so the partial is moved
      // aside instead of being kept.
      if (*failed == OriginAdapterError::Integrity) {
        quarantine(session_id, file, paths.partial_path);
        fail_adapter(OriginAdapterError::Integrity);
      }
      if (size < file.bytes) {
        // The partial stays in place, and its synced length travels with the error so the caller
        // can record it. If 700 of 1000 bytes arrived, the next attempt can resume at 700.
        throw OriginStagingFailure(OriginStagingError::interrupted(*failed, size));
      }
      // The adapter failed, but all the bytes are there, so the error is dropped and the hash
      // below decides.
      downloaded = file.bytes - offset;
    }
  }

  // Hashes the whole file, including bytes kept from earlier attempts, which nothing has verified
  // so far. A mismatch moves the partial away so that no later attempt builds on it.
  if (!verified_file_with_buffer(paths.partial_path, file.bytes, file.sha256, control,
                                 VERIFY_BUFFER_BYTES)) {
    quarantine(session_id, file, paths.partial_path);
    fail(Kind::Integrity);
  }
  // A rename silently replaces an existing target, so a final file that appeared in the meantime
  // has to be caught first.
  if (safe_regular_file_state(paths.final_path) == EntryState::Present) fail(Kind::StateMismatch);
  try {
    base::rename_path(paths.partial_path, paths.final_path);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  sync_parent(paths.final_path);
  return staged(file, offset, downloaded, 0);
}

// Works without stored progress: it reads the resume point from the files on disk, builds a
// matching progress record and hands over to stage_file_with_control, which then applies its usual
// checks.
StagedOriginFile OriginStagingStore::stage_installed_file(std::string_view session_id,
                                                          const OriginPlan& plan,
                                                          const OriginFile& file,
                                                          OriginAdapter& adapter,
                                                          const AcquisitionControl& control) const {
  if (!control.proceed()) fail_adapter(OriginAdapterError::Cancelled);
  const std::function<bool()> check = [&control] { return control.proceed(); };
  const OriginFilePaths paths = file_paths(session_id, file);
  std::optional<std::uint64_t> offset;
  bool final_verified = false;
  if (const auto status = status_or_io(paths.final_path)) {
    if (!status->is_regular()) fail(Kind::UnsafePath);
    if (verified_file_with_buffer(paths.final_path, file.bytes, file.sha256, check,
                                  VERIFY_BUFFER_BYTES)) {
      // The full length makes the later call find and verify the final file again, and report it
      // with 0 bytes downloaded and 0 reused.
      offset = file.bytes;
      final_verified = true;
    } else {
      // The offset stays unset, so the download begins at 0 unless a partial found below supplies
      // another start.
      quarantine(session_id, file, paths.final_path);
    }
  }
  if (const auto status = status_or_io(paths.partial_path)) {
    if (!status->is_regular()) fail(Kind::UnsafePath);
    if (final_verified) fail(Kind::StateMismatch);
    const std::uint64_t size = size_by_path(paths.partial_path);
    // A partial longer than the file cannot be a beginning of it, so it is moved aside and this
    // attempt ends.
    if (size > file.bytes) {
      quarantine(session_id, file, paths.partial_path);
      fail(Kind::Integrity);
    }
    // The length alone is taken as the resume point; wrong content among those bytes is caught by
    // the hash over the complete file.
    offset = size;
  }
  OriginFileProgress progress;
  progress.download_id = std::string(session_id);
  progress.ordinal = file.ordinal;
  progress.artifact_id = file.artifact_id;
  progress.path = file.path;
  progress.origin_path = file.origin_path;
  progress.xet_file_id = file.xet_file_id;
  progress.expected_bytes = file.bytes;
  progress.expected_sha256 = file.sha256;
  progress.completed_bytes = offset.value_or(0);
  // For this state durable_offset returns completed_bytes, which is the offset found above.
  progress.state = repository::AssetProgressState::Partial;
  progress.selected_adapter = std::string(adapter.adapter_id());
  progress.attempts = 1;
  progress.generation = 0;
  // Must pass is_identifier. The prefix takes 10 characters, the session id 32, the colon 1 and a
  // 64-bit ordinal at most 20 digits, so 63 at most, well within 200.
  const std::string request_id =
      "installed:" + std::string(session_id) + ":" + std::to_string(file.ordinal);
  // Without a flag the adapter's plain calls are used, and a stop acts through the control between
  // steps and at each write.
  return stage_file_with_control(session_id, plan, file, progress, adapter, request_id, check,
                                 nullptr);
}

// Adds up what is still to be fetched, judged by lengths alone; nothing is hashed. A 1000-byte
// file with a 300-byte partial adds 700, and one with a complete final file adds 0.
std::uint64_t OriginStagingStore::installed_remaining_bytes(
    std::string_view session_id, const std::vector<OriginFile>& files) const {
  verify_native();
  std::uint64_t total = 0;
  const auto add = [&total](std::uint64_t amount) {
    // Tested before adding, since an unsigned sum would wrap around and report far too little.
    if (total > UINT64_MAX - amount) fail(Kind::Invalid);
    total += amount;
  };
  for (const OriginFile& file : files) {
    const OriginFilePaths paths = file_paths(session_id, file);
    std::uint64_t final_length = 0;
    if (const auto status = status_or_io(paths.final_path)) {
      if (!status->is_regular()) fail(Kind::UnsafePath);
      final_length = size_by_path(paths.final_path);
      // Also keeps the subtraction below from going under zero. A missing final file leaves the
      // length at 0, so the whole size is counted.
      if (final_length > file.bytes) fail(Kind::StateMismatch);
    }
    const auto partial = status_or_io(paths.partial_path);
    if (!partial) {
      add(file.bytes - final_length);
      continue;
    }
    if (!partial->is_regular()) fail(Kind::UnsafePath);
    const std::uint64_t size = size_by_path(paths.partial_path);
    if (final_length != 0 || size > file.bytes) fail(Kind::StateMismatch);
    add(file.bytes - size);
  }
  return total;
}

// Takes the whole content from the producer instead of fetching ranges, so a leftover partial is
// overwritten from byte 0. An intact final file ends the call without asking the producer; a
// damaged one fails and stays where it is.
void OriginStagingStore::restore_from_transport(std::string_view session_id, const OriginFile& file,
                                                const std::function<bool()>& control,
                                                std::uint64_t buffer_bytes,
                                                const Producer& producer) const {
  verify_native();
  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  if (!is_session_id(session_id) || !is_safe_path(file.path) || !is_digest(file.artifact_id) ||
      !is_digest(file.sha256) || (buffer_bytes != 65536 && buffer_bytes != 4194304)) {
    fail(Kind::Invalid);
  }
  // The caller may choose 64 KiB or 4 MiB, but verification does not go below its own standard
  // buffer size.
  const std::uint64_t verify_buffer = std::max<std::uint64_t>(buffer_bytes, VERIFY_BUFFER_BYTES);
  const OriginFilePaths paths = file_paths(session_id, file);
  const EntryState final_state = safe_regular_file_state(paths.final_path);
  const EntryState partial_state = safe_regular_file_state(paths.partial_path);
  if (final_state == EntryState::Present) {
    if (partial_state == EntryState::Present) fail(Kind::Integrity);
    if (!verified_file_with_buffer(paths.final_path, file.bytes, file.sha256, control,
                                   verify_buffer)) {
      fail(Kind::Integrity);
    }
    verify_native();
    return;
  }
  // Asks for the full length even if a partial exists, as that file's space is released only by
  // the truncation further down.
  if (available_bytes() < file.bytes) fail_adapter(OriginAdapterError::Storage);
  base::UniqueFd fd;
  try {
    const int flags = partial_state == EntryState::Present ? O_RDWR : O_RDWR | O_CREAT | O_EXCL;
    fd = base::open_file(paths.partial_path, flags, 0600);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  std::uint64_t size = 0;
  try {
    size = base::stat_fd(fd.get()).size;
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  // The length passed in was just read from the same descriptor, so what matters here is the file
  // type and its place under the root.
  validate_open_file(paths.partial_path, fd.get(), size);
  try {
    // Without this, a longer old partial would leave its tail behind the new bytes: 900 old bytes
    // under 600 new ones would still measure 900.
    base::truncate_fd(fd.get(), 0);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  ControlledWriter writer(fd.get(), control);
  // Exceptions from the producer pass through unchanged. The unfinished partial stays, and the
  // next call empties it.
  producer(writer);
  try {
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  if (!verified_file_with_buffer(paths.partial_path, file.bytes, file.sha256, control,
                                 verify_buffer)) {
    quarantine(session_id, file, paths.partial_path);
    fail(Kind::Integrity);
  }
  // The transfer may have taken long, so custody and the control are asked once more before the
  // file gets its final name.
  verify_native();
  if (!control()) fail_adapter(OriginAdapterError::Cancelled);
  if (safe_regular_file_state(paths.final_path) == EntryState::Present) fail(Kind::StateMismatch);
  try {
    base::rename_path(paths.partial_path, paths.final_path);
  } catch (const std::system_error&) {
    fail(Kind::Io);
  }
  sync_parent(paths.final_path);
  // Success is reported only if the root is still the verified directory after the rename.
  verify_native();
}

}  // namespace vellox_razod_agent::origin_transfer
