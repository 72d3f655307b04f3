/*
 * Pins files by identity: a file is hashed once through an open handle, and later checks compare
 * metadata instead of reading it again. FileSnapshot::read ties the path, the handle and the
 * digest together, and its revalidate asks both handle and path again. ResidentModelFiles applies
 * that to the manifest and to each model file, after asking whether the memory reservation, if one
 * is attached, still stands. Failures of these checks are thrown, so a normal return means that
 * they passed.
 */
#include "vellox-razod-agent/src/models/model_store/resident/resident.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/sha256.hpp"

namespace vellox_razod_agent::model_store::resident {

namespace {

namespace fs = std::filesystem;
using E = ModelMaterializationError;

[[noreturn]] void fail(E error) { throw ModelMaterializationFailure(error); }

FileMetadata metadata_of(const struct stat& st) {
  FileMetadata m;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.mode = st.st_mode;
  m.owner = st.st_uid;
  m.group = st.st_gid;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.modified_seconds = st.st_mtim.tv_sec;
  m.modified_nanoseconds = st.st_mtim.tv_nsec;
  m.changed_seconds = st.st_ctim.tv_sec;
  m.changed_nanoseconds = st.st_ctim.tv_nsec;
  m.regular = S_ISREG(st.st_mode);
  m.symlink = S_ISLNK(st.st_mode);
  m.directory = S_ISDIR(st.st_mode);
  return m;
}

// lstat does not follow a final link, so a link is reported as a link and fails the regular-file
// and directory tests in direct_file.
std::optional<FileMetadata> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return metadata_of(st);
}

std::optional<FileMetadata> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return metadata_of(st);
}

bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The three type flags need no comparison, as metadata_of derives them from the mode. Because the
// change time counts, even a chmod makes a file differ.
bool same(const FileMetadata& a, const FileMetadata& b) noexcept {
  return a.device == b.device && a.mode == b.mode && a.inode == b.inode && a.owner == b.owner &&
         a.group == b.group && a.size == b.size && a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds &&
         a.changed_seconds == b.changed_seconds && a.changed_nanoseconds == b.changed_nanoseconds;
}

FileMetadata direct_file(const fs::path& path) {
  const auto metadata = lstat_of(path);
  if (!metadata) fail(E::UnsafePath);
  if (!path.is_absolute() || !metadata->regular) fail(E::UnsafePath);
  std::error_code error;
  const fs::path canonical = base::real_path_strict(path, error);
  // Compares path components, not text: a doubled slash makes no difference, while a link or a
  // \"..\" on the way does.
  if (error || !std::equal(canonical.begin(), canonical.end(), path.begin(), path.end())) {
    fail(E::UnsafePath);
  }
  for (fs::path ancestor = path.parent_path();; ancestor = ancestor.parent_path()) {
    const auto status = lstat_of(ancestor);
    if (!status || !status->directory) fail(E::UnsafePath);
    // The root is its own parent, which ends the walk after the root itself has been checked.
    if (ancestor == ancestor.parent_path()) break;
  }
  return *metadata;
}

void FileSnapshot::hash_content(int fd, std::uint64_t expected_bytes,
                                std::string_view expected_sha256, const ControlCheck& control) {
  if (!control()) fail(E::Cancelled);
  base::Sha256 hash;
  base::Bytes buffer(PLAIN_READ_CHUNK + 1);
  std::uint64_t total = 0;
  while (true) {
    if (!control()) fail(E::Cancelled);
    const std::uint64_t left = expected_bytes - std::min(total, expected_bytes);
    // For 3 expected bytes the first read asks for 4. A 3-byte file gives 3, then 0 to a request
    // for 1, and ends; a 5-byte file gives up to 4, and a total of 4 is already Integrity.
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(PLAIN_READ_CHUNK, left + 1));
    std::size_t got = 0;
    try {
      got = base::read_some(fd, std::span(buffer.data(), ask));
    } catch (const std::system_error&) {
      fail(E::Storage);
    }
    if (got == 0) break;
    total += got;
    if (total > expected_bytes) fail(E::Integrity);
    hash.update(base::ByteView(buffer.data(), got));
  }
  // Reached only at end of file, so a short file is refused whatever its digest.
  if (total < expected_bytes || hash.finish_hex() != expected_sha256) fail(E::Integrity);
}

FileSnapshot FileSnapshot::read(const fs::path& path, std::uint64_t expected_bytes,
                                std::string_view expected_sha256, const ControlCheck& control) {
  if (!control()) fail(E::Cancelled);
  const FileMetadata by_path = direct_file(path);
  // An empty file, or a digest not written as 64 lower-case hex digits, is refused before anything
  // is opened.
  if (!is_lower_hex_64(expected_sha256) || expected_bytes == 0 || by_path.size != expected_bytes) {
    fail(E::Integrity);
  }
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    fail(E::Storage);
  }
  const auto by_handle = fstat_of(file.fd.get());
  if (!by_handle) fail(E::Storage);
  // The path was examined before the open; a file swapped in between shows here as a different
  // identity.
  if (!same(by_path, *by_handle)) fail(E::Integrity);
  hash_content(file.fd.get(), expected_bytes, expected_sha256, control);
  FileSnapshot snapshot(path, *by_handle, std::move(file.fd));
  // A write during hashing changes the file's times, so this last look keeps a digest from being
  // recorded for content that moved on.
  snapshot.revalidate();
  return snapshot;
}

void FileSnapshot::revalidate() const {
  const auto by_handle = fstat_of(file_.get());
  if (!by_handle) fail(E::Storage);
  if (!same(*by_handle, identity_)) fail(E::Integrity);
  // The handle alone would not show that the name now leads to another file, so the path is walked
  // again in full.
  if (!same(direct_file(path_), identity_)) fail(E::Integrity);
}

void ResidentModelFiles::attach_memory(std::shared_ptr<const ResidentMetadataMemory> memory,
                                       std::optional<std::string> owner) {
  memory_ = std::move(memory);
  owner_ = std::move(owner);
}

void ResidentModelFiles::revalidate() const {
  // Without an attached reservation this step is skipped; with one, the presence of an owner
  // decides which question is asked.
  if (memory_) {
    const bool granted = owner_ ? memory_->require(*owner_) : memory_->require_installed();
    if (!granted) fail(E::Cancelled);
  }
  manifest_->revalidate();
  for (const ResidentModelFile& file : files_) file.snapshot->revalidate();
}

// The paths are handed out only after a full revalidation, and they vouch for the files at that
// moment only.
std::vector<fs::path> ResidentModelFiles::verified_paths() const {
  revalidate();
  std::vector<fs::path> paths;
  for (const ResidentModelFile& file : files_) paths.push_back(file.path);
  return paths;
}

}  // namespace vellox_razod_agent::model_store::resident
