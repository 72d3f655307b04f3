// The owner's shared network agent: the registered products with their leases and member
// sessions, the network snapshot, and the download runtime the control operations forward to.
// Its owner holds one lock around every call; nothing inside is locked separately.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/common_compute_activity/common_compute_activity.hpp"
#include "vellox-razod-agent/src/compute/common_compute_requester_activity/common_compute_requester_activity.hpp"
#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/common_runtime_startup/common_runtime_startup.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"
#include "vellox-razod-agent/src/resources/coverage_relay/coverage_relay.hpp"
#include "vellox-razod-agent/src/runtime/inference_runtime/inference_runtime.hpp"
#include "vellox-razod-agent/src/runtime/ipc/ipc_agent.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/attached_stores.hpp"
#include "vellox-razod-agent/src/stores/compute_provider_enrollment/compute_provider_enrollment.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"
#include "vellox-razod-agent/src/stores/network_reserve_store/network_reserve_store.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"

namespace vellox_razod_agent::network_runtime {

namespace testing {
struct SharedNetworkAgentAccess;
}  // namespace testing

enum class NetworkProductRegistrationError : std::uint8_t {
  State,
  InvalidRegistration,
  InactiveProduct,
  Clock,
  Entropy,
  Unauthorized,
};
enum class NetworkProductReleaseError : std::uint8_t {
  State,
  InvalidRelease,
  InactiveProduct,
  Unauthorized,
};
// "network_product_state", ... and the HTTP status the control API answers.
std::string_view code(NetworkProductRegistrationError error) noexcept;
int http_status(NetworkProductRegistrationError error) noexcept;
std::string_view code(NetworkProductReleaseError error) noexcept;
int http_status(NetworkProductReleaseError error) noexcept;

class RegistrationFailure : public std::runtime_error {
 public:
  explicit RegistrationFailure(NetworkProductRegistrationError error);
  NetworkProductRegistrationError error() const noexcept { return error_; }

 private:
  NetworkProductRegistrationError error_;
};
class ReleaseFailure : public std::runtime_error {
 public:
  explicit ReleaseFailure(NetworkProductReleaseError error);
  NetworkProductReleaseError error() const noexcept { return error_; }

 private:
  NetworkProductReleaseError error_;
};

struct NetworkProductRegistration {
  std::optional<std::uint64_t> adapter_version;
  std::uint64_t app_build = 0;
  std::string app_version;
  std::optional<std::string> audience;
  std::optional<std::string> authority_domain;
  std::string format;
  std::uint64_t lease_seconds = 0;
  std::string platform;
  NetworkProductNamespace product = NetworkProductNamespace::Quarn;
  std::uint64_t version = 0;

  // The owner's own registration: version 1, a lease of 60 seconds.
  static NetworkProductRegistration primary(NetworkProductNamespace product,
                                            std::string app_version, std::uint64_t app_build,
                                            std::string platform);
  // Strict reading: unknown, repeated or missing members and wrong types give nothing. Optional
  // members may be null.
  static std::optional<NetworkProductRegistration> read(const base::Json& value);
  base::Json to_json() const;
  // Throws RegistrationFailure (InactiveProduct for "fennet", else InvalidRegistration).
  void validate() const;
  friend bool operator==(const NetworkProductRegistration&,
                         const NetworkProductRegistration&) = default;
};

// A lease renewal carrying the product's compute authorization.
struct NetworkProductRenewal {
  CommonComputeProductAuthorization authorization;
  std::string format;
  NetworkProductRegistration registration;
  std::uint64_t version = 0;
  static std::optional<NetworkProductRenewal> read(const base::Json& value);
  base::Json to_json() const;
};

struct NetworkProductRelease {
  std::string format;
  NetworkProductNamespace product = NetworkProductNamespace::Quarn;
  std::uint64_t version = 0;
  static std::optional<NetworkProductRelease> read(const base::Json& value);
};

struct NetworkProductStatus {
  std::uint64_t app_build = 0;
  std::string app_version;
  std::string platform;
  NetworkProductNamespace product = NetworkProductNamespace::Quarn;
  base::Json to_json() const;
  friend bool operator==(const NetworkProductStatus&, const NetworkProductStatus&) = default;
};
NetworkProductStatus product_status(const NetworkProductRegistration& registration);

// The "vellox-ai-content-claim" document: a signed content binding with the registration it
// claims the AI namespace for.
struct AiContentClaim {
  base::Json binding;
  std::string format;
  NetworkProductRegistration registration;
  std::uint64_t version = 0;
  // Unknown, repeated or missing members give nothing.
  static std::optional<AiContentClaim> read(const base::Json& value);
  base::Json to_json() const;
};

class ContentClaimFailure : public std::runtime_error {
 public:
  explicit ContentClaimFailure(content_binding::ContentBindingError error);
  content_binding::ContentBindingError error() const noexcept { return error_; }

