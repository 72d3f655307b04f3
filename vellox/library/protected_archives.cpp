/*
 * Turns an archive's file name into a set of callables, then hands the caller that set. The
 * lookups read the name alone and never open the file. Lambdas without captures give each format
 * the same inspect, verify and restore signatures, and every restore adapter passes on just the
 * options its restorer takes. The two builder functions return a fresh table by value, and the
 * larger one starts from the smaller, so both share one fallback.
 */
#include "vellox/library/protected_archives.hpp"

#include <utility>

#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"

namespace vellox::protected_archives {
namespace {

// An empty suffix matches nothing, so a kind with suffix "" can't be chosen by name. The size test
// must precede compare: the unsigned subtraction would wrap for a name shorter than the suffix,
// and compare would throw std::out_of_range. For "a.zediduradi.vellox" (19 characters) and
// ".zediduradi.vellox" (18) the comparison starts at index 1.
bool ends_with(const std::string& name, const std::string& suffix) {
  return !suffix.empty() && name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Takes any suffix, even one already in the table. Growing the vector may move its elements, so
// references from kind_for must not be kept across a call.
void ArchiveKinds::add(ArchiveKind kind) { kinds_.push_back(std::move(kind)); }

// Clearing first keeps at most one fallback; a reference to the earlier one dangles afterwards.
void ArchiveKinds::set_fallback(ArchiveKind kind) {
  fallback_.clear();
  fallback_.push_back(std::move(kind));
}

// Ignores the fallback, so false here does not mean that kind_for will throw.
bool ArchiveKinds::has_suffix_kind(const std::filesystem::path& archive) const {
  const std::string name = archive.filename().string();
  for (const ArchiveKind& kind : kinds_) {
    if (ends_with(name, kind.suffix)) return true;
  }
  return false;
}

// The result points into this table: it must not outlive the table, and calling this on a
// temporary leaves a dangling reference once the full expression ends.
const ArchiveKind& ArchiveKinds::kind_for(const std::filesystem::path& archive) const {
  const std::string name = archive.filename().string();
  const ArchiveKind* best = nullptr;
  for (const ArchiveKind& kind : kinds_) {
    // The strict comparison makes the order of adding matter only for equal suffixes, where the
    // first one added stays. If ".vellox" (7) and ".zediduradi.vellox" (18) were both listed, the
    // longer would win in either order.
    if (ends_with(name, kind.suffix) &&
        (best == nullptr || kind.suffix.size() > best->suffix.size()))
      best = &kind;
  }
  if (best != nullptr) return *best;
  // front() on an empty vector is undefined, hence the test before it.
  if (!fallback_.empty()) return fallback_.front();
  throw errors::VelloxError("protected archive kind is not available: " + archive.string());
}

ArchiveKinds single_file_kinds() {
  ArchiveKinds kinds;
  // The initializers follow the field order of ArchiveKind, as C++ requires, and flags left out
  // stay false. This kind is therefore neither a folder kind nor a budgeted one.
  kinds.add({
      .name = "zediduradi",
      .suffix = std::string(zediduradi_bundle::ARCHIVE_EXTENSION),
      .inspect =
          [](const std::filesystem::path& archive) {
            return zediduradi_bundle::inspect_zediduradi_bundle(archive);
          },
      .verify =
          [](const std::filesystem::path& archive) {
            return zediduradi_bundle::verify_zediduradi_bundle(archive);
          },
      .restore =
          [](const std::filesystem::path& archive, const std::string& label,
             const std::filesystem::path& destination, const std::filesystem::path& trusted_root,
             const RestoreOptions& options) {
            return zediduradi_bundle::restore_zediduradi_bundle(
                archive, label, destination, trusted_root,
                {.progress = options.progress, .cancel = options.cancel});
          },
  });
  // Held apart from the suffix kinds, so a caller looping over kinds() does not meet it. The empty
  // suffix is harmless because nothing is matched against it.
  kinds.set_fallback({
      .name = "gguf-family",
      .suffix = "",
      .versioned_bundles = true,
      .inspect =
          [](const std::filesystem::path& archive) {
            return gguf_family::inspect_gguf_family(archive);
          },
      .verify =
          [](const std::filesystem::path& archive) {
            return gguf_family::verify_gguf_family(archive);
          },
      // The family restorers take no callbacks.
      .restore =
          [](const std::filesystem::path& archive, const std::string& label,
             const std::filesystem::path& destination, const std::filesystem::path&,
             const RestoreOptions& options) {
            // The caller's bundle flag alone picks the restorer; nothing here looks into the
            // archive to check that the member really is a folder.
            return options.bundle ? gguf_family::restore_gguf_bundle(archive, label, destination,
                                                                     options.overwrite)
                                  : gguf_family::restore_gguf_member(archive, label, destination,
                                                                     options.overwrite);
          },
  });
  return kinds;
}

// Extends a copy of the single-file table, so a name matching none of the folder suffixes below
// still resolves just as it does there.
ArchiveKinds model_kinds() {
  ArchiveKinds kinds = single_file_kinds();
  kinds.add({
      .name = "mlx-cross-quant",
      .suffix = std::string(mlx_cross_quant::ARCHIVE_EXTENSION),
      .mlx = true,
      .directory = true,
      .inspection_hashes_archive = true,
      .budgeted = true,
      .inspect =
          [](const std::filesystem::path& archive) {
            return mlx_cross_quant::inspect_mlx_cross_quant(archive);
          },
      .verify =
          [](const std::filesystem::path& archive) {
            return mlx_cross_quant::verify_mlx_cross_quant(archive);
          },
      .restore =
          [](const std::filesystem::path& archive, const std::string& label,
             const std::filesystem::path& destination, const std::filesystem::path&,
             const RestoreOptions& options) {
            // available_bytes has no counterpart in RestoreOptions and is passed empty. The bundle
            // and overwrite options are dropped.
            return mlx_cross_quant::restore_mlx_cross_quant_member(
                archive, label, destination,
                {.budget_bytes = options.budget_bytes,
                 .available_bytes = {},
                 .progress = options.progress,
                 .cancel = options.cancel,
                 .parent_source = options.parent_source});
          },
  });
  kinds.add({
      .name = "zediduradi-mlx",
      .suffix = std::string(zediduradi_mlx_bundle::ARCHIVE_EXTENSION),
      .mlx = true,
      .directory = true,
      .inspect =
          [](const std::filesystem::path& archive) {
            return zediduradi_mlx_bundle::inspect_zediduradi_mlx_bundle(archive);
          },
      .verify =
          [](const std::filesystem::path& archive) {
            return zediduradi_mlx_bundle::verify_zediduradi_mlx_bundle(archive);
          },
      .restore =
          [](const std::filesystem::path& archive, const std::string& label,
             const std::filesystem::path& destination, const std::filesystem::path& trusted_root,
             const RestoreOptions& options) {
            // Unlike the family and cross-quant restorers, this one takes the trusted root as an
            // argument.
            return zediduradi_mlx_bundle::restore_zediduradi_mlx_bundle(
                archive, label, destination, trusted_root,
                {.progress = options.progress, .cancel = options.cancel});
          },
  });
  // Members are folders but not MLX ones, so mlx keeps its default of false although the functions
  // share a namespace with the kind above.
  kinds.add({
      .name = "zediduradi-safetensors",
      .suffix = std::string(zediduradi_mlx_bundle::SAFETENSORS_ARCHIVE_EXTENSION),
      .directory = true,
      .inspect =
          [](const std::filesystem::path& archive) {
            return zediduradi_mlx_bundle::inspect_zediduradi_safetensors_bundle(archive);
          },
      .verify =
          [](const std::filesystem::path& archive) {
            return zediduradi_mlx_bundle::verify_zediduradi_safetensors_bundle(archive);
          },
      .restore =
          [](const std::filesystem::path& archive, const std::string& label,
             const std::filesystem::path& destination, const std::filesystem::path& trusted_root,
             const RestoreOptions& options) {
            return zediduradi_mlx_bundle::restore_zediduradi_safetensors_bundle(
                archive, label, destination, trusted_root,
                {.progress = options.progress, .cancel = options.cancel});
          },
  });
  kinds.add({
      .name = "mlx-family",
      .suffix = std::string(mlx_family::ARCHIVE_EXTENSION),
      .mlx = true,
      .directory = true,
      .inspect =
          [](const std::filesystem::path& archive) {
            return mlx_family::inspect_mlx_family(archive);
          },
      .verify =
          [](const std::filesystem::path& archive) {
            return mlx_family::verify_mlx_family(archive);
          },
      .restore =
          [](const std::filesystem::path& archive, const std::string& label,
             const std::filesystem::path& destination, const std::filesystem::path&,
             const RestoreOptions& options) {
            // A budget or parent folder set by the caller has no effect for this kind.
            return mlx_family::restore_mlx_member(
                archive, label, destination,
                {.progress = options.progress, .cancel = options.cancel});
          },
  });
  return kinds;
}

}  // namespace vellox::protected_archives
