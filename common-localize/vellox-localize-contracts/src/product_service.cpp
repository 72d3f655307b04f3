/*
 * Reads, checks and writes the signed documents of the product service: its configuration,
 * requests, responses and receipts. A request passes from raw bytes through parsing, key lookup,
 * signature and claim checks to a comparison with the pipeline request embedded in it, and comes
 * out as a PreparedServiceRequest. Receipts go the other way: their state is validated, an id is
 * derived from the claims, and the canonical form is signed. Parsing only fills the structures;
 * the validate functions judge the values. Failures are thrown as LocalizeProductServiceFailure,
 * and the only lasting state is a constant table of built-in pins.
 */
#include "common-localize/vellox-localize-contracts/src/product_service.hpp"

#include <limits>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "common-localize/vellox-localize-contracts/src/documents.hpp"

namespace vellox_localize_contracts::product_service {

using base::JsonArray;
using base::JsonObject;
using namespace detail;

namespace {

using K = LocalizeProductServiceErrorKind;

[[noreturn]] void fail(LocalizeProductServiceError error) {
  throw LocalizeProductServiceFailure(error);
}

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
// The order must match the enumerators, since wire_name uses the enum value as an index and
// read_operation casts a position back to the enum.
constexpr std::string_view OPERATIONS[] = {"probe", "capacity", "generate"};
// Indexed by the status enum, so a new status needs its name at the same position.
constexpr std::string_view STATUSES[] = {"verified",           "capable", "incapable",
                                         "semantic_generated", "failed",  "rejected"};

// Returns the maximum where the sum would wrap. With a = MAX_U64 - 5 and b = 120, the plain sum
// would be 114, which would make a clock near the maximum look like one near zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > MAX_U64 - b ? MAX_U64 : a + b;
}

LocalizeProductServiceOperation read_operation(const Json& value) {
  return static_cast<LocalizeProductServiceOperation>(
      read_enum(value, {OPERATIONS[0], OPERATIONS[1], OPERATIONS[2]}, false));
}

std::vector<LocalizeProductServicePublicKey> read_keys(const Json& value) {
  return read_list<LocalizeProductServicePublicKey>(value,
                                                    LocalizeProductServicePublicKey::from_json);
}

// Keeps the order of the keys, so a configuration is written with its lists as they were read.
Json keys_json(const std::vector<LocalizeProductServicePublicKey>& keys) {
  JsonArray array;
  for (const auto& key : keys) array.push_back(key.to_json());
  return Json(std::move(array));
}

Json enum_json(std::string_view name) { return Json(name); }

}  // namespace

// ---- Primitives --------------------------------------------------------------------------------

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// Hashes the two texts as one continuous message without joining them in memory: the parts "ab"
// and "c" give the digest of "abc". No separator or length is mixed in.
std::string sha256_parts(std::string_view first, std::string_view second) {
  base::Sha256 digest;
  digest.update(base::as_bytes(first));
  digest.update(base::as_bytes(second));
  const base::Sha256Digest sum = digest.finish();
  return base::hex_encode(sum);
}

bool valid_label(std::string_view text, std::size_t maximum) noexcept {
  return product_label(text, maximum);
}
bool valid_sha256(std::string_view text) noexcept { return hex64(text); }
bool valid_language(std::string_view text) noexcept { return language_tag(text); }

// Throws InvalidSchema when the text is not in the one accepted base64url form, so callers only
// have to check the length and meaning of the result.
std::string decode_exact(std::string_view text) {
  const std::optional<base::Bytes> bytes = exact_base64url_decode(text);
  if (!bytes) fail(K::InvalidSchema);
  return base::to_string(*bytes);
}

std::string exact_base64url(std::string_view bytes) { return base64url(bytes); }

// Gives the one byte form that is hashed and signed throughout this code. A value that cannot be
// written canonically throws InvalidSchema instead of yielding partial text.
std::string canonical_value(const Json& value) {
  std::optional<std::string> bytes = write_canonical(value);
  if (!bytes) fail(K::InvalidSchema);
  return std::move(*bytes);
}

// Accepts only bytes that are already canonical and translates each reading outcome into a service
// error. Size and structural limits both become TooLarge, while valid JSON in another spelling
// becomes Noncanonical. The cases do not fall through, because fail never returns.
Json parse_canonical_value(std::string_view bytes, std::size_t bound) {
  Json value;
  switch (read_exact(bytes, bound, value)) {
    case ExactStep::Ok:
      return value;
    case ExactStep::TooLarge:
    case ExactStep::Limits:
      fail(K::TooLarge);
    case ExactStep::Syntax:
    case ExactStep::InvalidJson:
      fail(K::InvalidJson);
    case ExactStep::Noncanonical:
      fail(K::Noncanonical);
  }
  // Reached only if read_exact returns a value outside the cases above; it keeps the function from
  // ending without a result.
  fail(K::InvalidJson);
}

pipeline::SignedLocalizePipelineRequest parse_canonical_pipeline_request(std::string_view bytes) {
  return parse_canonical<pipeline::SignedLocalizePipelineRequest>(bytes,
                                                                  pipeline::REQUEST_MAX_BYTES);
}

pipeline::SignedLocalizePipelineReceipt parse_canonical_pipeline_receipt(std::string_view bytes) {
  return parse_canonical<pipeline::SignedLocalizePipelineReceipt>(bytes,
                                                                  pipeline::RECEIPT_MAX_BYTES);
}

// Each text must be less than its successor, so equal neighbours fail and the list holds no
// duplicates: "a", "b", "b" is refused at the third entry. Empty and single-entry lists pass.
bool strict_sorted_unique(const std::vector<std::string>& texts) noexcept {
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (!(texts[i - 1] < texts[i])) return false;
  }
  return true;
}

// ---- Configuration -----------------------------------------------------------------------------

LocalizeProductServicePublicKey LocalizeProductServicePublicKey::from_json(const Json& value) {
  const Fields f(value, {"key_id", "public_key_base64url"}, false);
  return {read_text(f.need("key_id")), read_text(f.need("public_key_base64url"))};
}

Json LocalizeProductServicePublicKey::to_json() const {
  return JsonObject{{"key_id", key_id}, {"public_key_base64url", public_key_base64url}};
}

// Goes through build_verifying_keyring, so the pairs have passed the same key checks and no id
// occurs twice.
KeyPairs build_keyring(const std::vector<LocalizeProductServicePublicKey>& entries) {
  const Keyring keyring = build_verifying_keyring(entries);
  return KeyPairs(keyring.begin(), keyring.end());
}

// Turns configured text into raw keys by id. One bad entry refuses the whole list, and an empty
// list is refused too, so a returned keyring has at least one usable key.
Keyring build_verifying_keyring(const std::vector<LocalizeProductServicePublicKey>& entries) {
  if (entries.empty()) fail(K::InvalidSchema);
  Keyring keyring;
  for (const LocalizeProductServicePublicKey& entry : entries) {
    if (!valid_label(entry.key_id, 128)) fail(K::InvalidSchema);
    const std::string key = decode_exact(entry.public_key_base64url);
    // Besides the length of 32, the bytes must decode to a point on the curve. A malformed key
    // thus fails while the keyring is built, not at the first signature check.
    if (key.size() != 32 || !base::crypto::ed25519_point_decodes(base::as_bytes(key))) {
      fail(K::InvalidSchema);
    }
    // The length check above makes this copy fill the array exactly.
    std::array<std::uint8_t, 32> raw{};
    std::copy(key.begin(), key.end(), raw.begin());
    // emplace keeps the first entry when an id repeats and reports false. Refusing here prevents a
    // second key under the same id from being dropped silently.
    if (!keyring.emplace(entry.key_id, raw).second) fail(K::InvalidSchema);
  }
  return keyring;
}

