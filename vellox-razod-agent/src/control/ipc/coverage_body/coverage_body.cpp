/*
 * Serves the coverage POST routes in stages: route and content type, the agent's admission, a
 * request permit, the body, then work on an actor thread. The agent's lock is taken for short
 * steps only, so neither a slow upload nor a running rematerialization holds it. One route goes to
 * `restore`, which borrows the agent's authorizer and streams an object; the others go on to the
 * general `ipc::dispatch`. Once the permit is taken, each answer leaves through
 * `retain_output_custody`, refusals included.
 */
#include "vellox-razod-agent/src/control/ipc/coverage_body/coverage_body.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "vellox-razod-agent/src/control/ipc/synchronous_actor.hpp"

namespace vellox_razod_agent::ipc::coverage_body {
namespace {

using Clock = std::chrono::steady_clock;
using coverage::CoverageError;
using Admission = std::shared_ptr<coverage::CoverageInputAdmission>;

// Matched whole, never as prefixes. `dispatch` picks the body limit from the ending, so a new path
// that ends in "/commit" or "/abort" gets the small one.
constexpr std::string_view PATHS[] = {
    "/razod/v2/k2k/coverage/authorizations",
    "/razod/v2/k2k/coverage/authorizations/abort",
    "/razod/v2/k2k/coverage/authorizations/commit",
    "/razod/v2/k2k/coverage/rematerializations",
    "/razod/v2/k2k/coverage/rematerializations/commit",
};

// A rematerialization: the authorizer leaves the agent's slot for the time of the job and comes
// back after it, so the job never runs under the agent's lock.
IpcResponse restore(IpcState& state, const RequestHead& head, const std::string& body) {
  const auto product = single_header(head.headers, "x-vellox-product");
  const auto member = single_header(head.headers, "x-vellox-member-session");
  const auto now = unix_now(state);
  if (!now) return unavailable();
  std::unique_ptr<coverage::LocalCoverageAuthorizer> authorizer;
  {
    auto guard = state.agent->lock();
    if (!guard) return unavailable();
    network_runtime::SharedNetworkAgent& agent = **guard;
    const auto* authority = agent.content_binding_authority();
    // The first admission was decided before the body was read. Product, session and binding are
    // therefore checked again, under the same lock that takes the authorizer out.
    if (!product || *product != "ai" || !agent.member_session_authorized("ai", member, *now) ||
        !authority || !authority->catalogs_are_bound_for_ai()) {
      return error(CoverageError::Unauthorized);
    }
    auto slot = agent.take_coverage_authorizer();
    if (std::holds_alternative<std::monostate>(slot)) return error(CoverageError::PeerUnavailable);
    if (const auto* stored = std::get_if<CoverageError>(&slot)) return error(*stored);
    authorizer = std::move(std::get<std::unique_ptr<coverage::LocalCoverageAuthorizer>>(slot));
  }
  coverage::CoverageRestoreJob job(std::move(authorizer));
  // A failure in `result` is not answered yet: the authorizer has to go back first, or one failed
  // job would leave the slot empty for later requests.
  coverage::Rematerialized result = job.execute(body, *now);
  {
    auto guard = state.agent->lock();
    if (!guard) return unavailable();
    // The lock was free during the job, so the slot may have been filled meanwhile. The borrowed
    // authorizer is then not put back, and even a good result answers 503.
    if (!(*guard)->coverage_slot_empty()) return unavailable();
    auto back = std::move(job).into_authorizer();
    if (std::holds_alternative<CoverageError>(back)) return unavailable();
    (*guard)->return_coverage_authorizer(
        std::move(std::get<std::unique_ptr<coverage::LocalCoverageAuthorizer>>(back)));
  }
  if (const auto* failure = std::get_if<CoverageError>(&result)) return error(*failure);
  auto* owned = std::get_if<std::unique_ptr<coverage::OwnedRematerializedAsset>>(&result);
  // The variant can hold the pointer alternative and still be null, hence both tests.
  if (!owned || !*owned) return unavailable();
  coverage::RematerializedBody object = (*owned)->into_body();
  IpcResponse response;
  response.status = 200;
  response.headers = {{"content-type", "application/vnd.vellox.k2k-object"},
                      {"cache-control", "no-store"},
                      {"content-length", std::to_string(object.length)}};
  response.stream = std::move(object.next);
  return response;
}

}  // namespace

bool is_path(std::string_view path) {
  for (const std::string_view known : PATHS) {
    if (path == known) return true;
  }
  return false;
}

IpcResponse unavailable() { return error(CoverageError::PeerUnavailable); }

IpcResponse error(CoverageError failure) {
  return IpcResponse::error(coverage::http_status(failure), coverage::code(failure));
}

IpcResponse retain_output_custody(IpcResponse response, std::shared_ptr<void> permit,
                                  Admission admission) {
  // A streamed response is sent after this function has returned, so its custody lives in the
  // closure that yields the chunks.
  if (!response.stream) {
    // The server frames a whole body by its size; the custody goes with the response.
    response.retained.push_back(std::move(permit));
    if (admission) response.retained.push_back(std::move(admission));
    return response;
  }
  // Every chunk handed to the connection is asked for while the custody is still held.
  response.stream = [next = std::move(response.stream), permit = std::move(permit),
                     admission = std::move(admission)]() { return next(); };
  return response;
}

IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body) {
  // Admission, before any byte of the body is read.
  if (head.method != "POST" || head.has_query || !is_path(head.path)) {
    return IpcResponse::error(404, "not_found");
  }
  const auto type = single_header(head.headers, "content-type");
  if (!type || *type != "application/json") {
    return IpcResponse::error(415, "unsupported_media_type");
  }
  // "authorizations/commit" may carry 1024 bytes, "authorizations" 65536. The endings are enough
  // to tell them apart because `is_path` has already passed.
  const bool small = head.path.ends_with("/commit") || head.path.ends_with("/abort");
  const std::size_t limit = small ? SMALL_BODY_LIMIT : BODY_LIMIT;
  const auto now = unix_now(state);
  if (!now) return unavailable();
  Admission admission;
  {
    // Does not wait for a busy agent: if the lock is taken, the request answers 503 with its body
    // unread.
    auto guard = state.agent->try_lock();
    if (!guard) return unavailable();
    auto admitted = (*guard)->ipc_coverage_input_admission(
        single_header(head.headers, "x-vellox-product"),
        single_header(head.headers, "x-vellox-member-session"), *now, small);
    if (const auto* refused = std::get_if<CoverageError>(&admitted)) return error(*refused);
    admission = std::get<Admission>(std::move(admitted));
  }
  // Taken after admission, so a refused request uses no permit.
  std::shared_ptr<void> permit = state.request_class.try_take();
  if (!permit) return unavailable();
  const auto retained = [&](IpcResponse response) {
    return retain_output_custody(std::move(response), permit, admission);
  };
  // Collection: the admission is asked before each wait, at least every 25 ms.
  bool lapsed = false;
  std::string collected;
  // The 30 seconds are one fixed deadline for the whole body; a sender that trickles bytes does
  // not extend it.
  const BodyOutcome outcome = body.collect(
      limit, Clock::now() + std::chrono::seconds(30), std::chrono::milliseconds(25),
      [&] {
        if (admission && !admission->currently_permitted()) lapsed = true;
        return !lapsed;
      },
      collected);
  // Tested before `outcome`, which would not say that the callback was what stopped the
  // collection.
  if (lapsed) return retained(error(CoverageError::Unauthorized));
  if (outcome == BodyOutcome::TooLarge) {
    return retained(IpcResponse::error(413, "request_too_large"));
  }
  if (outcome == BodyOutcome::Failed) return retained(unavailable());
  // Execution on an actor thread of its own; the admission is held until that thread ends.
  auto answer = run_synchronous_actor_with_guard<IpcResponse>(std::nullopt, admission, [&] {
    // Ends with this scope, so it does not bound a rematerialized object, whose chunks are pulled
    // after the actor has answered.
    ScopedDocumentLimit document_limit(RESPONSE_LIMIT);
    // Covers the gap between the last check during collection and the start of this thread.
    if (admission && !admission->currently_permitted()) return error(CoverageError::Unauthorized);
    if (head.path == "/razod/v2/k2k/coverage/rematerializations") {
      return restore(state, head, collected);
    }
    return ipc::dispatch(state, head, collected);
  });
  if (auto* response = std::get_if<IpcResponse>(&answer)) return retained(std::move(*response));
  return retained(unavailable());
}

}  // namespace vellox_razod_agent::ipc::coverage_body
