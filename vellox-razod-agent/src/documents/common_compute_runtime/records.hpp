// The ground every common compute document stands on: the runtime's error, the canonical JSON
// form with its exact reader, the digest and encoding primitives, the vocabulary of products,
// workloads and roles, the measurement record, and the recipient, input and grant records with
// their checks and digests. Everything here is a pure function of its arguments: no clock, no
// input or output, no shared state; any thread may call it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox_razod_agent::common_compute_runtime {

// One byte, no payload: the value is the whole report. Its code is its position.
enum class CommonComputeRuntimeError : std::uint8_t {
  InvalidCanonicalJson,
  InvalidAssignment,
  InvalidExecutionSpec,
  InvalidInputManifest,
  InvalidInputRoot,
  InvalidMeasurement,
  InvalidRecipientSet,
  InvalidRunnerIdentity,
  RunnerIdentityConflict,
  RunnerNotInstalled,
  RunnerRevisionMismatch,
  ModelProfileMismatch,
  UnsupportedPlatform,
};
// The value's name ("InvalidRecipientSet"), its only text.
std::string_view debug_name(CommonComputeRuntimeError error) noexcept;

// What the document operations throw; what() is the value's name.
class CommonComputeRuntimeFailure : public std::runtime_error {
 public:
  explicit CommonComputeRuntimeFailure(CommonComputeRuntimeError error);
  CommonComputeRuntimeError code() const noexcept { return code_; }

 private:
  CommonComputeRuntimeError code_;
};
[[noreturn]] void fail(CommonComputeRuntimeError error);

// ---- Canonical JSON ---------------------------------------------------------------------------

// The largest integer the canonical form admits (2^53 - 1).
inline constexpr std::uint64_t MAX_CANONICAL_INTEGER = 9007199254740991;
// Nesting of arrays and objects the reader accepts.
inline constexpr std::size_t MAX_CANONICAL_DEPTH = 127;

// Appends the canonical text of `value` (keys sorted by their UTF-8 bytes, no white space, texts
// escaped as the compact writer does, non-ASCII as itself) without the final line feed. False
// when a number is not an integer from 0 to 2^53 - 1 or a text is not UTF-8; `out` is then
// unchanged.
bool write_value(std::string& out, const base::Json& value);

// The canonical bytes of `value`, one line feed at the end. Throws InvalidCanonicalJson.
std::string canonical_json(const base::Json& value);

// Reads `bytes` (1 to `max_bytes` of them, the last a line feed) as the one JSON value whose
// canonical bytes they are. Every refusal throws InvalidCanonicalJson; the parser's reason is
// dropped.
base::Json parse_canonical_value(std::string_view bytes, std::size_t max_bytes);

// The exact reader for a document type: `T::read` decides the members and value kinds after the
// canonical check. With base::Json it gives the parsed value itself.
template <class T>
T parse_canonical(std::string_view bytes, std::size_t max_bytes) {
  if constexpr (std::is_same_v<T, base::Json>) {
    return parse_canonical_value(bytes, max_bytes);
  } else {
    std::optional<T> document = T::read(parse_canonical_value(bytes, max_bytes));
    if (!document) fail(CommonComputeRuntimeError::InvalidCanonicalJson);
    return std::move(*document);
  }
}

// The reader for a whole document: as parse_canonical, but the value must be an object. A
// document given as the array of its values would be a second text of the same record, with a
// digest and signature of its own, so it is refused (records nested inside keep both forms).
template <class T>
T parse_canonical_document(std::string_view bytes, std::size_t max_bytes) {
  base::Json value = parse_canonical_value(bytes, max_bytes);
  if (!value.is_object()) fail(CommonComputeRuntimeError::InvalidCanonicalJson);
  std::optional<T> document = T::read(value);
  if (!document) fail(CommonComputeRuntimeError::InvalidCanonicalJson);
  return std::move(*document);
}

// ---- Digests, encodings and identifiers -------------------------------------------------------

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(base::ByteView bytes);
std::string sha256_hex(std::string_view text);

// Exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text) noexcept;

