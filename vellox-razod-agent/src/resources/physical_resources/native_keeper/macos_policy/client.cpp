// The agent's side of the policy readback: it pins the keeper's socket path, connects within a
// deadline, checks the keeper's greeting and identity, sends the request, and keeps what came back
// in one observation record per exchange.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy {
namespace {

namespace identity = native_identity;
namespace kernel = platform::kernel_identity;
using Clock = std::chrono::steady_clock;

// The failure verdicts used here: Unavailable when a fact or the stream could not be had,
// Unbounded when a policy was read but fails bounded(), Changed when something was read and
// differs from what was expected.
constexpr Status UNAVAILABLE = identity::status_of(identity::InfrastructureScopeError::Unavailable);
constexpr Status UNBOUNDED = identity::status_of(identity::InfrastructureScopeError::Unbounded);
constexpr Status CHANGED = identity::status_of(identity::InfrastructureScopeError::Changed);

// Whole milliseconds left before `deadline`, 0 once it has passed.
int millis_left(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0 and callers stop slightly early rather
  // than late. The upper clamp keeps the narrowing to int from overflowing.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

// Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A zero
// timeval would turn the timeout off and let the call block forever, so callers with a computed
// remainder must rule out 0 first.
bool set_timeout(int fd, int option, int millis) {
  timeval limit{.tv_sec = millis / 1000, .tv_usec = (millis % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Reads a little-endian word byte by byte, so neither alignment nor host byte order matters: bytes
// 01 02 00 00 give 0x0201, which is 513. The caller must keep at + 4 within the 48 bytes.
std::uint32_t u32_at(const std::array<std::uint8_t, REPLY_BYTES>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// The low word comes first, so this reads eight bytes and needs at + 8 within the frame.
std::uint64_t u64_at(const std::array<std::uint8_t, REPLY_BYTES>& bytes, std::size_t at) {
  return std::uint64_t{u32_at(bytes, at)} | (std::uint64_t{u32_at(bytes, at + 4)} << 32);
}

// Magic, reserved word and the member's echo: whether the reply is one for this member.
bool addressed_to(const std::array<std::uint8_t, REPLY_BYTES>& bytes, std::uint64_t unique,
                  std::uint32_t version) {
  // Frame layout the offsets rely on: tag at 0, return code at 8, error number at 12, four
  // property words at 16 to 31, unique at 32, version at 40, and a word at 44 that must be zero.
  return std::equal(REPLY_TAG.begin(), REPLY_TAG.end(), bytes.begin()) && u32_at(bytes, 44) == 0 &&
         u64_at(bytes, 32) == unique && u32_at(bytes, 40) == version;
}

// The limits travel as unsigned words and are reinterpreted as signed, so 0xFFFFFFFF becomes -1,
// which bounded() then rejects. The attributes stay unsigned.
Properties properties_at(const std::array<std::uint8_t, REPLY_BYTES>& bytes) {
  return Properties{.active = static_cast<std::int32_t>(u32_at(bytes, 16)),
                    .active_attr = u32_at(bytes, 20),
                    .inactive = static_cast<std::int32_t>(u32_at(bytes, 24)),
                    .inactive_attr = u32_at(bytes, 28)};
}

}  // namespace

// For example, active 4096 and inactive 4096 with both attributes 1 pass, while inactive 2048
// fails, as does any limit of 0 or below.
bool bounded(const Properties& properties) {
  return properties.active > 0 && properties.active_attr == 1 &&
         properties.inactive == properties.active && properties.inactive_attr == 1;
}

base::Json properties_json(const Properties& properties) {
  return base::JsonObject{{"active", properties.active},
                          {"active_attr", properties.active_attr},
                          {"inactive", properties.inactive},
                          {"inactive_attr", properties.inactive_attr}};
}

// ---- The member ---------------------------------------------------------------------------------

std::optional<MacPolicyCurrentMember> MacPolicyCurrentMember::capture(Status& error) {
  const pid_t pid = ::getpid();
  std::optional<identity::MemberBirth> birth = identity::read_member_birth(pid);
  if (!birth) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  // Effective, real and saved user must be one non-root user, and the live process must still
  // report it. A process running as 501 with a saved user of 0 is refused, because it could switch
  // back.
  if (birth->uid == 0 || birth->uid != birth->ruid || birth->uid != birth->svuid ||
      birth->uid != ::geteuid() || birth->uid != ::getuid()) {
    error = CHANGED;
    return std::nullopt;
  }
  std::optional<kernel::TaskNameRight> right = kernel::acquire_task_name(pid);
  if (!right) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  // The right is checked to name this very process before it is kept, since later observations
  // rely on it.
  if (kernel::task_name_pid(*right) != pid) {
    error = CHANGED;
    return std::nullopt;
  }
  const std::optional<identity::NativeBootIdentity> boot = identity::NativeBootIdentity::current();
  identity::NativeScopeError scope_error{};
  std::optional<identity::NativeProcessScope> scope =
      identity::NativeProcessScope::capture_current_process(scope_error);
  if (!boot || !scope) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  MacPolicyCurrentMember member{.birth = *birth,
                                .task_name = std::move(*right),
                                .boot_sha256 = boot->sha256,
                                .scope = std::move(*scope)};
  // The facts were read one after another, so they are all read again against the stored baseline.
  // A member that moved in between is never returned.
  const Status check = member.observe().status;
  if (check != SAME) {
    error = check;
    return std::nullopt;
  }
  return member;
}

identity::MacPolicyProvenance MacPolicyCurrentMember::observe() const {
  Status status = SAME;
  // Only the first reason sticks, so the order of the checks below ranks them: an unreadable fact
  // outranks a differing one.
  const auto fail = [&status](Status why) {
    if (status == SAME) status = why;
  };
  const std::optional<identity::NativeBootIdentity> boot = identity::NativeBootIdentity::current();
  identity::NativeScopeError scope_error{};
  const std::optional<identity::NativeProcessScope> scope_now =
      identity::NativeProcessScope::capture_current_process(scope_error);
  const std::optional<identity::MemberBirth> birth_now = identity::read_member_birth(birth.pid);
  const std::optional<pid_t> named = kernel::task_name_pid(task_name);
  // Each comparison below is guarded by its own reading, so a missing fact reports Unavailable and
  // is not also taken for a difference.
  if (!boot || !scope_now || !birth_now) fail(UNAVAILABLE);
  if (boot && boot->sha256 != boot_sha256) fail(CHANGED);
  if (scope_now && !(*scope_now == scope)) fail(CHANGED);
  if (birth_now && !(*birth_now == birth)) fail(CHANGED);
  // Unlike the other facts, a task name that no longer resolves counts as Changed, unless an
  // unreadable fact has already set the status.
  const bool task_same = named && *named == birth.pid;
  if (!task_same) fail(CHANGED);
  identity::MacPolicyProvenance provenance;
  provenance.status = status;
  // The record is built whatever the status, pairing original values with fresh ones. Facts that
  // could not be read appear as null, and the audit fields are null in every member record.
  provenance.record = base::JsonObject{
      {"role", "current_member"},
      {"original_pid", birth.pid},
      {"original_unique", birth.unique},
      {"original_version", birth.version},
      {"original_audit_token", nullptr},
      {"original_audit_uid", nullptr},
      {"original_audit_ruid", nullptr},
      {"original_member_birth", birth.to_json()},
      {"original_local_task_name",
       base::JsonArray{base::Json(task_name.pid), base::Json(task_name.handle.get())}},
      {"original_boot_sha256", boot_sha256},
      {"original_observer", scope.to_json()},
      {"observed_boot_sha256", boot ? base::Json(boot->sha256) : base::Json(nullptr)},
      {"observed_observer", scope_now ? scope_now->to_json() : base::Json(nullptr)},
      {"observed_audit_token", nullptr},
      {"observed_unique", nullptr},
      {"observed_member_birth", birth_now ? birth_now->to_json() : base::Json(nullptr)},
      {"task_check", task_same ? "same_original" : "changed"},
      {"validation", identity::validation_word(status)},
  };
  return provenance;
}

// ---- The stream ---------------------------------------------------------------------------------

std::optional<base::UniqueFd> connect_bounded(const std::string& socket_path, Status& error) {
  // Set up front so that every early return reports Unavailable. It becomes SAME only once the
  // stream is fully configured.
  error = UNAVAILABLE;
  sockaddr_un address{};
  // One byte of sun_path is kept for the terminating zero, which the zero-initialised address
  // supplies and the length below counts. A longer path is refused, not truncated.
  if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Non-blocking only for the connect, so that the wait can be bounded by poll instead of by the
  // kernel.
  if (fd.get() < 0 || ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CLIENT_DEADLINE_MS);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return std::nullopt;
    for (;;) {
      // The remainder is recomputed on each pass, so repeated signals cannot stretch the wait
      // beyond the fixed deadline.
      const int left = millis_left(deadline);
      if (left == 0) return std::nullopt;
      pollfd wait{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&wait, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1 || (wait.revents & POLLOUT) == 0) return std::nullopt;
      break;
    }
    // Writability only says the attempt has ended, not that it succeeded, so the socket's own
    // error decides. The -1 start value means only an explicit 0 from the kernel passes.
    int pending = -1;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0 ||
        size != sizeof pending || pending != 0) {
      return std::nullopt;
    }
  }
  // Writes use MSG_NOSIGNAL: a closed peer is a broken pipe, not a signal.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0 ||
      !set_timeout(fd.get(), SO_RCVTIMEO, CLIENT_DEADLINE_MS) ||
      !set_timeout(fd.get(), SO_SNDTIMEO, CLIENT_DEADLINE_MS)) {
    return std::nullopt;
  }
  error = SAME;
  return fd;
}

// Reads exactly eight bytes, so anything sent after the greeting stays in the stream for the next
// reader. A short greeting, end of stream or timeout is Unavailable.
Status read_issuer_greeting(int fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CLIENT_DEADLINE_MS);
  std::array<std::uint8_t, 8> greeting{};
  std::size_t have = 0;
  while (have < greeting.size()) {
    const int left = millis_left(deadline);
    // The timeout is re-armed with what remains, so a peer that sends one byte at a time still
    // gets 2000 ms in total rather than per byte. Testing for 0 first avoids switching the timeout
    // off.
    if (left == 0 || !set_timeout(fd, SO_RCVTIMEO, left)) return UNAVAILABLE;
    const ssize_t got = ::recv(fd, greeting.data() + have, greeting.size() - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return UNAVAILABLE;
    have += static_cast<std::size_t>(got);
  }
  return greeting == HELLO ? SAME : CHANGED;
}

std::optional<Properties> decode(const std::array<std::uint8_t, REPLY_BYTES>& reply,
                                 std::uint64_t unique, std::uint32_t version, Status& error) {
  // The address is checked before the return code, so a failure reported to another process is
  // never taken as this member's.
  if (!addressed_to(reply, unique, version)) {
    error = CHANGED;
    return std::nullopt;
  }
  if (u32_at(reply, 8) != 0 || u32_at(reply, 12) != 0) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  return properties_at(reply);
}

// Works on the raw frame independently of decode(), so a native failure is kept with its codes and
// null properties. Otherwise native_call stays unset.
void retain_reply(PolicyReadbackObservation& observation, std::uint64_t unique,
                  std::uint32_t version) {
  const std::array<std::uint8_t, REPLY_BYTES>& bytes = observation.frame.bytes;
  if (observation.frame.received != REPLY_BYTES || !addressed_to(bytes, unique, version)) return;
  const auto return_code = static_cast<std::int32_t>(u32_at(bytes, 8));
  const auto error_number = static_cast<std::int32_t>(u32_at(bytes, 12));
  const bool succeeded = return_code == 0 && error_number == 0;
  observation.native_call = base::JsonObject{
      {"return_code", return_code},
      {"errno", error_number},
      {"properties", succeeded ? properties_json(properties_at(bytes)) : base::Json(nullptr)}};
}

// ---- The exchange -------------------------------------------------------------------------------

EndpointObservation CurrentTransport::observe() const {
  // All three are observed before any verdict, so the record stays complete even when the member
  // itself has changed.
  const identity::MacPolicyProvenance mine = member.observe();
  const Status path = socket_path.revalidate();
  const identity::MacPolicyProvenance keeper = issuer.observe(stream.get());
  EndpointObservation endpoint;
  endpoint.member = mine.record;
  endpoint.issuer = keeper.record;
  endpoint.socket_path = std::string(identity::validation_word(path));
  endpoint.status = mine.status != SAME ? mine.status : path != SAME ? path : keeper.status;
  return endpoint;
}

namespace {

PolicyReadbackObservation member_record(std::string_view stage) {
  PolicyReadbackObservation record;
  record.side = "member";
  record.stage = std::string(stage);
  record.operation_error = base::Json(nullptr);
  return record;
}

}  // namespace

// The exchange is bracketed by two observations, and a policy is returned only when both hold.
// Failures do not return early: they set a local status, so each path reaches the second
// observation and the observer.
std::optional<Properties> CurrentTransport::readback_observed(
    const std::optional<Properties>& retained, const Observer& observer, Status& error) {
  PolicyReadbackObservation record = member_record("write_request");
  std::optional<Properties> result;
  Status failure = SAME;
  // A context that already differs stops the exchange before any byte is sent.
  record.before = observe();
  if (record.before->status != SAME) {
    failure = record.before->status;
  } else if (::send(stream.get(), REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(REQUEST.size())) {
    record.transport_error = identity::TransportFailure::io(
        "write_request", std::error_code(errno, std::generic_category()));
    failure = UNAVAILABLE;
  } else {
    record.stage = "read_frame";
    record.frame_origin = "received_on_original_transport";
    // One deadline covers the whole frame: if 20 bytes arrive after 1500 ms, the other 28 have
    // about 500 ms left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CLIENT_DEADLINE_MS);
    // Bytes land directly in the record, so a partial frame and its length still reach the
    // observer when the read fails.
    FrameObservation& frame = record.frame;
    while (frame.received < REPLY_BYTES) {
      const int left = millis_left(deadline);
      if (left == 0) {
        record.transport_error = identity::TransportFailure{
            .stage = "read_frame", .error_number = std::nullopt, .kind = "deadline"};
        break;
      }
      if (!set_timeout(stream.get(), SO_RCVTIMEO, left)) {
        record.transport_error = identity::TransportFailure::io(
            "read_timeout", std::error_code(errno, std::generic_category()));
        break;
      }
      const ssize_t got = ::recv(stream.get(), frame.bytes.data() + frame.received,
                                 REPLY_BYTES - frame.received, 0);
      if (got < 0 && errno == EINTR) continue;
      // A receive timeout surfaces here as an I/O error. The "deadline" kind is recorded only when
      // the check at the top of the loop finds no time left.
      if (got < 0) {
        record.transport_error = identity::TransportFailure::io(
            "read_frame", std::error_code(errno, std::generic_category()));
        break;
      }
      if (got == 0) {
        record.transport_error = identity::TransportFailure{
            .stage = "read_frame", .error_number = std::nullopt, .kind = "eof"};
        break;
      }
      frame.received += static_cast<std::size_t>(got);
    }
    if (record.transport_error) {
      failure = UNAVAILABLE;
    } else {
      // Must come before decoding, so that the record keeps the keeper's codes even when the reply
      // yields no policy.
      retain_reply(record, member.birth.unique, member.birth.version);
      Status decode_error = SAME;
      const std::optional<Properties> properties =
          decode(frame.bytes, member.birth.unique, member.birth.version, decode_error);
      if (!properties) {
        failure = decode_error;
      } else if (!bounded(*properties)) {
        failure = UNBOUNDED;
      } else if (retained) {
        // Stays unset when no comparison took place. The outcome below depends on telling unset
        // from false.
        record.matches_retained_policy = *retained == *properties;
        if (*record.matches_retained_policy) {
          result = properties;
        } else {
          failure = CHANGED;
        }
      } else {
        result = properties;
      }
    }
  }
  // Identity is checked again after the reply, because a keeper, path or member that changed
  // meanwhile makes the answer worthless.
  record.after = observe();
  const Status after = record.after->status;
  if (result && after == SAME) {
    record.operation_error = base::Json(nullptr);
  } else {
    // A changed context outranks the exchange's own failure, since it casts doubt on whatever the
    // exchange reported.
    record.operation_error = base::Json(identity::validation_word(after != SAME ? after : failure));
  }
  // The order matters: context first, then transport, then the content of the reply.
  if (record.before->status != SAME || after != SAME) {
    record.outcome = "context_error";
  } else if (record.transport_error) {
    record.outcome = "transport_error";
  } else if (failure == CHANGED && record.matches_retained_policy != false) {
    record.outcome = "protocol_error";
  } else if (failure == UNBOUNDED) {
    record.outcome = "policy_unbounded";
  } else if (failure != SAME && record.matches_retained_policy != false) {
    record.outcome = "reported_native_error";
  } else if (record.matches_retained_policy == false) {
    record.outcome = "policy_changed";
  } else {
    record.outcome = "configured_snapshot_only";
  }
  // The record is handed over before returning, on success and failure alike. On success the
  // caller's error is left untouched.
  observer(record);
  if (after != SAME) {
    error = after;
    return std::nullopt;
  }
  if (!result) error = failure;
  return result;
}

// Either pointer may be null when capture stopped before that part existed: the member is then
// left out and the path reads "not_captured". The status is the error passed in, not the result of
// the fresh observations, and "before" stays unset because no exchange began.
void capture_failure(const Observer& observer, std::string_view stage, Status error,
                     const MacPolicyCurrentMember* member,
                     const identity::RootSocketPath* socket_path) {
  PolicyReadbackObservation record = member_record(stage);
  EndpointObservation endpoint;
  if (member) endpoint.member = member->observe().record;
  endpoint.socket_path = socket_path
                             ? std::string(identity::validation_word(socket_path->revalidate()))
                             : std::string("not_captured");
  endpoint.status = error;
  record.after = std::move(endpoint);
  record.operation_error = base::Json(identity::validation_word(error));
  record.outcome = stage == "connect" ? "transport_error" : "capture_context_error";
  observer(record);
}

void write_control(const PolicyReadbackObservation& observation, int fd) {
  // The allowance covers the whole line, its line feed included.
  identity::write_bounded_line(fd, base::write_json(observation.to_json()),
                               OBSERVATION_ALLOWANCE - 1);
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy
