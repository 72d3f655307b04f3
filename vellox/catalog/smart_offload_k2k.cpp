// How a catalog object is named towards the peer network, the binding every removal
// authorization must pass, the K2K offload intent and receipt, and the offload, its crash
// reconciliation and the restore. A payload leaves only by a rename aside under a durable intent,
// and the renamed file goes only once the receipt beside it is durable.
#include <algorithm>
#include <chrono>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace vellox::smart_offload_catalog::detail {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// The zero byte marks where the tag ends, so two tags that contain no zero byte can never produce
// the same hash input: "AB" with body "C" hashes 41 42 00 43, while "A" with body "BC" hashes 41
// 00 42 43.
std::string tagged_sha256(std::string_view tag, base::ByteView body) {
  base::Sha256 hash;
  hash.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  const std::uint8_t zero = 0;
  hash.update(base::ByteView(&zero, 1));
  hash.update(body);
  return hash.finish_hex();
}

// Equal size plus every key found leaves no room for an extra member, provided the listed keys are
// distinct. Callers rely on a true result to dereference find() for those keys without a null
// test.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (object.find(key) == nullptr) return false;
  }
  return true;
}

// JSON equality where an integer is expected: only an equal integer matches.
bool equals(const Json* value, const Json& expected) {
  // A missing member matches nothing, so callers can pass the result of find() straight in.
  if (value == nullptr) return false;
  if (expected.is_integer()) return value->is_integer() && *value == expected;
  return *value == expected;
}

// A member absent from both objects counts as the same, and one absent from a single side does
// not. Presence therefore has to be enforced elsewhere: k2k_offload_receipt throws through
// required() when attestation_id, coverage_generation or expires_unix is missing from the
// authorization.
bool same_member(const Json& a, const Json& b, std::string_view key) {
  const Json* left = a.find(key);
  const Json* right = b.find(key);
  if (left == nullptr || right == nullptr) return left == right;
  return right->is_integer() ? left->is_integer() && *left == *right : *left == *right;
}

// Returns a reference into the given object, so that object must outlive the use of the result.
const Json& required(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr) {
    throw VelloxError("K2K removal authorization lacks " + std::string(key));
  }
  return *value;
}

}  // namespace

// The asset id depends on the digest alone, taken as decoded bytes rather than hex text. The
// revision id covers the whole canonical metadata, so changing any metadata field keeps the asset
// id but gives a new revision id, and an intent written before the change no longer matches.
K2kIdentifiers k2k_catalog_identifiers(std::string_view digest, const Json& metadata) {
  const base::Bytes raw = base::hex_decode(digest);
  const std::string canonical = format::canonical_json(metadata);
  return {tagged_sha256("VELLOX-K2K-CATALOG-OBJECT-V1", raw),
          tagged_sha256("VELLOX-K2K-CATALOG-REVISION-V1",
                        base::ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                       canonical.size()))};
}

// Adds a hash of the payload file as it is stored. That differs in purpose from the catalog
// digest, which prove_payload checks against the decoded content. The file is read from disk on
// each call, so the result describes its bytes at that moment.
K2kObjectIdentity k2k_object_identity(std::string_view digest, const Json& metadata,
                                      const fs::path& payload) {
  K2kIdentifiers ids = k2k_catalog_identifiers(digest, metadata);
  return {std::move(ids.asset_id), std::move(ids.revision_id), file_sha256(payload)};
}

// Returns the same object it was given, not a copy, so the caller must keep that object alive. The
// offload loop treats the VelloxError thrown here as "no coverage" and moves on to the next
// object, while reconciliation lets it propagate and stops.
const Json& check_k2k_removal_authorization(const Json& value, std::string_view asset_id,
                                            std::string_view revision_id,
                                            std::string_view object_sha256,
                                            std::int64_t stored_size) {
  // Exact membership is tested first because the three dereferences below have no null check of
  // their own.
  if (!has_exactly(value, {"attestation", "authorization", "expectation"})) {
    throw VelloxError("K2K did not return a complete removal authorization");
  }
  const Json& attestation = *value.find("attestation");
  const Json& authorization = *value.find("authorization");
  const Json& expectation = *value.find("expectation");
  if (!attestation.is_object() || !authorization.is_object() || !expectation.is_object()) {
    throw VelloxError("K2K removal authorization is invalid");
  }
  const Json asset(std::string{asset_id});
  // Collecting the tests in one lambda makes each binding failure end in the same error, whichever
  // comparison it was.
  const auto bound = [&] {
    // account_subject and minimum_verified_placements must be present, but their values are not
    // compared here. The other five members are each tied to the object or to a fixed value below.
    if (!has_exactly(expectation,
                     {"account_subject", "asset_id", "bytes", "minimum_verified_placements",
                      "product_namespace", "revision_id", "sha256"})) {
      return false;
    }
    if (!equals(expectation.find("asset_id"), asset) ||
        !equals(expectation.find("revision_id"), Json(std::string{revision_id})) ||
        !equals(expectation.find("sha256"), Json(std::string{object_sha256})) ||
        !equals(expectation.find("bytes"), Json(stored_size)) ||
        !equals(expectation.find("product_namespace"), Json("ai"))) {
      return false;
    }
    const Json* payload = attestation.find("payload");
    if (payload == nullptr || !payload->is_object()) return false;
    // The attestation and the authorization must speak of the same grant, so id, generation and
    // expiry have to agree between them. Expiry is only compared for agreement, not against the
    // clock.
    for (const std::string_view key : {"attestation_id", "coverage_generation", "expires_unix"}) {
      if (!same_member(*payload, authorization, key)) return false;
    }
    if (!equals(authorization.find("asset_id"), asset)) return false;
    const Json* removal = authorization.find("authorizes_local_removal");
    // Only a JSON true grants removal; a number or a string in its place is refused.
    if (removal == nullptr || !removal->is_bool() || !removal->as_bool()) return false;
    const Json* state = authorization.find("state");
    if (!equals(state, Json("started")) && !equals(state, Json("resumed"))) return false;
    // The digest test also guarantees an id that attestation_of can later read as a string.
    const Json* attestation_id = authorization.find("attestation_id");
    return attestation_id != nullptr && format::is_digest(*attestation_id);
  };
  if (!bound()) throw VelloxError("K2K removal authorization binding is invalid");
  return value;
}

