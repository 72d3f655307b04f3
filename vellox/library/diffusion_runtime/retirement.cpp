// Retirement of a protected ComfyUI source as a journalled transaction, the ways its original comes
// back (from staging, kept in place, or rebuilt from the catalog) and the recovery pass that
// settles whatever an interruption left.
#include <algorithm>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/diffusion_runtime/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::exactly;
using detail::integer_or_zero;
using detail::occupied;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// Removes a protected model's original in small steps that are each written to a receipt file, so
// an interrupted run can be undone or completed. The source is renamed to a hidden staging name,
// checked again, and deleted only after the receipt says so. Recovery reads the receipts, looks at
// which of source and staging still exist, and then puts the original back, rebuilds it from the
// catalog or confirms the retirement. Receipts are written ahead of the registry, so after a crash
// the registry is corrected from them. The public entry points hold the manager's lock throughout.
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 8388608;
// A receipt in a state outside this set stops recovery as malformed, so a new state has to be
// added here too.
const std::set<std::string_view> RECEIPT_STATES = {"prepared",  "staged",      "committing",
                                                   "committed", "rolled_back", "restoring",
                                                   "recovered", "restored"};

// Missing members and members of another type both become empty text, so one comparison or
// emptiness check covers them all.
std::string text_or_empty(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

void set(Json& object, std::string_view key, Json value) {
  object.as_object().insert_or_assign(std::string(key), std::move(value));
}

// A hidden sibling of the source keeps the rename within one directory. For "a.safetensors" and
// transaction T the name is ".a.safetensors.vellox-retiring-T". retirement_paths derives it again
// to check a receipt, so the two must agree.
fs::path staging_for(const fs::path& source, std::string_view transaction_id) {
  return source.parent_path() /
         ("." + source.filename().string() + ".vellox-retiring-" + std::string(transaction_id));
}

// The marker differs from the staging one, so a rebuilt copy and the remains of the original can
// stand side by side.
fs::path candidate_for(const fs::path& source, std::string_view transaction_id) {
  return source.parent_path() /
         ("." + source.filename().string() + ".vellox-restoring-" + std::string(transaction_id));
}

// The original takes up disk space again, so the savings recorded by a retirement go back to zero
// with the flag.
void mark_retained(Json& record) {
  set(record, "source_retained", Json(true));
  set(record, "source_physical_bytes_released", Json(std::int64_t{0}));
  set(record, "net_space_saved_bytes", Json(std::int64_t{0}));
}

// A final receipt needs no more work on files. "restored" is enough by itself, "recovered" and
// "rolled_back" also need the proof that the original was verified, and pending cleanup reopens
// any of them. "committed" is not final, so later passes look at it again.
bool is_final(const Json& receipt) {
  const std::string state = text_or_empty(receipt, "state");
  if (exactly(receipt.find("cleanup_pending"), true)) return false;
  return state == "restored" || ((state == "recovered" || state == "rolled_back") &&
                                 exactly(receipt.find("original_verified"), true));
}

// One registration that stops a recovery pass must be findable among many: its error names it,
// keeping its class.
[[noreturn]] void rethrow_naming(const VelloxError& error, const std::string& id) {
  // The derived classes are tested first, since throwing the base class would lose the kind of
  // error that callers catch. Nesting keeps the first error reachable.
  const std::string message = std::string(error.what()) + " (ComfyUI registration " + id + ")";
  if (dynamic_cast<const IntegrityError*>(&error) != nullptr) {
    std::throw_with_nested(IntegrityError(message));
  }
  if (dynamic_cast<const errors::FormatError*>(&error) != nullptr) {
    std::throw_with_nested(errors::FormatError(message));
  }
  std::throw_with_nested(VelloxError(message));
}

}  // namespace

