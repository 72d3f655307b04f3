// Materialization: an artifact written back out as an ordinary folder with a receipt naming it.
// A folder with the same receipt is updated in place; anything else is replaced whole by a staged
// swap, or refused.
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::lifecycle {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;
namespace cd = catalog::detail;

namespace detail {

std::string file_sha256(const fs::path& path) { return base::sha256_file_hex(path, 1048576); }

// The result has three outcomes: nothing when there is no receipt, the parsed receipt, or a throw.
// catalog_materialize treats the first as an unknown folder, which overwrite may replace, while a
// malformed receipt stops the call even with overwrite.
std::optional<Json> read_materialization_receipt(const fs::path& folder) {
  const fs::path path = folder / std::string(MATERIALIZATION_RECEIPT);
  const auto entry = base::lstat_path(path);
  if (!entry) return std::nullopt;
  if (entry->is_symlink()) {
    // A dangling link is no receipt; a link to a file is refused by the reader.
    std::error_code error;
    if (!fs::exists(fs::status(path, error))) return std::nullopt;
  }
  Json receipt = cd::read_json(path, MAX_RECEIPT_BYTES);
  const Json* format = receipt.find("format");
  const Json* version = receipt.find("version");
  const Json* artifact_id = receipt.find("artifact_id");
  const Json* dependencies = receipt.find("dependencies_included");
  // Each null test comes before the type test on the same pointer, since a missing key yields
  // null. catalog_materialize later dereferences artifact_id and dependencies_included without
  // testing them and relies on this check. The manifest_sha256 field is not examined, so its
  // absence or value does not matter here.
  const bool valid = format != nullptr && format->is_string() &&
                     format->as_string() == MATERIALIZATION_FORMAT && version != nullptr &&
                     version->is_integer() && version->to_int64() == MATERIALIZATION_VERSION &&
                     artifact_id != nullptr && artifact_id->is_string() &&
                     dependencies != nullptr && dependencies->is_bool();
  if (!valid) throw IntegrityError("materialization receipt is malformed");
  return receipt;
}

// Entries are handled in manifest order: folders are created at once with their modes put off, and
// files are kept or rewritten one by one. A throw partway leaves the files committed so far and
// the final folder modes unset. The staged caller then drops the whole folder; an in-place update
// can be run again and keeps what already matches.
MaterializedCounts materialize_manifest_files(const fs::path& root, const fs::path& destination,
                                              const Json& manifest, bool reuse) {
  cd::CatalogChunkCache cache(root);
  const JsonObject& chunks = manifest.find("chunks")->as_object();
  MaterializedCounts counts;
  std::vector<std::pair<fs::path, unsigned>> directory_modes;
  // Bits outside the permission mask are dropped, and a mode that does not convert to an unsigned
  // integer counts as 0.
  const auto mode_of = [](const Json& entry) {
    return static_cast<unsigned>(entry.find("mode")->to_uint64().value_or(0) &
                                 base::PERMISSION_BITS);
  };
  for (const Json& entry : manifest.find("entries")->as_array()) {
    const std::string& path = entry.find("path")->as_string();
    // The whole relative path is compared, so the same name in a subfolder is an ordinary file. At
    // the top it would be overwritten by the receipt that the caller writes after this method
    // returns.
    if (path == MATERIALIZATION_RECEIPT) {
      throw VelloxError("archive uses the reserved materialization receipt path");
    }
    // A final link that leads out of the folder is refused (a user's link is never silently
    // replaced); one that stays inside is the entry itself, replaced by the rename of a new file.
    const fs::path target = runtime_restore::safe_output_path(destination, path);
    if (entry.find("type")->as_string() == "directory") {
      base::make_directories(target);
      // A folder a previous run closed to writing is opened to its owner until the end.
      if (const auto present = base::lstat_path(target);
          present && present->is_directory() && (present->mode & 0700) != 0700) {
        // A folder left at 0555 becomes 0755 here, because creating and renaming files inside it
        // needs owner write permission; the last loop sets it back to 0555.
        base::set_directory_permissions(target, (present->mode & base::PERMISSION_BITS) | 0700);
      }
      // The mode waits until all files are written: a folder set to 0555 now would refuse the
      // entries that belong below it.
      directory_modes.emplace_back(target, mode_of(entry));
      continue;
    }
    // A parent that has no directory entry of its own is created here and gets no mode from the
    // manifest.
    base::make_directories(target.parent_path());
    const std::uint64_t size = entry.find("size")->to_uint64().value_or(0);
    const std::string& sha256 = entry.find("sha256")->as_string();
    if (reuse) {
      const auto present = base::lstat_path(target);
      // The size comparison spares hashing a file that cannot match. The entry comes from lstat,
      // so a link is not a regular file here even when its target has the right content, and it
      // goes on to be replaced.
      if (present && present->is_regular() && present->size == size &&
          file_sha256(target) == sha256) {
        // Matching content says nothing about the mode, so a kept file is given the manifest's
        // mode again.
        const base::UniqueFd fd = base::open_file(target, O_RDONLY);
        base::set_permissions_fd(fd.get(), mode_of(entry));
        ++counts.reused_files;
        continue;
      }
    }
    base::FilePublication publication(target, {.mode = mode_of(entry), .sync_folder = false});
    base::Sha256 hash;
    std::uint64_t written = 0;
    for (const Json& digest : entry.find("chunks")->as_array()) {
      // The reference is used up before the next get, so this loop does not depend on how long the
      // cache keeps a chunk.
      const base::Bytes& bytes = cache.get(digest.as_string(), chunks);
      publication.write(bytes);
      hash.update(bytes);
      written += bytes.size();
    }
    // The chunks are judged together as one file, by length and by hash, before the commit. A
    // mismatch therefore throws while the target still has its earlier content, or does not exist.
    if (written != size || hash.finish_hex() != sha256) {
      throw IntegrityError("materialized file " + path + " fails SHA-256 verification");
    }
    publication.commit();
    ++counts.written_files;
    counts.written_bytes += written;
  }
  // Deepest first, so that a folder closed to writing is closed after everything below it.
  std::stable_sort(directory_modes.begin(), directory_modes.end(),
                   [](const auto& a, const auto& b) {
                     // The distance is the number of path components: out/locked/deeper has one
                     // more than out/locked, so it gets its mode first, while its parent can still
                     // be entered. Folders of equal depth keep manifest order.
                     return std::distance(a.first.begin(), a.first.end()) >
                            std::distance(b.first.begin(), b.first.end());
                   });
  for (const auto& [path, mode] : directory_modes) base::set_directory_permissions(path, mode);
  return counts;
}

}  // namespace detail

namespace {

bool has_entries(const fs::path& folder) { return !base::list_directory(folder).empty(); }

// Puts the staging folder in the destination's place. The exchange keeps a folder at the
// destination at every moment; where it is not available, the old folder moves to a reserved
// ".replaced" name first. Whatever is left over is removed.
void swap_into_place(const fs::path& staging, const fs::path& destination, bool exists) {
  const fs::path parent = destination.parent_path();
  const std::string name = destination.filename().string();
  std::optional<fs::path> backup;
  try {
    // A false result falls through to the route with two renames, which starts with both folders
    // still at their own paths.
    if (exists && base::exchange_paths(staging, destination)) {
      detail::remove_quietly(staging);  // now the old folder
      return;
    }
    if (exists) {
      // The temporary folder serves only to obtain an unused name beside the destination. It is
      // removed again so that the old folder itself can take that name.
      const fs::path reserved = base::create_temp_directory(parent, name, ".replaced");
      base::remove_empty_directory(reserved);
      base::rename_path(destination, reserved);
      // Set only after the rename succeeded, so a failure before this point leaves the handlers no
      // backup to act on.
      backup = reserved;
    }
    try {
      base::rename_path(staging, destination);
    } catch (const std::system_error&) {
      // When the new folder could not take the name and the name is still free, the old folder
      // returns to it. Clearing backup then leaves the outer handler only the staging folder to
      // remove.
      if (backup && base::lstat_path(*backup) && !base::lstat_path(destination)) {
        base::rename_path(*backup, destination);
        backup.reset();
      }
      throw;
    }
  } catch (...) {
    if (base::lstat_path(staging)) detail::remove_quietly(staging);
    if (backup && base::lstat_path(*backup)) detail::remove_quietly(*backup);
    throw;
  }
  if (backup) detail::remove_quietly(*backup);
}

}  // namespace

// The manifest's content is verified and the destination and its receipt are checked before the
// first write. After that a matching receipt leads to an update in place, and everything else to a
// staging folder that is swapped in when complete.
Json catalog_materialize(const fs::path& catalog, std::string_view selector,
                         const fs::path& destination, const MaterializeOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::Records records = cd::records(root);
  const Json& target = cd::resolve_selector(root, records, selector);
  const std::string target_id = target.find("id")->as_string();
  const std::vector<Json> selection = options.include_dependencies
                                          ? cd::artifact_closure(records, target_id)
                                          : std::vector<Json>{target};
  const Json manifest = cd::manifest_for_records(root, selection, target_id);
  cd::verify_manifest_content(root, manifest);

  const std::optional<fs::path> expanded = base::expand_user(destination);
  if (!expanded) throw VelloxError("cannot resolve materialization destination");
  // lstat sees the link itself, so a link to a folder is refused too, even with overwrite, and the
  // folder behind it stays untouched.
  if (const auto entry = base::lstat_path(*expanded); entry && entry->is_symlink()) {
    throw VelloxError("materialization destination cannot be a symbolic link");
  }
  const fs::path output = cd::external_output(root, *expanded);
  const auto present = base::lstat_path(output);
  if (present && !present->is_directory()) {
    throw VelloxError("materialization destination is not a directory");
  }
  std::optional<Json> receipt;
  if (present) receipt = detail::read_materialization_receipt(output);
  // Identity is the artifact id together with the dependency choice. The same artifact
  // materialized without its dependencies is a different materialization and must pass the
  // overwrite test below.
  const bool same = receipt && *receipt->find("artifact_id") == Json(target_id) &&
                    *receipt->find("dependencies_included") == Json(options.include_dependencies);
  // An existing empty folder needs no overwrite; having no receipt, it is replaced by the swap. A
  // folder with the matching receipt passes whatever overwrite says.
  if (present && !same && !options.overwrite && has_entries(output)) {
    throw VelloxError("materialization destination contains a different or unknown artifact");
  }
  const std::string manifest_text = format::canonical_json(manifest);
  const Json new_receipt(JsonObject{
      {"artifact_id", Json(target_id)},
      {"dependencies_included", Json(options.include_dependencies)},
      {"format", Json(std::string(MATERIALIZATION_FORMAT))},
      {"manifest_sha256",
       Json(base::sha256_hex(base::ByteView(
           reinterpret_cast<const std::uint8_t*>(manifest_text.data()), manifest_text.size())))},
      {"version", Json(MATERIALIZATION_VERSION)}});
  const std::string receipt_text = format::canonical_json(new_receipt);
  const std::string receipt_name(MATERIALIZATION_RECEIPT);

  detail::MaterializedCounts counts;
  if (same) {
    // The top folder may have been closed to writing since; it is opened to its owner for the
    // rewrite and given its mode back afterwards.
    const unsigned top_mode = present->mode & base::PERMISSION_BITS;
    if ((top_mode & 0700) != 0700) base::set_directory_permissions(output, top_mode | 0700);
    counts = detail::materialize_manifest_files(root, output, manifest, true);
    cd::write_file(output / receipt_name, receipt_text, {.overwrite = true});
    if ((top_mode & 0700) != 0700) base::set_directory_permissions(output, top_mode);
  } else {
    const fs::path parent = output.parent_path();
    base::make_directories(parent);
    // Staging lies beside the output, so the swap renames within one parent folder instead of
    // moving data.
    const fs::path staging =
        base::create_temp_directory(parent, output.filename().string(), ".materializing");
    try {
      counts = detail::materialize_manifest_files(root, staging, manifest, false);
      // The receipt goes in last, so a staging folder carries one only after every file has passed
      // its hash check.
      cd::write_file(staging / receipt_name, receipt_text);
    } catch (...) {
      detail::remove_quietly(staging);
      throw;
    }
    swap_into_place(staging, output, present.has_value());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The verified value can be constant because a failed check throws before this point. The files
  // value is the manifest's own total, while the other counts tell what this run did: after two of
  // four files changed, it reports 4 files, 2 reused and 2 written.
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"artifact_id", Json(target_id)},
                         {"name", *target.find("name")},
                         {"destination", Json(output.string())},
                         {"dependencies_included", Json(options.include_dependencies)},
                         {"files", *manifest.find("totals")->find("files")},
                         {"reused_files", Json(counts.reused_files)},
                         {"written_files", Json(counts.written_files)},
                         {"written_bytes", Json(counts.written_bytes)},
                         {"verified", Json(true)},
                         {"seconds", Json(seconds)}});
}

}  // namespace vellox::lifecycle
