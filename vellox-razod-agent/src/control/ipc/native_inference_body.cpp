/*
 * Takes in one POST that runs or cancels an inference, and ties its permission, its gate permit
 * and its memory to one shared budget. dispatch is the way in: it checks the head, captures the
 * member's context, takes the permit and reserves memory before it reads the body. Permission is
 * asked again around each of these steps, because it can lapse while the request waits. The body
 * then goes to run or cancel, which share the service in `state` under its mutex. The answer and
 * its event stream hold the budget until they are dropped.
 */
#include "vellox-razod-agent/src/control/ipc/native_inference_body.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "vellox-razod-agent/src/control/ipc/body_memory.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/native_inference_permission.hpp"

namespace vellox_razod_agent::ipc::native_inference_body {
namespace {

namespace ccrs = common_compute_requester_service;
namespace ccr = common_compute_resources;
namespace ir = inference_runtime;
namespace arc = network_runtime::ai_requester_context;
using Clock = std::chrono::steady_clock;
using Error = ccrs::CommonComputeRequesterError;
using Context = ccrs::CommonComputeRequesterContext;
using Lease = std::shared_ptr<ccr::CommonComputeMemoryLease>;

// Upper case is refused as well as a wrong length, so an accepted value has a single spelling.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Growing to the full capacity first lets the zeros also cover bytes left behind the current end.
// A string of 10 bytes in a buffer of 32 has all 32 overwritten before it is released.
void wipe(std::string& bytes) {
  bytes.resize(bytes.capacity());
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
  bytes.shrink_to_fit();
}

void log_line(std::string_view line) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// The shared budget of one request: the member's context, the gate permit and 32 MiB of memory,
// held by the body, the service's run, every event chunk and the response.
class Budget final : public ir::RunBudget, public std::enable_shared_from_this<Budget> {
 public:
  Budget(Context context, std::shared_ptr<void> permit, Lease memory)
      : context_(std::move(context)), permit_(std::move(permit)), memory_(std::move(memory)) {}

  // A budget without a lease counts as not permitted.
  bool currently_permitted() const override { return memory_ && memory_->currently_permitted(); }

  // Only the owner of the running request may cancel it.
  bool for_context(const Context& context) const {
    return currently_permitted() && Context::same_owner(context_, context);
  }

  // Compares the context the service would run under with the one captured before the body was
  // read. Both need an AI permission with the same policy and the same owner, and the captured
  // permission must still match its own context. A closed permission fails at once.
  bool for_owner(const ir::NativeInferenceContext& context) const override {
    if (!currently_permitted() || !context.permission || context.permission->closed()) {
      return false;
    }
    const auto& registered = context.permission->requester();
    return registered.ai_permission && context_.ai_permission &&
           arc::matches_context(*context_.ai_permission, context_) &&
           arc::same_policy(*registered.ai_permission, *context_.ai_permission) &&
           Context::same_owner(registered, context_);
  }

  // The chunk is moved, not copied: the holder only adds a budget reference to it.
  std::shared_ptr<const std::string> wrap_bytes(std::string chunk) const override {
    struct Held {
      std::shared_ptr<const Budget> budget;
      std::string bytes;
    };
    // The returned pointer shows the string but owns the whole holder, so the memory lease stays
    // taken until the last reader of the chunk lets go. shared_from_this needs a Budget that is
    // already held by a shared_ptr, as allocate makes it.
    auto held = std::make_shared<Held>(Held{shared_from_this(), std::move(chunk)});
    return std::shared_ptr<const std::string>(held, &held->bytes);
  }