 private:
  content_binding::ContentBindingError error_;
};

// The AI inference authority of a leased member, none staged yet, or the member refused.
struct InferenceAuthorityLeased {
  std::shared_ptr<const content_binding::VerifiedInferenceAuthority> authority;
  platform_contract::ProductLeaseSnapshot lease;
};
struct InferenceAuthorityAbsent {};
struct InferenceAuthorityDenied {
  std::string reason;  // "unauthorized", or the authority's own reason
};
using InferenceAuthorityWithLease =
    std::variant<InferenceAuthorityLeased, InferenceAuthorityAbsent, InferenceAuthorityDenied>;

// Member sessions: 32 random bytes as 64 lower-case hex digits, kept by the owner as SHA-256.
struct IssuedSession {
  std::string text;
  std::array<std::uint8_t, 32> sha256{};
};
IssuedSession issue_member_session();  // throws RegistrationFailure(Entropy)
bool valid_member_session(std::string_view text) noexcept;

struct RegisteredProduct {
  NetworkProductRegistration registration;
  NetworkProductStatus status;
  std::uint64_t expires_unix = 0;
  bool has_member_session = false;
  std::array<std::uint8_t, 32> member_session_sha256{};
  // The session presented to obtain the current one stays valid until the current one is
  // presented in turn or the lease it came with ends: a lost reply must not lose the product.
  std::optional<std::array<std::uint8_t, 32>> previous_session_sha256;
  std::uint64_t previous_expires_unix = 0;
  // The compute authorization the registration holds, with the random epoch drawn when it was
  // installed (quarn only).
  std::optional<CommonComputeProductAuthorization> authorization;
  std::array<std::uint8_t, 32> authorization_epoch{};
};

// A counter that invalidates what was captured under an earlier count; once it wraps it stays
// invalid until the agent restarts.
struct AuthorizationFence {
  bool valid = true;
  std::uint64_t count = 1;
  void advance() noexcept {
    if (count == UINT64_MAX) valid = false;
    ++count;
  }
};

using common_compute_requester_service::CommonComputeRequesterContext;
using common_compute_requester_service::CommonComputeRequesterError;
using common_compute_resources::CommonComputeResourceOwner;
using platform_contract::CommonAgentStateStore;

// The peer this agent speaks for in quarn's K2K exchanges.
struct QuarnK2kParticipant {
  std::string peer_subject;   // 64 lower-case hex digits
  std::string platform_arch;  // "linux-x64", "macos-arm64" or "windows-x64"
  // The "vellox-quarn-k2k-participant" document.
  base::Json to_json() const;
};

using RequesterContextResult =
    std::variant<CommonComputeRequesterContext, CommonComputeRequesterError>;

// A member's context for one localize session, valid while `ipc_localize_context_permitted`
// keeps answering true.
struct CommonLocalizeContext {
  CommonComputeRequesterContext requester;
  std::string owner_identity;                          // the agent's, at capture
  std::array<std::uint8_t, 32> authorization_epoch{};  // the quarn authorization's, at capture
  std::filesystem::path program_path;                  // the agent's own program
};
using LocalizeContextResult = std::variant<CommonLocalizeContext, CommonComputeRequesterError>;

// The requester directory of a product's installation beside the state root: its parent joined
// with "common-compute-requester-" and the owner digest. None when the root has no parent or the
// owner document cannot be written.
std::optional<std::filesystem::path> requester_root_for(const std::filesystem::path& state_root,
                                                        NetworkProductNamespace product,
                                                        const std::string& installation_id);

class SharedNetworkAgent {
 public:
  // Throws RegistrationFailure (its validation, Clock, Entropy).
  static SharedNetworkAgent new_leased(std::shared_ptr<ipc::IpcAgent> downloads,
                                       const NetworkProductRegistration& primary,
                                       std::uint64_t now);
  // The state machine alone, without a worker.
  static SharedNetworkAgent new_leased(std::unique_ptr<state::Agent> downloads,
                                       const NetworkProductRegistration& primary,
                                       std::uint64_t now);
  // With the network reserve and the content binding authority start-up built; the forms above
  // take the disabled reserve and the unavailable authority.
  static SharedNetworkAgent new_leased_with_content_authority(
      std::shared_ptr<ipc::IpcAgent> downloads, network_reserve_store::NetworkReserveStore reserve,
      const NetworkProductRegistration& primary, std::uint64_t now,
      std::shared_ptr<content_binding::ContentBindingAuthority> content_authority);

