// Reading, inspecting, verifying and restoring directory envelopes. Every operation reads the
// envelope through one reader that validates its extension under the caller's contract; the two
// that write do so only in a private folder of their own, removed on every way out.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/internal.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::zediduradi_mlx_bundle {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// Wide enough for the product of two 64-bit counts, which the progress scaling in the verify pass
// divides back down. `__extension__` lets a pedantic build accept the non-standard type.
__extension__ typedef unsigned __int128 uint128;

// Neither workspace ending is itself an ending of the other, so a sweep that looks for one by
// suffix does not pick up the other's folders.
constexpr std::string_view WORKSPACE_SUFFIX = ".zediduradi-mlx";
constexpr std::string_view VERIFY_WORKSPACE_SUFFIX = ".zediduradi-mlx-verifying";
constexpr std::string_view WEIGHT_SUFFIX = ".safetensors";

// "~" expanded, absolute, links resolved; a missing file is the platform's not-found error.
fs::path resolve_archive(const fs::path& path) {
  // A home folder that cannot be expanded carries the same error code as a missing file, so a
  // caller can handle both in one place.
  const auto expanded = base::expand_user(path);
  if (!expanded) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot expand home folder " + path.string());
  }
  return base::real_path_strict(*expanded);
}

// A validated size or byte count; one beyond 64 bits stands as the largest, which no free-space
// check can meet.
std::uint64_t count(const Json* value) {
  // A storage descriptor without "bytes" reaches here as null and adds nothing to a sum.
  if (value == nullptr) return 0;
  return value->to_uint64().value_or(std::numeric_limits<std::uint64_t>::max());
}

// Adds without wrapping: a sum past 64 bits stays at the largest value, so an oversized total
// fails the space check instead of turning into a small number. Adding 10 to the maximum less 5
// gives the maximum.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return base::add_overflows(a, b, sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Decides between the two ways a file is stored: decoded from a payload, or kept as it is. A
// storage descriptor with no kind counts as not encoded.
bool is_encoded(const Json& file) {
  const Json* kind = file.at("storage").find("kind");
  return kind != nullptr && *kind == Json("zediduradi");
}

// Measures the entry itself without following a link; the callers pass a path whose links are
// already resolved.
std::uint64_t archive_size(const fs::path& path) {
  auto status = base::lstat_path(path);
  if (!status) base::throw_system_error(ENOENT, "cannot measure", path);
  return status->size;
}

// A payload must be what its storage descriptor declares, field by field in a fixed order.
void check_envelope_binding(const Json& descriptor, const Json& storage) {
  // The first field that is absent or differs ends the check, and the message is the same
  // whichever field it was.
  for (const char* key : {"bytes", "sha256", "format", "magic", "version"}) {
    const Json* stored = storage.find(key);
    if (stored == nullptr || descriptor.at(key) != *stored) {
      throw IntegrityError("zediduradi MLX payload fails its envelope binding");
    }
  }
}

// A receipt binds its file when both its digest and its size are those recorded.
bool receipt_binds(const Json& receipt, const Json& file) {
  // A receipt lacking either field does not bind, so an incomplete answer from the decoder is
  // refused like a wrong one.
  const Json* sha = receipt.find("sha256");
  const Json* bytes = receipt.find("restored_bytes");
  return sha != nullptr && bytes != nullptr && *sha == file.at("sha256") &&
         *bytes == file.at("size");
}

using internal::joined_below;
using internal::padded;
using internal::remove_quietly;

}  // namespace

namespace detail {

// Returns the whole manifest and a copy of the extension named by the contract. Failures to open
// the file or read the manifest become one "unreadable" error with the cause nested inside, while
// a failure of the extension check below passes through unchanged. The archive is closed again
// before that check runs.
std::pair<Json, Json> read(const fs::path& path, const EnvelopeContract& contract) {
  Json manifest;
  try {
    const base::ZipReader archive(path);
    manifest = format::read_manifest(archive);
  } catch (const base::ZipError&) {
    std::throw_with_nested(VelloxError("zediduradi MLX envelope is unreadable"));
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("zediduradi MLX envelope is unreadable"));
  }
  // An archive without the extension yields a null value, and one without entries an empty list,
  // so the validator meets both cases and no lookup throws here.
  const Json* found = manifest.find(contract.extension);
  Json extension = found ? *found : Json();
  const Json* entries = manifest.find("entries");
  validate_zediduradi_directory_extension(extension, entries ? *entries : Json(JsonArray{}),
                                          contract);
  return {std::move(manifest), std::move(extension)};
}

}  // namespace detail

