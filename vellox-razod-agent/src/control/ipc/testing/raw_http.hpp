// Tests only: a reply of the control server read until it closed, with the head split from the
// body, over the raw-socket client.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"

namespace vellox_razod_agent::ipc::testing {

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
  send_bytes(fd, request);
  RawReply reply = parse_reply(read_to_end(fd));
  ::close(fd);
  return reply;
}

}  // namespace vellox_razod_agent::ipc::testing
