/*
 * Applies the file rules by looking at an entry with lstat, creating it where allowed, and looking
 * again at the result, so the answer rests on what is on disk at the end. Exceptions from the base
 * calls do not leave these functions: they become Storage, or Unsafe while the ancestors are being
 * walked. Both file-changing functions finish in validate_private_file, which changes nothing
 * itself.
 */
#include "vellox-razod-agent/src/stores/private_files/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/fs.hpp"

namespace vellox_razod_agent::private_files {
namespace {

bool owner_only(const base::FileStatus& status) {
  // The mask covers the group and other bits alone: 0640 & 077 is 040 and is refused, while 0700
  // gives 0 and passes.
  return status.owner == ::geteuid() && (status.mode & 077) == 0;
}

// Whether anything can be found at `path` following links, as the creation step asks.
bool reachable(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

Check ensure_private_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return Check::Unsafe;
  for (const auto& part : directory) {
    if (part == "..") return Check::Unsafe;
  }
  try {
    for (std::filesystem::path at = directory;; at = at.parent_path()) {
      if (at.empty()) break;
      const std::optional<base::FileStatus> status = base::lstat_path(at);
      // A missing component passes here, because the creation below may still make it.
      if (status && !status->is_directory()) return Check::Unsafe;
      // The root is its own parent, so an absolute path such as /a/b ends after /; a relative one
      // ends at the empty path above.
      if (at == at.parent_path()) break;
    }
  } catch (const std::exception&) {
    return Check::Unsafe;
  }
  try {
    if (!reachable(directory)) base::make_directories(directory, 0700);
  } catch (const std::exception&) {
    return Check::Storage;
  }
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(directory);
  } catch (const std::exception&) {
    return Check::Storage;
  }
  if (!status) return Check::Storage;
  if (!status->is_directory() || !owner_only(*status)) return Check::Unsafe;
  return Check::Ok;
}

Check validate_private_file(const std::filesystem::path& path) {
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(path);
  } catch (const std::exception&) {
    return Check::Storage;
  }
  if (!status) return Check::Storage;
  if (!status->is_regular() || status->link_count != 1 || !owner_only(*status)) {
    return Check::Unsafe;
  }
  return Check::Ok;
}

Check create_private_file_if_missing(const std::filesystem::path& path) {
  if (!reachable(path)) {
    try {
      base::UniqueFd fd = base::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      base::sync_fd(fd.get());
      // The umask can clear bits from the mode given to open, so the exact mode is set again
      // through the descriptor.
      base::set_permissions_fd(fd.get(), 0600);
      fd.close();
    } catch (const std::exception&) {
      return Check::Storage;
    }
  }
  return validate_private_file(path);
}

Check harden_private_file(const std::filesystem::path& path) {
  try {
    // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO.
    base::UniqueFd fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
    base::set_permissions_fd(fd.get(), 0600);
  } catch (const std::exception&) {
    return Check::Storage;
  }
  return validate_private_file(path);
}

}  // namespace vellox_razod_agent::private_files