// Builds the description from the manifest and the archive's size without unpacking a payload.
// Sizes, digests and modes are therefore those the envelope records; verification and restore are
// what compare payloads with them.
Json inspect_zediduradi_directory(const fs::path& path, const detail::EnvelopeContract& contract,
                                  InspectOptions options) {
  const fs::path resolved = resolve_archive(path);
  const Json extension = detail::read(resolved, contract).second;
  const Json& source = extension.at("source");
  JsonArray details;
  std::uint64_t payload_bytes = 0;
  for (const Json& file : source.at("files").as_array()) {
    const std::string& file_path = file.at("path").as_string();
    // Folding the case makes "Model-00001.SafeTensors" a weight too. The kind follows the name
    // alone, so a weight stored raw is still listed as a weight.
    const std::string folded = base::fold_for_comparison(file_path);
    const std::size_t slash = file_path.rfind('/');
    details.emplace_back(JsonObject{
        {"path", file.at("path")},
        {"filename", Json(slash == std::string::npos ? file_path : file_path.substr(slash + 1))},
        {"size", file.at("size")},
        {"sha256", file.at("sha256")},
        {"mode", file.at("mode")},
        {"kind", Json(std::string_view(folded).ends_with(WEIGHT_SUFFIX) ? "weight" : "auxiliary")},
    });
    // Payload bytes count towards the workspace because an encoded file and its decoded copy exist
    // side by side for a while. A raw file is moved into place and needs no second copy.
    if (is_encoded(file))
      payload_bytes = plus(payload_bytes, count(file.at("storage").find("bytes")));
  }
  const std::uint64_t archive_bytes = archive_size(resolved);
  const std::uint64_t logical_bytes = count(source.find("logical_bytes"));
  JsonObject transport{
      {"archive_bytes", Json(archive_bytes)},        {"method", Json(contract.method)},
      {"required_parents", Json(JsonArray{})},       {"restored_bytes", source.at("logical_bytes")},
      {"restored_sha256", source.at("tree_sha256")}, {"self_contained", Json(true)}};
  // Hashing reads the whole archive, so a caller who needs just the description can turn it off.
  if (options.include_archive_sha256) {
    transport.insert_or_assign("archive_sha256", Json(detail::sha256(resolved)));
  }
  // An empty tree would otherwise divide by zero. With 1000 logical bytes and a 1500-byte archive
  // the saving below comes out as 1 - 1.5 = -0.5.
  const double divisor = static_cast<double>(std::max<std::uint64_t>(logical_bytes, 1));
  JsonObject member{
      {"label", extension.at("label")},          {"filename", extension.at("label")},
      {"size", source.at("logical_bytes")},      {"logical_bytes", source.at("logical_bytes")},
      {"files", source.at("files_count")},       {"file_details", Json(std::move(details))},
      {"tree_sha256", source.at("tree_sha256")},
  };
  // The envelope is presented as an archive with a single member, whose label doubles as its file
  // name. The workspace figure is the same sum that restore computes, though restore demands the
  // extraction's own need when that is larger.
  return Json(JsonObject{
      {"archive", Json(resolved.string())},
      {"archive_bytes", Json(archive_bytes)},
      {"codec", Json(contract.method)},
      {"format", Json(contract.format)},
      {"method", Json(contract.method)},
      {"model_format", Json(contract.model_format)},
      {"parent", extension.at("label")},
      {"raw_family_bytes", source.at("logical_bytes")},
      {"restore_workspace_bytes",
       Json(plus(plus(logical_bytes, payload_bytes), zediduradi_bundle::DISK_MARGIN_BYTES))},
      {"required_parents", Json(JsonArray{})},
      {"self_contained", Json(true)},
      {"saving_vs_raw_fraction", Json(1.0 - static_cast<double>(archive_bytes) / divisor)},
      {"version", Json(VERSION)},
      {"members", Json(JsonArray{Json(std::move(member))})},
      {"transport", Json(std::move(transport))},
  });
}

Json inspect_zediduradi_mlx_bundle(const fs::path& path, InspectOptions options) {
  return inspect_zediduradi_directory(path, detail::MLX_CONTRACT, options);
}

Json inspect_zediduradi_safetensors_bundle(const fs::path& path, InspectOptions options) {
  return inspect_zediduradi_directory(path, detail::SAFETENSORS_CONTRACT, options);
}