// Checks a receipt against the registry record before its paths are used to rename or delete, and
// returns the resolved source and staging paths.
std::pair<fs::path, fs::path> DiffusionRuntimeManager::retirement_paths(const Json& receipt,
                                                                        const Json& record) const {
  const std::string transaction = text_or_empty(receipt, "transaction_id");
  // The id becomes part of file names. Demanding 32 hex digits keeps separators and dots out of
  // them.
  if (!detail::is_hex(transaction, 32)) {
    throw VelloxError("ComfyUI retirement transaction is malformed");
  }
  const fs::path given_source(text_or_empty(receipt, "source"));
  const fs::path given_staging(text_or_empty(receipt, "staging"));
  const fs::path given_root(text_or_empty(receipt, "category_root"));
  // Links have to be looked for before the paths are resolved below, as resolving would hide them.
  for (const fs::path& path : {given_source, given_staging, given_root}) {
    if (detail::is_symlink(path)) throw VelloxError("ComfyUI retirement recovery found a symlink");
  }
  // The lenient form is needed because source or staging may no longer exist at this point,
  // depending on where the run stopped.
  const fs::path source = base::real_path(given_source);
  const fs::path staging = base::real_path(given_staging);
  const fs::path root = base::real_path(given_root);
  const Json* manifest = record.find("manifest");
  const std::string manifest_sha256 =
      manifest != nullptr && manifest->is_object() ? text_or_empty(*manifest, "sha256") : "";
  // Staging must be exactly the name derived from source and transaction, so a changed receipt
  // cannot direct a deletion elsewhere. The last two conditions refuse a catalog or state
  // directory inside the source, which would vanish along with it.
  const bool escapes = source == root || !detail::within(source, root) ||
                       source != fs::path(text_or_empty(record, "source")) ||
                       root != fs::path(text_or_empty(record, "category_root")) ||
                       staging != staging_for(source, transaction) ||
                       text_or_empty(receipt, "catalog_artifact_id") !=
                           text_or_empty(record, "catalog_artifact_id") ||
                       text_or_empty(receipt, "manifest_sha256") != manifest_sha256 ||
                       detail::within(catalog_, source) || detail::within(root_, source);
  if (escapes) throw VelloxError("ComfyUI retirement recovery escapes its model root");
  return {source, staging};
}

// Checks content against the protection manifest, and for a directory also the tree hash taken
// just before the move. A receipt for a single file holds null there, so the second check is
// skipped.
void DiffusionRuntimeManager::verify_retirement_original(const fs::path& path, const Json& receipt,
                                                         const Json& record) {
  verify_hot_projection(path, record.at("manifest"));
  const Json* recorded = receipt.find("source_manifest");
  if (recorded != nullptr && recorded->is_object() &&
      mlx_runtime::directory_manifest(path).at("tree_sha256") != recorded->at("tree_sha256")) {
    throw IntegrityError("ComfyUI restored tree differs from its original metadata");
  }
}

