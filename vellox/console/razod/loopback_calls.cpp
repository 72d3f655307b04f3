// The loopback client's per-route operations: each builds its request document, sends it through
// the request core and holds the validated reply against what was asked.
#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "base/model.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/internal.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/inference/authority.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/network/mutual_compute.hpp"

namespace vellox::console::razod {
namespace {

constexpr const char* REQUESTER_REQUEST_FORMAT = "vellox-common-compute-requester-request";

constexpr const char* DOWNLOADS_PATH = "/razod/v2/downloads";
constexpr const char* ENROLLMENTS_PATH = "/razod/v2/compute-provider/enrollments";
constexpr const char* PREVIEWS_PATH = "/razod/v2/smart-offload/previews";

// Builds the target for the per-download POST routes. The id must be exactly 32 hex digits before
// it is joined in, so it cannot add a path segment or a query string of its own. The control word
// comes from the callers as a literal.
std::string checked_download_path(const std::string& download_id, const char* control) {
  if (!detail::full_match_hex(download_id, 32)) {
    throw std::invalid_argument("Razod download id is invalid");
  }
  return std::string(DOWNLOADS_PATH) + "/" + download_id + "/" + control;
}

// Wraps one value under a caller-chosen key beside the format and version members. With key
// "attestation_id" the body is {"format": ..., "version": 1, "attestation_id": ...}, the shape the
// commit and abort calls send.
base::Json k2k_document(const char* format, const char* key, base::Json value) {
  return base::Json(base::JsonObject{{"format", format}, {"version", 1}, {key, std::move(value)}});
}

// Shared body for authorizing coverage and for rematerializing it: both carry the attestation and
// the expectation it is to be judged by, and differ in the format name alone.
base::Json k2k_request(const char* format, const base::Json& attestation,
                       const Record& expectation) {
  return base::Json(base::JsonObject{{"format", format},
                                     {"version", 1},
                                     {"attestation", attestation},
                                     {"expectation", expectation.raw()}});
}

// The states a status reply may carry after each operation answered with one.
bool accepted_state(std::string_view operation, std::string_view state) {
  // A "begin" may be answered as already "prepared", and compute_requester_command then checks a
  // whole specification instead of upload progress.
  if (operation == "begin") return state == "receiving" || state == "prepared";
  if (operation == "chunk") return state == "receiving";
  if (operation == "seal") return state == "prepared";
  if (operation == "cancel") return state == "cancelled";
  // Stated as an exclusion: a state name not listed here is accepted after "advance", so the reply
  // model is what bounds the set of possible names.
  if (operation == "advance") {
    return state != "receiving" && state != "prepared" && state != "cancelled";
  }
  // Operations whose replies are not status replies end here, so a new status operation must be
  // added to this function as well as to the list in compute_requester_command, or its replies
  // will be refused.
  return false;
}

// Throws std::invalid_argument because compute_requester_command catches that type around its
// reply checks and rethrows it as a nested protocol error. Used outside such a try block, the
// failure would look like a bad caller argument.
void require(bool holds, const char* message) {
  if (!holds) throw std::invalid_argument(message);
}

base::Json requester_envelope(base::Json command) {
  return base::Json(base::JsonObject{
      {"format", REQUESTER_REQUEST_FORMAT}, {"version", 1}, {"command", std::move(command)}});
}

}  // namespace

namespace detail {

// Shared precondition of the AI-only calls. Callers hold request_lock_ while passing the two
// members, so the registration cannot change between this check and the request that follows. It
// asks only that a member session is present, not that it has a particular form.
void require_ai_registration(const std::optional<Record>& registration,
                             const std::optional<std::string>& member_session) {
  if (!registration || registration->text("product") != "ai" || !member_session) {
    throw RazodAgentProtocolError("AI Razod product registration is unavailable");
  }
}

}  // namespace detail

Record LoopbackRazodAgentClient::compute_requester_profile(const Record& query) {
  // The query is validated again before any state is touched, so a malformed one fails without
  // taking the lock or reaching the agent. Everything below uses the validated copy, not the
  // caller's record.
  const Record fresh = common_requester_profile_query().validate(query.raw());
  std::lock_guard lock(request_lock_);
  // Stricter than require_ai_registration: the member session must also be 64 hex digits, and the
  // failure is an authorization error rather than a protocol error.
  if (!product_registration_ || product_registration_->text("product") != "ai" ||
      !member_session_ || !detail::full_match_hex(*member_session_, 64)) {
    throw RazodAgentAuthorizationError("AI Common member session is unavailable");
  }
  // The command is flat: the query's own members are placed next to "operation" instead of under a
  // nested key.
  base::JsonObject command{{"operation", "inference_execution_profile"}};
  for (const auto& member : fresh.raw().as_object()) {
    command.insert_or_assign(member.key, member.value);
  }
  Record profile;
  // Only a model failure is translated here. The validation error stays nested inside the protocol
  // error, so its detail can still be recovered, while other exceptions from the request pass
  // through unchanged.
  try {
    const base::Json reply = request("POST", COMMON_REQUESTER_PATH,
                                     {.body = requester_envelope(base::Json(std::move(command))),
                                      .requester_profile_response = true});
    profile = common_requester_inference_profile().validate(reply);
  } catch (const base::model::ValidationError&) {
    std::throw_with_nested(RazodAgentProtocolError("Common requester profile is invalid"));
  }
  // A well-formed profile may still belong to another job, so the reply is tied back to the query.
  // The names differ on the two sides: the query's "target_platform" is answered by the profile's
  // "platform".
  if (profile.text("job_id") != fresh.text("job_id") ||
      profile.text("workload_kind") != fresh.text("workload_kind") ||
      profile.text("platform") != fresh.text("target_platform")) {
    throw RazodAgentProtocolError("Common requester profile differs from its query");
  }
  return profile;
}

Record LoopbackRazodAgentClient::start_authorized_compute_session(const Record& session_request) {
  std::lock_guard lock(request_lock_);
  detail::require_ai_registration(product_registration_, member_session_);
  return validate(
      mutual_compute::compute_substitution_status_model(),
      request("POST", "/razod/v2/community-compute/sessions", {.body = session_request.raw()}));
}

Record LoopbackRazodAgentClient::compute_substitution_status(const std::string& session_id) {
  std::lock_guard lock(request_lock_);
  detail::require_ai_registration(product_registration_, member_session_);
  // The id becomes the last path segment, so its 64 hex digits are checked before the target is
  // built. The registration check comes first, so without a registration a bad id is reported as a
  // protocol error.
  if (!detail::full_match_hex(session_id, 64)) {
    throw std::invalid_argument("compute substitution session id is invalid");
  }
  return validate(mutual_compute::compute_substitution_status_model(),
                  request("GET", "/razod/v2/community-compute/sessions/" + session_id));
}

namespace {

// The value of a reply header, its repeats joined by ", " as an HTTP reader folds them (so a
// repeated digest is malformed); absent when the reply has none.
std::optional<std::string> reply_header(const detail::AgentExchange& reply, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : reply.headers) {
    if (base::ascii_lower(key) != base::ascii_lower(name)) continue;
    // Two headers with the values "ab" and "cd" yield "ab, cd" in arrival order. Callers compare
    // or parse the whole string, so a repeat cannot be settled by silently picking one of them.
    value = value ? *value + ", " + text : text;
  }
  return value;
}

}  // namespace

