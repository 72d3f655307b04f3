#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"

#include <array>
#include <exception>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_requester_service {

std::string_view debug_name(CommonComputeRequesterError error) noexcept {
  switch (error) {
    case CommonComputeRequesterError::Invalid:
      return "Invalid";
    case CommonComputeRequesterError::Unauthorized:
      return "Unauthorized";
    case CommonComputeRequesterError::Busy:
      return "Busy";
    case CommonComputeRequesterError::Conflict:
      return "Conflict";
    case CommonComputeRequesterError::Unavailable:
      return "Unavailable";
    case CommonComputeRequesterError::Cancelled:
      return "Cancelled";
  }
  return "Unavailable";
}

bool CommonComputeRequesterContext::same_owner(const CommonComputeRequesterContext& a,
                                               const CommonComputeRequesterContext& b) {
  namespace arc = network_runtime::ai_requester_context;
  if (!(a.authorization == b.authorization) || !a.resource_owner || !b.resource_owner ||
      !arc::same_path(a.requester_root, b.requester_root) ||
      a.resource_owner->owner_id() != b.resource_owner->owner_id()) {
    return false;
  }
  if (a.ai_permission.has_value() != b.ai_permission.has_value()) return false;
  return !a.ai_permission || arc::same_capture(*a.ai_permission, *b.ai_permission);
}

namespace {
constexpr std::array<std::string_view, 14> OPERATIONS = {
    "execution_profile",
    "inference_execution_profile",
    "begin",
    "bind_work_child",
    "chunk",
    "seal",
    "advance",
    "cancel",
    "cancel_work_child",
    "result_info",
    "result_validate",
    "result_accept",
    "result_retire",
    "result_read",
};
}  // namespace

std::optional<Operation> operation_named(std::string_view text) noexcept {
  for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
    if (OPERATIONS[i] == text) return static_cast<Operation>(i);
  }
  return std::nullopt;
}

std::variant<Request, CommonComputeRequesterError> Request::parse(std::string_view bytes) {
  constexpr auto invalid = CommonComputeRequesterError::Invalid;
  base::Json value;
  try {
    value = common_compute_runtime::parse_canonical_value(bytes, MAX_REQUEST_BYTES);
  } catch (const std::exception&) {
    return invalid;
  }
  if (!value.is_object() || value.as_object().size() != 3) return invalid;
  const base::Json* format = value.find("format");
  const base::Json* version = value.find("version");
  const base::Json* command = value.find("command");
  if (!format || !format->is_string() || format->as_string_view() != REQUEST_FORMAT || !version ||
      !version->is_integer() || version->to_uint64() != 1u || !command || !command->is_object()) {
    return invalid;
  }
  const base::Json* name = command->find("operation");
  if (!name || !name->is_string()) return invalid;
  const std::optional<Operation> operation = operation_named(name->as_string_view());
  if (!operation) return invalid;
  return Request{.operation = *operation, .command = *command};
}

Outcome UnavailableRequesterService::execute(const CommonComputeRequesterContext&, Request,
                                             const std::function<bool()>& permitted) {
  if (!permitted()) return CommonComputeRequesterError::Unauthorized;
  return CommonComputeRequesterError::Unavailable;
}

Outcome UnavailableRequesterService::execute_admitted_ai_shared(
    const CommonComputeRequesterContext& context, Request, const std::function<bool()>& permitted,
    OutputAllowance& allowance) {
  if (const auto refused = allowance.require(context, permitted)) return *refused;
  return CommonComputeRequesterError::Unavailable;
}

}  // namespace vellox_razod_agent::common_compute_requester_service
