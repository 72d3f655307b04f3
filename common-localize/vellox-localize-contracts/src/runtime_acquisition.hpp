// The documents of runtime acquisition: the product runtime binding and the runtime cell identity
// with their digests, the signed acquisition grant and its verification (static, full, renewal),
// the acquisition configuration, the acquisition binding and the signed acquisition receipt.
// Failures throw LocalizeRuntimeAcquisitionFailure; nothing here reads a file or the clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "common-localize/vellox-localize-contracts/src/errors.hpp"

namespace vellox_localize_contracts::runtime_acquisition {

using base::Json;
using Keyring = std::map<std::string, std::array<std::uint8_t, 32>, std::less<>>;

// This is 4 MiB (4 * 1024 * 1024). A grant one byte longer fails with InvalidSchema, as an empty
// one does, while short text that is not JSON gives InvalidJson.
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 4'194'304;

// ---- Runtime binding and cell identity ---------------------------------------------------------

struct LocalizeProductRuntimeBinding {
  std::string admission_sha256;
  std::string authority_sha256;
  // When present it needs 1 to 96 characters; lower-case letters, digits and the marks - . / : _
  // are accepted, upper case and spaces are not. An empty string is refused, so a missing recipe
  // must be nullopt.
  std::optional<std::string> dialect_recipe_id;
  std::string dialect_recipes_sha256;
  std::string engine_pack_id;
  std::string kernel_manifest_sha256;
  std::string model_pack_id;
  std::string source_manifest_sha256;
  std::string target_manifest_sha256;
  std::string worker_abi_sha256;
  std::string worker_sha256;
  friend bool operator==(const LocalizeProductRuntimeBinding&,
                         const LocalizeProductRuntimeBinding&) = default;
  // Throws detail::RecordRefused; the enclosing document's reader reports its schema code.
  static LocalizeProductRuntimeBinding from_json(const Json& value);
  Json to_json() const;  // all 11 members, an absent recipe id as null
};

// Throws InvalidSchema, for instance when a digest is one character short or the recipe id has a
// bad shape. A binding changed in memory can be checked here without going through JSON.
void validate_runtime_binding(const LocalizeProductRuntimeBinding& binding);
// The recipe id counts towards the digest, so setting or clearing it gives another value. After
// any change to a binding inside a grant, runtime_binding_sha256 must be derived again or the
// claims are refused.
std::string derive_localize_runtime_binding_sha256(const LocalizeProductRuntimeBinding& binding);
// The five arguments share one type, so a swapped pair still compiles. Their order matters:
// exchanging the engine and model pack ids yields a different cell.
std::string derive_localize_runtime_cell_sha256(std::string_view engine_pack_id,
                                                std::string_view model_pack_id,
                                                std::string_view engine_pack_envelope_sha256,
                                                std::string_view model_pack_envelope_sha256,
                                                std::string_view pack_trust_sha256);

// ---- Grant and configuration -------------------------------------------------------------------

inline constexpr std::string_view GRANT_FORMAT = "vellox-localize-runtime-acquisition-grant-v1";
inline constexpr std::string_view CONFIG_FORMAT = "vellox-localize-runtime-acquisition-config-v1";

enum class LocalizeRuntimeAcquisitionPolicy : std::uint8_t {
  StorageAuthorized,
  ComputeOnlyEphemeral
};
enum class LocalizeRuntimeAcquisitionRoute : std::uint8_t { SelfLocal, DistributedAccelerated };
std::string_view wire_name(LocalizeRuntimeAcquisitionPolicy value) noexcept;
std::string_view wire_name(LocalizeRuntimeAcquisitionRoute value) noexcept;
LocalizeRuntimeAcquisitionPolicy read_policy(const Json& value);
LocalizeRuntimeAcquisitionRoute read_route(const Json& value);

// The fields depend on one another: the two times bound the lifetime, runtime_binding_sha256 must
// match runtime_binding, and grant_id is derived from the claims. Changing one field in a held
// grant therefore means deriving the digests again and signing again.
struct LocalizeRuntimeAcquisitionGrantClaims {
  std::string account_subject;
  std::string engine_pack_envelope_sha256;
  // The grant has already expired in this very second: now equal to expires_unix gives Expired. It
  // must be later than issued_unix by at most 86400 seconds; 86401 is InvalidSchema.
  std::uint64_t expires_unix = 0;
  std::string format;
  // May be empty, which verification accepts. When filled in, it must equal the id derived from
  // the claims, even if it is a well-formed digest.
  std::string grant_id;
  std::string installation_identity_sha256;
  // May run ahead of the verifier's clock by up to 120 seconds; at 121 the grant is refused as
  // Expired.
  std::uint64_t issued_unix = 0;
  std::string model_pack_envelope_sha256;
  std::string pack_trust_sha256;
  // StorageAuthorized does not go with the DistributedAccelerated route; that pair is
  // InvalidSchema in grants, bindings and receipts alike.
  LocalizeRuntimeAcquisitionPolicy policy = LocalizeRuntimeAcquisitionPolicy::StorageAuthorized;
  std::string product_job_id;
  // Starts at 1, so the default 0 is InvalidSchema. A valid epoch below the verifier's minimum
  // gives Revoked instead, such as 1 against a minimum of 2.
  std::uint64_t revocation_epoch = 0;
  LocalizeRuntimeAcquisitionRoute route = LocalizeRuntimeAcquisitionRoute::SelfLocal;
  LocalizeProductRuntimeBinding runtime_binding;
  std::string runtime_binding_sha256;
  std::string runtime_cell_sha256;
  // A plain tag such as "en" is accepted, a regional one such as "en-US" is not, and it must
  // differ from target_language.
  std::string source_language;
  std::string target_language;
  std::uint64_t version = 0;
  friend bool operator==(const LocalizeRuntimeAcquisitionGrantClaims&,
                         const LocalizeRuntimeAcquisitionGrantClaims&) = default;
  static LocalizeRuntimeAcquisitionGrantClaims from_json(const Json& value);
  Json to_json() const;
};

struct SignedLocalizeRuntimeAcquisitionGrant {
  std::string algorithm;
  std::string format;
  std::string key_id;
  LocalizeRuntimeAcquisitionGrantClaims payload;
  // Unpadded base64 text of 86 characters for 64 bytes: 63 bytes take 84 characters and the last
  // byte takes 2. Adding the usual "==" makes the document InvalidSchema.
  std::string signature;
  std::uint64_t version = 0;
  friend bool operator==(const SignedLocalizeRuntimeAcquisitionGrant&,
                         const SignedLocalizeRuntimeAcquisitionGrant&) = default;
  static SignedLocalizeRuntimeAcquisitionGrant from_json(const Json& value);
  Json to_json() const;
  // The canonical bytes of this value are what the signature covers, so a change to its members or
  // their form invalidates signatures already issued.
  Json unsigned_json() const;
};

// The text form of a key; a Keyring holds the same pairing as key id to 32 raw bytes, so the text
// has to be decoded before verification can use it.
struct LocalizeRuntimeAcquisitionPublicKey {
  std::string key_id;
  std::string public_key_base64url;
  friend bool operator==(const LocalizeRuntimeAcquisitionPublicKey&,
                         const LocalizeRuntimeAcquisitionPublicKey&) = default;
  static LocalizeRuntimeAcquisitionPublicKey from_json(const Json& value);
  Json to_json() const;
};

struct LocalizeRuntimeAcquisitionConfig {
  std::string acquisition_root;
  std::string format;
  std::vector<LocalizeRuntimeAcquisitionPublicKey> grant_keys;
  std::string grant_path;
  std::uint64_t version = 0;
  friend bool operator==(const LocalizeRuntimeAcquisitionConfig&,
                         const LocalizeRuntimeAcquisitionConfig&) = default;
  static LocalizeRuntimeAcquisitionConfig from_json(const Json& value);
  Json to_json() const;
};

using RevokedKeyIds = std::set<std::string, std::less<>>;

// Takes neither clock nor keyring, so it judges the claims by themselves. Expiry, key revocation
// and the minimum epoch are left to the full verification.
void validate_grant_claims(const LocalizeRuntimeAcquisitionGrantClaims& claims);
// The grant_id already in the claims does not influence the result, so it can be called before or
// after that field is set.
std::string derive_localize_runtime_acquisition_grant_id(
    const LocalizeRuntimeAcquisitionGrantClaims& claims);
bool same_localize_runtime_acquisition_scope(const LocalizeRuntimeAcquisitionGrantClaims& held,
                                             const LocalizeRuntimeAcquisitionGrantClaims& other);
// Checks form, claims, key and signature, but is given no time and no revocation data, so a grant
// it returns may have expired or been revoked. Bad claims are reported ahead of an unknown key.
SignedLocalizeRuntimeAcquisitionGrant verify_localize_runtime_acquisition_grant_static(
    std::string_view bytes, const Keyring& keyring);
// Adds the checks that depend on the moment to the static ones. A revoked key id or an epoch below
// the minimum gives Revoked; a time outside the grant's window gives Expired.
SignedLocalizeRuntimeAcquisitionGrant verify_localize_runtime_acquisition_grant(
    std::string_view bytes, const Keyring& keyring, const RevokedKeyIds& revoked,
    std::uint64_t minimum_revocation_epoch, std::uint64_t now_unix);
// Accepts the held grant itself again, or one for the same scope whose issue and expiry times both
// moved forward. Extending the expiry alone or changing the job is InvalidBinding. The held grant
// must still be running at now_unix, otherwise the result is Expired.
SignedLocalizeRuntimeAcquisitionGrant verify_localize_runtime_acquisition_renewal(
    std::string_view bytes, const Keyring& keyring, const RevokedKeyIds& revoked,
    std::uint64_t minimum_revocation_epoch, const SignedLocalizeRuntimeAcquisitionGrant& held,
    std::uint64_t now_unix);

// ---- Acquisition binding -----------------------------------------------------------------------

inline constexpr std::string_view BINDING_FORMAT = "vellox-localize-runtime-acquisition-binding-v1";

struct LocalizeRuntimeAcquisitionBinding {
  std::string format;
  // Hash of the whole signed document, signature included, whereas grant_id depends on the claims.
  // The two are therefore not interchangeable.
  std::string grant_document_sha256;
  std::string grant_id;
  LocalizeRuntimeAcquisitionPolicy policy = LocalizeRuntimeAcquisitionPolicy::StorageAuthorized;
  LocalizeRuntimeAcquisitionRoute route = LocalizeRuntimeAcquisitionRoute::SelfLocal;
  std::string runtime_binding_sha256;
  std::string runtime_cell_sha256;
  std::uint64_t version = 0;
  friend bool operator==(const LocalizeRuntimeAcquisitionBinding&,
                         const LocalizeRuntimeAcquisitionBinding&) = default;
  static LocalizeRuntimeAcquisitionBinding from_json(const Json& value);
  Json to_json() const;
};

void validate_localize_runtime_acquisition_binding(
    const LocalizeRuntimeAcquisitionBinding& binding);

// ---- Acquisition receipt -----------------------------------------------------------------------

inline constexpr std::string_view ACQUISITION_RECEIPT_FORMAT =
    "vellox-localize-runtime-acquisition-receipt-v1";

// A Prepared receipt has no terminal outcome and must be issued before its expiry. A Terminal one
// needs an outcome and may be issued after the expiry.
enum class LocalizeRuntimeAcquisitionReceiptPhase : std::uint8_t { Prepared, Terminal };
// Also the requested outcome of a cancellation and the runtime job control byte (0 to 4).
enum class LocalizeRuntimeTerminalOutcome : std::uint8_t { Success, Cancel, Fail, Timeout, Expiry };
std::string_view wire_name(LocalizeRuntimeAcquisitionReceiptPhase value) noexcept;
std::string_view wire_name(LocalizeRuntimeTerminalOutcome value) noexcept;

struct LocalizeRuntimeAcquisitionReceiptClaims {
  std::string account_subject;
  bool callable_authority = false;
  bool cleanup_completed = false;
  bool custodied_gpu_contexts_absent = false;
  bool custodied_process_tree_absent = false;
  bool custodied_runtime_handles_absent = false;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::string grant_document_sha256;
  std::string grant_id;
  std::string installation_identity_sha256;
  std::uint64_t issued_unix = 0;
  // Zero is refused as InvalidSchema, so the default value does not make a valid receipt.
  std::uint64_t materialized_bytes = 0;
  std::uint64_t materialized_files = 0;
  bool minimal_receipt_only = false;
  // Must be false in a terminal receipt under ComputeOnlyEphemeral, where runtime_root_absent must
  // be true as well.
  bool pack_retained_after_terminal = false;
  LocalizeRuntimeAcquisitionReceiptPhase phase = LocalizeRuntimeAcquisitionReceiptPhase::Prepared;
  LocalizeRuntimeAcquisitionPolicy policy = LocalizeRuntimeAcquisitionPolicy::StorageAuthorized;
  bool process_cleanup_completed = false;
  std::string product_job_id;
  // Signing derives this again, so an empty value or another well-formed digest gives the same
  // signed bytes. Malformed text such as "abc" is InvalidSchema rather than replaced.
  std::string receipt_id;
  LocalizeRuntimeAcquisitionRoute route = LocalizeRuntimeAcquisitionRoute::SelfLocal;
  std::string runtime_binding_sha256;
  std::string runtime_cell_sha256;
  bool runtime_root_absent = false;
  // Must be true in a terminal receipt; a staging root left behind makes the claims InvalidSchema.
  bool staging_root_absent = false;
  std::optional<LocalizeRuntimeTerminalOutcome> terminal_outcome;
  std::uint64_t version = 0;
  friend bool operator==(const LocalizeRuntimeAcquisitionReceiptClaims&,
                         const LocalizeRuntimeAcquisitionReceiptClaims&) = default;
  static LocalizeRuntimeAcquisitionReceiptClaims from_json(const Json& value);
  Json to_json() const;
};

struct SignedLocalizeRuntimeAcquisitionReceipt {
  std::string algorithm;
  std::string format;
  std::string key_id;
  LocalizeRuntimeAcquisitionReceiptClaims payload;
  std::string signature;
  std::uint64_t version = 0;
  friend bool operator==(const SignedLocalizeRuntimeAcquisitionReceipt&,
                         const SignedLocalizeRuntimeAcquisitionReceipt&) = default;
  static SignedLocalizeRuntimeAcquisitionReceipt from_json(const Json& value);
  Json to_json() const;
  Json unsigned_json() const;
};

void validate_receipt_claims(const LocalizeRuntimeAcquisitionReceiptClaims& claims);
// Leaves receipt_id out of the digest but includes the terminal outcome, so a Timeout and an
// Expiry receipt with otherwise equal claims have different ids.
std::string derive_receipt_id(const LocalizeRuntimeAcquisitionReceiptClaims& claims);
// `signing_seed` is the 32-byte Ed25519 seed.
std::string sign_localize_runtime_acquisition_receipt(
    std::string_view key_id, base::ByteView signing_seed,
    LocalizeRuntimeAcquisitionReceiptClaims claims);
// Validates the binding before looking at the bytes, so a malformed binding is InvalidSchema even
// when the text is not JSON. A valid receipt that disagrees with the binding, for example on the
// route, is InvalidBinding.
SignedLocalizeRuntimeAcquisitionReceipt verify_localize_runtime_acquisition_receipt(
    std::string_view bytes, const Keyring& keyring,
    const LocalizeRuntimeAcquisitionBinding& binding);

// Canonical bytes of a value, as the module writes its documents (InvalidSchema when it has none).
std::string canonical_value(const Json& value);
// Works for any type with a to_json(). Verified documents come back byte for byte, because
// verification refuses text that is not canonical.
template <class T>
std::string canonical_document(const T& document) {
  return canonical_value(document.to_json());
}

}  // namespace vellox_localize_contracts::runtime_acquisition
