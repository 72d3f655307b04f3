/*
 * Reads the process's limits, gathers what is needed to talk to the keeper, and asks it for the
 * memory policy twice, with another reading of the limits in between. Each step runs only when the
 * one before it succeeded, so the first failure ends the capture. Member, socket path, issuer and
 * stream are collected one by one and then handed to a single transport that carries out both
 * readbacks.
 */
#include "vellox-razod-agent/src/resources/native_infrastructure_scope/macos/macos.hpp"

#include <sys/resource.h>

#include <utility>

namespace vellox_razod_agent::native_infrastructure_scope::macos {
namespace {

namespace identity = physical_resources::native_identity;
namespace policy = physical_resources::native_keeper::macos_policy;
using identity::SAME;

constexpr Status UNAVAILABLE = identity::status_of(InfrastructureScopeError::Unavailable);
constexpr Status UNBOUNDED = identity::status_of(InfrastructureScopeError::Unbounded);
constexpr Status CHANGED = identity::status_of(InfrastructureScopeError::Changed);

// One reading of the two identities that the limits are tied to; a member is empty when it could
// not be read.
struct Stable {
  std::optional<identity::NativeBootIdentity> boot;
  std::optional<identity::NativeProcessScope> scope;
};

// The scope's own error is dropped here, so callers see only that the value is empty.
Stable read_stable() {
  identity::NativeScopeError error{};
  return Stable{.boot = identity::NativeBootIdentity::current(),
                .scope = identity::NativeProcessScope::capture_current_process(error)};
}

}  // namespace

std::optional<Limits> Limits::current(Status& error) {
  rlimit address_space{};
  rlimit processes{};
  if (::getrlimit(RLIMIT_AS, &address_space) != 0 || ::getrlimit(RLIMIT_NPROC, &processes) != 0) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  // An unlimited resource is stored as the numeric value of RLIM_INFINITY and compares like any
  // other number.
  return Limits{.address_space_current = address_space.rlim_cur,
                .address_space_maximum = address_space.rlim_max,
                .processes_current = processes.rlim_cur,
                .processes_maximum = processes.rlim_max};
}

// Reads identity, limits, identity, limits, so that each pair of readings spans a reading of the
// other kind. The limits returned are the first ones read.
std::optional<Limits> observe_current(Status& error) {
  const Stable first = read_stable();
  if (!first.boot || !first.scope) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  Status limit_error = SAME;
  const std::optional<Limits> before = Limits::current(limit_error);
  if (!before) {
    error = limit_error;
    return std::nullopt;
  }
  const Stable second = read_stable();
  // A boot that was readable a moment ago and no longer is counts as changed, whereas a scope lost
  // in the same way counts as unavailable.
  if (!second.boot) {
    error = CHANGED;
    return std::nullopt;
  }
  if (!second.scope) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  const std::optional<Limits> after = Limits::current(limit_error);
  if (!after) {
    error = limit_error;
    return std::nullopt;
  }
  // Limits are compared field by field, so a soft limit that moved alone is enough for Changed.
  if (second.boot->sha256 != first.boot->sha256 || !(*second.scope == *first.scope) ||
      !(*after == *before)) {
    error = CHANGED;
    return std::nullopt;
  }
  return before;
}

// Trouble with the limits is returned under its own status. Failures from the member capture up to
// the first readback come back as Unbounded, and their detail goes to the observer.
Status capture_current_observed(const std::string& socket_path, const policy::Observer& observer) {
  Status error = SAME;
  const std::optional<Limits> limits = observe_current(error);
  if (!limits) return error;
  std::optional<policy::MacPolicyCurrentMember> member =
      policy::MacPolicyCurrentMember::capture(error);
  if (!member) {
    // Neither member nor path exists yet, so both are null; later failures pass whatever has been
    // captured by then.
    policy::capture_failure(observer, "current_member", error, nullptr, nullptr);
    return UNBOUNDED;
  }
  std::optional<identity::RootSocketPath> path =
      identity::RootSocketPath::capture(socket_path, error);
  if (!path) {
    policy::capture_failure(observer, "socket_path", error, &*member, nullptr);
    return UNBOUNDED;
  }
  std::optional<base::UniqueFd> stream = policy::connect_bounded(socket_path, error);
  if (!stream) {
    policy::capture_failure(observer, "connect", error, &*member, &*path);
    return UNBOUNDED;
  }
  error = policy::read_issuer_greeting(stream->get());
  if (error != SAME) {
    policy::capture_failure(observer, "issuer_greeting", error, &*member, &*path);
    return UNBOUNDED;
  }
  std::optional<identity::MacPolicyKernelPeer> issuer =
      identity::MacPolicyKernelPeer::capture(stream->get(), false, error);
  if (!issuer) {
    policy::capture_failure(observer, "authenticate_root_peer", error, &*member, &*path);
    return UNBOUNDED;
  }
  // Ownership moves here: the four locals must not be used after this, and the same connection
  // serves both readbacks.
  policy::CurrentTransport transport{.member = std::move(*member),
                                     .issuer = std::move(*issuer),
                                     .socket_path = std::move(*path),
                                     .stream = std::move(*stream)};
  policy::EndpointObservation endpoint = transport.observe();
  if (endpoint.status != SAME) {
    policy::PolicyReadbackObservation record;
    record.side = "member";
    record.stage = "capture_context";
    // Built from the endpoint's status before the endpoint itself is moved into the record.
    record.operation_error = base::Json(identity::validation_word(endpoint.status));
    record.after = std::move(endpoint);
    record.outcome = "context_error";
    observer(record);
    return UNBOUNDED;
  }
  // The first readback has no earlier properties to go by; its result is passed to the second.
  const std::optional<policy::Properties> first =
      transport.readback_observed(std::nullopt, observer, error);
  if (!first) return UNBOUNDED;
  // Compared with the limits read before connecting, so a change made during the exchange ends the
  // capture before the second readback.
  const std::optional<Limits> again = observe_current(error);
  if (!again) return error;
  if (!(*again == *limits)) return CHANGED;
  (void)transport.readback_observed(first, observer, error);
  // The second readback's result and error are both dropped, and the status is Unbounded either
  // way.
  return UNBOUNDED;
}

}  // namespace vellox_razod_agent::native_infrastructure_scope::macos
