// Offload into remote custody. Every upload of an object carries one operation id, kept in a
// durable intent before the first upload; the payload goes only after the custody document is in
// a durable receipt and the file is still, byte for byte, the one uploaded.
#include <algorithm>
#include <chrono>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace vellox::smart_offload_catalog {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// Identifies a file by where it lives and when it last changed. Replacing the payload through a
// rename shows up as another inode even if size and content are equal. A rewrite in place can keep
// all four values, which is why callers compare a hash as well.
struct FileState {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const base::FileStatus& status) {
  return {status.device, status.inode, status.size, status.modification_ns};
}

std::string text_sha256(const std::string& text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Syncing the parent directory makes the new name itself durable, not just the file behind it. The
// offload relies on this order: once the call returns, the next step may assume that the document
// survives a crash.
void write_synced(const fs::path& path, const Json& document, bool overwrite = false) {
  catalog::detail::write_file(path, format::canonical_json(document), {.overwrite = overwrite});
  catalog::detail::fsync_directory(path.parent_path());
}

// The sync keeps removals in the order in which they were issued, so after a crash the payload
// cannot be gone while an intent removed before it is still there.
void remove_synced(const fs::path& path) {
  base::remove_file(path);
  catalog::detail::fsync_directory(path.parent_path());
}

}  // namespace

