// vellox-ollama-gateway --database PATH --state-file PATH --gateway-port PORT --source-path PATH
//   --executable-sha256 HEX, with the session token on standard input: the Ollama gateway helper
// that the service starts. Exits 0 after a shutdown request or SIGTERM, 2 for a bad command line
// or token, 1 when it cannot serve.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "vellox/tools/ollama_gateway/ollama_gateway.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const auto options = vellox::ollama_gateway::parse_gateway_options(
        std::vector<std::string>(argv + 1, argv + argc));
    const auto input = base::read_fd_bounded(0, 4096);
    const std::string token = vellox::ollama_gateway::read_session_token(
        input ? std::string_view(reinterpret_cast<const char*>(input->data()), input->size())
              : std::string_view());
    const char* url = std::getenv("VELLOX_OLLAMA_URL");
    vellox::ollama_gateway::run_gateway(
        options, token, url != nullptr ? std::optional<std::string_view>(url) : std::nullopt);
    return 0;
  } catch (const std::invalid_argument& error) {
    std::cerr << "vellox-ollama-gateway: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "vellox-ollama-gateway: " << error.what() << "\n";
    return 1;
  }
}