  // The receipts are "vellox-razod-member-session" documents; throw RegistrationFailure.
  base::Json register_with_authorization(
      const NetworkProductRegistration& registration,
      const std::optional<CommonComputeProductAuthorization>& authorization,
      std::optional<std::string_view> member_session, std::uint64_t now);
  // POST "/razod/v2/products": a registration without an authorization.
  base::Json register_with_authorization(const NetworkProductRegistration& registration,
                                         std::optional<std::string_view> member_session,
                                         std::uint64_t now) {
    return register_with_authorization(registration, std::nullopt, member_session, now);
  }
  // A lease renewal with the product's compute authorization; throws RegistrationFailure.
  base::Json ipc_renew_product(const NetworkProductRenewal& renewal,
                               std::optional<std::string_view> product,
                               std::optional<std::string_view> member_session, std::uint64_t now);
  // The "vellox-common-compute-product-authorization-receipt"; throws
  // CommonComputeProductFailure.
  base::Json ipc_authorize_common_compute(const CommonComputeProductAuthorization& authorization,
                                          std::optional<std::string_view> product,
                                          std::optional<std::string_view> member_session,
                                          std::uint64_t now);
  // The provider activity of the caller's product; Unauthorized or Unavailable otherwise.
  std::variant<base::Json, common_compute_activity::CommonComputeActivityError>
  ipc_common_compute_provider_activity(std::optional<std::string_view> product,
                                       std::optional<std::string_view> member_session,
                                       std::uint64_t now);
  std::variant<base::Json, common_compute_activity::CommonComputeActivityError>
  ipc_common_compute_requester_activity(std::optional<std::string_view> product,
                                        std::optional<std::string_view> member_session,
                                        std::uint64_t now);
  // POST "/razod/v2/content-bindings": the AI product's entry through its signed binding; throws
  // ContentClaimFailure. `binding_bytes` are the canonical bytes of the claim's binding.
  base::Json claim_ai_content(const AiContentClaim& claim, std::string_view binding_bytes,
                              std::optional<std::string_view> member_session, std::uint64_t now);
  network_reserve_store::NetworkReserveStore& reserve() noexcept { return *reserve_; }