// The tag is part of the signed message, so a signature made for one kind of document does not
// hold for another. Text that does not decode gives InvalidSchema; a decoded signature of the
// wrong length, or one that does not verify, gives InvalidSignature.
void verify_signature(base::ByteView public_key, std::string_view tag, std::string_view document,
                      std::string_view signature) {
  const std::string raw = decode_exact(signature);
  if (raw.size() != 64) fail(K::InvalidSignature);
  if (!base::crypto::ed25519_verify_strict(
          public_key, base::as_bytes(tagged_message(tag, document)), base::as_bytes(raw))) {
    fail(K::InvalidSignature);
  }
}

LocalizeProductServicePins LocalizeProductServicePins::from_json(const Json& value) {
  const Fields f(value,
                 {"authority_sha256", "driver_id", "driver_sha256", "runtime_profile_sha256",
                  "sandbox_profile_sha256"},
                 false);
  return {read_text(f.need("authority_sha256")), read_text(f.need("driver_id")),
          read_text(f.need("driver_sha256")), read_text(f.need("runtime_profile_sha256")),
          read_text(f.need("sandbox_profile_sha256"))};
}

Json LocalizeProductServicePins::to_json() const {
  return JsonObject{{"authority_sha256", authority_sha256},
                    {"driver_id", driver_id},
                    {"driver_sha256", driver_sha256},
                    {"runtime_profile_sha256", runtime_profile_sha256},
                    {"sandbox_profile_sha256", sandbox_profile_sha256}};
}

// The table is built at the first call and lives until the program ends, so the returned reference
// stays valid. The sets share the runtime and sandbox digests and differ in authority, driver id
// and driver digest. Each set counts as a unit: fields from different sets must not be mixed.
const std::array<LocalizeProductServicePins, 3>& builtin_pin_sets() noexcept {
  // Constants of the built-in driver release, shared by the configuration check, the admitted
  // compatibility identity and the receipt check.
  static const std::string runtime_profile =
      "564706092e34ccc480789b01b740095c26e6af46e6b7743023293981758650b2";
  static const std::string sandbox_profile =
      "9ce9707ea181eb6368af26e9ca251fff45e07bb6deca2566276e09f24d3ea2af";
  static const std::array<LocalizeProductServicePins, 3> sets = {{
      {"8e088fc0a11a390d3eec5bbdeb145519fd72f1a969ed110f537a3a28cc5032ba",
       "localize-real-en-es-macos-arm64-p0-b2-v1",
       "0b46a44dfc67f8461f179dab36d8ec0accb7ef9af7fa88c45595f7a11f83f1c7", runtime_profile,
       sandbox_profile},
      {"c6ffd96f478ca9239791bcfcf87e492bd6892ced150dcf497d57f389d1f92560",
       "localize-real-en-es-macos-arm64-natural-timing-v2",
       "c7272834d20330f40c09f42eb267a7f81c7fc3cb0681db5727fd5fc6c99a8d7a", runtime_profile,
       sandbox_profile},
      {"a62aadbee321d8cfa1f3eccc779b54c6116bdca84233c0b0679ca31cd8e0b5f0",
       "localize-real-en-es-macos-arm64-supplied-text-v3",
       "d1090f93755671651d159085ef56cf742c2fd4bb105920a9ac054ab338531eb0", runtime_profile,
       sandbox_profile},
  }};
  return sets;
}

LocalizeProductServiceUniversalRuntime LocalizeProductServiceUniversalRuntime::from_json(
    const Json& value) {
  const Fields f(value, {"admission_keys", "target_admission_path"}, false);
  return {read_keys(f.need("admission_keys")), read_text(f.need("target_admission_path"))};
}

Json LocalizeProductServiceUniversalRuntime::to_json() const {
  return JsonObject{{"admission_keys", keys_json(admission_keys)},
                    {"target_admission_path", target_admission_path}};
}

LocalizeProductServiceConfig LocalizeProductServiceConfig::from_json(const Json& value) {
  // The last list names the two members that may be absent; they are read with get, the others
  // with need. Values are only read here, and validate_config_shape decides whether they are
  // acceptable.
  const Fields f(value,
                 {"enabled", "format", "version", "private_runtime_root", "artifact_root",
                  "state_root", "receipt_signing_key_path", "receipt_key_id",
                  "receipt_public_key_base64url", "descriptor_keys", "pipeline_request_keys",
                  "product_request_keys", "revoked_key_ids", "minimum_revocation_epoch",
                  "max_frame_bytes", "pins", "universal_runtime", "runtime_acquisition"},
                 false, {"universal_runtime", "runtime_acquisition"});
  LocalizeProductServiceConfig c;
  c.enabled = read_bool(f.need("enabled"));
  c.format = read_text(f.need("format"));
  c.version = read_u64(f.need("version"));
  c.private_runtime_root = read_text(f.need("private_runtime_root"));
  c.artifact_root = read_text(f.need("artifact_root"));
  c.state_root = read_text(f.need("state_root"));
  c.receipt_signing_key_path = read_text(f.need("receipt_signing_key_path"));
  c.receipt_key_id = read_text(f.need("receipt_key_id"));
  c.receipt_public_key_base64url = read_text(f.need("receipt_public_key_base64url"));
  c.descriptor_keys = read_keys(f.need("descriptor_keys"));
  c.pipeline_request_keys = read_keys(f.need("pipeline_request_keys"));
  c.product_request_keys = read_keys(f.need("product_request_keys"));
  c.revoked_key_ids = read_texts(f.need("revoked_key_ids"));
  c.minimum_revocation_epoch = read_u64(f.need("minimum_revocation_epoch"));
  c.max_frame_bytes = read_u64(f.need("max_frame_bytes"));
  c.pins = LocalizeProductServicePins::from_json(f.need("pins"));
  // An absent member leaves the optional empty, which later selects the built-in pins instead of
  // configured admission keys.
  if (const Json* universal = f.get("universal_runtime")) {
    c.universal_runtime = LocalizeProductServiceUniversalRuntime::from_json(*universal);
  }
  if (const Json* acquisition = f.get("runtime_acquisition")) {
    c.runtime_acquisition =
        runtime_acquisition::LocalizeRuntimeAcquisitionConfig::from_json(*acquisition);
  }
  return c;
}