// Returns the authority inside std::any, so a caller must cast to exactly the type
// with_request_version returns. The reply passes its checks in order: status, body with its digest
// header, announced request version, then the response head.
std::any LoopbackRazodAgentClient::inference_authority() {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || product_registration_->text("product") != "ai" ||
      !member_session_) {
    throw RazodAgentAuthorizationError("AI member session is unavailable");
  }
  AgentRequest options{.inference_authority_response = true};
  // Uses send instead of request because the raw body and the headers are both needed afterwards:
  // the digest and the request version arrive as headers, outside the JSON.
  const detail::AgentExchange reply = send("GET", INFERENCE_AUTHORITY_PATH, options, true);
  if (reply.status != 200) {
    throw RazodAgentProtocolError("inference authority response is unavailable");
  }
  // Declared empty outside the try block so that it outlives it; past the catch it always holds a
  // value, since that handler throws.
  std::optional<inference::authority::InferenceAuthorityV1> authority;
  try {
    authority = inference::authority::load_inference_authority(
        reply.body, reply_header(reply, INFERENCE_AUTHORITY_SHA256_HEADER));
  } catch (const inference::contracts::InferenceContractError&) {
    std::throw_with_nested(RazodAgentProtocolError("inference authority response is invalid"));
  }
  // The version header is optional. When absent, request_version stays empty and is handed on that
  // way; "1" gives 1 and "2" gives 2. Any other text is refused, including "1, 1", which is what a
  // repeated header folds to.
  const std::optional<std::string> announced =
      reply_header(reply, INFERENCE_REQUEST_VERSION_HEADER);
  std::optional<std::int64_t> request_version;
  if (announced == "1" || announced == "2") {
    request_version = *announced == "1" ? 1 : 2;
  } else if (announced) {
    throw RazodAgentProtocolError("inference request version is invalid");
  }
  // The loader has held the body to its exact canonical bytes; the head is checked here.
  detail::check_canonical_head(reply);
  return authority->with_request_version(request_version);
}