  // ---- The stores' operations: each checks the caller, then the store, then delegates.
  StoreAnswer ipc_get_smart_offload_preview(std::optional<std::string_view> product,
                                            std::optional<std::string_view> member_session,
                                            std::uint64_t now, std::string_view preview_id);
  StoreAnswer ipc_create_smart_offload_preview(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, const smart_offload::SmartOffloadPreviewRequest& request);
  StoreAnswer ipc_record_work_observation(std::optional<std::string_view> product,
                                          std::optional<std::string_view> member_session,
                                          std::uint64_t now, std::string_view body,
                                          std::string_view idempotency_key);
  // The compute substitution store serves the AI product only; anyone else, and an agent
  // without the store, meets its not-found error.
  using SubstitutionAnswer = std::variant<compute_substitution::ComputeSubstitutionStatus,
                                          compute_substitution::ComputeSubstitutionError>;
  SubstitutionAnswer ipc_compute_substitution_status(std::optional<std::string_view> product,
                                                     std::optional<std::string_view> member_session,
                                                     std::uint64_t now,
                                                     std::string_view session_id);
  SubstitutionAnswer ipc_start_authorized_compute_session(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, compute_substitution::AuthorizedComputeSessionRequest request);
  // Enrollments: a product acts only for itself and sees only its own.
  using EnrollmentAnswer =
      std::variant<compute_provider_enrollment::ComputeProviderEnrollmentReceipt,
                   compute_provider_enrollment::ComputeProviderEnrollmentError>;
  EnrollmentAnswer ipc_compute_provider_status(std::optional<std::string_view> product,
                                               std::optional<std::string_view> member_session,
                                               std::uint64_t now, std::string_view enrollment_id);
  EnrollmentAnswer ipc_register_compute_provider(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now,
      const compute_provider_enrollment::ComputeProviderEnrollmentRequest& request);
  EnrollmentAnswer ipc_transition_compute_provider(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now,
      const compute_provider_enrollment::ComputeProviderEnrollmentTransitionRequest& request);

  // ---- The common agent state: the caller's product lease, its authorities, operations and
  // durable mutations, and the user's resource preferences. Each checks the caller, then the
  // store, then delegates; a refusal changes nothing (but the expiry pruning of the preferences).
  StoreAnswer ipc_common_product_lease(std::optional<std::string_view> product,
                                       std::optional<std::string_view> member_session,
                                       std::uint64_t now);
  // Reads the preferences, or applies `update` (already validated by the route).
  StoreAnswer ipc_resource_preferences(
      const std::optional<resource_preferences::CommonResourcePreferencesUpdate>& update,
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now);
  StoreAnswer ipc_prepare_common_mutation(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, const platform_contract::DurableMutationPrepareRequest& request);
  StoreAnswer ipc_transition_common_mutation(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, const platform_contract::DurableMutationTransitionRequest& request);
  StoreAnswer ipc_authorize_common_operation(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, const platform_contract::ProductOperationAuthorizationRequest& request);
  StoreAnswer ipc_revoke_common_authority(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, const platform_contract::ProductAuthorityRevocationRequest& request);

  // ---- Coverage relay: the relay worker's reads and seed admissions, under the agent's lock.
  coverage_relay::RelayResult<std::string> ipc_read_coverage_relay_object(
      const coverage_relay::CoverageRelayObjectRequest& request);
  coverage_relay::RelayResult<coverage_relay::CoverageRelayObjectBytes>
  ipc_read_coverage_relay_object_owned(
      const coverage_relay::CoverageRelayObjectRequest& request,
      std::shared_ptr<const coverage_relay::CoverageRelayAdmission> admission);
  coverage_relay::RelayResult<coverage_relay::CoverageRelayObjectBytes>
  ipc_admit_coverage_relay_seed_owned(
      const coverage_relay::CoverageRelayObjectRequest& request,
      const coverage_relay::CoverageRelaySeedJob& job, std::string_view seed,
      std::shared_ptr<const coverage_relay::CoverageRelayAdmission> admission);
  // The resource owner when the native resource authority is selected; none otherwise.
  coverage_relay::RelayResult<std::optional<CommonComputeResourceOwner>> native_relay_owner();
  coverage_relay::RelayResult<std::string> admit_relay_seed_inner(
      const coverage_relay::CoverageRelayObjectRequest& request,
      const coverage_relay::CoverageRelaySeedJob& job, std::string_view seed,
      const coverage_relay::CoverageRelayAdmission* admission);

  // ---- The AI inference authority of a leased member.
  InferenceAuthorityWithLease ipc_ai_inference_authority_with_lease(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now);