 private:
  Context context_;
  std::shared_ptr<void> permit_;
  Lease memory_;
};

std::variant<std::shared_ptr<Budget>, Error> allocate(const Context& context,
                                                      std::shared_ptr<void> permit) {
  // Settled before any memory is asked for: a context outside the AI product, or without its
  // permission, gets no lease.
  if (context.authorization.product != network_runtime::NetworkProductNamespace::Ai ||
      !context.ai_permission) {
    return Error::Unauthorized;
  }
  std::variant<Lease, Error> lease =
      reserve_body_memory(context,
                          base::Json(base::JsonObject{
                              {"format", ALLOCATION_FORMAT},
                              {"body_limit", static_cast<std::uint64_t>(BODY_LIMIT)},
                              {"scope", "parent_input_and_32_bounded_ndjson_events"},
                          }),
                          BUDGET_BYTES);
  // On a refusal the permit passed in is dropped with the parameter, so the caller has nothing to
  // give back.
  if (const Error* refused = std::get_if<Error>(&lease)) return *refused;
  auto budget =
      std::make_shared<Budget>(context, std::move(permit), std::move(std::get<Lease>(lease)));
  // The lease may have lapsed since it was granted, so it is asked once more before the budget is
  // handed out.
  if (!budget->currently_permitted()) return Error::Unauthorized;
  return budget;
}

// Asks `check` until it answers anything but Busy, never past the deadline (then Busy).
template <class Check>
auto wait_current(Clock::time_point deadline, Check check) -> decltype(check()) {
  for (;;) {
    // Tested before each call, so once the deadline has passed `check` is not started again. An
    // answer that arrives late from a call already running is still returned.
    if (Clock::now() >= deadline) return Error::Busy;
    auto answer = check();
    const Error* error = std::get_if<Error>(&answer);
    if (!error || *error != Error::Busy) return answer;
    // Waits one millisecond, or less if the deadline is nearer.
    std::this_thread::sleep_until(std::min(Clock::now() + std::chrono::milliseconds(1), deadline));
  }
}

using Checked = std::variant<std::monostate, Error>;

// Asks the agent whether the captured context is still permitted at this moment. It does not wait
// for the agent's lock: a lock held elsewhere gives Busy, which wait_current takes as a reason to
// ask again, while a poisoned one gives Unavailable and ends the wait.
Checked still_current(IpcState& state, const Context& context, const std::string& member) {
  auto guard = state.agent->try_lock();
  if (!guard) return state.agent->poisoned() ? Error::Unavailable : Error::Busy;
  const auto now = unix_now(state);
  if (!now) return Error::Unavailable;
  try {
    if (!(*guard)->ipc_native_inference_owner_context_permitted(context, member, *now)) {
      return Error::Unauthorized;
    }
  } catch (...) {
    // An exception may have left the agent half changed, so its lock is marked as poisoned and
    // this caller gets Unavailable.
    guard->poison();
    return Error::Unavailable;
  }
  return std::monostate{};
}

// Works like still_current, but brings back the member's context for the later checks to compare
// against.
std::variant<Context, Error> capture(IpcState& state, const std::string& member) {
  auto guard = state.agent->try_lock();
  if (!guard) return state.agent->poisoned() ? Error::Unavailable : Error::Busy;
  const auto now = unix_now(state);
  if (!now) return Error::Unavailable;
  try {
    auto answer = (*guard)->ipc_native_inference_owner_context(member, *now);
    if (auto* context = std::get_if<Context>(&answer)) return std::move(*context);
    // Keeps apart an agent that cannot answer now (503 for the client) and a member who has no
    // right to ask (403).
    return std::get<network_runtime::SharedNetworkAgent::OwnerContextFailure>(answer).unavailable
               ? Error::Unavailable
               : Error::Unauthorized;
  } catch (...) {
    guard->poison();
    return Error::Unavailable;
  }
}

// The answer of the route handler keeps the budget until the server has dropped it.
IpcResponse retain_response(IpcResponse response, const std::shared_ptr<Budget>& budget) {
  response.retained.push_back(budget);
  // The stream gets its own reference, so the budget lasts even if the stream is moved out of the
  // response and outlives it.
  if (response.stream) {
    response.stream = [stream = std::move(response.stream), budget]() { return stream(); };
  }
  return response;
}

// The body as one canonical document that reads as `T` and writes back to the same bytes.
std::optional<base::Json> canonical_document(const std::string& body) {
  base::Json value;
  try {
    value = base::parse_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A body that parses but is spelled in another way than control_canonical writes it is refused,
  // so each accepted value has exactly one form in bytes.
  if (control_canonical(value) != body) return std::nullopt;
  return value;
}

IpcResponse cancel(IpcState& state, const std::string& member, const std::string& body,
                   const std::shared_ptr<Budget>& budget, std::uint64_t now) {
  const auto value = canonical_document(body);
  const base::Json* format = value ? value->find("format") : nullptr;
  const base::Json* version = value ? value->find("version") : nullptr;
  const base::Json* id = value ? value->find("request_id") : nullptr;
  // Three members in total, with all three names found, means that no unknown member can be
  // present.
  if (!value || !value->is_object() || value->as_object().size() != 3 || !format ||
      !format->is_string() || format->as_string_view() != CANCEL_FORMAT || !version ||
      !version->is_integer() || version->to_uint64() != 1u || !id || !id->is_string() ||
      !ir::request_id(id->as_string_view())) {
    return IpcResponse::error(400, "invalid_contract");
  }
  const std::string request_id(id->as_string_view());
  std::optional<Context> context;
  {
    // Unlike capture, this waits for the lock. The block ends before the service mutex is taken,
    // so the two locks are not held together here.
    auto guard = state.agent->lock();
    if (guard) {
      try {
        auto answer = (*guard)->ipc_native_inference_owner_context(member, now);
        if (auto* captured = std::get_if<Context>(&answer)) {
          // Capture and check happen under one lock, so the agent cannot change between them.
          if ((*guard)->ipc_native_inference_owner_context_permitted(*captured, member, now)) {
            context = std::move(*captured);
          }
        }
      } catch (...) {
        guard->poison();
      }
    }
  }
  // Every way of failing above ends here, a lock that could not be had included, and the client
  // sees the same 403.
  if (!context) {
    log_line("native_inference_input_rejected stage=cancel-owner-capture");
    return IpcResponse::error(403, "unauthorized");
  }
  // The owner found now must be the one the budget was opened for before the body was read.
  if (!budget->for_context(*context)) {
    log_line("native_inference_input_rejected stage=cancel-budget");
    return IpcResponse::error(403, "unauthorized");
  }
  // Held until the answer is known, so run cannot replace the service while the cancel is under
  // way.
  std::lock_guard slot(state.native_inference_mutex);
  if (!state.native_inference) return IpcResponse::error(404, "request_not_found");
  // The reply has three values: none means the service could not say (503), false that it has no
  // such request for this owner (404), and true that the cancel was accepted (202).
  const std::optional<bool> cancelled = state.native_inference->cancel_owned(*context, request_id);
  if (!cancelled) return IpcResponse::error(503, "state_unavailable");
  if (!*cancelled) return IpcResponse::error(404, "request_not_found");
  return IpcResponse::document(202, base::Json(base::JsonObject{
                                        {"accepted", true},
                                        {"format", CANCELLATION_FORMAT},
                                        {"request_id", request_id},
                                        {"version", 1},
                                    }));
}

IpcResponse run(IpcState& state, const std::string& member, const std::string& body,
                const std::shared_ptr<Budget>& budget, std::uint64_t now) {
  const auto value = canonical_document(body);
  std::optional<ir::NativeInferenceRequest> request;
  if (value) request = ir::NativeInferenceRequest::read(*value);
  // The request is written out again and compared with the body, so a field that the request type
  // does not carry is refused instead of silently dropped.
  if (!request || control_canonical(request->to_json()) != body || !request->validate()) {
    return IpcResponse::error(400, "invalid_contract");
  }
  using AdmissionError = ir::NativeInferenceAdmissionError;
  // Starts as a refusal, so a lock that could not be had ends in 503 without a case of its own.
  std::variant<ir::NativeInferenceContext, AdmissionError> admitted = AdmissionError::State;
  {
    auto guard = state.agent->lock();
    if (guard) {
      try {
        // A request that names a download is admitted for that download; one without takes the
        // on-demand context.
        admitted = request->download_id
                       ? (*guard)->ipc_native_inference_context(*request->download_id, member, now)
                       : (*guard)->ipc_native_inference_demand_context(member, now);
      } catch (...) {
        guard->poison();
        admitted = AdmissionError::State;
      }
    }
  }
  if (const auto* refused = std::get_if<AdmissionError>(&admitted)) {
    log_line("native_inference_input_rejected stage=execution-context error=" +
             std::string(ir::debug_name(*refused)));
    switch (*refused) {
      case AdmissionError::Unauthorized:
        return IpcResponse::error(403, "unauthorized");
      case AdmissionError::ModelUnavailable:
        return IpcResponse::error(409, "model_unavailable");
      default:
        return IpcResponse::error(503, "inference_unavailable");
    }
  }
  const ir::NativeInferenceContext& context = std::get<ir::NativeInferenceContext>(admitted);
  // The client names the authority it built the request for. If that is no longer the current one,
  // it gets 409 and nothing is started.
  if (!context.authority || request->authority_sha256 != context.authority->sha256()) {
    return IpcResponse::error(409, "inference_authority_changed");
  }
  // Permission may have changed while the body came in, so the admitted context is matched against
  // the budget before the service sees it.
  if (!budget->for_owner(context)) {
    log_line("native_inference_input_rejected stage=execution-budget");
    return IpcResponse::error(403, "unauthorized");
  }
  // Held from here through the submit, so looking at the service, replacing it and using it are
  // one step for other requests.
  std::lock_guard slot(state.native_inference_mutex);
  // A finished service is cleared away first, so that the next block starts a new one. One that is
  // still alive is reused.
  if (state.native_inference && state.native_inference->is_finished()) {
    state.native_inference.reset();
  }
  if (!state.native_inference) {
    state.native_inference = state.start_native_inference(context, budget);
    if (!state.native_inference) return IpcResponse::error(503, "inference_unavailable");
  }
  // `request` is moved from here and must not be read afterwards.
  auto submitted =
      state.native_inference->submit_admitted(context, member, std::move(*request), budget);
  if (const auto* refused = std::get_if<ir::SubmitRefusal>(&submitted)) {
    return *refused == ir::SubmitRefusal::Resources
               ? IpcResponse::error(409, "inference_busy")
               : IpcResponse::error(503, "inference_unavailable");
  }
  // Shared instead of unique, so that the closure below stays copyable and keeps the events alive
  // as long as the stream exists.
  std::shared_ptr<ir::EventStream> events =
      std::move(std::get<std::unique_ptr<ir::EventStream>>(submitted));
  IpcResponse response;
  response.status = 200;
  response.headers = {{"content-type", "application/x-ndjson"},
                      {"cache-control", "no-store"},
                      {"connection", "close"}};
  response.stream = [events]() -> std::optional<std::string> {
    auto chunk = events->next();
    if (!chunk) return std::nullopt;
    // Hands out a copy of the chunk's text; the shared chunk itself is let go when this call
    // returns.
    return **chunk;
  };
  return response;
}

}  // namespace

bool is_path(std::string_view path) { return path == RUN_PATH || path == CANCEL_PATH; }

// A cheap scan that bounds nesting and size before the parser builds anything. The body
// {"a":[1,2]} counts four structural characters, namely { : [ and the comma, and reaches depth 2.
// It does not prove the JSON valid; canonical_document does the parsing later.
bool shape_violation(std::string_view body) {
  bool in_string = false;
  bool escaped = false;
  std::size_t structural = 0;
  std::size_t depth = 0;
  for (const char c : body) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // Brackets and commas inside strings do not count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++structural > STRUCTURAL_LIMIT || ++depth > DEPTH_LIMIT) return true;
        break;
      case ',':
      case ':':
        if (++structural > STRUCTURAL_LIMIT) return true;
        break;
      case '}':
      case ']':
        // A stray closing bracket must not take the unsigned depth below zero, where it would wrap
        // to a huge number. Such a body is left for the parser to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

IpcResponse error(Error failure) {
  switch (failure) {
    case Error::Invalid:
      return IpcResponse::error(400, "invalid_contract");
    case Error::Unauthorized:
      return IpcResponse::error(403, "unauthorized");
    case Error::Busy:
      return IpcResponse::error(409, "inference_busy");
    // Covers Unavailable and any other value without a case above.
    default:
      return IpcResponse::error(503, "inference_unavailable");
  }
}

// The stage and the exact error go to the log, while the client gets just the general answer from
// error().
IpcResponse rejected(std::string_view stage, Error failure) {
  log_line("native_inference_input_rejected stage=" + std::string(stage) +
           " error=" + std::string(ccrs::debug_name(failure)));
  return error(failure);
}

IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body) {
  // One deadline covers the waits for the agent and the reading of the body, so slow steps use up
  // the time of later ones.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  // The head alone decides these; no byte of the body is read.
  if (head.method != "POST" || !is_path(head.path) || head.has_query) {
    return error(Error::Invalid);
  }
  const auto type = single_header(head.headers, "content-type");
  if (!type || *type != "application/json") return error(Error::Invalid);
  const auto product = single_header(head.headers, "x-vellox-product");
  if (!product || *product != "ai") return error(Error::Unauthorized);
  const auto member_header = single_header(head.headers, "x-vellox-member-session");
  if (!member_header || !lower_hex(*member_header, 64)) return error(Error::Unauthorized);
  const std::string member(*member_header);
  const bool running = head.path == RUN_PATH;
  if (running) {
    // An early look that spares a second run the memory and the upload. It does not wait: a mutex
    // held elsewhere also counts as busy. The binding decision falls later, when run submits.
    // Cancel skips this, since an active request is just what it is after.
    std::unique_lock slot(state.native_inference_mutex, std::try_to_lock);
    if (!slot.owns_lock() ||
        (state.native_inference && state.native_inference->has_active_request())) {
      return error(Error::Busy);
    }
  }

  auto captured = wait_current(deadline, [&] { return capture(state, member); });
  if (const auto* failed = std::get_if<Error>(&captured)) return rejected("owner-capture", *failed);
  const Context context = std::get<Context>(std::move(captured));
  // Taken after the member is known, so callers who fail the owner check do not use up a permit.
  std::shared_ptr<void> permit = state.request_class.try_take();
  if (!permit) return error(Error::Busy);

  const auto current = [&] { return still_current(state, context, member); };
  const auto failure_of = [](const Checked& checked) -> std::optional<Error> {
    if (const auto* error = std::get_if<Error>(&checked)) return *error;
    return std::nullopt;
  };
  if (const auto failed = failure_of(wait_current(deadline, current))) {
    return rejected("body-reservation", *failed);
  }
  auto allocated = allocate(context, std::move(permit));
  if (const auto* failed = std::get_if<Error>(&allocated)) {
    return rejected("body-reservation", *failed);
  }
  const std::shared_ptr<Budget> budget = std::get<std::shared_ptr<Budget>>(std::move(allocated));
  // Both halves are needed: the lease tells whether the memory is still granted, the agent whether
  // the member still is. The lease comes first because it needs no waiting.
  const auto require = [&]() -> std::optional<Error> {
    if (!budget->currently_permitted()) return Error::Unauthorized;
    return failure_of(wait_current(deadline, current));
  };
  if (const auto failed = require()) return rejected("body-reservation", *failed);

  std::string collected;
  // Remembers why the callback stopped the read, as collect itself reports just an outcome.
  std::optional<Error> refused;
  const BodyOutcome outcome = body.collect(
      BODY_LIMIT, deadline, std::chrono::milliseconds(50),
      [&] {
        // The deadline comes first: a body still arriving then is Unavailable.
        if (Clock::now() >= deadline) {
          refused = Error::Unavailable;
          return false;
        }
        refused = require();
        // A re-check still waiting for the lock when the deadline came is the deadline's.
        if (refused == Error::Busy && Clock::now() >= deadline) refused = Error::Unavailable;
        return !refused;
      },
      collected);
  std::optional<Error> read_failure;
  // A body over the limit is the client's mistake and gives 400. For other broken reads the
  // callback's reason counts, or Unavailable if it gave none. Even a complete body needs one more
  // permission check before it is scanned.
  if (outcome == BodyOutcome::TooLarge) {
    read_failure = Error::Invalid;
  } else if (outcome != BodyOutcome::Complete) {
    read_failure = refused.value_or(Error::Unavailable);
  } else if (const auto failed = require()) {
    read_failure = *failed;
  } else if (shape_violation(collected)) {
    read_failure = Error::Invalid;
  }
  if (read_failure) {
    // Whatever had arrived is overwritten before the refusal goes out, even if the body was
    // incomplete.
    wipe(collected);
    return rejected("body-read", *read_failure);
  }
  if (const auto failed = require()) {
    wipe(collected);
    return rejected("before-dispatch", *failed);
  }

  const auto now = unix_now(state);
  // Both handlers get the same kind of fresh time, read after the body is in. Without a clock
  // neither of them is called.
  IpcResponse answer = !now      ? IpcResponse::error(503, "clock_unavailable")
                       : running ? run(state, member, collected, budget, *now)
                                 : cancel(state, member, collected, budget, *now);
  answer = retain_response(std::move(answer), budget);
  // The handlers read the body by reference, so it can be wiped only after they have returned. The
  // event stream made by run does not refer to it.
  wipe(collected);
  return answer;
}

}  // namespace vellox_razod_agent::ipc::native_inference_body