// Builds the document from its fields alone, with no clock or random input, so the same fields
// give an equal receipt. Reconciliation depends on this when it rebuilds a receipt from the intent
// and compares it with the published one. The coverage must already have passed
// check_k2k_removal_authorization, which is why the removal flag can be written as a literal true.
Json k2k_offload_receipt(const K2kReceiptFields& fields) {
  const Json& authorization = required(fields.coverage, "authorization");
  return Json(JsonObject{{"format", Json(std::string(OFFLOAD_RECEIPT_FORMAT))},
                         {"version", Json(K2K_RECEIPT_VERSION)},
                         {"source", Json(std::string(K2K_SOURCE))},
                         {"digest", Json(std::string(fields.digest))},
                         {"source_artifact_id", Json(std::string(fields.source_artifact_id))},
                         {"stored_size", Json(fields.stored_size)},
                         {"offloaded_at", Json(std::string(fields.offloaded_at))},
                         {"asset_id", required(authorization, "asset_id")},
                         {"revision_id", Json(std::string(fields.revision_id))},
                         {"object_sha256", Json(std::string(fields.object_sha256))},
                         {"attestation_id", required(authorization, "attestation_id")},
                         {"coverage_generation", required(authorization, "coverage_generation")},
                         {"expires_unix", required(authorization, "expires_unix")},
                         {"authorizes_local_removal", Json(true)},
                         {"coverage_document", required(fields.coverage, "attestation")},
                         {"operation_id", Json(std::string(fields.operation_id))}});
}

// The expected values are recomputed by the caller from the catalog's present state, so an intent
// for other bytes, another size or other metadata is refused. The coverage is only required to be
// an object here; the caller must still run check_k2k_removal_authorization on it.
Json read_k2k_offload_intent(const fs::path& root, std::string_view digest,
                             const K2kIntentExpectation& expected) {
  Json intent = catalog::detail::read_json(k2k_intent_path(root, digest), MAX_RECEIPT_BYTES);
  const auto valid = [&] {
    if (!has_exactly(
            intent, {"format", "version", "asset_id", "revision_id", "object_sha256", "stored_size",
                     "source_artifact_id", "operation_id", "offloaded_at", "coverage"})) {
      return false;
    }
    if (!equals(intent.find("format"), Json(std::string(K2K_INTENT_FORMAT))) ||
        !equals(intent.find("version"), Json(1)) ||
        !equals(intent.find("asset_id"), Json(std::string{expected.asset_id})) ||
        !equals(intent.find("revision_id"), Json(std::string{expected.revision_id})) ||
        !equals(intent.find("object_sha256"), Json(std::string{expected.object_sha256})) ||
        !equals(intent.find("stored_size"), Json(expected.stored_size))) {
      return false;
    }
    const Json& source = *intent.find("source_artifact_id");
    if (!format::is_digest(source)) return false;
    // The artifact is compared only when the caller knows it. Reconciliation passes it when a
    // published receipt names one, and otherwise any well-formed digest is accepted.
    if (expected.source_artifact_id && source != Json(std::string{*expected.source_artifact_id})) {
      return false;
    }
    if (!canonical_operation_id(intent.find("operation_id"))) return false;
    const Json& stamp = *intent.find("offloaded_at");
    if (!stamp.is_string()) return false;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits are
    // 10. For "é", stored as C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not,
    // giving one character.
    std::size_t characters = 0;
    for (const char c : stamp.as_string())
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > 40 || !intent.find("coverage")->is_object()) return false;
    // Works on a copy, so the intent keeps its original text. A stamp such as
    // "2024-01-02T03:04:05Z" is parsed as "2024-01-02T03:04:05+00:00". The inserted text holds no
    // Z, so the search always moves on and the loop ends.
    std::string text = stamp.as_string();
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
      text.replace(at, 1, "+00:00");
    }
    const std::optional<bool> aware = parse_iso_datetime(text);
    return aware.has_value() && *aware;
  };
  if (!valid()) {
    throw IntegrityError("catalog object " + std::string(digest) + " has an invalid K2K intent");
  }
  return intent;
}

