// The localize product service's documents: the shared primitives of every localize document
// (digests, labels, exact base64url, the canonical writer and exact reader, keyrings, signature
// checks), the service configuration, the signed product request and its preparation, the
// responses and the signed service receipt. Failures throw LocalizeProductServiceFailure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "common-localize/vellox-localize-contracts/src/errors.hpp"
#include "common-localize/vellox-localize-contracts/src/json_bounds.hpp"
#include "common-localize/vellox-localize-contracts/src/pipeline.hpp"
#include "common-localize/vellox-localize-contracts/src/runtime_acquisition.hpp"

namespace vellox_localize_contracts::product_service {

using base::Json;

// ---- Platform names ----------------------------------------------------------------------------

// The localize and product vocabulary of host platforms, in which releases, catalogs and product
// status name them. The runners name the same machine "macos-aarch64" in their own signed
// documents; the two vocabularies are never converted into each other. (The content platforms
// "pc" and "quest" of the pipeline documents are a third vocabulary, `pipeline::LocalizePlatform`.)
inline constexpr std::string_view LOCALIZE_PLATFORM_LINUX_X64 = "linux-x64";
inline constexpr std::string_view LOCALIZE_PLATFORM_WINDOWS_X64 = "windows-x64";
inline constexpr std::string_view LOCALIZE_PLATFORM_MACOS_ARM64 = "macos-arm64";
// The platform the agent runs as.
inline constexpr std::string_view LOCALIZE_HOST_PLATFORM = LOCALIZE_PLATFORM_MACOS_ARM64;

// ---- Primitives --------------------------------------------------------------------------------

std::string sha256_hex(std::string_view bytes);
std::string sha256_parts(std::string_view first, std::string_view second);
// This check and the two after it answer with a bool and cannot throw, so a caller that drops the
// result lets the text through. Turning false into a failure is the caller's part.
bool valid_label(std::string_view text, std::size_t maximum) noexcept;
bool valid_sha256(std::string_view text) noexcept;
bool valid_language(std::string_view text) noexcept;
// InvalidSchema unless the text is unpadded base64url that re-encodes to itself.
std::string decode_exact(std::string_view text);
// Unpadded base64url gives 4 characters for 3 bytes, 2 for a last single byte and 3 for a last
// pair. A last group has spare bits: "AA" and "AB" both carry the one byte 0x00, and the
// re-encoding rule of decode_exact keeps just "AA", so a value has one spelling.
std::string exact_base64url(std::string_view bytes);
std::string canonical_value(const Json& value);
// The bytes follow from what to_json puts in. A member left out and a member written as null give
// different bytes, and so different digests and signatures.
template <class T>
std::string canonical_document(const T& document) {
  return canonical_value(document.to_json());
}
// Too large, invalid JSON, noncanonical; the value of a document in canonical form.
Json parse_canonical_value(std::string_view bytes, std::size_t bound);
// The typed reading of a canonical document (InvalidSchema when the typed read refuses).
template <class T>
T parse_canonical(std::string_view bytes, std::size_t bound) {
  // Stands outside the try, so a failure for size, syntax or noncanonical form reaches the caller
  // with its own kind and is not folded into InvalidSchema.
  const Json value = parse_canonical_value(bytes, bound);
  try {
    return T::from_json(value);
  } catch (const RecordRefused&) {
    // Translates just RecordRefused, the refusal of the typed read. Another exception out of
    // from_json passes through unchanged.
    throw LocalizeProductServiceFailure(LocalizeProductServiceErrorKind::InvalidSchema);
  }
}
// Takes no bound, unlike parse_canonical, so the caller has no say here in the size limit for
// pipeline documents. The same goes for the receipt reader below.
pipeline::SignedLocalizePipelineRequest parse_canonical_pipeline_request(std::string_view bytes);
pipeline::SignedLocalizePipelineReceipt parse_canonical_pipeline_receipt(std::string_view bytes);
// Strict order leaves no room for equal neighbours: {"a", "b"} passes, while {"a", "a"} and {"b",
// "a"} do not.
bool strict_sorted_unique(const std::vector<std::string>& texts) noexcept;

// ---- Configuration -----------------------------------------------------------------------------

inline constexpr std::string_view CONFIG_FORMAT = "vellox-localize-product-service-config-v1";
// 1024 * 1024 bytes, or 1 MiB.
inline constexpr std::size_t CONFIG_MAX_BYTES = 1'048'576;

struct LocalizeProductServicePublicKey {
  std::string key_id;
  // The keyrings hold this key as 32 raw bytes. Without padding that is 43 characters: 42 of them
  // carry 252 bits and the last carries the remaining 4.
  std::string public_key_base64url;
  // The defaulted comparison takes in a new member by itself; from_json and to_json do not and
  // must be changed together with the struct.
  friend bool operator==(const LocalizeProductServicePublicKey&,
                         const LocalizeProductServicePublicKey&) = default;
  static LocalizeProductServicePublicKey from_json(const Json& value);
  Json to_json() const;
};

using Keyring = std::map<std::string, std::array<std::uint8_t, 32>, std::less<>>;
using KeyPairs = std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>>;

// The map holds one key for an id, so entries that repeat an id cannot both survive in it. Its
// transparent comparator lets a key id be looked up as a string_view without building a string.
Keyring build_verifying_keyring(const std::vector<LocalizeProductServicePublicKey>& entries);
// Gives a vector of pairs in place of a map: the type keeps an order of its own, does not rule out
// a repeated id, and is searched by walking it.
KeyPairs build_keyring(const std::vector<LocalizeProductServicePublicKey>& entries);
// InvalidSchema for a signature text that is not exact unpadded base64url; InvalidSignature for a
// wrong length or a failed strict verification over the tag, one zero byte and the document.
void verify_signature(base::ByteView public_key, std::string_view tag, std::string_view document,
                      std::string_view signature);

// The same five values appear in the request claims and in the receipt claims, and in this order
// as the parameters of admitted_compatibility_identity.
struct LocalizeProductServicePins {
  std::string authority_sha256;
  std::string driver_id;
  std::string driver_sha256;
  std::string runtime_profile_sha256;
  std::string sandbox_profile_sha256;
  friend bool operator==(const LocalizeProductServicePins&,
                         const LocalizeProductServicePins&) = default;
  static LocalizeProductServicePins from_json(const Json& value);
  Json to_json() const;
};

// The three editions of the built-in English-to-Spanish driver; they share the runtime profile
// and sandbox profile digests.
const std::array<LocalizeProductServicePins, 3>& builtin_pin_sets() noexcept;

struct LocalizeProductServiceUniversalRuntime {
  std::vector<LocalizeProductServicePublicKey> admission_keys;
  std::string target_admission_path;
  friend bool operator==(const LocalizeProductServiceUniversalRuntime&,
                         const LocalizeProductServiceUniversalRuntime&) = default;
  static LocalizeProductServiceUniversalRuntime from_json(const Json& value);
  Json to_json() const;
};

// A default-constructed configuration is disabled, with an empty format and version 0, so it has
// to be filled before it describes a service.
struct LocalizeProductServiceConfig {
  bool enabled = false;
  std::string format;
  std::uint64_t version = 0;
  std::string private_runtime_root;
  std::string artifact_root;
  std::string state_root;
  // Holds a path and not the key itself, so writing or comparing a configuration does not touch
  // the seed. The signing function takes the seed bytes as a separate argument.
  std::string receipt_signing_key_path;
  std::string receipt_key_id;
  std::string receipt_public_key_base64url;
  // Keys are listed by role. The keyring builders take one list at a time, so the caller picks the
  // role, and being listed for one role does not list a key for another.
  std::vector<LocalizeProductServicePublicKey> descriptor_keys;
  std::vector<LocalizeProductServicePublicKey> pipeline_request_keys;
  std::vector<LocalizeProductServicePublicKey> product_request_keys;
  // Request preparation takes the revoked ids as a std::set, so this list is to be copied into one
  // first; a repeated id collapses there.
  std::vector<std::string> revoked_key_ids;
  std::uint64_t minimum_revocation_epoch = 0;
  std::uint64_t max_frame_bytes = 0;
  LocalizeProductServicePins pins;
  // An absent value differs from a present one with empty members, so test for presence before
  // reading. The same holds for the next member.
  std::optional<LocalizeProductServiceUniversalRuntime> universal_runtime;
  std::optional<runtime_acquisition::LocalizeRuntimeAcquisitionConfig> runtime_acquisition;
  friend bool operator==(const LocalizeProductServiceConfig&,
                         const LocalizeProductServiceConfig&) = default;
  static LocalizeProductServiceConfig from_json(const Json& value);
  Json to_json() const;
};

// Returns nothing, so a refusal shows itself just as an exception.
void validate_config_shape(const LocalizeProductServiceConfig& config);

// ---- Request -----------------------------------------------------------------------------------

inline constexpr std::string_view REQUEST_FORMAT = "vellox-localize-product-service-request-v1";

enum class LocalizeProductServiceOperation : std::uint8_t { Probe, Capacity, Generate };
// Returns a view, so the text must outlive the call, as a string literal does. A new enumerator
// needs its own text here.
std::string_view wire_name(LocalizeProductServiceOperation value) noexcept;

// The nested documents travel as base64url text, which keeps their exact bytes for digests and
// signatures. The text is a third longer than the bytes: a 3,000-byte input takes 4,000
// characters, which counts towards the size of the whole request.
struct LocalizeProductServiceContent {
  std::string pipeline_request_base64url;
  std::vector<std::string> descriptor_documents_base64url;
  std::string input_base64url;
  friend bool operator==(const LocalizeProductServiceContent&,
                         const LocalizeProductServiceContent&) = default;
  static LocalizeProductServiceContent from_json(const Json& value);
  Json to_json() const;
};

// The claims describe the content by digest, length and count; the content itself travels beside
// them in the signed request.
struct LocalizeProductServiceRequestClaims {
  std::string format;
  std::uint64_t version = 0;
  // This id is itself one of the claims handed to the deriving function, so an id that is to match
  // a fresh derivation cannot depend on its own value.
  std::string request_id;
  LocalizeProductServiceOperation operation = LocalizeProductServiceOperation::Probe;
  std::string nonce;
  std::string account_subject;
  std::string product_job_id;
  std::string installation_identity_sha256;
  std::string game_id;
  std::string game_build_sha256;
  std::string carrier_id;
  std::string capsule_sha256;
  pipeline::LocalizePlatform platform = pipeline::LocalizePlatform::Pc;
  pipeline::LocalizePipelineKind pipeline = pipeline::LocalizePipelineKind::AudioDub;
  std::string source_language;
  std::string target_language;
  std::string input_sha256;
  std::uint64_t input_bytes = 0;
  std::string pipeline_request_id;
  std::string pipeline_request_sha256;
  std::string descriptor_manifest_sha256;
  std::uint64_t descriptor_count = 0;
  std::string authority_sha256;
  std::string driver_id;
  std::string driver_sha256;
  std::string runtime_profile_sha256;
  std::string sandbox_profile_sha256;
  // Since to_json leaves an absent binding out, claims without one have no trace of the member in
  // their canonical bytes. Writing null instead would change the digest and the signature of such
  // requests.
  std::optional<runtime_acquisition::LocalizeProductRuntimeBinding> runtime_binding;
  std::optional<runtime_acquisition::LocalizeRuntimeAcquisitionBinding> runtime_acquisition;
  std::uint64_t revocation_epoch = 0;
  // Both times are unsigned, so compare them before subtracting: with issued 100 and expires 90,
  // expires minus issued wraps to 18446744073709551606 and looks like a huge lifetime.
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  friend bool operator==(const LocalizeProductServiceRequestClaims&,
                         const LocalizeProductServiceRequestClaims&) = default;
  static LocalizeProductServiceRequestClaims from_json(const Json& value);
  Json to_json() const;  // absent bindings left out
};

struct SignedLocalizeProductServiceRequest {
  std::string algorithm;
  std::string format;
  std::uint64_t version = 0;
  std::string key_id;
  LocalizeProductServiceRequestClaims payload;
  LocalizeProductServiceContent content;
  std::string signature;
  friend bool operator==(const SignedLocalizeProductServiceRequest&,
                         const SignedLocalizeProductServiceRequest&) = default;
  static SignedLocalizeProductServiceRequest from_json(const Json& value);
  Json to_json() const;
  // A signature cannot cover itself, so signer and verifier need this second form of the request.
  // Both must get the same bytes from it, as one differing byte makes verification fail.
  Json unsigned_json() const;  // the UnsignedServiceRequest
};

// The strings own their bytes, so the result does not hang on the caller's input buffer. The
// base64url texts stay in the request beside the decoded forms: a 3,000,000-byte input is held
// once as such and again as 4,000,000 characters.
struct PreparedServiceRequest {
  SignedLocalizeProductServiceRequest request;
  std::string pipeline_request;
  std::vector<std::string> descriptor_documents;
  std::string input;
  std::string request_document_sha256;
};

// Called with each JSON document's bytes before it is parsed; a refusal ends the preparation
// with its code.
using PreparseHook = std::function<std::optional<LocalizeProductServiceError>(std::string_view)>;

// All five parameters are string views, so swapped arguments still compile. Keep to the member
// order of the pins.
bool admitted_compatibility_identity(std::string_view authority_sha256, std::string_view driver_id,
                                     std::string_view driver_sha256,
                                     std::string_view runtime_profile_sha256,
                                     std::string_view sandbox_profile_sha256) noexcept;
std::string derive_localize_product_service_request_id(
    const LocalizeProductServiceRequestClaims& claims);
// Wants the documents themselves, as in PreparedServiceRequest. The base64url list of the content
// has the same C++ type, so passing it by mistake compiles and gives another digest.
std::string derive_localize_product_service_descriptor_manifest(
    const std::vector<std::string>& descriptor_documents);
// The time comes from the caller, so one reading of the clock can serve a whole request. Both last
// arguments are plain 64-bit numbers, and the compiler will not notice if they are swapped.
void validate_request_claims(const LocalizeProductServiceRequestClaims& claims,
                             std::uint64_t minimum_revocation_epoch, std::uint64_t now_unix);
// The default hook is an empty std::function, and calling one throws std::bad_function_call, so it
// has to be tested before use. A hook that returns nullopt lets the preparation go on. The view it
// receives should not be kept after the call.
PreparedServiceRequest prepare_service_request_with_preparse(
    std::string_view bytes, const Keyring& keyring,
    const std::set<std::string, std::less<>>& revoked_key_ids,
    std::uint64_t minimum_revocation_epoch, std::uint64_t now_unix, const PreparseHook& hook = {});

// ---- Responses ---------------------------------------------------------------------------------

inline constexpr std::string_view RESPONSE_FORMAT = "vellox-localize-product-service-response-v1";

enum class LocalizeProductServiceStatus : std::uint8_t {
  Verified,
  Capable,
  Incapable,
  SemanticGenerated,
  Failed,
  Rejected
};
std::string_view wire_name(LocalizeProductServiceStatus value) noexcept;

// The request id and document digest are optional because a request can be refused before either
// is known.
struct LocalizeProductServiceResponse {
  std::string format;
  std::uint64_t version = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> request_document_sha256;
  // Starts as Rejected, so a response whose status was not set reports a refusal and not a
  // success.
  LocalizeProductServiceStatus status = LocalizeProductServiceStatus::Rejected;
  std::uint16_t progress_bps = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> output_base64url;
  std::optional<std::string> pipeline_receipt_base64url;
  std::optional<std::string> service_receipt_base64url;
  Json to_json() const;  // every member; absent ones as null
};

// Needs nothing but the error, so it can be used when the request could not even be parsed.
std::string canonical_error_response(const LocalizeProductServiceError& error);

// ---- Service receipt ---------------------------------------------------------------------------

inline constexpr std::string_view RECEIPT_FORMAT = "vellox-localize-product-service-receipt-v1";

// Repeats most of the request claims, so the receipt can be read without the request at hand. The
// nonce, the descriptor count and the revocation epoch are not carried over.
struct LocalizeProductServiceReceiptClaims {
  std::string format;
  std::uint64_t version = 0;
  std::string receipt_id;
  std::string request_id;
  std::string request_document_sha256;
  LocalizeProductServiceOperation operation = LocalizeProductServiceOperation::Probe;
  LocalizeProductServiceStatus status = LocalizeProductServiceStatus::Failed;
  std::uint16_t progress_bps = 0;
  std::optional<std::string> error_code;
  std::string pipeline_state;
  std::string account_subject;
  std::string product_job_id;
  std::string installation_identity_sha256;
  std::string game_id;
  std::string game_build_sha256;
  std::string carrier_id;
  std::string capsule_sha256;
  pipeline::LocalizePlatform platform = pipeline::LocalizePlatform::Pc;
  pipeline::LocalizePipelineKind pipeline = pipeline::LocalizePipelineKind::AudioDub;
  std::string source_language;
  std::string target_language;
  std::string input_sha256;
  std::uint64_t input_bytes = 0;
  std::string pipeline_request_id;
  std::string pipeline_request_sha256;
  std::string descriptor_manifest_sha256;
  std::string authority_sha256;
  std::string driver_id;
  std::string driver_sha256;
  std::string runtime_profile_sha256;
  std::string sandbox_profile_sha256;
  std::optional<runtime_acquisition::LocalizeProductRuntimeBinding> runtime_binding;
  std::optional<runtime_acquisition::LocalizeRuntimeAcquisitionBinding> runtime_acquisition;
  std::optional<std::string> acquisition_preparation_receipt_base64url;
  std::optional<std::string> acquisition_terminal_receipt_base64url;
  std::optional<std::string> pipeline_receipt_id;
  // The pipeline receipt is named here by id and digest, while its text travels in the response.
  // The two acquisition receipts above are embedded whole.
  std::optional<std::string> pipeline_receipt_sha256;
  std::optional<std::string> output_sha256;
  // Zero alone does not tell a missing output from an empty one; the presence of output_sha256
  // does.
  std::uint64_t output_bytes = 0;
  // Three states: absent, false and true. Testing the optional itself asks for presence, so an
  // optional that holds false still counts as true in an if; read the value with *capable or
  // compare it.
  std::optional<bool> capable;
  // The plain flags from here on start as false, so a claim that nobody sets is signed as not
  // made. The optional ones start as absent, which is not the same as false.
  bool semantic_translation_authority = false;
  bool installed_en_es_pipeline_proven = false;
  bool installed_en_es_pipeline_callable = false;
  std::optional<bool> installed_pair_proven;
  std::optional<bool> installed_pair_callable;
  std::optional<std::string> detected_source_language;
  bool real_title_proven = false;
  bool product_e2e = false;
  bool universal_translation_implemented = false;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  friend bool operator==(const LocalizeProductServiceReceiptClaims&,
                         const LocalizeProductServiceReceiptClaims&) = default;
  Json to_json() const;
};

// As with the request id, the receipt id is a member of the claims it is derived from, so it
// cannot depend on its own value.
std::string derive_service_receipt_id(const LocalizeProductServiceReceiptClaims& claims);
void validate_receipt_runtime_shape(const LocalizeProductServiceReceiptClaims& claims);
// Takes the claims as const, like the runtime check above, so it can refuse them but not repair
// them. The two are separate calls, and passing one says nothing about the other.
void validate_receipt_state(const LocalizeProductServiceReceiptClaims& claims);
// Gives the canonical signed receipt; `signing_seed` is the 32-byte Ed25519 seed.
std::string sign_localize_product_service_receipt(std::string_view key_id,
                                                  base::ByteView signing_seed,
                                                  LocalizeProductServiceReceiptClaims claims);
// Works from the request claims and not from the service receipt, so it can run before the receipt
// claims are filled in.
void validate_pipeline_receipt_binding(const pipeline::LocalizePipelineReceiptClaims& receipt,
                                       const LocalizeProductServiceRequestClaims& request);

}  // namespace vellox_localize_contracts::product_service
