// The signed localize pipeline documents: the seven vocabularies, the stage bindings and budgets,
// the signed pipeline request, the native generation observation, the signed pipeline receipt and
// its stage receipts; their strict readers and writers; and the canonical parse, identifiers,
// signatures and checks around them. Failures throw LocalizePipelineFailure.
//
// Records read by the common rules: exact member names, no defaults, a nested record may also be
// a positional array of its member values in declaration order, an enumeration a string or a
// one-member object holding null. A whole document (the signed request, the signed receipt) is
// read only as an object: its bytes are hashed, signed and compared, so it has one text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "common-localize/vellox-localize-contracts/src/audio_delivery.hpp"
#include "common-localize/vellox-localize-contracts/src/errors.hpp"

namespace vellox_localize_contracts::pipeline {

using base::Json;

// ---- Vocabularies (index order is the order of the type) ---------------------------------------

enum class LocalizePipelineKind : std::uint8_t { AudioDub, TextLocalization };
enum class LocalizeStageKind : std::uint8_t {
  Separation,
  Asr,
  Translate,
  Tts,
  DurationFit,
  Mix,
  Extract,
  Reinject
};
enum class LocalizeWorkloadClass : std::uint8_t { Asr, Translate, Tts, Separation };
enum class LocalizePlatform : std::uint8_t { Pc, Quest };
enum class LocalizeRequestPurpose : std::uint8_t { ProtocolConformance, ProductSemanticGeneration };
enum class LocalizeDriverAuthority : std::uint8_t {
  ConformanceOnlyDeterministic,
  RealModelInstalled
};
enum class LocalizePipelineOperation : std::uint8_t { Probe, Capacity, Generate };
enum class LocalizePipelineReceiptStatus : std::uint8_t {
  Verified,
  Capable,
  Incapable,
  ProtocolGenerated,
  SemanticGenerated
};

std::string_view wire_name(LocalizePipelineKind value) noexcept;
std::string_view wire_name(LocalizeStageKind value) noexcept;
std::string_view wire_name(LocalizeWorkloadClass value) noexcept;
std::string_view wire_name(LocalizePlatform value) noexcept;
std::string_view wire_name(LocalizeRequestPurpose value) noexcept;
std::string_view wire_name(LocalizeDriverAuthority value) noexcept;
std::string_view wire_name(LocalizePipelineOperation value) noexcept;
std::string_view wire_name(LocalizePipelineReceiptStatus value) noexcept;

// Readers of one value; throw detail::RecordRefused (the document parse reports its schema code).
LocalizePipelineKind read_pipeline_kind(const Json& value);
LocalizeStageKind read_stage_kind(const Json& value);
LocalizeWorkloadClass read_workload_class(const Json& value);
LocalizePlatform read_platform(const Json& value);
LocalizeRequestPurpose read_purpose(const Json& value);
LocalizeDriverAuthority read_driver_authority(const Json& value);
LocalizePipelineOperation read_operation(const Json& value);
LocalizePipelineReceiptStatus read_receipt_status(const Json& value);

// The fixed per-stage-kind table.
LocalizeWorkloadClass workload_class_of(LocalizeStageKind stage) noexcept;
std::string_view media_type_of(LocalizeStageKind stage) noexcept;
// Whether the stage works in the source language (else the target language).
bool works_in_source_language(LocalizeStageKind stage) noexcept;

// ---- Stage bindings and budgets ----------------------------------------------------------------

struct LocalizeStageBudget {
  std::uint64_t max_input_bytes = 0;
  std::uint64_t max_output_bytes = 0;
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_storage_bytes = 0;
  std::uint64_t max_operations = 0;
  std::uint64_t max_duration_millis = 0;
  std::uint64_t max_energy_millijoules = 0;
  friend bool operator==(const LocalizeStageBudget&, const LocalizeStageBudget&) = default;
  static LocalizeStageBudget from_json(const Json& value);
  Json to_json() const;
};

struct LocalizePipelineBudget {
  std::uint64_t max_output_bytes = 0;
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_storage_bytes = 0;
  std::uint64_t max_operations = 0;
  std::uint64_t max_duration_millis = 0;
  std::uint64_t max_energy_millijoules = 0;
  friend bool operator==(const LocalizePipelineBudget&, const LocalizePipelineBudget&) = default;
  static LocalizePipelineBudget from_json(const Json& value);
  Json to_json() const;
};

struct LocalizeStageBinding {
  std::uint8_t ordinal = 0;
  LocalizeStageKind stage = LocalizeStageKind::Asr;
  LocalizeWorkloadClass workload_class = LocalizeWorkloadClass::Asr;
  std::string abi_sha256;
  std::string runtime_descriptor_sha256;
  std::string kernel_descriptor_sha256;
  std::string model_descriptor_sha256;
  std::string recipe_descriptor_sha256;
  LocalizeStageBudget budget;
  friend bool operator==(const LocalizeStageBinding&, const LocalizeStageBinding&) = default;
  static LocalizeStageBinding from_json(const Json& value);
  Json to_json() const;
};

std::vector<LocalizeStageBinding> read_stage_bindings(const Json& value);
Json stage_bindings_json(const std::vector<LocalizeStageBinding>& stages);

// ---- Signed pipeline request -------------------------------------------------------------------

inline constexpr std::string_view REQUEST_FORMAT = "vellox-localize-pipeline-request-v1";
inline constexpr std::size_t REQUEST_MAX_BYTES = 1'048'576;

struct LocalizePipelineRequestClaims {
  std::string format;
  std::uint64_t version = 0;
  std::string request_id;
  std::string nonce;
  std::string account_subject;
  std::string game_id;
  std::string game_build_sha256;
  std::string carrier_id;
  LocalizePlatform platform = LocalizePlatform::Pc;
  LocalizeRequestPurpose purpose = LocalizeRequestPurpose::ProtocolConformance;
  std::string driver_id;
  std::string driver_sha256;
  LocalizeDriverAuthority driver_authority = LocalizeDriverAuthority::ConformanceOnlyDeterministic;
  std::optional<std::string> semantic_authority_sha256;
  std::string sandbox_profile_sha256;
  LocalizePipelineKind pipeline = LocalizePipelineKind::AudioDub;
  std::string source_language;
  std::string target_language;
  std::string input_sha256;
  std::uint64_t input_bytes = 0;
  std::string non_target_invariance_sha256;
  std::vector<LocalizeStageBinding> stages;
  LocalizePipelineBudget budget;
  std::uint16_t minimum_coverage_bps = 0;
  std::uint64_t revocation_epoch = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  friend bool operator==(const LocalizePipelineRequestClaims&,
                         const LocalizePipelineRequestClaims&) = default;
  static LocalizePipelineRequestClaims from_json(const Json& value);
  Json to_json() const;  // every member; an absent semantic authority as null
};

struct SignedLocalizePipelineRequest {
  std::string algorithm;
  std::string format;
  std::uint64_t version = 0;
  std::string key_id;
  LocalizePipelineRequestClaims payload;
  std::string signature;
  friend bool operator==(const SignedLocalizePipelineRequest&,
                         const SignedLocalizePipelineRequest&) = default;
  // Object form only (a whole document).
  static SignedLocalizePipelineRequest from_json(const Json& value);
  Json to_json() const;
  Json unsigned_json() const;  // the five members the signature covers
};

// ---- Native generation observation -------------------------------------------------------------

inline constexpr std::string_view TIMING_FORMAT = "vellox-quarn-native-generation-timing-v1";
inline constexpr std::string_view OBSERVATION_FORMAT =
    "vellox-localize-native-generation-observation-v1";

struct LocalizeNativeGenerationStageTiming {
  std::string stage;
  std::uint64_t units = 0;
  std::uint64_t media_duration_millis = 0;
  std::uint64_t text_utf8_bytes = 0;
  std::uint64_t elapsed_nanos = 0;
  friend bool operator==(const LocalizeNativeGenerationStageTiming&,
                         const LocalizeNativeGenerationStageTiming&) = default;
  static LocalizeNativeGenerationStageTiming from_json(const Json& value);
  Json to_json() const;
};

struct LocalizeNativeGenerationTiming {
  std::string format;
  std::uint64_t schema = 0;
  std::uint64_t elapsed_nanos = 0;
  std::uint64_t elapsed_millis = 0;
  std::uint64_t unattributed_nanos = 0;
  std::vector<LocalizeNativeGenerationStageTiming> stages;
  friend bool operator==(const LocalizeNativeGenerationTiming&,
                         const LocalizeNativeGenerationTiming&) = default;
  static LocalizeNativeGenerationTiming from_json(const Json& value);
  Json to_json() const;
};

struct LocalizeNativeGenerationObservation {
  std::string format;
  std::uint64_t version = 0;
  std::string gpu_uuid_sha256;
  std::string kernel_manifest_sha256;
  std::string engine_pack_id;
  std::string model_pack_id;
  std::string semantic_worker_sha256;
  std::string input_sha256;
  LocalizeNativeGenerationTiming timing;
  std::string input_kind;
  std::optional<std::uint64_t> isolation_startup_nanos;  // written only when present
  friend bool operator==(const LocalizeNativeGenerationObservation&,
                         const LocalizeNativeGenerationObservation&) = default;
  static LocalizeNativeGenerationObservation from_json(const Json& value);
  Json to_json() const;
};

// InvalidSchema for a malformed field, InvalidBinding when the total is not the unattributed time
// plus the stage times.
void validate_native_generation_observation(const LocalizeNativeGenerationObservation& value);

// ---- Signed pipeline receipt -------------------------------------------------------------------

inline constexpr std::string_view RECEIPT_FORMAT = "vellox-localize-pipeline-receipt-v1";
inline constexpr std::size_t RECEIPT_MAX_BYTES = 2'097'152;

struct LocalizeStageReceipt {
  std::uint8_t ordinal = 0;
  LocalizeStageKind stage = LocalizeStageKind::Asr;
  LocalizeWorkloadClass workload_class = LocalizeWorkloadClass::Asr;
  std::string descriptor_set_sha256;
  std::string input_sha256;
  std::uint64_t input_bytes = 0;
  std::string output_sha256;
  std::uint64_t output_bytes = 0;
  std::string language;
  std::string codec;
  std::uint64_t duration_millis = 0;
  std::uint16_t coverage_bps = 0;
  std::string quality_evidence_sha256;
  std::string non_target_invariance_sha256;
  std::uint64_t operations = 0;
  std::uint64_t duration_compute_millis = 0;
  std::uint64_t energy_millijoules = 0;
  std::uint64_t peak_memory_bytes = 0;
  std::uint64_t temporary_storage_bytes = 0;
  std::optional<std::string> semantic_evidence_sha256;
  friend bool operator==(const LocalizeStageReceipt&, const LocalizeStageReceipt&) = default;
  static LocalizeStageReceipt from_json(const Json& value);
  Json to_json() const;
};

std::vector<LocalizeStageReceipt> read_stage_receipts(const Json& value);

struct LocalizePipelineReceiptClaims {
  std::string format;
  std::uint64_t version = 0;
  std::string receipt_id;
  LocalizePipelineOperation operation = LocalizePipelineOperation::Probe;
  LocalizePipelineReceiptStatus status = LocalizePipelineReceiptStatus::Verified;
  std::string request_id;
  std::string nonce;
  std::string account_subject;
  std::string game_id;
  std::string game_build_sha256;
  std::string carrier_id;
  LocalizePlatform platform = LocalizePlatform::Pc;
  LocalizeRequestPurpose purpose = LocalizeRequestPurpose::ProtocolConformance;
  LocalizePipelineKind pipeline = LocalizePipelineKind::AudioDub;
  std::string source_language;
  std::string target_language;
  std::string input_sha256;
  std::uint64_t input_bytes = 0;
  std::string non_target_invariance_sha256;
  std::string descriptor_root_sha256;
  std::string driver_id;
  std::string driver_sha256;
  LocalizeDriverAuthority driver_authority = LocalizeDriverAuthority::ConformanceOnlyDeterministic;
  std::optional<std::string> semantic_authority_sha256;
  std::string sandbox_profile_sha256;
  std::string authority_label;
  bool semantic_translation_authority = false;
  bool universal_translation_implemented = false;
  std::string p0_b2_status;
  std::optional<bool> capable;
  std::vector<std::string> blockers;
  std::vector<LocalizeStageReceipt> stages;
  std::optional<std::string> output_sha256;
  std::uint64_t output_bytes = 0;
  std::uint64_t total_operations = 0;
  std::uint64_t total_duration_millis = 0;
  std::uint64_t total_energy_millijoules = 0;
  std::uint64_t total_intermediate_bytes = 0;
  std::uint64_t peak_memory_bytes = 0;
  std::uint64_t peak_temporary_storage_bytes = 0;
  std::optional<LocalizeNativeGenerationObservation> native_generation_observation;
  std::optional<audio_delivery::LocalizeValidatedAudioUnit> validated_audio_unit;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  friend bool operator==(const LocalizePipelineReceiptClaims&,
                         const LocalizePipelineReceiptClaims&) = default;
  static LocalizePipelineReceiptClaims from_json(const Json& value);
  Json to_json() const;
};

struct SignedLocalizePipelineReceipt {
  std::string algorithm;
  std::string format;
  std::uint64_t version = 0;
  std::string key_id;
  LocalizePipelineReceiptClaims payload;
  std::string signature;
  friend bool operator==(const SignedLocalizePipelineReceipt&,
                         const SignedLocalizePipelineReceipt&) = default;
  // Object form only (a whole document).
  static SignedLocalizePipelineReceipt from_json(const Json& value);
  Json to_json() const;
  Json unsigned_json() const;
};

// ---- Canonical documents -----------------------------------------------------------------------

// Canonical bytes of a value: keys in byte order, no white space, one final line feed.
// InvalidSchema for a value without a canonical form (a non-finite float, an integer outside both
// 64-bit ranges).
std::string canonical_value(const Json& value);
template <class T>
std::string canonical_document(const T& document) {
  return canonical_value(document.to_json());
}

// Too large (0 bytes, over `max_bytes`, over the scan's limits), invalid JSON, noncanonical, then
// the typed read (InvalidSchema).
Json parse_canonical_value(std::string_view text, std::size_t max_bytes);
SignedLocalizePipelineRequest parse_canonical_request(std::string_view text);
SignedLocalizePipelineReceipt parse_canonical_receipt(std::string_view text);

// ---- Trust, identifiers, signatures and checks -------------------------------------------------

using Keyring = std::map<std::string, std::array<std::uint8_t, 32>, std::less<>>;

struct LocalizeDriverIdentity {
  std::string driver_id;
  std::string driver_sha256;
  std::string sandbox_profile_sha256;
  std::optional<std::string> semantic_authority_sha256;
  LocalizeDriverAuthority driver_authority = LocalizeDriverAuthority::ConformanceOnlyDeterministic;
  friend bool operator==(const LocalizeDriverIdentity&, const LocalizeDriverIdentity&) = default;
};

// UnapprovedDriver for a malformed identity.
void validate_driver_identity_shape(const LocalizeDriverIdentity& identity);

struct LocalizePipelineTrust {
  Keyring request_keyring;
  std::set<std::string, std::less<>> revoked_key_ids;
  std::uint64_t minimum_revocation_epoch = 0;
  std::vector<LocalizeDriverIdentity> allowed_drivers;
};

std::string derive_localize_pipeline_request_id(const LocalizePipelineRequestClaims& claims);
// InvalidSignature for a signature text that is not exact unpadded base64url of 64 bytes or does
// not verify strictly over the tag, one zero byte and the message.
void verify_signature(base::ByteView public_key, std::string_view tag, std::string_view message,
                      std::string_view signature);
void validate_stage_budgets(const std::vector<LocalizeStageBinding>& stages,
                            const LocalizePipelineBudget& budget);
void validate_stage_dag(LocalizePipelineKind kind, const std::vector<LocalizeStageBinding>& stages);
void validate_dag(const LocalizePipelineRequestClaims& claims);
void validate_request_claims(const LocalizePipelineRequestClaims& claims,
                             std::uint64_t minimum_revocation_epoch, std::uint64_t now_unix);
std::string descriptor_set_sha256(const LocalizeStageBinding& binding);
// Parse and verify a signed request, the first failure in the fixed order winning.
SignedLocalizePipelineRequest parse_request(std::string_view bytes,
                                            const LocalizePipelineTrust& trust,
                                            std::uint64_t now_unix);

std::string derive_receipt_id(const LocalizePipelineReceiptClaims& claims);
void validate_receipt_shape(const LocalizePipelineReceiptClaims& claims);
// Sets `receipt_id`, checks the shape, signs; gives the canonical signed receipt. `signing_seed`
// is the 32-byte Ed25519 seed.
std::string sign_localize_pipeline_receipt(std::string_view key_id, base::ByteView signing_seed,
                                           LocalizePipelineReceiptClaims claims);
SignedLocalizePipelineReceipt verify_localize_pipeline_receipt(std::string_view bytes,
                                                               const Keyring& keyring,
                                                               std::string_view request_id,
                                                               std::uint64_t now_unix);

// A relative path of 1 to 512 bytes, no "\" or control character, components of 1 to 128 bytes
// that are neither "." nor "..".
bool safe_relative_path(std::string_view path) noexcept;

}  // namespace vellox_localize_contracts::pipeline
