// Rolling a ComfyUI retirement back in resumable phases: the projection removed, the original put
// back (through its receipt, kept in place, or rebuilt from the catalog), then the protection kept
// or taken away down to the catalog objects only this artifact used.
#include <sys/stat.h>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/diffusion_runtime/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::exactly;
using detail::occupied;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// 8388608 is 8 * 1024 * 1024 bytes. It is the limit handed to read_json for a retirement receipt.
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 8388608;
// These are the only phase names a checkpoint may carry, and one with any other name is rejected
// as malformed. The work runs in the order listed. Without removal of protection, a run goes from
// removing_reference straight to complete.
const std::set<std::string_view> PHASES = {
    "restoring",         "removing_reference", "removing_registration",
    "removing_artifact", "removing_objects",   "complete"};
// These registration fields must be the same in the live record and in the checkpoint's copy.
// Fields left out may change between attempts: leases is checked separately, and projection_state
// or rolled_back_at is written by the rollback itself, so comparing them would stop a resume after
// that write.
constexpr std::array<std::string_view, 14> IMMUTABLE = {"id",
                                                        "source_key",
                                                        "source",
                                                        "category",
                                                        "category_root",
                                                        "runtime_name",
                                                        "format",
                                                        "catalog_artifact_id",
                                                        "catalog_reference",
                                                        "catalog_reference_revision",
                                                        "manifest",
                                                        "projection",
                                                        "protected_at",
                                                        "retirement_receipt"};

// A missing key, a non-string value and a non-object all collapse to an empty string. Callers that
// need a real value therefore have to compare the result or test it for emptiness.
std::string text_or_empty(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

Json field_or_null(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  return value == nullptr ? Json() : *value;
}

void set(Json& object, std::string_view key, Json value) {
  object.as_object().insert_or_assign(std::string(key), std::move(value));
}

// A field absent on both sides counts as equal, and so does one that is absent here and null
// there, because both read as null.
bool immutable_equal(const Json& live, const Json& recorded) {
  for (std::string_view key : IMMUTABLE) {
    if (field_or_null(live, key) != field_or_null(recorded, key)) return false;
  }
  return true;
}

// Only a non-empty object counts as leased. A missing, empty or differently typed leases value
// means no lease.
bool has_leases(const Json& record) {
  const Json* leases = record.is_object() ? record.find("leases") : nullptr;
  return leases != nullptr && leases->is_object() && leases->size() > 0;
}

// Builds the path up one component at a time and tests each prefix, the last one included. For
// /a/b/c it looks at /, /a, /a/b and /a/b/c, so a link in the middle is found even when the final
// entry is an ordinary one.
bool any_link_on_the_way(const fs::path& path) {
  fs::path walked;
  for (const fs::path& part : path) {
    walked /= part;
    if (detail::is_symlink(walked)) return true;
  }
  return false;
}

bool ancestor_is_link(const fs::path& path) { return any_link_on_the_way(path.parent_path()); }

}  // namespace

// Captures what the restored original looks like, as a content manifest plus permission bits, so a
// later phase or a resumed run can compare for equality. The status comes from lstat, so a symlink
// at the source itself is refused rather than followed. The mask 07777 drops the file type and
// keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644.
Json DiffusionRuntimeManager::rollback_source_witness(const fs::path& source) {
  const std::optional<base::FileStatus> status = base::lstat_path(source);
  if (!status.has_value() || status->is_symlink()) {
    throw IntegrityError("ComfyUI rollback original is unavailable");
  }
  const Json content = status->is_directory() ? mlx_runtime::directory_manifest(source)
                                              : model_source_manifest(source);
  return Json(JsonObject{{"content", content},
                         {"mode", Json(static_cast<std::int64_t>(status->mode & 07777))}});
}