Json DiffusionRuntimeManager::retire(const std::string& registration_id,
                                     const GuardFactory& retirement_guard) {
  std::lock_guard lock(*lock_);
  Json document = registry();
  // Settles what an earlier attempt at this registration left before starting a new one. The
  // registry is written just when something was settled.
  if (!recover_retirements(document, registration_id).empty()) save(document);
  Json* found = document.at("registrations").find(registration_id);
  if (found == nullptr || !found->is_object() || !exactly(found->find("verified"), true)) {
    throw VelloxError("ComfyUI registration is unavailable");
  }
  Json& record = document.as_object()["registrations"].as_object()[registration_id];
  // An already retired source is reported with its stored figures, without touching a file and
  // without a receipt path.
  if (exactly(record.find("source_retained"), false)) {
    return Json(JsonObject{
        {"registration_id", Json(registration_id)},
        {"retired", Json(true)},
        {"reused", Json(true)},
        {"physical_bytes_released",
         Json(integer_or_zero(record.find("source_physical_bytes_released")))},
        {"net_space_saved_bytes", Json(integer_or_zero(record.find("net_space_saved_bytes")))}});
  }
  // A lease means a projection is in use, and removing the original underneath it would take away
  // the plain copy it could be compared with.
  const Json* leases = record.find("leases");
  if (leases != nullptr && leases->is_object() && leases->as_object().size() > 0) {
    throw VelloxError("cannot retire a leased ComfyUI source");
  }
  if (integer_or_zero(record.find("verified_cold_cycles")) < 2) {
    throw VelloxError("ComfyUI retirement requires two verified cold projection cycles");
  }
  const std::string category = text_or_empty(record, "category");
  // These two categories must also have been loaded by ComfyUI twice. Models of other categories
  // pass on their cold cycles alone.
  if ((category == "checkpoints" || category == "diffusers") &&
      integer_or_zero(record.find("verified_runtime_load_cycles")) < 2) {
    throw VelloxError("ComfyUI retirement requires two verified runtime load cycles");
  }
  for (const char* key : {"projection", "source", "category_root", "catalog_artifact_id"}) {
    if (text_or_empty(record, key).empty())
      throw VelloxError("ComfyUI registration is unavailable");
  }
  if (record.find("manifest") == nullptr || !record.at("manifest").is_object()) {
    throw VelloxError("ComfyUI registration is unavailable");
  }
  if (occupied(fs::path(text_or_empty(record, "projection")))) {
    throw VelloxError("ComfyUI hot projection must be evicted before retirement");
  }
  const fs::path requested_source = detail::expanded(text_or_empty(record, "source"));
  const fs::path requested_root = detail::expanded(text_or_empty(record, "category_root"));
  // Checked before resolving: the resolved path of a link would point at its target, and the
  // rename would then move a file outside the configured place.
  if (detail::is_symlink(requested_source) || detail::is_symlink(requested_root)) {
    throw VelloxError("ComfyUI retirement does not follow symlinks");
  }
  const fs::path source = base::real_path_strict(requested_source);
  const fs::path root = base::real_path_strict(requested_root);
  if (source == root || !detail::within(source, root)) {
    throw VelloxError("ComfyUI retirement escapes its model root");
  }
  // Deleting the source would otherwise delete the archive or the receipts that are meant to
  // outlive it.
  if (detail::within(catalog_, source) || detail::within(root_, source)) {
    throw VelloxError("ComfyUI protection and state must be outside the retired source");
  }
  // A copy: the record gains members below, which may move its storage.
  const Json manifest = record.at("manifest");
  const std::string artifact = text_or_empty(record, "catalog_artifact_id");
  // Both copies are proven before anything moves: the original still equals what was protected,
  // and the catalog still holds a sound artifact.
  verify_hot_projection(source, manifest);
  catalog::catalog_verify(catalog_, artifact);

  if (!base::lstat_path(receipts_).has_value()) {
    base::make_directories(root_);
    base::make_directory_if_missing(receipts_, base::PRIVATE_DIRECTORY_MODE);
  }
  const std::string transaction = detail::uuid4_hex();
  const fs::path staging = staging_for(source, transaction);
  if (occupied(staging)) throw VelloxError("ComfyUI retirement staging already exists");
  const fs::path receipt_path = receipts_ / ("retirement-" + transaction + ".json");
  // Measured now, because the size cannot be read any more once the source is gone.
  const std::int64_t physical = tree_physical_bytes(source);
  const std::optional<base::FileStatus> source_status = base::lstat_path(source);
  // Directories get a fuller manifest in the receipt, which later identifies partial remains of
  // the tree. A single file stores null.
  const Json source_manifest = source_status.has_value() && source_status->is_directory()
                                   ? mlx_runtime::directory_manifest(source)
                                   : Json();
  const std::string now = utc_now();
  Json receipt(JsonObject{{"format", Json(RETIREMENT_FORMAT)},
                          {"version", Json(RETIREMENT_VERSION)},
                          {"transaction_id", Json(transaction)},
                          {"registration_id", Json(registration_id)},
                          {"state", Json("prepared")},
                          {"source", Json(source.string())},
                          {"staging", Json(staging.string())},
                          {"category_root", Json(root.string())},
                          {"catalog_artifact_id", Json(artifact)},
                          {"manifest_sha256", manifest.at("sha256")},
                          {"source_manifest", source_manifest},
                          {"physical_bytes", Json(physical)},
                          {"created_at", Json(now)},
                          {"updated_at", Json(now)}});
  // The receipt must exist before the rename. A crash after the move would otherwise leave a
  // hidden staging entry that recovery knows nothing about.
  write_state_json(receipt_path, receipt);
  set(record, "retirement_receipt", Json(receipt_path.string()));
  save(document);

  // Updates the receipt in memory and on disk together, so the file names the last step reached.
  const auto advance = [&](std::string_view state) {
    set(receipt, "state", Json(state));
    set(receipt, "updated_at", Json(utc_now()));
    write_state_json(receipt_path, receipt);
  };
  bool moved = false;
  bool removed = false;
  try {
    // The guard surrounds the rename alone. The flag is set inside the callback, so an error
    // raised after the move still leads to the rollback below.
    retirement::guarded_rename(retirement_guard, [&] {
      base::rename_no_replace(source, staging);
      moved = true;
    });
    // Makes the rename durable before the receipt claims it.
    fsync_directory(source.parent_path());
    advance("staged");
    // The source could have been written to between the first check and the rename, so the moved
    // copy is verified again, followed by the catalog.
    verify_hot_projection(staging, manifest);
    catalog::catalog_verify(catalog_, artifact);
    // Written before the deletion. From this state on, recovery may read the absence of both
    // source and staging as a finished retirement; in an earlier state it would refuse.
    advance("committing");
    detail::remove_entry(staging);
    removed = true;
    fsync_directory(source.parent_path());
    advance("committed");
  } catch (const std::exception&) {
    // Rolling back makes sense just while the original stands in staging and its old name is free.
    // Once the deletion is complete, recovery confirms the retirement instead.
    if (moved && !removed && occupied(staging) && !occupied(source)) {
      try {
        // A tree that was partly deleted fails here and stays in staging, where recovery can
        // rebuild it from the catalog.
        verify_retirement_original(staging, receipt, record);
        base::rename_no_replace(staging, source);
        fsync_directory(source.parent_path());
        set(receipt, "original_verified", Json(true));
        advance("rolled_back");
      } catch (const VelloxError&) {
        // Left for recovery: the receipt still names where the original stands.
      } catch (const std::system_error&) {
      }
    }
    // The first error reaches the caller even when the rollback worked, as the retirement did not
    // happen.
    throw;
  }
  const std::int64_t added = integer_or_zero(record.find("catalog_physical_bytes_added"));
  // The gain is what the source occupied minus what the catalog grew by, and not below zero: 4096
  // released and 1000 added save 3096, while 4096 and 5000 save 0.
  const std::int64_t saved = std::max<std::int64_t>(physical - added, 0);
  set(record, "source_retained", Json(false));
  set(record, "source_physical_bytes_released", Json(physical));
  set(record, "net_space_saved_bytes", Json(saved));
  set(record, "retired_at", Json(utc_now()));
  set(record, "retirement_receipt", Json(receipt_path.string()));
  // A crash between the committed receipt and this save is harmless to the outcome, since recovery
  // sets the same members from the receipt.
  save(document);
  return Json(JsonObject{{"registration_id", Json(registration_id)},
                         {"retired", Json(true)},
                         {"reused", Json(false)},
                         {"physical_bytes_released", Json(physical)},
                         {"archive_physical_bytes_added", Json(added)},
                         {"net_space_saved_bytes", Json(saved)},
                         {"receipt", Json(receipt_path.string())}});
}