Json LocalizeProductServiceConfig::to_json() const {
  Json value = JsonObject{{"enabled", enabled},
                          {"format", format},
                          {"version", version},
                          {"private_runtime_root", private_runtime_root},
                          {"artifact_root", artifact_root},
                          {"state_root", state_root},
                          {"receipt_signing_key_path", receipt_signing_key_path},
                          {"receipt_key_id", receipt_key_id},
                          {"receipt_public_key_base64url", receipt_public_key_base64url},
                          {"descriptor_keys", keys_json(descriptor_keys)},
                          {"pipeline_request_keys", keys_json(pipeline_request_keys)},
                          {"product_request_keys", keys_json(product_request_keys)},
                          {"revoked_key_ids", texts_json(revoked_key_ids)},
                          {"minimum_revocation_epoch", minimum_revocation_epoch},
                          {"max_frame_bytes", max_frame_bytes},
                          {"pins", pins.to_json()}};
  // Absent parts are left out altogether, not written as null, so a configuration without them
  // keeps the same canonical bytes as one that never knew them.
  if (universal_runtime) value["universal_runtime"] = universal_runtime->to_json();
  if (runtime_acquisition) value["runtime_acquisition"] = runtime_acquisition->to_json();
  return value;
}

// Checks the configuration on its own, without touching the paths it names. Every failed rule
// throws InvalidSchema. Text in the receipt public key that does not decode leads to the same kind
// through decode_exact.
void validate_config_shape(const LocalizeProductServiceConfig& c) {
  const auto require = [](bool ok) {
    if (!ok) fail(K::InvalidSchema);
  };
  // A linear search is used because the order of the revoked list is only confirmed further down.
  const auto revoked = [&c](std::string_view key_id) {
    return std::find(c.revoked_key_ids.begin(), c.revoked_key_ids.end(), key_id) !=
           c.revoked_key_ids.end();
  };
  require(c.format == CONFIG_FORMAT && c.version == 1);
  require(valid_label(c.receipt_key_id, 128));
  // Only the decoded length is checked here; unlike the keyring entries, this key is not tested as
  // a curve point.
  require(decode_exact(c.receipt_public_key_base64url).size() == 32);
  // Epoch 0 is refused, and a frame limit has to lie between 1 byte and 268,435,456 bytes, which
  // is 256 MiB.
  require(c.minimum_revocation_epoch >= 1 && c.max_frame_bytes >= 1 &&
          c.max_frame_bytes <= 268'435'456);
  // Without a universal runtime the pins must equal one built-in set in all of its fields.
  if (!c.universal_runtime) {
    const auto& sets = builtin_pin_sets();
    require(std::find(sets.begin(), sets.end(), c.pins) != sets.end());
  } else {
    // With a universal runtime the pins may name any release, so only their form can be checked
    // here.
    require(valid_sha256(c.pins.authority_sha256) && valid_sha256(c.pins.driver_sha256) &&
            valid_sha256(c.pins.runtime_profile_sha256) &&
            valid_sha256(c.pins.sandbox_profile_sha256) && valid_label(c.pins.driver_id, 128));
    // There must be 1 to 32 admission keys, and none may carry a revoked id; a single revoked one
    // refuses the whole configuration.
    const auto& keys = c.universal_runtime->admission_keys;
    require(!keys.empty() && keys.size() <= 32 &&
            !c.universal_runtime->target_admission_path.empty());
    for (const auto& key : keys) require(!revoked(key.key_id));
  }
  // Runtime acquisition builds on the universal runtime and cannot be configured without it. Its
  // grant keys follow the same rules of count and revocation as the admission keys.
  if (c.runtime_acquisition) {
    const auto& a = *c.runtime_acquisition;
    require(c.universal_runtime.has_value() && a.format == runtime_acquisition::CONFIG_FORMAT &&
            a.version == 1 && !a.grant_keys.empty() && a.grant_keys.size() <= 32 &&
            !a.acquisition_root.empty() && !a.grant_path.empty());
    for (const auto& key : a.grant_keys) require(!revoked(key.key_id));
  }
  // Only the counts are checked for these lists, 1 to 32 each. Labels, decoding and repeated ids
  // are the work of build_verifying_keyring.
  for (const auto* keys : {&c.descriptor_keys, &c.pipeline_request_keys, &c.product_request_keys}) {
    require(!keys->empty() && keys->size() <= 32);
  }
  // The service's own receipt key may not be revoked. The revoked list has to be strictly
  // ascending, so each set of revoked ids has exactly one accepted spelling.
  require(!revoked(c.receipt_key_id) && strict_sorted_unique(c.revoked_key_ids));
  for (const std::string& id : c.revoked_key_ids) require(valid_label(id, 128));
}

// ---- Request -----------------------------------------------------------------------------------

std::string_view wire_name(LocalizeProductServiceOperation v) noexcept {
  // The value is used as an index without a range check, so it must be a declared enumerator.
  return OPERATIONS[int(v)];
}

LocalizeProductServiceContent LocalizeProductServiceContent::from_json(const Json& value) {
  const Fields f(
      value, {"pipeline_request_base64url", "descriptor_documents_base64url", "input_base64url"},
      false);
  return {read_text(f.need("pipeline_request_base64url")),
          read_texts(f.need("descriptor_documents_base64url")),
          read_text(f.need("input_base64url"))};
}

Json LocalizeProductServiceContent::to_json() const {
  return JsonObject{{"pipeline_request_base64url", pipeline_request_base64url},
                    {"descriptor_documents_base64url", texts_json(descriptor_documents_base64url)},
                    {"input_base64url", input_base64url}};
}

LocalizeProductServiceRequestClaims LocalizeProductServiceRequestClaims::from_json(
    const Json& value) {
  // The two runtime members may be absent; the rest are required. An older style of request
  // without them is judged against the built-in pins by validate_request_claims.
  const Fields f(value,
                 {"format",
                  "version",
                  "request_id",
                  "operation",
                  "nonce",
                  "account_subject",
                  "product_job_id",
                  "installation_identity_sha256",
                  "game_id",
                  "game_build_sha256",
                  "carrier_id",
                  "capsule_sha256",
                  "platform",
                  "pipeline",
                  "source_language",
                  "target_language",
                  "input_sha256",
                  "input_bytes",
                  "pipeline_request_id",
                  "pipeline_request_sha256",
                  "descriptor_manifest_sha256",
                  "descriptor_count",
                  "authority_sha256",
                  "driver_id",
                  "driver_sha256",
                  "runtime_profile_sha256",
                  "sandbox_profile_sha256",
                  "runtime_binding",
                  "runtime_acquisition",
                  "revocation_epoch",
                  "issued_unix",
                  "expires_unix"},
                 false, {"runtime_binding", "runtime_acquisition"});
  LocalizeProductServiceRequestClaims c;
  c.format = read_text(f.need("format"));
  c.version = read_u64(f.need("version"));
  c.request_id = read_text(f.need("request_id"));
  c.operation = read_operation(f.need("operation"));
  c.nonce = read_text(f.need("nonce"));
  c.account_subject = read_text(f.need("account_subject"));
  c.product_job_id = read_text(f.need("product_job_id"));
  c.installation_identity_sha256 = read_text(f.need("installation_identity_sha256"));
  c.game_id = read_text(f.need("game_id"));
  c.game_build_sha256 = read_text(f.need("game_build_sha256"));
  c.carrier_id = read_text(f.need("carrier_id"));
  c.capsule_sha256 = read_text(f.need("capsule_sha256"));
  c.platform = pipeline::read_platform(f.need("platform"));
  c.pipeline = pipeline::read_pipeline_kind(f.need("pipeline"));
  c.source_language = read_text(f.need("source_language"));
  c.target_language = read_text(f.need("target_language"));
  c.input_sha256 = read_text(f.need("input_sha256"));
  c.input_bytes = read_u64(f.need("input_bytes"));
  c.pipeline_request_id = read_text(f.need("pipeline_request_id"));
  c.pipeline_request_sha256 = read_text(f.need("pipeline_request_sha256"));
  c.descriptor_manifest_sha256 = read_text(f.need("descriptor_manifest_sha256"));
  c.descriptor_count = read_u64(f.need("descriptor_count"));
  c.authority_sha256 = read_text(f.need("authority_sha256"));
  c.driver_id = read_text(f.need("driver_id"));
  c.driver_sha256 = read_text(f.need("driver_sha256"));
  c.runtime_profile_sha256 = read_text(f.need("runtime_profile_sha256"));
  c.sandbox_profile_sha256 = read_text(f.need("sandbox_profile_sha256"));
  // Presence matters beyond parsing: an empty runtime_binding puts the claims under the fixed
  // English-to-Spanish rules, a filled one under runtime_binding_fits.
  if (const Json* binding = f.get("runtime_binding")) {
    c.runtime_binding = runtime_acquisition::LocalizeProductRuntimeBinding::from_json(*binding);
  }
  if (const Json* acquisition = f.get("runtime_acquisition")) {
    c.runtime_acquisition =
        runtime_acquisition::LocalizeRuntimeAcquisitionBinding::from_json(*acquisition);
  }
  c.revocation_epoch = read_u64(f.need("revocation_epoch"));
  c.issued_unix = read_u64(f.need("issued_unix"));
  c.expires_unix = read_u64(f.need("expires_unix"));
  return c;
}

