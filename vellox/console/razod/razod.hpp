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
#include "vellox/archive/agent_errors.hpp"
#include "vellox/archive/common_contract.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::console::razod {

// Protocol number of the loopback IPC between the service and the agent.
inline constexpr std::int64_t RAZOD_LOCAL_IPC_PROTOCOL = common_contract::COMMON_AGENT_IPC_PROTOCOL;
inline constexpr std::uint64_t MAX_AGENT_RESPONSE_BYTES = 1048576;
inline constexpr std::uint64_t MAX_REQUESTER_PROFILE_RESPONSE_BYTES = 262144;
inline constexpr std::string_view COMMON_REQUESTER_PATH = "/razod/v2/compute/requester";
inline constexpr std::uint64_t MAX_K2K_OBJECT_BYTES = 67108864;
// Matched against the whole string.
inline constexpr std::string_view SESSION_TOKEN = "[0-9a-f]{64}";
inline constexpr std::string_view IDEMPOTENCY_KEY = "[A-Za-z0-9][A-Za-z0-9._:-]{0,199}";

using agent_errors::RazodAgentAuthorizationError;
using agent_errors::RazodAgentError;
using agent_errors::RazodAgentProtocolError;
using agent_errors::RazodAgentUnavailableError;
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

// ---- Requester commands ----------------------------------------------------------------------
// One step of a requester job, sent as the "command" of the requester request envelope. The
// models whose operation has one value fill it in themselves; the job command is always given
// its operation ("seal", "advance", "cancel" or "result_info").
const base::model::Model& common_requester_begin();
const base::model::Model& common_requester_chunk();
const base::model::Model& common_requester_job_command();
const base::model::Model& common_requester_result_read();
const base::model::Model& common_requester_result_retire();

// A command validated through the union of the five command models.
struct CommonRequesterCommand {
  const base::model::Model* model = nullptr;  // the member that "operation" selected
  base::model::Record record;
  const std::string& operation() const { return record.text("operation"); }
};

// Picks the member by the "operation" of `input` itself (the members' defaults take no part, so
// an input without one is refused), then validates with it. Throws base::model::ValidationError.
CommonRequesterCommand validate_requester_command(const base::Json& input);

// ---- Requester replies -----------------------------------------------------------------------
// Every reply starts with the head "version", "product_namespace", "job_id". The union of the
// four reply models selects nothing by itself: the receiver validates a reply with the model that
// answers the command it sent.
const base::model::Model& common_requester_reply_head();
const base::model::Model& common_requester_input_progress();
const base::model::Model& common_requester_status();
const base::model::Model& common_requester_result_object();
const base::model::Model& common_requester_result_info();
const base::model::Model& common_requester_result_chunk();
const base::model::Model& common_requester_result_retirement();

// The reply model that answers a command of `operation`; std::invalid_argument for a value that
// is not one of the eight operations.
const base::model::Model& requester_reply_model(std::string_view operation);

// ---- Agent status and contribution -----------------------------------------------------------
// Replies that drop keys they do not declare.
const base::model::Model& razod_cache_status();
const base::model::Model& razod_rates();
const base::model::Model& razod_agent_status();
const base::model::Model& razod_contribution();

// ---- Downloads -------------------------------------------------------------------------------
// The pull command and its parts (request), the download record and the list (replies); all drop
// keys they do not declare.
const base::model::Model& razod_pull_selection();
const base::model::Model& razod_pull_source();
const base::model::Model& razod_pull_command();
const base::model::Model& razod_source_accounting();
const base::model::Model& razod_download();
const base::model::Model& razod_download_list();

// ---- Product registration, network status and sessions ---------------------------------------
const base::model::Model& razod_product_registration();
const base::model::Model& razod_product_status();
const base::model::Model& razod_reserve_counters();
const base::model::Model& razod_reserve_status();
const base::model::Model& razod_network_status();
const base::model::Model& razod_member_session_receipt();
const base::model::Model& razod_product_release_receipt();

// ---- Resource preferences and compute product authorization --------------------------------
// The owner's limits on what common compute may use, kept by the agent under a generation, and
// the product's authorization of the agent to compute for it. The authorization's broker path and
// installation id stay out of its printable text.
const base::model::Model& common_resource_limits();
const base::model::Model& common_resource_preferences();
const base::model::Model& common_resource_preferences_update();
const base::model::Model& common_compute_product_authorization();
const base::model::Model& common_compute_product_authorization_receipt();

// ---- Compute provider enrollment -------------------------------------------------------------
// A capture-only enrollment: its receipts never authorize cross-user dispatch, promise jobs or
// enable monetary rewards.
const base::model::Model& compute_provider_enrollment_request();
const base::model::Model& compute_provider_enrollment_transition_request();
const base::model::Model& compute_provider_enrollment_receipt();

// ---- Smart offload previews ------------------------------------------------------------------
// The source class is read and written under the key "class".
const base::model::Model& smart_offload_artifact_facts();
const base::model::Model& smart_offload_source_facts();
const base::model::Model& smart_offload_admission_facts();
const base::model::Model& protected_expansion_preview();
const base::model::Model& smart_offload_preview_request();
const base::model::Model& smart_offload_preview_decision();

// SHA-256 of the canonical form of `decision` without its "decision_digest": the digest a
// decision must carry. `decision` is a JSON object.
std::string smart_offload_decision_digest(const base::Json& decision);
// SHA-256 of the canonical form of `request` as sent (a validated request's record, written with
// every field): the plan id of the decision that answers it.
std::string smart_offload_plan_id(const base::model::Record& request);

// ---- K2K coverage ----------------------------------------------------------------------------
const base::model::Model& k2k_coverage_expectation();
const base::model::Model& k2k_coverage_local_authorization_receipt();
const base::model::Model& k2k_coverage_local_commit_receipt();
const base::model::Model& k2k_coverage_local_abort_receipt();
const base::model::Model& k2k_coverage_restore_commit_receipt();

}  // namespace vellox::console::razod
