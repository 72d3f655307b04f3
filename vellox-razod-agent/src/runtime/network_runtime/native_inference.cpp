// The shared agent's native inference operations: the leased member's inference authority, the
// owner context a request is admitted under, and the execution contexts a run takes. The model
// store of this build never runs under native custody and no planner materializes a model for
// inference, so the execution contexts answer Unavailable once the member's checks held.
#include <cstdio>
#include <exception>

#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/native_inference_permission.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

namespace nip = native_inference_permission;
using inference_runtime::NativeInferenceAdmissionError;
using inference_runtime::NativeInferenceContext;

// A string_view need not end in a zero byte, so the length is passed to the format explicitly.
void rejected(std::string_view stage) {
  std::fprintf(stderr, "native_inference_permission_rejected stage=%.*s\n",
               static_cast<int>(stage.size()), stage.data());
}

}  // namespace

// Gives one of three answers: Denied when a check fails, Absent when the member may ask but there
// is no authority, Leased when both authority and lease hold. Callers depend on the difference, as
// they turn Absent into Unavailable and Denied into Unauthorized.
InferenceAuthorityWithLease SharedNetworkAgent::ipc_ai_inference_authority_with_lease(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  const InferenceAuthorityDenied unauthorized{.reason = "unauthorized"};
  if (!product || *product != "ai" || !member_session_authorized("ai", member_session, now) ||
      !content_authority_) {
    return unauthorized;
  }
  content_binding::InferenceAuthorityAnswer answer = content_authority_->inference_authority();
  // The content authority's own reason is passed on here; failures found by this function all read
  // "unauthorized".
  if (const auto* refused = std::get_if<content_binding::InferenceAuthorityRefused>(&answer)) {
    return InferenceAuthorityDenied{.reason = refused->reason};
  }
  if (std::holds_alternative<content_binding::NoInferenceAuthority>(answer)) {
    return InferenceAuthorityAbsent{};
  }
  auto authority =
      std::get<std::shared_ptr<const content_binding::VerifiedInferenceAuthority>>(answer);
  // A null pointer in the authority alternative is treated like no authority, so a Leased answer
  // always carries a non-null one.
  if (!authority) return InferenceAuthorityAbsent{};
  if (!state_ || !owner_identity_ || !member_session) return unauthorized;
  // The lease is read from the store for this session, not taken from the registration, so that
  // the two can be compared below.
  const auto lease =
      ai_requester_context::store_member_lease(*state_, *owner_identity_, *member_session, now);
  if (!lease) return unauthorized;
  const auto entry = registered_.find(NetworkProductNamespace::Ai);
  // Both sides must show the same expiry. If the store says 2000 and the registration 1900, the
  // member is refused even though neither may have lapsed.
  if (entry == registered_.end() || entry->second.expires_unix != lease->expires_unix) {
    return unauthorized;
  }
  return InferenceAuthorityLeased{.authority = std::move(authority), .lease = *lease};
}

// Checks that the member holds a leased authority, then captures the requester context. The
// authority is only tested and not returned, so a caller that needs it asks for it separately.
std::variant<CommonComputeRequesterContext, SharedNetworkAgent::OwnerContextFailure>
SharedNetworkAgent::ipc_native_inference_owner_context(std::string_view member_session,
                                                       std::uint64_t now) {
  const auto leased = ipc_ai_inference_authority_with_lease("ai", member_session, now);
  if (std::holds_alternative<InferenceAuthorityAbsent>(leased)) {
    return OwnerContextFailure{.unavailable = true};
  }
  if (std::holds_alternative<InferenceAuthorityDenied>(leased)) {
    return OwnerContextFailure{.unavailable = false};
  }
  auto captured = capture_ai_requester_context(member_session, now);
  if (auto* context = std::get_if<CommonComputeRequesterContext>(&captured)) {
    return std::move(*context);
  }
  // Only Unauthorized counts as the member's failure. Any other capture error sets unavailable,
  // which the callers answer as E::Unavailable.
  return OwnerContextFailure{.unavailable = std::get<CommonComputeRequesterError>(captured) !=
                                            CommonComputeRequesterError::Unauthorized};
}

