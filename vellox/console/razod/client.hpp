// The service's clients of the local razod agent: the one interface every part of the service
// holds, the client that stands in while no agent is connected, and the loopback client that
// talks to the agent's control API on 127.0.0.1.
//
// Documents go in and come out as validated records of the agent contract models; a caller never
// sees raw agent JSON except where an operation says so (the coverage attestation, the inference
// authority, the native inference exchange, the bytes of a rematerialized object).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::model::Record;

namespace detail {
struct AgentExchange;
}  // namespace detail

// The agent's inference authority: the document, its approved digest and the inference request
// version the agent speaks.
inline constexpr std::string_view INFERENCE_AUTHORITY_PATH = "/razod/v2/inference/authority";
inline constexpr std::string_view INFERENCE_AUTHORITY_SHA256_HEADER =
    "X-Vellox-Inference-Authority-Sha256";
inline constexpr std::string_view INFERENCE_REQUEST_VERSION_HEADER =
    "X-Vellox-Inference-Request-Version";

// The 27 operations of the agent client. Agent failures are RazodAgentError and its subclasses; a
// caller's bad argument is std::invalid_argument, raised before anything is sent.
class RazodAgentClient {
 public:
  virtual ~RazodAgentClient() = default;

  virtual Record compute_requester_command(
      const Record& command, std::optional<std::string> execution_spec_sha256 = std::nullopt) = 0;
  virtual Record compute_requester_profile(const Record& query) = 0;
  // The agent's inference authority. The loopback client answers an
  // inference::authority::InferenceAuthorityV1 carrying the agent's request version.
  virtual std::any inference_authority() = 0;
  // Opens one native inference for `call`; the result is its event stream.
  virtual std::any open_native_inference(const std::any& call) = 0;
  virtual Record resource_preferences() = 0;
  virtual Record update_resource_preferences(const Record& update) = 0;
  virtual Record authorize_common_compute() = 0;
  virtual Record status() = 0;
  virtual Record contribution() = 0;
  virtual Record start_authorized_compute_session(const Record& request) = 0;
  virtual Record compute_substitution_status(const std::string& session_id) = 0;
  virtual Record register_compute_provider(const Record& request) = 0;
  virtual Record transition_compute_provider(const Record& request) = 0;
  virtual Record compute_provider_status(const std::string& enrollment_id) = 0;
  virtual Record downloads() = 0;
  // The key is the caller's; there is no default.
  virtual Record start_download(const Record& command, const std::string& idempotency_key) = 0;
  virtual Record cancel_download(const std::string& download_id) = 0;
  virtual Record resume_download(const std::string& download_id) = 0;
  virtual Record discard_download(const std::string& download_id) = 0;
  virtual Record release_product_lease() = 0;
  virtual Record preview_smart_offload(const Record& request) = 0;
  virtual Record get_smart_offload_preview(const std::string& plan_id) = 0;
  virtual Record authorize_k2k_coverage(const base::Json& attestation,
                                        const Record& expectation) = 0;
  virtual Record commit_k2k_coverage(const std::string& attestation_id) = 0;
  virtual Record abort_k2k_coverage(const std::string& attestation_id) = 0;
  // The object's content, exactly as many bytes as the expectation names.
  virtual base::Bytes rematerialize_k2k_coverage(const base::Json& attestation,
                                                 const Record& expectation) = 0;
  virtual Record commit_k2k_rematerialization(const std::string& attestation_id) = 0;
};

// A fresh status document of an absent agent: unavailable, state "unavailable", mode "auto", no
// peer listener, nothing moving, an empty cache. Never fails.
Record unavailable_status();

