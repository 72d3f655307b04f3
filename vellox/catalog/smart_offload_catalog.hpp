// Offload receipts and intents of catalog objects: the files smart offload leaves beside an
// object whose payload it removed, and their readers. An object without a payload is intact only
// while its receipt reads back valid here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/catalog/catalog/catalog.hpp"

namespace vellox::smart_offload_catalog {

inline constexpr std::string_view OFFLOAD_RECEIPT_FORMAT = "vellox-catalog-object-offload";
inline constexpr std::int64_t OFFLOAD_RECEIPT_VERSION = 1;
inline constexpr std::int64_t PROTECTED_STORAGE_RECEIPT_VERSION = 2;
inline constexpr std::int64_t K2K_RECEIPT_VERSION = 3;
inline constexpr std::string_view OFFLOAD_SOURCE = "huggingface-public-immutable";
inline constexpr std::string_view PROTECTED_STORAGE_SOURCE = "protected-storage-custody-v1";
inline constexpr std::string_view K2K_SOURCE = "k2k-verified-coverage-v1";
inline constexpr std::string_view PROTECTED_STORAGE_INTENT_FORMAT =
    "vellox-protected-storage-offload-intent";
inline constexpr std::int64_t PROTECTED_STORAGE_INTENT_VERSION = 1;
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 65536;

std::filesystem::path catalog_offload_receipt_path(const std::filesystem::path& root,
                                                   std::string_view digest);
// The receipt, exactly as read, once it is valid for the object and its metadata.
base::Json read_catalog_offload_receipt(const std::filesystem::path& root, std::string_view digest,
                                        const base::Json& metadata);

// Rebuilds the archive of one artifact record from its pinned Hub revision, leaving it as a regular
// file at exactly the given path (which does not exist yet). What it throws reaches the caller.
using ArchiveProvider =
    std::function<void(const base::Json& record, const std::filesystem::path& destination)>;

struct HuggingfaceOffloadOptions {
  bool dry_run = false;
  // The time written into new receipts; the current time when absent.
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> now{};
  bool verify_content = true;  // run the catalog verifier even in a dry run
  ArchiveProvider archive_provider{};
};
// Removes the payloads of the family's Hub-recoverable objects once a rebuild from the pinned
// revisions is proven to give them back byte for byte; a receipt is durable before each removal.
base::Json catalog_huggingface_offload(const std::filesystem::path& catalog,
                                       std::string_view selector,
                                       const HuggingfaceOffloadOptions& options = {});
// Writes back the family's payloads whose receipts name the Hub, from fresh rebuilds of their
// source members; payloads offloaded elsewhere are left to their own restores.
base::Json catalog_huggingface_restore(const std::filesystem::path& catalog,
                                       std::string_view selector,
                                       const ArchiveProvider& archive_provider = {},
                                       bool verify_family = true);

// Uploads one payload into custody under `operation_id` and returns the custody document (a
// non-empty text); the same operation id gives the same document again.
using ProtectedStorageProtector = std::function<base::Json(
    std::string_view artifact_ref_hash, std::string_view object_sha256,
    const std::filesystem::path& payload, std::int64_t stored_size, std::string_view operation_id)>;

struct ProtectedStorageOffloadOptions {
  bool dry_run = false;
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> now{};
};
// Places the family's payloads that the Hub cannot give back into custody and removes them once
// each custody document is kept in a durable receipt and the payload is still the uploaded file.
base::Json catalog_protected_storage_offload(const std::filesystem::path& catalog,
                                             std::string_view selector,
                                             const ProtectedStorageProtector& protector,
                                             const ProtectedStorageOffloadOptions& options = {});

// Writes the custody copy that `receipt` describes, durably, as a new regular file at
// `destination`; releases that copy (again, harmlessly, after a stop before its receipt went).
using ProtectedStorageRestorer =
    std::function<void(const base::Json& receipt, const std::filesystem::path& destination)>;
using ProtectedStorageReleaser = std::function<void(const base::Json& receipt)>;

// Brings back the family's custody-offloaded payloads, each proven against its receipt; with
// `verify_and_release`, verifies the family and then releases each copy before its receipt goes.
base::Json catalog_protected_storage_restore(const std::filesystem::path& catalog,
                                             std::string_view selector,
                                             const ProtectedStorageRestorer& restorer,
                                             const ProtectedStorageReleaser& releaser,
                                             bool verify_and_release = true);

// The razod agent's side of a K2K removal: an authorization bound to one object's identity
// (resuming `prior` when given), and its commit or abort by attestation id.
using K2kAuthorizer = std::function<base::Json(
    std::string_view asset_id, std::string_view revision_id, std::string_view object_sha256,
    std::int64_t stored_size, const base::Json* prior)>;
using K2kCommitter = std::function<void(std::string_view attestation_id)>;
using K2kAborter = std::function<void(std::string_view attestation_id)>;
struct K2kRematerialization {
  base::Bytes payload;
  base::Json attestation_id;  // a text when the peer network answered as it must
};
// Brings an offloaded object's stored bytes back from the peer network, and commits that.
using K2kRestorer = std::function<K2kRematerialization(const base::Json& receipt)>;
using K2kRestoreCommitter = std::function<void(std::string_view attestation_id)>;

// Finishes or rolls back every K2K removal a stopped process left in the catalog; returns the
// number of objects whose offload it completed.
std::int64_t catalog_k2k_reconcile(const std::filesystem::path& catalog,
                                   const K2kCommitter& committer, const K2kAborter& aborter);

struct K2kOffloadOptions {
  bool dry_run = false;
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> now{};
};
// Removes the family's exclusive payloads that the peer network is attested to hold; each payload
// is moved aside under a durable intent and goes only once its receipt is durable.
base::Json catalog_k2k_offload(const std::filesystem::path& catalog, std::string_view selector,
                               const K2kAuthorizer& authorizer, const K2kCommitter& committer,
                               const K2kAborter& aborter, const K2kOffloadOptions& options = {});
// Brings back the family's K2K-offloaded payloads byte for byte, verifies the family and only then
// drops their receipts.
base::Json catalog_k2k_restore(const std::filesystem::path& catalog, std::string_view selector,
                               const K2kRestorer& restorer, const K2kRestoreCommitter& committer);

// One state per object that any of the families (selectors) needs, keyed by digest in ascending
// order, read as one cut under the catalog's reference lock.
base::Json catalog_offload_object_states(const std::filesystem::path& catalog,
                                         const std::vector<std::string>& family_ids);
// Byte totals of one family: present, retired, local only and offloaded per recovery source.
base::Json catalog_smart_offload_status(const std::filesystem::path& catalog,
                                        std::string_view selector);
// Local and offloaded bytes of one family and whether it now lives on the Hub.
base::Json catalog_huggingface_offload_status(const std::filesystem::path& catalog,
                                              std::string_view selector);

namespace detail {

// ---- Families -----------------------------------------------------------------------------------
// The id at the end of the artifact's base chain.
std::string family_root(const catalog::Records& records, std::string_view artifact_id);
// Every record whose family root is the artifact's, the root first, then by name and id. A broken
// chain anywhere in the catalog fails every family.
std::vector<base::Json> family_records(const catalog::Records& records,
                                       std::string_view artifact_id);
// The record's chunk digests closed over delta bases.
std::set<std::string> record_object_closure(const std::filesystem::path& root,
                                            const base::Json& record);

// ---- Hub recovery -------------------------------------------------------------------------------
std::string file_sha256(const std::filesystem::path& path);

struct LocalObject {
  base::Json metadata;
  std::string payload_sha256;
};
// Rebuilds every record and proves that each local object a rebuild holds has the same metadata
// and stored bytes, and that each rebuild carries the record's provenance and content. Returns,
// per local object, the ids of the records whose rebuild matched it.
std::map<std::string, std::set<std::string>> huggingface_recovery_preflight(
    const std::vector<base::Json>& records, const ArchiveProvider& provider,
    const std::map<std::string, LocalObject>& local_objects);

// ---- K2K identities and intents -------------------------------------------------------------
inline constexpr std::string_view K2K_INTENT_FORMAT = "vellox-k2k-offload-intent";

struct K2kIdentifiers {
  std::string asset_id;     // from the digest alone
  std::string revision_id;  // from the metadata document
};
K2kIdentifiers k2k_catalog_identifiers(std::string_view digest, const base::Json& metadata);
struct K2kObjectIdentity {
  std::string asset_id, revision_id, object_sha256;
};
K2kObjectIdentity k2k_object_identity(std::string_view digest, const base::Json& metadata,
                                      const std::filesystem::path& payload);
// The coverage authorization, unchanged, once it is bound to exactly this object; VelloxError
// otherwise. Verifies no signature and contacts nothing.
const base::Json& check_k2k_removal_authorization(const base::Json& value,
                                                  std::string_view asset_id,
                                                  std::string_view revision_id,
                                                  std::string_view object_sha256,
                                                  std::int64_t stored_size);
struct K2kReceiptFields {
  const base::Json& coverage;
  std::string_view digest, object_sha256, offloaded_at, operation_id, revision_id,
      source_artifact_id;
  std::int64_t stored_size = 0;
};
base::Json k2k_offload_receipt(const K2kReceiptFields& fields);
struct K2kIntentExpectation {
  std::string_view asset_id, revision_id, object_sha256;
  std::int64_t stored_size = 0;
  std::optional<std::string_view> source_artifact_id{};
};
base::Json read_k2k_offload_intent(const std::filesystem::path& root, std::string_view digest,
                                   const K2kIntentExpectation& expected);
struct K2kReconciled {
  std::int64_t objects = 0, bytes = 0;
};
// The caller holds the reference lock.
K2kReconciled reconcile_k2k_offload_intents(const std::filesystem::path& root,
                                            const K2kCommitter& committer,
                                            const K2kAborter& aborter);
// The rules a receipt read back must pass, applied to one in memory; IntegrityError otherwise.
void check_catalog_offload_receipt(const base::Json& receipt, std::string_view digest,
                                   const base::Json& metadata);

enum class RecoverySource { k2k, protected_storage, huggingface };

// What an offload may act on in the family of `target`, computed under the reference lock.
struct CandidateSelection {
  std::vector<base::Json> selected;  // the family, in family order
  std::set<std::string> selected_ids;
  std::map<std::string, std::set<std::string>> record_objects;  // of every record of the catalog
  std::map<std::string, std::set<std::string>> object_users;
  std::map<std::string, std::string> source_of;  // candidate digest to its source artifact
  std::vector<std::string> candidates;           // ascending
};
// Throws VelloxError with the source's message when nothing is left to act on.
CandidateSelection select_candidates(const std::filesystem::path& root,
                                     const catalog::Records& records, const base::Json& target,
                                     RecoverySource source);

std::filesystem::path protected_storage_intent_path(const std::filesystem::path& root,
                                                    std::string_view digest);
std::filesystem::path k2k_intent_path(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path retiring_payload_path(const std::filesystem::path& root,
                                            std::string_view digest, std::string_view operation_id);
// The text when `value` is a UUID in canonical lower-case 8-4-4-4-12 form.
std::optional<std::string> canonical_operation_id(const base::Json* value);

struct IntentExpectation {
  std::string artifact_ref_hash;
  std::string object_sha256;
  std::string source_artifact_id;
  std::int64_t stored_size = 0;
};
base::Json read_protected_storage_intent(const std::filesystem::path& root, std::string_view digest,
                                         const IntentExpectation& expected);
// The record's Hugging Face provenance when it can be restored from a pinned Hub revision.
std::optional<base::Json> huggingface_recovery_provenance(const base::Json& record);

// ISO 8601 date and time as read back by the receipt check; nullopt when it does not parse, else
// whether it carries a UTC offset.
std::optional<bool> parse_iso_datetime(std::string_view text);

}  // namespace detail

}  // namespace vellox::smart_offload_catalog