namespace {

// Has to agree with the names retiring_payload_path produces, because recovery finds a payload
// that was moved aside by scanning the directory for this prefix.
constexpr std::string_view RETIRING_PREFIX = ".payload.k2k-retiring-";

// A cheap fingerprint for noticing that a payload changed between two looks at it. Device and
// inode reveal a file swapped for another of equal size, and size and modification time reveal a
// rewrite in place.
struct FileState {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const base::FileStatus& status) {
  return {status.device, status.inode, status.size, status.modification_ns};
}

// Follows symbolic links, unlike base::lstat_path: a link to an existing file counts as present
// and a dangling link as absent. Callers use this to choose a branch and then inspect the entry
// itself with lstat_path, which exposes the link.
bool exists_following(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// Expects a status from base::lstat_path, so a link is seen as a link and rejected even when it
// points to a regular file. An absent entry is rejected too.
bool is_plain_file(const std::optional<base::FileStatus>& status) {
  return status && !status->is_symlink() && status->is_regular();
}

// Syncing the parent directory makes the new name itself durable. Callers depend on that order:
// the intent must be on disk before the payload is renamed, and the receipt before the renamed
// file is deleted.
void publish_synced(const fs::path& path, const Json& document) {
  catalog::detail::write_file(path, format::canonical_json(document));
  catalog::detail::fsync_directory(path.parent_path());
}

// A stored size that is an integer (a boolean is not) of 0 or more.
std::optional<std::int64_t> stored_size_of(const Json& metadata) {
  const Json* size = metadata.find("stored_size");
  if (size == nullptr || !size->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> value = size->to_int64();
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// Dereferences without checks, so it may be called only on coverage that has passed
// check_k2k_removal_authorization. The reference points into the coverage document.
const std::string& attestation_of(const Json& coverage) {
  return coverage.find("authorization")->find("attestation_id")->as_string();
}

// Meant for paths where the outcome is already settled, so that a failing abort cannot replace the
// error being reported or stop the cleanup that follows it.
void abort_quietly(const K2kAborter& aborter, std::string_view attestation_id) {
  try {
    aborter(attestation_id);
  } catch (const std::exception&) {
    // The agent forgets an authorization it never saw committed; the intent is what counts here.
  }
}

// The receipt a commit will publish, held to the rules it must pass when read back, so that a
// coverage document that does not describe this object never stands in for its payload.
Json checked_receipt(const K2kReceiptFields& fields, const Json& metadata) {
  // Runs before the commit at each call site, so a receipt that would be refused surfaces while
  // the authorization is still uncommitted.
  Json receipt = k2k_offload_receipt(fields);
  check_catalog_offload_receipt(receipt, fields.digest, metadata);
  if (format::canonical_json(receipt).size() > MAX_RECEIPT_BYTES) {
    throw IntegrityError("catalog object " + std::string(fields.digest) +
                         " has an invalid K2K receipt");
  }
  return receipt;
}

// Intents and receipts are written under the reference lock only: a temporary of one that is
// there while the lock is held is a dead writer's.
void sweep_write_temporaries(const fs::path& directory) {
  for (const std::string& name : base::list_directory(directory)) {
    if (catalog::detail::is_write_temporary(name, "offload.json") ||
        catalog::detail::is_write_temporary(name, "k2k-offload-intent.json")) {
      base::remove_file(directory / name);
    }
  }
}

// Returns every leftover and not just the first, because reconciliation has to tell none, one and
// several apart. Sorting makes the result independent of directory order.
std::vector<std::string> retiring_candidates(const fs::path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : base::list_directory(directory)) {
    if (name.starts_with(RETIRING_PREFIX)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for intents at objects/<prefix>/<name>. Directory links are followed and the intent is
// looked up with lstat, so linked entries are still listed; the reconciliation loop then rejects
// them with an error instead of passing them over in silence. Sorting fixes the order of recovery.
std::vector<fs::path> k2k_intents(const fs::path& root) {
  const fs::path objects = root / "objects";
  std::vector<fs::path> found;
  for (const std::string& prefix : base::list_directory(objects)) {
    std::error_code error;
    if (!fs::is_directory(objects / prefix, error)) continue;
    for (const std::string& name : base::list_directory(objects / prefix)) {
      const fs::path intent = objects / prefix / name / "k2k-offload-intent.json";
      if (fs::is_directory(objects / prefix / name, error) && base::lstat_path(intent)) {
        found.push_back(intent);
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Call with the reference lock held. Each intent is settled by what lies beside it: a payload in
// place means undo, a receipt without a payload means finish the deletions, and neither means
// retry the commit from the renamed file. Undone offloads are not counted. The first inconsistent
// object throws and ends the pass, while objects settled before it stay settled.
K2kReconciled reconcile_k2k_offload_intents(const fs::path& root, const K2kCommitter& committer,
                                            const K2kAborter& aborter) {
  K2kReconciled total;
  for (const fs::path& intent_path : k2k_intents(root)) {
    const fs::path directory = intent_path.parent_path();
    const std::string digest = directory.filename().string();
    const auto intent_entry = base::lstat_path(intent_path);
    const auto directory_entry = base::lstat_path(directory);
    // These checks come before anything in the directory is read or removed, so the cleanup cannot
    // be led through a link to another place.
    if (!intent_entry || intent_entry->is_symlink() || !directory_entry ||
        directory_entry->is_symlink() || !directory_entry->is_directory() ||
        !format::is_digest(digest)) {
      throw IntegrityError("catalog has an unsafe K2K recovery path");
    }
    const std::string prefix = "catalog object " + digest;
    const fs::path payload = directory / "payload";
    sweep_write_temporaries(directory);
    const Json metadata =
        catalog::detail::read_json(directory / "metadata.json", MAX_RECEIPT_BYTES);
    // May be empty without an error yet: the case with a published receipt takes its size from the
    // receipt, and the other two reject an empty value themselves.
    const std::optional<std::int64_t> stored_size = stored_size_of(metadata);

    if (exists_following(payload)) {
      // Case A: the payload never moved, so the authorization was never used.
      const auto entry = base::lstat_path(payload);
      if (!is_plain_file(entry)) throw IntegrityError(prefix + " payload is unsafe");
      if (!stored_size || static_cast<std::uint64_t>(*stored_size) != entry->size) {
        throw IntegrityError(prefix + " has an invalid K2K recovery state");
      }
      // Hashing the payload again ties the intent to the bytes that are really there. If they
      // differ, reading the intent throws and the intent is kept.
      const K2kObjectIdentity identity = k2k_object_identity(digest, metadata, payload);
      const Json intent = read_k2k_offload_intent(
          root, digest,
          {identity.asset_id, identity.revision_id, identity.object_sha256, *stored_size});
      const Json& coverage = check_k2k_removal_authorization(
          *intent.find("coverage"), identity.asset_id, identity.revision_id, identity.object_sha256,
          *stored_size);
      // The intent goes last. If the process stops after the abort, payload and intent are both
      // still present and the next pass takes this same branch again.
      abort_quietly(aborter, attestation_of(coverage));
      base::remove_file(intent_path);
      catalog::detail::fsync_directory(directory);
      continue;
    }

    const std::vector<std::string> retiring = retiring_candidates(directory);
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    const K2kIdentifiers ids = k2k_catalog_identifiers(digest, metadata);
    if (base::lstat_path(receipt_path)) {
      // Case B: the receipt is published; only deletions are left.
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      // Another source may have published a receipt for this object. An intent next to such a
      // receipt is a contradiction that the code refuses to resolve by itself.
      if (receipt.find("source")->as_string() != K2K_SOURCE) {
        throw IntegrityError(prefix + " has conflicting K2K authority");
      }
      const std::int64_t size = *receipt.find("stored_size")->to_int64();
      const std::string& object_sha256 = receipt.find("object_sha256")->as_string();
      const Json intent = read_k2k_offload_intent(
          root, digest,
          {ids.asset_id, ids.revision_id, object_sha256, size,
           std::string_view(receipt.find("source_artifact_id")->as_string())});
      const Json& coverage = check_k2k_removal_authorization(*intent.find("coverage"), ids.asset_id,
                                                             ids.revision_id, object_sha256, size);
      const std::string& operation_id = intent.find("operation_id")->as_string();
      // Rebuilds the receipt that this intent would have published. Requiring full equality,
      // operation id and timestamp included, proves that intent and receipt belong to the same
      // offload.
      const Json expected =
          k2k_offload_receipt({.coverage = coverage,
                               .digest = digest,
                               .object_sha256 = object_sha256,
                               .offloaded_at = intent.find("offloaded_at")->as_string(),
                               .operation_id = operation_id,
                               .revision_id = ids.revision_id,
                               .source_artifact_id = intent.find("source_artifact_id")->as_string(),
                               .stored_size = size});
      const fs::path expected_retiring = retiring_payload_path(root, digest, operation_id);
      // The renamed file may already be gone, but if anything with the retiring prefix remains it
      // must be exactly the one file named after this operation.
      if (receipt != expected ||
          (!retiring.empty() &&
           retiring != std::vector<std::string>{expected_retiring.filename().string()})) {
        throw IntegrityError(prefix + " has conflicting K2K authority");
      }
      if (!retiring.empty()) {
        // Size and hash are checked once more before deletion, so that only the bytes the receipt
        // describes are removed. The size test comes first and spares hashing a file of the wrong
        // length.
        const auto entry = base::lstat_path(expected_retiring);
        if (!is_plain_file(entry) || entry->size != static_cast<std::uint64_t>(size) ||
            file_sha256(expected_retiring) != object_sha256) {
          throw IntegrityError(prefix + " has an unsafe K2K retirement");
        }
        base::remove_file(expected_retiring);
      }
      // The removal of the renamed file is made durable before the intent goes. Reconciliation
      // starts from intents, so if the intent vanished first, a leftover file would no longer be
      // found by this pass.
      catalog::detail::fsync_directory(directory);
      base::remove_file(intent_path);
      catalog::detail::fsync_directory(directory);
      ++total.objects;
      total.bytes += size;
      continue;
    }

    // Case C: the payload is aside and the commit was never confirmed.
    if (!stored_size || retiring.size() != 1) {
      throw IntegrityError(prefix + " has an invalid K2K recovery state");
    }
    const fs::path retiring_path = directory / retiring.front();
    const auto entry = base::lstat_path(retiring_path);
    if (!is_plain_file(entry) || entry->size != static_cast<std::uint64_t>(*stored_size)) {
      throw IntegrityError(prefix + " has an unsafe K2K retirement");
    }
    // The renamed file now holds the stored bytes, so the identity that the intent must match is
    // computed from it.
    const std::string object_sha256 = file_sha256(retiring_path);
    const Json intent = read_k2k_offload_intent(
        root, digest, {ids.asset_id, ids.revision_id, object_sha256, *stored_size});
    const Json& coverage = check_k2k_removal_authorization(
        *intent.find("coverage"), ids.asset_id, ids.revision_id, object_sha256, *stored_size);
    const std::string& attestation_id = attestation_of(coverage);
    // The receipt is built first, so an unusable one throws before the commit. An earlier process
    // may have stopped after its commit but before the receipt was written, so the committer can
    // be called again here for an attestation id it has already seen.
    try {
      const Json receipt =
          checked_receipt({.coverage = coverage,
                           .digest = digest,
                           .object_sha256 = object_sha256,
                           .offloaded_at = intent.find("offloaded_at")->as_string(),
                           .operation_id = intent.find("operation_id")->as_string(),
                           .revision_id = ids.revision_id,
                           .source_artifact_id = intent.find("source_artifact_id")->as_string(),
                           .stored_size = *stored_size},
                          metadata);
      committer(attestation_id);
      publish_synced(receipt_path, receipt);
    } catch (const std::exception&) {
      // Puts the payload back only when its name is free and the renamed file still exists. The
      // intent is removed afterwards and the original error is rethrown, which ends the whole
      // pass.
      if (!base::lstat_path(payload) && base::lstat_path(retiring_path)) {
        base::rename_no_replace(retiring_path, payload);
        catalog::detail::fsync_directory(directory);
      }
      abort_quietly(aborter, attestation_id);
      if (base::lstat_path(intent_path)) base::remove_file(intent_path);
      catalog::detail::fsync_directory(directory);
      throw;
    }
    // The receipt is durable by now. A stop between these removals leaves an intent beside a
    // receipt, which the branch for published receipts finishes next time.
    base::remove_file(retiring_path);
    base::remove_file(intent_path);
    catalog::detail::fsync_directory(directory);
    ++total.objects;
    total.bytes += *stored_size;
  }
  return total;
}

}  // namespace vellox::smart_offload_catalog::detail

namespace vellox::smart_offload_catalog {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

// Returns how many offloads were completed. Intents that were undone because the payload had never
// moved are cleared but not included.
std::int64_t catalog_k2k_reconcile(const fs::path& catalog, const K2kCommitter& committer,
                                   const K2kAborter& aborter) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::detail::RefLock lock(root);
  return detail::reconcile_k2k_offload_intents(root, committer, aborter).objects;
}

namespace {

using detail::exists_following;
using detail::file_state;
using detail::FileState;
const auto plain_file = detail::is_plain_file;

// Decodes the payload and checks it against its digest. A base whose payload already went under
// a valid receipt (the object reader refuses any other) counts as proven by that receipt, so an
// offload stopped between two removals can still resume; the object then rests on the checks of
// its stored bytes alone.
void prove_payload(const fs::path& root, catalog::detail::CatalogChunkCache& proofs,
                   const std::string& digest) {
  const JsonObject closure = catalog::detail::object_closure(root, {digest});
  for (const auto& [base_digest, metadata] : closure) {
    // The cache outlives a single call. A base that was proven for an earlier candidate, and
    // perhaps offloaded since, still counts as proven without its payload being on disk.
    if (base_digest == digest || proofs.holds(base_digest)) continue;
    if (!base::lstat_path(catalog::detail::object_dir(root, base_digest) / "payload")) {
      // The returned metadata is dropped; the call is made for the checks that come with reading
      // the object. Returning here skips the decoding, which would need the missing base.
      catalog::detail::object_metadata(root, base_digest);
      return;
    }
  }
  proofs.get(digest, closure);
}

// Stray write-backs of a process stopped during a restore. Only a restore holding the reference
// lock makes them, so one older than a day is surely a dead writer's.
void sweep_stray_restores(const fs::path& directory) {
  const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours(24);
  // Expressed in nanoseconds since the epoch, because it is compared directly with
  // modification_ns.
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(day_ago.time_since_epoch()).count();
  for (const std::string& name : base::list_directory(directory)) {
    // Payloads moved aside by an offload also begin with ".payload.", so the ".k2k" ending is
    // needed to pick out temporaries of a restore.
    if (!name.starts_with(".payload.") || !name.ends_with(".k2k")) continue;
    const auto entry = base::lstat_path(directory / name);
    if (entry && !entry->is_directory() && entry->modification_ns < limit) {
      base::remove_file(directory / name);
    }
  }
}

}  // namespace

// Each object passes through a fixed order: prove, authorize, write the intent, rename aside,
// commit, publish the receipt, delete. An object without coverage is skipped, whereas a failure
// after the intent is written ends the call with earlier objects already offloaded. A dry run
// writes no intent and moves no payload, but it still reconciles and clears leftovers.
Json catalog_k2k_offload(const fs::path& catalog, std::string_view selector,
                         const K2kAuthorizer& authorizer, const K2kCommitter& committer,
                         const K2kAborter& aborter, const K2kOffloadOptions& options) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::detail::RefLock lock(root);
  // Runs before the records are used, so the loop below does not meet payloads that an earlier
  // process left halfway.
  const detail::K2kReconciled reconciled =
      detail::reconcile_k2k_offload_intents(root, committer, aborter);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::string& target_id = target.find("id")->as_string();
  const detail::CandidateSelection selection =
      detail::select_candidates(root, records, target, detail::RecoverySource::k2k);
  const auto payload_of = [&](const std::string& digest) {
    return catalog::detail::object_dir(root, digest) / "payload";
  };
  // The full verification runs only while each candidate payload is present. Once some are
  // offloaded, prove_payload checks the remaining ones individually. With no candidates at all,
  // all_of is true and the verification still runs.
  if (std::all_of(
          selection.candidates.begin(), selection.candidates.end(),
          [&](const std::string& digest) { return exists_following(payload_of(digest)); })) {
    catalog::catalog_verify(root, target_id);
  }
  // Taken once, so that all objects offloaded by this call carry the same timestamp.
  const std::string offloaded_at = base::utc_timestamp(
      options.now
          ? *options.now
          : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  catalog::detail::CatalogChunkCache proofs(root);

  // Work finished by reconciliation is part of this call's result, so the totals start from it
  // instead of from zero.
  std::int64_t removable = reconciled.bytes, removed = reconciled.bytes,
               removed_objects = reconciled.objects, already = 0;
  for (const std::string& digest : selection.candidates) {
    const std::string prefix = "catalog object " + digest;
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const fs::path directory = catalog::detail::object_dir(root, digest);
    const fs::path payload = directory / "payload";
    const fs::path intent_path = detail::k2k_intent_path(root, digest);
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    detail::sweep_write_temporaries(directory);
    if (!exists_following(payload)) {
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      // An object offloaded through another source is left alone and not counted.
      if (receipt.find("source")->as_string() != K2K_SOURCE) continue;
      const fs::path leftover =
          detail::retiring_payload_path(root, digest, receipt.find("operation_id")->as_string());
      // An offload can stop after its receipt is durable but before the renamed file is gone. The
      // file is deleted only if its size and hash match the receipt.
      if (const auto entry = base::lstat_path(leftover)) {
        if (!plain_file(entry) ||
            Json(static_cast<std::int64_t>(entry->size)) != *receipt.find("stored_size") ||
            Json(detail::file_sha256(leftover)) != *receipt.find("object_sha256")) {
          throw IntegrityError(prefix + " has an unsafe K2K retirement");
        }
        base::remove_file(leftover);
        if (base::lstat_path(intent_path)) base::remove_file(intent_path);
        catalog::detail::fsync_directory(directory);
      }
      ++already;
      continue;
    }
    const auto status = base::lstat_path(payload);
    if (!plain_file(status)) throw IntegrityError(prefix + " payload is unsafe");
    // Taken before the proof and the hashing, so a change made while those run shows up in the
    // comparison just before the rename.
    const FileState before = file_state(*status);
    const std::int64_t size = static_cast<std::int64_t>(before.size);
    // Decoding is needed only before a real removal, so a dry run goes without it.
    if (!options.dry_run) prove_payload(root, proofs, digest);
    const detail::K2kObjectIdentity identity =
        detail::k2k_object_identity(digest, metadata, payload);
    const std::string operation_id = base::crypto::random_uuid();
    const std::string& source_artifact_id = selection.source_of.at(digest);

    // Declared outside the try block because both are needed after it: the coverage goes into the
    // intent and the receipt is published after the commit.
    Json coverage, receipt;
    try {
      coverage = authorizer(identity.asset_id, identity.revision_id, identity.object_sha256, size,
                            nullptr);
      detail::check_k2k_removal_authorization(coverage, identity.asset_id, identity.revision_id,
                                              identity.object_sha256, size);
      receipt = detail::checked_receipt({.coverage = coverage,
                                         .digest = digest,
                                         .object_sha256 = identity.object_sha256,
                                         .offloaded_at = offloaded_at,
                                         .operation_id = operation_id,
                                         .revision_id = identity.revision_id,
                                         .source_artifact_id = source_artifact_id,
                                         .stored_size = size},
                                        metadata);
    } catch (const VelloxError&) {
      continue;  // no coverage for this object: nothing written, nothing to abort
    }
    const std::string attestation_id = detail::attestation_of(coverage);
    removable += *metadata.find("stored_size")->to_int64();
    // Gives the authorization back, since nothing will be removed under it. The aborter is called
    // directly here, so its failure reaches the caller.
    if (options.dry_run) {
      aborter(attestation_id);
      continue;
    }

    // Must be durable before the rename: it is what recovery starts from if the process stops
    // while the payload is aside. The complete coverage is stored so that recovery can check the
    // authorization again without asking for a new one.
    detail::publish_synced(intent_path,
                           Json(JsonObject{{"format", Json(std::string(detail::K2K_INTENT_FORMAT))},
                                           {"version", Json(1)},
                                           {"asset_id", Json(identity.asset_id)},
                                           {"revision_id", Json(identity.revision_id)},
                                           {"object_sha256", Json(identity.object_sha256)},
                                           {"stored_size", Json(size)},
                                           {"source_artifact_id", Json(source_artifact_id)},
                                           {"operation_id", Json(operation_id)},
                                           {"offloaded_at", Json(offloaded_at)},
                                           {"coverage", coverage}}));
    const fs::path retiring = detail::retiring_payload_path(root, digest, operation_id);
    if (base::lstat_path(retiring)) throw IntegrityError(prefix + " has an unsafe K2K retirement");
    // Authorization may take a while, so the file is examined again right before it moves. The
    // fingerprint catches a swap or rewrite, and the second hash confirms the bytes that were
    // authorized. If this throws, the payload has not moved and the intent remains for
    // reconciliation.
    const auto current = base::lstat_path(payload);
    if (!plain_file(current) || file_state(*current) != before ||
        detail::file_sha256(payload) != identity.object_sha256) {
      throw IntegrityError(prefix + " changed after K2K authorization");
    }
    // Both names are in the same directory, so the bytes stay on disk and can be put back by
    // another rename. The sync makes the move durable before the commit is sent.
    base::rename_no_replace(payload, retiring);
    catalog::detail::fsync_directory(directory);
    try {
      committer(attestation_id);
      detail::publish_synced(receipt_path, receipt);
    } catch (const std::exception&) {
      // Undoes the rename, then rethrows the original error. Unlike the rollback during
      // reconciliation, this one leaves the intent in place; with the payload back under its name,
      // the next pass treats the offload as never used and clears it.
      if (!base::lstat_path(payload) && plain_file(base::lstat_path(retiring))) {
        base::rename_no_replace(retiring, payload);
        catalog::detail::fsync_directory(directory);
      }
      detail::abort_quietly(aborter, attestation_id);
      throw;
    }
    // Reached only once the receipt is durable. From here a stop loses nothing that is needed: the
    // receipt describes the object, and a later run removes what is left.
    base::remove_file(retiring);
    if (base::lstat_path(intent_path)) base::remove_file(intent_path);
    catalog::detail::fsync_directory(directory);
    removed += size;
    ++removed_objects;
  }
  // Raised when no candidate was covered, none was offloaded before, and reconciliation recovered
  // no bytes. A call that merely finished an interrupted offload of some bytes therefore still
  // succeeds.
  if (removable == 0 && already == 0) {
    throw VelloxError("the selected family has no verified K2K coverage");
  }
  // removable_bytes counts what was covered and removed_bytes what was deleted, each including
  // reconciled bytes. In a dry run the removed figures hold only the reconciled work.
  return Json(
      JsonObject{{"format", Json("vellox-k2k-offload-result")},
                 {"version", Json(1)},
                 {"artifact_id", Json(target_id)},
                 {"dry_run", Json(options.dry_run)},
                 {"eligible_objects", Json(static_cast<std::int64_t>(selection.candidates.size()))},
                 {"already_offloaded_objects", Json(already)},
                 {"removable_bytes", Json(removable)},
                 {"removed_objects", Json(removed_objects)},
                 {"removed_bytes", Json(removed)},
                 {"local_intact_on_failure", Json(true)}});
}

// Works in three stages: write back each payload, verify the whole family, and only then delete
// the receipts. A failure before the last stage leaves the receipts in place, so the call can be
// repeated and payloads already written are recognised.
Json catalog_k2k_restore(const fs::path& catalog, std::string_view selector,
                         const K2kRestorer& restorer, const K2kRestoreCommitter& committer) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::detail::RefLock lock(root);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::vector<Json> family = detail::family_records(records, target.find("id")->as_string());
  // Records of one family can share objects. The set makes sure each is fetched and counted once.
  std::set<std::string> objects;
  for (const Json& record : family) {
    const std::set<std::string> closure = detail::record_object_closure(root, record);
    objects.insert(closure.begin(), closure.end());
  }
  std::vector<fs::path> receipts;
  std::int64_t restored_objects = 0, restored_bytes = 0;
  for (const std::string& digest : objects) {
    const std::string prefix = "catalog object " + digest;
    const fs::path directory = catalog::detail::object_dir(root, digest);
    const fs::path payload = directory / "payload";
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    if (!base::lstat_path(receipt_path)) continue;
    const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
    if (receipt.find("source")->as_string() != K2K_SOURCE) continue;
    receipts.push_back(receipt_path);
    sweep_stray_restores(directory);
    const std::int64_t size = *receipt.find("stored_size")->to_int64();
    const std::string& object_sha256 = receipt.find("object_sha256")->as_string();

    // Called even when the payload is already back, because the committer needs the attestation id
    // that comes with the returned bytes.
    const K2kRematerialization back = restorer(receipt);
    // The returned bytes are held against the receipt before anything is written. The length is
    // compared first, which avoids hashing an answer of the wrong size.
    if (static_cast<std::int64_t>(back.payload.size()) != size ||
        base::sha256_hex(back.payload) != object_sha256 || !back.attestation_id.is_string() ||
        !format::is_digest(back.attestation_id)) {
      throw IntegrityError(prefix + " K2K restore is invalid");
    }
    const std::string& attestation_id = back.attestation_id.as_string();
    // Payload and receipt together are what an earlier restore leaves when it stops before its
    // receipts are deleted. The file must equal the returned bytes; it is then committed and
    // counted without being rewritten.
    if (exists_following(payload)) {
      const auto entry = base::lstat_path(payload);
      if (!plain_file(entry) || static_cast<std::int64_t>(entry->size) != size ||
          detail::file_sha256(payload) != object_sha256 ||
          base::read_file_bounded(payload, static_cast<std::uint64_t>(size)) != back.payload) {
        throw IntegrityError(prefix + " payload is unsafe");
      }
      committer(attestation_id);
      restored_bytes += size;
      ++restored_objects;
      continue;
    }
    // Created in the object's own directory so that the final step is a rename within one
    // directory, with a suffix that sweep_stray_restores recognises.
    base::TempFile temporary = base::create_temp_file(directory, "payload", ".k2k");
    try {
      base::write_all(temporary.fd.get(), back.payload);
      // The contents are synced before the rename, so the payload name cannot become durable while
      // the bytes behind it are not.
      base::sync_fd(temporary.fd.get());
      temporary.fd.close();
      if (base::lstat_path(payload)) throw IntegrityError(prefix + " changed during K2K restore");
      try {
        // The lookup above can be overtaken by another writer, so the rename itself refuses to
        // replace an existing file. That one error is reported as a change during the restore, and
        // others pass through unaltered.
        base::rename_no_replace(temporary.path, payload);
      } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_exists) {
          throw IntegrityError(prefix + " changed during K2K restore");
        }
        throw;
      }
      catalog::detail::fsync_directory(directory);
      // Reads the file back under its final name, so the commit is sent only for bytes that are
      // really on disk in the payload's place.
      if (detail::file_sha256(payload) != object_sha256) {
        throw IntegrityError(prefix + " K2K restore changed");
      }
      committer(attestation_id);
      restored_bytes += size;
      ++restored_objects;
    } catch (...) {
      try {
        // After a successful rename the temporary name no longer exists and nothing is removed
        // here; a payload already in place stays, with its receipt still beside it.
        if (base::lstat_path(temporary.path)) base::remove_file(temporary.path);
      } catch (...) {
        // The first failure is the one to report; an old leftover is swept by a later restore.
      }
      throw;
    }
  }
  // Verification waits until all objects have been handled, since a record can depend on several
  // of them. It must pass before the receipts go, because a receipt is what the restorer needs to
  // fetch an object again.
  for (const Json& record : family) catalog::catalog_verify(root, record.find("id")->as_string());
  for (const fs::path& path : receipts) {
    if (base::lstat_path(path)) base::remove_file(path);
    catalog::detail::fsync_directory(path.parent_path());
  }
  return Json(JsonObject{{"format", Json("vellox-k2k-restore-result")},
                         {"version", Json(1)},
                         {"artifact_id", *target.find("id")},
                         {"restored_objects", Json(restored_objects)},
                         {"restored_bytes", Json(restored_bytes)},
                         {"verified", Json(true)}});
}

}  // namespace vellox::smart_offload_catalog
