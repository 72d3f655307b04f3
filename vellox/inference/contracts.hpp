// The public contract of local text inference: the contract error, limits and identifier patterns,
// the field checks every inference document reader uses, job states and public error codes, the
// capsule and request records, and the decoding of create-inference request bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vellox::inference::contracts {

// Every contract violation. Deliberately outside the service's VelloxError tree, so handlers of
// input/output or run-time failures do not swallow a bad request.
class InferenceContractError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t MAX_HTTP_BODY_BYTES = 262144;
inline constexpr std::size_t MAX_INPUT_TEXT_BYTES = 196608;
inline constexpr std::size_t MAX_IDEMPOTENCY_KEY_BYTES = 200;
inline constexpr std::size_t MAX_CAPSULE_FILES = 128;
inline constexpr std::size_t MAX_DISPLAY_NAME_BYTES = 256;
inline constexpr std::size_t MAX_PACK_ID_BYTES = 128;
inline constexpr std::size_t MAX_FINGERPRINT_BYTES = 512;

// Whole-text matches of the identifier patterns: "[0-9a-f]{64}", "[0-9a-f]{32}" and
// "[a-z0-9][a-z0-9._-]*".
bool matches_sha256_pattern(std::string_view text) noexcept;
bool matches_job_id_pattern(std::string_view text) noexcept;
bool matches_safe_identifier_pattern(std::string_view text) noexcept;

namespace detail {

// Field checks. Each one starts its message with `name` and returns the value it was given.
const base::JsonObject& object(const base::Json& value, std::string_view name);
void exact_keys(const base::JsonObject& value, std::string_view name,
                const std::set<std::string>& expected);
struct BoundedString {
  std::size_t maximum_bytes;
  bool allow_empty = false;
};
const std::string& bounded_string(const base::Json& value, std::string_view name,
                                  BoundedString bounds);
struct IntegerRange {
  std::int64_t minimum;
  std::int64_t maximum;
};
std::int64_t integer(const base::Json& value, std::string_view name, IntegerRange range);
const std::string& sha256(const base::Json& value, std::string_view name);

// The decoded value of a create-inference body under the strict rules: 1 to MAX_HTTP_BODY_BYTES
// bytes, strict UTF-8, one JSON value, no key repeated in an object (judged as each object
// closes), no NaN/Infinity literals, bounded nesting.
base::Json load_request_json(std::string_view body);

}  // namespace detail

std::string validate_idempotency_key(const base::Json& value);
std::string validate_job_id(const base::Json& value);

// ---- Job states --------------------------------------------------------------------------------

extern const std::set<std::string> INFERENCE_STATES;
extern const std::set<std::string> TERMINAL_STATES;
extern const std::set<std::string> NONTERMINAL_STATES;
extern const std::set<std::string> PUBLIC_ERROR_CODES;

std::string validate_state(const base::Json& value);
// An absent code stays absent; a code beside a "completed" state is refused.
std::optional<std::string> validate_public_error(
    const std::optional<std::string>& value,
    const std::optional<std::string>& terminal_state = std::nullopt);
std::optional<std::string> validate_public_error(
    const base::Json& value, const std::optional<std::string>& terminal_state = std::nullopt);
void validate_transition(std::string_view current, std::string_view target);

// ---- Records -----------------------------------------------------------------------------------

struct TextCapsuleFileV0 {
  std::int64_t ordinal = 0;
  std::int64_t bytes = 0;
  std::string fingerprint;

  static TextCapsuleFileV0 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend auto operator<=>(const TextCapsuleFileV0&, const TextCapsuleFileV0&) = default;
};

struct TextCapsuleV0 {
  std::string capsule_id;
  std::string display_name;
  std::string source_class;
  std::string identity_strength;
  std::vector<TextCapsuleFileV0> files;
  std::string architecture;
  std::string quantization;
  std::int64_t training_context = 0;
  std::optional<std::string> tensor_schema_sha256;
  std::string dialogue_profile;

  static TextCapsuleV0 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend auto operator<=>(const TextCapsuleV0&, const TextCapsuleV0&) = default;
};

struct InferenceIntentV1 {
  std::string surface = "model_lab";
  std::string pack_id;
  std::int64_t pack_version = 0;
  std::string mode;
  std::string trial_profile;

  static InferenceIntentV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  friend auto operator<=>(const InferenceIntentV1&, const InferenceIntentV1&) = default;
};

struct CreateLocalInferenceRequestV1 {
  std::string model_id;
  std::string text;
  InferenceIntentV1 intent;

  static CreateLocalInferenceRequestV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  std::string request_sha256() const;
  friend auto operator<=>(const CreateLocalInferenceRequestV1&,
                          const CreateLocalInferenceRequestV1&) = default;
};

struct CreateTaskInferenceRequestV1 {
  std::string text;
  InferenceIntentV1 intent;
  std::string family;
  std::string language;
  std::optional<std::string> model_id;

  static CreateTaskInferenceRequestV1 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  std::string request_sha256() const;
  friend auto operator<=>(const CreateTaskInferenceRequestV1&,
                          const CreateTaskInferenceRequestV1&) = default;
};

using CreateInferenceRequestV1 =
    std::variant<CreateLocalInferenceRequestV1, CreateTaskInferenceRequestV1>;

// Pack id -> the accepted versions of that pack.
using KnownPackVersions = std::map<std::string, std::set<std::int64_t>, std::less<>>;

void validate_known_pack(const InferenceIntentV1& intent,
                         const KnownPackVersions& known_pack_versions);

// Body -> local request, with its intent checked against the known packs. A task-shaped body is
// refused by the local request's key check.
CreateLocalInferenceRequestV1 parse_create_local_inference_request_body_v1(
    std::string_view body, const KnownPackVersions& known_pack_versions);

// Body -> local or task request: an object with a "task" member is a task request, anything else
// is read as a local request.
CreateInferenceRequestV1 parse_create_inference_request_body_v1(
    std::string_view body, const KnownPackVersions& known_pack_versions);

}  // namespace vellox::inference::contracts
