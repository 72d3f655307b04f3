// Custody of the native pool keeper's files: the directories and files it holds open must stay
// the very ones it opened, private to the effective user, so that nobody can swap, link or open
// up a journal file between two of its operations.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/records.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::files {

// A path with the descriptor it was opened as (read and write, no link followed).
struct HeldFile {
  std::filesystem::path path;
  base::UniqueFd fd;

  // None with `error` Io when the file cannot be opened.
  static std::optional<HeldFile> open(const std::filesystem::path& path, KeeperError& error);
  // The descriptor is a regular file with one link, and the path still names it (not a link),
  // owned by the effective user with permission bits exactly 0600; else Custody.
  std::optional<KeeperError> verify() const;
};

struct HeldDirectory {
  std::filesystem::path path;
  base::UniqueFd fd;
};

// The journal's root directory and the directories held with it.
struct RootCustody {
  std::filesystem::path root;
  std::vector<HeldDirectory> directories;

  // Holds `root` (which must be a directory, no link followed); Io when it cannot be opened.
  static std::optional<RootCustody> hold(const std::filesystem::path& root, KeeperError& error);
  // Each path still names its held directory (not a link); the root itself is owned by the
  // effective user with permission bits exactly 0700. Else Custody.
  std::optional<KeeperError> verify() const;
};

// Positioned read of exactly `out.size()` bytes: interrupted reads are retried, an end of file
// first is Inconsistent and any other failure Io.
std::optional<KeeperError> read_at(const HeldFile& file, std::span<std::uint8_t> out,
                                   std::uint64_t offset);
// Data and metadata to the device; Io when that fails.
std::optional<KeeperError> sync_file(const HeldFile& file);

}  // namespace vellox_razod_agent::physical_resources::native_keeper::files