// Unpadded base64url text of exactly N bytes that writes back to the same text and is not all
// zero bytes; nothing otherwise. Used with N of 12, 32, 48, 64 and 65.
std::optional<base::Bytes> exact_base64url_bytes(std::string_view text, std::size_t size);
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_base64url(std::string_view text) {
  const std::optional<base::Bytes> bytes = exact_base64url_bytes(text, N);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

// A lower-case UUID of version 1 to 5 and variant 8, 9, a or b, with its four hyphens.
bool valid_uuid(std::string_view text) noexcept;
// type/subtype, each 1 to 64 characters of a-z 0-9 + - . starting with a letter or digit.
bool valid_media_type(std::string_view text) noexcept;
// 1 to 256 characters of letters, digits and + - . : @ _, starting with a letter or digit.
bool valid_binding_token(std::string_view text) noexcept;

// Looks up each of `names` in the object `value`, storing the member (or null) through the pointer
// at the same place in `out`; false when `value` is no object or has a member not named.
bool members_of(const base::Json& value, std::initializer_list<std::string_view> names,
                std::initializer_list<const base::Json**> out);

// A present text, or none for an absent or null member; `ok` is cleared for any other kind.
std::optional<std::string> optional_text(const base::Json* value, bool& ok);

// ---- Vocabulary -------------------------------------------------------------------------------

// Enumerations are held as their rank (their order below); every comparison and sort uses the
// rank, never the wire text.
enum class CommonComputeProduct : std::uint8_t { Ai, Quarn };
enum class CommonComputeWorkload : std::uint8_t {
  QuarnLocalization,
  InferenceAudio,
  InferenceEmbedding,
  InferenceText,
};
enum class CommonComputeInputRole : std::uint8_t {
  ContextMetadata,
  InferenceInput,
  SourceAudioSegment,
  SourceTextSegment,
};
enum class CommonComputeOutputRole : std::uint8_t {
  InferenceOutput,
  LocalizationAudioSegment,
  LocalizationIndex,
  LocalizationNaturalCustody,
  LocalizationTextSegment,
  ResultMetadata,
};
enum class CommonComputeRecipientRole : std::uint8_t { Requester, Verifier };

// The wire texts of an enumeration, indexed by rank.
template <class E>
struct WireValues;
template <>
struct WireValues<CommonComputeProduct> {
  static constexpr std::string_view values[] = {"ai", "quarn"};
};
template <>
struct WireValues<CommonComputeWorkload> {
  static constexpr std::string_view values[] = {"quarn.localization", "inference.audio",
                                                "inference.embedding", "inference.text"};
};
template <>
struct WireValues<CommonComputeInputRole> {
  static constexpr std::string_view values[] = {"context.metadata", "inference.input",
                                                "source.audio.segment", "source.text.segment"};
};
template <>
struct WireValues<CommonComputeOutputRole> {
  static constexpr std::string_view values[] = {
      "inference.output",          "localization.audio.segment",
      "localization.index",        "localization.natural.custody",
      "localization.text.segment", "result.metadata"};
};
template <>
struct WireValues<CommonComputeRecipientRole> {
  static constexpr std::string_view values[] = {"requester", "verifier"};
};

template <class E>
std::string_view wire_value(E value) noexcept {
  return WireValues<E>::values[static_cast<std::size_t>(value)];
}
template <class E>
base::Json wire_json(E value) {
  return base::Json(wire_value(value));
}
// The value whose wire text the JSON string equals byte for byte; nothing for any other text or
// any value that is not a string.
template <class E>
std::optional<E> read_wire_value(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = value.as_string_view();
  std::size_t rank = 0;
  for (const std::string_view candidate : WireValues<E>::values) {
    if (candidate == text) return static_cast<E>(rank);
    ++rank;
  }
  return std::nullopt;
}

// Sorted by rank with each value once.
template <class E>
std::vector<E> value_set(std::vector<E> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}
// Every value of higher rank than the one before it: no repeats, no disorder.
template <class E>
bool strictly_increasing(std::span<const E> values) noexcept {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[i - 1] < values[i])) return false;
  }
  return true;
}

CommonComputeProduct product_of(CommonComputeWorkload workload) noexcept;
// The workload's wire value followed by ".v1".
std::string_view runner_id(CommonComputeWorkload workload) noexcept;
bool input_role_admitted(CommonComputeProduct product, CommonComputeInputRole role) noexcept;
bool output_role_admitted(CommonComputeProduct product, CommonComputeOutputRole role) noexcept;
// One string per workload, in the list's order.
base::Json workloads_json(std::span<const CommonComputeWorkload> workloads);

// The accepted amount of one job's work.
struct CommonComputeMeasurement {
  std::uint64_t input_units = 0;
  std::uint64_t media_duration_ms = 0;
  std::uint64_t output_units = 0;
  std::uint64_t source_bytes = 0;

