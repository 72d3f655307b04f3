// What only the planner module's own files and tests share: the strict readers, the canonical
// planner JSON writer, the lease checks and the key sets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::planning::detail {

inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

using Fields = std::span<const std::string_view>;

inline constexpr std::string_view ENVELOPE_FIELDS[] = {"format", "schema", "key_id", "payload",
                                                       "signature"};

// True when `object` has exactly these member names.
bool has_exact_fields(const base::JsonObject& object, Fields fields);

// Whole match of "^[A-Za-z0-9_-]{16,64}$".
bool is_opaque_id(std::string_view value);
bool is_opaque_id(const base::Json* value);
bool is_installation_id(std::string_view value);
bool is_profile(const base::Json* value);
// A text of at most 128 characters.
bool is_key_id(const base::Json* value);
bool is_profile(std::string_view value);

// Integers (never booleans) within 1 (or 0) to 2^53-1.
bool is_positive_safe_int(const base::Json* value);
bool is_nonnegative_safe_int(const base::Json* value);
// An integer (never a boolean) within [low, high].
bool is_int_in(const base::Json* value, std::int64_t low, std::int64_t high);
bool is_string_equal(const base::Json* value, std::string_view expected);
bool is_int_equal(const base::Json* value, std::int64_t expected);

// One JSON object read strictly: UTF-8, a repeated member name at any depth refused. Messages:
// label + " is not valid JSON", " repeats a field", " must be an object".
base::JsonObject parse_json_object(base::ByteView encoded, std::string_view label);

// Unpadded URL-safe base64 of 1 to MAX_PLAN_BYTES characters; label + " encoding is invalid".
base::Bytes decode_base64url(const base::Json* value, std::string_view label);

// "2025-06-01T12:00:00Z" or with a fraction of up to six digits; "plan timestamp is invalid".
Instant parse_timestamp(const base::Json* value);

// The canonical planner JSON: keys sorted by code point, "," and ":", every character below
// U+0020 or from U+007F escaped, no final newline. label + " cannot be canonicalized" for a
// value that has no such form.
std::string canonical_bytes(const base::Json& value, std::string_view label);
std::string canonical_sha256(const base::Json& value, std::string_view label);

// The request body as sent: compact ASCII JSON in member order.
std::string compact_ascii(const base::Json& value);

struct SignedDocument {
  base::Json envelope;  // the object as read
  base::JsonObject claims;
  std::string key_id;
};

// The signed envelope check shared by the transcript and family verifiers.
SignedDocument verify_signed_document(base::ByteView document, std::string_view envelope_format,
                                      std::string_view claims_format, Fields claim_fields,
                                      const std::optional<PlannerKeyTable>& public_keys,
                                      std::int64_t schema = TRANSCRIPT_SCHEMA);

// Loads a key of the table and checks the signature over `payload`; the messages for a key that
// does not load ("planner public key is invalid"), a weak key ("planner public key is too weak")
// and a mismatch (`mismatch`).
void verify_rsa_signature(const std::string& key_text, base::ByteView payload,
                          base::ByteView signature, std::string_view mismatch);

// The key text for `key_id` in the caller's table (when present and not empty) or the built-in
// one; "planner signing key is unknown".
const std::string& lookup_key(const std::optional<PlannerKeyTable>& public_keys,
                              std::string_view key_id);

// The clock, or `now`.
Instant current_instant(std::optional<Instant> now);

// Lease windows: at most `longest`, issued at most a minute ahead, not yet over. label +
// " lease is invalid or expired".
std::pair<Instant, Instant> check_lease(const base::JsonObject& claims, std::optional<Instant> now,
                                        std::string_view label);
std::pair<Instant, Instant> check_family_lease(const base::JsonObject& claims,
                                               std::optional<Instant> now, std::string_view label);

// The discovery's session id and its targets by id, in order.
std::pair<std::string, Ordered<const base::JsonObject*>> validate_discovery(
    const base::Json& discovery);
void validate_measurement(const base::Json& measurement);

// The request id and each target's candidate ids.
std::pair<std::string, Ordered<std::vector<std::string>>> plan_request_candidates(
    const base::Json& request);

ChallengeRecipe parse_challenge_recipe(const base::Json& value,
                                       const base::JsonObject& discovery_target);

// Where the optional record values become JSON (null when absent).
base::Json optional_json(const std::optional<std::int64_t>& value);
base::Json optional_json(const std::optional<std::string>& value);

// A discovery target record as its document object.
base::Json discovery_target_json(const DiscoveryTarget& target);

// The per-opcode parameters a recipe must carry: direct or relation, and the allowed level and
// word size.
bool is_opcode(std::string_view opcode);
bool is_relation_opcode(std::string_view opcode);
bool opcode_parameters_fit(std::string_view opcode, const std::optional<std::int64_t>& level,
                           const std::optional<std::int64_t>& word_bytes);

}  // namespace vellox::planning::detail