// Registration, transition and status lookup all answer with the same enrollment receipt, so one
// model validates the three replies.
Record LoopbackRazodAgentClient::register_compute_provider(const Record& enrollment) {
  std::lock_guard lock(request_lock_);
  detail::require_ai_registration(product_registration_, member_session_);
  return validate(compute_provider_enrollment_receipt(),
                  request("POST", ENROLLMENTS_PATH, {.body = enrollment.raw()}));
}

Record LoopbackRazodAgentClient::transition_compute_provider(const Record& transition) {
  std::lock_guard lock(request_lock_);
  detail::require_ai_registration(product_registration_, member_session_);
  return validate(
      compute_provider_enrollment_receipt(),
      request("POST", std::string(ENROLLMENTS_PATH) + "/transitions", {.body = transition.raw()}));
}

Record LoopbackRazodAgentClient::compute_provider_status(const std::string& enrollment_id) {
  std::lock_guard lock(request_lock_);
  detail::require_ai_registration(product_registration_, member_session_);
  // The same 64-digit rule as for a session id, needed because the enrollment id is appended to
  // the path.
  if (!detail::full_match_hex(enrollment_id, 64)) {
    throw std::invalid_argument("compute provider enrollment id is invalid");
  }
  return validate(compute_provider_enrollment_receipt(),
                  request("GET", std::string(ENROLLMENTS_PATH) + "/" + enrollment_id));
}

// This call and the next two send nothing that the reply could be matched with, so the reply is
// held to its model alone.
Record LoopbackRazodAgentClient::status() {
  return validate(razod_agent_status(), request("GET", "/razod/v2/status"));
}

Record LoopbackRazodAgentClient::contribution() {
  return validate(razod_contribution(), request("GET", "/razod/v2/contribution"));
}

Record LoopbackRazodAgentClient::downloads() {
  return validate(razod_download_list(), request("GET", DOWNLOADS_PATH));
}

// The caller chooses the idempotency key and it travels beside the body, not inside it. A retry
// meant as the same download has to pass the same key again.
Record LoopbackRazodAgentClient::start_download(const Record& command,
                                                const std::string& idempotency_key) {
  // Fields without a value are left out at every level, as the agent reads them.
  return validate(razod_download(),
                  request("POST", DOWNLOADS_PATH,
                          {.body = command.to_json(), .idempotency_key = idempotency_key}));
}

// Cancel, resume and discard send no body; the id and the action are both in the path, and each is
// answered with a download record.
Record LoopbackRazodAgentClient::cancel_download(const std::string& download_id) {
  return validate(razod_download(), request("POST", checked_download_path(download_id, "cancel")));
}

Record LoopbackRazodAgentClient::resume_download(const std::string& download_id) {
  return validate(razod_download(), request("POST", checked_download_path(download_id, "resume")));
}

Record LoopbackRazodAgentClient::discard_download(const std::string& download_id) {
  return validate(razod_download(), request("POST", checked_download_path(download_id, "discard")));
}

