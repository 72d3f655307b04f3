#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace vellox_razod_agent::physical_resources::native_keeper::files {
namespace {

constexpr unsigned ALL_MODE_BITS = 07777;

}  // namespace

std::optional<HeldFile> HeldFile::open(const std::filesystem::path& path, KeeperError& error) {
  try {
    return HeldFile{.path = path, .fd = base::open_file(path, O_RDWR)};
  } catch (const std::system_error&) {
    error = KeeperError::Io;
    return std::nullopt;
  }
}

std::optional<KeeperError> HeldFile::verify() const {
  try {
    const base::FileStatus held = base::stat_fd(fd.get());
    const std::optional<base::FileStatus> named = base::lstat_path(path);
    if (!held.is_regular() || held.link_count != 1 || !named || !named->is_regular() ||
        named->identity() != held.identity() || named->owner != ::geteuid() ||
        (named->mode & ALL_MODE_BITS) != base::PRIVATE_FILE_MODE) {
      return KeeperError::Custody;
    }
  } catch (const std::system_error&) {
    return KeeperError::Custody;
  }
  return std::nullopt;
}

std::optional<RootCustody> RootCustody::hold(const std::filesystem::path& root,
                                             KeeperError& error) {
  try {
    RootCustody custody{.root = root, .directories = {}};
    custody.directories.push_back(
        HeldDirectory{.path = root, .fd = base::open_directory(root, /*follow=*/false)});
    return custody;
  } catch (const std::system_error&) {
    error = KeeperError::Io;
    return std::nullopt;
  }
}

std::optional<KeeperError> RootCustody::verify() const {
  try {
    for (const HeldDirectory& directory : directories) {
      const base::FileStatus held = base::stat_fd(directory.fd.get());
      const std::optional<base::FileStatus> named = base::lstat_path(directory.path);
      if (!named || !named->is_directory() || named->identity() != held.identity()) {
        return KeeperError::Custody;
      }
      if (directory.path.lexically_normal() == root.lexically_normal() &&
          (named->owner != ::geteuid() ||
           (named->mode & ALL_MODE_BITS) != base::PRIVATE_DIRECTORY_MODE)) {
        return KeeperError::Custody;
      }
    }
  } catch (const std::system_error&) {
    return KeeperError::Custody;
  }
  return std::nullopt;
}

std::optional<KeeperError> read_at(const HeldFile& file, std::span<std::uint8_t> out,
                                   std::uint64_t offset) {
  try {
    // read_exact_at retries interrupted reads and reports an early end as false.
    if (!base::read_exact_at(file.fd.get(), out, offset)) return KeeperError::Inconsistent;
  } catch (const std::system_error&) {
    return KeeperError::Io;
  }
  return std::nullopt;
}

std::optional<KeeperError> sync_file(const HeldFile& file) {
  try {
    base::sync_fd(file.fd.get());
  } catch (const std::system_error&) {
    return KeeperError::Io;
  }
  return std::nullopt;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::files