// Rebuilds the original from its catalog artifact in a private workspace and renames it into place
// once it matches the manifest. The destination must be free.
void DiffusionRuntimeManager::restore_catalog_original(const Json& record,
                                                       const fs::path& destination) const {
  // Placed beside the destination, so the final rename stays within one directory tree; the random
  // part keeps attempts apart.
  const fs::path workspace =
      destination.parent_path() /
      ("." + destination.filename().string() + "." + base::random_hex(8) + ".rolling-back");
  base::make_directory(workspace, base::PRIVATE_DIRECTORY_MODE);
  try {
    const fs::path closure = workspace / "closure.vellox";
    // Dependencies are exported too, because the archive is restored from this one file without
    // going back to the catalog.
    catalog::catalog_export(catalog_, text_or_empty(record, "catalog_artifact_id"), closure,
                            {.include_dependencies = true});
    runtime_restore::restore_archive(closure, workspace / "restored");
    const Json& manifest = record.at("manifest");
    const fs::path rebuilt = workspace / "restored" / manifest.at("root_name").as_string();
    verify_hot_projection(rebuilt, manifest);
    // The rebuild can take long enough for something to appear at the destination, so it is looked
    // at again.
    if (occupied(destination)) {
      throw VelloxError("ComfyUI restore destination appeared during reconstruction");
    }
    base::rename_no_replace(rebuilt, destination);
    fsync_directory(destination.parent_path());
  } catch (...) {
    // Covers exceptions of every kind, so a failed rebuild does not leave a second copy of the
    // model on disk.
    detail::remove_quietly(workspace);
    throw;
  }
  detail::remove_quietly(workspace);
}

