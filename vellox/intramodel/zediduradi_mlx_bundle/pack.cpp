// Packing a model folder into a directory envelope: a private workspace beside the output mirrors
// the folder under the archive root, with each SafeTensors shard that saves enough replaced by its
// payload, and archive creation writes the container around it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/internal.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::zediduradi_mlx_bundle {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
using internal::joined_below;
using internal::padded;
using internal::remove_quietly;

namespace {

// A pack runs in a fixed order: checks on the label, source and output, a manifest of the source
// tree, one pass over the manifest's files, then archive creation, a size check and an inspection
// of the result. The manifest is the reference throughout: it supplies order, sizes and digests,
// and each entry gains a storage record saying whether its bytes are held as a payload or as a raw
// copy. The two entry points at the end share this routine and differ only in the contract they
// pass. Failures leave as exceptions once cleanup of the workspace, and of an output this call
// wrote, has been attempted.
constexpr std::string_view WORKSPACE_SUFFIX = ".packing";

// An expansion that yields nothing becomes an ENOENT system_error, so the caller never goes on
// with an unexpanded path.
fs::path expanded(const fs::path& path) {
  const auto out = base::expand_user(path);
  if (!out) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot expand home folder " + path.string());
  }
  return *out;
}

// Looks at the name itself, not at what it points to. A path without a status counts as no link,
// which lets an output that does not exist yet pass.
bool is_link(const fs::path& path) {
  const auto status = base::lstat_path(path);
  return status && status->is_symlink();
}

// A number that does not fit an unsigned 64-bit count ends the pack with FormatError. The calls
// sit outside the per-shard try block, so that error is not mistaken there for a refused shard.
std::uint64_t count_of(const Json& value) {
  const auto small = value.to_uint64();
  if (!small) throw FormatError("zediduradi MLX source accounting is malformed");
  return *small;
}

// Copies one file with its bits and times; a name that is no longer a regular file is refused
// rather than followed.
void copy_raw(const fs::path& from, const fs::path& to) {
  const auto status = base::lstat_path(from);
  if (!status || !status->is_regular()) {
    throw VelloxError("MLX model tree contains an unsafe file");
  }
  // Folders in the mirror appear only when a raw file needs them; the full folder list travels in
  // the manifest's "directories" field.
  base::make_directories(to.parent_path());
  base::copy_file(from, to, {.keep_times = true});
}

}  // namespace

namespace detail {

// Turns progress within one shard into progress over the whole tree by adding the bytes of the
// files before it. With offset 1000 and total_bytes 5000, a child report of 300 out of 400 becomes
// 1300 of 5000. An empty callback stays empty.
zediduradi_bundle::detail::ChildProgress file_progress(const Progress& progress,
                                                       std::uint64_t offset,
                                                       std::uint64_t total_bytes) {
  if (!progress) return {};
  return [progress, offset, total_bytes](std::int64_t done, std::int64_t total) {
    // Clamps done to between 0 and total, with total taken as at least 1, so the cast below cannot
    // wrap a negative value. For a total of 400, -5 gives 0 and 500 gives 400.
    const std::int64_t step =
        std::min(std::max<std::int64_t>(done, 0), std::max<std::int64_t>(total, 1));
    progress(offset + static_cast<std::uint64_t>(step), total_bytes);
  };
}

}  // namespace detail

