// The shared agent's localize contexts and its K2K coverage operations.
#include <cstdio>

#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

// Returns false so that a check can log its reason and refuse in one return statement. The flush
// makes the line appear at once even where stderr is redirected to a buffer.
bool denied(const char* reason) {
  std::fprintf(stderr, "common_localize_permission_denied reason=%s\n", reason);
  std::fflush(stderr);
  return false;
}

}  // namespace

// Builds a snapshot for a localize run: the requester context plus the owner identity,
// authorization epoch and program path as they stand now. The snapshot is not kept current
// afterwards; ipc_localize_context_permitted compares it with the live state.
LocalizeContextResult SharedNetworkAgent::ipc_localize_context(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  using Error = CommonComputeRequesterError;
  // The capture below takes the product as an argument, so this test is what limits the operation
  // to one product.
  if (!product || *product != "quarn") return Error::Unauthorized;
  RequesterContextResult captured =
      ipc_common_compute_requester_context(product, member_session, now);
  if (const auto* error = std::get_if<Error>(&captured)) return *error;
  const auto entry = registered_.find(NetworkProductNamespace::Quarn);
  // A registration without an authorization counts as unauthorized, since the later permission
  // check would have nothing to compare.
  if (entry == registered_.end() || !entry->second.authorization) return Error::Unauthorized;
  // Missing agent set-up is told apart from a refused member: the member passed its checks, but
  // the context cannot be filled.
  if (!owner_identity_ || !program_path_) return Error::Unavailable;
  return CommonLocalizeContext{
      .requester = std::move(std::get<CommonComputeRequesterContext>(captured)),
      .owner_identity = *owner_identity_,
      .authorization_epoch = entry->second.authorization_epoch,
      .program_path = *program_path_};
}

// Checks a captured context against the agent's state at this moment. Each failing test logs its
// own reason while the caller sees only false, so the log is where the cause can be found.
bool SharedNetworkAgent::ipc_localize_context_permitted(const CommonLocalizeContext& context,
                                                        std::uint64_t now) {
  prune_expired(now);
  const CommonComputeRequesterContext& requester = context.requester;
  if (requester.authorization.product != NetworkProductNamespace::Quarn) return denied("product");
  if (!owner_identity_ || *owner_identity_ != context.owner_identity) return denied("owner-epoch");
  if (!requester.resource_owner) return denied("owner-validation");
  // The context is const, so the owner check runs on a copy. It answers an error on failure, which
  // is why a true result denies.
  auto owner = *requester.resource_owner;
  if (owner.verify_current_owner(*owner_identity_)) return denied("owner-validation");
  const auto entry = registered_.find(NetworkProductNamespace::Quarn);
  if (entry == registered_.end() || !entry->second.authorization) {
    return denied("member-unavailable");
  }
  // A context captured at epoch 4 is denied once the entry holds 5, even if the authorization
  // itself still compares equal.
  if (entry->second.authorization_epoch != context.authorization_epoch) {
    return denied("member-generation");
  }
  if (!(*entry->second.authorization == requester.authorization)) return denied("authorization");
  return true;
}

// The common entry check of the coverage operations. It returns a borrowed pointer, or null for
// every kind of refusal; the slot keeps ownership, so the pointer is for use within the current
// call and must not be stored.
coverage::LocalCoverageAuthorizer* SharedNetworkAgent::coverage_gate(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) const {
  // The product and session are tested before the content authority, and the presence test must
  // precede the catalog call that dereferences it.
  if (!product || *product != "ai" || !member_session_authorized(product, member_session, now) ||
      !content_authority_ || !content_authority_->catalogs_are_bound_for_ai()) {
    return nullptr;
  }
  // The slot is a variant, so get_if gives null when it holds another state than an authorizer. An
  // authorizer pointer that is itself empty also comes out as null.
  const auto* held =
      std::get_if<std::unique_ptr<coverage::LocalCoverageAuthorizer>>(&coverage_slot_);
  return held ? held->get() : nullptr;
}

coverage::InputAdmission SharedNetworkAgent::ipc_coverage_input_admission(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, bool small) {
  // A lent-out or unusable authorizer leaves the slot without one, so the gate refuses.
  coverage::LocalCoverageAuthorizer* authorizer = coverage_gate(product, member_session, now);
  // Whatever made the gate refuse, the caller gets Unauthorized, so a missing authorizer cannot be
  // told from a bad session here.
  if (!authorizer) return coverage::CoverageError::Unauthorized;
  return authorizer->input_memory(small);
}

// The body goes to the authorizer as received; only the member and the catalogs are checked at
// this level.
coverage::Receipt SharedNetworkAgent::ipc_authorize_k2k_coverage(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view body) {
  coverage::LocalCoverageAuthorizer* authorizer = coverage_gate(product, member_session, now);
  if (!authorizer) return coverage::CoverageError::Unauthorized;
  return authorizer->authorize(body, now);
}

coverage::Receipt SharedNetworkAgent::ipc_commit_k2k_coverage(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view body) {
  coverage::LocalCoverageAuthorizer* authorizer = coverage_gate(product, member_session, now);
  if (!authorizer) return coverage::CoverageError::Unauthorized;
  return authorizer->commit(body, now);
}

coverage::Receipt SharedNetworkAgent::ipc_abort_k2k_coverage(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view body) {
  coverage::LocalCoverageAuthorizer* authorizer = coverage_gate(product, member_session, now);
  if (!authorizer) return coverage::CoverageError::Unauthorized;
  // The abort call takes no time, so now serves only the session check in the gate.
  return authorizer->abort(body);
}

coverage::Receipt SharedNetworkAgent::ipc_commit_k2k_rematerialization(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view body) {
  coverage::LocalCoverageAuthorizer* authorizer = coverage_gate(product, member_session, now);
  if (!authorizer) return coverage::CoverageError::Unauthorized;
  // Restores are committed through their own authorizer call but pass the same gate as ordinary
  // coverage commits.
  return authorizer->commit_restore(body, now);
}

}  // namespace vellox_razod_agent::network_runtime
