// The context in which a product member asks the agent to run common compute for it: the
// product's authorization, the requester directory its work lives in, the resource owner that
// pays for it and, for the AI product, the permission captured with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

#include "vellox-razod-agent/src/compute/network_runtime/ai_requester_permission.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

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

// ---- Requests and the service ------------------------------------------------------------------

inline constexpr std::string_view REQUEST_FORMAT = "vellox-common-compute-requester-request";
inline constexpr std::size_t MAX_REQUEST_BYTES = 1048576;

// The commands a request may carry, in declaration order, named by their "operation".
enum class Operation : std::uint8_t {
  ExecutionProfile,
  InferenceExecutionProfile,
  Begin,
  BindWorkChild,
  Chunk,
  Seal,
  Advance,
  Cancel,
  CancelWorkChild,
  ResultInfo,
  ResultValidate,
  ResultAccept,
  ResultRetire,
  ResultRead,
};
std::optional<Operation> operation_named(std::string_view text) noexcept;

// One requester request: its envelope checked, its command kept as it came for the service.
struct Request {
  Operation operation = Operation::Cancel;
  base::Json command;

  // A canonical document of at most 1 MiB with exactly "format", "version" 1 and "command", a
  // command object whose "operation" names one of the commands; anything else is Invalid.
  static std::variant<Request, CommonComputeRequesterError> parse(std::string_view bytes);
};

// The right of one admitted command to produce output, re-checked before every output.
class OutputAllowance {
 public:
  virtual ~OutputAllowance() = default;
  // Empty when the command may go on; Unauthorized otherwise.
  virtual std::optional<CommonComputeRequesterError> require(
      const CommonComputeRequesterContext& context, const std::function<bool()>& permitted) = 0;
  // The command runs on the owner's native control memory, which admits a cancel only.
  virtual bool control_memory() const = 0;
};

using Outcome = std::variant<base::Json, CommonComputeRequesterError>;

// The requester service the control API hands commands to. Called from any thread.
class CommonComputeRequesterService {
 public:
  virtual ~CommonComputeRequesterService() = default;
  // The collected path: runs the command for a requester that is not the AI product.
  virtual Outcome execute(const CommonComputeRequesterContext& context, Request request,
                          const std::function<bool()>& permitted) = 0;
  // The AI path: `allowance.require` first and before every output; only a cancel runs on
  // control memory.
  virtual Outcome execute_admitted_ai_shared(const CommonComputeRequesterContext& context,
                                             Request request,
                                             const std::function<bool()>& permitted,
                                             OutputAllowance& allowance) = 0;
  // Drops staged jobs and cached results whose time has passed; never waits for the service.
  virtual void expire_staging(std::uint64_t now) = 0;
  // Stops the service: its staged jobs and cached results are dropped.
  virtual void stop() = 0;
};

// The service of this build: the requester's jobs are not part of it, so every command is
// refused as Unavailable once the caller's permission held, and there is nothing to expire.
class UnavailableRequesterService final : public CommonComputeRequesterService {
 public:
  Outcome execute(const CommonComputeRequesterContext&, Request,
                  const std::function<bool()>& permitted) override;
  Outcome execute_admitted_ai_shared(const CommonComputeRequesterContext& context, Request,
                                     const std::function<bool()>& permitted,
                                     OutputAllowance& allowance) override;
  void expire_staging(std::uint64_t) override {}
  void stop() override {}
};

}  // namespace vellox_razod_agent::common_compute_requester_service
