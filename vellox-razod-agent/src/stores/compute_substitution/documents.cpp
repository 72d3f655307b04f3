// The substitution documents: errors, structural readers and writers, value rules and the
// authority keyring.
#include <set>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"

namespace vellox_razod_agent::compute_substitution {
namespace {

using base::Json;
using base::JsonObject;
using E = ComputeSubstitutionError;
namespace wpf = work_product_family;

// This is 2^53 - 1, the top of the range in which a double holds every integer exactly, so a
// number within it survives a JSON reader that works in doubles. It is also far below the signed
// 64-bit limit, so a value that passed one of the two tests below fits an SQLite integer column.
constexpr std::uint64_t MAX_SAFE = 9007199254740991ull;

[[noreturn]] void fail(E error) { throw ComputeSubstitutionFailure(error); }

// Both ends are included: 0 fails, 1 and MAX_SAFE pass. Use it for quantities where nothing at all
// makes no sense, and bounded where zero is a legal value.
bool positive(std::uint64_t value) { return value >= 1 && value <= MAX_SAFE; }
bool bounded(std::uint64_t value) { return value <= MAX_SAFE; }

// Every listed member exactly once, of its kind, nothing else and no null.
class Members {
 public:
  // A value that is not an object leaves a null pointer. The takes then fail one by one and
  // complete() is false, so the readers need no check of their own before they start.
  explicit Members(const Json& value) : object_(value.is_object() ? &value.as_object() : nullptr) {}
  // Unknown members are caught by counting: an object with ten members of which the reader took
  // nine gives 9 != 10. The count holds only if a reader takes each key once, because a second
  // take of one key would make up for an extra member.
  bool complete() const { return object_ && !failed_ && seen_ == object_->size(); }

  // A JSON null is found and counted here like any other value. It is refused one step later, when
  // the typed reader sees that it is not a string, integer, array or record.
  const Json* take(std::string_view key) {
    const Json* value = object_ ? object_->find(key) : nullptr;
    if (!value) return failed_ = true, nullptr;
    ++seen_;
    return value;
  }
  // On a missing or mistyped member the empty string is only a placeholder. The failure stays
  // recorded, so a reader can fill its whole record and test complete() once at the end instead of
  // after each member.
  std::string text(std::string_view key) {
    const Json* value = take(key);
    if (!value || !value->is_string()) return failed_ = true, std::string();
    return value->as_string();
  }
  std::uint64_t integer(std::string_view key) {
    const Json* value = take(key);
    // Two conditions meet here: the value must be an integer in JSON, and it must convert to an
    // unsigned 64-bit number. If either fails, the returned 0 means nothing without complete().
    const auto number = value && value->is_integer() ? value->to_uint64() : std::nullopt;
    if (!number) return failed_ = true, 0;
    return *number;
  }
  WorkProductFamily family(std::string_view key) {
    const Json* value = take(key);
    const auto family =
        value && value->is_string() ? wpf::read_family(value->as_string_view()) : std::nullopt;
    // Ai is returned merely because some enumerator must be. A caller that used it without testing
    // complete() would take an unreadable family for a real one.
    if (!family) return failed_ = true, WorkProductFamily::Ai;
    return *family;
  }
  // The nested record is read by its own T::read, so the rule against missing and extra members
  // applies at that depth too. One surplus member inside a payload fails the whole enclosing
  // document.
  template <class T>
  T record(std::string_view key) {
    const Json* value = take(key);
    std::optional<T> read = value ? T::read(*value) : std::nullopt;
    if (!read) return failed_ = true, T{};
    return std::move(*read);
  }
  // An empty array is a valid empty list. One unreadable entry drops the entries read before it
  // and fails the document, so a caller is not handed a shortened list.
  template <class T>
  std::vector<T> list(std::string_view key) {
    const Json* value = take(key);
    std::vector<T> out;
    if (!value || !value->is_array()) return failed_ = true, out;
    for (const Json& entry : value->as_array()) {
      std::optional<T> read = T::read(entry);
      if (!read) return failed_ = true, std::vector<T>();
      out.push_back(std::move(*read));
    }
    return out;
  }