  // ---- Native inference. Failures of the owner context say whether a component is missing
  // (unavailable) or the member is not authorized.
  struct OwnerContextFailure {
    bool unavailable = true;
  };
  std::variant<CommonComputeRequesterContext, OwnerContextFailure>
  ipc_native_inference_owner_context(std::string_view member_session, std::uint64_t now);
  bool ipc_native_inference_owner_context_permitted(const CommonComputeRequesterContext& context,
                                                    std::string_view member_session,
                                                    std::uint64_t now);
  using NativeContextResult = std::variant<inference_runtime::NativeInferenceContext,
                                           inference_runtime::NativeInferenceAdmissionError>;
  // A context without a model plan, for a request without a download.
  NativeContextResult ipc_native_inference_demand_context(std::string_view member_session,
                                                          std::uint64_t now);
  // A context with the verified model plan of a finished download.
  NativeContextResult ipc_native_inference_context(std::string_view download_id,
                                                   std::string_view member_session,
                                                   std::uint64_t now);
  // Re-checks a context; a failed stage writes "native_inference_permission_rejected stage=..."
  // and closes its permission.
  bool ipc_native_inference_permitted(
      const inference_runtime::NativeInferenceContext& context, std::uint64_t now,
      const std::shared_ptr<const content_binding::VerifiedInferenceAuthority>& authority);
  // 1, 2 or none: the request form this agent's native inference takes.
  std::optional<std::uint64_t> ipc_native_inference_request_version();
  // The store for the operations that write to it under the caller's lock.
  CommonAgentStateStore* common_state_store_for_update() noexcept { return state_; }

  // ---- Store wiring: the builders run before the agent is shared and throw RegistrationFailure
  // (State, Entropy); a failed builder attaches nothing and the agent is dropped with the store.

  // Becomes the resource owner of a store start-up opened itself: a fresh owner identity, the
  // recovery of what an earlier owner left, and the owner's own quarn lease recorded in it.
  SharedNetworkAgent with_common_state_store(std::unique_ptr<CommonAgentStateStore> store,
                                             std::uint64_t now) &&;
  // Takes over the store and resource owner the common runtime's start-up already activated.
  SharedNetworkAgent with_common_runtime_startup(
      common_runtime_startup::CommonRuntimeStartup startup) &&;
  // The other builders replace the store they attach, dropping any previous one.
  // The coverage authorizer goes into the restore slot that the coverage operations borrow from.
  SharedNetworkAgent with_coverage_authorizer(
      std::unique_ptr<coverage::LocalCoverageAuthorizer> authorizer) && {
    coverage_slot_ = std::move(authorizer);
    return std::move(*this);
  }
  SharedNetworkAgent with_smart_offload_store(std::unique_ptr<SmartOffloadStore> store) &&;
  SharedNetworkAgent with_work_provenance_store(std::unique_ptr<WorkProvenanceStore> store) &&;
  SharedNetworkAgent with_compute_substitution_store(
      std::unique_ptr<compute_substitution::ComputeSubstitutionStore> store) &&;
  SharedNetworkAgent with_compute_provider_enrollment_store(
      std::unique_ptr<compute_provider_enrollment::ComputeProviderEnrollmentStore> store) &&;
  SharedNetworkAgent with_inference_model_store(std::shared_ptr<model_store::ModelStore> store) &&;
  const std::shared_ptr<model_store::ModelStore>& inference_model_store() const noexcept {
    return inference_model_store_;
  }
  // Throws RegistrationFailure: InvalidRegistration for a malformed subject or architecture, State
  // when another participant is bound (that binding stays).
  void bind_quarn_k2k_participant(std::string_view peer_subject, std::string_view platform_arch);
  const std::optional<QuarnK2kParticipant>& quarn_k2k_participant() const noexcept {
    return participant_;
  }
  // Nothing when no common state is attached; a copy sharing the owner's pool otherwise. Throws
  // RegistrationFailure(State) for a partial or mismatched attachment.
  std::optional<CommonComputeResourceOwner> common_compute_resource_owner();
  const CommonAgentStateStore* common_state_store() const noexcept { return state_; }
  // The download runtime's control custody, checked against the resource owner: present exactly
  // when the owner selects the native authority, and then the owner's. Throws
  // state::AgentFailure(StateCorrupt) on any mismatch, or the download runtime's own error.
  std::optional<repository::ControlCustodyHandle> ipc_control_custody();
  const std::optional<std::string>& owner_identity() const noexcept { return owner_identity_; }