// Unlike the compute calls this is open to whichever product is registered, so the product name is
// read from the registration and used to check both the request and the reply.
Record LoopbackRazodAgentClient::preview_smart_offload(const Record& preview) {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || !member_session_) {
    throw RazodAgentProtocolError("Razod product registration is unavailable");
  }
  const std::string product = product_registration_->text("product");
  const Record artifact = preview.nested("artifact");
  // Checked before sending, so a preview for another product's artifact never leaves the client.
  // It is the caller's mistake, hence std::invalid_argument and not a protocol error.
  if (artifact.text("product") != product) {
    throw std::invalid_argument("Smart Offload request crosses its product namespace");
  }
  // Built once: the bytes sent are the bytes the plan id must name.
  const base::Json document = preview.raw();
  const Record decision = validate(smart_offload_preview_decision(),
                                   request("POST", PREVIEWS_PATH, {.body = document}));
  // Each identifying field must echo the request, and the plan id must equal the SHA-256 of the
  // request's canonical JSON. The client computes that hash itself, so a decision made for a
  // request that differs in one member is refused even when the other fields agree.
  if (decision.text("product") != product ||
      decision.text("artifact_id") != artifact.text("artifact_id") ||
      decision.get("logical_bytes") != artifact.get("logical_bytes") ||
      decision.get("request_id") != preview.get("request_id") ||
      decision.get("source_class") != preview.nested("source").get("class") ||
      decision.text("plan_id") != format::sha256_bytes(format::canonical_json(document))) {
    throw RazodAgentProtocolError("Smart Offload response identity is invalid");
  }
  return decision;
}

Record LoopbackRazodAgentClient::get_smart_offload_preview(const std::string& plan_id) {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || !member_session_) {
    throw RazodAgentProtocolError("Razod product registration is unavailable");
  }
  if (!detail::full_match_hex(plan_id, 64)) {
    throw std::invalid_argument("Smart Offload plan id is invalid");
  }
  const Record decision = validate(smart_offload_preview_decision(),
                                   request("GET", std::string(PREVIEWS_PATH) + "/" + plan_id));
  // The original preview is not at hand here, so only the product and the requested plan id can be
  // compared; the artifact and source checks belong to preview_smart_offload.
  if (decision.text("product") != product_registration_->text("product") ||
      decision.text("plan_id") != plan_id) {
    throw RazodAgentProtocolError("Smart Offload response identity is invalid");
  }
  return decision;
}

Record LoopbackRazodAgentClient::authorize_k2k_coverage(const base::Json& attestation,
                                                        const Record& expectation) {
  std::lock_guard lock(request_lock_);
  detail::require_ai_registration(product_registration_, member_session_);
  const Record receipt =
      validate(k2k_coverage_local_authorization_receipt(),
               request("POST", "/razod/v2/k2k/coverage/authorizations",
                       {.body = k2k_request("vellox-k2k-coverage-local-authorization-request",
                                            attestation, expectation)}));
  // Read after the reply has arrived, so time spent on the request counts against the receipt. The
  // cast drops fractions of a second.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // An expiry that does not convert to a 64-bit integer comes back empty and is refused below. The
  // receipt must also end strictly later than now: with now at 1000, an expiry of 1000 is rejected
  // and 1001 is accepted.
  const std::optional<std::int64_t> expires = receipt.get("expires_unix").to_int64();
  if (receipt.get("asset_id") != expectation.get("asset_id") || !expires || *expires <= now) {
    throw RazodAgentProtocolError("K2K coverage authorization binding is invalid");
  }
  return receipt;
}

Record LoopbackRazodAgentClient::commit_k2k_coverage(const std::string& attestation_id) {
  std::lock_guard lock(request_lock_);
  // A malformed attestation id is reported here together with a missing registration, as one
  // protocol error, whereas abort_k2k_coverage raises std::invalid_argument for a bad id.
  if (!product_registration_ || product_registration_->text("product") != "ai" ||
      !member_session_ || !detail::full_match_hex(attestation_id, 64)) {
    throw RazodAgentProtocolError("AI K2K coverage commitment is invalid");
  }
  const Record receipt =
      validate(k2k_coverage_local_commit_receipt(),
               request("POST", "/razod/v2/k2k/coverage/authorizations/commit",
                       {.body = k2k_document("vellox-k2k-coverage-local-authorization-commit",
                                             "attestation_id", attestation_id)}));
  // The receipt has to name the attestation that was sent; a valid receipt for another one must
  // not be taken as proof of this commit.
  if (receipt.text("attestation_id") != attestation_id) {
    throw RazodAgentProtocolError("K2K coverage commitment binding is invalid");
  }
  return receipt;
}

