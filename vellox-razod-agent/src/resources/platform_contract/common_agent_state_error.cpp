/*
 * Turns the one-byte error into its text code, its status number and its debug name by looking the
 * byte up in two constant tables, one for the contract errors and one for the store's own errors.
 */
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_error.hpp"

#include <array>
#include <string>

namespace vellox_razod_agent::platform_contract {
namespace {

struct Entry {
  std::string_view code;
  std::string_view name;
  int status;
};

// The byte of a contract error is its raw enum value and also the index here, so the rows must
// keep the order of CommonAgentContractError.
constexpr std::array<Entry, 8> CONTRACT = {{
    {"common_agent_unknown_product", "UnknownProduct", 403},
    {"common_agent_reserved_product", "ReservedProduct", 403},
    {"common_agent_invalid_adapter", "InvalidAdapter", 400},
    {"common_agent_invalid_negotiation", "InvalidNegotiation", 400},
    {"common_agent_incompatible_protocol", "IncompatibleProtocol", 409},
    {"common_agent_incompatible_state_schema", "IncompatibleStateSchema", 409},
    {"common_agent_invalid_authority", "InvalidAuthority", 400},
    {"common_agent_invalid_operation", "InvalidOperation", 400},
}};

// Row n belongs to byte n + 8, in the order of Kind after Contract. Storage is Kind 3, so
// kind_byte gives 10 and the row is PLAIN[2].
constexpr std::array<Entry, 14> PLAIN = {{
    {"common_agent_state_unsafe_path", "UnsafePath", 503},
    {"common_agent_state_future_schema", "FutureSchema", 503},
    {"common_agent_state_storage", "Storage", 503},
    {"common_agent_state_clock", "Clock", 503},
    {"common_agent_state_invalid_lease", "InvalidLease", 400},
    {"common_agent_state_invalid_session", "InvalidSession", 400},
    {"common_agent_state_already_attached", "AlreadyAttached", 409},
    {"common_agent_state_unauthorized", "Unauthorized", 403},
    {"common_agent_state_replay", "Replay", 409},
    {"common_agent_state_revoked", "Revoked", 409},
    {"common_agent_state_invalid_record", "InvalidRecord", 400},
    {"common_agent_state_invalid_transition", "InvalidTransition", 409},
    {"common_agent_state_conflict", "Conflict", 409},
    {"common_agent_state_not_found", "NotFound", 404},
}};

// Expects a byte of at most 21, the last row of PLAIN; the index is not checked.
const Entry& entry_of(std::uint8_t byte) { return byte < 8 ? CONTRACT[byte] : PLAIN[byte - 8]; }

}  // namespace

std::string_view CommonAgentStateError::code() const { return entry_of(byte_).code; }
int CommonAgentStateError::status() const { return entry_of(byte_).status; }

// Splits at 8 like entry_of, but has to know the side itself because the contract names alone are
// wrapped.
std::string CommonAgentStateError::debug_name() const {
  if (byte_ < 8) return "Contract(" + std::string(CONTRACT[byte_].name) + ")";
  return std::string(PLAIN[byte_ - 8].name);
}

}  // namespace vellox_razod_agent::platform_contract
