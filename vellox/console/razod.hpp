// The documents the service exchanges with the local razod agent over its loopback control API,
// declared as validated models, with the limits, shared field types and error family of agent
// calls.
//
// Requests are built through these models, so a request that breaks its contract is never sent;
// every reply is validated with the model of the operation that asked for it, and a reply that
// fails is the agent's protocol failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/errors.hpp"

namespace vellox::console::razod {

// Protocol number of the loopback IPC between the service and the agent.
inline constexpr std::int64_t RAZOD_LOCAL_IPC_PROTOCOL = 2;
inline constexpr std::uint64_t MAX_AGENT_RESPONSE_BYTES = 1048576;
inline constexpr std::uint64_t MAX_REQUESTER_PROFILE_RESPONSE_BYTES = 262144;
inline constexpr std::string_view COMMON_REQUESTER_PATH = "/razod/v2/compute/requester";
inline constexpr std::uint64_t MAX_K2K_OBJECT_BYTES = 67108864;
// Matched against the whole string.
inline constexpr std::string_view SESSION_TOKEN = "[0-9a-f]{64}";
inline constexpr std::string_view IDEMPOTENCY_KEY = "[A-Za-z0-9][A-Za-z0-9._:-]{0,199}";

// Every failure of an agent call; raised itself for an answer with an unexpected HTTP status.
class RazodAgentError : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};
// The agent cannot be reached or reports itself unavailable.
class RazodAgentUnavailableError : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};
// The agent's reply breaks the contract; nothing of it is used.
class RazodAgentProtocolError : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};
// The agent refused the session or member session, or none is configured.
class RazodAgentAuthorizationError : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};
// A resource-preferences update expected a generation that is no longer current.
class CommonResourcePreferencesConflict : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};

namespace detail {

inline constexpr std::string_view REQUESTER_UUID_PATTERN =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
inline constexpr std::string_view REQUESTER_SHA_PATTERN = "^[0-9a-f]{64}$";
inline constexpr std::string_view REQUESTER_MEDIA_PATTERN =
    "^[a-z0-9][a-z0-9.+-]{0,63}/[a-z0-9][a-z0-9.+-]{0,63}$";
inline constexpr std::int64_t REQUESTER_CHUNK_BYTES = 393216;
inline constexpr std::int64_t REQUESTER_OBJECT_BYTES = 67108848;

// The two document bases, both strict: the first drops keys a model does not declare, the
// second rejects each of them.
base::model::Model contract_model(std::string name);
base::model::Model private_contract_model(std::string name);

// String fields of the requester documents.
base::model::Field requester_uuid();
base::model::Field requester_sha();
base::model::Field requester_media();

// True when `value` holds a NaN or an infinity anywhere. The reader takes them from bare tokens
// that no canonical form holds, so a document holding one is not in canonical form.
bool holds_nonfinite(const base::Json& value);

}  // namespace detail

// A relative repository file path with no empty, "." or ".." segment, no backslash or NUL, at
// most 512 code points. Never fails.
bool is_safe_repository_path(std::string_view value) noexcept;

// Decodes unpadded base64url text accepted only in its canonical form and holding at most
// `maximum` bytes. Throws base::model::RuleError ("requester chunk encoding is invalid" or
// "requester chunk encoding is noncanonical", or the decoder's own message).
std::string decode_requester_chunk(std::string_view value, std::int64_t maximum);

// The JSON object whose canonical form is exactly `document` and whose SHA-256 is `digest`.
// Throws base::model::RuleError ("requester document hash or size differs", "requester document
// is noncanonical", or the JSON reader's own message).
base::Json parse_requester_document(std::string_view document, std::string_view digest);

// The execution-profile query, the runner it names and the agent's answer.
const base::model::Model& common_requester_profile_query();
const base::model::Model& common_requester_profile_runner();
const base::model::Model& common_requester_inference_profile();

// The sealed-input exchange: the requester's proposal and its parts, one plaintext input as
// declared, and the agent's sealed spec (the proposal's fields, then the encrypted-input
// manifest, the device key fingerprint and the transport key).
const base::model::Model& common_requester_limits();
const base::model::Model& common_requester_output_contract();
const base::model::Model& common_requester_proposal();
const base::model::Model& common_requester_input_declaration();
const base::model::Model& common_requester_encrypted_input();
const base::model::Model& common_requester_input_manifest();
const base::model::Model& common_requester_transport();
const base::model::Model& common_requester_sealed_spec();

// SHA-256 of the canonical form of {"domain": "vellox-common-compute-input-root-v1", "objects":
// `objects`}: the root a manifest of these encrypted-input entries must carry.
std::string requester_input_manifest_root(const base::JsonArray& objects);

}  // namespace vellox::console::razod