// Brings the verified original back to its source path, whatever remains of it, and closes the
// receipt with the given state. Returns true when the source was already intact and false when it
// had to be rebuilt. The record changes in memory, so the caller has to save the registry.
bool DiffusionRuntimeManager::restore_retirement_source(const fs::path& receipt_path, Json& receipt,
                                                        Json& record,
                                                        std::string_view state) const {
  const auto [source, staging] = retirement_paths(receipt, record);
  const fs::path candidate = candidate_for(source, receipt.at("transaction_id").as_string());
  if (detail::is_symlink(candidate)) {
    throw VelloxError("ComfyUI retirement restoration is a symlink");
  }
  const std::string current = text_or_empty(receipt, "state");
  // Both existing is expected once a restore has begun, since the steps below can leave a source
  // beside old remains. In other states nothing tells which one counts.
  if (occupied(source) && occupied(staging) && current != "restoring" && current != "recovered" &&
      current != "restored") {
    throw VelloxError("ComfyUI retirement recovery found source and staging");
  }
  // A remnant is moved aside or deleted only once it is proven to be a piece of the original.
  const auto remnant_check = [&](const fs::path& remnant, const fs::path& reference) {
    const std::optional<base::FileStatus> status = base::lstat_path(reference);
    // Directory remains are checked as a remnant of the reference tree, while a file has to match
    // the manifest completely.
    if (status.has_value() && status->is_directory()) {
      mlx_runtime::verify_directory_remnant(remnant, mlx_runtime::directory_manifest(reference));
    } else {
      verify_hot_projection(remnant, record.at("manifest"));
    }
  };
  bool reused = false;
  if (occupied(source)) {
    try {
      // A damaged source is not an error here; it just means the rebuild below is needed.
      verify_retirement_original(source, receipt, record);
      reused = true;
    } catch (const VelloxError&) {
      reused = false;
    }
  }
  if (!reused) {
    catalog::catalog_verify(catalog_, text_or_empty(record, "catalog_artifact_id"));
    const Json* source_manifest = receipt.find("source_manifest");
    if (source_manifest != nullptr && source_manifest->is_object()) {
      // Foreign content in either place is found before the receipt changes and before the costly
      // rebuild.
      for (const fs::path& path : {source, staging}) {
        if (occupied(path)) mlx_runtime::verify_directory_remnant(path, *source_manifest);
      }
    }
    // A candidate is accepted just when the receipt says an earlier restore was under way;
    // otherwise its origin is unknown.
    if (occupied(candidate) && text_or_empty(receipt, "state") != "restoring") {
      throw VelloxError("ComfyUI restoration candidate already exists");
    }
    set(receipt, "state", Json("restoring"));
    set(receipt, "updated_at", Json(utc_now()));
    write_state_json(receipt_path, receipt);
    // A candidate left by an interrupted restore is kept and goes through the same verification as
    // a new one.
    if (!occupied(candidate)) restore_catalog_original(record, candidate);
    verify_retirement_original(candidate, receipt, record);
    for (const fs::path& path : {source, staging}) {
      if (occupied(path)) remnant_check(path, candidate);
    }
    // The incomplete source moves to staging to free its name, as the renames here do not replace.
    // If staging is taken as well, there is nowhere to put it.
    if (occupied(source)) {
      if (occupied(staging)) throw VelloxError("ComfyUI recovery has two incomplete originals");
      base::rename_no_replace(source, staging);
      fsync_directory(source.parent_path());
    }
    base::rename_no_replace(candidate, source);
    fsync_directory(source.parent_path());
  }
  // Checked at its final place on both ways through, before any remains are deleted.
  verify_retirement_original(source, receipt, record);
  for (const fs::path& path : {staging, candidate}) {
    if (occupied(path)) remnant_check(path, source);
  }
  set(receipt, "state", Json(state));
  set(receipt, "original_verified", Json(true));
  set(receipt, "cleanup_pending", Json(occupied(staging) || occupied(candidate)));
  set(receipt, "updated_at", Json(utc_now()));
  // Written before the deletions with the cleanup marked as pending, so a crash during them leads
  // recovery back here instead of treating the receipt as final.
  write_state_json(receipt_path, receipt);
  detail::remove_entry(staging);
  detail::remove_entry(candidate);
  fsync_directory(source.parent_path());
  set(receipt, "cleanup_pending", Json(false));
  write_state_json(receipt_path, receipt);
  mark_retained(record);
  return reused;
}