// Both halves must hold now: the captured context is still permitted and the authority is still
// leased. The second is not looked up when the first fails.
bool SharedNetworkAgent::ipc_native_inference_owner_context_permitted(
    const CommonComputeRequesterContext& context, std::string_view member_session,
    std::uint64_t now) {
  return ai_requester_context_permitted(member_session, context, now) &&
         std::holds_alternative<InferenceAuthorityLeased>(
             ipc_ai_inference_authority_with_lease("ai", member_session, now));
}

// Builds a context with no download id. The checks run from the member to the owner, the installed
// product and the model store, and the finished context is checked once more as a whole before it
// is returned.
SharedNetworkAgent::NativeContextResult SharedNetworkAgent::ipc_native_inference_demand_context(
    std::string_view member_session, std::uint64_t now) {
  using E = NativeInferenceAdmissionError;
  prune_expired(now);
  const auto leased = ipc_ai_inference_authority_with_lease("ai", member_session, now);
  if (std::holds_alternative<InferenceAuthorityAbsent>(leased)) return E::Unavailable;
  if (std::holds_alternative<InferenceAuthorityDenied>(leased)) return E::Unauthorized;
  // This call checks the authority and lease again before it captures. The earlier answer is kept
  // because the context below needs its authority pointer.
  auto owner_context = ipc_native_inference_owner_context(member_session, now);
  if (const auto* failed = std::get_if<OwnerContextFailure>(&owner_context)) {
    return failed->unavailable ? E::Unavailable : E::Unauthorized;
  }
  auto& requester = std::get<CommonComputeRequesterContext>(owner_context);
  if (!requester.resource_owner) return E::Unavailable;
  physical_resources::ResourceError error{};
  const std::optional<bool> installed =
      requester.resource_owner->installed_product_inference_permitted(error);
  // An empty result means the question could not be answered, so it is Unavailable; a definite no
  // is Unauthorized.
  if (!installed) return E::Unavailable;
  if (!*installed) return E::Unauthorized;
  // The requester is passed by copy because it is used again for the context further down.
  auto permission = nip::capture(*this, requester, member_session, now);
  if (!std::holds_alternative<std::shared_ptr<nip::NativeInferencePermission>>(permission)) {
    return E::Unauthorized;
  }
  // A model acquired on demand needs the inference model store under native custody.
  if (!inference_model_store_ || !inference_model_store_->native_custody()) return E::Unavailable;
  NativeInferenceContext context{
      .requester = requester,
      .authorization = requester.authorization,
      .authority = std::get<InferenceAuthorityLeased>(leased).authority,
      .permission = std::get<std::shared_ptr<nip::NativeInferencePermission>>(permission),
      .download_id = std::nullopt};
  // Time and state may have moved on during the steps above, so the context goes through the same
  // check a later use would. A failure here also closes the permission just captured.
  if (!ipc_native_inference_permitted(context, now, context.authority)) return E::Unauthorized;
  return context;
}