  static std::optional<CommonComputeMeasurement> read(const base::Json& value);
  base::Json to_json() const;
  // Within its bounds (10^12 units, 30 days, 2^44 bytes) and not all zero.
  bool admissible() const noexcept;
  friend bool operator==(const CommonComputeMeasurement&,
                         const CommonComputeMeasurement&) = default;
};

// ---- Shared records ---------------------------------------------------------------------------
//
// Every record reads from an object with exactly its keys (optional ones absent or null) or from
// an array of all its values in declaration order. Reading checks shape only; the checks below
// and the document parsers decide the values.

struct CommonComputeProviderIdentity {
  std::string account_ref;
  std::string device_key_fingerprint;
  std::string transport_key_fingerprint;

  static std::optional<CommonComputeProviderIdentity> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const CommonComputeProviderIdentity&,
                         const CommonComputeProviderIdentity&) = default;
};

struct CommonComputeRecipient {
  std::string account_ref;
  std::string device_key_fingerprint;
  CommonComputeRecipientRole role = CommonComputeRecipientRole::Requester;
  std::string transport_key_fingerprint;
  std::string transport_public_key;  // unpadded base64url of the X25519 key

  static std::optional<CommonComputeRecipient> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const CommonComputeRecipient&, const CommonComputeRecipient&) = default;
};

struct CommonComputeEncryptedInput {
  std::string cipher;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string media_type;
  std::string nonce;
  std::string object_id;
  std::uint64_t plaintext_bytes = 0;
  CommonComputeInputRole role = CommonComputeInputRole::ContextMetadata;

  static std::optional<CommonComputeEncryptedInput> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const CommonComputeEncryptedInput&,
                         const CommonComputeEncryptedInput&) = default;
};

struct CommonComputeInputReadGrant {
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string grant_document;
  std::string grant_sha256;
  std::string object_id;

  static std::optional<CommonComputeInputReadGrant> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const CommonComputeInputReadGrant&,
                         const CommonComputeInputReadGrant&) = default;
};

struct OutputKeyEnvelopeContext {
  std::string execution_spec_sha256;
  std::string format;
  std::string input_root_sha256;
  std::string job_id;
  std::uint64_t lease_generation = 0;
  std::string lease_id;
  std::string output_contract_sha256;
  CommonComputeProviderIdentity provider;
  std::string recipient_set_sha256;
  std::vector<CommonComputeRecipient> recipients;
  std::uint64_t schema_version = 0;

  static std::optional<OutputKeyEnvelopeContext> read(const base::Json& value);
  base::Json to_json() const;
  friend bool operator==(const OutputKeyEnvelopeContext&,
                         const OutputKeyEnvelopeContext&) = default;
};

// Well formed: three digest texts, a 32-byte key in exact base64url whose digest is the
// transport fingerprint. The role is not looked at.
bool recipient_valid(const CommonComputeRecipient& recipient);

// The digest that binds provider, requester and verifier of one lease. Throws
// InvalidRecipientSet for a bad job or lease id, a generation of 0 or a provider text that is not
// a digest, and InvalidCanonicalJson for a generation the canonical form cannot carry.
std::string recipient_set_sha256(std::string_view job_id, std::string_view lease_id,
                                 std::uint64_t lease_generation,
                                 const CommonComputeProviderIdentity& provider,
                                 const CommonComputeRecipient& requester,
                                 const CommonComputeRecipient& verifier);

// ---- Input set --------------------------------------------------------------------------------

inline constexpr std::size_t MAX_INPUT_OBJECTS = 4096;
inline constexpr std::uint64_t MAX_INPUT_PLAINTEXT_BYTES = 67108848;  // a 64 MiB stored object
inline constexpr std::uint64_t MAX_INPUT_SET_BYTES = 274877906944;    // 256 GiB

// 1 to 4096 inputs of admitted roles and exact forms, ascending object ids, no nonce twice, both
// byte totals at most 256 GiB. Throws InvalidInputManifest.
void validate_inputs(CommonComputeProduct product,
                     std::span<const CommonComputeEncryptedInput> inputs);

// The digest of the whole input set, in list order. Throws InvalidCanonicalJson when a size is
// beyond what the canonical form carries.
std::string input_root(std::span<const CommonComputeEncryptedInput> inputs);

}  // namespace vellox_razod_agent::common_compute_runtime