// Goes through the receipts, of one registration or of the whole folder, and returns the actions
// taken. Receipts are updated on disk, while the registry is changed in memory for the caller to
// save. No receipts folder means nothing was ever started.
JsonArray DiffusionRuntimeManager::recover_retirements(
    Json& registry, const std::optional<std::string>& registration_id) const {
  JsonArray actions;
  const std::optional<base::FileStatus> folder = base::lstat_path(receipts_);
  if (!folder.has_value()) return actions;
  if (folder->is_symlink() || !folder->is_directory()) {
    throw VelloxError("ComfyUI retirement receipts are unsafe");
  }
  std::vector<std::string> names;
  for (const std::string& name : base::list_directory(receipts_)) {
    if (name.starts_with("retirement-") && name.ends_with(".json")) names.push_back(name);
  }
  // Directory order is arbitrary; sorting makes repeated passes work and fail in the same
  // sequence.
  std::sort(names.begin(), names.end());
  Json& registrations = registry.as_object()["registrations"];
  for (const std::string& name : names) {
    const fs::path receipt_path = receipts_ / name;
    Json receipt = read_json(receipt_path, MAX_RECEIPT_BYTES);
    const Json* owner = receipt.find("registration_id");
    // Receipts of other registrations are passed over before validation, so a malformed one does
    // not block the retirement of an unrelated model.
    if (registration_id.has_value() &&
        (owner == nullptr || !owner->is_string() || owner->as_string() != *registration_id)) {
      continue;
    }
    const Json* format = receipt.find("format");
    const Json* version = receipt.find("version");
    const Json* state = receipt.find("state");
    if (format == nullptr || !format->is_string() ||
        format->as_string_view() != RETIREMENT_FORMAT || version == nullptr ||
        !version->is_integer() ||
        version->to_int64() != std::optional<std::int64_t>(RETIREMENT_VERSION) ||
        owner == nullptr || !owner->is_string() || state == nullptr || !state->is_string() ||
        !RECEIPT_STATES.contains(state->as_string_view())) {
      throw VelloxError("ComfyUI retirement receipt is malformed");
    }
    const std::string id = owner->as_string();
    Json* record = registrations.find(id);
    if (is_final(receipt)) {
      // Handles a crash after the receipt was closed but before the registry was saved. The path
      // comparison keeps an old receipt from overriding a later retirement of the same model.
      if (record != nullptr && record->is_object() &&
          text_or_empty(*record, "retirement_receipt") == receipt_path.string() &&
          !exactly(record->find("source_retained"), true)) {
        verify_retirement_original(fs::path(text_or_empty(*record, "source")), receipt, *record);
        mark_retained(*record);
        actions.push_back(Json(
            JsonObject{{"registration_id", Json(id)}, {"action", Json("confirmed-restored")}}));
      }
      continue;
    }
    // Without a record there is no manifest to verify against, so an unfinished receipt stops the
    // pass rather than guessing.
    if (record == nullptr || !record->is_object()) {
      throw VelloxError("ComfyUI retirement registration is unavailable");
    }
    // A failure here names the registration: one bad retirement must be findable among many.
    try {
      const auto [source, staging] = retirement_paths(receipt, *record);
      const std::string current = state->as_string();
      std::string action;
      const auto retained = [&] {
        mark_retained(*record);
        set(*record, "retirement_receipt", Json(receipt_path.string()));
      };
      // An interrupted restore is carried on first, before the plain cases, because it may rightly
      // have both source and staging on disk.
      if (current == "restoring" || exactly(receipt.find("cleanup_pending"), true)) {
        restore_retirement_source(receipt_path, receipt, *record, "recovered");
        action = "restored-source";
      } else if (occupied(source) && occupied(staging)) {
        throw VelloxError("ComfyUI retirement recovery found source and staging");
      } else if (occupied(staging)) {
        // With staging alone on disk, an intact original is renamed back even if the receipt had
        // reached "committing". A damaged one is rebuilt from the catalog.
        bool intact = true;
        try {
          verify_retirement_original(staging, receipt, *record);
        } catch (const VelloxError&) {
          intact = false;
        }
        if (intact) {
          base::rename_no_replace(staging, source);
          fsync_directory(source.parent_path());
          set(receipt, "state", Json("recovered"));
          set(receipt, "original_verified", Json(true));
        } else {
          restore_retirement_source(receipt_path, receipt, *record, "recovered");
        }
        retained();
        action = "restored-source";
      } else if (occupied(source)) {
        // The source was not moved, or is already back. It is verified in place and rebuilt if it
        // fails.
        restore_retirement_source(receipt_path, receipt, *record, "recovered");
        retained();
        action = "restored-source";
      } else if (current == "committing" || current == "committed") {
        // Neither copy is left and the deletion had been announced, so the retirement counts as
        // done, provided the catalog artifact verifies. As "committed" is not final, later passes
        // repeat this check.
        catalog::catalog_verify(catalog_, text_or_empty(*record, "catalog_artifact_id"));
        const std::int64_t physical = integer_or_zero(receipt.find("physical_bytes"));
        const std::int64_t added = integer_or_zero(record->find("catalog_physical_bytes_added"));
        set(*record, "source_retained", Json(false));
        set(*record, "source_physical_bytes_released", Json(physical));
        set(*record, "net_space_saved_bytes", Json(std::max<std::int64_t>(physical - added, 0)));
        set(*record, "retirement_receipt", Json(receipt_path.string()));
        set(receipt, "state", Json("committed"));
        action = "confirmed-retired";
      } else {
        // Both copies are missing although no deletion had been announced, so nothing on disk
        // explains the loss.
        throw VelloxError("ComfyUI retirement recovery cannot resolve state");
      }
      set(receipt, "updated_at", Json(utc_now()));
      write_state_json(receipt_path, receipt);
      actions.push_back(Json(JsonObject{{"registration_id", Json(id)}, {"action", Json(action)}}));
    } catch (const VelloxError& error) {
      rethrow_naming(error, id);
    }
  }
  return actions;
}

