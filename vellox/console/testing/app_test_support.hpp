// The harness of the console route tests: the console application built by `create_app` on
// temporary folders (a catalog made by the catalog's own initialisation, a console database, an
// optional UI folder), served by the real HTTP server on a loopback port, and called over real
// HTTP with libcurl (or with exact bytes over a socket, for request targets curl would rewrite).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"

namespace vellox::console::app::testing {

namespace fs = std::filesystem;

// The session token the harness gives `create_app` and sends by default.
inline const std::string SESSION_TOKEN =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view INDEX_HTML = "<!doctype html><title>Vellox</title>\n";

// Sets environment variables (nullopt: unsets) and puts the old values back when it goes away.
using base::testing::ScopedEnvironment;

// One answer: status, header fields with lower-case names (repeated fields joined by ", "), body.
struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  base::Json json() const { return base::parse_json(body); }
};

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct AppHarnessOptions {
  bool session = true;                                      // give create_app SESSION_TOKEN
  bool ui = false;                                          // a UI folder with an index.html
  std::shared_ptr<razod::RazodAgentClient> razod_client{};  // absent: the unavailable client
  // Set before create_app and kept until the harness goes away (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
  // Last changes to the factory's options (after the harness filled its own).
  std::function<void(CreateAppOptions&)> configure{};
  // Runs after create_app, before the server starts (to add a probe route, say).
  std::function<void(ConsoleApp&)> before_serve{};
  bool start = true;  // false: call start() after preparing the folders
};

class AppHarness {
 public:
  explicit AppHarness(AppHarnessOptions options = {})
      : options_(std::move(options)), environment_(options_.environment) {
    catalog_ = dir_ / "catalog";
    database_ = dir_ / "state" / "console.db";
    scratch_ = dir_ / "scratch";
    fs::create_directories(scratch_);
    fs::create_directories(database_.parent_path());
    vellox::lifecycle::catalog_init(catalog_);
    if (options_.ui) {
      ui_root_ = dir_ / "ui";
      fs::create_directories(*ui_root_);
      base::testing::write_file(*ui_root_ / "index.html", std::string(INDEX_HTML));
    }
    if (options_.start) start();
  }
  ~AppHarness() { stop(); }
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Folders: the temporary root, the catalog, the database file, its folder (the state folder),
  // a scratch folder for the test, and the UI folder when asked for.
  const fs::path& root() const { return dir_.path(); }
  const fs::path& catalog() const { return catalog_; }
  const fs::path& database() const { return database_; }
  fs::path state_folder() const { return database_.parent_path(); }
  const fs::path& scratch() const { return scratch_; }
  const std::optional<fs::path>& ui_root() const { return ui_root_; }

  // The options the factory is called with.
  CreateAppOptions app_options() const {
    CreateAppOptions options{.catalog_path = catalog_, .database_path = database_};
    if (options_.session) options.session_token = SESSION_TOKEN;
    options.ui_root = ui_root_;
    options.razod_client = options_.razod_client;
    if (options_.configure) options_.configure(options);
    return options;
  }

  // Builds the application and serves it on a new loopback port.
  void start() {
    if (app_ != nullptr) throw std::logic_error("the console application already runs");
    app_ = create_app(app_options());
    if (options_.before_serve) options_.before_serve(*app_);
    base::UniqueFd listener = base::http::listen_loopback();
    port_ = base::http::local_port(listener.get());
    server_ = std::make_unique<base::http::Server>(
        app_->http(), std::move(listener),
        base::http::ServerOptions{
            .threads = 8, .exit_grace = std::chrono::milliseconds(1000), .handle_signals = false});
    thread_ = std::jthread([server = server_.get()] { server->run(); });
  }
  // Stops the server and drops the application (start() may build a new one on the same folders).
  void stop() {
    if (server_ != nullptr) server_->request_exit();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    app_.reset();
  }

  ConsoleApp& app() { return *app_; }
  AppContext& context() { return app_->context(); }
  AppState& state() { return app_->state(); }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  // A request as call() would send it, for tests that change a setting (time-outs, body bound).
  base::http_client::Request request(const std::string& method, const std::string& target,
                                     const std::string& body = "",
                                     const base::http_client::Headers& headers = {},
                                     bool with_session = true) const {
    base::http_client::Request r;
    r.method = method;
    r.url = url(target);
    r.body.assign(body.begin(), body.end());
    r.timeout = std::chrono::seconds(60);
    r.headers.emplace_back("Expect", "");  // no 100-continue round trip for larger bodies
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    if (with_session) r.headers.emplace_back("X-Vellox-Session", SESSION_TOKEN);
    for (const auto& header : headers) r.headers.push_back(header);
    return r;
  }

  static HttpAnswer perform(const base::http_client::Request& request) {
    const base::http_client::Response response = base::http_client::perform(request);
    HttpAnswer answer;
    answer.status = response.status;
    for (const auto& [name, value] : response.headers) {
      std::string& field = answer.headers[lower(name)];
      field = field.empty() ? value : field + ", " + value;
    }
    answer.body.assign(response.body.begin(), response.body.end());
    return answer;
  }

  // One request over HTTP; the session header is sent unless `with_session` is false.
  HttpAnswer call(const std::string& method, const std::string& target,
                  const std::string& body = "", const base::http_client::Headers& headers = {},
                  bool with_session = true) const {
    return perform(request(method, target, body, headers, with_session));
  }

  // Sends `head_and_body` exactly as given (it should ask for "Connection: close") and parses
  // the answer; bodies of fixed length only.
  HttpAnswer raw(const std::string& head_and_body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    std::string data;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::size_t sent = 0;
      while (sent < head_and_body.size()) {
        const ssize_t n =
            ::send(fd, head_and_body.data() + sent, head_and_body.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        data.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    HttpAnswer answer;
    const std::size_t head_end = data.find("\r\n\r\n");
    if (data.size() < 12 || head_end == std::string::npos) {
      throw std::runtime_error("no HTTP answer");
    }
    answer.status = std::stol(data.substr(9, 3));
    std::size_t at = data.find("\r\n") + 2;
    while (at < head_end) {
      const std::size_t end = data.find("\r\n", at);
      const std::string line = data.substr(at, end - at);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::string& field = answer.headers[lower(line.substr(0, colon))];
      field = field.empty() ? value : field + ", " + value;
      at = end + 2;
    }
    answer.body = data.substr(head_end + 4);
    return answer;
  }
  // A GET of `target` as raw bytes, with or without the session header.
  HttpAnswer raw_get(const std::string& target, bool with_session = true) const {
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (with_session) head += "X-Vellox-Session: " + SESSION_TOKEN + "\r\n";
    return raw(head + "\r\n");
  }

 private:
  AppHarnessOptions options_;
  ScopedEnvironment environment_;
  base::testing::TempDir dir_;
  fs::path catalog_;
  fs::path database_;
  fs::path scratch_;
  std::optional<fs::path> ui_root_;
  std::unique_ptr<ConsoleApp> app_;
  std::unique_ptr<base::http::Server> server_;
  std::jthread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace vellox::console::app::testing
