// A temporary directory for tests, removed with everything in it when the object goes away.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "base/testing/files.hpp"

namespace base::testing {

// Whether `folder` and every folder above it up to "/" is a real folder (no link) owned by root or
// by this user and writable by nobody else: what the programs' checks of an installed path ask.
inline bool closed_to_others(const std::filesystem::path& folder) {
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    if ((status.st_uid != 0 && status.st_uid != ::geteuid()) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (at == at.parent_path()) return true;
  }
}

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Made inside `parent`, mode 0700.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vellox-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }

  // A folder (mode 0755) for tests of programs that refuse an installed path with a folder others
  // may write to, as the shared temporary folder is: made in the first of these whose chain is
  // closed to others (closed_to_others) and that this user may write to: beside the test program,
  // "/run" (root's, and open to other users' lookups, which the tests' unprivileged children
  // need), this user's home folder. Throws std::runtime_error when none is.
  static TempDir closed_to_others() {
    std::error_code error;
    const std::filesystem::path beside =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    std::filesystem::path home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
      home = std::filesystem::weakly_canonical(entry->pw_dir, error);
    }
    for (const std::filesystem::path& parent : {beside, std::filesystem::path("/run"), home}) {
      if (parent.empty() || !testing::closed_to_others(parent) ||
          ::access(parent.c_str(), W_OK) != 0) {
        continue;
      }
      TempDir folder(parent);
      std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
      return folder;
    }
    throw std::runtime_error("no folder closed to others for the test");
  }
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      other.path_.clear();
    }
    return *this;
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  void remove() noexcept {
    if (path_.empty()) return;  // moved from
    try {
      clear_folder(path_);  // gives back owner access first, so read-only folders go too
    } catch (...) {
      // Best effort: a test's leftovers must not turn into a crash at the end of the test.
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path path_;
};

}  // namespace base::testing
