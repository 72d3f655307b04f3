// Admission of a localize session, its gate and member host, and the supervision of its thread.
#include "vellox-razod-agent/src/control/ipc/localize/localize.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/bytes.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/sized_thread.hpp"

namespace vellox_razod_agent::ipc::localize {
namespace {

namespace lr = localize_runtime;
using common_compute_requester_service::CommonComputeRequesterError;
using Clock = std::chrono::steady_clock;
using ServiceError = lr::ServiceError;

// The return after the switch covers a value outside the enumerators. Conflict and Cancelled share
// 409 and differ in the code string alone.
IpcResponse requester_error(CommonComputeRequesterError error) {
  switch (error) {
    case CommonComputeRequesterError::Invalid:
      return IpcResponse::error(400, "common_compute_requester_invalid");
    case CommonComputeRequesterError::Unauthorized:
      return IpcResponse::error(403, "common_compute_requester_unauthorized");
    case CommonComputeRequesterError::Busy:
      return IpcResponse::error(429, "common_compute_requester_busy");
    case CommonComputeRequesterError::Conflict:
      return IpcResponse::error(409, "common_compute_requester_conflict");
    case CommonComputeRequesterError::Unavailable:
      return IpcResponse::error(503, "common_compute_requester_unavailable");
    case CommonComputeRequesterError::Cancelled:
      return IpcResponse::error(409, "common_compute_requester_cancelled");
  }
  return IpcResponse::error(503, "common_compute_requester_unavailable");
}

// Folds A to Z by adding 32, so 'U' (85) meets 'u' (117). Other bytes, including those from 0x80
// up, must match exactly, whatever the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A hold that can be withdrawn after it was granted: the gate is asked anew at each question, and
// a refusal there answers without asking the inner hold.
class MemberHold final : public lr::LocalizeMemoryHold {
 public:
  MemberHold(std::shared_ptr<lr::LocalizeMemoryHold> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  bool currently_permitted() const override {
    return gate_->permitted() && inner_->currently_permitted();
  }

 private:
  std::shared_ptr<lr::LocalizeMemoryHold> inner_;
  std::shared_ptr<Gate> gate_;
};

// Closes the gate whichever way the upgrade task ends.
struct SessionEnd {
  std::shared_ptr<Gate> gate;
  ~SessionEnd() { gate->end(); }
};

// The unix time from the state's clock, or the system's.
std::optional<std::uint64_t> time_from(const std::function<std::optional<std::uint64_t>()>& clock) {
  // A set clock has the last word: when it gives nothing, the system clock is not tried instead.
  if (clock) return clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A time before 1970 would wrap to a huge value in the unsigned cast below.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Everything the session thread holds, released in the order the session ends them. A session
// whose 101 never went out ends its gate here.
struct Session {
  // The member host and the holds it wrapped share this gate and may outlive the session; ending
  // it makes them refuse from then on.
  ~Session() {
    if (gate) gate->end();
  }
  SessionContext context;
  std::shared_ptr<void> permit;
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease;
  std::unique_ptr<common_localize_io::RuntimeIo> io;
  std::shared_ptr<std::atomic<bool>> begun;
  std::shared_ptr<Gate> gate;
  std::atomic<bool> finished{false};
};

void log_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void session_body(Session& session) {
  std::optional<LocalizeProductServiceError> failure;
  // An exception must not leave the thread's body; whatever is thrown becomes an Internal failure
  // and takes the same path as a returned one.
  try {
    failure = run(session.context, session.io->reader, session.io->writer, *session.begun);
  } catch (...) {
    failure = ServiceError::Internal;
  }
  if (failure) {
    log_line("common_localize_operation_failed operation=" + session.context.operation.name() +
             " error_code=" + failure->code() + "\n");
    // A cancelled session gets no error frame: once the gate is closed or the member is no longer
    // permitted, the failure is logged and nothing is written.
    if (session.gate->permitted()) {
      write_error(*session.context.runtime, session.io->writer, *failure);
    }
  }
  // The permit goes back as soon as the operation is over, without waiting for the supervisor's
  // next round. The lease reference dropped here is not the last, since supervise keeps its own
  // until it returns.
  session.permit.reset();
  session.lease.reset();
}

// The upgrade task: runs on the connection's serving thread once the 101 head is out.
void supervise(UpgradedConnection connection, std::shared_ptr<Session> session) {
  // Declared first and so destroyed last, after the join below; it covers the early returns too.
  SessionEnd end{session->gate};
  const std::shared_ptr<Gate> gate = session->gate;
  const auto lease = session->lease;
  // Time has passed since admission while the 101 went out, so permission and memory are asked
  // again before a thread is started.
  if (!gate->permitted() || !lease->currently_permitted()) return;
  session->io = common_localize_io::runtime_io(connection.fd, std::move(connection.pending),
                                               common_localize_io::MemoryLease::of(lease));
  if (!session->io) return;
  const common_localize_io::RuntimeIoCancellation cancellation = session->io->scope.cancellation();
  session->begun = std::make_shared<std::atomic<bool>>(false);
  const auto begun = session->begun;
  const Operation operation = session->context.operation;

  base::SizedThread thread;
  try {
    // The lambda holds its own reference to the session. The release store follows session_body,
    // so a supervisor that reads true with acquire also sees what the body wrote.
    thread = base::SizedThread::start(SESSION_STACK_BYTES, "common-localize", [session] {
      session_body(*session);
      session->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return;
  }
  // Deadlines count from here, not from admission, and are checked once a round: a Recover is
  // cancelled at the first round at or after 90 seconds.
  const Clock::time_point start = Clock::now();
  const Clock::time_point long_deadline = start + std::chrono::seconds(90);
  const Clock::time_point first_frame = start + std::chrono::seconds(10);
  for (;;) {
    if (session->finished.load(std::memory_order_acquire)) break;
    bool deadline = false;
    // Downloads run without a time limit. A Runtime session has ten seconds to deliver its request
    // frame and no limit while begun is set. Bootstrap, Provision and Recover have 90 seconds in
    // total.
    switch (operation.kind) {
      case Operation::Kind::Download:
      case Operation::Kind::CancelDownload:
        break;
      case Operation::Kind::Runtime:
        deadline = !begun->load(std::memory_order_acquire) && Clock::now() >= first_frame;
        break;
      default:
        deadline = Clock::now() >= long_deadline;
    }
    const bool member = gate->permitted();
    const bool memory = lease->currently_permitted();
    if (deadline || !member || !memory) {
      // close gives true just for the call that found the gate open, so the line is logged once
      // although later rounds come back here. The flags were read before the close, so a deadline
      // with a valid member logs member_permitted=true.
      if (gate->close()) {
        const auto flag = [](bool value) { return value ? "true" : "false"; };
        log_line("common_localize_stream_cancelled operation=" + operation.name() +
                 " deadline=" + flag(deadline) + " member_permitted=" + flag(member) +
                 " memory_permitted=" + flag(memory) + "\n");
      }
      // The loop goes on after this, since the session thread may still be inside the localize
      // service; a call that works on for a second delays the end by that long.
      cancellation.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  thread.join();
}

}  // namespace

std::string Operation::name() const {
  switch (kind) {
    case Kind::Bootstrap:
      return "Bootstrap";
    case Kind::Provision:
      return "Provision";
    case Kind::Download:
      return "Download";
    case Kind::CancelDownload:
      return "CancelDownload";
    case Kind::Runtime:
      return "Runtime";
    case Kind::Recover:
      return "Recover(" + std::string(lr::name(outcome)) + ")";
  }
  return "Recover";
}

// The slash in the second test keeps "/razod/v2/localizer" out. The bare path is claimed as well,
// so that it gets a 400 from operation.
bool is_path(std::string_view path) {
  return path == "/razod/v2/localize" || path.starts_with("/razod/v2/localize/");
}

// Checks the head field by field, then looks up the path's last part in a table. No body may be
// announced, because bytes after the head are taken as frames of the private protocol.
std::variant<Operation, LocalizeProductServiceError> operation(const RequestHead& head) {
  const LocalizeProductServiceError invalid = ServiceError::InvalidArguments;
  if (head.method != "POST" || head.version != "HTTP/1.1" || head.has_query) return invalid;
  const auto length = single_header(head.headers, "content-length");
  if (!length || *length != "0") return invalid;
  if (has_header(head.headers, "transfer-encoding") || has_header(head.headers, "expect")) {
    return invalid;
  }
  const auto connection = single_header(head.headers, "connection");
  // One lone token in either letter case: "Upgrade" passes, a list such as "keep-alive, upgrade"
  // does not. The protocol name below must match byte for byte.
  if (!connection || !equals_ignoring_case(*connection, "upgrade")) return invalid;
  const auto upgrade = single_header(head.headers, "upgrade");
  if (!upgrade || *upgrade != PROTOCOL) return invalid;
  constexpr std::string_view prefix = "/razod/v2/localize/";
  if (!head.path.starts_with(prefix)) return invalid;
  const std::string_view suffix = std::string_view(head.path).substr(prefix.size());
  using K = Operation::Kind;
  using O = LocalizeRuntimeTerminalOutcome;
  struct Entry {
    std::string_view suffix;
    Operation operation;
  };
  // Operation needs an outcome, so entries other than Recover carry Fail as a filler.
  // "recover-success" has no entry and ends in the refusal below.
  static constexpr Entry TABLE[] = {
      {"bootstrap", {K::Bootstrap, O::Fail}},
      {"provision", {K::Provision, O::Fail}},
      {"download", {K::Download, O::Fail}},
      {"cancel-download", {K::CancelDownload, O::Fail}},
      {"runtime", {K::Runtime, O::Fail}},
      {"recover-cancel", {K::Recover, O::Cancel}},
      {"recover-fail", {K::Recover, O::Fail}},
      {"recover-timeout", {K::Recover, O::Timeout}},
      {"recover-expiry", {K::Recover, O::Expiry}},
  };
  for (const Entry& entry : TABLE) {
    if (entry.suffix == suffix) return entry.operation;
  }
  return invalid;
}

// Pipeline failures are sorted out first; of the rest, the three faults listed give 400 and
// whatever remains, AcquisitionUnavailable for one, keeps the initial 503.
IpcResponse error_response(const LocalizeProductServiceError& failure) {
  const std::string code = failure.code();
  int status = 503;
  if (failure.pipeline()) {
    status = 429;
  } else if (failure == LocalizeProductServiceError(ServiceError::InvalidArguments) ||
             failure == LocalizeProductServiceError(ServiceError::InvalidBinding) ||
             failure == LocalizeProductServiceError(ServiceError::UnsafePath)) {
    status = 400;
  }
  return IpcResponse::error(status, code);
}

lr::HoldResult MemberHost::wrap(lr::HoldResult result) const {
  // A refused reservation has no hold and passes through as it is. Otherwise the wrapper takes
  // over the hold, so that closing the gate later also revokes what was granted earlier.
  if (result.hold) result.hold = std::make_shared<MemberHold>(std::move(result.hold), gate_);
  return result;
}

lr::HoldResult MemberHost::reserve_request_memory(std::uint64_t bytes) {
  if (!gate_->permitted()) return {};
  return wrap(inner_->reserve_request_memory(bytes));
}

lr::HoldResult MemberHost::reserve_artifact_memory(std::uint64_t bytes) {
  if (!gate_->permitted()) return {};
  return wrap(inner_->reserve_artifact_memory(bytes));
}

std::uint64_t MemberHost::spawn(lr::LocalizeLaunch launch) {
  if (!gate_->permitted()) return 0;
  return inner_->spawn(std::move(launch));
}

std::uint64_t MemberHost::verify_recovery(std::string_view worker_record) {
  if (!gate_->permitted()) return 0;
  return inner_->verify_recovery(worker_record);
}

// The permit and the lease are locals until the Session takes them over, so a refusal in between
// gives them back. Errors can be HTTP answers up to the 101; later ones travel as frames.
IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader&) {
  // 1. The request head.
  auto classified = operation(head);
  if (const auto* failure = std::get_if<LocalizeProductServiceError>(&classified)) {
    return error_response(*failure);
  }
  const Operation op = std::get<Operation>(classified);
  // 2. The member.
  const auto product = single_header(head.headers, "x-vellox-product");
  const auto member = single_header(head.headers, "x-vellox-member-session");
  if (!product || *product != "quarn" || !member || member->empty() || member->size() > 512) {
    return requester_error(CommonComputeRequesterError::Unauthorized);
  }
  // 3, 4. The member's context, under the agent's lock.
  std::optional<network_runtime::CommonLocalizeContext> context;
  {
    // The guard ends with this block, before the gate below takes the same lock for its own
    // questions.
    auto guard = state.agent->lock();
    if (!guard) return requester_error(CommonComputeRequesterError::Unavailable);
    const auto now = unix_now(state);
    if (!now) return requester_error(CommonComputeRequesterError::Unavailable);
    auto captured = (*guard)->ipc_localize_context(product, member, *now);
    if (const auto* refused = std::get_if<CommonComputeRequesterError>(&captured)) {
      return requester_error(*refused);
    }
    context.emplace(std::move(std::get<network_runtime::CommonLocalizeContext>(captured)));
  }
  // 5, 6.
  if (context->requester.authorization.product != network_runtime::NetworkProductNamespace::Quarn) {
    return requester_error(CommonComputeRequesterError::Unauthorized);
  }
  if (!context->requester.resource_owner) {
    return error_response(ServiceError::AcquisitionUnavailable);
  }
  common_compute_resources::CommonComputeResourceOwner owner = *context->requester.resource_owner;
  // 7. A streamed-exchange permit.
  std::shared_ptr<void> permit = state.request_class.try_take();
  if (!permit) return requester_error(CommonComputeRequesterError::Busy);
  // 8. The session's memory, keyed by the requester's owner identity.
  physical_resources::ResourceError memory_error{};
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease =
      owner.reserve_in_process_memory(physical_resources::CommonAgentProduct::Quarn,
                                      base::sha256_hex(base::as_bytes(context->owner_identity)),
                                      SESSION_MEMORY_BYTES, memory_error);
  if (!lease) return error_response(lr::PipelineError::Capacity);
  // 9. The gate re-asks the agent, at the time of each question, for the captured context.
  auto gate = std::make_shared<Gate>(
      [agent = state.agent, clock = state.clock, captured = *context]() -> bool {
        // The lambda owns copies of the agent pointer, the clock and the context, as the gate
        // outlives this call. No time or no lock counts as not permitted.
        const std::optional<std::uint64_t> now = time_from(clock);
        if (!now) return false;
        auto guard = agent->lock();
        return guard && (*guard)->ipc_localize_context_permitted(captured, *now);
      });
  // 10-12. The member host, the installed release and the session's paths.
  auto host = std::make_shared<MemberHost>(lr::localize_worker_host(owner), gate);
  auto release = state.localize->installed_quarn_localize_bootstrap_release(*host);
  if (const auto* failure = std::get_if<LocalizeProductServiceError>(&release)) {
    // No Session exists yet to end the gate, and the host has already been handed to the service.
    gate->end();
    return error_response(*failure);
  }
  auto paths = installed_paths(context->program_path);
  if (std::holds_alternative<LocalizeProductServiceError>(paths)) {
    gate->end();
    return error_response(ServiceError::UnsafePath);
  }
  // 13, 14. The 101 answer; the session starts once it is out.
  auto session = std::make_shared<Session>();
  session->context = SessionContext{
      .operation = op,
      .paths = std::get<Paths>(std::move(paths)),
      .release = std::get<std::shared_ptr<lr::LocalizeInstalledBootstrapRelease>>(release),
      .host = host,
      .runtime = state.localize,
      .clock = [clock = state.clock] { return time_from(clock); }};
  session->permit = std::move(permit);
  session->lease = std::move(lease);
  session->gate = gate;
  IpcResponse response;
  response.status = 101;
  response.headers = {
      {"connection", "upgrade"}, {"upgrade", std::string(PROTOCOL)}, {"cache-control", "no-store"}};
  // The callback owns the session and gives it up on its first call, so it can run once. If it is
  // dropped without running, the Session's destructor ends the gate, and the permit and lease are
  // released.
  response.upgrade = [session](UpgradedConnection connection) mutable {
    supervise(std::move(connection), std::move(session));
  };
  return response;
}

}  // namespace vellox_razod_agent::ipc::localize
