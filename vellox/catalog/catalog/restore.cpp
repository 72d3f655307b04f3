// Restoring one top-level folder of an artifact into a new folder outside the catalog.
#include <fcntl.h>

#include <chrono>

#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// Serves fields that must be present. The dereference relies on malformed_entry not returning.
std::uint64_t entry_number(const Json& object, std::string_view key) {
  const std::optional<std::uint64_t> number = base::optional_unsigned_member(object, key);
  if (!number) detail::malformed_entry();
  return *number;
}

}  // namespace

// Selects the entries below one root, hashes a description of that tree, writes everything into a
// staging folder beside the target and renames it at the end. The target name therefore never
// shows a half-written tree.
Json catalog_restore_subtree(const fs::path& catalog, std::string_view selector,
                             const fs::path& destination, std::string_view archive_root,
                             const RestoreOptions& options) {
  const fs::path member_root = format::validate_member_path(archive_root);
  // Counts path components: "assets" has one and passes, while "assets/icons" has two and is
  // refused.
  if (std::distance(member_root.begin(), member_root.end()) != 1) {
    throw VelloxError("catalog subtree root must be one top-level directory");
  }
  const std::string root_path = member_root.generic_string();
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  const Json& record = detail::resolve_selector(root, records, selector);
  const std::string& id = record.find("id")->as_string();
  const Json manifest = detail::manifest_for_records(root, {record}, id);
  const JsonObject& chunks = manifest.find("chunks")->as_object();

  // The entry pointer refers into manifest, which must outlive the selection.
  struct Selected {
    const Json* entry;
    std::string relative;
  };
  std::vector<Selected> selected;
  const Json* root_entry = nullptr;
  std::size_t root_matches = 0;
  for (const Json& entry : manifest.find("entries")->as_array()) {
    const std::string path(base::text_member_or(entry, "path"));
    if (path == root_path) {
      root_entry = &entry;
      ++root_matches;
    } else if (path.size() > root_path.size() + 1 &&
               path.compare(0, root_path.size(), root_path) == 0 && path[root_path.size()] == '/') {
      // The slash test keeps similarly named siblings out. With root "app", "app/bin/x" is stored
      // as "bin/x", while "app2/x" is skipped.
      selected.push_back({&entry, path.substr(root_path.size() + 1)});
    }
  }
  // The count is tested first because root_entry is still null when nothing matched.
  if (root_matches != 1 || base::text_member_or(*root_entry, "type") != "directory") {
    throw VelloxError("catalog artifact contains no unique subtree " + base::quoted(archive_root));
  }

  // The tree description: folders by relative path, files by their folder's position and name.
  std::vector<const Selected*> folders, files;
  for (const Selected& item : selected) {
    (base::text_member_or(*item.entry, "type") == "directory" ? folders : files).push_back(&item);
  }
  // Sorting makes the tree digest independent of manifest order, and puts a parent such as "bin"
  // ahead of "bin/x".
  std::sort(folders.begin(), folders.end(),
            [](const Selected* a, const Selected* b) { return a->relative < b->relative; });
  // The empty path stands for the subtree root at position 0, so the first sorted folder gets 1,
  // the next 2. The root's own mode is not part of the hashed description.
  std::unordered_map<std::string, std::size_t> position{{"", 0}};
  JsonArray tree_directories;
  for (const Selected* folder : folders) {
    position.emplace(folder->relative, position.size());
    tree_directories.push_back(
        Json(JsonObject{{"path", Json(folder->relative)}, {"mode", *folder->entry->find("mode")}}));
  }
  struct Ordered {
    std::size_t folder;
    std::string name;
    const Selected* item;
  };
  std::vector<Ordered> ordered;
  for (const Selected* file : files) {
    const std::size_t slash = file->relative.rfind('/');
    // "bin/x/run" splits into parent "bin/x" and name "run"; "readme" has no slash, so its parent
    // is the root.
    const std::string parent = slash == std::string::npos ? "" : file->relative.substr(0, slash);
    const auto found = position.find(parent);
    // Refused before anything is written, since a folder without an entry would have no mode to
    // restore.
    if (found == position.end()) {
      throw IntegrityError("catalog subtree file has no declared parent directory");
    }
    ordered.push_back(
        {found->second, file->relative.substr(slash == std::string::npos ? 0 : slash + 1), file});
  }
  // This order feeds the digest and differs from sorting by path: "z.txt" in the root comes before
  // "a/b.txt". Changing it changes tree_sha256 for the same content.
  std::sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    return a.folder != b.folder ? a.folder < b.folder : a.name < b.name;
  });
  JsonArray tree_files;
  std::uint64_t total = 0;
  for (const Ordered& file : ordered) {
    const Json& entry = *file.item->entry;
    total += entry_number(entry, "size");
    tree_files.push_back(Json(JsonObject{{"path", Json(file.item->relative)},
                                         {"size", *entry.find("size")},
                                         {"mode", *entry.find("mode")},
                                         {"sha256", *entry.find("sha256")}}));
  }
  // Built from the manifest, not from the restored files. The size and hash check on each file
  // below is what ties the written content to it.
  const std::string tree_sha256 = format::sha256_bytes(std::string_view(
      format::canonical_json(Json(JsonObject{{"directories", Json(std::move(tree_directories))},
                                             {"files", Json(std::move(tree_files))}}))));

  const fs::path target = detail::external_output(root, destination);
  if (base::lstat_path(target)) throw VelloxError("catalog restore destination already exists");
  const fs::path parent = target.parent_path();
  base::make_directories(parent);
  // Staging shares the target's parent so that the final rename stays within one filesystem.
  const fs::path staging =
      base::create_temp_directory(parent, target.filename().string(), ".catalog-restoring");
  std::uint64_t written = 0, file_count = 0;
  const auto started = std::chrono::steady_clock::now();
  try {
    detail::CatalogChunkCache cache(root);
    // Folder modes are collected now and applied after all files exist, because a folder without
    // write permission would block creating its contents.
    std::vector<std::pair<fs::path, unsigned>> directory_modes{
        {staging, static_cast<unsigned>(entry_number(*root_entry, "mode"))}};
    if (options.progress) options.progress(0, total);
    for (const Selected& item : selected) {
      // Nothing is returned to test, so the callback stops the restore by throwing, which leads to
      // the cleanup below.
      if (options.cancel) options.cancel();
      const fs::path output = runtime_restore::safe_output_path(staging, item.relative);
      const Json& entry = *item.entry;
      const unsigned mode = static_cast<unsigned>(entry_number(entry, "mode"));
      if (base::text_member_or(entry, "type") == "directory") {
        base::make_directories(output);
        directory_modes.emplace_back(output, mode);
        continue;
      }
      // The manifest may list a file before its folder, so the parent is created here if needed.
      base::make_directories(output.parent_path());
      // Each folder is synced once the tree is in place, not file by file.
      base::FilePublication publication(output, {.mode = mode, .sync_folder = false});
      base::Sha256 hash;
      std::uint64_t count = 0;
      // An entry without a chunk list writes no bytes, and then passes only if its size is 0 and
      // its digest is that of empty input.
      if (const Json* list = entry.find("chunks"); list != nullptr && list->is_array()) {
        for (const Json& digest : list->as_array()) {
          if (options.cancel) options.cancel();
          const base::Bytes& bytes = cache.get(digest.as_string(), chunks);
          publication.write(bytes);
          hash.update(bytes);
          count += bytes.size();
        }
      }
      // Must precede commit, so that content with the wrong size or digest is not published under
      // its output name.
      if (count != entry_number(entry, "size") ||
          hash.finish_hex() != base::text_member_or(entry, "sha256")) {
        throw IntegrityError("catalog file " + std::string(base::text_member_or(entry, "path")) +
                             " fails exact restoration");
      }
      publication.commit();
      written += count;
      ++file_count;
      if (options.progress) options.progress(written, total);
    }
    // Staging was added first and so gets its mode last. Restricting it earlier could prevent
    // opening the folders inside it.
    for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it) {
      base::UniqueFd folder = base::open_directory(it->first, false);
      base::set_permissions_fd(folder.get(), it->second);
    }
    base::rename_path(staging, target);
  } catch (...) {
    try {
      base::remove_tree(staging);
    } catch (...) {
      // The failure that brought us here is the one worth reporting.
    }
    // Rethrows the original exception, even if removing the staging folder raised one of its own.
    throw;
  }
  // Makes the renamed entry itself durable in the parent folder.
  detail::fsync_directory(parent);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Reached only when each file matched its recorded size and digest, which is what verified
  // reports.
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"artifact_id", Json(id)},
                         {"name", *record.find("name")},
                         {"destination", Json(target.string())},
                         {"archive_root", Json(root_path)},
                         {"files", Json(file_count)},
                         {"written_bytes", Json(written)},
                         {"tree_sha256", Json(tree_sha256)},
                         {"verified", Json(true)},
                         {"seconds", Json(seconds)}});
}

}  // namespace vellox::catalog