// Runs the member's checks first, so a member without rights gets Unauthorized and only one that
// passes them learns that the context is Unavailable.
SharedNetworkAgent::NativeContextResult SharedNetworkAgent::ipc_native_inference_context(
    std::string_view download_id, std::string_view member_session, std::uint64_t now) {
  using E = NativeInferenceAdmissionError;
  prune_expired(now);
  const auto leased = ipc_ai_inference_authority_with_lease("ai", member_session, now);
  if (std::holds_alternative<InferenceAuthorityAbsent>(leased)) return E::Unavailable;
  if (std::holds_alternative<InferenceAuthorityDenied>(leased)) return E::Unauthorized;
  auto owner_context = ipc_native_inference_owner_context(member_session, now);
  if (const auto* failed = std::get_if<OwnerContextFailure>(&owner_context)) {
    return failed->unavailable ? E::Unavailable : E::Unauthorized;
  }
  auto& requester = std::get<CommonComputeRequesterContext>(owner_context);
  auto permission = nip::capture(*this, requester, member_session, now);
  if (!std::holds_alternative<std::shared_ptr<nip::NativeInferencePermission>>(permission)) {
    return E::Unauthorized;
  }
  if (!inference_model_store_) return E::Unavailable;
  const auto& authority = std::get<InferenceAuthorityLeased>(leased).authority;
  auto& held = *std::get<std::shared_ptr<nip::NativeInferencePermission>>(permission);
  // The poll answers an error when it fails, so a true result refuses. The authority is then
  // tested twice: revalidate asks the object itself, and the content authority says whether it is
  // still the current one.
  if (held.poll(*this, now) || !authority->revalidate() || !content_authority_ ||
      !content_authority_->inference_authority_is_current(*authority)) {
    return E::Unauthorized;
  }
  if (!requester.resource_owner) return E::Unavailable;
  // The planner that admits a materialized model's plan memory for inference is not part of this
  // build: no plan reserves plan memory, which the materialized context requires.
  (void)download_id;
  return E::Unavailable;
}

// Checks that a context may still be used. Every failure past the first test leaves the permission
// closed, so a context refused once stays refused even if the cause goes away.
bool SharedNetworkAgent::ipc_native_inference_permitted(
    const NativeInferenceContext& context, std::uint64_t now,
    const std::shared_ptr<const content_binding::VerifiedInferenceAuthority>& authority) {
  // Handled apart from the others because the fail helper dereferences the permission.
  if (!context.permission) {
    rejected("missing_permission");
    return false;
  }
  const auto fail = [&](std::string_view stage) {
    rejected(stage);
    context.permission->close();
    return false;
  };
  // Without plan memory the installed product inference permission stands in for it.
  physical_resources::ResourceError error{};
  const auto& owner = context.requester.resource_owner;
  std::optional<bool> installed;
  // The context is const, so the question is put to a copy of the owner. No owner, no answer and a
  // plain no all fail alike below.
  if (owner) {
    auto copy = *owner;
    installed = copy.installed_product_inference_permitted(error);
  }
  if (!installed || !*installed) return fail("plan_memory");
  // The context carries the authorization beside the permission; they must agree, or the
  // permission would vouch for another requester.
  if (!(context.permission->requester().authorization == context.authorization)) {
    return fail("authorization");
  }
  // No call to fail here: when poll refuses, it has logged its own stage or was already closed,
  // and it leaves the permission closed.
  if (context.permission->poll(*this, now)) return false;
  // The digests are compared, not the pointers, so a separately loaded authority with the same
  // digest passes.
  if (!authority || !context.authority || authority->sha256() != context.authority->sha256()) {
    return fail("authority_identity");
  }
  if (!authority->revalidate()) return fail("authority_files");
  if (!content_authority_ || !content_authority_->inference_authority_is_current(*authority)) {
    return fail("authority_current");
  }
  return true;
}

// Answers which request version can be served, or nothing when the model store, state, identity or
// resource owner is missing or the owner does not verify against the adopted pair.
std::optional<std::uint64_t> SharedNetworkAgent::ipc_native_inference_request_version() {
  if (!inference_model_store_ || !state_ || !owner_identity_) return std::nullopt;
  auto owner = common_compute_resource_owner();
  if (!owner || owner->verify_adopted_pair(*state_, *owner_identity_)) return std::nullopt;
  // The SQL pool of this build is not the native core.
  const bool native_core = false;
  // With native_core false, a store outside native custody gives version 1 and a store under it
  // gives none.
  if (!inference_model_store_->native_custody()) {
    return native_core ? std::nullopt : std::optional<std::uint64_t>(1);
  }
  if (!native_core) return std::nullopt;
  physical_resources::ResourceError error{};
  const auto permitted = owner->installed_product_inference_permitted(error);
  return permitted && *permitted ? std::optional<std::uint64_t>(2) : std::nullopt;
}

}  // namespace vellox_razod_agent::network_runtime
