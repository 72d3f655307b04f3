// The shared agent's operations on the common agent state store: product leases, operation
// authority and revocations, durable mutations and the resource preferences.
#include <optional>
#include <string_view>

#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

using platform_contract::CommonAgentStateError;
using Kind = CommonAgentStateError::Kind;
using physical_resources::CommonAgentProduct;
using resource_preferences::CommonResourcePreferencesError;

StoreRefusal refused(CommonAgentStateError error) {
  return StoreRefusal{.status = error.status(), .code = error.code()};
}
StoreRefusal refused(CommonResourcePreferencesError error) {
  return StoreRefusal{.status = resource_preferences::error_status(error),
                      .code = resource_preferences::error_code(error)};
}

// The product a header names, compared byte for byte.
std::optional<CommonAgentProduct> header_product(std::optional<std::string_view> header) {
  // An absent header compares unequal to both names and ends as no product, and so does a name in
  // another case such as "AI".
  if (header == "ai") return CommonAgentProduct::Ai;
  if (header == "quarn") return CommonAgentProduct::Quarn;
  return std::nullopt;
}

// The request-product gate of the mutation, operation and revocation routes: the header names the
// request's product and its session is the member's; then the store must be there.
std::optional<StoreRefusal> gate(const SharedNetworkAgent& agent,
                                 std::optional<std::string_view> product,
                                 std::optional<std::string_view> member_session, std::uint64_t now,
                                 CommonAgentProduct request_product) {
  // An unknown or absent header yields an empty optional, which never equals the request's
  // product, so it is refused here without a test of its own. A wrong product and a failed session
  // share one answer, and the caller cannot tell which check failed.
  if (header_product(product) != request_product ||
      !agent.member_session_authorized(product, member_session, now)) {
    return refused(Kind::Unauthorized);
  }
  // Tested after authorization, so an unauthorized caller hears Unauthorized even when there is no
  // store. The operations behind this gate go on to use state_ without a null test of their own,
  // so this check has to stay.
  if (!agent.common_state_store()) return refused(Kind::Storage);
  return std::nullopt;
}

}  // namespace

// Answers the lease only when three views agree: the agent accepts the session, the store accepts
// it too, and the store's lease expires when the registration does. A mismatch in the last view is
// reported as a storage fault, not as a member's error.
StoreAnswer SharedNetworkAgent::ipc_common_product_lease(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  const std::optional<CommonAgentProduct> named = header_product(product);
  if (!named || !member_session_authorized(product, member_session, now)) {
    return refused(Kind::Unauthorized);
  }
  if (!state_) return refused(Kind::Storage);
  CommonAgentStateError error(Kind::Storage);
  // Three outcomes: empty means the store failed and error says how, false means the store does
  // not accept the session, true goes on. Reading the session here relies on the check above
  // having refused an absent one.
  const std::optional<bool> authorized =
      state_->session_authorized(*named, *member_session, now, error);
  if (!authorized) return refused(error);
  if (!*authorized) return refused(Kind::Unauthorized);
  platform_contract::StateError lease_error;
  const auto lease = state_->lease(*named, now, lease_error);
  // The error is tested before the empty lease, otherwise a failing store would be reported to the
  // member as Unauthorized.
  if (lease_error) return refused(*lease_error);
  if (!lease) return refused(Kind::Unauthorized);
  // The store and the registration must tell the same lease: anything else is a store that fell
  // out of step with the agent.
  const auto entry =
      registered_.find(*named == CommonAgentProduct::Ai ? NetworkProductNamespace::Ai
                                                        : NetworkProductNamespace::Quarn);
  // Expiry is compared for equality, not order: a store lease ending at 2000 beside a registration
  // ending at 1900 is refused, and so is the reverse.
  if (entry == registered_.end() || entry->second.expires_unix != lease->expires_unix) {
    return refused(Kind::Storage);
  }
  return lease->to_json();
}

// Reads the preferences when no update is given and writes them when one is; both paths answer the
// resulting preferences document.
StoreAnswer SharedNetworkAgent::ipc_resource_preferences(
    const std::optional<resource_preferences::CommonResourcePreferencesUpdate>& update,
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  using E = CommonResourcePreferencesError;
  // Pruning comes first so that the session check below works on the registrations left at this
  // time.
  prune_expired(now);
  if (!header_product(product) || !member_session_authorized(product, member_session, now)) {
    return refused(E::Unauthorized);
  }
  // The order matters: the two presence tests guard the dereferences in the third. The owner check
  // answers an error when it fails, so a true result here means refusal.
  if (!owner_identity_ || !state_ || state_->verify_resource_owner(*owner_identity_)) {
    return refused(E::Unavailable);
  }
  // The out-parameter starts at Unavailable, which gives the refusal below a defined value
  // whichever of the two calls runs.
  E error = E::Unavailable;
  const auto preferences = update ? state_->update_resource_preferences(*update, error)
                                  : state_->resource_preferences(error);
  if (!preferences) return refused(error);
  return preferences->to_json();
}

// Like the other mutation and authority operations below, it passes the gate, makes one store call
// and answers the record or the error that call filled in.
StoreAnswer SharedNetworkAgent::ipc_prepare_common_mutation(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const platform_contract::DurableMutationPrepareRequest& request) {
  // Once the gate returns nothing, the header matches the request's product and the store is
  // present, which the unguarded state_ use below depends on.
  if (auto refusal = gate(*this, product, member_session, now, request.product)) return *refusal;
  CommonAgentStateError error(Kind::Storage);
  const auto record = state_->prepare_durable_mutation(request, now, error);
  if (!record) return refused(error);
  return record->to_json();
}

// Moves an already prepared mutation on. The product is checked against the header again, since
// each request carries its own.
StoreAnswer SharedNetworkAgent::ipc_transition_common_mutation(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const platform_contract::DurableMutationTransitionRequest& request) {
  if (auto refusal = gate(*this, product, member_session, now, request.product)) return *refusal;
  CommonAgentStateError error(Kind::Storage);
  const auto record = state_->transition_durable_mutation(request, now, error);
  if (!record) return refused(error);
  return record->to_json();
}

StoreAnswer SharedNetworkAgent::ipc_authorize_common_operation(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const platform_contract::ProductOperationAuthorizationRequest& request) {
  // The request names its product twice; an envelope for another product than its binding is
  // nobody's to authorize.
  if (request.operation.product != request.authority.product) return refused(Kind::Unauthorized);
  if (auto refusal = gate(*this, product, member_session, now, request.operation.product)) {
    return *refusal;
  }
  CommonAgentStateError error(Kind::Storage);
  const auto receipt = state_->authorize_operation(request, now, error);
  if (!receipt) return refused(error);
  return receipt->to_json();
}

// The gate takes the product from the revocation request itself, so a member can only revoke under
// the product its own header and session stand for.
StoreAnswer SharedNetworkAgent::ipc_revoke_common_authority(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const platform_contract::ProductAuthorityRevocationRequest& request) {
  if (auto refusal = gate(*this, product, member_session, now, request.product)) return *refusal;
  CommonAgentStateError error(Kind::Storage);
  const auto receipt = state_->revoke_authority(request, now, error);
  if (!receipt) return refused(error);
  return receipt->to_json();
}

}  // namespace vellox_razod_agent::network_runtime
