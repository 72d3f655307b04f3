// The context in which a product member asks the agent to run common compute for it: the
// product's authorization, the requester directory its work lives in, the resource owner that
// pays for it and, for the AI product, the permission captured with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vellox-razod-agent/src/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/network_runtime/ai_requester_context.hpp"
#include "vellox-razod-agent/src/network_runtime/product_authorization.hpp"

namespace vellox_razod_agent::common_compute_requester_service {

enum class CommonComputeRequesterError : std::uint8_t {
  Invalid,
  Unauthorized,
  Busy,
  Conflict,
  Unavailable,
  Cancelled,
};
std::string_view debug_name(CommonComputeRequesterError error) noexcept;

struct CommonComputeRequesterContext {
  network_runtime::CommonComputeProductAuthorization authorization;
  std::filesystem::path requester_root;
  std::optional<common_compute_resources::CommonComputeResourceOwner> resource_owner;
  std::optional<network_runtime::ai_requester_context::AiRequesterPermission> ai_permission;

  // Both contexts belong to one requester owner: the same product authorization and requester
  // directory, each with a resource owner, and for AI contexts the same capture.
  static bool same_owner(const CommonComputeRequesterContext& a,
                         const CommonComputeRequesterContext& b);
};

}  // namespace vellox_razod_agent::common_compute_requester_service
