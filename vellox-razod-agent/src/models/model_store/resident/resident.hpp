// The files of a materialized model pinned while a resident inference engine uses them. Each file
// is hashed once, at admission, and its identity (device, inode, mode, owner, group, size and
// times) kept with an open handle; before every later use the handle and the path must both still
// show that very file, and the resident metadata memory must still be granted. Identity, not
// content, is what the later checks compare. Failures are ModelMaterializationFailure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

namespace vellox_razod_agent::model_store::resident {

// What lstat(2) or fstat(2) says of a file, in the fields a snapshot compares.
struct FileMetadata {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool regular = false;
  bool symlink = false;
  bool directory = false;
};

// The metadata of an absolute, already canonical path naming a regular file, reached through
// directories only (no link on the way); UnsafePath otherwise.
FileMetadata direct_file(const std::filesystem::path& path);
// Device, mode, inode, owner, group, size, modification and status-change times agree.
bool same(const FileMetadata& a, const FileMetadata& b) noexcept;

using ControlCheck = std::function<bool()>;

class FileSnapshot {
 public:
  // Opens, hashes and records the file; `control` answering false is Cancelled.
  static FileSnapshot read(const std::filesystem::path& path, std::uint64_t expected_bytes,
                           std::string_view expected_sha256, const ControlCheck& control);
  // Reads the handle from its position in chunks of at most 1 MiB, each asking one byte more
  // than is still expected, so that a longer file shows as Integrity before any digest.
  static void hash_content(int fd, std::uint64_t expected_bytes, std::string_view expected_sha256,
                           const ControlCheck& control);

  // The handle and the path both still show the recorded file.
  void revalidate() const;
  const std::filesystem::path& path() const noexcept { return path_; }
  const FileMetadata& identity() const noexcept { return identity_; }
  int fd() const noexcept { return file_.get(); }

 private:
  FileSnapshot(std::filesystem::path path, FileMetadata identity, base::UniqueFd file)
      : path_(std::move(path)), identity_(identity), file_(std::move(file)) {}
  std::filesystem::path path_;
  FileMetadata identity_;
  base::UniqueFd file_;
};

// The resident engine's reservation for the metadata of the models it loads.
class ResidentMetadataMemory {
 public:
  virtual ~ResidentMetadataMemory() = default;
  // Still granted to `owner`.
  virtual bool require(std::string_view owner) const = 0;
  // Still covers the installed model inputs (a reservation without an owner).
  virtual bool require_installed() const = 0;
};

struct ResidentModelFile {
  std::filesystem::path path;  // the path given to the engine
  std::shared_ptr<const FileSnapshot> snapshot;
  std::string sha256;
  std::uint64_t plan_index = 0;
};

class ResidentModelFiles {
 public:
  ResidentModelFiles(std::string origin_plan_id, std::string resolved_commit,
                     std::shared_ptr<const FileSnapshot> manifest,
                     std::vector<ResidentModelFile> files)
      : origin_plan_id_(std::move(origin_plan_id)),
        resolved_commit_(std::move(resolved_commit)),
        manifest_(std::move(manifest)),
        files_(std::move(files)) {}

  // Binds the reservation the files will be read under.
  void attach_memory(std::shared_ptr<const ResidentMetadataMemory> memory,
                     std::optional<std::string> owner);

  // The reservation still granted (else Cancelled), then the manifest and every file.
  void revalidate() const;
  std::vector<std::filesystem::path> verified_paths() const;
  void require_native_custody() const { revalidate(); }

  const std::string& origin_plan_id() const noexcept { return origin_plan_id_; }
  const std::string& resolved_commit() const noexcept { return resolved_commit_; }
  const std::vector<ResidentModelFile>& files() const noexcept { return files_; }

 private:
  std::string origin_plan_id_;
  std::string resolved_commit_;
  std::shared_ptr<const FileSnapshot> manifest_;
  std::vector<ResidentModelFile> files_;
  std::shared_ptr<const ResidentMetadataMemory> memory_;
  std::optional<std::string> owner_;
};

}  // namespace vellox_razod_agent::model_store::resident
