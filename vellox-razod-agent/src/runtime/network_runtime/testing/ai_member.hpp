// Tests only: a shared agent that holds its common agent state (so it has a resource owner) and an
// admitted AI member with its lease row recorded, as the AI product's content claim would leave it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/testing/agent_access.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::network_runtime::testing {

// Quarn's primary agent on a download state machine under `dir`, its common agent state store
// open under `dir` too.
inline SharedNetworkAgent agent_with_common_state(const std::filesystem::path& dir,
                                                  std::uint64_t now) {
  auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
      state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
      state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
      repository::SqliteStateRepository::open_selected(dir / "s" / "agent-state.db",
                                                       std::nullopt)));
  SharedNetworkAgent shared = SharedNetworkAgent::new_leased(
      std::move(downloads),
      NetworkProductRegistration::primary(NetworkProductNamespace::Quarn, "1.2.3", 7, "linux-x64"),
      now);
  platform_contract::CommonAgentStateError error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  auto store = platform_contract::CommonAgentStateStore::open(
      dir / "common" / "common-agent-state.sqlite", error);
  return std::move(shared).with_common_state_store(std::move(store), now);
}

// A fresh AI member session (the previous one is void), its lease row recorded.
inline std::string admit_ai_member(SharedNetworkAgent& agent, std::uint64_t now) {
  const std::string session =
      SharedNetworkAgentAccess::admit_ai(agent, authorization(NetworkProductNamespace::Ai), now);
  platform_contract::CommonAgentStateError error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  auto reader = platform_contract::CommonAgentStateStore::open_existing_resource_connection(
      agent.common_state_store()->path(), error);
  reader->record_owner_lease(physical_resources::CommonAgentProduct::Ai, session, now + 60, error);
  return session;
}

}  // namespace vellox_razod_agent::network_runtime::testing