Record LoopbackRazodAgentClient::abort_k2k_coverage(const std::string& attestation_id) {
  std::lock_guard lock(request_lock_);
  if (!detail::full_match_hex(attestation_id, 64)) {
    throw std::invalid_argument("AI K2K coverage abort is invalid");
  }
  const Record receipt =
      validate(k2k_coverage_local_abort_receipt(),
               request("POST", "/razod/v2/k2k/coverage/authorizations/abort",
                       {.body = k2k_document("vellox-k2k-coverage-local-authorization-abort",
                                             "attestation_id", attestation_id)}));
  // The same binding as for a commit: without it, the caller could believe that one attestation
  // was aborted when the receipt speaks of another.
  if (receipt.text("attestation_id") != attestation_id) {
    throw RazodAgentProtocolError("K2K coverage abort binding is invalid");
  }
  return receipt;
}

// Unlike the neighbouring calls it returns raw object bytes, not a JSON record. The expectation
// serves twice: it is sent in the body, and its "bytes" member fixes the exact size the reply must
// have. The lock is not held here, as request_k2k_object takes it for itself.
base::Bytes LoopbackRazodAgentClient::rematerialize_k2k_coverage(const base::Json& attestation,
                                                                 const Record& expectation) {
  return request_k2k_object(
      k2k_request("vellox-k2k-coverage-rematerialization-request", attestation, expectation),
      expectation.integer("bytes"));
}

Record LoopbackRazodAgentClient::commit_k2k_rematerialization(const std::string& attestation_id) {
  std::lock_guard lock(request_lock_);
  if (!detail::full_match_hex(attestation_id, 64)) {
    throw std::invalid_argument("AI K2K rematerialization commitment is invalid");
  }
  const Record receipt =
      validate(k2k_coverage_restore_commit_receipt(),
               request("POST", "/razod/v2/k2k/coverage/rematerializations/commit",
                       {.body = k2k_document("vellox-k2k-coverage-rematerialization-commit",
                                             "attestation_id", attestation_id)}));
  // Ties the restore receipt to the attestation asked for, as in the coverage commit.
  if (receipt.text("attestation_id") != attestation_id) {
    throw RazodAgentProtocolError("K2K rematerialization binding is invalid");
  }
  return receipt;
}