 private:
  // Borrowed from the value given to the constructor, which therefore has to outlive this object.
  const JsonObject* object_;
  std::size_t seen_ = 0;
  // Set on the first failure and not cleared again, so later successful takes cannot hide an
  // earlier bad member.
  bool failed_ = false;
};

Json family_json(WorkProductFamily family) { return Json(wpf::wire_value(family)); }

// One permitted pairing of family and profile with the kernels it may run. A profile with a single
// kernel leaves the second slot empty, which is why a lookup must turn away an empty kernel id
// before it compares.
struct Profile {
  WorkProductFamily family;
  std::string_view profile;
  std::string_view kernels[2];
};
// This table is the whole list of accepted profiles: a pair that is not here fails validation in
// demands, manifests and reuse bindings alike. A third kernel for one profile would need a larger
// array in the struct.
constexpr Profile PROFILES[] = {
    {WorkProductFamily::Ai, "ai.archive.compute.v1", {"ai.archive.materialize", {}}},
    {WorkProductFamily::Ai, "ai.model.derivation.v1", {"ai.model.derive", {}}},
    {WorkProductFamily::Quarn, "quarn.mods.profile.v1", {"quarn.mods.compile", {}}},
    {WorkProductFamily::Quarn, "quarn.quest.closure.v1", {"quarn.quest.close", {}}},
    {WorkProductFamily::Quarn,
     "quarn.localize.layer.v1",
     {"quarn.localize.translate", "quarn.localize.synthesize"}},
    {WorkProductFamily::Quarn, "quarn.archive.compute.v1", {"quarn.archive.materialize", {}}},
    {WorkProductFamily::Fennet, "fennet.project.compute.v1", {"fennet.project.render", {}}},
};

// Family and profile must match in the same row, so a profile name under the wrong family is not
// found. The pointer refers to the constant table and stays valid for the life of the program.
const Profile* find_profile(WorkProductFamily family, std::string_view profile) {
  for (const Profile& entry : PROFILES) {
    if (entry.family == family && entry.profile == profile) return &entry;
  }
  return nullptr;
}

}  // namespace

// ---- Errors

std::string_view code(ComputeSubstitutionError error) noexcept {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new one. The texts are string literals, so the returned views do not dangle.
  switch (error) {
    case E::InvalidSchema:
      return "compute_substitution_invalid_schema";
    case E::InvalidSignature:
      return "compute_substitution_invalid_signature";
    case E::UnknownAuthority:
      return "compute_substitution_unknown_authority";
    case E::UnknownKernel:
      return "compute_substitution_unknown_kernel";
    case E::NotFound:
      return "compute_substitution_not_found";
    case E::Expired:
      return "compute_substitution_expired";
    case E::Replay:
      return "compute_substitution_replay";
    case E::IdempotencyConflict:
      return "compute_substitution_idempotency_conflict";
    case E::EvidenceMismatch:
      return "compute_substitution_evidence_mismatch";
    case E::NotReady:
      return "compute_substitution_not_ready";
    case E::Cancelled:
      return "compute_substitution_cancelled";
    case E::UnsafeRoot:
      return "compute_substitution_unsafe_root";
    case E::Storage:
      return "compute_substitution_storage";
    case E::Corrupt:
      return "compute_substitution_corrupt";
  }
  // Reached only for a value outside the cases above, which is then reported as corrupt.
  return "compute_substitution_corrupt";
}

// Errors in the submitted document give 400, and clashes with time or with what is already
// recorded give 409. The default takes UnsafeRoot, Storage and Corrupt, which concern the store
// itself, and would also take a newly added error until it gets a case.
int http_status(ComputeSubstitutionError error) noexcept {
  switch (error) {
    case E::InvalidSchema:
    case E::InvalidSignature:
    case E::UnknownAuthority:
    case E::UnknownKernel:
    case E::EvidenceMismatch:
      return 400;
    case E::NotFound:
      return 404;
    case E::Expired:
    case E::Replay:
    case E::IdempotencyConflict:
    case E::Cancelled:
      return 409;
    case E::NotReady:
      return 425;
    default:
      return 503;
  }
}

// Only Corrupt says that the stored data itself is bad, so only it becomes a lasting store fault,
// with status 503 and its code text. For the other errors the result is empty.
std::optional<store_health::StoreFault> data_fault(ComputeSubstitutionError error) noexcept {
  if (error != E::Corrupt) return std::nullopt;
  return store_health::StoreFault{http_status(error), code(error)};
}

// The code text becomes what(), while error_ keeps the enumerator so that catchers can branch on
// it without comparing strings.
ComputeSubstitutionFailure::ComputeSubstitutionFailure(ComputeSubstitutionError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

// ---- Documents

Json ComputeReuseBinding::to_json() const {
  // The keys have to match those taken in read below, name for name. A member added on one side
  // alone makes read refuse the documents that this method writes.
  return Json(JsonObject{{"artifact_bytes", artifact_bytes},
                         {"artifact_sha256", artifact_sha256},
                         {"conservative_units_per_second", conservative_units_per_second},
                         {"product_family", family_json(product_family)},
                         {"profile_namespace", profile_namespace},
                         {"resolution_idempotency_sha256", resolution_idempotency_sha256},
                         {"source_receipt_id", source_receipt_id},
                         {"transfer_bytes_per_second", transfer_bytes_per_second},
                         {"verify_p95_seconds", verify_p95_seconds}});
}
std::optional<ComputeReuseBinding> ComputeReuseBinding::read(const Json& value) {
  Members m(value);
  ComputeReuseBinding r;
  r.artifact_bytes = m.integer("artifact_bytes");
  r.artifact_sha256 = m.text("artifact_sha256");
  r.conservative_units_per_second = m.integer("conservative_units_per_second");
  r.product_family = m.family("product_family");
  r.profile_namespace = m.text("profile_namespace");
  r.resolution_idempotency_sha256 = m.text("resolution_idempotency_sha256");
  r.source_receipt_id = m.text("source_receipt_id");
  r.transfer_bytes_per_second = m.integer("transfer_bytes_per_second");
  r.verify_p95_seconds = m.integer("verify_p95_seconds");
  // The record is handed out only if the nine takes succeeded and nothing was left over. Before
  // this point r may hold placeholders.
  if (!m.complete()) return std::nullopt;
  return r;
}

Json ComputeCostManifest::to_json() const {
  // These members are part of the bytes that the store compares when a manifest id comes in again.
  // Renaming or adding one makes an already stored manifest differ from the same manifest sent
  // again.
  return Json(JsonObject{{"artifact_bytes", artifact_bytes},
                         {"artifact_sha256", artifact_sha256},
                         {"manifest_id", manifest_id},
                         {"measured_compute_millis", measured_compute_millis},
                         {"normalization_revision", normalization_revision},
                         {"normalized_units", normalized_units},
                         {"product_family", family_json(product_family)},
                         {"profile_namespace", profile_namespace},
                         {"source_receipt_id", source_receipt_id},
                         {"verified_unix", verified_unix}});
}
std::optional<ComputeCostManifest> ComputeCostManifest::read(const Json& value) {
  Members m(value);
  ComputeCostManifest r;
  r.artifact_bytes = m.integer("artifact_bytes");
  r.artifact_sha256 = m.text("artifact_sha256");
  r.manifest_id = m.text("manifest_id");
  r.measured_compute_millis = m.integer("measured_compute_millis");
  r.normalization_revision = m.text("normalization_revision");
  r.normalized_units = m.integer("normalized_units");
  r.product_family = m.family("product_family");
  r.profile_namespace = m.text("profile_namespace");
  r.source_receipt_id = m.text("source_receipt_id");
  r.verified_unix = m.integer("verified_unix");
  // Only the shape is settled here. Ranges, digests and the profile are left to
  // validate_cost_manifest, so a manifest with zero units still reads successfully.
  if (!m.complete()) return std::nullopt;
  return r;
}

Json ComputeDemandShard::to_json() const {
  // The expiry travels inside the payload and is therefore covered by the signature, as are the
  // kernel and the requester.
  return Json(JsonObject{{"demand_id", demand_id},
                         {"expires_unix", expires_unix},
                         {"input_root_sha256", input_root_sha256},
                         {"kernel_id", kernel_id},
                         {"kernel_revision", kernel_revision},
                         {"normalized_units", normalized_units},
                         {"output_contract_sha256", output_contract_sha256},
                         {"product_family", family_json(product_family)},
                         {"profile_namespace", profile_namespace},
                         {"requester_subject_sha256", requester_subject_sha256}});
}
std::optional<ComputeDemandShard> ComputeDemandShard::read(const Json& value) {
  Members m(value);
  ComputeDemandShard r;
  r.demand_id = m.text("demand_id");
  r.expires_unix = m.integer("expires_unix");
  r.input_root_sha256 = m.text("input_root_sha256");
  r.kernel_id = m.text("kernel_id");
  r.kernel_revision = m.text("kernel_revision");
  r.normalized_units = m.integer("normalized_units");
  r.output_contract_sha256 = m.text("output_contract_sha256");
  r.product_family = m.family("product_family");
  r.profile_namespace = m.text("profile_namespace");
  r.requester_subject_sha256 = m.text("requester_subject_sha256");
  // A shard with an unknown kernel or a past expiry still reads. validate_demand decides on both,
  // because it is the one that is given the time.
  if (!m.complete()) return std::nullopt;
  return r;
}

Json ComputeSubjectBinding::to_json() const {
  // The installation subject says whom the binding is for, and the reciprocity subject is the
  // identity the store then uses for its sessions and balance.
  return Json(JsonObject{{"binding_revision", binding_revision},
                         {"installation_subject_sha256", installation_subject_sha256},
                         {"issued_unix", issued_unix},
                         {"outstanding_units", outstanding_units},
                         {"reciprocity_subject_sha256", reciprocity_subject_sha256}});
}
std::optional<ComputeSubjectBinding> ComputeSubjectBinding::read(const Json& value) {
  Members m(value);
  ComputeSubjectBinding r;
  r.binding_revision = m.integer("binding_revision");
  r.installation_subject_sha256 = m.text("installation_subject_sha256");
  r.issued_unix = m.integer("issued_unix");
  r.outstanding_units = m.integer("outstanding_units");
  r.reciprocity_subject_sha256 = m.text("reciprocity_subject_sha256");
  if (!m.complete()) return std::nullopt;
  return r;
}

template <class Payload>
Json SignedComputeDocument<Payload>::to_json() const {
  // The signature sits beside the payload here but is absent from the bytes it signs;
  // authority_document_bytes builds those from the other four members.
  return Json(JsonObject{{"format", format},
                         {"key_id", key_id},
                         {"payload", payload.to_json()},
                         {"signature_base64url", signature_base64url},
                         {"version", version}});
}
template <class Payload>
std::optional<SignedComputeDocument<Payload>> SignedComputeDocument<Payload>::read(
    const Json& value) {
  Members m(value);
  SignedComputeDocument r;
  r.format = m.text("format");
  r.key_id = m.text("key_id");
  // The payload is read by its own strict reader, so members that the signature check would not
  // rebuild are refused before it runs.
  r.payload = m.record<Payload>("payload");
  r.signature_base64url = m.text("signature_base64url");
  r.version = m.integer("version");
  if (!m.complete()) return std::nullopt;
  return r;
}
// The template bodies live in this source file, so other translation units can link only against
// these three instantiations. A new signed payload type needs its own line here.
template struct SignedComputeDocument<ComputeCostManifest>;
template struct SignedComputeDocument<ComputeDemandShard>;
template struct SignedComputeDocument<ComputeSubjectBinding>;

Json AuthorizedComputeSessionRequest::to_json() const {
  base::JsonArray shards;
  // The order of the shards is kept. It flows into the request digest, so the same shards in
  // another order make a different request.
  for (const auto& shard : demand_shards) shards.push_back(shard.to_json());
  return Json(JsonObject{{"binding", binding.to_json()},
                         {"cost_manifest", cost_manifest.to_json()},
                         {"demand_shards", Json(std::move(shards))},
                         {"format", format},
                         {"version", version}});
}

// Text that does not parse and a document of the wrong shape both give an empty result, without
// telling the caller which it was. An empty shard array is accepted.
std::optional<AuthorizedComputeSessionRequest> AuthorizedComputeSessionRequest::from_json(
    std::string_view text) {
  try {
    const Json value = base::parse_json(text);
    Members m(value);
    AuthorizedComputeSessionRequest r;
    r.binding = m.record<ComputeReuseBinding>("binding");
    r.cost_manifest = m.record<SignedComputeCostManifest>("cost_manifest");
    r.demand_shards = m.list<SignedComputeDemandShard>("demand_shards");
    r.format = m.text("format");
    r.version = m.integer("version");
    if (!m.complete()) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A result means only that the shape is right. The caller still has to check the rules and the
// signature, as the store does when it opens.
std::optional<SignedComputeSubjectBinding> signed_subject_binding_from_json(std::string_view text) {
  try {
    return SignedComputeSubjectBinding::read(base::parse_json(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Rules

std::string canonical_document(const Json& document) {
  // Sorted keys and one closing newline give a document a single byte form, whatever order its
  // members had: b, a and a, b are both written a, b. Hashes, signatures and stored copies rest on
  // these bytes, so a change here would break the digests of events already stored.
  try {
    return base::write_json(document, {.sort_keys = true}) + "\n";
  } catch (const std::exception&) {
    fail(E::InvalidSchema);
  }
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// Lower case only, 64 digits. With a single spelling per digest, plain string comparison is enough
// wherever digests are matched.
bool valid_sha256(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

bool valid_key_id(std::string_view text) noexcept {
  // Between 1 and 128 characters. The ranges below are spelled out, so the result does not depend
  // on the locale.
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string random_sha256() {
  try {
    // Hashing 32 random bytes gives text of the same form as the other digests, so the result
    // passes valid_sha256 when it is read back as an identity. Failing randomness surfaces as
    // Storage.
    return base::sha256_hex(base::crypto::random_bytes(32));
  } catch (const std::exception&) {
    fail(E::Storage);
  }
}

bool valid_profile(WorkProductFamily family, std::string_view profile) noexcept {
  return find_profile(family, profile) != nullptr;
}

bool profile_allows_kernel(WorkProductFamily family, std::string_view profile,
                           std::string_view kernel_id, std::string_view kernel_revision) noexcept {
  const Profile* entry = find_profile(family, profile);
  // The empty id has to be refused here, since it would equal the unused second slot of a profile
  // with one kernel. The revision is the same for the whole table.
  if (!entry || kernel_revision != "v1" || kernel_id.empty()) return false;
  // For quarn.localize.layer.v1 the id quarn.localize.synthesize misses the first slot and matches
  // the second.
  return entry->kernels[0] == kernel_id || entry->kernels[1] == kernel_id;
}

void validate_demand(const SignedComputeDemandShard& shard, std::uint64_t now) {
  const ComputeDemandShard& p = shard.payload;
  // The shape comes first, before time and kernel, so a malformed shard gives InvalidSchema even
  // if it has also expired.
  if (shard.format != DEMAND_SHARD_FORMAT || shard.version != 1 || !valid_key_id(shard.key_id) ||
      !valid_sha256(p.demand_id) || !valid_sha256(p.input_root_sha256) ||
      !valid_sha256(p.output_contract_sha256) || !valid_sha256(p.requester_subject_sha256) ||
      !positive(p.normalized_units) || !bounded(p.expires_unix) ||
      !valid_profile(p.product_family, p.profile_namespace)) {
    fail(E::InvalidSchema);
  }
  // A shard is already expired in the second it names: with expires_unix 100 it passes at 99 and
  // fails at 100. The store's query for queued demands draws the line at the same place.
  if (p.expires_unix <= now) fail(E::Expired);
  if (!profile_allows_kernel(p.product_family, p.profile_namespace, p.kernel_id,
                             p.kernel_revision)) {
    fail(E::UnknownKernel);
  }
}

// No clock is passed in: verified_unix only has to be in range, and a manifest does not expire
// here.
void validate_cost_manifest(const SignedComputeCostManifest& manifest) {
  const ComputeCostManifest& p = manifest.payload;
  if (manifest.format != COST_MANIFEST_FORMAT || manifest.version != 1 ||
      !valid_key_id(manifest.key_id) || !valid_sha256(p.manifest_id) ||
      !valid_sha256(p.artifact_sha256) || !valid_sha256(p.source_receipt_id) ||
      !positive(p.artifact_bytes) || !positive(p.measured_compute_millis) ||
      !positive(p.normalized_units) || p.normalization_revision != NORMALIZATION_REVISION ||
      !valid_profile(p.product_family, p.profile_namespace) || !bounded(p.verified_unix)) {
    fail(E::InvalidSchema);
  }
}

void validate_reuse_binding(const ComputeReuseBinding& b, std::uint64_t now) {
  // The two rates must be positive because they serve as divisors in the time estimate, while the
  // verification time may be zero. Agreement with the manifest is not tested here but in
  // start_authorized_session.
  if (!bounded(now) || !positive(b.artifact_bytes) || !valid_sha256(b.artifact_sha256) ||
      !valid_sha256(b.source_receipt_id) || !valid_sha256(b.resolution_idempotency_sha256) ||
      !valid_profile(b.product_family, b.profile_namespace) ||
      !positive(b.conservative_units_per_second) || !positive(b.transfer_bytes_per_second) ||
      !bounded(b.verify_p95_seconds)) {
    fail(E::InvalidSchema);
  }
}

void validate_subject_binding(const SignedComputeSubjectBinding& binding,
                              std::string_view identity_subject) {
  const ComputeSubjectBinding& p = binding.payload;
  // Besides its form, the binding must name this very installation, so one issued for another
  // subject is refused even if its signature holds. Outstanding units may be zero.
  if (binding.format != SUBJECT_BINDING_FORMAT || binding.version != 1 ||
      !valid_key_id(binding.key_id) || !positive(p.binding_revision) ||
      !valid_sha256(p.installation_subject_sha256) ||
      p.installation_subject_sha256 != identity_subject ||
      !valid_sha256(p.reciprocity_subject_sha256) || !bounded(p.issued_unix) ||
      !bounded(p.outstanding_units)) {
    fail(E::InvalidSchema);
  }
}

// ---- Keyring

std::string authority_document_bytes(std::string_view format, std::uint64_t version,
                                     std::string_view key_id, const Json& payload) {
  // Format, version and key id are signed along with the payload, so a signature made for one kind
  // of document does not verify for another. The signature itself cannot be among the signed
  // bytes.
  return canonical_document(Json(JsonObject{
      {"format", format}, {"key_id", key_id}, {"payload", payload}, {"version", version}}));
}

ComputeAuthorityKeyring ComputeAuthorityKeyring::from_base64(std::string_view key_id,
                                                             std::string_view public_key_base64) {
  if (!valid_key_id(key_id)) fail(E::InvalidSchema);
  base::Bytes key;
  try {
    key = base::base64_decode(public_key_base64);
  } catch (const std::exception&) {
    fail(E::InvalidSchema);
  }
  // Canonical text only: re-encoding gives it back (zero trailing bits, exact padding).
  if (key.size() != 32 || base::base64_encode(key) != public_key_base64 ||
      !base::crypto::ed25519_point_decodes(key)) {
    fail(E::InvalidSchema);
  }
  ComputeAuthorityKeyring keyring;
  std::array<std::uint8_t, 32> bytes{};
  // The size test above guarantees that exactly 32 bytes are copied, which fills the array without
  // overrunning it.
  std::copy(key.begin(), key.end(), bytes.begin());
  keyring.keys_.emplace(std::string(key_id), bytes);
  return keyring;
}

void ComputeAuthorityKeyring::verify(std::string_view format, std::uint64_t version,
                                     std::string_view key_id, const Json& payload,
                                     std::string_view signature_base64url) const {
  // The key is looked up before the signature is decoded, so an unknown key id gives
  // UnknownAuthority even when the signature text is malformed as well.
  const auto found = keys_.find(key_id);
  if (found == keys_.end()) fail(E::UnknownAuthority);
  base::Bytes signature;
  try {
    signature = base::base64url_decode(signature_base64url);
  } catch (const std::exception&) {
    fail(E::InvalidSignature);
  }
  // An Ed25519 signature is exactly 64 bytes long.
  if (signature.size() != 64) fail(E::InvalidSignature);
  // The signed bytes are rebuilt from the parsed fields and not taken from the received text, so
  // spacing and member order in the sender's JSON do not matter.
  const std::string bytes = authority_document_bytes(format, version, key_id, payload);
  if (!base::crypto::ed25519_verify(found->second, base::as_bytes(bytes), signature)) {
    fail(E::InvalidSignature);
  }
}

// ---- Status

std::string_view name(ComputeSubstitutionState state) noexcept {
  // Two of these words, waiting_for_artifact and returning_compute, are also written to the state
  // column when a session starts, so changing them here alone would make the two differ.
  switch (state) {
    case ComputeSubstitutionState::WaitingForArtifact:
      return "waiting_for_artifact";
    case ComputeSubstitutionState::ReturningCompute:
      return "returning_compute";
    case ComputeSubstitutionState::Ready:
      return "ready";
    case ComputeSubstitutionState::Released:
      return "released";
    case ComputeSubstitutionState::Cancelled:
      return "cancelled";
  }
  return "cancelled";
}

Json ComputeSubstitutionStatus::to_json() const {
  // The JSON doubles as the payload of the session_started event, so its canonical form enters the
  // event chain. The normalized_units member carries the normalization revision and not a count;
  // the counts are in the other unit members.
  return Json(JsonObject{{"completed_units", completed_units},
                         {"deferred_units_if_released_now", deferred_units_if_released_now},
                         {"format", STATUS_FORMAT},
                         {"gate_units", gate_units},
                         {"normalized_units", NORMALIZATION_REVISION},
                         {"release_allowed", release_allowed},
                         {"required_units", required_units},
                         {"reserved_units", reserved_units},
                         {"session_id", session_id},
                         {"state", name(state)},
                         {"unified_eta_seconds", unified_eta_seconds},
                         {"version", 1}});
}

}  // namespace vellox_razod_agent::compute_substitution
