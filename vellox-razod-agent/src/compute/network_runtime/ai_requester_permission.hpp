// What made an AI product member eligible to ask for common compute at the moment it asked: its
// authorization, its lease row, the state store's owner and paths. Every later use compares the
// snapshot with the live state; the first difference closes the permission for good, and copies
// share that latch.
//
// The record and what needs no more than it and the state store sit here, below the requester
// service whose context carries a permission; the checks against that context and the live shared
// agent are in ai_requester_context.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

namespace vellox_razod_agent::network_runtime::ai_requester_context {

using platform_contract::CommonAgentStateStore;
using platform_contract::ProductLeaseSnapshot;

// A permission also pins the result registry of the agent's content binding authority.
struct AiRequesterPermission {
  CommonComputeProductAuthorization authorization;
  ProductLeaseSnapshot lease;
  std::string owner_identity;
  std::filesystem::path state_root;
  std::filesystem::path requester_root;
  std::shared_ptr<content_binding::ContentBindingAuthority> result_registry;
  std::chrono::steady_clock::time_point captured_at;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t member_generation = 0;
  std::array<std::uint8_t, 32> member_session_sha256{};
  std::uint64_t captured_unix = 0;

  bool is_closed() const noexcept { return closed->load(std::memory_order_acquire); }
  void close() const noexcept { closed->store(true, std::memory_order_seq_cst); }
};

// The later of `now` and the capture's time advanced by the monotonic clock; none when that
// overflows or reaches 2^53.
std::optional<std::uint64_t> current_time(const AiRequesterPermission& permission,
                                          std::uint64_t now);
bool same_policy(const AiRequesterPermission& a, const AiRequesterPermission& b);
bool same_capture(const AiRequesterPermission& a, const AiRequesterPermission& b);
// Both absent, or both present and sharing one registry.
bool same_result_registry(
    const AiRequesterPermission& permission,
    const std::shared_ptr<content_binding::ContentBindingAuthority>& registry);
bool same_allocation_owner(const AiRequesterPermission& a, const AiRequesterPermission& b);

// Paths compared component by component, ignoring redundant separators and "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The member's live "ai" lease, read in one transaction after the store's owner and the member's
// session were checked; every failure is none.
std::optional<ProductLeaseSnapshot> store_member_lease(CommonAgentStateStore& store,
                                                       std::string_view owner_identity,
                                                       std::string_view member_session,
                                                       std::uint64_t now);

}  // namespace vellox_razod_agent::network_runtime::ai_requester_context