// Settles interrupted retirements first, then verifies the registrations one by one, clears
// abandoned acquire directories and brings lease and state members in line with the disk.
Json DiffusionRuntimeManager::recover() {
  std::lock_guard lock(*lock_);
  Json document = registry();
  JsonArray actions = recover_retirements(document);
  std::int64_t removed_staging = 0;
  std::int64_t repairs = 0;
  for (auto member : document.as_object()["registrations"].as_object()) {
    Json& record = member.value;
    if (!record.is_object()) throw VelloxError("ComfyUI runtime registry is malformed");
    const std::string id(member.key);
    try {
      catalog::catalog_verify(catalog_, text_or_empty(record, "catalog_artifact_id"));
      const fs::path projection(text_or_empty(record, "projection"));
      const fs::path parent = projection.parent_path();
      // Acquire directories sit beside the projection and are named after it, such as
      // ".a.safetensors.x.acquiring".
      const std::string prefix = "." + projection.filename().string() + ".";
      if (base::lstat_path(parent).has_value()) {
        std::vector<std::string> names = base::list_directory(parent);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          // Prefix and suffix can share a dot, so the length is tested as well. For
          // "a.safetensors" the prefix has 15 characters and the suffix 10;
          // ".a.safetensors.acquiring" has 24, matches both, and is skipped because nothing stands
          // between them.
          if (!name.starts_with(prefix) || !name.ends_with(".acquiring") ||
              name.size() <= prefix.size() + std::string_view(".acquiring").size() - 1) {
            continue;
          }
          const std::optional<base::FileStatus> status = base::lstat_path(parent / name);
          // Just a real directory is deleted. A link or a file under such a name stops the pass.
          if (!status.has_value() || status->is_symlink() || !status->is_directory()) {
            throw VelloxError("ComfyUI recovery staging is unsafe");
          }
          base::remove_tree(parent / name);
          ++removed_staging;
        }
      }
      Json* leases = record.find("leases");
      const bool leased = leases != nullptr && leases->is_object() && leases->size() > 0;
      std::string desired;
      // The file on disk decides the state: a projection must match the manifest and is then
      // leased or evictable, depending on its leases.
      if (occupied(projection)) {
        verify_hot_projection(projection, record.at("manifest"));
        desired = leased ? "leased" : "evictable";
      } else {
        // A lease without a projection refers to nothing, so it is dropped. That counts as one
        // repair, and a wrong state below as another.
        if (leased) {
          set(record, "leases", Json::object());
          ++repairs;
        }
        desired = "cold";
      }
      if (text_or_empty(record, "projection_state") != desired) {
        set(record, "projection_state", Json(desired));
        ++repairs;
      }
    } catch (const VelloxError& error) {
      rethrow_naming(error, id);
    }
  }
  // Saved once at the end. If a registration fails before this, receipts already closed are
  // matched with the registry in the next pass.
  save(document);
  return Json(JsonObject{{"verified", Json(true)},
                         {"removed_staging", Json(removed_staging)},
                         {"repaired_registrations", Json(repairs)},
                         {"recovered_retirements", Json(std::move(actions))}});
}

}  // namespace vellox::diffusion_runtime