  // ---- Requester contexts
  RequesterContextResult capture_ai_requester_context(std::string_view member_session,
                                                      std::uint64_t now);
  // Re-checks a captured AI context against the live state; the first failed check closes its
  // permission for good.
  bool ai_requester_context_permitted(std::string_view member_session,
                                      const CommonComputeRequesterContext& context,
                                      std::uint64_t now);
  RequesterContextResult ipc_common_compute_requester_context(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now);
  bool ipc_common_compute_requester_context_permitted(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      const CommonComputeRequesterContext& context, std::uint64_t now);
  // Advances both AI fences when the stored "ai" authorization and `next` differ.
  void fence_ai_compute_authorization(const std::optional<CommonComputeProductAuthorization>& next);
  base::Json ipc_release_product(const NetworkProductRelease& release,
                                 std::optional<std::string_view> member_session,
                                 std::uint64_t now);  // throws ReleaseFailure
  void prune_expired(std::uint64_t now);
  bool member_session_authorized(std::optional<std::string_view> product,
                                 std::optional<std::string_view> member_session,
                                 std::uint64_t now) const;
  // The "vellox-razod-network-status" document.
  base::Json snapshot(std::uint64_t now) const;
  bool has_live_product(std::uint64_t now) const;
  // The owner's idle check: when no product is live, registration closes in the same lock hold,
  // so that no product joins an owner that is leaving. Returns whether it closed.
  bool close_if_idle(std::uint64_t now);
  bool closing() const noexcept { return closing_; }
  // The member session the agent issued to itself for a quarn primary registration.
  const std::optional<std::string>& own_member_session() const noexcept { return own_session_; }
  // Downloads reach catalogs only for the AI product whose content binding authority has bound
  // its catalogs; without an authority the gate refuses every caller.
  bool ipc_authorize_content(std::optional<std::string_view> product,
                             std::optional<std::string_view> member_session,
                             std::uint64_t now) const;
  bool quarn_modules_authorized(std::optional<std::string_view> product,
                                std::optional<std::string_view> member_session,
                                std::uint64_t now) const;

  // ---- Localize sessions
  // The agent's own program, from which the installed runtime is found.
  void set_program_path(std::filesystem::path path) { program_path_ = std::move(path); }
  LocalizeContextResult ipc_localize_context(std::optional<std::string_view> product,
                                             std::optional<std::string_view> member_session,
                                             std::uint64_t now);
  // Writes "common_localize_permission_denied reason=<reason>" when it answers false.
  bool ipc_localize_context_permitted(const CommonLocalizeContext& context, std::uint64_t now);

  // ---- K2K coverage: every operation passes the AI coverage gate first, else Unauthorized.
  // The error an authorizer that could not be opened failed with, in its place.
  void with_coverage_error(coverage::CoverageError error) { coverage_slot_ = error; }
  void with_content_binding_authority(
      std::shared_ptr<content_binding::ContentBindingAuthority> authority) {
    content_authority_ = std::move(authority);
  }
  const content_binding::ContentBindingAuthority* content_binding_authority() const noexcept {
    return content_authority_.get();
  }
  coverage::InputAdmission ipc_coverage_input_admission(
      std::optional<std::string_view> product, std::optional<std::string_view> member_session,
      std::uint64_t now, bool small);
  coverage::Receipt ipc_authorize_k2k_coverage(std::optional<std::string_view> product,
                                               std::optional<std::string_view> member_session,
                                               std::uint64_t now, std::string_view body);
  coverage::Receipt ipc_commit_k2k_coverage(std::optional<std::string_view> product,
                                            std::optional<std::string_view> member_session,
                                            std::uint64_t now, std::string_view body);
  coverage::Receipt ipc_abort_k2k_coverage(std::optional<std::string_view> product,
                                           std::optional<std::string_view> member_session,
                                           std::uint64_t now, std::string_view body);
  coverage::Receipt ipc_commit_k2k_rematerialization(std::optional<std::string_view> product,
                                                     std::optional<std::string_view> member_session,
                                                     std::uint64_t now, std::string_view body);
  // The restore authorizer slot: holding the authorizer, a stored error, or empty while a
  // rematerialization has the authorizer lent out.
  using CoverageSlot =
      std::variant<std::monostate, std::unique_ptr<coverage::LocalCoverageAuthorizer>,
                   coverage::CoverageError>;
  // Takes what the slot holds, leaving it empty.
  CoverageSlot take_coverage_authorizer() {
    return std::exchange(coverage_slot_, std::monostate{});
  }
  bool coverage_slot_empty() const noexcept {
    return std::holds_alternative<std::monostate>(coverage_slot_);
  }
  void return_coverage_authorizer(std::unique_ptr<coverage::LocalCoverageAuthorizer> authorizer) {
    coverage_slot_ = std::move(authorizer);
  }