// Stands in while no agent is connected. It answers at once and touches nothing: `status` and
// `downloads` give the documents of an absent agent (new ones each call), every other operation
// throws RazodAgentUnavailableError with its fixed message before looking at its arguments.
// Stateless, so any thread may call it.
class UnavailableRazodAgentClient final : public RazodAgentClient {
 public:
  Record compute_requester_command(
      const Record& command,
      std::optional<std::string> execution_spec_sha256 = std::nullopt) override;
  Record compute_requester_profile(const Record& query) override;
  std::any inference_authority() override;
  std::any open_native_inference(const std::any& call) override;
  Record resource_preferences() override;
  Record update_resource_preferences(const Record& update) override;
  Record authorize_common_compute() override;
  Record status() override;
  Record contribution() override;
  Record start_authorized_compute_session(const Record& request) override;
  Record compute_substitution_status(const std::string& session_id) override;
  Record register_compute_provider(const Record& request) override;
  Record transition_compute_provider(const Record& request) override;
  Record compute_provider_status(const std::string& enrollment_id) override;
  Record downloads() override;
  Record start_download(const Record& command, const std::string& idempotency_key) override;
  Record cancel_download(const std::string& download_id) override;
  Record resume_download(const std::string& download_id) override;
  Record discard_download(const std::string& download_id) override;
  Record release_product_lease() override;
  Record preview_smart_offload(const Record& request) override;
  Record get_smart_offload_preview(const std::string& plan_id) override;
  Record authorize_k2k_coverage(const base::Json& attestation, const Record& expectation) override;
  Record commit_k2k_coverage(const std::string& attestation_id) override;
  Record abort_k2k_coverage(const std::string& attestation_id) override;
  base::Bytes rematerialize_k2k_coverage(const base::Json& attestation,
                                         const Record& expectation) override;
  Record commit_k2k_rematerialization(const std::string& attestation_id) override;
};

struct LoopbackOptions {
  double timeout = 5.0;  // seconds; bounds connecting and every send and receive of an exchange
  bool native_requester_only = false;
};

// One request through the loopback client's request core; every member has the default the
// per-route operations rely on. At most one reply kind may be set.
struct AgentRequest {
  std::optional<base::Json> body = std::nullopt;  // a JSON object sent as canonical JSON
  std::optional<std::string> idempotency_key = std::nullopt;
  bool include_member_session = true;
  bool canonical_response = false;
  bool inference_authority_response = false;
  bool requester_profile_response = false;
  bool requester_command_response = false;
  bool native_inference_control_response = false;
};

// What the contribution reader answers: true or false, a snapshot object
// {"contribution_enabled", "availability"}, or null. It may throw; a failure counts as off.
using ContributionReader = std::function<base::Json()>;

// The client of the agent's control API on 127.0.0.1. Every exchange runs on a fresh connection
// under one re-entrant lock per client, so one exchange is in flight at a time; nothing is cached
// between exchanges and nothing is retried. Thread-safe.
class LoopbackRazodAgentClient final : public RazodAgentClient {
 public:
  // `endpoint` must be an explicit "http://127.0.0.1:<port>" origin (an empty path or "/"),
  // `session_token` 64 lowercase hex digits and the time-out above zero; otherwise
  // std::invalid_argument. Connects to nothing.
  LoopbackRazodAgentClient(const std::string& endpoint, std::string session_token,
                           LoopbackOptions options = {});

  bool native_requester_only() const noexcept { return native_requester_only_; }
  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::string& base_path() const noexcept { return base_path_; }
  const std::string& session_token() const noexcept { return session_token_; }
  double timeout() const noexcept { return timeout_; }
  // Serialises exchanges and guards the product state below; re-entrant, so a holder may make
  // requests.
  std::recursive_mutex& request_lock() const noexcept { return request_lock_; }

  // Product state; read these under request_lock().
  const std::optional<Record>& product_registration() const noexcept {
    return product_registration_;
  }
  const std::optional<std::string>& member_session() const noexcept { return member_session_; }
  const std::optional<base::Json>& content_binding() const noexcept { return content_binding_; }
  const std::optional<Record>& common_compute_authorization() const noexcept {
    return common_compute_authorization_;
  }

  // Installs the product this service registered, its member session and content binding, and
  // drops any common-compute authorization and contribution reader. Sends nothing.
  void configure_product_registration(const Record& registration, const std::string& member_session,
                                      std::optional<base::Json> content_binding = std::nullopt);

