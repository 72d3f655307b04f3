// The agent's side of a native inference for tests: event lines as the agent writes them, a
// terminal report that matches its output, and a loopback peer that answers one admission with
// an event stream and holds or cuts the connection as a test needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/http_connection.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::testing {

using namespace std::chrono_literals;
using base::Json;
using base::JsonObject;

inline const std::string NATIVE_JOB(32, 'f');
inline const std::string NATIVE_REQUEST = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// One event line exactly as the agent writes it.
inline std::string line(std::int64_t sequence, const std::string& kind,
                        base::Json payload = base::Json::object(),
                        const std::string& request_id = NATIVE_REQUEST) {
  return format::canonical_json(
      base::Json(base::JsonObject{{"format", base::Json("vellox-native-inference-event")},
                                  {"version", base::Json(1)},
                                  {"request_id", base::Json(request_id)},
                                  {"sequence", base::Json(sequence)},
                                  {"event", base::Json(kind)},
                                  {"payload", std::move(payload)}}));
}

inline base::Json completion(const std::string& output, std::int64_t tokens,
                             const std::string& stop = "end_of_generation") {
  return base::Json(
      base::JsonObject{{"output_sha256", base::Json(base::sha256_hex(base::as_bytes(output)))},
                       {"stop_reason", base::Json(stop)},
                       {"cancelled", base::Json(stop == "cancelled")},
                       {"output_tokens", base::Json(tokens)},
                       {"output_bytes", base::Json(static_cast<std::int64_t>(output.size()))},
                       {"rendered_prompt_sha256", base::Json(std::string(64, 'e'))},
                       {"prompt_tokens", base::Json(12)}});
}

// The agent's side of one admitted execution over loopback: it reads the request, answers with
// an ndjson head and `body`, then holds the connection for `hold` before closing it.
class NativeAgentPeer {
 public:
  explicit NativeAgentPeer(std::string body, std::chrono::milliseconds hold = 0ms,
                           bool chunked = false) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, body, hold, chunked] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n";
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", body.size());
        out += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body;
        // No terminating chunk: a chunked body cut short.
      } else {
        out += "\r\n" + body;
      }
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      const auto until = std::chrono::steady_clock::now() + hold;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      ::close(fd);
    });
  }
  ~NativeAgentPeer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  // An open exchange with the head read, as the opener hands it to the stream.
  std::unique_ptr<base::http_connection::Connection> connect(double timeout = 5) const {
    auto connection = std::make_unique<base::http_connection::Connection>("127.0.0.1", port_, 5);
    connection->send("POST", "/razod/v2/inference/run", {}, "{}");
    connection->read_head();
    connection->set_timeout(timeout);
    return connection;
  }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace vellox::inference::testing
