/*
 * Walks a folder tree with an explicit stack, hashes its regular files, records paths, modes and
 * sizes, and condenses the two entry lists into one tree digest. Checking a remnant builds a fresh
 * manifest of it in the same way and looks its entries up by path in an earlier manifest. Entry
 * order comes from the folder listing and the stack and is hashed along with the entries, so
 * changing the walk can change the digest of an unchanged tree.
 */
#include "vellox/models/mlx_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::mlx_runtime {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;

// Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file type: 0100644
// becomes 0644, stored as 420.
constexpr unsigned MODE_BITS = 07777;

bool is_link_without_following(const std::filesystem::path& path) {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    return status && status->is_symlink();
  } catch (const std::system_error&) {
    return false;  // a path whose status cannot be read is no link
  }
}

// nullopt when the folder cannot be listed: such a folder is left out with everything below it.
std::optional<base::FolderListing> list_folder(const std::filesystem::path& folder) {
  return base::list_folder_split(folder, /*follow=*/true);
}

// The root's relative path is empty, so its entries get no leading slash: "" and "a" give "a", "a"
// and "b" give "a/b".
std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The reference points into `manifest`, which has to outlive its use.
const JsonArray& manifest_list(const Json& manifest, std::string_view kind) {
  const Json* list = manifest.find(kind);
  if (list == nullptr || !list->is_array()) {
    throw FormatError("directory manifest has no " + std::string(kind) + " list");
  }
  return list->as_array();
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  return base::sha256_file(path, base::Links::Follow, chunk_size);
}

// Counts, byte totals and the root's own mode stay out of the digest; allocated size can differ
// between file systems holding the same content.
std::string tree_sha256(const Json& directories, const Json& files) {
  return format::sha256_bytes(
      format::canonical_json(JsonObject{{"directories", directories}, {"files", files}}));
}

Json directory_manifest(const std::filesystem::path& given) {
  const std::filesystem::path expanded = base::expand_user(given).value_or(given);
  // Has to come before the path is resolved, because resolving replaces the link with its target.
  // Only the last component is tested; a linked ancestor is resolved and accepted.
  if (is_link_without_following(expanded)) {
    throw VelloxError("MLX directory manifest does not follow symbolic links");
  }
  std::filesystem::path root = base::real_path(expanded);
  // A trailing separator leaves an empty filename, so "/m/" becomes "/m"; "/" has no relative path
  // and stays as it is.
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(root, error) || error) {
    throw VelloxError("MLX model directory is unavailable: " + root.string());
  }

  JsonArray directories;
  JsonArray files;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t logical_bytes = 0;

  // Pre-order, depth first, with a stack of our own so that depth is not bounded by call depth.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::filesystem::path folder = relative.empty() ? root : root / relative;
    std::optional<base::FolderListing> listing = list_folder(folder);
    // The folder's own entry is added further down, so a folder that cannot be listed gets none
    // either.
    if (!listing) continue;

    if (!relative.empty()) {
      // The folder may have been replaced while its name waited on the stack, so its type is read
      // again without following links.
      const std::optional<base::FileStatus> status = base::lstat_path(folder);
      if (!status) base::throw_system_error(ENOENT, "lstat", folder);
      if (status->is_symlink() || !status->is_directory()) {
        throw VelloxError("MLX model tree contains an unsafe directory");
      }
      directories.emplace_back(JsonObject{
          {"path", relative}, {"mode", static_cast<unsigned>(status->mode & MODE_BITS)}});
    }
    // The listing follows links, so a link to a folder appears here among the real ones and has to
    // be caught before its name is pushed.
    for (const std::string& name : listing->directories) {
      if (is_link_without_following(folder / name)) {
        throw VelloxError("MLX model tree contains a symbolic link");
      }
    }
    for (const std::string& name : listing->files) {
      const std::filesystem::path path = folder / name;
      const std::optional<base::FileStatus> status = base::lstat_path(path);
      if (!status) base::throw_system_error(ENOENT, "lstat", path);
      // Tested before opening, since opening a named pipe could block.
      if (status->is_symlink() || !status->is_regular()) {
        throw VelloxError("MLX model tree contains an unsafe file");
      }
      // Hard links share device and inode, so their disk space counts once while their size counts
      // per name: two names for a 10000-byte file in 24 blocks add 12288 allocated and 20000
      // logical bytes. With zero blocks reported, the size stands in.
      if (seen.emplace(status->device, status->inode).second) {
        const std::uint64_t blocks = status->allocated_blocks;
        allocated_bytes += blocks != 0 ? blocks * 512 : status->size;
      }
      // The name was just seen as a regular file; a link put in its place is refused, not read.
      base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
      std::string digest = base::sha256_fd_hex(file.fd.get(), HASH_CHUNK_SIZE);
      logical_bytes += status->size;
      files.emplace_back(JsonObject{{"path", join(relative, name)},
                                    {"size", status->size},
                                    {"mode", static_cast<unsigned>(status->mode & MODE_BITS)},
                                    {"sha256", std::move(digest)}});
    }
    // The stack pops the last name first, so pushing in reverse restores listing order: for B, a,
    // a-c the next folder is B, and what lies below "a" precedes "a-c".
    for (auto it = listing->directories.rbegin(); it != listing->directories.rend(); ++it) {
      pending.push_back(join(relative, *it));
    }
  }

  // Taken before the move below, after which the array's size can no longer be relied on.
  const std::size_t files_count = files.size();
  Json directories_value(std::move(directories));
  Json files_value(std::move(files));
  std::string digest = tree_sha256(directories_value, files_value);
  return JsonObject{{"directories", std::move(directories_value)},
                    {"files", std::move(files_value)},
                    {"files_count", static_cast<std::uint64_t>(files_count)},
                    {"logical_bytes", logical_bytes},
                    {"allocated_bytes", allocated_bytes},
                    {"tree_sha256", std::move(digest)}};
}

void verify_directory_remnant(const std::filesystem::path& path, const Json& complete) {
  const Json remnant = directory_manifest(path);
  for (const std::string_view kind : {std::string_view("files"), std::string_view("directories")}) {
    // Keys and pointers refer into `complete`, so the index copies no entries and must not outlive
    // it.
    std::unordered_map<std::string_view, const Json*> index;
    for (const Json& entry : manifest_list(complete, kind)) {
      const Json* entry_path = entry.find("path");
      if (entry_path == nullptr || !entry_path->is_string()) {
        throw FormatError("directory manifest entry has no path");
      }
      index[entry_path->as_string_view()] = &entry;  // a later entry replaces an earlier one
    }
    for (const Json& entry : remnant.at(kind).as_array()) {
      const auto found = index.find(entry.at("path").as_string_view());
      // Whole entries are compared, so a changed mode fails as well as changed content. Files and
      // folders are indexed separately, so a file at a former folder's path is not found.
      if (found == index.end() || !(*found->second == entry)) {
        throw IntegrityError("retirement remnant contains changed or additional entries");
      }
    }
  }
}

}  // namespace vellox::mlx_runtime
