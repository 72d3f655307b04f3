#include "vellox-razod-agent/src/compute/network_runtime/ai_requester_permission.hpp"

#include <exception>
#include <limits>

#include "base/sqlite.hpp"

namespace vellox_razod_agent::network_runtime::ai_requester_context {
namespace {

using physical_resources::CommonAgentProduct;

constexpr std::uint64_t LIMIT = std::uint64_t{1} << 53;
constexpr std::uint64_t SIGNED_MAX =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool names_ai(const CommonComputeProductAuthorization& authorization) {
  return authorization.product == NetworkProductNamespace::Ai;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Components after normalisation: "a//b/./c" and "a/b/c" agree, "a/b/" keeps its empty tail,
  // which is dropped too.
  const auto strip = [](const std::filesystem::path& p) {
    std::filesystem::path out;
    for (const auto& part : p.lexically_normal()) {
      if (!part.empty() && part != ".") out /= part;
    }
    return out;
  };
  return strip(a) == strip(b);
}

std::optional<std::uint64_t> current_time(const AiRequesterPermission& permission,
                                          std::uint64_t now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - permission.captured_at)
                           .count();
  const std::uint64_t seconds = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  if (seconds > std::numeric_limits<std::uint64_t>::max() - permission.captured_unix) {
    return std::nullopt;
  }
  const std::uint64_t estimate = permission.captured_unix + seconds;
  const std::uint64_t time = now > estimate ? now : estimate;
  if (time >= LIMIT) return std::nullopt;
  return time;
}

bool same_policy(const AiRequesterPermission& a, const AiRequesterPermission& b) {
  return a.authorization == b.authorization && a.member_generation == b.member_generation &&
         a.owner_identity == b.owner_identity && same_path(a.state_root, b.state_root) &&
         same_path(a.requester_root, b.requester_root);
}

bool same_result_registry(
    const AiRequesterPermission& permission,
    const std::shared_ptr<content_binding::ContentBindingAuthority>& registry) {
  if (!permission.result_registry || !registry) return !permission.result_registry && !registry;
  return permission.result_registry->shares_registry(*registry);
}

bool same_capture(const AiRequesterPermission& a, const AiRequesterPermission& b) {
  return !a.is_closed() && !b.is_closed() && same_result_registry(a, b.result_registry) &&
         a.authorization == b.authorization && a.member_generation == b.member_generation &&
         a.member_session_sha256 == b.member_session_sha256 && a.lease == b.lease &&
         a.owner_identity == b.owner_identity && same_path(a.state_root, b.state_root) &&
         same_path(a.requester_root, b.requester_root);
}

bool same_allocation_owner(const AiRequesterPermission& a, const AiRequesterPermission& b) {
  return names_ai(a.authorization) && names_ai(b.authorization) &&
         a.authorization.installation_id == b.authorization.installation_id &&
         a.authorization.broker_executable == b.authorization.broker_executable &&
         a.owner_identity == b.owner_identity && same_path(a.state_root, b.state_root) &&
         same_path(a.requester_root, b.requester_root);
}

std::optional<ProductLeaseSnapshot> store_member_lease(CommonAgentStateStore& store,
                                                       std::string_view owner_identity,
                                                       std::string_view member_session,
                                                       std::uint64_t now) {
  try {
    base::sqlite::Transaction transaction(store.connection());
    // The store runs without a native core custody in this build: its own owner row decides.
    if (store.verify_resource_owner(owner_identity)) return std::nullopt;
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    const auto authorized =
        store.session_authorized(CommonAgentProduct::Ai, member_session, now, error);
    if (!authorized || !*authorized) return std::nullopt;
    const auto contract =
        platform_contract::ProductAdapterContract::canonical(CommonAgentProduct::Ai);
    if (contract.adapter_version > SIGNED_MAX || now > SIGNED_MAX) return std::nullopt;
    const auto row = store.connection().query_one(
        "SELECT EXISTS(SELECT 1 FROM product_leases WHERE namespace='ai' AND adapter_version=?1 "
        "AND audience=?2 AND authority_domain=?3 AND typeof(expires_unix)='integer' AND "
        "expires_unix>?4 AND expires_unix<=?5 AND typeof(generation)='integer' AND generation>0)",
        {static_cast<std::int64_t>(contract.adapter_version), contract.audience,
         contract.authority_domain, static_cast<std::int64_t>(now),
         std::int64_t{9007199254740991}});
    if (!row || !(*row)[0].is_integer() || (*row)[0].integer() == 0) return std::nullopt;
    platform_contract::StateError read_error;
    auto lease = store.lease(CommonAgentProduct::Ai, now, read_error);
    if (!lease) return std::nullopt;
    transaction.commit();
    return lease;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vellox_razod_agent::network_runtime::ai_requester_context