// Verification runs in two passes. The container check covers the archive as stored; then each
// encoded file is extracted, bound to its descriptor, decoded and compared with the recorded
// digest and size. One shard at a time is on disk, and the caller's progress sees both passes as
// one scale.
Json verify_zediduradi_directory(const fs::path& path, const detail::EnvelopeContract& contract,
                                 VerifyOptions options) {
  const fs::path resolved = resolve_archive(path);
  const Json inspection = inspect_zediduradi_directory(resolved, contract);
  const Json extension = detail::read(resolved, contract).second;
  // These point into `extension`, which must stay alive and unchanged until the last shard is
  // done.
  std::vector<const Json*> encoded;
  for (const Json& file : extension.at("source").at("files").as_array()) {
    if (is_encoded(file)) encoded.push_back(&file);
  }
  // The container pass weighs as much as the archive's bytes, at least 1, so the total is not zero
  // even when nothing is encoded.
  const std::uint64_t outer_work =
      std::max<std::uint64_t>(count(inspection.find("archive_bytes")), 1);
  std::uint64_t semantic_work = 0;
  for (const Json* file : encoded) semantic_work = plus(semantic_work, count(file->find("size")));
  const std::uint64_t total_work = plus(outer_work, semantic_work);

  Progress outer_progress;
  if (options.progress) {
    // Maps the container pass onto the first `outer_work` units of the shared scale. With an outer
    // weight of 1000, 30 done of 120 is reported as 250. Clamping `done` to the total keeps the
    // result from passing 1000, and the wide product cannot overflow.
    outer_progress = [&](std::uint64_t done, std::uint64_t total) {
      const std::uint64_t bounded = std::max<std::uint64_t>(total, 1);
      const uint128 scaled = static_cast<uint128>(outer_work) * std::min(done, bounded) / bounded;
      options.progress(static_cast<std::uint64_t>(scaled), total_work);
    };
  }
  // The container pass comes first, before a workspace exists, and its summary is the base of the
  // returned result.
  Json summary = runtime_restore::verify_archive(
      resolved, {.progress = std::move(outer_progress), .cancel = options.cancel});

  // Created beside the archive and outside the try block: if creation fails there is no folder to
  // remove.
  const fs::path workspace = base::create_temp_directory(
      resolved.parent_path(), resolved.filename().string(), VERIFY_WORKSPACE_SUFFIX);
  try {
    std::uint64_t completed = outer_work;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const Json& file = *encoded[i];
      const Json& storage = file.at("storage");
      if (options.cancel) options.cancel();
      const std::uint64_t payload_bytes = count(storage.find("bytes"));
      const std::uint64_t shard_bytes = count(file.find("size"));
      // The payload has to fit together with the larger of the general reserve and the decoded
      // shard plus its margin. With a 256 MiB reserve and a 64 MiB margin, a 10 MiB payload of a
      // 300 MiB shard needs 374 MiB, and one of a 20 MiB shard needs 266 MiB.
      const std::uint64_t required =
          plus(payload_bytes, std::max(runtime_restore::RESTORE_DISK_SAFETY_RESERVE,
                                       plus(shard_bytes, zediduradi_bundle::DISK_MARGIN_BYTES)));
      const std::uint64_t available = base::free_space(workspace);
      if (available < required) {
        throw errors::StorageSpaceError({.required_bytes = required, .available_bytes = available});
      }
      const fs::path payload = workspace / (padded(i) + ".vxintra");
      const fs::path restored = workspace / (padded(i) + ".restored");
      runtime_restore::restore_archive_member(resolved, payload, storage.at("entry").as_string(),
                                              {.cancel = options.cancel});
      // The payload is matched with its descriptor before the decoder is run on it.
      check_envelope_binding(zediduradi_bundle::detail::subformat_descriptor(payload), storage);
      const Json receipt =
          zediduradi_bundle::detail::native_restore(payload, restored, options.cancel);
      if (!receipt_binds(receipt, file)) {
        throw IntegrityError("zediduradi MLX shard fails semantic verification");
      }
      // Both scratch files go before the next shard, because the space check above reckons with
      // just one shard.
      base::remove_file(payload);
      base::remove_file(restored);
      completed = plus(completed, shard_bytes);
      if (options.progress) options.progress(completed, total_work);
    }
  } catch (...) {
    // The cleanup swallows its own errors, so the caller receives the failure that ended the loop.
    remove_quietly(workspace);
    throw;
  }
  remove_quietly(workspace);

  // Keys already in the container summary are replaced in place and the others are appended, so
  // the order of these calls shows in the result.
  JsonObject& result = summary.as_object();
  result.insert_or_assign("codec", Json(contract.method));
  result.insert_or_assign("model_format", Json(contract.model_format));
  result.insert_or_assign("members", Json(1));
  result.insert_or_assign("restored_bytes", inspection.at("raw_family_bytes"));
  result.insert_or_assign("restored_sha256", inspection.at("transport").at("restored_sha256"));
  result.insert_or_assign("semantically_verified_shards", Json(encoded.size()));
  result.insert_or_assign("valid", Json(true));
  return summary;
}

