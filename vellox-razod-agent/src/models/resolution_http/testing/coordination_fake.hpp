// Tests only: the coordination server's resolve endpoint on 127.0.0.1. It reads each request
// whole, records it, and answers with the raw bytes its handler gives (so a test controls the
// status line, every header, the framing and pauses). By default it answers a POST of a pull
// command with the resolution signed for that command by the test resolution key.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::resolution_http::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// What the fake sends back: `head` and then `body`, after `delay`; with `hold_open` the
// connection stays open (sending nothing more) until the client goes or the fake stops.
struct RawReply {
  std::string head;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hold_open = false;
};

inline RawReply reply(int status, std::string content_type, std::string body,
                      bool with_length = true) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return RawReply{std::move(head), std::move(body)};
}

// The signed resolution of the command in a request body, as the coordination server answers.
inline RawReply resolution_reply(const SeenRequest& request) {
  const auto command = state::PullCommand::read(base::parse_json(request.body));
  if (!command) return reply(400, "application/json", "{}\n");
  return reply(200, std::string(RESOLUTION_CONTENT_TYPE),
               state::testing::signed_envelope(*command).canonical_bytes());
}

class CoordinationFake {
 public:
  using Handler = std::function<RawReply(const SeenRequest&)>;

  explicit CoordinationFake(Handler handler = resolution_reply) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fake coordination server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~CoordinationFake() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }

  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(RESOLVE_PATH);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted, whether or not a whole request arrived on them.
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      handle(fd);
      ::close(fd);
    }
  }

  // Waits `delay` unless the fake stops or the client goes first.
  bool wait(int fd, std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p = {fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 5) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
      }
    }
    return !stop_;
  }

  void handle(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      if (stop_) return;
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest seen;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    seen.method = first.substr(0, first.find(' '));
    seen.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      line_end = next;
    }
    seen.body = data.substr(head_end + 4);
    const auto length = seen.headers.find("content-length");
    const std::size_t want = length == seen.headers.end() ? 0 : std::stoul(length->second);
    while (seen.body.size() < want) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      seen.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    const RawReply answer = handler_(seen);
    if (answer.delay.count() > 0 && !wait(fd, answer.delay)) return;
    const std::string out = answer.head + answer.body;
    std::size_t sent = 0;
    while (sent < out.size() && !stop_) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    if (answer.hold_open) wait(fd, std::chrono::hours(1));
  }

  Handler handler_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::jthread thread_;
};

}  // namespace vellox_razod_agent::resolution_http::testing
