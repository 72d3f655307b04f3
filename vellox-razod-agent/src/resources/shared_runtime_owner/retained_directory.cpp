/*
 * Opens a directory and its ancestors up to the root and later compares device and inode numbers
 * to tell whether the paths still lead to the same directories. Opening ends with a verification,
 * so a custody handed out has matched at least once.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_owner/retained_directory.hpp"

#include <sys/stat.h>

#include <system_error>

namespace vellox_razod_agent::shared_runtime_owner::retained_directory {

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::filesystem::path full = path;
  if (!full.is_absolute()) full = std::filesystem::current_path() / full;
  full = full.lexically_normal();
  // "/a/b/" still ends in an empty filename after normalising and becomes "/a/b"; the bare root
  // "/" has no relative part and stays.
  if (full.has_relative_path() && full.filename().empty()) full = full.parent_path();
  return full;
}

bool same_directory(const std::filesystem::path& path, int handle) {
  struct stat by_path {};
  struct stat by_handle {};
  if (::lstat(path.c_str(), &by_path) != 0 || ::fstat(handle, &by_handle) != 0) return false;
  return S_ISDIR(by_path.st_mode) && S_ISDIR(by_handle.st_mode) &&
         by_path.st_dev == by_handle.st_dev && by_path.st_ino == by_handle.st_ino;
}

std::optional<RetainedDirectoryCustody> RetainedDirectoryCustody::open(
    const std::filesystem::path& path) {
  std::filesystem::path at;
  try {
    at = absolute_path(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;  // the current directory cannot be read
  }
  RetainedDirectoryCustody custody;
  try {
    while (true) {
      // Checked before opening the next entry, so 128 directories including "/" pass and a 129th
      // is refused.
      if (custody.chain_.size() == MAX_RETAINED_DIRECTORIES) return std::nullopt;
      base::UniqueFd handle = base::open_directory(at, /*follow=*/false);
      if (!base::stat_fd(handle.get()).is_directory()) return std::nullopt;
      custody.chain_.emplace_back(at, std::move(handle));
      if (!at.has_relative_path()) break;
      at = at.parent_path();
    }
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A relative path is checked in its joined form, an absolute one in the caller's own spelling.
  if (!custody.verify(path.is_absolute() ? path : custody.chain_.front().first)) {
    return std::nullopt;
  }
  return custody;
}

bool RetainedDirectoryCustody::verify(const std::filesystem::path& path) const {
  if (chain_.empty()) return false;
  if (!same_directory(path, chain_.front().second.get())) return false;
  for (const auto& [directory, handle] : chain_) {
    if (!same_directory(directory, handle.get())) return false;
  }
  return true;
}

}  // namespace vellox_razod_agent::shared_runtime_owner::retained_directory