Json verify_zediduradi_mlx_bundle(const fs::path& path, VerifyOptions options) {
  return verify_zediduradi_directory(path, detail::MLX_CONTRACT, std::move(options));
}

Json verify_zediduradi_safetensors_bundle(const fs::path& path, VerifyOptions options) {
  return verify_zediduradi_directory(path, detail::SAFETENSORS_CONTRACT, std::move(options));
}

// Restore refuses on label, destination and space before it creates its workspace. It then
// extracts the stored files to one folder, assembles the tree in another, rehashes that tree and
// renames it to the target as the last change. A failure before the rename leaves no destination.
Json restore_zediduradi_directory(const fs::path& archive, std::string_view label,
                                  const fs::path& destination, const fs::path& trusted_root,
                                  const detail::EnvelopeContract& contract,
                                  RestoreOptions options) {
  const fs::path resolved = resolve_archive(archive);
  const Json extension = detail::read(resolved, contract).second;
  const Json& source = extension.at("source");
  // The label must match exactly, letter case included.
  if (extension.at("label") != Json(label)) {
    throw VelloxError("zediduradi MLX envelope contains no member " + base::quoted(label));
  }
  const fs::path target =
      zediduradi_bundle::detail::safe_app_owned_restore_destination(destination, trusted_root)
          .second;
  // Looks at the entry itself without following links, so a link counts as existing even when its
  // target does not.
  if (base::lstat_path(target)) {
    throw VelloxError("zediduradi MLX restore destination already exists");
  }

  const JsonArray& files = source.at("files").as_array();
  std::uint64_t payload_bytes = 0;
  std::uint64_t outer_bytes = 0;
  // `outer_bytes` is what extraction writes: the payload size for an encoded file, the plain size
  // for a raw one. A raw file of 100 bytes and a 4000-byte shard packed into 3000 give 3000
  // payload, 3100 outer and 4100 logical bytes.
  for (const Json& file : files) {
    const Json* bytes = file.at("storage").find("bytes");
    payload_bytes = plus(payload_bytes, count(bytes));
    outer_bytes = plus(outer_bytes, bytes ? count(bytes) : count(file.find("size")));
  }
  const std::uint64_t logical_bytes = count(source.find("logical_bytes"));
  const fs::path folder = target.parent_path();
  const std::uint64_t available = base::free_space(folder);
  // One check covers both phases: extraction with its reserve, and decoding, where the full tree
  // may lie beside the payloads.
  const std::uint64_t required =
      std::max(plus(plus(logical_bytes, payload_bytes), zediduradi_bundle::DISK_MARGIN_BYTES),
               plus(outer_bytes, runtime_restore::RESTORE_DISK_SAFETY_RESERVE));
  if (available < required) {
    throw errors::StorageSpaceError({.required_bytes = required, .available_bytes = available});
  }

  // The workspace shares the target's parent folder, so the final step is a rename within that
  // folder and not a copy.
  const fs::path workspace =
      base::create_temp_directory(folder, target.filename().string(), WORKSPACE_SUFFIX);
  try {
    const fs::path encoded = workspace / "encoded";
    const fs::path final_tree = workspace / "final";
    const std::uint64_t total = plus(outer_bytes, logical_bytes);
    Progress outer_progress;
    if (options.progress) {
      // Extraction fills the first `outer_bytes` units of the scale, so its done count is passed
      // on unscaled and its own total is replaced by the overall one.
      outer_progress = [&](std::uint64_t done, std::uint64_t) { options.progress(done, total); };
    }
    runtime_restore::restore_archive_subtree(
        resolved, encoded, ARCHIVE_ROOT,
        {.progress = std::move(outer_progress), .cancel = options.cancel});
    base::make_directory(final_tree, 0700);

    // Folders get their recorded modes only once every file is in place: a folder recorded
    // without its owner's write bit must still receive its files.
    runtime_restore::DirectoryModes modes;
    // Folders are made private here and their recorded modes noted in `modes`. Listing them
    // explicitly is what brings back folders that hold no file.
    for (const Json& directory : source.at("directories").as_array()) {
      const fs::path made =
          joined_below(final_tree, relative_member_path(directory.at("path").as_string()));
      base::make_directories(made, 0700);
      modes.emplace_back(made, count(directory.find("mode")));
    }

    std::uint64_t restored_bytes = 0;
    for (const Json& file : files) {
      if (options.cancel) options.cancel();
      const fs::path restored =
          joined_below(final_tree, relative_member_path(file.at("path").as_string()));
      // Covers a parent the envelope does not list. Such a folder keeps mode 0700 and has no
      // recorded mode, which the tree digest below then exposes.
      base::make_directories(restored.parent_path(), 0700);
      const Json& storage = file.at("storage");
      // Extraction dropped the archive root, so it is dropped from the entry name as well: under
      // the root "model", "model/shards/a.json" is found at "shards/a.json".
      const fs::path stored_relative = format::validate_member_path(storage.at("entry").as_string())
                                           .lexically_relative(fs::path(ARCHIVE_ROOT));
      const fs::path stored = joined_below(encoded, stored_relative);
      if (!is_encoded(file)) {
        // Both paths lie in the workspace, so the raw file is moved without rewriting its bytes.
        // Its content is checked with the rest by the tree digest.
        base::rename_path(stored, restored);
      } else {
        check_envelope_binding(zediduradi_bundle::detail::subformat_descriptor(stored), storage);
        const Json receipt =
            zediduradi_bundle::detail::native_restore(stored, restored, options.cancel);
        if (!receipt_binds(receipt, file)) {
          base::remove_file(restored);
          throw IntegrityError("zediduradi MLX file fails its source binding");
        }
        // Dropping each payload once it is decoded gives its space back while the tree grows.
        base::remove_file(stored);
      }
      {
        // The mode is set through the open descriptor, and before the sync, so the flush covers
        // content and permissions together. The descriptor closes at the end of this block.
        const base::UniqueFd placed = base::open_file(restored, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        base::set_permissions_fd(placed.get(), static_cast<unsigned>(count(file.find("mode"))));
        base::sync_fd(placed.get());
      }
      restored_bytes = plus(restored_bytes, count(file.find("size")));
      if (options.progress) options.progress(plus(outer_bytes, restored_bytes), total);
    }
    // Every folder's entries reach the disk before the tree is published under its final name.
    for (auto it = modes.rbegin(); it != modes.rend(); ++it) base::sync_directory(it->first);
    // The top folder is not in `modes`, so it needs its own sync.
    base::sync_directory(final_tree);
    runtime_restore::apply_directory_modes(std::move(modes));

    // The manifest is read afresh from the disk, so the comparison also catches wrong modes and
    // missing or extra folders, which the checks on single files cannot see.
    const Json rebuilt = mlx_runtime::directory_manifest(final_tree);
    if (rebuilt.at("tree_sha256") != source.at("tree_sha256")) {
      throw IntegrityError("zediduradi MLX restored tree is not byte-exact");
    }
    // This makes the proved tree visible under its final name in one step; the sync of the parent
    // folder then makes the new name itself durable.
    base::rename_path(final_tree, target);
    base::sync_directory(folder);
  } catch (...) {
    remove_quietly(workspace);
    throw;
  }
  remove_quietly(workspace);
  return Json(JsonObject{
      {"archive", Json(resolved.string())},
      {"destination", Json(target.string())},
      {"files", source.at("files_count")},
      {"written_bytes", source.at("logical_bytes")},
      {"tree_sha256", source.at("tree_sha256")},
      {"verified", Json(true)},
  });
}

Json restore_zediduradi_mlx_bundle(const fs::path& archive, std::string_view label,
                                   const fs::path& destination, const fs::path& trusted_root,
                                   RestoreOptions options) {
  return restore_zediduradi_directory(archive, label, destination, trusted_root,
                                      detail::MLX_CONTRACT, std::move(options));
}

Json restore_zediduradi_safetensors_bundle(const fs::path& archive, std::string_view label,
                                           const fs::path& destination,
                                           const fs::path& trusted_root, RestoreOptions options) {
  return restore_zediduradi_directory(archive, label, destination, trusted_root,
                                      detail::SAFETENSORS_CONTRACT, std::move(options));
}

}  // namespace vellox::zediduradi_mlx_bundle
