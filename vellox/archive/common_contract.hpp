// Version numbers of the contract the service shares with the local network agent.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellox::common_contract {

inline constexpr std::int64_t COMMON_AGENT_ADAPTER_ABI = 1;
inline constexpr std::string_view COMMON_AGENT_COMPONENT_VERSION = "1.1.0";
// The local IPC protocol spoken with the agent; its status document must name this number.
inline constexpr std::int64_t COMMON_AGENT_IPC_PROTOCOL = 2;
inline constexpr std::int64_t COMMON_AGENT_STATE_SCHEMA = 6;

}  // namespace vellox::common_contract