Json LocalizeProductServiceRequestClaims::to_json() const {
  // This member list also feeds the request id and the signed bytes. Adding, renaming or dropping
  // a member changes the ids and invalidates existing signatures, and from_json has to change with
  // it.
  Json value = JsonObject{{"format", format},
                          {"version", version},
                          {"request_id", request_id},
                          {"operation", enum_json(wire_name(operation))},
                          {"nonce", nonce},
                          {"account_subject", account_subject},
                          {"product_job_id", product_job_id},
                          {"installation_identity_sha256", installation_identity_sha256},
                          {"game_id", game_id},
                          {"game_build_sha256", game_build_sha256},
                          {"carrier_id", carrier_id},
                          {"capsule_sha256", capsule_sha256},
                          {"platform", enum_json(pipeline::wire_name(platform))},
                          {"pipeline", enum_json(pipeline::wire_name(pipeline))},
                          {"source_language", source_language},
                          {"target_language", target_language},
                          {"input_sha256", input_sha256},
                          {"input_bytes", input_bytes},
                          {"pipeline_request_id", pipeline_request_id},
                          {"pipeline_request_sha256", pipeline_request_sha256},
                          {"descriptor_manifest_sha256", descriptor_manifest_sha256},
                          {"descriptor_count", descriptor_count},
                          {"authority_sha256", authority_sha256},
                          {"driver_id", driver_id},
                          {"driver_sha256", driver_sha256},
                          {"runtime_profile_sha256", runtime_profile_sha256},
                          {"sandbox_profile_sha256", sandbox_profile_sha256}};
  // Written only when present, so claims without a binding hash as if these members did not exist.
  // Writing null instead would give them another request id.
  if (runtime_binding) value["runtime_binding"] = runtime_binding->to_json();
  if (runtime_acquisition) value["runtime_acquisition"] = runtime_acquisition->to_json();
  value["revocation_epoch"] = revocation_epoch;
  value["issued_unix"] = issued_unix;
  value["expires_unix"] = expires_unix;
  return value;
}

SignedLocalizeProductServiceRequest SignedLocalizeProductServiceRequest::from_json(
    const Json& value) {
  // Only structure and types are settled here. The algorithm, format and version are compared
  // later, in prepare_service_request_with_preparse.
  const Fields f(value,
                 {"algorithm", "format", "version", "key_id", "payload", "content", "signature"},
                 false);
  SignedLocalizeProductServiceRequest r;
  r.algorithm = read_text(f.need("algorithm"));
  r.format = read_text(f.need("format"));
  r.version = read_u64(f.need("version"));
  r.key_id = read_text(f.need("key_id"));
  r.payload = LocalizeProductServiceRequestClaims::from_json(f.need("payload"));
  r.content = LocalizeProductServiceContent::from_json(f.need("content"));
  r.signature = read_text(f.need("signature"));
  return r;
}

// Gives exactly what the signature covers: all members apart from the signature itself. The
// content is included, so the embedded documents are signed along with the claims.
Json SignedLocalizeProductServiceRequest::unsigned_json() const {
  return JsonObject{{"algorithm", algorithm},       {"format", format},
                    {"version", version},           {"key_id", key_id},
                    {"payload", payload.to_json()}, {"content", content.to_json()}};
}

Json SignedLocalizeProductServiceRequest::to_json() const {
  Json value = unsigned_json();
  value["signature"] = signature;
  return value;
}

// All five values have to match within one built-in set. A driver id from one set with the driver
// digest of another is refused, although each value occurs in the table.
bool admitted_compatibility_identity(std::string_view authority_sha256, std::string_view driver_id,
                                     std::string_view driver_sha256,
                                     std::string_view runtime_profile_sha256,
                                     std::string_view sandbox_profile_sha256) noexcept {
  for (const LocalizeProductServicePins& pins : builtin_pin_sets()) {
    if (pins.authority_sha256 == authority_sha256 && pins.driver_id == driver_id &&
        pins.driver_sha256 == driver_sha256 &&
        pins.runtime_profile_sha256 == runtime_profile_sha256 &&
        pins.sandbox_profile_sha256 == sandbox_profile_sha256) {
      return true;
    }
  }
  return false;
}

// Hashes the tag prefix followed by the canonical claims. Any change to another claim gives a
// different id, so the id can be recomputed to check the claims.
std::string derive_localize_product_service_request_id(
    const LocalizeProductServiceRequestClaims& claims) {
  Json value = claims.to_json();
  // The id cannot be part of its own input. It is removed from the JSON copy, and the claims stay
  // unchanged.
  value.as_object().erase("request_id");
  return sha256_parts(tagged_message("VELLOX-LOCALIZE-PRODUCT-SERVICE-REQUEST-ID-V1", ""),
                      canonical_value(value));
}

// Condenses the descriptor documents into one digest over their sizes and hashes. The array keeps
// the order given, so the same documents in another order give another manifest. Documents of 10
// and 20 bytes yield entries with bytes 10 and then 20.
std::string derive_localize_product_service_descriptor_manifest(
    const std::vector<std::string>& documents) {
  JsonArray descriptors;
  for (const std::string& document : documents) {
    descriptors.push_back(
        JsonObject{{"bytes", std::uint64_t{document.size()}}, {"sha256", sha256_hex(document)}});
  }
  const Json manifest =
      JsonObject{{"descriptors", Json(std::move(descriptors))},
                 {"format", "vellox-localize-product-service-descriptor-manifest-v1"},
                 {"version", 1}};
  return sha256_parts(tagged_message("VELLOX-LOCALIZE-PRODUCT-SERVICE-DESCRIPTOR-MANIFEST-V1", ""),
                      canonical_value(manifest));
}

