// Tests only: a control server whose shared agent holds its common agent state (so it has a
// resource owner) and an admitted AI member with its lease row recorded, as the AI product's
// content claim would leave it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/ipc/ipc.hpp"
#include "vellox-razod-agent/src/ipc/testing/raw_http.hpp"
#include "vellox-razod-agent/src/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/network_runtime/testing/agent_access.hpp"
#include "vellox-razod-agent/src/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/repository/repository.hpp"
#include "vellox-razod-agent/src/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc::testing {

// The server is bound with this token and head() sends the same one, so requests built here carry
// the matching session header.
inline const std::string CONTROL_TOKEN(64, 'a');

class AiControlServer {
 public:
  // Builds from the inside out: the download agent, the shared agent that takes it over, the
  // common state store, the server, and last the AI member.
  AiControlServer() {
    namespace nr = network_runtime;
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(dir_.path() / "s" / "agent-state.db",
                                                         std::nullopt)));
    nr::SharedNetworkAgent shared = nr::SharedNetworkAgent::new_leased(
        std::move(downloads),
        nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn, "1.2.3", 7,
                                                "linux-x64"),
        now_);
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto store = platform_contract::CommonAgentStateStore::open(
        dir_.path() / "common" / "common-agent-state.sqlite", error);
    // The agent is moved through this call and assigned back. It happens before the agent is
    // wrapped in SharedAgent, after which it is reached through the lock.
    shared = std::move(shared).with_common_state_store(std::move(store), now_);
    agent_ = std::make_shared<SharedAgent>(std::move(shared));
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; port()
    // reports the choice.
    server_ = LoopbackIpcServer::bind_shared_on_port(agent_, CONTROL_TOKEN, 0);
    member_ = admit();
  }

  // A fresh AI member session (the previous one is void), its lease row recorded.
  std::string admit() {
    namespace nr = network_runtime;
    // Held until the return, so nobody else who takes this lock sees the session admitted but its
    // lease row not yet recorded.
    auto guard = agent_->lock();
    const std::string session = nr::testing::SharedNetworkAgentAccess::admit_ai(
        **guard, nr::testing::authorization(nr::NetworkProductNamespace::Ai), now_);
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto reader = platform_contract::CommonAgentStateStore::open_existing_resource_connection(
        (*guard)->common_state_store()->path(), error);
    // now_ is read once at construction, so a later admit() records the same now_ + 60, not a
    // later one.
    reader->record_owner_lease(physical_resources::CommonAgentProduct::Ai, session, now_ + 60,
                               error);
    // The session is returned but not stored: after a second admit(), pass the new one to post()
    // as `member` or assign it to member_.
    return session;
  }

  // Ends after `extra` without a blank line, so the caller's `extra` must supply the final "\r\n"
  // and end each of its own headers with one.
  std::string head(std::string_view method, std::string_view target,
                   std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nX-Vellox-Razod-Session: " + CONTROL_TOKEN + "\r\n" + std::string(extra);
  }
  // An AI member's POST with a JSON body.
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "",
                   std::optional<std::string> member = std::nullopt) const {
    // The blank line comes after Content-Length, so `extra` may hold only complete header lines.
    // The length counts bytes: a body of "{}" sends 2.
    return head("POST", target,
                "Content-Type: application/json\r\nX-Vellox-Product: ai\r\n"
                "X-Vellox-Member-Session: " +
                    member.value_or(member_) + "\r\n" + std::string(extra) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
           std::string(body);
  }
  // Reads until the server closes; if it keeps the connection open, the call returns only once
  // read_all's timeout has passed without a byte.
  RawReply send(std::string_view request) const { return exchange(server_->port(), request); }

  IpcState& state() { return server_->state(); }
  std::uint16_t port() const { return server_->port(); }

  // Members are destroyed in reverse order, so the server goes first, then the agent, and the
  // directory with their databases last.
  base::testing::TempDir dir_;
  const std::uint64_t now_ = network_runtime::testing::unix_now();
  std::shared_ptr<SharedAgent> agent_;
  std::unique_ptr<LoopbackIpcServer> server_;
  std::string member_;
};

// Includes the trailing newline, so a whole body can be compared: "not_found" gives
// {"error":"not_found"} and a line feed.
inline std::string error_body(std::string_view code) {
  return "{\"error\":\"" + std::string(code) + "\"}\n";
}

}  // namespace vellox_razod_agent::ipc::testing
