// Tests reach the AI product's entry, which only its content claim creates in the product.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::network_runtime::testing {

struct SharedNetworkAgentAccess {
  // Registers "ai" with a fresh member session and a lease of `lease_seconds`, storing
  // `authorization` as a claim would (fences included); returns the session.
  static std::string admit_ai(SharedNetworkAgent& agent,
                              const std::optional<CommonComputeProductAuthorization>& authorization,
                              std::uint64_t now, std::uint64_t lease_seconds = 60) {
    NetworkProductRegistration registration =
        NetworkProductRegistration::primary(NetworkProductNamespace::Ai, "2.0.0", 3, "linux-x64");
    registration.lease_seconds = lease_seconds;
    IssuedSession session = issue_member_session();
    RegisteredProduct entry;
    entry.registration = registration;
    entry.status = product_status(registration);
    entry.expires_unix = now + lease_seconds;
    entry.has_member_session = true;
    entry.member_session_sha256 = session.sha256;
    agent.fence_ai_compute_authorization(authorization);
    if (authorization) {
      agent.authorizations_.insert_or_assign(NetworkProductNamespace::Ai, *authorization);
    } else {
      agent.authorizations_.erase(NetworkProductNamespace::Ai);
    }
    agent.synchronize_activity();
    agent.registered_.insert_or_assign(NetworkProductNamespace::Ai, std::move(entry));
    return session.text;
  }
  static RegisteredProduct& entry(SharedNetworkAgent& agent, NetworkProductNamespace product) {
    return agent.registered_.at(product);
  }
};

}  // namespace vellox_razod_agent::network_runtime::testing
