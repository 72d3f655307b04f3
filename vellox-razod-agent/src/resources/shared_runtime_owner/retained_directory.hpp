// Keeps the identity of a directory and of every ancestor up to the file system root: one open
// handle per directory, opened without following links, so that a rename or a symbolic link put in
// place of any of them afterwards is noticed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace vellox_razod_agent::shared_runtime_owner::retained_directory {

inline constexpr std::size_t MAX_RETAINED_DIRECTORIES = 128;

class RetainedDirectoryCustody {
 public:
  // The directory chain of `path` (joined to the current directory when relative), or none when
  // any entry cannot be opened as a directory, the chain is longer than 128 entries, or it does
  // not verify right after opening.
  static std::optional<RetainedDirectoryCustody> open(const std::filesystem::path& path);

  // The first handle still is the directory at `path`, and every retained path still leads to
  // the directory it named when the custody was opened. Only reads status.
  bool verify(const std::filesystem::path& path) const;

  const std::vector<std::pair<std::filesystem::path, base::UniqueFd>>& chain() const noexcept {
    return chain_;
  }

 private:
  std::vector<std::pair<std::filesystem::path, base::UniqueFd>> chain_;
};

// `path`, read without following a final link, and `handle` are the same directory.
bool same_directory(const std::filesystem::path& path, int handle);

// `path` made absolute and without "." components or a trailing separator.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace vellox_razod_agent::shared_runtime_owner::retained_directory
