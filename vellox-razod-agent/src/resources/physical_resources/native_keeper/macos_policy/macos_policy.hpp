// The memory-policy keeper: a root daemon that serves one activated listening socket, one
// connection at a time in accept order, telling an authenticated member process the kernel's
// memory-limit properties for that very process. One peer process holds at most one connection
// in the keeper: more that it queues are closed unanswered. It proves its own identity (the root
// issuer) before every connection and around every step of an exchange, writes one JSON observation
// line to standard error for each reported step, and stops (status 1) when its own identity, its
// socket path or its listener fails. Single-threaded; nothing here throws but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "platform/code_signing.hpp"
#include "platform/kernel_identity.hpp"
#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_identity/native_identity.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy {

using native_identity::SAME;
using native_identity::Status;

inline constexpr std::string_view KEEPER_EXECUTABLE_PATH =
    "/Library/PrivilegedHelperTools/ai.vellox.native-policy-keeper";
inline constexpr std::string_view SOCKET_NAME = "PolicyReadback";
inline constexpr std::array<std::uint8_t, 8> HELLO = {'V', 'X', 'M', 'P', '0', '1', 'H', 0};
inline constexpr std::array<std::uint8_t, 8> REQUEST = {'V', 'X', 'M', 'P', '0', '1', 'R', 0};
inline constexpr std::array<std::uint8_t, 8> REPLY_TAG = {'V', 'X', 'M', 'P', '0', '1', 'A', 0};
inline constexpr std::size_t REPLY_BYTES = 48;
inline constexpr std::size_t OBSERVATION_ALLOWANCE = 16384;
inline constexpr int QUERY_BUDGET = 2;

// Where the keeper is installed. The defaults are the product's; tests place a keeper elsewhere.
struct KeeperConfig {
  std::string executable_path = std::string(KEEPER_EXECUTABLE_PATH);
  std::string socket_path = std::string(native_identity::KEEPER_SOCKET_PATH);
  // The trusted table of code signatures (platform/code_signing), beside the executable.
  std::string signatures_table = "/Library/PrivilegedHelperTools/" +
                                 std::string(platform::code_signing::TRUSTED_SIGNATURES_FILE);
};

// Runs the keeper; returns only when it stops, with the error value that stopped it. The
// arguments, program-self (argv[0] included) must be exactly one.
Status run(int argc, const char* const* argv, const KeeperConfig& config = {});

struct QueryResult {
  bool succeeded = false;  // return code 0
  platform::kernel_identity::MemoryLimitProperties properties;
  std::int32_t return_code = 0;
  std::int32_t error_number = 0;
};

// The 48-byte reply: the properties masked to zero unless the return code is 0.
std::array<std::uint8_t, REPLY_BYTES> build_reply(const QueryResult& query, std::uint64_t unique,
                                                  std::uint32_t version);

struct FrameObservation {
  std::array<std::uint8_t, REPLY_BYTES> bytes{};
  std::size_t received = 0;
  base::Json to_json() const;
};

struct RootIssuerObservation {
  native_identity::NativeProcessScope original_process;
  std::optional<native_identity::NativeProcessScope> observed_process;
  std::string original_boot_sha256;
  std::optional<std::string> observed_boot_sha256;
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  Status status = SAME;
  base::Json to_json() const;
};

struct EndpointObservation {
  std::optional<base::Json> member;  // provenance record
  std::optional<base::Json> issuer;  // provenance record of the keeper, in the member's records
  std::string socket_path = "held_by_activated_listener";
  std::optional<RootIssuerObservation> root_issuer;
  Status status = SAME;
  base::Json to_json() const;
};

// One observation record, filled field by field by the step it reports.
struct PolicyReadbackObservation {
  std::string side = "root_issuer";
  std::string stage;
  std::optional<EndpointObservation> before;
  std::optional<EndpointObservation> after;
  FrameObservation frame;
  FrameObservation request_prefix;
  std::string frame_origin = "no_frame";
  std::optional<native_identity::TransportFailure> transport_error;
  std::optional<base::Json> native_call;
  std::optional<bool> matches_retained_policy;
  base::Json operation_error;
  std::string outcome = "not_attempted";
  base::Json to_json() const;  // {"event":..., "facts":{...}}
};

