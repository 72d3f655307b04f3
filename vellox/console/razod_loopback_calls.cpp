// The loopback client's per-route operations: each builds its request document, sends it through
// the request core and holds the validated reply against what was asked.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "base/model.hpp"
#include "base/text.hpp"
#include "vellox/console/razod.hpp"
#include "vellox/console/razod_client.hpp"
#include "vellox/console/razod_loopback_internal.hpp"
#include "vellox/format.hpp"
#include "vellox/mutual_compute.hpp"

namespace vellox::console::razod {
namespace {

constexpr const char* REQUESTER_REQUEST_FORMAT = "vellox-common-compute-requester-request";

// Gives a command the outer form that the requester route is sent: format, version 1 and the
// command nested under its own key. It takes the command by value so that a caller can move it in.
base::Json requester_envelope(base::Json command) {
  return base::Json(base::JsonObject{
      {"format", REQUESTER_REQUEST_FORMAT}, {"version", 1}, {"command", std::move(command)}});
}

}  // namespace

namespace detail {

// The tests run left to right, so the registration is read only when present. Callers pass the
// client's own members and hold request_lock_ while doing so, which keeps the values steady until
// their request is sent.
void require_ai_registration(const std::optional<Record>& registration,
                             const std::optional<std::string>& member_session) {
  if (!registration || registration->text("product") != "ai" || !member_session) {
    throw RazodAgentProtocolError("AI Razod product registration is unavailable");
  }
}

}  // namespace detail

// The query is validated again before the lock is taken, so a bad one surfaces as a validation
// error without a request. The lock is then held through the exchange, and calls that share it
// wait.
Record LoopbackRazodAgentClient::compute_requester_profile(const Record& query) {
  const Record fresh = common_requester_profile_query().validate(query.raw());
  std::lock_guard lock(request_lock_);
  // Stricter than require_ai_registration: the session must also be 64 hex characters, and failure
  // is an authorization error instead of a protocol error.
  if (!product_registration_ || product_registration_->text("product") != "ai" ||
      !member_session_ || !detail::full_match_hex(*member_session_, 64)) {
    throw RazodAgentAuthorizationError("AI Common member session is unavailable");
  }
  base::JsonObject command{{"operation", "inference_execution_profile"}};
  // The query's members are placed beside "operation", not nested below it. An equal key would
  // replace the earlier value, so the query model must not declare a member called "operation".
  for (const auto& member : fresh.raw().as_object()) {
    command.insert_or_assign(member.key, member.value);
  }
  Record profile;
  // A validation error from the request or from the profile check becomes a protocol error with
  // the original nested inside. Other exceptions pass through unchanged.
  try {
    const base::Json reply = request("POST", COMMON_REQUESTER_PATH,
                                     {.body = requester_envelope(base::Json(std::move(command))),
                                      .requester_profile_response = true});
    profile = common_requester_inference_profile().validate(reply);
  } catch (const base::model::ValidationError&) {
    std::throw_with_nested(RazodAgentProtocolError("Common requester profile is invalid"));
  }
  // A well-formed profile may still belong to another job, so the reply is compared with the query
  // that was sent. The platform goes by target_platform in the query and platform in the reply.
  if (profile.text("job_id") != fresh.text("job_id") ||
      profile.text("workload_kind") != fresh.text("workload_kind") ||
      profile.text("platform") != fresh.text("target_platform")) {
    throw RazodAgentProtocolError("Common requester profile differs from its query");
  }
  return profile;
}

// The request document is sent as given; the reply is held to the same status model that
// compute_substitution_status uses.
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
  // The id becomes part of the request path, and 64 hex characters leave no room for a slash or a
  // query string. Registration is checked first, so its error wins when both are wrong.
  if (!detail::full_match_hex(session_id, 64)) {
    throw std::invalid_argument("compute substitution session id is invalid");
  }
  return validate(mutual_compute::compute_substitution_status_model(),
                  request("GET", "/razod/v2/community-compute/sessions/" + session_id));
}

// Builds its own exchange instead of calling request, because the answer is raw bytes. The reply
// must pass status, media type and size, in that order, before any bytes are returned.
base::Bytes LoopbackRazodAgentClient::request_k2k_object(const base::Json& body,
                                                         std::int64_t expected_bytes) {
  if (expected_bytes < 1 || static_cast<std::uint64_t>(expected_bytes) > MAX_K2K_OBJECT_BYTES) {
    throw std::invalid_argument("K2K object size is invalid");
  }
  // Copies taken under the lock let the exchange run without it, so a transfer that may last 90
  // seconds or more does not hold up other calls. A later change of session does not affect this
  // request.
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
  // Conversion is lossless after the range check above. With truncation on, an overlong body is
  // cut at the bound, which is still at least one byte more than expected, so it fails the size
  // test instead of passing as complete.
  const std::uint64_t expected = static_cast<std::uint64_t>(expected_bytes);
  // Enough to tell a body one byte too long, and to drain an error answer of ordinary size.
  const std::uint64_t bound = std::max(expected, MAX_AGENT_RESPONSE_BYTES) + 1;
  detail::AgentExchange reply;
  try {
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
  // Status comes first so that an error answer is reported by its code and not as a wrong media
  // type. Gateway codes 502, 503 and 504 map to unavailable, 403 to authorization, and others such
  // as 500 to the general error.
  if (reply.status < 200 || reply.status >= 300) {
    if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
      throw RazodAgentUnavailableError("K2K rematerialization is unavailable");
    }
    if (reply.status == 403) {
      throw RazodAgentAuthorizationError("K2K rematerialization was rejected");
    }
    throw RazodAgentError("Zirad Arado returned HTTP " + std::to_string(reply.status));
  }
  // Only the received key is lowered, so names must be passed in lower case. The first match wins.
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : reply.headers) {
      if (base::ascii_lower(key) == name) return value;
    }
    return std::nullopt;
  };
  // A missing header compares unequal and is rejected too, as is a value with parameters after the
  // type.
  if (header("content-type") != "application/vnd.vellox.k2k-object") {
    throw RazodAgentProtocolError("K2K rematerialization media type is invalid");
  }
  const std::optional<std::string> length = header("content-length");
  // The length header may be absent, but if present it must be the exact decimal text: "010" does
  // not match 10. The body's real size is checked either way.
  if ((length && *length != std::to_string(expected)) || reply.body.size() != expected) {
    throw RazodAgentProtocolError("K2K rematerialization size is invalid");
  }
  return base::Bytes(reply.body.begin(), reply.body.end());
}

}  // namespace vellox::console::razod
