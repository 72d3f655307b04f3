// Tests only: a control server whose shared agent holds its common agent state (so it has a
// resource owner) and an admitted AI member with its lease row recorded, as the AI product's
// content claim would leave it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_http.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/testing/ai_member.hpp"

namespace vellox_razod_agent::ipc::testing {

inline const std::string CONTROL_TOKEN(64, 'a');

class AiControlServer {
 public:
  AiControlServer() {
    agent_ = std::make_shared<SharedAgent>(
        network_runtime::testing::agent_with_common_state(dir_.path(), now_));
    server_ = LoopbackIpcServer::bind_shared_on_port(agent_, CONTROL_TOKEN, 0);
    member_ = admit();
  }

  // A fresh AI member session (the previous one is void), its lease row recorded.
  std::string admit() {
    auto guard = agent_->lock();
    return network_runtime::testing::admit_ai_member(**guard, now_);
  }

  std::string head(std::string_view method, std::string_view target,
                   std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nX-Vellox-Razod-Session: " + CONTROL_TOKEN + "\r\n" + std::string(extra);
  }
  // An AI member's POST with a JSON body.
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "",
                   std::optional<std::string> member = std::nullopt) const {
    return head("POST", target,
                "Content-Type: application/json\r\nX-Vellox-Product: ai\r\n"
                "X-Vellox-Member-Session: " +
                    member.value_or(member_) + "\r\n" + std::string(extra) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
           std::string(body);
  }
  RawReply send(std::string_view request) const { return exchange(server_->port(), request); }

  IpcState& state() { return server_->state(); }
  std::uint16_t port() const { return server_->port(); }

  base::testing::TempDir dir_;
  const std::uint64_t now_ = network_runtime::testing::unix_now();
  std::shared_ptr<SharedAgent> agent_;
  std::unique_ptr<LoopbackIpcServer> server_;
  std::string member_;
};

inline std::string error_body(std::string_view code) {
  return "{\"error\":\"" + std::string(code) + "\"}\n";
}

}  // namespace vellox_razod_agent::ipc::testing