  ipc::IpcAgent& downloads() { return *downloads_; }
  // Puts another download runtime in place (the background worker takes over the state machine
  // of the plain one); returns the previous one.
  std::shared_ptr<ipc::IpcAgent> replace_downloads(std::shared_ptr<ipc::IpcAgent> downloads) {
    std::swap(downloads_, downloads);
    return downloads;
  }
  const std::map<NetworkProductNamespace, RegisteredProduct>& registered() const noexcept {
    return registered_;
  }
  const common_compute_activity::AuthorizationMap& authorizations() const noexcept {
    return authorizations_;
  }
  const AuthorizationFence& member_generation() const noexcept { return member_generation_; }
  // Clones of the trackers, for the parts that report into them.
  common_compute_activity::CommonComputeActivity compute_activity() const { return activity_; }
  common_compute_requester_activity::CommonComputeRequesterActivity requester_activity() const {
    return requester_activity_;
  }

 private:
  // Tests admit the AI product the way its content claim would.
  friend struct testing::SharedNetworkAgentAccess;
  SharedNetworkAgent() = default;

  std::shared_ptr<ipc::IpcAgent> downloads_;
  // Always set once constructed; optional only so that the agent can be built in steps.
  std::optional<network_reserve_store::NetworkReserveStore> reserve_;
  std::shared_ptr<content_binding::ContentBindingAuthority> content_authority_;
  std::unique_ptr<SmartOffloadStore> smart_offload_;
  std::unique_ptr<WorkProvenanceStore> work_provenance_;
  std::unique_ptr<compute_substitution::ComputeSubstitutionStore> compute_substitution_;
  std::unique_ptr<compute_provider_enrollment::ComputeProviderEnrollmentStore> provider_enrollment_;
  std::shared_ptr<model_store::ModelStore> inference_model_store_;
  // The common state: either a store start-up opened (owned here) or the common runtime's, which
  // owns its store; `state_` points at whichever is attached.
  std::unique_ptr<CommonAgentStateStore> owned_state_;
  std::optional<common_runtime_startup::CommonRuntimeStartup> common_runtime_;
  CommonAgentStateStore* state_ = nullptr;
  std::optional<std::string> owner_identity_;
  std::optional<CommonComputeResourceOwner> resource_owner_;
  std::optional<QuarnK2kParticipant> participant_;
  // The owner's quarn lease, recorded in the store it attaches.
  void record_own_lease(CommonAgentStateStore& store);
  std::map<NetworkProductNamespace, RegisteredProduct> registered_;
  // Publishes the authorizations to both activity trackers.
  void synchronize_activity();

  std::optional<std::string> own_session_;
  bool closing_ = false;
  std::optional<std::filesystem::path> program_path_;
  CoverageSlot coverage_slot_;
  // The AI coverage gate: the authorizer, when the caller passes it.
  coverage::LocalCoverageAuthorizer* coverage_gate(std::optional<std::string_view> product,
                                                   std::optional<std::string_view> member_session,
                                                   std::uint64_t now) const;
  common_compute_activity::AuthorizationMap authorizations_;
  AuthorizationFence member_generation_;
  AuthorizationFence authorization_fence_;
  common_compute_activity::CommonComputeActivity activity_;
  common_compute_requester_activity::CommonComputeRequesterActivity requester_activity_;
};

}  // namespace vellox_razod_agent::network_runtime
