/*
 * Asks the kernel, as root, for a connected member's memory limits and packs the answer into a
 * fixed-size reply. observe() compares the running process with the identity held in the
 * RootIssuer, observe_peer() adds the state of the member behind a socket, and read_peer() makes
 * the control call between two such observations. A result is handed out only if both came back
 * SAME; either way one record is emitted and one unit of the caller's budget is spent.
 * build_reply() fixes the byte layout that the record and the sent reply share.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy {
namespace {

namespace identity = native_identity;
namespace kernel = platform::kernel_identity;

constexpr Status UNAVAILABLE = identity::status_of(identity::InfrastructureScopeError::Unavailable);
constexpr Status CHANGED = identity::status_of(identity::InfrastructureScopeError::Changed);

// Writes little-endian whatever the host's byte order: 0x01020304 at offset 8 puts 04 03 02 01
// into bytes 8 to 11. The caller must keep at + 3 below REPLY_BYTES.
void put_u32(std::array<std::uint8_t, REPLY_BYTES>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, REPLY_BYTES> build_reply(const QueryResult& query, std::uint64_t unique,
                                                  std::uint32_t version) {
  std::array<std::uint8_t, REPLY_BYTES> reply{};
  std::memcpy(reply.data(), REPLY_TAG.data(), REPLY_TAG.size());
  put_u32(reply, 8, static_cast<std::uint32_t>(query.return_code));
  put_u32(reply, 12, static_cast<std::uint32_t>(query.error_number));
  // After a failed call, bytes 16 to 31 keep the zeros of the initialiser, so a reader must look
  // at the return code before taking them as limits.
  if (query.return_code == 0) {
    put_u32(reply, 16, static_cast<std::uint32_t>(query.properties.active));
    put_u32(reply, 20, query.properties.active_attr);
    put_u32(reply, 24, static_cast<std::uint32_t>(query.properties.inactive));
    put_u32(reply, 28, query.properties.inactive_attr);
  }
  // The 64-bit id goes out as two words, low half first: 0x0000000100000002 gives 2 at offset 32
  // and 1 at offset 36.
  put_u32(reply, 32, static_cast<std::uint32_t>(unique));
  put_u32(reply, 36, static_cast<std::uint32_t>(unique >> 32));
  put_u32(reply, 40, version);
  return reply;  // bytes 44 to 47: reserved, zero
}

// Takes its readings before judging them, so the observation carries what could be read even when
// the first test already decides the status.
RootIssuerObservation RootIssuer::observe() const {
  RootIssuerObservation observation;
  observation.original_process = scope;
  observation.original_boot_sha256 = boot_sha256;
  observation.real_uid = ::getuid();
  observation.effective_uid = ::geteuid();
  const std::optional<identity::NativeBootIdentity> boot = identity::NativeBootIdentity::current();
  if (boot) observation.observed_boot_sha256 = boot->sha256;
  identity::NativeScopeError scope_error{};
  observation.observed_process = identity::NativeProcessScope::capture_current_process(scope_error);
  const std::uint8_t program_status = program.revalidate();
  // The first test that fails names the status. An unreadable boot identity counts as CHANGED, but
  // an uncaptured process scope as UNAVAILABLE, and that is tested ahead of program_status, so it
  // wins when both fail.
  if (observation.real_uid != 0 || observation.effective_uid != 0 || !boot) {
    observation.status = CHANGED;
  } else if (boot->sha256 != boot_sha256) {
    observation.status = CHANGED;
  } else if (!observation.observed_process) {
    observation.status = UNAVAILABLE;
  } else if (program_status != SAME || !(*observation.observed_process == scope)) {
    observation.status = CHANGED;
  } else {
    observation.status = SAME;
  }
  return observation;
}

EndpointObservation RootIssuer::observe_peer(int socket,
                                             const identity::MacPolicyKernelPeer& member) const {
  EndpointObservation endpoint;
  endpoint.root_issuer = observe();
  identity::MacPolicyProvenance provenance = member.observe(socket);
  endpoint.member = std::move(provenance.record);
  // The issuer's status comes first: the member's own status shows only while the issuer is SAME.
  endpoint.status =
      endpoint.root_issuer->status != SAME ? endpoint.root_issuer->status : provenance.status;
  return endpoint;
}

// Returns a result even when the control call failed, so that the member can be told the return
// code and errno. An empty return means the context did not hold or no call was made, with the
// reason in error. observation_failed is set apart from that, so a caller has to test both.
std::optional<QueryResult> RootIssuer::read_peer(int socket,
                                                 const identity::MacPolicyKernelPeer& member,
                                                 int& budget, bool& observation_failed,
                                                 Status& error) const {
  PolicyReadbackObservation record;
  record.stage = "GET8";
  record.request_prefix.received = REQUEST.size();
  std::memcpy(record.request_prefix.bytes.data(), REQUEST.data(), REQUEST.size());
  record.before = observe_peer(socket, member);
  const Status combined = record.before->status;
  std::optional<QueryResult> result;
  Status refusal = SAME;
  if (combined == SAME && member.member) {
    QueryResult query;
    kernel::MemoryLimitProperties properties;
    // errno is cleared because a successful call need not reset it, and a stale value would turn
    // the outcome into native_error.
    errno = 0;
    query.return_code = control(kernel::MEMORYSTATUS_CMD_GET_MEMLIMIT_PROPERTIES, member.pid, 0,
                                &properties, sizeof properties);
    query.error_number = errno;
    query.succeeded = query.return_code == 0;
    if (query.return_code == 0) query.properties = properties;
    base::JsonObject call{{"return_code", query.return_code}, {"errno", query.error_number}};
    if (query.return_code == 0 && query.error_number == 0) {
      call.insert_or_assign("properties",
                            base::JsonObject{{"active", query.properties.active},
                                             {"active_attr", query.properties.active_attr},
                                             {"inactive", query.properties.inactive},
                                             {"inactive_attr", query.properties.inactive_attr}});
    } else {
      call.insert_or_assign("properties", nullptr);
    }
    record.native_call = base::Json(std::move(call));
    record.frame.bytes = build_reply(query, member.unique, member.version);
    record.frame.received = REPLY_BYTES;
    record.frame_origin = "prepared_actual_reply_not_yet_sent";
    result = query;
  } else {
    refusal = combined == SAME ? UNAVAILABLE : combined;
  }
  record.after = observe_peer(socket, member);
  const Status after = record.after->status;
  // The later observation outranks the earlier refusal, and it discards a result already obtained
  // if the context changed during the call.
  if (!result || after != SAME) {
    record.operation_error = identity::operation_word(after != SAME ? after : refusal);
  }
  if (combined != SAME || after != SAME) {
    record.outcome = "context_error";
  } else if (!result) {
    record.outcome = "query_not_attempted";
  } else if (result->return_code == 0 && result->error_number == 0) {
    record.outcome = "native_snapshot_only";
  } else {
    record.outcome = "native_error";
  }
  // Spent even when no call was attempted, so refused queries count against the connection too.
  --budget;
  observation_failed = emit_keeper_observation(record) != SAME;
  if (after != SAME || !result) {
    error = after != SAME ? after : refusal;
    return std::nullopt;
  }
  return result;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy
