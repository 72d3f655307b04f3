// Version numbers of the contract the service shares with the local network agent.
#pragma once

#include <cstdint>

namespace vellox::common_contract {

// The local IPC protocol spoken with the agent; its status document must name this number.
inline constexpr std::int64_t COMMON_AGENT_IPC_PROTOCOL = 2;

}  // namespace vellox::common_contract
