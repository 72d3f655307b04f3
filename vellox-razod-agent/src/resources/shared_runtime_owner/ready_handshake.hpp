// The one line on standard output by which the launcher learns that the agent is ready and where
// the control API that serves it listens. Nothing else is written to standard output in the
// normal mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vellox_razod_agent::shared_runtime_owner {

inline constexpr std::string_view READY_FORMAT = "vellox-razod-agent-ready";

struct ReadyRecord {
  std::optional<std::string> member_session;
  std::optional<std::uint32_t> launcher_pid;
  std::string format = std::string(READY_FORMAT);
  std::string host = "127.0.0.1";
  std::uint64_t version = 2;
  std::uint64_t protocol = 2;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::optional<bool> owner;
};

// The compact line: format, version, protocol, host, port, pid, launcher_pid, owner and
// member_session in that order, absent members left out, then one newline.
std::string ready_line(const ReadyRecord& record);

// Writes the object, then the newline, then flushes, each under the stream's lock; the first
// failing step ends it. None on success, else the system's error text.
std::optional<std::string> write_ready_handshake(ReadyRecord record, std::FILE* out = stdout);

}  // namespace vellox_razod_agent::shared_runtime_owner
