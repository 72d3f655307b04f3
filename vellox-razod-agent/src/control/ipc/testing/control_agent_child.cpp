// Tests only: a running owner for clients of the control API. Argument: a state directory. It
// opens the download state there, registers its own quarn product, binds the control server on
// a free port and prints one line "<port> <session token> <own member session>", then serves
// until its standard input ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

int main(int argc, char** argv) {
  using namespace vellox_razod_agent;
  if (argc != 2) return 2;
  try {
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            std::filesystem::path(argv[1]) / "agent-state.db", std::nullopt)));
    const auto primary = network_runtime::NetworkProductRegistration::primary(
        network_runtime::NetworkProductNamespace::Quarn, "1.2.3", 7, "linux-x64");
    auto agent =
        network_runtime::SharedNetworkAgent::new_leased(std::move(downloads), primary, now);
    const std::string own = *agent.own_member_session();
    auto shared = std::make_shared<ipc::SharedAgent>(std::move(agent));
    const std::string token = base::hex_encode(base::crypto::random_bytes(32));
    auto server = ipc::LoopbackIpcServer::bind_shared_on_port(shared, token, 0);
    std::printf("%u %s %s\n", static_cast<unsigned>(server->port()), token.c_str(), own.c_str());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    server->close();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "control agent child: %s\n", error.what());
    return 1;
  }
}
