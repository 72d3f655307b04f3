/*
 * Reads, checks and signs the JSON documents that allow a runtime to be acquired and that record
 * how the acquisition went. Incoming bytes pass through read_document, then typed and a from_json,
 * then a validator, and last the key lookup and signature check. Digests link the documents: a
 * grant carries digests of its runtime binding and cell, a binding repeats them beside the grant's
 * id, and a receipt must match that binding. The from_json methods check shape only, so their
 * result must still go through a validator. No mutable state is kept here: keys, revocations and
 * the current time come in as arguments.
 */
#include "common-localize/vellox-localize-contracts/src/runtime_acquisition.hpp"

#include <limits>

#include "base/crypto.hpp"
#include "common-localize/vellox-localize-contracts/src/documents.hpp"

namespace vellox_localize_contracts::runtime_acquisition {

using base::JsonObject;
using namespace detail;

namespace {

using E = LocalizeRuntimeAcquisitionError;

// Because it is marked noreturn, callers can end a switch case or a function with it and need no
// return value afterwards.
[[noreturn]] void fail(E error) { throw LocalizeRuntimeAcquisitionFailure(error); }

// Upper bound used to stop the clock allowance in the grant check from wrapping round.
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
// Entry order in these four tables must follow the numeric order of the matching enum. wire_name
// uses the enum value as an index, and the readers cast the result of read_enum back to the enum.
// Reordering entries would change the text that goes into digests and signatures.
constexpr std::string_view POLICIES[] = {"STORAGE_AUTHORIZED", "COMPUTE_ONLY_EPHEMERAL"};
constexpr std::string_view ROUTES[] = {"SELF_LOCAL", "DISTRIBUTED_ACCELERATED"};
constexpr std::string_view PHASES[] = {"prepared", "terminal"};
constexpr std::string_view OUTCOMES[] = {"success", "cancel", "fail", "timeout", "expiry"};

// Turns the RecordRefused thrown by field readers into this module's own error code. A from_json
// called directly, without this wrapper, lets RecordRefused through to the caller.
template <class T>
T typed(const Json& value) {
  try {
    return T::from_json(value);
  } catch (const RecordRefused&) {
    fail(E::InvalidSchema);
  }
}

// The exact reading steps of the module: no size code of its own, so a size or scan limit is a
// schema failure.
Json read_document(std::string_view bytes) {
  Json value;
  switch (read_exact(bytes, DOCUMENT_MAX_BYTES, value)) {
    case ExactStep::Ok:
      return value;
    case ExactStep::TooLarge:
    case ExactStep::Limits:
      fail(E::InvalidSchema);
    case ExactStep::Syntax:
    case ExactStep::InvalidJson:
      fail(E::InvalidJson);
    // Text that parses but is not in canonical form has its own code. Signatures are later checked
    // over the value written out again, not over these bytes, so the received spelling has to be
    // the canonical one for both to agree.
    case ExactStep::Noncanonical:
      fail(E::Noncanonical);
  }
  // Each listed case returns or throws, so control gets here only for a step value outside the
  // list.
  fail(E::InvalidJson);
}

// A signature text that is not exact unpadded base64url is a schema failure; a wrong length or a
// failed strict verification an invalid signature.
void verify_signature(base::ByteView key, std::string_view tag, std::string_view message,
                      std::string_view signature) {
  const std::optional<base::Bytes> raw = exact_base64url_decode(signature);
  if (!raw) fail(E::InvalidSchema);
  // An Ed25519 signature is 64 bytes, which is 86 characters of unpadded base64url. Text that
  // decodes cleanly to another length is therefore reported as a bad signature, not as a bad
  // schema.
  if (raw->size() != 64) fail(E::InvalidSignature);
  // The tag is part of the signed message. Grants and receipts use different tags, so a signature
  // made for one kind does not verify for the other.
  if (!base::crypto::ed25519_verify_strict(key, base::as_bytes(tagged_message(tag, message)),
                                           *raw)) {
    fail(E::InvalidSignature);
  }
}

// Of the four pairs only STORAGE_AUTHORIZED with DISTRIBUTED_ACCELERATED is refused. SELF_LOCAL
// goes with both policies, and the distributed route needs COMPUTE_ONLY_EPHEMERAL.
bool policy_route_fit(LocalizeRuntimeAcquisitionPolicy policy,
                      LocalizeRuntimeAcquisitionRoute route) {
  return route == LocalizeRuntimeAcquisitionRoute::SelfLocal ||
         policy == LocalizeRuntimeAcquisitionPolicy::ComputeOnlyEphemeral;
}

}  // namespace

// Gives the one byte form used for digests and signatures. A value that write_canonical cannot
// write becomes a schema failure, so callers never hash or sign a partial text.
std::string canonical_value(const Json& value) {
  std::optional<std::string> bytes = write_canonical(value);
  if (!bytes) fail(E::InvalidSchema);
  // The string sits inside an optional, so without the explicit move the return would copy it.
  return std::move(*bytes);
}

// The enum value indexes the table directly, so v must be one of the declared enumerators. The
// same holds for the other wire_name overloads.
std::string_view wire_name(LocalizeRuntimeAcquisitionPolicy v) noexcept { return POLICIES[int(v)]; }
std::string_view wire_name(LocalizeRuntimeAcquisitionRoute v) noexcept { return ROUTES[int(v)]; }
std::string_view wire_name(LocalizeRuntimeAcquisitionReceiptPhase v) noexcept {
  return PHASES[int(v)];
}
std::string_view wire_name(LocalizeRuntimeTerminalOutcome v) noexcept { return OUTCOMES[int(v)]; }

// The names are handed over in table order, so the position that read_enum reports is also the
// enum value.
LocalizeRuntimeAcquisitionPolicy read_policy(const Json& value) {
  return static_cast<LocalizeRuntimeAcquisitionPolicy>(
      read_enum(value, {POLICIES[0], POLICIES[1]}, false));
}
LocalizeRuntimeAcquisitionRoute read_route(const Json& value) {
  return static_cast<LocalizeRuntimeAcquisitionRoute>(
      read_enum(value, {ROUTES[0], ROUTES[1]}, false));
}

// ---- Runtime binding and cell identity ---------------------------------------------------------

LocalizeProductRuntimeBinding LocalizeProductRuntimeBinding::from_json(const Json& value) {
  // Only dialect_recipe_id is in the second list and read with get instead of need, so it alone
  // may come without a value.
  const Fields f(
      value,
      {"admission_sha256", "authority_sha256", "dialect_recipe_id", "dialect_recipes_sha256",
       "engine_pack_id", "kernel_manifest_sha256", "model_pack_id", "source_manifest_sha256",
       "target_manifest_sha256", "worker_abi_sha256", "worker_sha256"},
      false, {"dialect_recipe_id"});
  LocalizeProductRuntimeBinding b;
  b.admission_sha256 = read_text(f.need("admission_sha256"));
  b.authority_sha256 = read_text(f.need("authority_sha256"));
  b.dialect_recipe_id = read_optional_text(f.get("dialect_recipe_id"));
  b.dialect_recipes_sha256 = read_text(f.need("dialect_recipes_sha256"));
  b.engine_pack_id = read_text(f.need("engine_pack_id"));
  b.kernel_manifest_sha256 = read_text(f.need("kernel_manifest_sha256"));
  b.model_pack_id = read_text(f.need("model_pack_id"));
  b.source_manifest_sha256 = read_text(f.need("source_manifest_sha256"));
  b.target_manifest_sha256 = read_text(f.need("target_manifest_sha256"));
  b.worker_abi_sha256 = read_text(f.need("worker_abi_sha256"));
  b.worker_sha256 = read_text(f.need("worker_sha256"));
  return b;
}

// The key is written for dialect_recipe_id even when it holds no value, so the set of keys stays
// constant. This output is what the binding digest covers: adding, renaming or dropping a key
// changes the digest of every binding.
Json LocalizeProductRuntimeBinding::to_json() const {
  return JsonObject{{"admission_sha256", admission_sha256},
                    {"authority_sha256", authority_sha256},
                    {"dialect_recipe_id", optional_text_json(dialect_recipe_id)},
                    {"dialect_recipes_sha256", dialect_recipes_sha256},
                    {"engine_pack_id", engine_pack_id},
                    {"kernel_manifest_sha256", kernel_manifest_sha256},
                    {"model_pack_id", model_pack_id},
                    {"source_manifest_sha256", source_manifest_sha256},
                    {"target_manifest_sha256", target_manifest_sha256},
                    {"worker_abi_sha256", worker_abi_sha256},
                    {"worker_sha256", worker_sha256}};
}

// Checks form only. The two pack ids are held to the same rule as the digests, so despite their
// names they must be 64-digit hex texts and not free labels.
void validate_runtime_binding(const LocalizeProductRuntimeBinding& b) {
  for (const std::string* digest :
       {&b.admission_sha256, &b.authority_sha256, &b.dialect_recipes_sha256, &b.engine_pack_id,
        &b.kernel_manifest_sha256, &b.model_pack_id, &b.source_manifest_sha256,
        &b.target_manifest_sha256, &b.worker_abi_sha256, &b.worker_sha256}) {
    if (!hex64(*digest)) fail(E::InvalidSchema);
  }
  // A missing recipe id is accepted; one that is present must pass the label check with its limit
  // of 96.
  if (b.dialect_recipe_id && !product_label(*b.dialect_recipe_id, 96)) fail(E::InvalidSchema);
}

// Validation comes first, so a malformed binding throws and never gets a digest that could be
// compared with a claimed one.
std::string derive_localize_runtime_binding_sha256(const LocalizeProductRuntimeBinding& binding) {
  validate_runtime_binding(binding);
  return tagged_sha256("VELLOX-LOCALIZE-RUNTIME-ACQUISITION-BINDING-V1",
                       canonical_value(binding.to_json()));
}

// All five parameters have the same type, so the compiler will not notice swapped arguments. Each
// value is hashed under its own key, so swapping the engine and model ids gives another digest,
// and a grant carrying the right one would then be refused.
std::string derive_localize_runtime_cell_sha256(std::string_view engine_pack_id,
                                                std::string_view model_pack_id,
                                                std::string_view engine_pack_envelope_sha256,
                                                std::string_view model_pack_envelope_sha256,
                                                std::string_view pack_trust_sha256) {
  for (const std::string_view digest : {engine_pack_id, model_pack_id, engine_pack_envelope_sha256,
                                        model_pack_envelope_sha256, pack_trust_sha256}) {
    if (!hex64(digest)) fail(E::InvalidSchema);
  }
  const Json identity = JsonObject{{"engine_pack_envelope_sha256", engine_pack_envelope_sha256},
                                   {"engine_pack_id", engine_pack_id},
                                   {"model_pack_envelope_sha256", model_pack_envelope_sha256},
                                   {"model_pack_id", model_pack_id},
                                   {"pack_trust_sha256", pack_trust_sha256}};
  return tagged_sha256("VELLOX-LOCALIZE-RUNTIME-CELL-V1", canonical_value(identity));
}

// ---- Grant and configuration -------------------------------------------------------------------

LocalizeRuntimeAcquisitionGrantClaims LocalizeRuntimeAcquisitionGrantClaims::from_json(
    const Json& value) {
  // The nested runtime binding and the digest claimed for it are both read here without being
  // compared. validate_grant_claims does that comparison.
  const Fields f(value,
                 {"account_subject", "engine_pack_envelope_sha256", "expires_unix", "format",
                  "grant_id", "installation_identity_sha256", "issued_unix",
                  "model_pack_envelope_sha256", "pack_trust_sha256", "policy", "product_job_id",
                  "revocation_epoch", "route", "runtime_binding", "runtime_binding_sha256",
                  "runtime_cell_sha256", "source_language", "target_language", "version"},
                 false);
  LocalizeRuntimeAcquisitionGrantClaims c;
  c.account_subject = read_text(f.need("account_subject"));
  c.engine_pack_envelope_sha256 = read_text(f.need("engine_pack_envelope_sha256"));
  c.expires_unix = read_u64(f.need("expires_unix"));
  c.format = read_text(f.need("format"));
  c.grant_id = read_text(f.need("grant_id"));
  c.installation_identity_sha256 = read_text(f.need("installation_identity_sha256"));
  c.issued_unix = read_u64(f.need("issued_unix"));
  c.model_pack_envelope_sha256 = read_text(f.need("model_pack_envelope_sha256"));
  c.pack_trust_sha256 = read_text(f.need("pack_trust_sha256"));
  c.policy = read_policy(f.need("policy"));
  c.product_job_id = read_text(f.need("product_job_id"));
  c.revocation_epoch = read_u64(f.need("revocation_epoch"));
  c.route = read_route(f.need("route"));
  c.runtime_binding = LocalizeProductRuntimeBinding::from_json(f.need("runtime_binding"));
  c.runtime_binding_sha256 = read_text(f.need("runtime_binding_sha256"));
  c.runtime_cell_sha256 = read_text(f.need("runtime_cell_sha256"));
  c.source_language = read_text(f.need("source_language"));
  c.target_language = read_text(f.need("target_language"));
  c.version = read_u64(f.need("version"));
  return c;
}

// Feeds both the grant id and the signed message, so a change to a key or to a wire name breaks
// the ids and signatures of existing grants.
Json LocalizeRuntimeAcquisitionGrantClaims::to_json() const {
  return JsonObject{{"account_subject", account_subject},
                    {"engine_pack_envelope_sha256", engine_pack_envelope_sha256},
                    {"expires_unix", expires_unix},
                    {"format", format},
                    {"grant_id", grant_id},
                    {"installation_identity_sha256", installation_identity_sha256},
                    {"issued_unix", issued_unix},
                    {"model_pack_envelope_sha256", model_pack_envelope_sha256},
                    {"pack_trust_sha256", pack_trust_sha256},
                    {"policy", Json(wire_name(policy))},
                    {"product_job_id", product_job_id},
                    {"revocation_epoch", revocation_epoch},
                    {"route", Json(wire_name(route))},
                    {"runtime_binding", runtime_binding.to_json()},
                    {"runtime_binding_sha256", runtime_binding_sha256},
                    {"runtime_cell_sha256", runtime_cell_sha256},
                    {"source_language", source_language},
                    {"target_language", target_language},
                    {"version", version}};
}

// Parses the envelope and its claims but verifies nothing. A grant obtained this way says nothing
// yet about who signed it.
SignedLocalizeRuntimeAcquisitionGrant SignedLocalizeRuntimeAcquisitionGrant::from_json(
    const Json& value) {
  const Fields f(value, {"algorithm", "format", "key_id", "payload", "signature", "version"},
                 false);
  SignedLocalizeRuntimeAcquisitionGrant g;
  g.algorithm = read_text(f.need("algorithm"));
  g.format = read_text(f.need("format"));
  g.key_id = read_text(f.need("key_id"));
  g.payload = LocalizeRuntimeAcquisitionGrantClaims::from_json(f.need("payload"));
  g.signature = read_text(f.need("signature"));
  g.version = read_u64(f.need("version"));
  return g;
}

// The exact content the signature covers. The signature itself is left out since it cannot cover
// its own value, while algorithm and key_id are included, so changing either one after signing
// breaks verification.
Json SignedLocalizeRuntimeAcquisitionGrant::unsigned_json() const {
  return JsonObject{{"algorithm", algorithm},
                    {"format", format},
                    {"key_id", key_id},
                    {"payload", payload.to_json()},
                    {"version", version}};
}

// Builds on unsigned_json, so the signed and the full form cannot drift apart when a field is
// added.
Json SignedLocalizeRuntimeAcquisitionGrant::to_json() const {
  Json value = unsigned_json();
  value["signature"] = signature;
  return value;
}

LocalizeRuntimeAcquisitionPublicKey LocalizeRuntimeAcquisitionPublicKey::from_json(
    const Json& value) {
  const Fields f(value, {"key_id", "public_key_base64url"}, false);
  // Values are assigned by position, so this depends on key_id being declared before
  // public_key_base64url. Both are texts, and a swap would still compile. The key text is not
  // decoded here.
  return {read_text(f.need("key_id")), read_text(f.need("public_key_base64url"))};
}

Json LocalizeRuntimeAcquisitionPublicKey::to_json() const {
  return JsonObject{{"key_id", key_id}, {"public_key_base64url", public_key_base64url}};
}

// Reads the shape only: format, version, paths and keys are taken as they stand and not compared
// with expected values.
LocalizeRuntimeAcquisitionConfig LocalizeRuntimeAcquisitionConfig::from_json(const Json& value) {
  const Fields f(value, {"acquisition_root", "format", "grant_keys", "grant_path", "version"},
                 false);
  LocalizeRuntimeAcquisitionConfig c;
  c.acquisition_root = read_text(f.need("acquisition_root"));
  c.format = read_text(f.need("format"));
  c.grant_keys = read_list<LocalizeRuntimeAcquisitionPublicKey>(
      f.need("grant_keys"), LocalizeRuntimeAcquisitionPublicKey::from_json);
  c.grant_path = read_text(f.need("grant_path"));
  c.version = read_u64(f.need("version"));
  return c;
}

Json LocalizeRuntimeAcquisitionConfig::to_json() const {
  base::JsonArray keys;
  // Keys are written in the order they are held, which keeps the output the same for the same
  // configuration.
  for (const auto& key : grant_keys) keys.push_back(key.to_json());
  return JsonObject{{"acquisition_root", acquisition_root},
                    {"format", format},
                    {"grant_keys", Json(std::move(keys))},
                    {"grant_path", grant_path},
                    {"version", version}};
}

// Checks that the claims agree with each other, without looking at a clock, a key or a revocation
// list. The binding and cell digests are recomputed from the claims and must equal the claimed
// ones. An empty grant_id passes without comparison; a filled one must match the id derived from
// the other claims.
void validate_grant_claims(const LocalizeRuntimeAcquisitionGrantClaims& c) {
  // Every rule gives the same code; the derived digests are computed first.
  const std::string binding_sha256 = derive_localize_runtime_binding_sha256(c.runtime_binding);
  // The cell ties the pack ids from inside the runtime binding to the envelope and trust digests
  // that sit beside it in the grant.
  const std::string cell_sha256 = derive_localize_runtime_cell_sha256(
      c.runtime_binding.engine_pack_id, c.runtime_binding.model_pack_id,
      c.engine_pack_envelope_sha256, c.model_pack_envelope_sha256, c.pack_trust_sha256);
  bool ok = c.format == GRANT_FORMAT && c.version == 1 && policy_route_fit(c.policy, c.route);
  for (const std::string* digest :
       {&c.account_subject, &c.installation_identity_sha256, &c.product_job_id,
        &c.engine_pack_envelope_sha256, &c.model_pack_envelope_sha256, &c.pack_trust_sha256}) {
    ok = ok && hex64(*digest);
  }
  // The test issued_unix < expires_unix must stay ahead of the subtraction, which is unsigned and
  // would wrap to a huge number. The lifetime may be at most 86400 seconds, one day: issued at
  // 1000, a grant may expire at 87400 but not at 87401. Source and target language must differ,
  // and epoch zero is refused.
  ok = ok && language_tag(c.source_language) && language_tag(c.target_language) &&
       c.source_language != c.target_language && c.revocation_epoch != 0 &&
       c.issued_unix < c.expires_unix && c.expires_unix - c.issued_unix <= 86400 &&
       c.runtime_binding_sha256 == binding_sha256 && c.runtime_cell_sha256 == cell_sha256;
  if (!ok) fail(E::InvalidSchema);
  if (!c.grant_id.empty() && c.grant_id != derive_localize_runtime_acquisition_grant_id(c)) {
    fail(E::InvalidSchema);
  }
}

// The id cannot cover itself, so its key is removed before hashing, and the result is the same
// whether grant_id is empty or filled. The times and the epoch stay in, so a renewal with later
// times gets a different id.
std::string derive_localize_runtime_acquisition_grant_id(
    const LocalizeRuntimeAcquisitionGrantClaims& claims) {
  Json value = claims.to_json();
  value.as_object().erase("grant_id");
  return tagged_sha256("VELLOX-LOCALIZE-RUNTIME-ACQUISITION-GRANT-ID-V1", canonical_value(value));
}

// Tells whether two grants allow the same thing, apart from when and under which epoch. For
// example, grants that differ only in issue and expiry times match, while a different
// target_language or product_job_id makes them differ.
bool same_localize_runtime_acquisition_scope(const LocalizeRuntimeAcquisitionGrantClaims& held,
                                             const LocalizeRuntimeAcquisitionGrantClaims& other) {
  LocalizeRuntimeAcquisitionGrantClaims a = held;
  LocalizeRuntimeAcquisitionGrantClaims b = other;
  // Only the copies are blanked; the grants passed in stay as they are. A claim added later counts
  // as part of the scope unless it is also reset here, provided the equality operator covers it.
  for (LocalizeRuntimeAcquisitionGrantClaims* c : {&a, &b}) {
    c->grant_id.clear();
    c->issued_unix = 0;
    c->expires_unix = 0;
    c->revocation_epoch = 0;
  }
  return a == b;
}

// Runs the checks that give the same answer at any time: form, claims, known key and signature.
// The result may be expired or revoked, so use verify_localize_runtime_acquisition_grant to decide
// whether a grant may be used now.
SignedLocalizeRuntimeAcquisitionGrant verify_localize_runtime_acquisition_grant_static(
    std::string_view bytes, const Keyring& keyring) {
  SignedLocalizeRuntimeAcquisitionGrant grant =
      typed<SignedLocalizeRuntimeAcquisitionGrant>(read_document(bytes));
  if (grant.algorithm != "ed25519" || grant.format != GRANT_FORMAT || grant.version != 1 ||
      !product_label(grant.key_id, 128)) {
    fail(E::InvalidSchema);
  }
  validate_grant_claims(grant.payload);
  // The form of the grant is settled before the key lookup, so a malformed grant naming an unknown
  // key reports InvalidSchema and not UnknownKey.
  const auto key = keyring.find(grant.key_id);
  if (key == keyring.end()) fail(E::UnknownKey);
  verify_signature(key->second, "VELLOX-LOCALIZE-RUNTIME-ACQUISITION-GRANT-V1",
                   canonical_value(grant.unsigned_json()), grant.signature);
  return grant;
}

SignedLocalizeRuntimeAcquisitionGrant verify_localize_runtime_acquisition_grant(
    std::string_view bytes, const Keyring& keyring, const RevokedKeyIds& revoked,
    std::uint64_t minimum_revocation_epoch, std::uint64_t now_unix) {
  SignedLocalizeRuntimeAcquisitionGrant grant =
      verify_localize_runtime_acquisition_grant_static(bytes, keyring);
  // A grant is revoked in two ways: by its signing key, or by an epoch below the minimum. The
  // minimum itself is still accepted, so with a minimum of 5, epoch 4 is refused and epoch 5
  // passes.
  if (revoked.contains(grant.key_id)) fail(E::Revoked);
  if (grant.payload.revocation_epoch < minimum_revocation_epoch) fail(E::Revoked);
  // Expiry is exclusive: a grant that expires at 2000 is still good at 1999 and refused at 2000.
  if (now_unix >= grant.payload.expires_unix) fail(E::Expired);
  // Allows the issuer's clock to run up to 120 seconds ahead. At 1000, an issue time of 1120
  // passes and 1121 is refused. Near the top of the range the sum would wrap to a small number and
  // refuse valid grants, so it is held at the maximum.
  const std::uint64_t latest_issue = now_unix > MAX_U64 - 120 ? MAX_U64 : now_unix + 120;
  // A grant from too far in the future shares the Expired code, so callers cannot tell it from one
  // that has run out.
  if (grant.payload.issued_unix > latest_issue) fail(E::Expired);
  return grant;
}

// Accepts a grant that prolongs the one already held. The signature of held is not checked again
// here, so it must come from an earlier successful verification.
SignedLocalizeRuntimeAcquisitionGrant verify_localize_runtime_acquisition_renewal(
    std::string_view bytes, const Keyring& keyring, const RevokedKeyIds& revoked,
    std::uint64_t minimum_revocation_epoch, const SignedLocalizeRuntimeAcquisitionGrant& held,
    std::uint64_t now_unix) {
  // Tested before the new bytes are read: once the held grant has run out, even a valid successor
  // cannot renew it.
  if (now_unix >= held.payload.expires_unix) fail(E::Expired);
  SignedLocalizeRuntimeAcquisitionGrant renewal = verify_localize_runtime_acquisition_grant(
      bytes, keyring, revoked, minimum_revocation_epoch, now_unix);
  // Receiving the held grant again is accepted unchanged. Without this line the strict time
  // comparisons below would refuse such a repeat.
  if (renewal == held) return renewal;
  // Both times must move forward, while the epoch may stay or rise. If the held grant runs from
  // 100 to 200 with epoch 3, a renewal from 150 to 250 with epoch 3 passes, but one from 150 to
  // 200 fails since it gains no time.
  if (!(renewal.payload.issued_unix > held.payload.issued_unix) ||
      !(renewal.payload.expires_unix > held.payload.expires_unix) ||
      renewal.payload.revocation_epoch < held.payload.revocation_epoch ||
      !same_localize_runtime_acquisition_scope(held.payload, renewal.payload)) {
    fail(E::InvalidBinding);
  }
  return renewal;
}

// ---- Acquisition binding -----------------------------------------------------------------------

LocalizeRuntimeAcquisitionBinding LocalizeRuntimeAcquisitionBinding::from_json(const Json& value) {
  // This record keeps only the digests, policy and route of a grant, which is what a receipt is
  // matched against later.
  const Fields f(value,
                 {"format", "grant_document_sha256", "grant_id", "policy", "route",
                  "runtime_binding_sha256", "runtime_cell_sha256", "version"},
                 false);
  LocalizeRuntimeAcquisitionBinding b;
  b.format = read_text(f.need("format"));
  b.grant_document_sha256 = read_text(f.need("grant_document_sha256"));
  b.grant_id = read_text(f.need("grant_id"));
  b.policy = read_policy(f.need("policy"));
  b.route = read_route(f.need("route"));
  b.runtime_binding_sha256 = read_text(f.need("runtime_binding_sha256"));
  b.runtime_cell_sha256 = read_text(f.need("runtime_cell_sha256"));
  b.version = read_u64(f.need("version"));
  return b;
}

Json LocalizeRuntimeAcquisitionBinding::to_json() const {
  return JsonObject{{"format", format},
                    {"grant_document_sha256", grant_document_sha256},
                    {"grant_id", grant_id},
                    {"policy", Json(wire_name(policy))},
                    {"route", Json(wire_name(route))},
                    {"runtime_binding_sha256", runtime_binding_sha256},
                    {"runtime_cell_sha256", runtime_cell_sha256},
                    {"version", version}};
}

// Only the form can be checked here. The record holds no pack ids or full runtime binding, so its
// digests cannot be recomputed as they are for a grant.
void validate_localize_runtime_acquisition_binding(const LocalizeRuntimeAcquisitionBinding& b) {
  if (b.format != BINDING_FORMAT || b.version != 1 || !policy_route_fit(b.policy, b.route) ||
      !hex64(b.grant_id) || !hex64(b.grant_document_sha256) || !hex64(b.runtime_binding_sha256) ||
      !hex64(b.runtime_cell_sha256)) {
    fail(E::InvalidSchema);
  }
}

// ---- Acquisition receipt -----------------------------------------------------------------------

LocalizeRuntimeAcquisitionReceiptClaims LocalizeRuntimeAcquisitionReceiptClaims::from_json(
    const Json& value) {
  // As with the recipe id in the runtime binding, terminal_outcome is the one field that may come
  // without a value.
  const Fields f(value,
                 {"account_subject",
                  "callable_authority",
                  "cleanup_completed",
                  "custodied_gpu_contexts_absent",
                  "custodied_process_tree_absent",
                  "custodied_runtime_handles_absent",
                  "expires_unix",
                  "format",
                  "grant_document_sha256",
                  "grant_id",
                  "installation_identity_sha256",
                  "issued_unix",
                  "materialized_bytes",
                  "materialized_files",
                  "minimal_receipt_only",
                  "pack_retained_after_terminal",
                  "phase",
                  "policy",
                  "process_cleanup_completed",
                  "product_job_id",
                  "receipt_id",
                  "route",
                  "runtime_binding_sha256",
                  "runtime_cell_sha256",
                  "runtime_root_absent",
                  "staging_root_absent",
                  "terminal_outcome",
                  "version"},
                 false, {"terminal_outcome"});
  LocalizeRuntimeAcquisitionReceiptClaims c;
  c.account_subject = read_text(f.need("account_subject"));
  c.callable_authority = read_bool(f.need("callable_authority"));
  c.cleanup_completed = read_bool(f.need("cleanup_completed"));
  c.custodied_gpu_contexts_absent = read_bool(f.need("custodied_gpu_contexts_absent"));
  c.custodied_process_tree_absent = read_bool(f.need("custodied_process_tree_absent"));
  c.custodied_runtime_handles_absent = read_bool(f.need("custodied_runtime_handles_absent"));
  c.expires_unix = read_u64(f.need("expires_unix"));
  c.format = read_text(f.need("format"));
  c.grant_document_sha256 = read_text(f.need("grant_document_sha256"));
  c.grant_id = read_text(f.need("grant_id"));
  c.installation_identity_sha256 = read_text(f.need("installation_identity_sha256"));
  c.issued_unix = read_u64(f.need("issued_unix"));
  c.materialized_bytes = read_u64(f.need("materialized_bytes"));
  c.materialized_files = read_u64(f.need("materialized_files"));
  c.minimal_receipt_only = read_bool(f.need("minimal_receipt_only"));
  c.pack_retained_after_terminal = read_bool(f.need("pack_retained_after_terminal"));
  c.phase = static_cast<LocalizeRuntimeAcquisitionReceiptPhase>(
      read_enum(f.need("phase"), {PHASES[0], PHASES[1]}, false));
  c.policy = read_policy(f.need("policy"));
  c.process_cleanup_completed = read_bool(f.need("process_cleanup_completed"));
  c.product_job_id = read_text(f.need("product_job_id"));
  c.receipt_id = read_text(f.need("receipt_id"));
  c.route = read_route(f.need("route"));
  c.runtime_binding_sha256 = read_text(f.need("runtime_binding_sha256"));
  c.runtime_cell_sha256 = read_text(f.need("runtime_cell_sha256"));
  c.runtime_root_absent = read_bool(f.need("runtime_root_absent"));
  c.staging_root_absent = read_bool(f.need("staging_root_absent"));
  // A null pointer leaves the outcome empty. validate_receipt_claims requires that in the prepared
  // phase and refuses it in the terminal phase.
  if (const Json* outcome = f.get("terminal_outcome")) {
    c.terminal_outcome = static_cast<LocalizeRuntimeTerminalOutcome>(read_enum(
        *outcome, {OUTCOMES[0], OUTCOMES[1], OUTCOMES[2], OUTCOMES[3], OUTCOMES[4]}, false));
  }
  c.version = read_u64(f.need("version"));
  return c;
}

// An empty outcome is written as null instead of being left out, so receipts of both phases carry
// the same keys.
Json LocalizeRuntimeAcquisitionReceiptClaims::to_json() const {
  return JsonObject{
      {"account_subject", account_subject},
      {"callable_authority", callable_authority},
      {"cleanup_completed", cleanup_completed},
      {"custodied_gpu_contexts_absent", custodied_gpu_contexts_absent},
      {"custodied_process_tree_absent", custodied_process_tree_absent},
      {"custodied_runtime_handles_absent", custodied_runtime_handles_absent},
      {"expires_unix", expires_unix},
      {"format", format},
      {"grant_document_sha256", grant_document_sha256},
      {"grant_id", grant_id},
      {"installation_identity_sha256", installation_identity_sha256},
      {"issued_unix", issued_unix},
      {"materialized_bytes", materialized_bytes},
      {"materialized_files", materialized_files},
      {"minimal_receipt_only", minimal_receipt_only},
      {"pack_retained_after_terminal", pack_retained_after_terminal},
      {"phase", Json(wire_name(phase))},
      {"policy", Json(wire_name(policy))},
      {"process_cleanup_completed", process_cleanup_completed},
      {"product_job_id", product_job_id},
      {"receipt_id", receipt_id},
      {"route", Json(wire_name(route))},
      {"runtime_binding_sha256", runtime_binding_sha256},
      {"runtime_cell_sha256", runtime_cell_sha256},
      {"runtime_root_absent", runtime_root_absent},
      {"staging_root_absent", staging_root_absent},
      {"terminal_outcome", terminal_outcome ? Json(wire_name(*terminal_outcome)) : Json(nullptr)},
      {"version", version}};
}

SignedLocalizeRuntimeAcquisitionReceipt SignedLocalizeRuntimeAcquisitionReceipt::from_json(
    const Json& value) {
  const Fields f(value, {"algorithm", "format", "key_id", "payload", "signature", "version"},
                 false);
  SignedLocalizeRuntimeAcquisitionReceipt r;
  r.algorithm = read_text(f.need("algorithm"));
  r.format = read_text(f.need("format"));
  r.key_id = read_text(f.need("key_id"));
  r.payload = LocalizeRuntimeAcquisitionReceiptClaims::from_json(f.need("payload"));
  r.signature = read_text(f.need("signature"));
  r.version = read_u64(f.need("version"));
  return r;
}

// Since the payload is included with its receipt_id, the id has to be filled in before this text
// is signed.
Json SignedLocalizeRuntimeAcquisitionReceipt::unsigned_json() const {
  return JsonObject{{"algorithm", algorithm},
                    {"format", format},
                    {"key_id", key_id},
                    {"payload", payload.to_json()},
                    {"version", version}};
}

Json SignedLocalizeRuntimeAcquisitionReceipt::to_json() const {
  Json value = unsigned_json();
  value["signature"] = signature;
  return value;
}

// Applies the rules in three layers: those of the phase, those of the policy, and those common to
// all receipts. A broken rule in any layer gives the same InvalidSchema, so the caller does not
// learn which one failed.
void validate_receipt_claims(const LocalizeRuntimeAcquisitionReceiptClaims& c) {
  using Phase = LocalizeRuntimeAcquisitionReceiptPhase;
  using Policy = LocalizeRuntimeAcquisitionPolicy;
  const bool terminal = c.phase == Phase::Terminal;
  bool ok = true;
  if (!terminal) {
    // A prepared receipt describes a runtime ready for use: it is callable, its root exists, and
    // nothing may claim an outcome or a completed cleanup yet.
    ok = !c.terminal_outcome && !c.cleanup_completed && !c.process_cleanup_completed &&
         !c.runtime_root_absent && !c.minimal_receipt_only && c.callable_authority &&
         c.issued_unix < c.expires_unix;
  } else {
    // A terminal receipt reverses those flags and must name an outcome. The root has to be gone
    // only under the ephemeral policy. The order of issue and expiry is not tested in this branch.
    ok = c.terminal_outcome.has_value() && c.cleanup_completed && c.process_cleanup_completed &&
         c.minimal_receipt_only && !c.callable_authority &&
         (c.policy != Policy::ComputeOnlyEphemeral || c.runtime_root_absent);
  }
  // The policy decides what stays on disk. A terminal ephemeral receipt needs runtime_root_absent
  // true and pack_retained_after_terminal false; a terminal storage receipt needs exactly the
  // opposite. The pack flag is fixed by the policy and so has the same value in the prepared
  // phase.
  if (c.policy == Policy::ComputeOnlyEphemeral) {
    ok = ok && !c.pack_retained_after_terminal;
  } else {
    ok = ok && c.route == LocalizeRuntimeAcquisitionRoute::SelfLocal &&
         c.pack_retained_after_terminal && !c.runtime_root_absent;
  }
  ok = ok && c.format == ACQUISITION_RECEIPT_FORMAT && c.version == 1;
  for (const std::string* digest :
       {&c.account_subject, &c.grant_document_sha256, &c.grant_id, &c.installation_identity_sha256,
        &c.product_job_id, &c.runtime_binding_sha256, &c.runtime_cell_sha256}) {
    ok = ok && hex64(*digest);
  }
  // An empty receipt_id is allowed since signing validates the claims before it derives the id.
  // The custody flags and staging_root_absent must be true in both phases, and at least one file
  // and one byte must have been materialized.
  ok = ok && (c.receipt_id.empty() || hex64(c.receipt_id)) && c.materialized_files >= 1 &&
       c.materialized_bytes >= 1 && c.custodied_gpu_contexts_absent &&
       c.custodied_process_tree_absent && c.custodied_runtime_handles_absent &&
       c.staging_root_absent;
  if (!ok) fail(E::InvalidSchema);
}

// Removes the id before hashing, so signing, which may start with an empty id, and verifying,
// which has a filled one, reach the same digest.
std::string derive_receipt_id(const LocalizeRuntimeAcquisitionReceiptClaims& claims) {
  Json value = claims.to_json();
  value.as_object().erase("receipt_id");
  return tagged_sha256("VELLOX-LOCALIZE-RUNTIME-ACQUISITION-RECEIPT-ID-V1", canonical_value(value));
}

// Takes the claims by value because it fills in the id on its own copy. Whatever receipt_id the
// caller passed is overwritten, though it must still be empty or well formed to get through
// validation.
std::string sign_localize_runtime_acquisition_receipt(
    std::string_view key_id, base::ByteView signing_seed,
    LocalizeRuntimeAcquisitionReceiptClaims claims) {
  if (!product_label(key_id, 128)) fail(E::InvalidSchema);
  validate_receipt_claims(claims);
  claims.receipt_id = derive_receipt_id(claims);
  SignedLocalizeRuntimeAcquisitionReceipt receipt;
  receipt.algorithm = "ed25519";
  receipt.format = std::string(ACQUISITION_RECEIPT_FORMAT);
  receipt.key_id = std::string(key_id);
  receipt.payload = std::move(claims);
  receipt.version = 1;
  // Each field that unsigned_json writes must be set before this point. One assigned later would
  // be missing from the signed text, and verification would fail.
  receipt.signature =
      sign_base64url(signing_seed, tagged_message("VELLOX-LOCALIZE-RUNTIME-ACQUISITION-RECEIPT-V1",
                                                  canonical_value(receipt.unsigned_json())));
  return canonical_document(receipt);
}

// Accepts a receipt only if it is well formed, belongs to the given binding and is signed by a
// known key. Unlike for a grant, a wrong algorithm, format, version or key label in the envelope
// gives InvalidBinding, not InvalidSchema.
SignedLocalizeRuntimeAcquisitionReceipt verify_localize_runtime_acquisition_receipt(
    std::string_view bytes, const Keyring& keyring,
    const LocalizeRuntimeAcquisitionBinding& binding) {
  // The caller's binding is checked before the bytes are read, so a malformed one is refused
  // whatever the receipt contains.
  validate_localize_runtime_acquisition_binding(binding);
  SignedLocalizeRuntimeAcquisitionReceipt receipt =
      typed<SignedLocalizeRuntimeAcquisitionReceipt>(read_document(bytes));
  const LocalizeRuntimeAcquisitionReceiptClaims& c = receipt.payload;
  validate_receipt_claims(c);
  if (receipt.algorithm != "ed25519" || receipt.format != ACQUISITION_RECEIPT_FORMAT ||
      receipt.version != 1 || !product_label(receipt.key_id, 128)) {
    fail(E::InvalidBinding);
  }
  // This is where an empty receipt_id is turned away: it passes the claim rules but can never
  // equal a derived digest.
  if (c.receipt_id != derive_receipt_id(c)) fail(E::InvalidBinding);
  // Ties the receipt to one grant document and runtime. The binding's own format and version are
  // not compared, since they describe the binding record and differ in purpose from those of the
  // receipt.
  if (c.grant_id != binding.grant_id || c.grant_document_sha256 != binding.grant_document_sha256 ||
      c.policy != binding.policy || c.route != binding.route ||
      c.runtime_binding_sha256 != binding.runtime_binding_sha256 ||
      c.runtime_cell_sha256 != binding.runtime_cell_sha256) {
    fail(E::InvalidBinding);
  }
  const auto key = keyring.find(receipt.key_id);
  // The end test must come first, since the iterator cannot be read when no key was found. A
  // stored key that is not a valid curve point counts as unknown, so it is not reported as a bad
  // signature.
  if (key == keyring.end() || !base::crypto::ed25519_point_decodes(key->second)) {
    fail(E::UnknownKey);
  }
  verify_signature(key->second, "VELLOX-LOCALIZE-RUNTIME-ACQUISITION-RECEIPT-V1",
                   canonical_value(receipt.unsigned_json()), receipt.signature);
  return receipt;
}

}  // namespace vellox_localize_contracts::runtime_acquisition
