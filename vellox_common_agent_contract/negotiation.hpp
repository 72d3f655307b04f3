// The products that may use the shared agent, the fixed adapter contract of each, and the
// negotiation that checks a product's offer of protocol and state-schema ranges against what the
// agent speaks. No input or output, no clock, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vellox_common_agent_contract::negotiation {

enum class CommonAgentProduct : std::uint8_t { Ai, Quarn };
std::string_view common_agent_product_name(CommonAgentProduct product) noexcept;  // "ai", "quarn"
// "ai" and "quarn" only, byte for byte.
std::optional<CommonAgentProduct> read_product(std::string_view text) noexcept;

// The fixed contract of a product. The audiences are deployment values.
struct ProductAdapterContract {
  std::uint64_t adapter_version = 1;
  std::string audience;
  std::string authority_domain;
  std::string product_namespace;
  std::string adapter_kind;
  std::string state_namespace;
  std::vector<std::string> capabilities;
  CommonAgentProduct product = CommonAgentProduct::Quarn;

  // Built afresh at every call.
  static ProductAdapterContract canonical(CommonAgentProduct product);
  // Whether `capability` is one of the contract's, byte for byte.
  bool permits(std::string_view capability) const;
};

inline constexpr std::string_view NEGOTIATION_FORMAT = "vellox-common-agent-ipc-negotiation";
inline constexpr std::string_view RECEIPT_FORMAT = "vellox-common-agent-ipc-negotiation-receipt";
inline constexpr std::uint64_t NEGOTIATION_VERSION = 1;
inline constexpr std::uint64_t IPC_PROTOCOL = 2;
inline constexpr std::uint64_t ROLLBACK_PROTOCOL_FLOOR = 2;
inline constexpr std::uint64_t STATE_SCHEMA = 6;
inline constexpr std::string_view COMPONENT_VERSION = "1.1.0";
inline constexpr std::string_view RESERVED_PRODUCTS[] = {"fennet", "product4", "product-4"};

// In the order the control API maps them to its statuses and codes.
enum class CommonAgentContractError : std::uint8_t {
  UnknownProduct,
  ReservedProduct,
  InvalidAdapter,
  InvalidNegotiation,
  IncompatibleProtocol,
  IncompatibleStateSchema,
  InvalidAuthority,
  InvalidOperation,
};
std::string_view debug_name(CommonAgentContractError error) noexcept;

struct IpcNegotiationRequest {
  std::uint64_t adapter_version = 0;
  std::string audience;
  std::string authority_domain;
  std::string format;
  std::uint64_t maximum_protocol = 0;
  std::uint64_t maximum_state_schema = 0;
  std::uint64_t minimum_protocol = 0;
  std::uint64_t minimum_state_schema = 0;
  std::string product;
  std::uint64_t version = 0;

  // Exactly the ten members with their JSON types; nothing otherwise.
  static std::optional<IpcNegotiationRequest> read(const base::Json& value);
  base::Json to_json() const;
};

struct IpcNegotiationReceipt {
  std::uint64_t adapter_version = 1;
  std::string component_version = std::string(COMPONENT_VERSION);
  std::string format = std::string(RECEIPT_FORMAT);
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::uint64_t protocol = IPC_PROTOCOL;
  std::uint64_t rollback_protocol_floor = ROLLBACK_PROTOCOL_FLOOR;
  std::uint64_t state_schema = STATE_SCHEMA;
  std::uint64_t version = NEGOTIATION_VERSION;

  base::Json to_json() const;  // members in key order
  friend bool operator==(const IpcNegotiationReceipt&, const IpcNegotiationReceipt&) = default;
};

// The receipt, or the first failing check's error.
std::variant<IpcNegotiationReceipt, CommonAgentContractError> negotiate_ipc(
    const IpcNegotiationRequest& request);

}  // namespace vellox_common_agent_contract::negotiation