namespace {

// The runtime binding rules shared by the request check (C3) and the receipt's runtime shape.
bool runtime_binding_fits(const runtime_acquisition::LocalizeProductRuntimeBinding& b,
                          std::string_view target_language, std::string_view source_language,
                          pipeline::LocalizePipelineKind kind, std::string_view authority_sha256,
                          std::string_view runtime_profile_sha256) {
  // A target tag beginning with zh-x- must come with a dialect recipe id, and any other target
  // must come without one. A recipe id next to the target "es" is therefore refused rather than
  // ignored.
  if (target_language.starts_with("zh-x-")) {
    if (!b.dialect_recipe_id || !valid_label(*b.dialect_recipe_id, 96)) return false;
  } else if (b.dialect_recipe_id) {
    return false;
  }
  if (target_language.starts_with("openbmb-dialect-")) return false;
  // The binding repeats two values from the claims under its own names: the engine pack id has to
  // equal the runtime profile digest. Without this comparison the two could describe different
  // runtimes.
  if (authority_sha256 != b.authority_sha256 || runtime_profile_sha256 != b.engine_pack_id) {
    return false;
  }
  // The pack ids are checked as digests too, not as free labels.
  for (const std::string* digest :
       {&b.admission_sha256, &b.authority_sha256, &b.dialect_recipes_sha256, &b.engine_pack_id,
        &b.kernel_manifest_sha256, &b.model_pack_id, &b.source_manifest_sha256,
        &b.target_manifest_sha256, &b.worker_abi_sha256, &b.worker_sha256}) {
    if (!valid_sha256(*digest)) return false;
  }
  // The tag "und" stands for an undetermined language and is refused as the source of text
  // localization; other pipeline kinds may use it.
  return !(source_language == "und" && kind == pipeline::LocalizePipelineKind::TextLocalization);
}

}  // namespace

// Judges the claims by themselves, without the embedded content. The binding rules run before the
// field checks, so claims that break both are reported as InvalidBinding. The request id is only
// checked for its form here; its derivation is compared by the callers.
void validate_request_claims(const LocalizeProductServiceRequestClaims& c,
                             std::uint64_t minimum_revocation_epoch, std::uint64_t now) {
  if (c.runtime_acquisition) {
    // The acquisition code throws its own failure type, which is translated here so that callers
    // only meet service failures.
    try {
      runtime_acquisition::validate_localize_runtime_acquisition_binding(*c.runtime_acquisition);
    } catch (const runtime_acquisition::LocalizeRuntimeAcquisitionFailure&) {
      fail(K::InvalidSchema);
    }
    // An acquisition always belongs to a runtime binding; on its own it is refused.
    if (!c.runtime_binding) fail(K::InvalidBinding);
  }
  // Without a binding only English to Spanish on a built-in pin set is admitted.
  if (!c.runtime_binding) {
    if (c.source_language != "en" || c.target_language != "es" ||
        !admitted_compatibility_identity(c.authority_sha256, c.driver_id, c.driver_sha256,
                                         c.runtime_profile_sha256, c.sandbox_profile_sha256)) {
      fail(K::InvalidBinding);
    }
  } else if (!runtime_binding_fits(*c.runtime_binding, c.target_language, c.source_language,
                                   c.pipeline, c.authority_sha256, c.runtime_profile_sha256)) {
    fail(K::InvalidBinding);
  }
  // Every rule in this chain leads to the same InvalidSchema, so the error does not tell which
  // field failed. The limit of 28 descriptors goes with the later rule of four per stage, which
  // allows at most seven stages.
  bool shape =
      valid_sha256(c.request_id) && valid_sha256(c.nonce) && valid_sha256(c.account_subject) &&
      valid_sha256(c.product_job_id) && valid_sha256(c.installation_identity_sha256) &&
      valid_label(c.game_id, 128) && valid_sha256(c.game_build_sha256) &&
      valid_sha256(c.carrier_id) && valid_sha256(c.capsule_sha256) &&
      c.platform == pipeline::LocalizePlatform::Pc && valid_language(c.source_language) &&
      valid_language(c.target_language) && c.source_language != c.target_language &&
      valid_sha256(c.input_sha256) && c.input_bytes != 0 && valid_sha256(c.pipeline_request_id) &&
      valid_sha256(c.pipeline_request_sha256) && valid_sha256(c.descriptor_manifest_sha256) &&
      c.descriptor_count >= 1 && c.descriptor_count <= 28 && valid_sha256(c.authority_sha256) &&
      valid_label(c.driver_id, 128) && valid_sha256(c.driver_sha256) &&
      valid_sha256(c.runtime_profile_sha256) && valid_sha256(c.sandbox_profile_sha256) &&
      c.revocation_epoch >= minimum_revocation_epoch;
  if (!shape) fail(K::InvalidSchema);
  // The order is tested before the subtraction, because unsigned arithmetic would turn an expiry
  // before the issue time into a huge lifetime. A lifetime of 86,520 seconds passes and 86,521
  // does not.
  if (!(c.expires_unix > c.issued_unix) || c.expires_unix - c.issued_unix > 86'520) {
    fail(K::InvalidSchema);
  }
  // The expiry second itself is already too late, and an issue time may be up to 120 seconds ahead
  // of the local clock. At now = 1000, an issue time of 1120 passes and 1121 fails; an expiry of
  // 1000 fails. Both cases report Expired.
  if (!(now < c.expires_unix) || c.issued_unix > saturating_add(now, 120)) fail(K::Expired);
}