// Returns the result of archive creation, extended with figures from the inspection. Throws
// ZediduradiNotBeneficial when no shard is worth encoding or the finished archive saves less than
// MINIMUM_SAVING_BYTES, so callers can tell that case from a failure.
Json pack_zediduradi_directory(const fs::path& source, const fs::path& output,
                               std::string_view label,
                               const local_executor::ArchivePlanner& planner,
                               const detail::EnvelopeContract& contract, PackOptions options) {
  if (!zediduradi_contract::is_safe_label(label)) {
    throw VelloxError("zediduradi MLX label is unsafe");
  }
  const fs::path source_given = expanded(source);
  // Must come before the path is resolved, since resolving replaces a link by its target and the
  // test could no longer see it.
  if (is_link(source_given)) throw VelloxError("zediduradi MLX source cannot be a symbolic link");
  const fs::path root = base::real_path_strict(source_given);
  // Any model_format other than "mlx" gets the SafeTensors inspection.
  const lmstudio_models::ModelBundle bundle =
      contract.model_format == "mlx" ? lmstudio_models::inspect_mlx_bundle(root)
                                     : lmstudio_models::inspect_safetensors_bundle(root);
  if (!bundle.complete) {
    throw VelloxError("zediduradi MLX source is incomplete: " +
                      bundle.exclusion_reason.value_or(""));
  }
  const Json source_manifest = mlx_runtime::directory_manifest(root);
  // A restore never gives a file its set-user-id or set-group-id bit back (they grant rights), so
  // a tree holding such a file could never be restored exactly: it is refused here, by name.
  for (const Json& entry : source_manifest.at("files").as_array()) {
    // Octal 06000 joins the bits 04000 and 02000: a mode of 04755 leaves 04000 and is refused,
    // while 0644 leaves 0 and passes.
    if ((count_of(entry.at("mode")) & 06000) != 0) {
      throw VelloxError(
          "file with set-user-id or set-group-id bits cannot be packed: " +
          joined_below(root, relative_member_path(entry.at("path").as_string())).string());
    }
  }

  const fs::path output_given = expanded(output);
  if (is_link(output_given)) throw VelloxError("zediduradi MLX output cannot be a symbolic link");
  const fs::path output_path = base::real_path(output_given);
  // Refusing any existing entry is what later allows the error path to delete output_path without
  // losing someone else's file.
  if (base::lstat_path(output_path)) {
    throw VelloxError("zediduradi MLX output already exists: " + output_path.string());
  }
  const fs::path parent = output_path.parent_path();
  base::make_directories(parent);
  const auto parent_status = base::lstat_path(parent);
  if (!parent_status || parent_status->is_symlink() || !parent_status->is_directory()) {
    throw VelloxError("zediduradi MLX output directory is unsafe");
  }

  const fs::path workspace =
      base::create_temp_directory(parent, output_path.filename().string(), WORKSPACE_SUFFIX);
  // The clock starts after the source inspection and manifest, so pack_seconds leaves them out.
  const auto started = std::chrono::steady_clock::now();
  bool output_written = false;  // only a file archive creation put there is this call's own
  try {
    const fs::path archive_root = workspace / ARCHIVE_ROOT;
    const fs::path payload_root = archive_root / PAYLOAD_ROOT;
    base::make_directory(archive_root, 0700);
    base::make_directory(payload_root, 0700);
    const std::optional<fs::path> helper = zediduradi_bundle::detail::pack_helper();

    const std::uint64_t total_bytes = count_of(source_manifest.at("logical_bytes"));
    std::uint64_t processed_offset = 0;
    std::uint64_t encoded_files = 0;
    JsonArray files;
    const JsonArray& entries = source_manifest.at("files").as_array();
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const Json& entry = entries[index];
      // The call's outcome is not looked at, so a cancellation takes effect by throwing, which
      // leads to the cleanup below.
      if (options.cancel) options.cancel();
      const std::string& path_text = entry.at("path").as_string();
      const fs::path relative = relative_member_path(path_text);
      const fs::path file = joined_below(root, relative);
      const std::uint64_t size = count_of(entry.at("size"));
      // Stays empty for files that are not weights and for shards whose payload was dropped; both
      // then take the raw copy further down.
      std::optional<Json> storage;
      if (internal::is_weight_file(relative)) {
        // Named by manifest position rather than file name, so equal names in different folders
        // cannot collide. Numbers are skipped where an entry is stored raw.
        const std::string name = padded(index) + ".vxintra";
        const fs::path payload = payload_root / name;
        const auto drop_payload = [&] { base::remove_file(payload); };
        try {
          const Json summary = zediduradi_bundle::detail::pack_payload(
              helper, file, payload,
              detail::file_progress(options.progress, processed_offset, total_bytes),
              options.cancel);
          const Json descriptor = zediduradi_bundle::detail::subformat_descriptor(payload);
          const auto stored = descriptor.at("bytes").to_uint64();
          // The comparison with size must precede the subtraction, which is unsigned: with size
          // 100 and 120 stored it would wrap to a huge apparent saving.
          if (!stored || *stored > size || size - *stored < MINIMUM_SAVING_BYTES) {
            drop_payload();
          } else {
            // The manifest was taken earlier, so a shard altered since then shows up here as a
            // digest mismatch and stops the pack.
            const Json* digest = summary.find("source_sha256");
            if (digest == nullptr || *digest != entry.at("sha256")) {
              throw IntegrityError("zediduradi MLX payload does not bind its source");
            }
            // These bytes and sha256 values describe the payload; the source's own size and digest
            // remain in the surrounding entry.
            storage = Json(JsonObject{{"kind", "zediduradi"},
                                      {"entry", std::string(PAYLOAD_ENTRY_PREFIX) + name},
                                      {"bytes", descriptor.at("bytes")},
                                      {"sha256", descriptor.at("sha256")},
                                      {"container", "safetensors"},
                                      {"format", descriptor.at("format")},
                                      {"magic", descriptor.at("magic")},
                                      {"version", descriptor.at("version")}});
            ++encoded_files;
          }
        } catch (const FormatError&) {
          drop_payload();  // a shard the payload writer refuses is kept verbatim
        }
      }
      if (!storage) {
        copy_raw(file, joined_below(archive_root, relative));
        storage = Json(
            JsonObject{{"kind", "raw"}, {"entry", std::string(ARCHIVE_ROOT) + "/" + path_text}});
      }
      Json described = entry;
      described.as_object().insert_or_assign("storage", std::move(*storage));
      files.push_back(std::move(described));
      // Advances by the source size however the file was stored, so progress reaches the right
      // offset even when a shard was refused midway.
      processed_offset += size;
      if (options.progress) options.progress(processed_offset, total_bytes);
    }
    if (encoded_files == 0) {
      throw ZediduradiNotBeneficial("MLX model has no beneficial intramodel shard");
    }

    Json extension(JsonObject{
        {"archive_root", std::string(ARCHIVE_ROOT)},
        {"format", std::string(contract.format)},
        {"label", std::string(label)},
        {"method", std::string(contract.method)},
        {"required_parents", Json(JsonArray{})},
        {"self_contained", Json(true)},
        {"source", Json(JsonObject{{"directories", source_manifest.at("directories")},
                                   {"files", Json(std::move(files))},
                                   {"files_count", source_manifest.at("files_count")},
                                   {"logical_bytes", source_manifest.at("logical_bytes")},
                                   {"tree_sha256", source_manifest.at("tree_sha256")}})},
        {"version", Json(VERSION)},
    });
    // The digest is computed while the object does not yet hold this key, so it cannot depend on
    // itself. Fields added or changed after this point would not be covered.
    extension.as_object().insert_or_assign("contract_sha256",
                                           Json(directory_contract_sha256(extension)));

    // The payload folder lies inside archive_root, so this single input carries both payloads and
    // raw copies.
    const std::vector<fs::path> inputs{archive_root};
    Json result = local_executor::create_local_archive(
        inputs, output_path, planner,
        {.profile = "fast",
         .kind = "generic",
         .manifest_extensions = Json(JsonObject{{std::string(contract.extension), extension}}),
         .check_cancelled = options.cancel});
    // Set only after creation has returned; if creation throws, the handler leaves output_path
    // alone.
    output_written = true;
    const auto written = base::lstat_path(output_path);
    if (!written) base::throw_system_error(ENOENT, "cannot measure", output_path);
    // Shards were judged one by one, but the container and its manifest add bytes of their own, so
    // the saving is tested again on the whole file.
    if (written->size > total_bytes || total_bytes - written->size < MINIMUM_SAVING_BYTES) {
      throw ZediduradiNotBeneficial("zediduradi MLX envelope is not smaller than its source");
    }

    // Reads the finished archive back under the same contract. If it throws, the output is
    // removed, so "verified" below is reached only after this has succeeded.
    const Json inspection = inspect_zediduradi_directory(output_path, contract);
    JsonObject& fields = result.as_object();
    fields.insert_or_assign("archive_bytes", inspection.at("archive_bytes"));
    fields.insert_or_assign("raw_family_bytes", inspection.at("raw_family_bytes"));
    fields.insert_or_assign("saving_vs_raw_fraction", inspection.at("saving_vs_raw_fraction"));
    fields.insert_or_assign("codec", Json(std::string(contract.method)));
    fields.insert_or_assign("model_format", Json(std::string(contract.model_format)));
    fields.insert_or_assign("encoded_files", Json(encoded_files));
    fields.insert_or_assign(
        "pack_seconds",
        Json(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    fields.insert_or_assign("verified", Json(true));
    remove_quietly(workspace);
    return result;
  } catch (...) {
    if (output_written) {
      try {
        base::remove_file(output_path);
      } catch (...) {  // the failure that got here is the one to report
      }
    }
    remove_quietly(workspace);
    // Rethrows the original exception with its type intact, so ZediduradiNotBeneficial still
    // reaches the caller as such.
    throw;
  }
}

// MLX_CONTRACT settles the source inspection, the manifest extension key and the format and method
// strings written.
Json pack_zediduradi_mlx_bundle(const fs::path& source, const fs::path& output,
                                std::string_view label,
                                const local_executor::ArchivePlanner& planner,
                                PackOptions options) {
  return pack_zediduradi_directory(source, output, label, planner, detail::MLX_CONTRACT,
                                   std::move(options));
}

// Same path as the MLX entry point, with the strings and inspection choice taken from
// SAFETENSORS_CONTRACT.
Json pack_zediduradi_safetensors_bundle(const fs::path& source, const fs::path& output,
                                        std::string_view label,
                                        const local_executor::ArchivePlanner& planner,
                                        PackOptions options) {
  return pack_zediduradi_directory(source, output, label, planner, detail::SAFETENSORS_CONTRACT,
                                   std::move(options));
}

}  // namespace vellox::zediduradi_mlx_bundle
