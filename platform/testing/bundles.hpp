// Test-only: application bundles signed the way the Linux stand-in of code signing reads them,
// and disk images made of a folder the way the Linux stand-in attaches them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/zip.hpp"
#include "platform/bundle_signature.hpp"

namespace platform::testing {

namespace detail {
// Paths of every file and link below `root`, relative to it, folders first (for the image).
inline void walk(const std::filesystem::path& root, const std::string& relative,
                 std::vector<std::string>& folders, std::vector<std::string>& entries) {
  const std::filesystem::path here = relative.empty() ? root : root / relative;
  for (const std::string& name : base::testing::names_in(here)) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    const auto status = std::filesystem::symlink_status(root / child);
    if (std::filesystem::is_directory(status)) {
      folders.push_back(child);
      walk(root, child, folders, entries);
    } else {
      entries.push_back(child);
    }
  }
}
}  // namespace detail

// Seals every file and link of `bundle` under `identifier` and `team`.
inline void sign_bundle(const std::filesystem::path& bundle, const std::string& identifier,
                        const std::string& team) {
  std::vector<std::string> folders, entries;
  std::filesystem::remove(bundle / bundle_signature::SIGNATURE_FILE);
  detail::walk(bundle, "", folders, entries);
  base::JsonObject files;
  for (const std::string& entry : entries) {
    const std::filesystem::path path = bundle / entry;
    files.insert_or_assign(
        entry, std::filesystem::is_symlink(path)
                   ? base::Json("symlink:" + std::filesystem::read_symlink(path).string())
                   : base::Json(base::sha256_hex(base::testing::read_bytes(path))));
  }
  base::JsonObject document;
  document.insert_or_assign("identifier", base::Json(identifier));
  document.insert_or_assign("team_identifier", base::Json(team));
  document.insert_or_assign("files", base::Json(std::move(files)));
  std::filesystem::create_directories((bundle / bundle_signature::SIGNATURE_FILE).parent_path());
  base::testing::write_file(bundle / bundle_signature::SIGNATURE_FILE,
                            base::write_json(base::Json(std::move(document))), 0644);
}

// A disk image holding the tree of `volume`.
inline void write_disk_image(const std::filesystem::path& image,
                             const std::filesystem::path& volume) {
  std::vector<std::string> folders, entries;
  detail::walk(volume, "", folders, entries);
  base::ZipWriter writer(image);
  for (const std::string& folder : folders) {
    struct stat status {};
    ::lstat((volume / folder).c_str(), &status);
    writer.add(
        {.name = folder + "/", .external_attr = static_cast<std::uint32_t>(status.st_mode) << 16},
        {});
  }
  for (const std::string& entry : entries) {
    const std::filesystem::path path = volume / entry;
    struct stat status {};
    ::lstat(path.c_str(), &status);
    if (S_ISLNK(status.st_mode)) {
      const std::string target = std::filesystem::read_symlink(path).string();
      writer.add({.name = entry, .external_attr = (S_IFLNK | 0777u) << 16}, base::as_bytes(target));
    } else {
      writer.add({.name = entry, .external_attr = static_cast<std::uint32_t>(status.st_mode) << 16},
                 base::testing::read_bytes(path));
    }
  }
  writer.finish();
}

}  // namespace platform::testing
