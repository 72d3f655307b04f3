/*
 * Opens an executable by walking its path from "/" one component at a time, keeping a descriptor
 * for each folder and for the file, and hashes the file through its descriptor. The statuses
 * recorded on the way are the baseline for later checks: revalidate() compares both the held
 * descriptors and the names on disk with them, and open() ends with that same check. Root custody,
 * access lists, loader variables and the kernel's path of the running executable are separate
 * questions a caller asks. Failures come back as a status byte, or as nullopt with `error` set.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"

extern char** environ;

namespace vellox_razod_agent::native_running_program::macos {
namespace {

constexpr std::size_t READ_BLOCK = 65536;

std::optional<base::FileStatus> status_of_fd(int fd) {
  try {
    return base::stat_fd(fd);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The status change time is what exposes an edit whose modification time was set back afterwards.
// It also makes harmless events count, such as a chmod to another mode and back.
bool same_status(const base::FileStatus& a, const base::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.owner == b.owner &&
         a.size == b.size && a.link_count == b.link_count &&
         a.modification_ns == b.modification_ns && a.status_change_ns == b.status_change_ns;
}

}  // namespace

std::string_view debug_name(ProgramError error) {
  switch (error) {
    case ProgramError::Unsupported:
      return "Unsupported";
    case ProgramError::Unavailable:
      return "Unavailable";
    case ProgramError::UnsafeImage:
      return "UnsafeImage";
    case ProgramError::Changed:
      return "Changed";
    case ProgramError::Bounds:
      return "Bounds";
    case ProgramError::LoaderEnvironment:
      return "LoaderEnvironment";
  }
  // Reached only by a value outside the enumerators, which a cast from a status byte can produce.
  return "Changed";
}

bool loader_environment_present() {
  // `environ` itself can be null, for instance after glibc's clearenv().
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is taken whole as the name, since find() then gives npos.
    const std::string_view name = text.substr(0, text.find('='));
    // Invalid UTF-8 is replaced before the check; a replacement never forms these prefixes.
    if (name.starts_with("DYLD_") || name.starts_with("LD_")) return true;
  }
  return false;
}

std::optional<Image> Image::open(std::string_view path, ProgramError& error) {
  // Plain components only: "." skipped, ".." refused.
  if (path.empty() || path.front() != '/' || path.size() > MAX_IMAGE_PATH_BYTES) {
    error = ProgramError::UnsafeImage;
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    // Steps over the slash, so "/usr//bin/./tool" yields usr, bin, tool. After the last component
    // `at` is one past the size, which ends the loop.
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      error = ProgramError::UnsafeImage;
      return std::nullopt;
    }
    names.emplace_back(name);
  }
  Image image;
  image.path_ = std::string(path);
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  // The descriptor gets its owner before its status is read, so the early returns below close it.
  Folder top{.path = "/", .fd = base::UniqueFd(root), .status = {}};
  const std::optional<base::FileStatus> root_status = status_of_fd(root);
  if (!root_status) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  if (!root_status->is_directory()) {
    error = ProgramError::UnsafeImage;
    return std::nullopt;
  }
  top.status = *root_status;
  image.folders_.push_back(std::move(top));
  // "/" alone leaves no names and ends here. At the limit of 128 names an Image holds 129
  // descriptors: root, 127 folders and the file.
  if (names.empty() || names.size() > MAX_IMAGE_COMPONENTS) {
    error = ProgramError::Bounds;
    return std::nullopt;
  }
  std::string walked;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // c_str() would end at the zero byte, so openat would open a shorter name than the one
    // recorded.
    if (names[i].find('\0') != std::string::npos) {
      error = ProgramError::UnsafeImage;
      return std::nullopt;
    }
    walked += "/" + names[i];
    // O_NOFOLLOW at each step refuses a symbolic link anywhere in the path, not just at its end.
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then refuses.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    // Opening relative to the held parent means a folder renamed or swapped during the walk cannot
    // redirect the steps after it.
    const int fd = ::openat(image.folders_.back().fd.get(), names[i].c_str(), flags);
    if (fd < 0) {
      // These two errors mean a symbolic link or a non-folder stood in the way; others, such as a
      // missing name or denied access, are Unavailable.
      error = (errno == ENOTDIR || errno == ELOOP) ? ProgramError::UnsafeImage
                                                   : ProgramError::Unavailable;
      return std::nullopt;
    }
    base::UniqueFd held(fd);
    const std::optional<base::FileStatus> status = status_of_fd(fd);
    if (!status) {
      error = ProgramError::Unavailable;
      return std::nullopt;
    }
    if (!last) {
      if (!status->is_directory()) {
        error = ProgramError::UnsafeImage;
        return std::nullopt;
      }
      image.folders_.push_back(Folder{.path = walked, .fd = std::move(held), .status = *status});
      continue;
    }
    // One execute bit of the three is enough. Mode 0755 passes, while 0775 fails because 0775 &
    // 022 is 020.
    if (!status->is_regular() || status->link_count != 1 || (status->mode & 0111) == 0 ||
        (status->mode & 022) != 0 || status->size < 1 || status->size > MAX_IMAGE_BYTES) {
      error = ProgramError::UnsafeImage;
      return std::nullopt;
    }
    image.file_ = std::move(held);
    image.status_ = *status;
  }
  base::Sha256 digest;
  std::vector<std::uint8_t> block(READ_BLOCK);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t got =
        ::pread(image.file_.get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = ProgramError::Unavailable;
      return std::nullopt;
    }
    if (got == 0) break;
    offset += static_cast<std::uint64_t>(got);
    // Stops at the first block past the recorded size, so a file that keeps growing cannot prolong
    // the loop. A file that shrank is caught after the loop.
    if (offset > image.status_.size) {
      error = ProgramError::Changed;
      return std::nullopt;
    }
    digest.update(base::ByteView(block.data(), static_cast<std::size_t>(got)));
  }
  if (offset != image.status_.size) {
    error = ProgramError::Changed;
    return std::nullopt;
  }
  image.sha256_ = digest.finish_hex();
  // A rewrite of equal length during hashing passes the size checks but alters the file's times,
  // which this comparison sees.
  const std::uint8_t again = image.revalidate();
  if (again != SAME) {
    error = static_cast<ProgramError>(again);
    return std::nullopt;
  }
  return image;
}

// The descriptor shows that the held object is unchanged, and lstat that the path still names it.
// Folders are compared without size or times, because unrelated entries created in them would
// alter those. Any failure to read a status counts as Changed too.
std::uint8_t Image::revalidate() const {
  constexpr std::uint8_t CHANGED = status_of(ProgramError::Changed);
  for (const Folder& folder : folders_) {
    const std::optional<base::FileStatus> held = status_of_fd(folder.fd.get());
    struct stat now {};
    if (!held || ::lstat(folder.path.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) ||
        static_cast<std::uint64_t>(now.st_dev) != folder.status.device ||
        static_cast<std::uint64_t>(now.st_ino) != folder.status.inode ||
        held->inode != folder.status.inode || now.st_uid != folder.status.owner ||
        static_cast<std::uint32_t>(now.st_mode) != folder.status.mode) {
      return CHANGED;
    }
  }
  const std::optional<base::FileStatus> held = status_of_fd(file_.get());
  struct stat now {};
  if (!held || !same_status(*held, status_) || ::lstat(path_.c_str(), &now) != 0 ||
      static_cast<std::uint64_t>(now.st_dev) != status_.device ||
      static_cast<std::uint64_t>(now.st_ino) != status_.inode ||
      static_cast<std::uint32_t>(now.st_mode) != status_.mode || now.st_nlink != 1) {
    return CHANGED;
  }
  return SAME;
}

base::Json Image::facts() const {
  return base::JsonObject{{"path", path_},          {"device", status_.device},
                          {"inode", status_.inode}, {"bytes", status_.size},
                          {"mode", status_.mode},   {"sha256", sha256_},
                          {"uid", status_.owner}};
}

// Compares the records taken at open without touching the disk, so the same file opened before and
// after a chmod to another mode does not match.
bool Image::same_file_as(const Image& other) const { return same_status(status_, other.status_); }

// Owners and modes come from the records made at open, while access lists are read now from the
// descriptors. The file's own write bits need no test here, since open() refuses group or other
// write.
std::uint8_t Image::require_root_custody() const {
  constexpr std::uint8_t UNSAFE = status_of(ProgramError::UnsafeImage);
  if (status_.owner != 0) return UNSAFE;
  for (const Folder& folder : folders_) {
    // The sticky bit earns no exception: a folder of mode 01777 fails.
    if (folder.status.owner != 0 || (folder.status.mode & (S_IWGRP | S_IWOTH)) != 0) return UNSAFE;
  }
  if (const std::uint8_t acl = require_no_extended_acl(file_.get()); acl != SAME) return acl;
  for (const Folder& folder : folders_) {
    if (const std::uint8_t acl = require_no_extended_acl(folder.fd.get()); acl != SAME) return acl;
  }
  return SAME;
}

std::uint8_t require_no_extended_acl(int fd) {
  // Linux keeps access entries beyond the mode bits in this attribute; a file system without
  // access lists has none.
  const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  // With a null buffer of size 0 the call returns just the attribute's length, so any success
  // means a list exists.
  if (size >= 0) return status_of(ProgramError::UnsafeImage);
  if (errno == ENODATA || errno == ENOTSUP) return SAME;
  return status_of(ProgramError::Unavailable);
}

std::optional<std::string> kernel_image_path(ProgramError& error) {
  char buffer[MAX_IMAGE_PATH_BYTES];
  // readlink writes no terminator; the zero fill marks where the text ends.
  std::memset(buffer, 0, sizeof buffer);
  const ssize_t count = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (count < 0) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  const void* zero = std::memchr(buffer, 0, sizeof buffer);
  // No zero left means all 4096 bytes were filled and the path may be cut short, so 4095 bytes is
  // the longest accepted.
  if (zero == nullptr) {
    error = ProgramError::Bounds;
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(static_cast<const char*>(zero) - buffer);
  if (length < 1 || length != static_cast<std::size_t>(count)) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  return std::string(buffer, length);
}

}  // namespace vellox_razod_agent::native_running_program::macos