// Writes one record to standard error under the process's standard-error lock, bounded to
// OBSERVATION_ALLOWANCE bytes. SAME, or 1 when the write failed.
Status emit_keeper_observation(const PolicyReadbackObservation& observation);
// Writes one start-up failure line; write errors are ignored.
void observe_startup_failure(std::string_view stage, std::string_view error);

Status require_stream_socket(int fd);
Status require_listener_path(int fd, const std::string& socket_path);
// The activated listener, or an error value (descriptors received are closed on failure).
std::optional<int> activated_listener(const std::string& socket_path, Status& error);

class RootIssuer {
 public:
  native_identity::NativeProcessScope scope;
  native_running_program::macos::Program program;
  std::string boot_sha256;
  platform::kernel_identity::MemoryStatusControl control = nullptr;

  RootIssuerObservation observe() const;
  Status revalidate() const { return observe().status; }
  EndpointObservation observe_peer(int socket,
                                   const native_identity::MacPolicyKernelPeer& member) const;
  // The query step: writes the "GET8" record; none with `error` set when no result may be sent.
  std::optional<QueryResult> read_peer(int socket,
                                       const native_identity::MacPolicyKernelPeer& member,
                                       int& budget, bool& observation_failed, Status& error) const;
};

// ---- The member's side: the agent reading back its own memory policy -------------------------

using Properties = platform::kernel_identity::MemoryLimitProperties;
inline bool operator==(const Properties& a, const Properties& b) {
  return a.active == b.active && a.active_attr == b.active_attr && a.inactive == b.inactive &&
         a.inactive_attr == b.inactive_attr;
}
// One positive limit with the fatal attribute on both sides and equal limits.
bool bounded(const Properties& properties);
base::Json properties_json(const Properties& properties);

inline constexpr int CLIENT_DEADLINE_MS = 2000;

// The agent process as the member of an exchange: its birth (one non-root user throughout), a
// held right on itself, its boot identity and its process scope.
class MacPolicyCurrentMember {
 public:
  native_identity::MemberBirth birth;
  platform::kernel_identity::TaskNameRight task_name;
  std::string boot_sha256;
  native_identity::NativeProcessScope scope;

  static std::optional<MacPolicyCurrentMember> capture(Status& error);
  native_identity::MacPolicyProvenance observe() const;
};

// A connected, blocking stream to the keeper's socket within the connect deadline, with the
// broken-pipe signal off and 2-second read and write timeouts; none with `error` Unavailable.
std::optional<base::UniqueFd> connect_bounded(const std::string& socket_path, Status& error);
// The keeper's 8-byte greeting within its deadline: SAME, Unavailable, or Changed for other bytes.
Status read_issuer_greeting(int fd);
// The properties of a well-formed reply for this member; Changed for a reply that is malformed
// or addressed to another process, Unavailable when the keeper's native call failed.
std::optional<Properties> decode(const std::array<std::uint8_t, REPLY_BYTES>& reply,
                                 std::uint64_t unique, std::uint32_t version, Status& error);
// Keeps the reply as the record's "native_call" when it is whole and for this member.
void retain_reply(PolicyReadbackObservation& observation, std::uint64_t unique,
                  std::uint32_t version);

using Observer = std::function<void(const PolicyReadbackObservation&)>;

// One live connection to the keeper: the member, the authenticated keeper, the pinned socket
// path and the stream. Closed when dropped.
class CurrentTransport {
 public:
  MacPolicyCurrentMember member;
  native_identity::MacPolicyKernelPeer issuer;
  native_identity::RootSocketPath socket_path;
  base::UniqueFd stream;

  // Member, socket path and keeper observed again; the first that differs decides the verdict.
  EndpointObservation observe() const;
  // One request and reply, handing exactly one record to `observer`. The bounded policy, or none
  // with `error` set; with `retained`, the reply must repeat it.
  std::optional<Properties> readback_observed(const std::optional<Properties>& retained,
                                              const Observer& observer, Status& error);
};

// The record of a capture step that failed before an exchange could start.
void capture_failure(const Observer& observer, std::string_view stage, Status error,
                     const MacPolicyCurrentMember* member,
                     const native_identity::RootSocketPath* socket_path);

// The observation line of a record (an object {"event":...,"facts":...} and a line feed) written
// to `fd` within OBSERVATION_ALLOWANCE bytes. Throws std::system_error, with the text
// "native_policy_observation_bound" past the bound.
void write_control(const PolicyReadbackObservation& observation, int fd);

}  // namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy
