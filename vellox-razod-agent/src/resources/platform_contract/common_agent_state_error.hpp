// The one-byte error of the common agent state store and of the product contract documents: the
// code it shows and the status under which the local control API answers it.
#pragma once

#include <cstdint>
#include <string_view>

#include "vellox_common_agent_contract/negotiation.hpp"

namespace vellox_razod_agent::platform_contract {

using CommonAgentContractError =
    vellox_common_agent_contract::negotiation::CommonAgentContractError;

class CommonAgentStateError {
 public:
  enum class Kind : std::uint8_t {
    Contract,
    UnsafePath,
    FutureSchema,
    Storage,
    Clock,
    InvalidLease,
    InvalidSession,
    AlreadyAttached,
    Unauthorized,
    Replay,
    Revoked,
    InvalidRecord,
    InvalidTransition,
    Conflict,
    NotFound,
  };

  constexpr CommonAgentStateError(Kind kind) : byte_(kind_byte(kind)) {}  // NOLINT: a plain value
  static constexpr CommonAgentStateError contract(CommonAgentContractError error) {
    CommonAgentStateError value(Kind::Contract);
    value.byte_ = static_cast<std::uint8_t>(error);
    return value;
  }

  // The contract errors take the bytes 0 to 7, the other variants 8 to 21 in order.
  constexpr std::uint8_t byte() const { return byte_; }
  constexpr Kind kind() const { return byte_ < 8 ? Kind::Contract : static_cast<Kind>(byte_ - 7); }
  constexpr CommonAgentContractError contract_error() const {
    return static_cast<CommonAgentContractError>(byte_ < 8 ? byte_ : 0);
  }
  std::string_view code() const;  // the display form
  int status() const;
  // The variant's name, or "Contract(InvalidAuthority)" and the like.
  std::string debug_name() const;

  friend constexpr bool operator==(CommonAgentStateError a, CommonAgentStateError b) {
    return a.byte_ == b.byte_;
  }

 private:
  static constexpr std::uint8_t kind_byte(Kind kind) {
    return kind == Kind::Contract ? 0
                                  : static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 7);
  }
  std::uint8_t byte_;
};

}  // namespace vellox_razod_agent::platform_contract