// Takes raw request bytes to a checked request with decoded content. The order is parse, fixed
// fields, key, signature, claims, content, then the bindings between them. The first failure
// throws, so no partly checked result is returned.
PreparedServiceRequest prepare_service_request_with_preparse(
    std::string_view bytes, const Keyring& keyring,
    const std::set<std::string, std::less<>>& revoked_key_ids,
    std::uint64_t minimum_revocation_epoch, std::uint64_t now, const PreparseHook& hook) {
  // An empty hook accepts every document. A hook that returns an error stops the request with
  // exactly that error.
  const auto call_hook = [&hook](std::string_view document) {
    if (!hook) return;
    if (const std::optional<LocalizeProductServiceError> refusal = hook(document)) fail(*refusal);
  };
  // Runs before parsing, so the hook sees the raw bytes and can refuse them before a JSON tree is
  // built.
  call_hook(bytes);
  // The bound is the document's own size, so this step sets no length limit of its own.
  SignedLocalizeProductServiceRequest request =
      parse_canonical<SignedLocalizeProductServiceRequest>(bytes, bytes.size());
  const LocalizeProductServiceRequestClaims& c = request.payload;
  // The format and version appear both in the envelope and in the claims, and both have to match.
  if (request.algorithm != "ed25519" || request.format != REQUEST_FORMAT || request.version != 1 ||
      c.format != REQUEST_FORMAT || c.version != 1 || !valid_label(request.key_id, 128)) {
    fail(K::InvalidSchema);
  }
  // Tested before the key lookup, so a revoked id gives Revoked whether or not the keyring still
  // holds it.
  if (revoked_key_ids.contains(request.key_id)) fail(K::Revoked);
  const auto key = keyring.find(request.key_id);
  if (key == keyring.end()) fail(K::UnknownKey);
  // The signed bytes are rebuilt from the parsed request. Every member therefore has to survive
  // reading and writing unchanged, or valid signatures would stop verifying.
  verify_signature(key->second, "VELLOX-LOCALIZE-PRODUCT-SERVICE-REQUEST-V1",
                   canonical_value(request.unsigned_json()), request.signature);
  validate_request_claims(c, minimum_revocation_epoch, now);

  PreparedServiceRequest prepared;
  // The content is decoded only after the signature and the claims have passed, which avoids this
  // work for requests that fail earlier.
  prepared.pipeline_request = decode_exact(request.content.pipeline_request_base64url);
  for (const std::string& document : request.content.descriptor_documents_base64url) {
    prepared.descriptor_documents.push_back(decode_exact(document));
  }
  prepared.input = decode_exact(request.content.input_base64url);
  // The embedded pipeline request is a JSON document of its own, so it goes through the same hook
  // before it is parsed.
  call_hook(prepared.pipeline_request);
  const pipeline::SignedLocalizePipelineRequest embedded =
      parse_canonical_pipeline_request(prepared.pipeline_request);
  const pipeline::LocalizePipelineRequestClaims& p = embedded.payload;

  const auto bind = [](bool ok) {
    if (!ok) fail(K::InvalidBinding);
  };
  // From here on each claim is compared with what it describes. Recomputing the id shows that it
  // belongs to these claims and was not copied from others.
  bind(derive_localize_product_service_request_id(c) == c.request_id);
  bind(sha256_hex(prepared.pipeline_request) == c.pipeline_request_sha256);
  // The count is compared separately because the manifest holds the entries but no count. Both
  // have to agree with the documents actually sent.
  bind(c.descriptor_count == prepared.descriptor_documents.size());
  bind(derive_localize_product_service_descriptor_manifest(prepared.descriptor_documents) ==
       c.descriptor_manifest_sha256);
  // The size comparison costs little and comes before the digest of the whole input is computed.
  bind(c.input_bytes == prepared.input.size());
  bind(sha256_hex(prepared.input) == c.input_sha256);
  // Together with the derivation below this closes a chain: the service claims name the embedded
  // request's id, and that id has to follow from the embedded claims.
  bind(p.request_id == c.pipeline_request_id);
  std::string derived_pipeline_id;
  // A pipeline failure is wrapped into a service error, so its cause is kept while the exception
  // type stays uniform.
  try {
    derived_pipeline_id = pipeline::derive_localize_pipeline_request_id(p);
  } catch (const pipeline::LocalizePipelineFailure& failure) {
    fail(LocalizeProductServiceError::wrap(failure.error()));
  }
  bind(derived_pipeline_id == p.request_id);
  // The embedded request repeats these facts, and both copies must agree. Otherwise the pipeline
  // could run for another account, game, language pair or input than the service claims state.
  bind(p.nonce == c.nonce && p.account_subject == c.account_subject && p.game_id == c.game_id &&
       p.game_build_sha256 == c.game_build_sha256 && p.carrier_id == c.carrier_id &&
       p.platform == c.platform && p.pipeline == c.pipeline &&
       p.source_language == c.source_language && p.target_language == c.target_language &&
       p.input_sha256 == c.input_sha256 && p.input_bytes == c.input_bytes &&
       p.driver_id == c.driver_id && p.driver_sha256 == c.driver_sha256);
  bind(p.driver_authority == pipeline::LocalizeDriverAuthority::RealModelInstalled);
  // The optional digest is tested for presence before it is read; an absent one is refused.
  bind(p.semantic_authority_sha256 && *p.semantic_authority_sha256 == c.authority_sha256);
  // Equal issue and expiry times give both requests the same validity window, so the time check
  // made on the service claims holds for the embedded request as well.
  bind(p.sandbox_profile_sha256 == c.sandbox_profile_sha256 &&
       p.revocation_epoch == c.revocation_epoch && p.issued_unix == c.issued_unix &&
       p.expires_unix == c.expires_unix);
  // Each stage brings four descriptors: three stages need exactly 12. As at least one descriptor
  // is required, a request without stages fails here too.
  bind(c.descriptor_count == 4 * p.stages.size());
  // The digest covers the request exactly as received, signature included, and so differs from the
  // request id, which covers the claims alone.
  prepared.request_document_sha256 = sha256_hex(bytes);
  // The claims reference used above points into this object, so the move has to come after its
  // last use.
  prepared.request = std::move(request);
  return prepared;
}

// ---- Responses ---------------------------------------------------------------------------------

std::string_view wire_name(LocalizeProductServiceStatus v) noexcept { return STATUSES[int(v)]; }

Json LocalizeProductServiceResponse::to_json() const {
  // Optional texts go through optional_text_json and their keys are listed in every case, unlike
  // the receipt claims, which leave some absent members out.
  return JsonObject{{"format", format},
                    {"version", version},
                    {"request_id", optional_text_json(request_id)},
                    {"request_document_sha256", optional_text_json(request_document_sha256)},
                    {"status", enum_json(wire_name(status))},
                    {"progress_bps", progress_bps},
                    {"error_code", optional_text_json(error_code)},
                    {"output_base64url", optional_text_json(output_base64url)},
                    {"pipeline_receipt_base64url", optional_text_json(pipeline_receipt_base64url)},
                    {"service_receipt_base64url", optional_text_json(service_receipt_base64url)}};
}

// Builds a rejection that carries nothing but the error code. The request id, output and receipts
// stay unset, so it can be produced even when no request could be parsed. It is not signed.
std::string canonical_error_response(const LocalizeProductServiceError& error) {
  LocalizeProductServiceResponse response;
  response.format = std::string(RESPONSE_FORMAT);
  response.version = 1;
  response.status = LocalizeProductServiceStatus::Rejected;
  response.progress_bps = 0;
  response.error_code = std::string(error.code());
  return canonical_document(response);
}

// ---- Service receipt ---------------------------------------------------------------------------

Json LocalizeProductServiceReceiptClaims::to_json() const {
  // This list feeds both the receipt id and the signed payload, so a change to it alters both for
  // every receipt.
  Json value = JsonObject{{"format", format},
                          {"version", version},
                          {"receipt_id", receipt_id},
                          {"request_id", request_id},
                          {"request_document_sha256", request_document_sha256},
                          {"operation", enum_json(wire_name(operation))},
                          {"status", enum_json(wire_name(status))},
                          {"progress_bps", progress_bps},
                          {"error_code", optional_text_json(error_code)},
                          {"pipeline_state", pipeline_state},
                          {"account_subject", account_subject},
                          {"product_job_id", product_job_id},
                          {"installation_identity_sha256", installation_identity_sha256},
                          {"game_id", game_id},
                          {"game_build_sha256", game_build_sha256},
                          {"carrier_id", carrier_id},
                          {"capsule_sha256", capsule_sha256},
                          {"platform", enum_json(pipeline::wire_name(platform))},
                          {"pipeline", enum_json(pipeline::wire_name(pipeline))},
                          {"source_language", source_language},
                          {"target_language", target_language},
                          {"input_sha256", input_sha256},
                          {"input_bytes", input_bytes},
                          {"pipeline_request_id", pipeline_request_id},
                          {"pipeline_request_sha256", pipeline_request_sha256},
                          {"descriptor_manifest_sha256", descriptor_manifest_sha256},
                          {"authority_sha256", authority_sha256},
                          {"driver_id", driver_id},
                          {"driver_sha256", driver_sha256},
                          {"runtime_profile_sha256", runtime_profile_sha256},
                          {"sandbox_profile_sha256", sandbox_profile_sha256}};
  // These members appear only when set. Receipts made without a runtime binding or an acquisition
  // therefore keep the shape and the id they have without such members.
  if (runtime_binding) value["runtime_binding"] = runtime_binding->to_json();
  if (runtime_acquisition) value["runtime_acquisition"] = runtime_acquisition->to_json();
  if (acquisition_preparation_receipt_base64url) {
    value["acquisition_preparation_receipt_base64url"] = *acquisition_preparation_receipt_base64url;
  }
  if (acquisition_terminal_receipt_base64url) {
    value["acquisition_terminal_receipt_base64url"] = *acquisition_terminal_receipt_base64url;
  }
  // These keys are written in every case, even without a value, in contrast to the members that
  // are left out when absent.
  value["pipeline_receipt_id"] = optional_text_json(pipeline_receipt_id);
  value["pipeline_receipt_sha256"] = optional_text_json(pipeline_receipt_sha256);
  value["output_sha256"] = optional_text_json(output_sha256);
  value["output_bytes"] = output_bytes;
  value["capable"] = optional_bool_json(capable);
  value["semantic_translation_authority"] = semantic_translation_authority;
  value["installed_en_es_pipeline_proven"] = installed_en_es_pipeline_proven;
  value["installed_en_es_pipeline_callable"] = installed_en_es_pipeline_callable;
  if (installed_pair_proven) value["installed_pair_proven"] = *installed_pair_proven;
  if (installed_pair_callable) value["installed_pair_callable"] = *installed_pair_callable;
  if (detected_source_language) value["detected_source_language"] = *detected_source_language;
  value["real_title_proven"] = real_title_proven;
  value["product_e2e"] = product_e2e;
  value["universal_translation_implemented"] = universal_translation_implemented;
  value["issued_unix"] = issued_unix;
  value["expires_unix"] = expires_unix;
  return value;
}

// Follows the same scheme as the request id, under its own tag and with receipt_id removed before
// hashing. A receipt and a request can therefore not share a hash input.
std::string derive_service_receipt_id(const LocalizeProductServiceReceiptClaims& claims) {
  Json value = claims.to_json();
  value.as_object().erase("receipt_id");
  return sha256_parts(tagged_message("VELLOX-LOCALIZE-PRODUCT-SERVICE-RECEIPT-ID-V1", ""),
                      canonical_value(value));
}

namespace {

bool en_to_es(const LocalizeProductServiceReceiptClaims& c) {
  return c.source_language == "en" && c.target_language == "es";
}

// Incapable counts as a success, because a capacity question that was answered with no is still a
// completed operation.
bool success_status(LocalizeProductServiceStatus status) {
  using S = LocalizeProductServiceStatus;
  return status == S::Verified || status == S::Capable || status == S::Incapable ||
         status == S::SemanticGenerated;
}

// Says which status and capable value belong to an operation. A probe must report either
// capability value, a capacity check must have the two in step, and a generation must be capable.
// Capacity with Capable and capable = false is refused.
bool status_agrees(const LocalizeProductServiceReceiptClaims& c) {
  using S = LocalizeProductServiceStatus;
  switch (c.operation) {
    case LocalizeProductServiceOperation::Probe:
      return c.status == S::Verified && c.capable.has_value();
    case LocalizeProductServiceOperation::Capacity:
      return (c.status == S::Capable && c.capable == std::optional<bool>(true)) ||
             (c.status == S::Incapable && c.capable == std::optional<bool>(false));
    case LocalizeProductServiceOperation::Generate:
      return c.status == S::SemanticGenerated && c.capable == std::optional<bool>(true);
  }
  // Reached when the operation is none of the enumerators above.
  return false;
}

}  // namespace

// Applies the request's runtime rules to a receipt. With a binding, the shared rules decide alone.
// Without one, the receipt must be English to Spanish on a built-in pin set and may not carry the
// pair or detected language members, which belong to bound runtimes.
void validate_receipt_runtime_shape(const LocalizeProductServiceReceiptClaims& c) {
  if (c.runtime_binding) {
    if (!runtime_binding_fits(*c.runtime_binding, c.target_language, c.source_language, c.pipeline,
                              c.authority_sha256, c.runtime_profile_sha256)) {
      fail(K::InvalidBinding);
    }
    return;
  }
  if (!en_to_es(c) ||
      !admitted_compatibility_identity(c.authority_sha256, c.driver_id, c.driver_sha256,
                                       c.runtime_profile_sha256, c.sandbox_profile_sha256) ||
      c.detected_source_language || c.installed_pair_proven || c.installed_pair_callable) {
    fail(K::InvalidBinding);
  }
}

// Checks that the fields of a receipt tell one consistent story before it is signed. Runtime and
// acquisition conflicts come first and mostly give InvalidBinding; the remaining rules give
// InvalidSchema. The receipt id is not checked, since signing derives it afterwards.
void validate_receipt_state(const LocalizeProductServiceReceiptClaims& c) {
  using S = LocalizeProductServiceStatus;
  validate_receipt_runtime_shape(c);
  // Receipts of an acquisition make no sense without the acquisition itself, so either one alone
  // is refused.
  if (!c.runtime_acquisition) {
    if (c.acquisition_preparation_receipt_base64url || c.acquisition_terminal_receipt_base64url) {
      fail(K::InvalidBinding);
    }
  } else {
    try {
      runtime_acquisition::validate_localize_runtime_acquisition_binding(*c.runtime_acquisition);
    } catch (const runtime_acquisition::LocalizeRuntimeAcquisitionFailure& failure) {
      fail(from_acquisition(failure.value()));
    }
    // An acquisition needs a runtime binding and its preparation receipt. The terminal receipt may
    // be missing in a successful outcome, but not when the status is Failed.
    if (!c.runtime_binding || !c.acquisition_preparation_receipt_base64url ||
        (!c.acquisition_terminal_receipt_base64url && c.status == S::Failed)) {
      fail(K::InvalidBinding);
    }
  }
  const auto require = [](bool ok) {
    if (!ok) fail(K::InvalidSchema);
  };
  // A rejection is answered by canonical_error_response and never becomes a signed receipt.
  require(c.status != S::Rejected);
  // Progress is counted in basis points, so 10000 means complete.
  require(c.progress_bps <= 10000);
  require(valid_label(c.pipeline_state, 64));
  require(valid_sha256(c.request_id) && valid_sha256(c.request_document_sha256) &&
          valid_sha256(c.account_subject) && valid_sha256(c.product_job_id) &&
          valid_sha256(c.installation_identity_sha256) && valid_label(c.game_id, 128) &&
          valid_sha256(c.game_build_sha256) && valid_sha256(c.carrier_id) &&
          valid_sha256(c.capsule_sha256));
  require(c.platform == pipeline::LocalizePlatform::Pc && valid_language(c.source_language) &&
          valid_language(c.target_language) && c.source_language != c.target_language &&
          valid_sha256(c.input_sha256) && c.input_bytes != 0 &&
          valid_sha256(c.pipeline_request_id) && valid_sha256(c.pipeline_request_sha256) &&
          valid_sha256(c.descriptor_manifest_sha256));
  // The first comparison keeps the unsigned subtraction from wrapping. The lifetime of a receipt
  // may be at most 86,400 seconds, one day.
  require(c.issued_unix < c.expires_unix && c.expires_unix - c.issued_unix <= 86400);
  // These digests may be absent at this point; whether they have to be present depends on the
  // outcome and is settled below.
  for (const auto* digest :
       {&c.pipeline_receipt_id, &c.pipeline_receipt_sha256, &c.output_sha256}) {
    require(!*digest || valid_sha256(**digest));
  }
  const bool success = success_status(c.status);
  // An unset value passes as not false, which matters for failed receipts that carry no capability
  // answer.
  const bool capable_not_false = c.capable != std::optional<bool>(false);
  // The flag is not free input but has to equal a derived value. Without a binding it must be
  // true, since the runtime check already limited the pair to English and Spanish. With a binding
  // and the pair en to fr it must be false.
  require(c.installed_en_es_pipeline_proven == (!c.runtime_binding || en_to_es(c)));
  // Callable needs the pair, a completed operation and no negative answer. A capacity receipt with
  // status Incapable succeeds but has capable = false, so this flag must be false.
  require(c.installed_en_es_pipeline_callable == (en_to_es(c) && success && capable_not_false));
  if (!c.runtime_binding) {
    require(!c.installed_pair_proven && !c.installed_pair_callable);
  } else {
    // For a bound runtime both pair flags must be present. The pair always counts as proven, while
    // callable follows the outcome just as the English-to-Spanish flag does, but for any language
    // pair.
    require(c.installed_pair_proven == std::optional<bool>(true) &&
            c.installed_pair_callable == std::optional<bool>(success && capable_not_false));
  }
  // This branch and the next together make the detected language mandatory for a successful
  // generation on a bound runtime and forbidden everywhere else. A bound generation that succeeded
  // without it fails in the second branch.
  if (c.detected_source_language) {
    require(valid_language(*c.detected_source_language) &&
            c.operation == LocalizeProductServiceOperation::Generate && c.runtime_binding &&
            success && status_agrees(c));
  } else if (success) {
    require(!(c.runtime_binding && c.operation == LocalizeProductServiceOperation::Generate) &&
            status_agrees(c));
  } else {
    // A failed receipt must claim nothing: no progress, no output, no pipeline receipt and no
    // translation authority. It must carry an error code.
    require(!c.semantic_translation_authority &&
            (!c.runtime_binding || c.installed_pair_callable == std::optional<bool>(false)) &&
            c.progress_bps == 0 && !c.pipeline_receipt_id && !c.pipeline_receipt_sha256 &&
            !c.output_sha256 && c.error_code && c.output_bytes == 0);
    // Leaves early because the rules below describe completed operations and would refuse every
    // failure.
    return;
  }
  // A completed operation needs full progress, a pipeline receipt and no error. Translation
  // authority goes with the generated status alone, so probe and capacity receipts must have it
  // false.
  require(c.pipeline_state == "succeeded" &&
          c.semantic_translation_authority == (c.status == S::SemanticGenerated) &&
          c.pipeline_receipt_id && c.pipeline_receipt_sha256 && c.progress_bps == 10000 &&
          !c.error_code);
  // Only a generation has output, and it must have at least one byte. The other operations may
  // name neither an output digest nor a size.
  if (c.operation == LocalizeProductServiceOperation::Generate) {
    require(c.status == S::SemanticGenerated && c.output_sha256 && c.output_bytes >= 1);
  } else {
    require(!c.output_sha256 && c.output_bytes == 0);
  }
}

// Takes the claims by value so that the id can be filled in without changing the caller's copy.
// Returns the canonical receipt with its signature, and throws before signing if the claims do not
// hold together.
std::string sign_localize_product_service_receipt(std::string_view key_id,
                                                  base::ByteView signing_seed,
                                                  LocalizeProductServiceReceiptClaims claims) {
  if (!valid_label(key_id, 128)) fail(K::InvalidSchema);
  validate_receipt_state(claims);
  // Replaces whatever id the caller supplied. It has to come before the payload is built, because
  // the id is part of the signed bytes.
  claims.receipt_id = derive_service_receipt_id(claims);
  Json unsigned_receipt = JsonObject{{"algorithm", "ed25519"},
                                     {"format", RECEIPT_FORMAT},
                                     {"version", 1},
                                     {"key_id", key_id},
                                     {"payload", claims.to_json()}};
  // The message is fixed before the signature member is added. Signing the later form would cover
  // the signature itself, and no verifier could rebuild it.
  const std::string message = tagged_message("VELLOX-LOCALIZE-PRODUCT-SERVICE-RECEIPT-V1",
                                             canonical_value(unsigned_receipt));
  unsigned_receipt["signature"] = sign_base64url(signing_seed, message);
  return canonical_value(unsigned_receipt);
}

// Compares a pipeline receipt's claims with the service request they should answer; any difference
// gives InvalidBinding. It works on parsed claims only, so verifying the signature of the pipeline
// receipt is a separate step.
void validate_pipeline_receipt_binding(const pipeline::LocalizePipelineReceiptClaims& r,
                                       const LocalizeProductServiceRequestClaims& q) {
  const auto bind = [](bool ok) {
    if (!ok) fail(K::InvalidBinding);
  };
  // The two operations are compared by wire name, so the match rests on the published text and not
  // on how each side numbers its enum values.
  bind(pipeline::wire_name(r.operation) == wire_name(q.operation));
  bind(r.request_id == q.pipeline_request_id);
  bind(r.nonce == q.nonce && r.account_subject == q.account_subject && r.game_id == q.game_id &&
       r.game_build_sha256 == q.game_build_sha256 && r.carrier_id == q.carrier_id);
  // The purpose has no counterpart in the service request, so it is compared with the one fixed
  // value that fits this service.
  bind(r.platform == q.platform &&
       r.purpose == pipeline::LocalizeRequestPurpose::ProductSemanticGeneration &&
       r.pipeline == q.pipeline);
  bind(r.source_language == q.source_language && r.target_language == q.target_language &&
       r.input_sha256 == q.input_sha256 && r.input_bytes == q.input_bytes);
  bind(r.driver_id == q.driver_id && r.driver_sha256 == q.driver_sha256 &&
       r.driver_authority == pipeline::LocalizeDriverAuthority::RealModelInstalled);
  // Presence is tested first, so a receipt without an authority digest is refused instead of being
  // read through an empty optional.
  bind(r.semantic_authority_sha256 && *r.semantic_authority_sha256 == q.authority_sha256);
  bind(r.sandbox_profile_sha256 == q.sandbox_profile_sha256);
  // The receipt has to expire together with the request, and it may not claim that universal
  // translation is implemented.
  bind(r.expires_unix == q.expires_unix && !r.universal_translation_implemented);
}

}  // namespace vellox_localize_contracts::product_service