// Runs the rollback as a chain of phases under the manager's lock. Without a checkpoint it first
// snapshots everything it will later compare against; with one it resumes at the recorded phase.
// Each block tests the phase and moves it on when done, so one call falls through all remaining
// phases. The caller has to store what record_checkpoint receives and pass the latest one back
// after an interruption, with the same remove_protection value.
Json DiffusionRuntimeManager::rollback_retirement(
    const std::string& registration_id, bool remove_protection,
    const std::optional<Json>& given_checkpoint,
    const std::function<void(const Json&)>& record_checkpoint) {
  std::lock_guard lock(*lock_);
  Json document = registry();
  // Points into document, so document must stay unmodified while live is still in use. The
  // registration removal further down works on a fresh copy of the registry instead.
  const Json* live = document.at("registrations").find(registration_id);
  const auto record_state = [&](const Json& checkpoint) {
    if (record_checkpoint) record_checkpoint(checkpoint);
  };
  Json checkpoint;
  if (!given_checkpoint.has_value()) {
    if (live == nullptr || !live->is_object() || !exactly(live->find("verified"), true)) {
      throw VelloxError("ComfyUI rollback registration is unavailable");
    }
    const std::string artifact_id = text_or_empty(*live, "catalog_artifact_id");
    catalog::catalog_verify(catalog_, artifact_id);
    const fs::path catalog_root = catalog::catalog_root(catalog_);
    const catalog::Records records = catalog::detail::records(catalog_root);
    const Json* artifact = records.find(artifact_id);
    if (artifact == nullptr) throw VelloxError("ComfyUI rollback registration is unavailable");
    // The closure holds just this artifact, so the ids gathered are the ones reachable from it and
    // not from the whole catalog.
    catalog::Records closure;
    closure.insert_or_assign(artifact_id, *artifact);
    JsonObject objects;
    std::vector<std::string> ids;
    for (const std::string& id : lifecycle::detail::reachable_object_ids(catalog_root, closure)) {
      ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      objects.insert_or_assign(
          id, mlx_runtime::directory_manifest(catalog::detail::object_dir(catalog_root, id)));
    }
    const fs::path projection(text_or_empty(*live, "projection"));
    // Stays null when the projection is absent or is not a directory. The restoring phase reads
    // that null as the signal to use verify_hot_projection instead of the directory manifest.
    Json witness;
    if (occupied(projection)) {
      verify_hot_projection(projection, live->at("manifest"));
      const std::optional<base::FileStatus> status = base::lstat_path(projection);
      if (status.has_value() && status->is_directory()) {
        witness = mlx_runtime::directory_manifest(projection);
      }
    }
    const std::string reference = text_or_empty(*live, "catalog_reference");
    const Json lookup = catalog::catalog_ref_lookup(catalog_, reference);
    // Recorded only when protection is to be removed and the reference exists. Otherwise it stays
    // null, since no deletion will need it.
    Json reference_identity;
    if (remove_protection && exactly(lookup.find("found"), true)) {
      reference_identity = catalog::detail::ref_file_identity(catalog_root, reference);
    }
    checkpoint = Json(
        JsonObject{{"version", Json(std::int64_t{1})},
                   {"phase", Json("restoring")},
                   {"identity", Json(JsonObject{{"registration_id", Json(registration_id)},
                                                {"remove_protection", Json(remove_protection)},
                                                {"catalog", Json(catalog_.string())},
                                                {"state_root", Json(state_root_.string())},
                                                {"record", *live},
                                                {"artifact", *artifact},
                                                {"reference", lookup},
                                                {"reference_file_identity", reference_identity},
                                                {"objects", Json(std::move(objects))},
                                                {"projection_witness", witness}})}});
    // The snapshot is handed out before anything on disk is changed, so an interruption from here
    // on can be resumed against the original state.
    record_state(checkpoint);
  } else {
    checkpoint = *given_checkpoint;
  }
  const Json* version = checkpoint.is_object() ? checkpoint.find("version") : nullptr;
  const Json* phase_value = checkpoint.is_object() ? checkpoint.find("phase") : nullptr;
  const Json* identity_ptr = checkpoint.is_object() ? checkpoint.find("identity") : nullptr;
  // New and resumed checkpoints both pass through this test. It ties the checkpoint to one
  // registration, catalog, state root and remove_protection choice, so a rollback begun with
  // protection kept cannot be continued as one that removes it.
  if (version == nullptr || !version->is_integer() ||
      version->to_int64() != std::optional<std::int64_t>(1) || phase_value == nullptr ||
      !phase_value->is_string() || !PHASES.contains(phase_value->as_string_view()) ||
      identity_ptr == nullptr || !identity_ptr->is_object() ||
      text_or_empty(*identity_ptr, "registration_id") != registration_id ||
      !exactly(identity_ptr->find("remove_protection"), remove_protection) ||
      text_or_empty(*identity_ptr, "catalog") != catalog_.string() ||
      text_or_empty(*identity_ptr, "state_root") != state_root_.string()) {
    throw VelloxError("ComfyUI rollback checkpoint is malformed");
  }
  // A copy: the checkpoint is rewritten phase by phase below.
  const Json identity_copy = *identity_ptr;
  const Json* identity = &identity_copy;
  std::string phase = phase_value->as_string();
  // The pointer leads into checkpoint, which is about to be rewritten. The phase now lives in its
  // own string.
  phase_value = nullptr;
  const Json record = field_or_null(*identity, "record");
  if (!record.is_object() || !exactly(record.find("verified"), true)) {
    throw VelloxError("ComfyUI rollback registration is unavailable");
  }
  // The registration id must equal the SHA-256 of the canonical JSON of runtime, source_key and
  // artifact_id. Recomputing it shows that the recorded source key and artifact belong to this id.
  const std::string derived = format::sha256_bytes(format::canonical_json(
      Json(JsonObject{{"runtime", Json("comfyui")},
                      {"source_key", field_or_null(record, "source_key")},
                      {"artifact_id", field_or_null(record, "catalog_artifact_id")}})));
  if (derived != registration_id || text_or_empty(record, "id") != registration_id) {
    throw VelloxError("ComfyUI rollback registration binding changed");
  }
  if (live != nullptr && !immutable_equal(*live, record)) {
    throw VelloxError("ComfyUI rollback registration identity changed");
  }
  // A missing registration is acceptable only when protection is being removed and the phase is
  // removing_registration or later. That phase itself has to be allowed, because a run can stop
  // after saving the registry but before recording the next phase.
  if (live == nullptr &&
      (!remove_protection || phase == "restoring" || phase == "removing_reference")) {
    throw VelloxError("ComfyUI rollback registration removal was not admitted");
  }
  // Both copies are checked, since a lease may have been taken after the checkpoint was recorded.
  if (has_leases(record) || (live != nullptr && has_leases(*live))) {
    throw VelloxError("cannot roll back a leased ComfyUI model");
  }
  const fs::path projection(text_or_empty(record, "projection"));
  if (any_link_on_the_way(projection)) {
    throw VelloxError("ComfyUI rollback projection follows a symlink");
  }
  const Json& manifest = record.at("manifest");
  const std::string artifact_id = text_or_empty(record, "catalog_artifact_id");
  // Call this only after a phase's work is finished. It updates the checkpoint, the local phase
  // and the caller's stored copy together. An interruption before the call repeats the phase, so
  // each phase has to cope with finding its work already done.
  const auto next = [&](std::string_view to) {
    set(checkpoint, "phase", Json(to));
    phase = std::string(to);
    record_state(checkpoint);
  };

  // An empty projection path means an earlier attempt already removed it, and the step is skipped.
  // Otherwise the contents are verified before deletion, so that unrelated files placed there are
  // not removed. The parent directory is synced before the original is put back.
  if (phase == "restoring" && occupied(projection)) {
    const Json witness = field_or_null(*identity, "projection_witness");
    if (!witness.is_null()) {
      mlx_runtime::verify_directory_remnant(projection, witness);
    } else {
      verify_hot_projection(projection, manifest);
    }
    detail::remove_entry(projection);
    fsync_directory(projection.parent_path());
  }

  const fs::path requested_source = detail::expanded(text_or_empty(record, "source"));
  const fs::path requested_root = detail::expanded(text_or_empty(record, "category_root"));
  if (detail::is_symlink(requested_source) || detail::is_symlink(requested_root)) {
    throw VelloxError("ComfyUI rollback does not follow symlinks");
  }
  // The resolved paths must equal the requested ones, and the source must lie strictly below the
  // root. If the requested source were /models/a/../b, it would resolve to /models/b, differ from
  // the request and be refused. These tests run in every phase, also on resume.
  const fs::path source = base::real_path(fs::absolute(requested_source));
  const fs::path root = base::real_path_strict(requested_root);
  if (source != requested_source || root != requested_root || ancestor_is_link(requested_source) ||
      ancestor_is_link(requested_root) || source == root || !detail::within(source, root)) {
    throw VelloxError("ComfyUI rollback escapes its model root");
  }

  if (phase == "restoring") {
    // Repeated here because a resumed run skips the verification done while taking the snapshot.
    catalog::catalog_verify(catalog_, artifact_id);
    bool reused = false;
    const std::string receipt_text = text_or_empty(record, "retirement_receipt");
    if (!receipt_text.empty()) {
      const fs::path receipt_path = detail::expanded(receipt_text);
      // The receipt must not be a link, and its resolved parent must be exactly receipts_, so a
      // receipt in a subdirectory is refused as well.
      if (detail::is_symlink(receipt_path) ||
          base::real_path(receipt_path.parent_path()) != receipts_) {
        throw VelloxError("ComfyUI rollback receipt is unsafe");
      }
      Json receipt = read_json(receipt_path, MAX_RECEIPT_BYTES);
      if (text_or_empty(receipt, "format") != RETIREMENT_FORMAT ||
          field_or_null(receipt, "version") != Json(RETIREMENT_VERSION) ||
          text_or_empty(receipt, "registration_id") != registration_id) {
        throw VelloxError("ComfyUI rollback receipt is malformed");
      }
      // A separate copy goes into the call, so record keeps its recorded values for the
      // comparisons that follow.
      Json restored_record = record;
      reused = restore_retirement_source(receipt_path, receipt, restored_record, "restored");
      set(receipt, "rollback_action", Json("restored-source"));
      write_state_json(receipt_path, receipt);
    } else {
      // Without a receipt, an original already in place is kept and only a missing one is rebuilt
      // from the catalog. The manifest check then covers both cases.
      reused = occupied(source);
      if (!reused) restore_catalog_original(record, source);
      verify_hot_projection(source, manifest);
    }
    set(checkpoint, "source_witness", rollback_source_witness(source));
    set(checkpoint, "result",
        Json(JsonObject{{"registration_id", Json(registration_id)},
                        {"source", Json(source.string())},
                        {"restored", Json(true)},
                        {"reused", Json(reused)},
                        {"protection_removed", Json(false)},
                        {"manifest_sha256", field_or_null(manifest, "sha256")}}));
    // The source witness and the preliminary result are already in the checkpoint, so they reach
    // the caller together with the phase change. Later phases depend on both.
    next("removing_reference");
  }

  // Checked on each run, including one that resumes after restoring. Protection is not taken away,
  // and a finished result is not returned, unless the original still matches what was recorded.
  const Json* witness = checkpoint.find("source_witness");
  if (witness == nullptr || rollback_source_witness(source) != *witness) {
    throw IntegrityError("ComfyUI rollback restored source has changed");
  }

  if (phase == "complete") {
    const bool present = document.at("registrations").find(registration_id) != nullptr;
    // The registration must be gone if protection was removed and present if it was kept. Equal
    // values are therefore the wrong state: present with removal requested, or absent with
    // protection kept.
    if (present == remove_protection) {
      throw VelloxError("ComfyUI rollback registration presence changed");
    }
    return checkpoint.at("result");
  }

  if (remove_protection) {
    const Json expected = field_or_null(*identity, "reference");
    // Removal needs a reference that was found at snapshot time and pointed to this artifact.
    if (!exactly(expected.find("found"), true) ||
        text_or_empty(expected, "artifact_id") != artifact_id) {
      throw VelloxError("ComfyUI rollback reference has no bound identity");
    }
    const std::string reference = text_or_empty(record, "catalog_reference");
    const Json current = catalog::catalog_ref_lookup(catalog_, reference);
    const bool found = exactly(current.find("found"), true);
    // A reference that is already gone is accepted, as an earlier attempt may have deleted it
    // before recording the phase. One that exists must still have the recorded artifact and
    // revision.
    if (found && (field_or_null(current, "artifact_id") != field_or_null(expected, "artifact_id") ||
                  field_or_null(current, "revision") != field_or_null(expected, "revision"))) {
      throw VelloxError("ComfyUI rollback reference changed");
    }
    if (phase == "removing_reference") {
      if (found) {
        const Json file_identity = field_or_null(*identity, "reference_file_identity");
        catalog::catalog_ref_delete(
            catalog_, reference, text_or_empty(expected, "revision"),
            file_identity.is_null() ? std::nullopt : std::optional<Json>(file_identity));
      }
      // Once this is recorded, the reference has to stay absent. Finding it in any later phase
      // stops the rollback.
      next("removing_registration");
    } else if (found) {
      throw VelloxError("ComfyUI rollback reference reappeared");
    }
    if (phase == "removing_registration") {
      // The registry is read again just before the change. An entry that is already missing
      // passes, which lets an interrupted removal be repeated; one that has gained leases or
      // changed identity does not.
      Json fresh = registry();
      const Json* entry = fresh.at("registrations").find(registration_id);
      if (entry != nullptr && (has_leases(*entry) || !immutable_equal(*entry, record))) {
        throw VelloxError("ComfyUI rollback registration changed before removal");
      }
      fresh.as_object()["registrations"].as_object().erase(registration_id);
      save(fresh);
      next("removing_artifact");
    }
    if (phase == "removing_artifact") {
      const fs::path catalog_root = catalog::catalog_root(catalog_);
      const catalog::Records records = catalog::detail::records(catalog_root);
      bool retained = false;
      // If the artifact record is already gone, the block is skipped and retained stays false, as
      // after a removal whose phase change was not recorded.
      if (const Json* artifact = records.find(artifact_id); artifact != nullptr) {
        if (*artifact != field_or_null(*identity, "artifact")) {
          throw IntegrityError("ComfyUI rollback artifact identity changed");
        }
        const std::string id = text_or_empty(*artifact, "id");
        // Another artifact that names this one as its base_artifact keeps it in the catalog.
        for (const auto& member : records) {
          const Json relationships = field_or_null(member.value, "relationships");
          if (text_or_empty(relationships, "base_artifact") == id) retained = true;
        }
        if (!retained) {
          // The first call's answer is read for blocking references, and the second call follows
          // only when that list is absent or empty.
          const Json plan = lifecycle::catalog_remove(catalog_, id);
          const Json* blocking = plan.find("blocking_references");
          retained = blocking != nullptr && blocking->is_array() && blocking->size() > 0;
          if (!retained) lifecycle::catalog_remove(catalog_, id, false, true);
        }
      }
      set(checkpoint, "artifact_retained", Json(retained));
      // The retained flag is stored before the phase moves on, so a resumed run can still report
      // it.
      next("removing_objects");
    }
    if (phase == "removing_objects") {
      // Uses the object ids and manifests from the snapshot, because the artifact record they were
      // derived from may be gone by now.
      lifecycle::catalog_gc(catalog_, true, field_or_null(*identity, "objects"));
    }
  } else if (phase == "removing_reference") {
    // Protection is kept, so no reference is removed despite the phase name. The record goes back
    // as cold with no space saved, because the original is on disk again. Repeating this after an
    // interruption only renews rolled_back_at.
    Json kept = record;
    set(kept, "source_retained", Json(true));
    set(kept, "source_physical_bytes_released", Json(std::int64_t{0}));
    set(kept, "net_space_saved_bytes", Json(std::int64_t{0}));
    set(kept, "projection_state", Json("cold"));
    set(kept, "rolled_back_at", Json(utc_now()));
    document.as_object()["registrations"].as_object().insert_or_assign(registration_id, kept);
    save(document);
  }

  Json result = checkpoint.at("result");
  set(result, "protection_removed", Json(remove_protection));
  // The flag is set only on the path that removes protection. On the other path the fallback gives
  // true, as the artifact was left alone.
  const Json* retained = checkpoint.find("artifact_retained");
  set(result, "artifact_retained", retained != nullptr ? *retained : Json(!remove_protection));
  set(checkpoint, "result", result);
  // The final result is already in the checkpoint, so a repeated call with it returns the same
  // answer through the complete branch.
  next("complete");
  return result;
}

}  // namespace vellox::diffusion_runtime