  // Installs the common-compute authorization; it must name the registered product
  // (std::invalid_argument otherwise). Sends nothing.
  void configure_common_compute_authorization(const Record& authorization);
  // Installs the reader consulted at every authorization send; an empty function is refused.
  void configure_common_compute_contribution_reader(ContributionReader reader);
  // The authorization document to send now (the caller holds request_lock()).
  base::Json current_compute_authorization();

  // The agent's network status.
  Record network();
  // Registers or renews the product lease; returns the network status of the receipt.
  Record renew_product_lease();

  // One JSON exchange with the agent: `path` under base_path(), the session, product and
  // member-session headers, the reply bounded, its status mapped to the RazodAgentError family
  // and its body read as JSON (and held to canonical form when asked). Returns the parsed reply.
  // The inference authority kind is refused here ("invalid inference authority request").
  base::Json request(std::string_view method, std::string_view path, AgentRequest options = {});

  // The bytes of a rematerialized K2K object: one POST of `body` whose reply must be exactly
  // `expected_bytes` (1 to MAX_K2K_OBJECT_BYTES) of the object media type. Holds the lock only to
  // read the product state, so the transfer runs beside the client's other exchanges.
  base::Bytes request_k2k_object(const base::Json& body, std::int64_t expected_bytes);

  // `payload` validated strictly into `model`; a failure is RazodAgentProtocolError "Zirad Arado
  // returned an invalid protocol document" with the validation failure nested as its cause.
  static Record validate(const base::model::Model& model, const base::Json& payload);

  Record compute_requester_command(
      const Record& command,
      std::optional<std::string> execution_spec_sha256 = std::nullopt) override;
  Record compute_requester_profile(const Record& query) override;
  std::any inference_authority() override;
  std::any open_native_inference(const std::any& call) override;
  Record resource_preferences() override;
  Record update_resource_preferences(const Record& update) override;
  Record authorize_common_compute() override;
  Record status() override;
  Record contribution() override;
  Record start_authorized_compute_session(const Record& request) override;
  Record compute_substitution_status(const std::string& session_id) override;
  Record register_compute_provider(const Record& request) override;
  Record transition_compute_provider(const Record& request) override;
  Record compute_provider_status(const std::string& enrollment_id) override;
  Record downloads() override;
  Record start_download(const Record& command, const std::string& idempotency_key) override;
  Record cancel_download(const std::string& download_id) override;
  Record resume_download(const std::string& download_id) override;
  Record discard_download(const std::string& download_id) override;
  Record release_product_lease() override;
  Record preview_smart_offload(const Record& request) override;
  Record get_smart_offload_preview(const std::string& plan_id) override;
  Record authorize_k2k_coverage(const base::Json& attestation, const Record& expectation) override;
  Record commit_k2k_coverage(const std::string& attestation_id) override;
  Record abort_k2k_coverage(const std::string& attestation_id) override;
  base::Bytes rematerialize_k2k_coverage(const base::Json& attestation,
                                         const Record& expectation) override;
  Record commit_k2k_rematerialization(const std::string& attestation_id) override;

 private:
  // The request core up to the status mapping: the reply kind's checks and bound, the headers,
  // the exchange, and a status outside 2xx mapped to its error. `typed_authority` admits the
  // inference authority kind, whose reply only inference_authority() reads.
  detail::AgentExchange send(std::string_view method, std::string_view path, AgentRequest& options,
                             bool typed_authority);

  bool native_requester_only_;
  std::string host_;
  std::uint16_t port_;
  std::string base_path_;
  std::string session_token_;
  double timeout_;
  std::optional<Record> product_registration_;
  std::optional<std::string> member_session_;
  std::optional<base::Json> content_binding_;
  std::optional<Record> common_compute_authorization_;
  ContributionReader common_compute_contribution_reader_;
  mutable std::recursive_mutex request_lock_;
};

}  // namespace vellox::console::razod