// Handles the candidates one after another and stops at the first exception. Objects finished
// before that stay offloaded, and a second run counts them as already done. For each object the
// order is: snapshot and hash the payload, prove it, settle the operation id, call the protector,
// store the receipt, drop the intent, check the payload again, remove it.
Json catalog_protected_storage_offload(const fs::path& catalog, std::string_view selector,
                                       const ProtectedStorageProtector& protector,
                                       const ProtectedStorageOffloadOptions& options) {
  const fs::path root = catalog::catalog_root(catalog);
  // Held until the function returns, so the protector calls also run under it.
  const catalog::detail::RefLock lock(root);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::string& family_id = target.find("id")->as_string();
  const detail::CandidateSelection selection =
      detail::select_candidates(root, records, target, detail::RecoverySource::protected_storage);
  // A set, because records can share objects and each payload needs to be looked at once.
  std::set<std::string> selected_objects;
  for (const Json& record : selection.selected) {
    const auto& closure = selection.record_objects.at(record.find("id")->as_string());
    selected_objects.insert(closure.begin(), closure.end());
  }
  const auto payload_of = [&](const std::string& digest) {
    return catalog::detail::object_dir(root, digest) / "payload";
  };
  // After a partial offload, say one of three payloads already gone, the condition is false and
  // the full verification is skipped. Because lstat does not follow links, a payload that is a
  // symbolic link also makes it false; if it is a candidate, the loop below rejects it.
  if (std::all_of(selected_objects.begin(), selected_objects.end(), [&](const std::string& d) {
        const auto entry = base::lstat_path(payload_of(d));
        return entry && !entry->is_symlink() && entry->is_regular();
      })) {
    for (const Json& record : selection.selected) {
      catalog::catalog_verify(root, record.find("id")->as_string());
    }
  }
  // Taken once, so every receipt written by this run carries the same time, cut down to whole
  // microseconds.
  const std::string offloaded_at = base::utc_timestamp(
      options.now
          ? *options.now
          : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // Proves each payload against its digest before it leaves: the family check above runs only
  // while every payload is present.
  catalog::detail::CatalogChunkCache proofs(root);

  std::int64_t removable = 0, removed = 0, removed_objects = 0, already = 0;
  for (const std::string& digest : selection.candidates) {
    const std::string prefix = "catalog object " + digest;
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const fs::path directory = catalog::detail::object_dir(root, digest);
    const fs::path payload = directory / "payload";
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    const auto status = base::lstat_path(payload);
    // An absent payload is accepted only if its receipt names protected storage. A receipt from
    // another source, such as K2K coverage, means the object is recovered in a different way, and
    // the run stops.
    if (!status) {
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      if (receipt.find("source")->as_string() != PROTECTED_STORAGE_SOURCE) {
        throw IntegrityError(prefix + " has conflicting recovery");
      }
      ++already;
      continue;
    }
    if (status->is_symlink() || !status->is_regular()) {
      throw IntegrityError(prefix + " payload is unsafe");
    }
    // The snapshot is taken before the file is hashed. A write that lands during the hashing then
    // still differs from this state when the payload is checked again.
    const FileState before = file_state(*status);
    const std::int64_t size = static_cast<std::int64_t>(before.size);
    if (Json(size) != *metadata.find("stored_size")) {
      throw IntegrityError(prefix + " changed before protection");
    }
    // Covers the stored file as it lies on disk and is kept apart from the digest that names the
    // catalog object. A restore compares the returned file with this value.
    const std::string object_sha256 = detail::file_sha256(payload);
    const std::string& source_artifact_id = selection.source_of.at(digest);
    // Canonical JSON without a time or operation id, so a later run with the same target computes
    // the same hash and can resume. The family id is part of it: the same object reached through
    // another target gives another hash and conflicts with an existing intent or receipt.
    const std::string artifact_ref_hash = text_sha256(format::canonical_json(
        Json(JsonObject{{"format", Json("vellox-protected-storage-artifact-ref")},
                        {"schema", Json(1)},
                        {"family_id", Json(family_id)},
                        {"source_artifact_id", Json(source_artifact_id)},
                        {"catalog_object_digest", Json(digest)}})));
    const fs::path intent_path = detail::protected_storage_intent_path(root, digest);
    const detail::IntentExpectation expected{artifact_ref_hash, object_sha256, source_artifact_id,
                                             size};
    removable += size;
    // A dry run has hashed the payload and counted its bytes by now, but it writes nothing and
    // never calls the protector. Conflicts with stored receipts or intents therefore show only in
    // a real run.
    if (options.dry_run) continue;
    // Placed ahead of both paths below, so a resumed upload is proved just like a first one.
    proofs.get(digest, catalog::detail::object_closure(root, {digest}));

    // The cheap status comparison comes first and the full hash is computed only if it passes. An
    // identical copy put in place of the payload is refused too, since its inode differs from the
    // snapshot.
    const auto unchanged_since_upload = [&] {
      const auto now_status = base::lstat_path(payload);
      if (!now_status || now_status->is_symlink() || file_state(*now_status) != before ||
          detail::file_sha256(payload) != object_sha256) {
        throw IntegrityError(prefix + " changed after protection");
      }
    };
    const auto build_receipt = [&](const Json& document, const std::string& operation_id) {
      return Json(JsonObject{{"format", Json(std::string(OFFLOAD_RECEIPT_FORMAT))},
                             {"version", Json(PROTECTED_STORAGE_RECEIPT_VERSION)},
                             {"source", Json(std::string(PROTECTED_STORAGE_SOURCE))},
                             {"digest", Json(digest)},
                             {"source_artifact_id", Json(source_artifact_id)},
                             {"stored_size", Json(size)},
                             {"offloaded_at", Json(offloaded_at)},
                             {"artifact_ref_hash", Json(artifact_ref_hash)},
                             {"object_sha256", Json(object_sha256)},
                             {"custody_document", document},
                             {"operation_id", Json(operation_id)}});
    };
    // The type test must come before the string access. An empty document has to be stopped here
    // because the receipt reader refuses one, and by then the payload could be gone.
    const auto check_document = [&](const Json& document) {
      if (!document.is_string() || document.as_string().empty()) {
        throw VelloxError("protected storage did not return a custody receipt");
      }
    };
    // A document too large for the receipt reader would leave a payload-less object unreadable.
    const auto check_size = [&](const Json& receipt) {
      // Measures the same canonical text that will be written; a receipt of exactly the limit
      // still passes.
      if (format::canonical_json(receipt).size() > MAX_RECEIPT_BYTES) {
        throw VelloxError("protected storage custody receipt is too large to keep");
      }
    };

    // Receipt and payload together mean that an earlier run stopped between storing the receipt
    // and removing the payload, or that a restore kept its receipts. The receipt has to describe
    // the very same bytes and reference before the work continues.
    if (base::lstat_path(receipt_path)) {
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      if (receipt.find("source")->as_string() != PROTECTED_STORAGE_SOURCE ||
          *receipt.find("object_sha256") != Json(object_sha256) ||
          *receipt.find("artifact_ref_hash") != Json(artifact_ref_hash) ||
          *receipt.find("source_artifact_id") != Json(source_artifact_id)) {
        throw IntegrityError(prefix + " offload intent conflicts");
      }
      const std::string operation_id = receipt.find("operation_id")->as_string();
      const bool has_intent = base::lstat_path(intent_path).has_value();
      // The intent is still present if the earlier run stopped right after writing the receipt,
      // and absent if it got one step further. Both are fine, but two different operation ids for
      // one object are not.
      if (has_intent) {
        const Json intent = detail::read_protected_storage_intent(root, digest, expected);
        if (*intent.find("operation_id") != Json(operation_id)) {
          throw IntegrityError(prefix + " offload intent conflicts");
        }
      }
      // Custody is requested again under the old operation id even though a receipt exists, so the
      // payload is removed only after a fresh answer.
      const Json document =
          protector(artifact_ref_hash, object_sha256, payload, size, operation_id);
      if (document != *receipt.find("custody_document")) {
        // The protector returns only documents bound to this object and operation; while the
        // payload is still here, a new one may take the old one's place.
        check_document(document);
        // Checked before the overwrite so that the new receipt describes the file still on disk,
        // and once more below, just before the removal.
        unchanged_since_upload();
        const Json replacement = build_receipt(document, operation_id);
        check_size(replacement);
        write_synced(receipt_path, replacement, /*overwrite=*/true);
      }
      unchanged_since_upload();
      // The intent goes before the payload. With the reverse order, a stop in between would strand
      // the intent: the next run takes the branch for an absent payload, which does not look at
      // intents.
      if (has_intent) remove_synced(intent_path);
      remove_synced(payload);
      removed += size;
      ++removed_objects;
      continue;
    }

    std::string operation_id;
    // Reached when an earlier run stopped before its receipt was stored. Reusing its id makes the
    // repeated call the same operation for the protector, and an intent for other bytes or another
    // reference is rejected by the reader.
    if (base::lstat_path(intent_path)) {
      operation_id = detail::read_protected_storage_intent(root, digest, expected)
                         .find("operation_id")
                         ->as_string();
    } else {
      operation_id = base::crypto::random_uuid();
      write_synced(intent_path,
                   Json(JsonObject{{"format", Json(std::string(PROTECTED_STORAGE_INTENT_FORMAT))},
                                   {"version", Json(PROTECTED_STORAGE_INTENT_VERSION)},
                                   {"artifact_ref_hash", Json(artifact_ref_hash)},
                                   {"object_sha256", Json(object_sha256)},
                                   {"source_artifact_id", Json(source_artifact_id)},
                                   {"stored_size", Json(size)},
                                   {"operation_id", Json(operation_id)}}));
    }
    const Json document = protector(artifact_ref_hash, object_sha256, payload, size, operation_id);
    check_document(document);
    const Json receipt = build_receipt(document, operation_id);
    check_size(receipt);
    // There was no receipt before the upload, so one found now appeared while the protector ran.
    // It is tolerated only if it is equal in every member, including the time.
    if (base::lstat_path(receipt_path)) {
      if (catalog::detail::read_json(receipt_path, MAX_RECEIPT_BYTES) != receipt) {
        throw IntegrityError(prefix + " offload intent conflicts");
      }
    } else {
      write_synced(receipt_path, receipt);
    }
    // The receipt is durable by now and holds the operation id, so the id is on disk at every
    // moment from the first upload onward.
    remove_synced(intent_path);
    // If this throws, payload and receipt both remain and the intent is gone. The next run then
    // enters the receipt branch above, where a changed hash is reported as a conflict.
    unchanged_since_upload();
    remove_synced(payload);
    removed += size;
    ++removed_objects;
  }
  // For three candidates of 10 bytes with one already offloaded, a dry run reports 3 eligible, 1
  // already offloaded, 20 removable and 0 removed bytes; a real run reports 20 removed bytes and 2
  // removed objects.
  return Json(
      JsonObject{{"format", Json("vellox-protected-storage-offload-result")},
                 {"version", Json(1)},
                 {"artifact_id", Json(family_id)},
                 {"dry_run", Json(options.dry_run)},
                 {"eligible_objects", Json(static_cast<std::int64_t>(selection.candidates.size()))},
                 {"already_offloaded_objects", Json(already)},
                 {"removable_bytes", Json(removable)},
                 {"removed_objects", Json(removed_objects)},
                 {"removed_bytes", Json(removed)},
                 {"local_intact_on_failure", Json(true)}});
}

namespace {

// Write-backs of a stopped process: only this restore makes these names, and only under the
// reference lock, so while it is held every one of them is a dead writer's.
void sweep_stray_custody_files(const fs::path& directory) {
  for (const std::string& name : base::list_directory(directory)) {
    // Both ends of the name must match what create_temp_file is asked for in the restore below.
    // The payload itself has no leading dot and is left alone.
    if (name.starts_with(".payload.") && name.ends_with(".custody")) {
      base::remove_file(directory / name);
    }
  }
}

}  // namespace

// Works in two phases: first every missing payload of the family is brought back, then, if
// requested, the family is verified and the remote references are given up. Without that request
// the receipts stay beside the payloads, and a later offload picks them up again.
Json catalog_protected_storage_restore(const fs::path& catalog, std::string_view selector,
                                       const ProtectedStorageRestorer& restorer,
                                       const ProtectedStorageReleaser& releaser,
                                       bool verify_and_release) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::detail::RefLock lock(root);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::vector<Json> family = detail::family_records(records, target.find("id")->as_string());
  std::vector<std::pair<fs::path, Json>> releases;
  std::int64_t restored_objects = 0, restored_bytes = 0;
  for (const Json& record : family) {
    for (const std::string& digest : detail::record_object_closure(root, record)) {
      const std::string prefix = "catalog object " + digest;
      const fs::path directory = catalog::detail::object_dir(root, digest);
      const fs::path payload = directory / "payload";
      const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
      if (!base::lstat_path(receipt_path)) continue;
      const Json metadata = catalog::detail::object_metadata(root, digest);
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      if (receipt.find("source")->as_string() != PROTECTED_STORAGE_SOURCE) continue;
      const std::pair<fs::path, Json> pair{receipt_path, receipt};
      // Records of one family can share an object, and its receipt must be released once. The
      // entry is added before the payload is looked at, so an object restored by an earlier run is
      // still released by this one.
      if (std::find(releases.begin(), releases.end(), pair) == releases.end()) {
        releases.push_back(pair);
      }
      sweep_stray_custody_files(directory);
      // This test follows links while the lstat inside does not, so a link to an existing file is
      // rejected as unsafe. A dangling link counts as missing here and is caught by the lstat
      // after the restore.
      if (fs::exists(fs::status(payload))) {
        const auto entry = base::lstat_path(payload);
        if (!entry || entry->is_symlink() || !entry->is_regular()) {
          throw IntegrityError(prefix + " payload is unsafe");
        }
        continue;
      }
      fs::path temporary;
      {
        // Creates the file only to obtain an unused name, then deletes it so the restorer can
        // create the file itself. Using the payload's own directory keeps the later rename within
        // one file system.
        base::TempFile reserved = base::create_temp_file(directory, "payload", ".custody");
        temporary = reserved.path;
        reserved.fd.close();
        base::remove_file(temporary);
      }
      try {
        restorer(receipt, temporary);
        const auto written = base::lstat_path(temporary);
        const Json* size = receipt.find("stored_size");
        // The checks run from cheap to costly: a file of 9 bytes where the receipt says 10 is
        // refused without being hashed.
        if (!written || written->is_symlink() || !written->is_regular() ||
            Json(static_cast<std::int64_t>(written->size)) != *size ||
            Json(detail::file_sha256(temporary)) != *receipt.find("object_sha256")) {
          throw IntegrityError(prefix + " custody restore is invalid");
        }
        if (base::lstat_path(payload)) throw IntegrityError(prefix + " changed during restore");
        // Never over a payload that appeared meanwhile.
        try {
          base::rename_no_replace(temporary, payload);
        } catch (const std::system_error& error) {
          // Only an existing target is reported as a change during the restore; other system
          // errors pass through as they are.
          if (error.code() == std::errc::file_exists) {
            throw IntegrityError(prefix + " changed during restore");
          }
          throw;
        }
        catalog::detail::fsync_directory(directory);
        restored_bytes += *size->to_int64();
        ++restored_objects;
      } catch (...) {
        try {
          // If the rename worked and the directory sync then failed, the temporary name no longer
          // exists, hence the test before removing it.
          if (base::lstat_path(temporary)) base::remove_file(temporary);
        } catch (...) {
          // The first failure is the one to report; a leftover is swept later.
        }
        throw;
      }
    }
  }
  if (verify_and_release) {
    // All records are verified before the first release. A failure here leaves every receipt and
    // remote reference in place, so the restore can be repeated.
    for (const Json& record : family) catalog::catalog_verify(root, record.find("id")->as_string());
    for (const auto& [path, receipt] : releases) {
      // The remote side is released before the receipt is deleted. If the run stops in between,
      // the receipt survives and the next run calls the releaser with it again, so the releaser
      // must cope with a repeat. Deleting first could lose the only local record of the reference.
      releaser(receipt);
      if (base::lstat_path(path)) base::remove_file(path);
      catalog::detail::fsync_directory(path.parent_path());
    }
  }
  // The released count covers receipts, not restored files: with two payloads brought back and one
  // already present, it is 3 while restored_objects is 2.
  return Json(
      JsonObject{{"format", Json("vellox-protected-storage-restore-result")},
                 {"version", Json(1)},
                 {"artifact_id", *target.find("id")},
                 {"restored_objects", Json(restored_objects)},
                 {"restored_bytes", Json(restored_bytes)},
                 {"verified", Json(verify_and_release)},
                 {"remote_references_released",
                  Json(verify_and_release ? static_cast<std::int64_t>(releases.size()) : 0)}});
}

}  // namespace vellox::smart_offload_catalog
