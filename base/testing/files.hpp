// File helpers and tree snapshots for tests. They call the system directly, never base/fs, so that
// building a fixture or looking at the result never counts against (or trips) an armed fault.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"

namespace base::testing {

namespace detail {

[[noreturn]] inline void fail(std::string_view what, const std::filesystem::path& path) {
  const int error = errno;
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

inline std::string read_all(int fd, const std::filesystem::path& path) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace detail

// Creates or truncates `path` with `content` and exactly `mode` (the umask does not apply).
inline void write_file(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) detail::fail("open", path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      detail::fail("write", path);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::close(fd) != 0) {
    detail::fail("finish", path);
  }
}

inline void write_file(const std::filesystem::path& path, ByteView content, unsigned mode = 0644) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
             mode);
}

// The whole content of the file at `path` (a final link is followed).
inline std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) detail::fail("open", path);
  std::string content = detail::read_all(fd, path);
  ::close(fd);
  return content;
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  const std::string content = read_file(path);
  return Bytes(content.begin(), content.end());
}

// Creates a folder with exactly `mode`.
inline void make_dir(const std::filesystem::path& path, unsigned mode = 0755) {
  if (::mkdir(path.c_str(), 0700) != 0) detail::fail("mkdir", path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) detail::fail("chmod", path);
}

inline void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) detail::fail("symlink", link);
}

// Permission and special bits of the entry itself; ~0u when nothing is there.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return ~0u;
  return status.st_mode & 07777;
}

// Names in the folder, sorted, without "." and "..".
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) detail::fail("opendir", folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes everything inside `folder` (which stays), giving owner access back to folders a test
// left without it first.
inline void clear_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  for (const std::string& name : names_in(folder)) std::filesystem::remove_all(folder / name);
}

// Every entry at and below a root, keyed by its path relative to the root ("." for the root):
// kind, permission bits and content (small files as they are, larger ones by digest) or link
// target. Identities and times are left out, so a tree rebuilt the same way compares equal.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot snapshot_tree(const std::filesystem::path& root) {
  TreeSnapshot out;
  std::vector<std::string> pending{"."};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::filesystem::path path = relative == "." ? root : root / relative;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (relative == "." && errno == ENOENT) return out;
      detail::fail("lstat", path);
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    std::string description;
    if (S_ISDIR(status.st_mode)) {
      description = std::string("dir ") + mode;
      // Listing needs read access; a folder left without it is opened for the look and put back.
      const bool unreadable = (status.st_mode & S_IRUSR) == 0 || (status.st_mode & S_IXUSR) == 0;
      if (unreadable) ::chmod(path.c_str(), status.st_mode | S_IRUSR | S_IXUSR);
      for (const std::string& name : names_in(path)) {
        pending.push_back(relative == "." ? name : relative + "/" + name);
      }
      if (unreadable) ::chmod(path.c_str(), status.st_mode & 07777);
    } else if (S_ISREG(status.st_mode)) {
      // A file without owner read access is opened for the look and put back.
      const bool unreadable = (status.st_mode & S_IRUSR) == 0;
      if (unreadable) ::chmod(path.c_str(), status.st_mode | S_IRUSR);
      const std::string content = read_file(path);
      if (unreadable) ::chmod(path.c_str(), status.st_mode & 07777);
      description = std::string("file ") + mode + " " +
                    (content.size() <= 4096 ? content : "sha256 " + sha256_hex(as_bytes(content)));
    } else if (S_ISLNK(status.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
      if (got < 0) detail::fail("readlink", path);
      target.resize(static_cast<std::size_t>(got));
      description = "link " + target;
    } else {
      description = std::string("other ") + mode;
    }
    out[relative] = std::move(description);
  }
  return out;
}

}  // namespace base::testing