// Runs one requester operation in three stages: validate the command and its hash argument, send
// it under the lock, then compare the reply with what was sent. Errors from the first stage reach
// the caller as they are; those caught in the later stages come out as a protocol error, which
// keeps a bad command apart from a bad reply.
Record LoopbackRazodAgentClient::compute_requester_command(
    const Record& command, std::optional<std::string> execution_spec_sha256) {
  const CommonRequesterCommand fresh = validate_requester_command(command.raw());
  const std::string& operation = fresh.operation();
  // A reference into fresh, which lives until the function returns; the comparisons below rely on
  // it being the same record that was sent.
  const Record& sent = fresh.record;
  // The expected hash is required for "result_info" and forbidden for the other operations, so a
  // caller who passes one where it would not be checked learns of it at once.
  if (operation == "result_info") {
    if (!execution_spec_sha256 || !detail::full_match_hex(*execution_spec_sha256, 64)) {
      throw std::invalid_argument("result info requires the expected execution specification hash");
    }
  } else if (execution_spec_sha256) {
    throw std::invalid_argument("unexpected execution specification hash");
  }
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || product_registration_->text("product") != "ai" ||
      !member_session_ || !detail::full_match_hex(*member_session_, 64)) {
    throw RazodAgentAuthorizationError("AI Common member session is unavailable");
  }
  try {
    const base::Json reply_json =
        request("POST", COMMON_REQUESTER_PATH,
                {.body = requester_envelope(sent.raw()), .requester_command_response = true});
    // The model is picked by operation, so the fields read below depend on which branch is taken.
    const Record reply = requester_reply_model(operation).validate(reply_json);
    if (operation == "begin" || operation == "chunk" || operation == "seal" ||
        operation == "advance" || operation == "cancel") {
      const std::string& state = reply.text("state");
      require(accepted_state(operation, state), "requester state differs from its operation");
      // While uploads are still open, the reply must list the same object ids with the same
      // plaintext sizes as the command. Maps make the comparison independent of order: a, b
      // declared and b, a reported are equal, but a missing, extra or resized object fails.
      if (operation == "begin" && state == "receiving") {
        std::map<std::string, base::Json> declared, progress;
        for (const base::Json& input : sent.list("inputs")) {
          declared[input.at("object_id").as_string()] = input.at("plaintext_bytes");
        }
        for (const base::Json& entry : reply.list("inputs")) {
          progress[entry.at("object_id").as_string()] = entry.at("plaintext_bytes");
        }
        require(declared == progress, "requester progress declarations differ");
      } else if (operation == "begin") {
        // Past the state check, a "begin" that is not "receiving" is "prepared". The reply then
        // carries the full specification as a document, which is parsed together with its stated
        // SHA-256.
        base::Json document = parse_requester_document(reply.text("execution_spec_document"),
                                                       reply.text("execution_spec_sha256"));
        // Copied before the erase below, which removes the manifest from the document; the copy is
        // still needed for the input comparison.
        const base::Json manifest = document.at("input_manifest");
        // These three members are not part of the proposal the caller sent, so they are taken out
        // first. What remains must equal the sent specification exactly.
        for (const char* key :
             {"requester_transport", "requester_device_key_fingerprint", "input_manifest"}) {
          document.as_object().erase(key);
        }
        require(document == sent.get("specification"), "requester prepared proposal differs");
        using Sealed = std::tuple<base::Json, base::Json, base::Json>;
        // The manifest's objects must match the declared inputs by id, and for each id the role,
        // media type and plaintext size must agree. As above, the maps ignore order.
        std::map<std::string, Sealed> declared, sealed;
        for (const base::Json& input : sent.list("inputs")) {
          declared[input.at("object_id").as_string()] = {input.at("role"), input.at("media_type"),
                                                         input.at("plaintext_bytes")};
        }
        for (const base::Json& object : manifest.at("objects").as_array()) {
          sealed[object.at("object_id").as_string()] = {object.at("role"), object.at("media_type"),
                                                        object.at("plaintext_bytes")};
        }
        require(declared == sealed, "requester prepared inputs differ");
      } else if (operation == "chunk") {
        // Finds the progress entry for the object this chunk belongs to. The pointer refers into
        // the reply record, and stays null if the object is not listed.
        const base::Json* acknowledged = nullptr;
        for (const base::Json& entry : reply.list("inputs")) {
          if (entry.at("object_id") == sent.get("object_id")) {
            acknowledged = &entry;
            break;
          }
        }
        // End position of the chunk in plaintext, taken from the decoded length and not the
        // base64url text. A chunk at offset 4096 that decodes to 1024 bytes ends at 5120.
        const std::int64_t end =
            sent.integer("offset") +
            static_cast<std::int64_t>(
                decode_requester_chunk(sent.text("data_base64url"), detail::REQUESTER_CHUNK_BYTES)
                    .size());
        // More than the end is accepted, so a chunk sent again after later ones still counts as
        // acknowledged. For an end of 5120, 5120 and 6000 pass and 5119 fails. The null test must
        // come first, as the second half dereferences the pointer.
        require(acknowledged != nullptr && acknowledged->at("received_bytes").to_int64() >= end,
                "requester chunk was not acknowledged");
      }
    } else if (operation == "result_info") {
      // The dereference relies on the argument check at the top, which has already refused
      // "result_info" without a hash.
      require(reply.text("execution_spec_sha256") == *execution_spec_sha256,
              "requester result specification differs");
    } else if (operation == "result_read") {
      // The reply must repeat the exact range requested, including its length, so bytes from
      // another object or offset cannot be mistaken for the ones asked for.
      for (const char* key : {"result_manifest_sha256", "object_id", "offset", "length"}) {
        require(reply.get(key) == sent.get(key), "requester result range differs");
      }
    } else if (operation == "result_retire") {
      for (const char* key : {"execution_spec_sha256", "result_manifest_sha256"}) {
        require(reply.get(key) == sent.get(key), "requester retirement binding differs");
      }
    }
    // Applies to every operation, including those without a branch of their own above.
    require(reply.get("job_id") == sent.get("job_id"), "requester reply job differs");
    return reply;
  } catch (const std::invalid_argument&) {
    // The four handlers give the same outer error and keep the cause nested. std::invalid_argument
    // is what require throws, so a failed comparison ends up here too.
    std::throw_with_nested(RazodAgentProtocolError("Common requester reply is invalid"));
  } catch (const base::model::ValidationError&) {
    std::throw_with_nested(RazodAgentProtocolError("Common requester reply is invalid"));
  } catch (const base::model::RuleError&) {
    std::throw_with_nested(RazodAgentProtocolError("Common requester reply is invalid"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(RazodAgentProtocolError("Common requester reply is invalid"));
  }
}

// Fetches one binary object through the exchange directly, with its own headers, size limit and
// status mapping. The result is returned only if its length is exactly expected_bytes.
base::Bytes LoopbackRazodAgentClient::request_k2k_object(const base::Json& body,
                                                         std::int64_t expected_bytes) {
  // The lower bound is tested first, so the cast to unsigned only ever sees a positive number; a
  // negative size would otherwise turn into a huge one.
  if (expected_bytes < 1 || static_cast<std::uint64_t>(expected_bytes) > MAX_K2K_OBJECT_BYTES) {
    throw std::invalid_argument("K2K object size is invalid");
  }
  // The credentials are copied under the lock, which is released at the end of the block. The
  // transfer can be long, and other calls need not wait for it; it goes on with the copies even if
  // the members change meanwhile.
  std::string member_session;
  std::string session_token;
  {
    std::lock_guard lock(request_lock_);
    if (!product_registration_ || product_registration_->text("product") != "ai" ||
        !member_session_) {
      throw RazodAgentProtocolError("AI Razod product registration is unavailable");
    }
    member_session = *member_session_;
    session_token = session_token_;
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(expected_bytes);
  // Enough to tell a body one byte too long, and to drain an error answer of ordinary size.
  const std::uint64_t bound = std::max(expected, MAX_AGENT_RESPONSE_BYTES) + 1;
  detail::AgentExchange reply;
  try {
    // The payload is sent as canonical JSON. The timeout is never below 90 seconds: a client set
    // to 30 waits 90 here, one set to 120 keeps 120. With truncation on, an overlong body is cut
    // at the bound and then fails the size check.
    reply = detail::exchange({.host = host_,
                              .port = port_,
                              .method = "POST",
                              .target = base_path_ + "/razod/v2/k2k/coverage/rematerializations",
                              .headers = {{"Accept", "application/vnd.vellox.k2k-object"},
                                          {"Content-Type", "application/json"},
                                          {"X-Vellox-Member-Session", member_session},
                                          {"X-Vellox-Product", "ai"},
                                          {"X-Vellox-Razod-Session", session_token}},
                              .payload = format::canonical_json(body),
                              .timeout_seconds = std::max(timeout_, 90.0),
                              .max_body_bytes = bound,
                              .truncate_body = true});
  } catch (const detail::AgentBodyTooLarge&) {
    throw RazodAgentProtocolError("K2K rematerialization size is invalid");  // not reached
  }
  // Status comes before the media type and size checks, so an error answer is reported by its
  // meaning and not as a malformed object. Gateway statuses 502, 503 and 504 map to unavailable,
  // 403 to an authorization error, and other non-2xx codes to the general error.
  if (reply.status < 200 || reply.status >= 300) {
    if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
      throw RazodAgentUnavailableError("K2K rematerialization is unavailable");
    }
    if (reply.status == 403) {
      throw RazodAgentAuthorizationError("K2K rematerialization was rejected");
    }
    throw RazodAgentError("Zirad Arado returned HTTP " + std::to_string(reply.status));
  }
  // Returns the first match, without the folding reply_header does. Only the reply's key is
  // lowered, so the name passed in must already be lower case.
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : reply.headers) {
      if (base::ascii_lower(key) == name) return value;
    }
    return std::nullopt;
  };
  // An exact match: a missing header fails, and so does the right type followed by parameters.
  if (header("content-type") != "application/vnd.vellox.k2k-object") {
    throw RazodAgentProtocolError("K2K rematerialization media type is invalid");
  }
  const std::optional<std::string> length = header("content-length");
  // Content-Length may be absent, but when present it must be the plain decimal form of the
  // expected size, so "010" fails for 10. The received byte count is compared in either case.
  if ((length && *length != std::to_string(expected)) || reply.body.size() != expected) {
    throw RazodAgentProtocolError("K2K rematerialization size is invalid");
  }
  return base::Bytes(reply.body.begin(), reply.body.end());
}

}  // namespace vellox::console::razod
