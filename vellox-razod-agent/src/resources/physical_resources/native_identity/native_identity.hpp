// The agent's native identity records, shared with the memory-policy keeper: the kernel's record
// of a local-socket peer with its provenance, custody of the keeper's socket path, and transport
// failures. Process scopes and the boot identity have their own modules. Checks answer a status
// byte: SAME when nothing differs, otherwise an InfrastructureScopeError value. Nothing here throws
// but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "platform/kernel_identity.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"
#include "vellox-razod-agent/src/documents/native_infrastructure_scope/native_infrastructure_scope.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"

namespace vellox_razod_agent::physical_resources::native_identity {

using Status = std::uint8_t;
inline constexpr Status SAME = 255;

using native_infrastructure_scope::InfrastructureScopeError;
inline constexpr Status status_of(InfrastructureScopeError error) {
  return static_cast<Status>(error);
}
// "Unsupported", ...: the debug name of an error value (values above 3 read "Changed").
std::string_view debug_name(Status error);
// "same_original", "unsupported", ...
std::string_view validation_word(Status status);
// Null for SAME, else the lower-case word.
base::Json operation_word(Status status);

using native_boot_identity::NativeBootIdentity;
using native_process_scope::debug_name;
using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;

// The kernel's birth record of a member process.
struct MemberBirth {
  pid_t pid = 0;
  pid_t parent = 0;
  std::uint32_t uid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t svuid = 0;
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  std::uint64_t unique = 0;
  std::uint32_t version = 0;
  base::Json to_json() const;
  friend bool operator==(const MemberBirth&, const MemberBirth&) = default;
};
std::optional<MemberBirth> read_member_birth(pid_t pid);

struct MacPolicyProvenance;

// The kernel's record of the process at the other end of a local stream socket.
class MacPolicyKernelPeer {
 public:
  platform::kernel_identity::AuditToken token;
  pid_t pid = 0;
  std::uint64_t unique = 0;
  std::uint32_t version = 0;
  bool member = false;
  std::optional<MemberBirth> birth;                                   // member side only
  std::optional<platform::kernel_identity::TaskNameRight> task_name;  // member side only
  std::string boot_sha256;
  NativeProcessScope observer;

  // Captures the peer of `socket`: a member (the root keeper observing an agent process) or the
  // keeper seen from an agent. Answers the record or sets `error`.
  static std::optional<MacPolicyKernelPeer> capture(int socket, bool member, Status& error);
  // Re-reads what was captured and compares it.
  MacPolicyProvenance observe(int socket) const;
};

struct MacPolicyProvenance {
  base::Json record;  // the provenance object, keys in their order
  Status status = SAME;
};

// Custody of the keeper's socket path: the folders from its parent up to "/" held open, and the
// socket's recorded status.
class RootSocketPath {
 public:
  static std::optional<RootSocketPath> capture(const std::string& socket_path, Status& error);
  Status revalidate() const;
  const std::string& path() const { return path_; }

 private:
  struct Folder {
    std::string path;
    base::UniqueFd fd;
    base::FileStatus status;
  };
  std::string path_;
  std::vector<Folder> folders_;
  base::FileStatus socket_;
};
// The default path of the keeper's socket.
inline constexpr std::string_view KEEPER_SOCKET_PATH =
    "/Library/PrivilegedHelperTools/ai.vellox.native-policy-v1.sock";

struct TransportFailure {
  std::string stage;
  std::optional<int> error_number;
  std::string kind;
  // The record of an I/O error at `stage`.
  static TransportFailure io(std::string_view stage, const std::error_code& error);
  base::Json to_json() const;
};

// Writes `text` and one newline as one record through a writer that allows `allowance` bytes for
// the record (the newline not counted). Past the allowance nothing more is written, the record
// is left without its newline and the write fails with an error whose message is
// "native_policy_observation_bound". Throws std::system_error.
void write_bounded_line(int fd, std::string_view text, std::size_t allowance = 16384);

}  // namespace vellox_razod_agent::physical_resources::native_identity
