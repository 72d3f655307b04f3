// Tests only: a raw-socket HTTP/1.1 client for the control server, sending exact bytes and reading
// until the server closes, with the head split from the body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellox_razod_agent::ipc::testing {

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything until the peer closes, or until `timeout` passes without a byte.
inline std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return out;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

struct RawReply {
  int status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;

  // The value of a header (names compared in lower case), if present.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string field = line.substr(0, colon);
        for (char& c : field) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (field == name) {
          std::size_t value = colon + 1;
          while (value < line.size() && line[value] == ' ') ++value;
          return line.substr(value);
        }
      }
      at = end;
    }
    return std::nullopt;
  }
};

inline RawReply parse_reply(const std::string& raw) {
  RawReply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

// One exchange of exact bytes on a fresh connection.
inline RawReply exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  RawReply reply = parse_reply(read_all(fd));
  ::close(fd);
  return reply;
}

}  // namespace vellox_razod_agent::ipc::testing
