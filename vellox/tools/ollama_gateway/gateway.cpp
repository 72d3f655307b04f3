// The helper's life: its command line and token, the two listeners, the state file that is there
// exactly while both serve, and the end on a shutdown request or a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/http_server.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_gateway/internal.hpp"
#include "vellox/tools/ollama_helper.hpp"

namespace vellox::ollama_gateway {

namespace {

namespace fs = std::filesystem;

// The gateway's fixed port on 127.0.0.1. SO_REUSEADDR lets a helper started right after another
// one stopped take the port while the old connections linger in TIME_WAIT.
base::UniqueFd listen_on_port(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "the Ollama gateway port " + std::to_string(port) + " is unavailable");
  }
  if (::listen(fd.get(), 128) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen");
  }
  return fd;
}

bool lowercase_hex(std::string_view value, std::size_t length) {
  return value.size() == length &&
         value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the state file only while it is still this helper's record: a helper started after
// this one was given up for dead owns whatever is there now.
void remove_own_state_file(const fs::path& path,
                           const ollama_control::OllamaHelperConnection& own) {
  try {
    if (ollama_helper::read_helper_state(path) == own) base::remove_file(path);
  } catch (const std::system_error&) {
  }
}

}  // namespace

GatewayOptions parse_gateway_options(const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> given;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    if (name != "--database" && name != "--state-file" && name != "--gateway-port" &&
        name != "--source-path" && name != "--executable-sha256") {
      throw std::invalid_argument("unknown option " + name);
    }
    if (i + 1 >= arguments.size()) throw std::invalid_argument(name + " needs a value");
    if (!given.emplace(name, arguments[i + 1]).second) {
      throw std::invalid_argument(name + " is given twice");
    }
  }
  for (const char* name :
       {"--database", "--state-file", "--gateway-port", "--source-path", "--executable-sha256"}) {
    const auto found = given.find(name);
    if (found == given.end() || found->second.empty()) {
      throw std::invalid_argument(std::string(name) + " is required");
    }
  }
  GatewayOptions options;
  options.database = given["--database"];
  options.state_file = given["--state-file"];
  options.source_path = given["--source-path"];
  options.executable_sha256 = given["--executable-sha256"];
  const std::string& port = given["--gateway-port"];
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    throw std::invalid_argument("--gateway-port must be a port number");
  }
  options.gateway_port = static_cast<std::uint16_t>(std::stoi(port));
  if (!lowercase_hex(options.executable_sha256, 64)) {
    throw std::invalid_argument("--executable-sha256 must be 64 lowercase hexadecimal digits");
  }
  return options;
}

std::string read_session_token(std::string_view input) {
  if (input.size() != 65 || input.back() != '\n' || !lowercase_hex(input.substr(0, 64), 64)) {
    throw std::invalid_argument(
        "standard input must hold the 64-digit session token and a line feed");
  }
  return std::string(input.substr(0, 64));
}

void run_gateway(const GatewayOptions& options, const std::string& session_token,
                 std::optional<std::string_view> ollama_url) {
  if (!ollama_control::is_session_token(session_token)) {
    throw std::invalid_argument("the session token must be 64 lowercase hexadecimal digits");
  }
  const std::string upstream = ollama_client::normalize_ollama_url(
      ollama_url && !ollama_url->empty() ? ollama_url : std::nullopt);
  const ollama_runtime_database::OllamaRuntimeDatabase database(options.database);
  database.require_current_schema();
  GatewayState state{.options = options,
                     .session_token = session_token,
                     .ollama_url = upstream,
                     .repository = ollama_repository::OllamaRepository(database)};

  base::UniqueFd gateway_listener = listen_on_port(options.gateway_port);
  base::UniqueFd control_listener = base::http::listen_loopback();
  state.control_port = base::http::local_port(control_listener.get());

  const base::http::AppOptions quiet{
      .title = "vellox-ollama-gateway", .openapi_path = "", .docs_path = ""};
  base::http::App gateway_app(quiet);
  add_gateway_routes(gateway_app, state);
  base::http::App control_app(quiet);
  add_control_routes(control_app, state);
  base::http::Server gateway_server(gateway_app, std::move(gateway_listener), {.threads = 32});
  base::http::Server control_server(control_app, std::move(control_listener), {.threads = 4});

  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  state.request_stop = [&] {
    const std::lock_guard lock(mutex);
    stop = true;
    changed.notify_all();
  };

  const ollama_control::OllamaHelperConnection own{
      .endpoint = "http://127.0.0.1:" + std::to_string(state.control_port),
      .session_token = session_token,
      .pid = ::getpid(),
      .gateway_port = options.gateway_port,
      .executable_sha256 = options.executable_sha256};
  // Both listeners take connections from here on, so the record names a helper that answers.
  base::atomic_write_file(options.state_file,
                          base::as_bytes(format::canonical_json(base::Json(own.document()))));

  // Whichever server ends first (a shutdown request, or a signal that each of them hears) ends
  // the other.
  std::thread gateway_thread([&] {
    gateway_server.run();
    state.request_stop();
  });
  std::thread control_thread([&] {
    control_server.run();
    state.request_stop();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stop; });
  }
  // The gateway port is free before the control port stops answering handshakes: whoever waits
  // for this helper to stop may start the next one on the same gateway port at once.
  state.stopping = true;
  gateway_server.request_exit();
  gateway_thread.join();
  control_server.request_exit();
  control_thread.join();
  remove_own_state_file(options.state_file, own);
}

}  // namespace vellox::ollama_gateway
