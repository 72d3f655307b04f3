// What only the module's own files and tests share.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/json.hpp"

namespace vellox::lmstudio_service::detail {

struct ArchiveIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The archive's size and modification time, read without following a link. Throws
// errors::VelloxError "LM Studio family archive is unsafe" for a link or a non-regular file, the
// file system's error when nothing is there.
ArchiveIdentity archive_identity(const std::filesystem::path& path);

// The validated registry of `family_root` (extra top-level members kept); the empty registry when
// there is no file.
base::Json read_deleted_member_registry(const std::filesystem::path& family_root);

// Replaces the registry with `payload` through a synced temporary renamed over it.
void write_deleted_member_registry(const std::filesystem::path& family_root,
                                   const base::Json& payload);

}  // namespace vellox::lmstudio_service::detail
