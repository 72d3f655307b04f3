// Protection of a network-materialized model: its weights are packed into an intramodel archive
// beside them, proven against the manifest, retired through the crash-safe retirement journals,
// and the outcome kept in the model's receipt. Every run starts again from what the folder holds.
#include <fcntl.h>

#include <set>
#include <string>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/network/network_model_archive.hpp"

namespace vellox::network_model_archive {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

// Both formats pass this folder, under the model's entry, to the recover, retire and find calls. A
// changed name would leave journals already written there unfound, and a run stopped halfway
// through a retirement could not resume.
constexpr std::string_view RETIREMENTS = ".vellox-retirements";
// Compared with the codec an archive reports about itself, then written into the receipt. An
// archive left by an earlier run under another codec name fails the binding check instead of being
// reused.
constexpr std::string_view GGUF_CODEC = "zediduradi-v1";
constexpr std::string_view SAFETENSORS_CODEC = "zediduradi-safetensors-v1";

// Keeps the first 24 characters of the plan id, or the whole id if it is shorter. The label must
// come out the same on every run: it is stored as the archive's parent, compared again on resume,
// and used to look up a completed retirement.
std::string label_of(const std::string& origin_plan_id) {
  return "network-" + origin_plan_id.substr(0, 24);
}

JsonArray retained_json(const std::vector<RetainedFile>& files) {
  JsonArray out;
  out.reserve(files.size());
  for (const RetainedFile& file : files) out.push_back(to_json(file));
  return out;
}

// Symlinks are followed, so this is the size of the file behind the path. The value is signed so
// that it can be added to and compared with the other byte counts.
std::int64_t size_of(const fs::path& path) {
  return static_cast<std::int64_t>(base::open_read_only(path, base::Links::Follow).status.size);
}

// Just the file name is stored, not the full path; reuse joins it to the model's entry again.
// Hashing reads the entire archive.
Json archive_entry(const fs::path& archive) {
  return JsonObject{{"filename", archive.filename().string()},
                    {"bytes", size_of(archive)},
                    {"sha256", file_sha256(archive)}};
}

// The archive's bytes and its name are on disk before any weight is retired.
void make_archive_durable(const fs::path& archive) {
  base::UniqueFd fd = base::open_file(archive, O_RDONLY);
  base::sync_fd(fd.get());
  fd.close();
  // Syncing a file does not by itself persist its directory entry, so the parent folder needs its
  // own sync, after the contents.
  base::sync_directory(archive.parent_path());
}

// Describes a model left as it is, so its physical size equals its logical size. Once written,
// this receipt ends the matter: protect_network_model returns it on later runs without trying the
// codec again.
Json retained_receipt(const MaterializedModel& model, const std::string& model_format,
                      const std::string& reason) {
  Json receipt = receipt_base(model);
  receipt["state"] = "retained";
  receipt["codec"] = "raw";
  receipt["model_format"] = model_format;
  receipt["physical_bytes"] = model.logical_bytes;
  receipt["savings_measured"] = false;
  receipt["reason"] = reason;
  receipt["verified"] = true;
  return receipt;
}

// Looks at the path itself without following links, so a symlink to a GGUF does not count as the
// weights. A missing path gives false.
bool is_plain_file(const fs::path& path) {
  const auto status = base::lstat_path(path);
  return status && !status->is_symlink() && status->is_regular();
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Unlike is_plain_file, it follows symlinks.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// An absent or non-numeric value counts as 0, as does an integer that does not fit in 64 signed
// bits. A fractional value is cut toward zero, so 4096.7 becomes 4096.
std::int64_t freed_of(const Json& retirement) {
  const Json* freed = retirement.find("freed_allocated_bytes");
  if (freed == nullptr || !freed->is_number()) return 0;
  return freed->is_integer() ? freed->to_int64().value_or(0)
                             : static_cast<std::int64_t>(freed->as_float());
}

// Sends a last progress call with done equal to total, so that the caller's count ends at the
// model's logical bytes whatever totals the codec reported before. The callback is optional.
void finish(const ProtectOptions& options, const MaterializedModel& model) {
  if (options.progress) {
    const auto bytes = static_cast<std::uint64_t>(model.logical_bytes);
    options.progress(bytes, bytes);
  }
}

// Packs one GGUF and leaves the other files in place. The order is what makes it resumable: settle
// journals, check the source, pack or reuse the archive, verify it, write a prepared receipt,
// retire the weights, write the protected receipt. An exception leaves the last written receipt on
// disk for the next run to start from.
Json protect_gguf(const NetworkModel& model, const std::string& gguf_path,
                  const std::optional<Json>& receipt, const fs::path& receipt_path,
                  const local_executor::ArchivePlanner& planner, const ProtectOptions& options) {
  const std::string label = label_of(model.origin_plan_id);
  const fs::path source = model.source / format::validate_member_path(gguf_path);
  const ModelFile* descriptor = nullptr;
  // The caller takes gguf_path from this same list, so a match is found and descriptor is not null
  // where it is dereferenced below.
  for (const ModelFile& file : model.files) {
    if (file.path == gguf_path) {
      descriptor = &file;
      break;
    }
  }
  // The name is fixed, so a later run finds an archive that an interrupted run left behind.
  const fs::path archive =
      model.entry / ("model" + std::string(zediduradi_bundle::ARCHIVE_EXTENSION));

  const fs::path receipts = model.entry / RETIREMENTS;
  const std::vector<fs::path> approved = {model.artifacts_root};
  report_stage(options.stage, "verifying");
  // A prepared receipt means the archive was verified and recorded, but says nothing about whether
  // the weights have already gone.
  const bool prepared = receipt && *receipt->find("state") == Json("prepared");
  // A stop inside the retirement leaves the weights staged beside the other files, where the
  // closure below would take them for a stranger on every later run: the journal is settled first.
  if (prepared) (void)retirement::recover_retirements(receipts, approved);
  // Under a prepared receipt the GGUF may be gone and the full source could no longer be verified,
  // so the digest recorded earlier is used. Otherwise the source is checked against the manifest
  // now.
  const std::string tree = prepared
                               ? receipt->find("tree_sha256")->as_string()
                               : verify_network_model_source(model).at("tree_sha256").as_string();
  // The GGUF is left out of the closure because it may or may not still be there. Taking the
  // closure before packing stops the run early if the other files have changed.
  const std::set<std::string> excluded = {gguf_path};
  auto [retained, retained_bytes] = auxiliary_file_closure(model, excluded);

  Json inspection;
  // An archive already on disk is reused rather than packed again, but it passes through the same
  // binding and verification checks as a fresh one.
  if (base::lstat_path(archive)) {
    inspection = zediduradi_bundle::inspect_zediduradi_bundle(archive);
  } else {
    if (!is_plain_file(source)) throw VelloxError("network GGUF disappeared before protection");
    try {
      report_stage(options.stage, "packing");
      zediduradi_bundle::pack_zediduradi_bundle(
          source, archive, label, planner,
          {.progress = options.progress, .cancel = options.cancel});
    } catch (const zediduradi_bundle::ZediduradiNotBeneficial&) {
      // No weights have been touched at this point, so keeping the model needs nothing more than
      // the receipt.
      Json kept = retained_receipt(model, "gguf", "tensor_codec_not_beneficial");
      write_json_atomic(receipt_path, kept);
      return kept;
    } catch (const errors::FormatError&) {
      // A GGUF the packer rejects with a FormatError is kept just like one that would not shrink,
      // under the same reason text.
      Json kept = retained_receipt(model, "gguf", "tensor_codec_not_beneficial");
      write_json_atomic(receipt_path, kept);
      return kept;
    }
    inspection = zediduradi_bundle::inspect_zediduradi_bundle(archive);
  }
  // first stays null when members is missing, is not an array or is empty. The condition below
  // tests it before reading any field through it.
  const Json* members = inspection.find("members");
  const Json* first = members != nullptr && members->is_array() && !members->as_array().empty()
                          ? &members->as_array().front()
                          : nullptr;
  // Ties the archive to this plan and this manifest entry, so that an archive of other weights
  // under the same name is refused. Only the last path component is compared: for
  // weights/model.gguf the archive must name model.gguf.
  if (*inspection.find("codec") != Json(GGUF_CODEC) || *inspection.find("parent") != Json(label) ||
      !number_equals(inspection.find("raw_family_bytes"), descriptor->bytes) || first == nullptr ||
      first->find("filename") == nullptr ||
      *first->find("filename") != Json(fs::path(gguf_path).filename().string()) ||
      first->find("sha256") == nullptr || *first->find("sha256") != Json(descriptor->sha256)) {
    throw IntegrityError("network GGUF archive does not bind its selected variant");
  }
  report_stage(options.stage, "verifying");
  const Json verification = zediduradi_bundle::verify_zediduradi_bundle(
      archive, {.progress = options.progress, .cancel = options.cancel});
  // The restored hash is compared with the manifest's, not with one the archive states, so the
  // archive cannot vouch for itself.
  if (*verification.find("valid") != Json(true) ||
      *verification.find("restored_sha256") != Json(descriptor->sha256)) {
    throw IntegrityError("network GGUF archive fails semantic verification");
  }
  Json ready = receipt_base(model);
  ready["state"] = "prepared";
  ready["codec"] = GGUF_CODEC;
  ready["model_format"] = "gguf";
  // Stored now because a resumed run reads it back once the weights have left the folder.
  ready["tree_sha256"] = tree;
  ready["primary"] =
      JsonObject{{"path", gguf_path}, {"bytes", descriptor->bytes}, {"sha256", descriptor->sha256}};
  ready["retained_files"] = retained_json(retained);
  ready["archive"] = archive_entry(archive);
  ready["verified"] = true;
  // The archive is synced before the receipt that names it is written. In the other order, a power
  // cut could leave a prepared receipt pointing to an archive with missing bytes.
  make_archive_durable(archive);
  write_json_atomic(receipt_path, ready);

  // Journals are settled here on every path, since the earlier call ran just for a prepared
  // receipt. It has to happen before the source is looked at, because an interrupted retirement
  // may have left the weights staged elsewhere.
  report_stage(options.stage, "retiring");
  (void)retirement::recover_retirements(receipts, approved);
  Json retired;
  // Weights still in place are retired now. If they are gone, a completed journal must account for
  // them, matching the same source, archive, label and hash.
  if (is_plain_file(source)) {
    retired = retirement::retire_original(source, archive, label,
                                          {.expected_sha256 = descriptor->sha256,
                                           .confirmation_sha256 = descriptor->sha256,
                                           .approved_roots = approved,
                                           .receipts_directory = receipts,
                                           .loaded = false});
  } else {
    auto found = retirement::find_completed_retirement(receipts, {.source = source,
                                                                  .archive = archive,
                                                                  .label = label,
                                                                  .sha256 = descriptor->sha256,
                                                                  .approved_roots = approved});
    // Nothing explains the missing weights, so the run stops with the prepared receipt still on
    // disk.
    if (!found) throw VelloxError("network GGUF retirement cannot resume safely");
    retired = std::move(*found);
  }
  // Taken again after the retirement, so that the final receipt records the files as they now
  // stand.
  std::tie(retained, retained_bytes) = auxiliary_file_closure(model, excluded);
  Json done = std::move(ready);
  done["state"] = "protected";
  done["retained_files"] = retained_json(retained);
  // Counts the archive plus the files left beside it: an archive of 1000 bytes and 7 bytes of
  // other files give 1007.
  done["physical_bytes"] = size_of(archive) + retained_bytes;
  done["freed_bytes"] = freed_of(retired);
  done["savings_measured"] = true;
  report_stage(options.stage, "committing");
  // This write is the commit. Until it lands, the receipt on disk says prepared and the next run
  // goes through the resume path.
  write_json_atomic(receipt_path, done);
  finish(options, model);
  return done;
}

// Same sequence as protect_gguf, but the whole source folder is packed and retired as one unit.
// The tree digest therefore takes the place of a single file's hash, and no files are left to list
// as retained.
Json protect_safetensors(const NetworkModel& model, const std::optional<Json>& receipt,
                         const fs::path& receipt_path,
                         const local_executor::ArchivePlanner& planner,
                         const ProtectOptions& options) {
  const std::string label = label_of(model.origin_plan_id);
  const fs::path archive =
      model.entry / ("model" + std::string(zediduradi_mlx_bundle::SAFETENSORS_ARCHIVE_EXTENSION));
  const bool prepared = receipt && *receipt->find("state") == Json("prepared");
  std::string tree;
  // A folder that still exists is verified even under a prepared receipt. The recorded digest
  // stands in just when the folder is gone; with neither, there is nothing to prove an archive
  // against.
  if (is_folder(model.source)) {
    report_stage(options.stage, "verifying");
    tree = verify_network_model_source(model).at("tree_sha256").as_string();
  } else if (prepared) {
    tree = receipt->find("tree_sha256")->as_string();
  } else {
    throw VelloxError("network model source disappeared before protection");
  }

  Json inspection;
  if (base::lstat_path(archive)) {
    inspection = zediduradi_mlx_bundle::inspect_zediduradi_safetensors_bundle(archive);
  } else {
    // Packing needs the folder, so with both folder and archive gone the run cannot go on.
    if (!is_folder(model.source)) {
      throw VelloxError("network model archive is missing during recovery");
    }
    try {
      report_stage(options.stage, "packing");
      zediduradi_mlx_bundle::pack_zediduradi_safetensors_bundle(
          model.source, archive, label, planner,
          {.progress = options.progress, .cancel = options.cancel});
    } catch (const zediduradi_bundle::ZediduradiNotBeneficial&) {
      Json kept = retained_receipt(model, "safetensors", "tensor_codec_not_beneficial");
      write_json_atomic(receipt_path, kept);
      return kept;
    } catch (const errors::FormatError&) {
      Json kept = retained_receipt(model, "safetensors", "tensor_codec_not_beneficial");
      write_json_atomic(receipt_path, kept);
      return kept;
    }
    inspection = zediduradi_mlx_bundle::inspect_zediduradi_safetensors_bundle(archive);
  }
  const Json* members = inspection.find("members");
  const Json* first = members != nullptr && members->is_array() && !members->as_array().empty()
                          ? &members->as_array().front()
                          : nullptr;
  // The raw size must equal the logical size of the entire model, configuration files included,
  // and the first member must carry the tree digest established above.
  if (*inspection.find("codec") != Json(SAFETENSORS_CODEC) ||
      *inspection.find("parent") != Json(label) ||
      !number_equals(inspection.find("raw_family_bytes"), model.logical_bytes) ||
      first == nullptr || first->find("tree_sha256") == nullptr ||
      *first->find("tree_sha256") != Json(tree)) {
    throw IntegrityError("network model archive does not bind its source closure");
  }
  report_stage(options.stage, "verifying");
  const Json verification = zediduradi_mlx_bundle::verify_zediduradi_safetensors_bundle(
      archive, {.progress = options.progress, .cancel = options.cancel});
  if (*verification.find("valid") != Json(true) ||
      *verification.find("restored_sha256") != Json(tree)) {
    throw IntegrityError("network model archive fails semantic verification");
  }
  Json ready = receipt_base(model);
  ready["state"] = "prepared";
  ready["codec"] = SAFETENSORS_CODEC;
  ready["model_format"] = "safetensors";
  ready["tree_sha256"] = tree;
  ready["archive"] = archive_entry(archive);
  ready["verified"] = true;
  // Same order as for GGUF: a durable archive first, then the receipt that names it.
  make_archive_durable(archive);
  write_json_atomic(receipt_path, ready);

  const fs::path receipts = model.entry / RETIREMENTS;
  const std::vector<fs::path> approved = {model.artifacts_root};
  report_stage(options.stage, "retiring");
  (void)mlx_retirement::recover_mlx_retirements(receipts, approved);
  Json retired;
  if (is_folder(model.source)) {
    retired = mlx_retirement::retire_mlx_directory(model.source, archive, label,
                                                   {.expected_tree_sha256 = tree,
                                                    .confirmation_sha256 = tree,
                                                    .approved_roots = approved,
                                                    .receipts_directory = receipts,
                                                    .loaded = false});
  } else {
    // The folder is gone, so a completed journal for the same source, archive, label and digest
    // must show that it was retired.
    auto found = mlx_retirement::find_completed_mlx_retirement(receipts, model.source, archive,
                                                               label, tree, approved);
    if (!found) throw VelloxError("network model retirement cannot resume safely");
    retired = std::move(*found);
  }
  Json done = protected_receipt(model, {.archive = archive,
                                        .tree_sha256 = tree,
                                        .codec = std::string(SAFETENSORS_CODEC),
                                        .model_format = "safetensors",
                                        .freed_bytes = freed_of(retired)});
  report_stage(options.stage, "committing");
  write_json_atomic(receipt_path, done);
  finish(options, model);
  return done;
}

// Only the path is folded, so the suffix must be given in lower case. For model.SafeTensors the
// folded path has 17 characters and the suffix 12, so the comparison starts at index 5. The size
// test keeps shorter paths from underflowing that index.
bool ends_with_folded(const std::string& path, std::string_view suffix) {
  const std::string folded = base::case_fold(path);
  return folded.size() >= suffix.size() &&
         std::string_view(folded).substr(folded.size() - suffix.size()) == suffix;
}

}  // namespace

// The stored receipt decides the route. A protected one is proven again, a retained one is
// returned as it is, and a prepared or absent one leads to the format's own routine, which resumes
// or starts from what is on disk.
Json protect_network_model(const fs::path& model_root, const std::string& origin_plan_id,
                           const local_executor::ArchivePlanner& planner,
                           const ProtectOptions& options) {
  const NetworkModel model = load_network_model_manifest(model_root, origin_plan_id);
  const fs::path receipt_path = model.entry / ARCHIVE_RECEIPT;
  std::optional<Json> receipt = load_network_archive_receipt(model.entry);
  const Json* state = receipt ? receipt->find("state") : nullptr;
  if (state != nullptr && *state == Json("protected")) {
    report_stage(options.stage, "verifying");
    const fs::path archive = model.entry / receipt->at("archive").at("filename").as_string();
    // Reuse rehashes the archive but does not repeat the semantic verification, which already
    // passed before the receipt was written.
    if (Json(file_sha256(archive)) != receipt->at("archive").at("sha256")) {
      throw IntegrityError("protected network model archive changed");
    }
    if (const Json* format = receipt->find("model_format"); format && *format == Json("gguf")) {
      const Json* primary = receipt->find("primary");
      const Json* path =
          primary != nullptr && primary->is_object() ? primary->find("path") : nullptr;
      if (path == nullptr || !path->is_string()) {
        throw VelloxError("protected network GGUF receipt is malformed");
      }
      // A protected GGUF model still has files in its source folder, so their list and the total
      // size must match the receipt too. A SafeTensors model has no such files, and its archive
      // hash is enough.
      const auto [retained, retained_bytes] = auxiliary_file_closure(model, {path->as_string()});
      const Json* physical = receipt->find("physical_bytes");
      if (Json(retained_json(retained)) != *receipt->find("retained_files") ||
          physical == nullptr || !number_equals(physical, size_of(archive) + retained_bytes)) {
        throw IntegrityError("protected network GGUF closure changed");
      }
    }
    (*receipt)["reused"] = true;
    // The reused flag goes to the caller alone; the receipt on disk is not rewritten.
    return std::move(*receipt);
  }
  // Returned without reading the weights or reporting a stage.
  if (state != nullptr && *state == Json("retained")) {
    (*receipt)["reused"] = true;
    return std::move(*receipt);
  }
  std::vector<std::string> ggufs;
  bool safetensors = false;
  for (const ModelFile& file : model.files) {
    if (ends_with_folded(file.path, ".safetensors")) safetensors = true;
    if (ends_with_folded(file.path, ".gguf")) ggufs.push_back(file.path);
  }
  // SafeTensors takes precedence even when GGUF files are present, since that route packs the
  // whole folder, GGUF files included.
  if (safetensors) return protect_safetensors(model, receipt, receipt_path, planner, options);
  // With two or more GGUF files nothing here says which one to pack, so they fall through to a
  // retained receipt.
  if (ggufs.size() == 1) {
    return protect_gguf(model, ggufs.front(), receipt, receipt_path, planner, options);
  }
  report_stage(options.stage, "committing");
  Json kept = retained_receipt(
      model, ggufs.empty() ? "opaque" : "gguf",
      ggufs.size() > 1 ? "gguf_bundle_requires_explicit_selection" : "no_supported_tensor_variant");
  write_json_atomic(receipt_path, kept);
  return kept;
}

}  // namespace vellox::network_model_archive
