// A member agent's one exchange with the owner of the shared root: it registers its product (or,
// for the AI product, claims its content binding) over the owner's loopback control API and gets
// the member session that its ready line carries. Blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent {

inline constexpr std::size_t MAX_OWNER_REPLY_BYTES = 65536;
inline constexpr std::size_t MAX_CONTENT_BINDING_BYTES = 16384;

// A failure of the exchange; its text is the start-up failure message.
class MemberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing listens on the owner's port (the connection was refused) or the owner answered 503 as
// it closes: the owner is gone or going, so the caller runs the election again rather than trying
// the same port.
class OwnerUnreachable : public MemberError {
 public:
  using MemberError::MemberError;
};

struct MemberTiming {
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds retry_for{10000};
  std::chrono::milliseconds retry_pause{50};
  // No request runs past this point, retries included.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// POST "/razod/v2/products" with the registration; retried on transport failure until
// `retry_for` has passed. A refused connection throws OwnerUnreachable at once. Throws
// MemberError.
std::string register_with_owner(const shared_runtime_owner::SharedRuntimeRendezvous& rendezvous,
                                std::string_view token,
                                const network_runtime::NetworkProductRegistration& registration,
                                const MemberTiming& timing = {});

// POST "/razod/v2/content-bindings" with the claim, once, within 10 seconds. Throws MemberError.
std::string claim_ai_content_with_owner(
    const shared_runtime_owner::SharedRuntimeRendezvous& rendezvous, std::string_view token,
    const network_runtime::NetworkProductRegistration& registration, std::string_view binding,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace vellox_razod_agent
