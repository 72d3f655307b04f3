// The entry points that restore a member: paths normalised, an existing destination refused,
// the restore timed and its throughput reported.
#include <chrono>
#include <cmath>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;

// Destinations pass through here before they exist, so a missing path has to be accepted. When
// expand_user gives nothing, the path is used as it came.
std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path out = base::expand_user(path).value_or(path);
  return base::real_path(out);
}

// The test looks at the entry itself and does not follow links, so even a link to a missing target
// counts as existing.
void refuse_existing(const std::filesystem::path& destination) {
  if (base::lstat_path(destination)) {
    throw errors::VelloxError("MLX cross-quant destination already exists");
  }
}

// Expects the restore to have put a whole written_bytes in the result. 8388608 bytes in 2 seconds
// report 4194304; the floor of 1e-9 seconds keeps a zero interval from dividing by zero.
void add_timing(Json& result, std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t written = *result.at("written_bytes").to_uint64();
  const double rate = std::nearbyint(static_cast<double>(written) / std::max(seconds, 1e-9));
  result.as_object().insert_or_assign("seconds", seconds);
  result.as_object().insert_or_assign(
      "materialization_telemetry",
      JsonObject{{"written_bytes", written},
                 {"throughput_bytes_per_second", static_cast<std::uint64_t>(rate)}});
}

// Moves the callbacks out of the options, so the caller must not use available_bytes, progress or
// cancel from them afterwards; budget_bytes and parent_source stay readable.
detail::TreeRestoreOptions tree_options(MemberRestoreOptions& options) {
  detail::TreeRestoreOptions tree;
  tree.budget_bytes = options.budget_bytes;
  tree.available_bytes = std::move(options.available_bytes);
  tree.progress = std::move(options.progress);
  tree.cancel = std::move(options.cancel);
  return tree;
}

}  // namespace

Json restore_mlx_cross_quant_member(const std::filesystem::path& path, const std::string& label,
                                    const std::filesystem::path& destination,
                                    MemberRestoreOptions options) {
  const std::filesystem::path archive_path = normalised(path);
  const std::filesystem::path target = normalised(destination);
  refuse_existing(target);
  base::make_directories(target.parent_path());
  // The whole archive is hashed before the clock starts, so the reported seconds cover opening the
  // reader and the restore, not this digest.
  const std::string archive_sha256 = detail::file_sha256(archive_path);
  const auto started = std::chrono::steady_clock::now();
  const detail::ArchiveReader reader(archive_path);
  const Json& manifest = reader.manifest();
  Json result;
  if (label == manifest.at("child").at("label").as_string_view()) {
    detail::TreeRestoreOptions tree = tree_options(options);
    if (options.parent_source) {
      const std::filesystem::path given =
          base::expand_user(*options.parent_source).value_or(*options.parent_source);
      // The link test must see the path as given: real_path_strict resolves links, so after it a
      // linked parent folder would look like a plain one.
      const std::optional<base::FileStatus> status = base::lstat_path(given);
      if (status && status->is_symlink()) {
        throw errors::IntegrityError("external MLX parent directory is not byte-exact");
      }
      const std::filesystem::path parent = base::real_path_strict(given);
      tree.verified_parent_tree_sha256 =
          mlx_runtime::directory_manifest(parent).at("tree_sha256").as_string();
      tree.parent_root_source = parent;
    }
    result = detail::restore_cross_quant_tree(archive_path, reader, target, archive_sha256,
                                              std::move(tree));
  } else if (label == manifest.at("parent").at("label").as_string_view()) {
    const Json& source = manifest.at("parent").at("source");
    const std::uint64_t logical = detail::restore_u64(source, "logical_bytes");
    // Built in a hidden sibling and proven before its rename: a failure leaves nothing at the
    // destination, and the budget counts that folder alone.
    const std::filesystem::path work =
        target.parent_path() / ("." + target.filename().string() + ".mlx-cross-quant-parent-" +
                                base::random_hex(8) + ".work");
    try {
      // Space is checked before the work folder is made, so a refusal here leaves nothing to
      // remove; that is why the handler below first tests whether the folder exists.
      detail::reserve_restore_space(work, logical, options.budget_bytes, options.available_bytes);
      base::make_directory(work, 0700);
      reader.restore_parent_subtree(work / "tree", options.progress, options.cancel);
      // The proof lists the restored tree itself and compares its digest with the one in the
      // manifest, before anything appears under the final name.
      const Json restored = mlx_runtime::directory_manifest(work / "tree");
      if (restored.at("tree_sha256").as_string_view() !=
          source.at("tree_sha256").as_string_view()) {
        throw errors::IntegrityError("restored MLX parent directory is not byte-exact");
      }
      // Repeated because the destination may have appeared during the restore, and a POSIX rename
      // would replace an empty directory there without complaint. Syncing the parent folder after
      // the rename makes the new name durable.
      refuse_existing(target);
      base::rename_path(work / "tree", target);
      base::sync_directory(target.parent_path());
      base::remove_tree(work);
      // written_bytes comes from the measured tree and feeds add_timing. required_peak_bytes adds
      // the scratch allowance: 1000000000 logical bytes give 1067108864. resumed is false because
      // each attempt starts in a new, randomly named work folder.
      result = JsonObject{{"archive", archive_path.string()},
                          {"destination", target.string()},
                          {"label", label},
                          {"member", "parent"},
                          {"written_bytes", restored.at("logical_bytes")},
                          {"tree_sha256", restored.at("tree_sha256")},
                          {"exact", true},
                          {"resumed", false},
                          {"required_peak_bytes", logical + SCRATCH_ALLOWANCE},
                          {"high_water_temporary_bytes", restored.at("logical_bytes")},
                          {"reconstruction_accelerator", "not-applicable"}};
    } catch (...) {
      try {
        if (base::lstat_path(work)) base::remove_tree(work);
      } catch (...) {
        // The failure that ended the restore is the one to report.
      }
      throw;
    }
  } else {
    throw errors::VelloxError("MLX cross-quant archive has no member '" + label + "'");
  }
  add_timing(result, started);
  return result;
}

Json restore_mlx_cross_quant_residual_member(
    const std::filesystem::path& residual, const std::filesystem::path& parent,
    const std::filesystem::path& destination, const std::string& catalog_identity,
    MemberRestoreOptions options, std::optional<std::string> verified_parent_tree_sha256) {
  // Checked before any path is touched. The identity is later passed where the archive restore
  // passes the archive's SHA-256, so it must have the form of a digest.
  if (!format::is_digest(catalog_identity)) {
    throw errors::VelloxError("MLX residual catalog identity is invalid");
  }
  const std::filesystem::path root = normalised(residual);
  const std::filesystem::path parent_root = normalised(parent);
  const std::filesystem::path target = normalised(destination);
  refuse_existing(target);
  base::make_directories(target.parent_path());
  const auto started = std::chrono::steady_clock::now();
  const detail::ResidualDirectoryReader reader(root);
  detail::TreeRestoreOptions tree = tree_options(options);
  tree.parent_root_source = parent_root;
  // Unlike an archive restore with parent_source, the parent's digest is not measured here: the
  // caller may supply one, and otherwise the option stays empty.
  tree.verified_parent_tree_sha256 = std::move(verified_parent_tree_sha256);
  Json result = detail::restore_cross_quant_tree(root / MANIFEST_NAME, reader, target,
                                                 catalog_identity, std::move(tree));
  add_timing(result, started);
  result.as_object().insert_or_assign("transport_projection", "split-parent-residual");
  return result;
}

}  // namespace vellox::mlx_cross_quant
