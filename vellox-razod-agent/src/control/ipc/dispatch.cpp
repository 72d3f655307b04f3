// The control body class (admission, response memory, body rules), the route table and the
// handlers of its routes.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/authority_response.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/native_inference_body.hpp"
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"
#include "vellox-razod-agent/src/control/ipc/route_table.hpp"
#include "vellox-razod-agent/src/control/ipc/synchronous_actor.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"
#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"
#include "vellox-razod-agent/src/documents/quarn_runtime/quarn_runtime.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/smart_offload.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_error.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/documents.hpp"
#include "vellox-razod-agent/src/resources/resource_preferences/resource_preferences.hpp"
#include "vellox-razod-agent/src/runtime/ipc/ipc_agent.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox_common_agent_contract/negotiation.hpp"

namespace vellox_razod_agent::ipc {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
namespace nr = network_runtime;
namespace negotiation = vellox_common_agent_contract::negotiation;

// This bound applies to any path when the agent has no custody, because the limit in a route's row
// is used only with custody, apart from rows marked always_limited. For example, a 5000-byte body
// for a route with json_body(4096) is collected here, but is refused with 413 when custody is
// present.
constexpr std::size_t NO_CUSTODY_BODY_LIMIT = 1048576;
// This and CONTROL_DOCUMENT_LIMIT are installed by control_body_dispatch on the actor thread that
// runs a route under custody. The checks made by fits and check_single_document depend on them, so
// the same document can pass on one route class and fail on the other.
constexpr std::size_t PRODUCT_DOCUMENT_LIMIT = 32768;
constexpr std::size_t CONTROL_DOCUMENT_LIMIT = 16384;
// The response memory of the product routes and of the download list; every other request
// reserves CONTROL_RESPONSE_MEMORY.
constexpr std::size_t PRODUCT_RESPONSE_MEMORY = 4718584;
constexpr std::size_t DOWNLOAD_LIST_RESPONSE_MEMORY = 27721720;

// A missing value is not refused here. The handlers hand the optional on to the agent, whose
// authorization has to deal with an absent product or member.
std::optional<std::string_view> product(const RouteCall& call) {
  return single_header(call.head.headers, "x-vellox-product");
}
std::optional<std::string_view> member(const RouteCall& call) {
  return single_header(call.head.headers, "x-vellox-member-session");
}
// The result is empty when no time is available, and each caller has to test it before
// dereferencing. Store and product handlers answer 503 clock_unavailable, while the content and
// quarn handlers treat a missing time as a failed authorization and answer 403.
std::optional<std::uint64_t> clock(const RouteCall& call) { return unix_now(call.state); }

IpcResponse agent_error(state::AgentError error) {
  using E = state::AgentError;
  // The status and the code text are chosen separately: the switch picks only the HTTP status, and
  // state::code names the error. An error without its own case keeps 409, so a new enumerator
  // becomes a conflict with no compile error unless it is added here. DownloadNotFound, for
  // instance, leaves as 404 with its own code.
  int status = 409;
  switch (error) {
    case E::InvalidCommand:
    case E::InvalidIdempotencyKey:
    case E::InvalidDownloadId:
    case E::InvalidTimestamp:
    case E::InvalidAsset:
      status = 400;
      break;
    case E::DownloadNotFound:
      status = 404;
      break;
    case E::CapacityExceeded:
      status = 429;
      break;
    case E::RepositoryStorage:
    case E::FutureSchema:
      status = 503;
      break;
    case E::StateCorrupt:
      status = 500;
      break;
    default:
      status = 409;
  }
  return IpcResponse::error(status, state::code(error));
}

std::optional<Json> read_canonical(const std::string& body, std::string& failure) {
  // The failure text is written only when the result is empty, so callers may read it only after
  // testing the optional. Its two values are answered directly as the code of a 400.
  Json value;
  try {
    value = base::parse_json(body);
  } catch (const std::exception&) {
    failure = "invalid_json";
    return std::nullopt;
  }
  // Writing the parsed value back and comparing bytes leaves one accepted spelling per value. The
  // bodies {"a":1} and {"a": 1} parse to the same value, so at most one of them can equal its
  // canonical text, and the other is refused as noncanonical_json.
  if (control_canonical(value) != body) {
    failure = "noncanonical_json";
    return std::nullopt;
  }
  return value;
}

// A contract body: exactly the control canonical text of one value (the final line feed
// included), read as T, which writes it back to the same bytes. That last step refuses members T
// does not have, optional members given as null, a record given in its positional form and every
// value T would spell otherwise. The failure is the code a route answers with 400.
template <class T>
std::variant<T, std::string_view> parse_canonical_contract(const std::string& body) {
  Json value;
  try {
    // A repeated key is taken once, so that such a body is refused as not canonical.
    value =
        base::parse_json(body, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
  } catch (const std::exception&) {
    return std::string_view("invalid_json");
  }
  // The size check on the parsed value comes before the canonical comparison, so a document over
  // the thread's limit is reported as invalid_json even when its bytes are canonical.
  if (check_single_document(value)) return std::string_view("invalid_json");
  if (control_canonical(value) != body) return std::string_view("noncanonical_json");
  // From here on the typed form is judged. An empty result means a required member is missing or
  // has the wrong type, which is a different failure from the spelling errors above and below.
  std::optional<T> contract = T::read(value);
  if (!contract) return std::string_view("invalid_contract");
  const Json written = contract->to_json();
  if (check_single_document(written)) return std::string_view("invalid_contract");
  // This second comparison is what makes lenient readers usable. A Prompt body with the members
  // text and extra passes the first comparison, but Prompt::read ignores extra and to_json leaves
  // it out, so the bytes differ and the body is refused.
  if (control_canonical(written) != body) return std::string_view("noncanonical_json");
  return std::move(*contract);
}

// A store operation's document (with the route's success status) or its refusal.
IpcResponse store_answer(int status, nr::StoreAnswer answer) {
  // The success status is used only when the store returned a document. A refusal carries its own
  // status and code, so a caller that passes 201 never turns a refusal into a success.
  if (const auto* refused = std::get_if<nr::StoreRefusal>(&answer)) {
    return IpcResponse::error(refused->status, refused->code);
  }
  return IpcResponse::document(status, std::get<Json>(answer));
}

// A typed request document that does not fit this thread's document limit is refused as its
// parser refuses a malformed one.
template <class T>
bool fits(const std::optional<T>& document) {
  // The presence test must come first, since to_json is called through the optional. Callers get
  // one false for both an unreadable and an oversized document and answer both with the same code.
  // The limit belongs to the calling thread, so moving this check to another thread would change
  // what it accepts.
  return document && !check_single_document(document->to_json());
}

// This test keeps the content routes and the quarn routes apart: the content list drops these
// records, start_download refuses these sources, and download_action refuses to act on such
// records.
bool is_quarn_provider(const state::PullSource& source) {
  return source.provider == "vellox-quarn-module" || source.provider == "vellox-quarn-runtime";
}

// Runs `operation` under the agent lock; an exception other than an operation error poisons it.
template <typename F>
IpcResponse locked(IpcState& state, F&& operation, std::string_view poisoned_code = "state_corrupt",
                   int poisoned_status = 500) {
  // The guard lives until the response has been built, so an operation may read references into
  // the agent while it makes its document. The operation runs at most once, which lets a caller
  // move its captured request into the agent.
  auto guard = state.agent->lock();
  if (!guard) return IpcResponse::error(poisoned_status, poisoned_code);
  try {
    // The typed failures caught below are ordinary refusals and leave the agent usable. An
    // operation that can throw some other refusal type must catch it itself, as claim_content
    // does, or the last handler will poison the lock over a normal refusal.
    return operation(*guard);
  } catch (const state::AgentFailure& failure) {
    return agent_error(failure.error());
  } catch (const nr::RegistrationFailure& failure) {
    return IpcResponse::error(nr::http_status(failure.error()), nr::code(failure.error()));
  } catch (const nr::ReleaseFailure& failure) {
    return IpcResponse::error(nr::http_status(failure.error()), nr::code(failure.error()));
  } catch (const nr::CommonComputeProductFailure& failure) {
    return IpcResponse::error(nr::http_status(failure.error()), nr::code(failure.error()));
  } catch (...) {
    // Poisoning outlasts this request: dispatch takes the lock before it looks at any request, so
    // later ones are answered 500 state_corrupt too. The caller's poisoned_code and
    // poisoned_status are not used here; they cover only a lock that was already poisoned on
    // entry.
    guard->poison();
    return IpcResponse::error(500, "state_corrupt");
  }
}

// The list without the sibling product's runtime and module downloads, written record by record.
IpcResponse downloads_without_quarn(state::DownloadList list) {
  // The list is taken by value, so erasing records changes this copy alone and leaves the caller's
  // list as it was.
  std::erase_if(list.downloads, [](const state::DownloadRecord& record) {
    return is_quarn_provider(record.source);
  });
  // The text is produced already in its final form and sent as canonical bytes, so the whole list
  // is not built up as one Json value first. An empty result means it could not be written and
  // becomes a 503.
  std::optional<std::string> document = downloads_document(list);
  if (!document) return IpcResponse::error(503, "control_unavailable");
  return IpcResponse::canonical_bytes(200, std::move(*document));
}

// A quarn pull's idempotency key: 16 to 128 bytes of letters, digits, "-", "." and "_".
bool quarn_key(std::string_view key) {
  // The ranges are spelled out instead of using the C character functions, so the result does not
  // depend on the locale or on whether char is signed. A 15-byte key and a 129-byte key are both
  // refused, as is any byte outside ASCII.
  return key.size() >= 16 && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

// ---- The handlers, in the table's order.

IpcResponse agent_status(const RouteCall& call) {
  return locked(call.state, [&](auto& agent) {
    state::AgentStatus status = agent->downloads().ipc_status();
    // The state is overwritten on the local status object, so this route reports Degraded whatever
    // state ipc_status returned, while the other members keep their reported values.
    status.state = state::AgentState::Degraded;
    return IpcResponse::document(200, status.to_json());
  });
}

IpcResponse network_status(const RouteCall& call) {
  // The time is read before the lock is taken, so a missing clock is answered without waiting for
  // the agent.
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state,
                [&](auto& agent) { return IpcResponse::document(200, agent->snapshot(*now)); });
}

IpcResponse download_list(const RouteCall& call) {
  return locked(call.state, [&](auto& agent) {
    // The time is read under the lock here, just before the authorization that uses it, so time
    // spent waiting for the lock cannot make it stale. A missing time and a refused caller get the
    // same 403.
    const auto now = clock(call);
    if (!now || !agent->ipc_authorize_content(product(call), member(call), *now)) {
      return IpcResponse::error(403, "content_namespace_forbidden");
    }
    return downloads_without_quarn(agent->downloads().ipc_downloads());
  });
}

IpcResponse contribution_document(const RouteCall& call) {
  return locked(call.state, [&](auto& agent) {
    // No product, member or time is consulted on this route; the only refusal of its own is an
    // agent that has no contribution to give.
    std::optional<base::Json> document = agent->downloads().ipc_contribution();
    if (!document) return IpcResponse::error(503, "contribution_unavailable");
    return IpcResponse::document(200, std::move(*document));
  });
}

IpcResponse quarn_participant(const RouteCall& call) {
  return locked(call.state, [&](auto& agent) {
    const auto now = clock(call);
    // Authorization is tested before the participant is looked up, so a caller without the right
    // gets 403 and cannot tell from the answer whether a participant exists.
    if (!now || !agent->quarn_modules_authorized(product(call), member(call), *now)) {
      return IpcResponse::error(403, "quarn_participant_namespace_forbidden");
    }
    const auto& participant = agent->quarn_k2k_participant();
    if (!participant) return IpcResponse::error(503, "quarn_participant_unavailable");
    return IpcResponse::document(200, participant->to_json());
  });
}

// The id is the rest of the path, and its form is checked here: after the body rule.
IpcResponse smart_offload_preview(const RouteCall& call) {
  const std::string_view id = call.param("id");
  // The route's pattern accepts the whole remaining path, so an id such as abc/def reaches this
  // line. It is answered 404, like an unknown path, before the clock or the lock is touched.
  if (!base::is_lower_hex(id, 64)) return IpcResponse::error(404, "not_found");
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(
        200, agent->ipc_get_smart_offload_preview(product(call), member(call), *now, id));
  });
}

// A store's record by the id that is the rest of the path, whatever it holds.
using StoreStatus = nr::StoreAnswer (nr::SharedNetworkAgent::*)(std::optional<std::string_view>,
                                                                std::optional<std::string_view>,
                                                                std::uint64_t, std::string_view);
template <StoreStatus status>
IpcResponse store_status(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(200,
                        ((*agent).*status)(product(call), member(call), *now, call.param("id")));
  });
}

using Activity = std::variant<Json, common_compute_activity::CommonComputeActivityError> (
    nr::SharedNetworkAgent::*)(std::optional<std::string_view>, std::optional<std::string_view>,
                               std::uint64_t);
// The agent method is a template argument, so each instantiation is a plain function with the
// handler signature and can be put in the constexpr route table without a capturing lambda.
template <Activity activity>
IpcResponse compute_activity(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    // The guard holds a pointer-like handle to the agent, and the .* operator needs the object
    // itself, which is why the handle is dereferenced first. The answer is a variant, so an
    // activity error arrives as a value and does not go through the exception handlers of locked.
    const auto answer = ((*agent).*activity)(product(call), member(call), *now);
    if (const auto* error =
            std::get_if<common_compute_activity::CommonComputeActivityError>(&answer)) {
      return IpcResponse::error(common_compute_activity::http_status(*error),
                                common_compute_activity::code(*error));
    }
    return IpcResponse::document(200, std::get<Json>(answer));
  });
}

// The native model and worker are not part of this build: what passes the body rule meets the
// fixed refusal, under the lock.
IpcResponse not_admitted(const RouteCall& call, std::string_view code) {
  // The operation ignores the agent, so the lock serves only to notice poisoning. If another
  // request poisons it after dispatch has made its own check, the answer is 503
  // control_unavailable and not the fixed 409.
  return locked(
      call.state, [&](auto&) { return IpcResponse::error(409, code); }, "control_unavailable", 503);
}
IpcResponse native_model_not_admitted(const RouteCall& call) {
  return not_admitted(call, "native_model_not_admitted");
}
IpcResponse native_worker_not_admitted(const RouteCall& call) {
  return not_admitted(call, "native_worker_not_admitted");
}

// The native model's start request: the prompt text and, optionally, how often to run it.
struct Prompt {
  // An absent count stays distinct from any number, so writing the prompt back can reproduce a
  // body that never named repetitions.
  std::optional<std::uint64_t> repetitions;  // written only when present
  std::string text;

  // Other members are left to the write-back check, which refuses them as not canonical, and so
  // is a null count.
  static std::optional<Prompt> read(const Json& value) {
    // Non-object bodies are refused before any member lookup, so a canonical array or string
    // cannot be taken for a prompt.
    if (!value.is_object()) return std::nullopt;
    const Json* text = value.find("text");
    if (!text || !text->is_string()) return std::nullopt;
    Prompt prompt{.repetitions = std::nullopt, .text = std::string(text->as_string_view())};
    // A null count is read as absent here and so does not fail at once. Since to_json then omits
    // the member, the byte comparison in parse_canonical_contract refuses the body.
    if (const Json* count = value.find("repetitions"); count && !count->is_null()) {
      // Being an integer is not enough, because the value must also fit an unsigned 64-bit number.
      // A count of 3 is kept, while -1 or 2.5 makes the whole prompt unreadable.
      if (!count->is_integer() || !count->to_uint64()) return std::nullopt;
      prompt.repetitions = count->to_uint64();
    }
    return prompt;
  }
  Json to_json() const {
    base::JsonObject object{{"text", text}};
    // The member must be left out, not written as null, when there is no count. Otherwise a body
    // holding only text would never equal its written form and each such prompt would be refused.
    if (repetitions) object.insert_or_assign("repetitions", *repetitions);
    return Json(std::move(object));
  }
};

IpcResponse start_native_model(const RouteCall& call) {
  // Any body that is not a prompt contract is refused as a request; a prompt meets the fixed
  // answer.
  if (std::holds_alternative<std::string_view>(parse_canonical_contract<Prompt>(call.body))) {
    return IpcResponse::error(400, "invalid_request");
  }
  // The parsed prompt is dropped, since only whether the body was readable affects the answer. The
  // parser's separate failure codes are likewise folded into invalid_request above.
  return native_model_not_admitted(call);
}

IpcResponse register_product(const RouteCall& call) {
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  // The time is read here but tested only after the registration has been judged, so a malformed
  // registration gets its 400 even while the clock is unavailable.
  const auto now = clock(call);
  const auto registration = nr::NetworkProductRegistration::read(*value);
  if (!fits(registration)) return IpcResponse::error(400, "invalid_product_registration");
  // Comparing Json values is enough here, because read_canonical has already shown that the body
  // is the one canonical text of this value. A member the registration type does not carry is
  // missing from the written form and makes the two differ.
  if (registration->to_json() != *value) return IpcResponse::error(400, "noncanonical_json");
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return IpcResponse::document(
        200, agent->register_with_authorization(*registration, member(call), *now));
  });
}

IpcResponse release_product(const RouteCall& call) {
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  const auto now = clock(call);
  const auto release = nr::NetworkProductRelease::read(*value);
  if (!release) return IpcResponse::error(400, "invalid_product_release");
  // As with registration, the clock is judged after the document, so a body error takes precedence
  // over clock_unavailable.
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return IpcResponse::document(200, agent->ipc_release_product(*release, member(call), *now));
  });
}

IpcResponse renew_product(const RouteCall& call) {
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  const auto renewal = nr::NetworkProductRenewal::read(*value);
  if (!fits(renewal)) return IpcResponse::error(400, "invalid_product_renewal");
  // This must follow fits, which establishes that the optional holds a renewal. Only after the
  // document is settled are the clock and then the lock consulted, so malformed renewals do not
  // contend for the agent.
  if (renewal->to_json() != *value) return IpcResponse::error(400, "noncanonical_json");
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return IpcResponse::document(
        200, agent->ipc_renew_product(*renewal, product(call), member(call), *now));
  });
}

IpcResponse authorize_common_compute(const RouteCall& call) {
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  const Json* version = value->find("version");
  // Comparing the optional with 2u is false when the number does not fit, so an out-of-range
  // version counts as not being version two and is left to the reader.
  const bool version_two = version && version->is_integer() && version->to_uint64() == 2u;
  // A version 2 document that has an availability member is refused before its reader sees it,
  // with the same code as an unreadable one. With version 1, or with version 2 and no
  // availability, the reader decides.
  const auto authorization = version_two && value->find("availability")
                                 ? std::nullopt
                                 : nr::CommonComputeProductAuthorization::read(*value);
  if (!authorization) {
    return IpcResponse::error(400, "invalid_common_compute_product_authorization");
  }
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return IpcResponse::document(200, agent->ipc_authorize_common_compute(
                                          *authorization, product(call), member(call), *now));
  });
}

IpcResponse claim_content(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  // Unlike the other product handlers, the whole body is judged inside the lock, after the clock.
  // So a missing clock or a poisoned lock is reported ahead of any fault in the body.
  return locked(call.state, [&](auto& agent) {
    std::string failure;
    const auto value = read_canonical(call.body, failure);
    if (!value) return IpcResponse::error(400, failure);
    const auto claim = nr::AiContentClaim::read(*value);
    if (!fits(claim)) return IpcResponse::error(400, "invalid_content_claim");
    if (control_canonical(claim->to_json()) != call.body) {
      return IpcResponse::error(400, "noncanonical_json");
    }
    // The binding's canonical text is made once and used twice: its length is checked below and
    // the same string is passed to the agent, so what was measured is what is claimed. A binding
    // of 16384 bytes is accepted and one of 16385 is refused, though the route allows 20480 bytes
    // for the whole body.
    const std::string binding = control_canonical(claim->binding);
    if (claim->format != "vellox-ai-content-claim" || claim->version != 1 ||
        binding.size() > 16384) {
      return IpcResponse::error(400, "invalid_content_claim");
    }
    // This failure has to be caught inside the operation so that it gets the content binding's own
    // status and code. It is not one of the types locked lists, and letting it out would risk the
    // final handler, which poisons the agent.
    try {
      return IpcResponse::document(200,
                                   agent->claim_ai_content(*claim, binding, member(call), *now));
    } catch (const nr::ContentClaimFailure& refused) {
      return IpcResponse::error(content_binding::http_status(refused.error()),
                                content_binding::code(refused.error()));
    }
  });
}

IpcResponse record_work_observation(const RouteCall& call) {
  // The key is required before the clock or the lock is used. The body is not parsed in this
  // handler: its raw bytes go to the store together with the key, and the store's answer decides
  // the outcome.
  const auto key = single_header(call.head.headers, "idempotency-key");
  if (!key) return IpcResponse::error(400, "work_provenance_invalid_idempotency_key");
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(200, agent->ipc_record_work_observation(product(call), member(call), *now,
                                                                call.body, *key));
  });
}

// The preview request is read only from its one canonical text, before the clock and the lock.
IpcResponse create_smart_offload_preview(const RouteCall& call) {
  // A parse error is returned as a value with its own status and code, so it is answered here
  // without passing through the exception handlers of locked.
  auto request = smart_offload::parse_canonical_request(call.body);
  if (const auto* error = std::get_if<smart_offload::SmartOffloadError>(&request)) {
    return IpcResponse::error(smart_offload::http_status(*error), smart_offload::code(*error));
  }
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(200, agent->ipc_create_smart_offload_preview(
                                 product(call), member(call), *now,
                                 std::get<smart_offload::SmartOffloadPreviewRequest>(request)));
  });
}

// A store's request document, answered with `status` when the store takes it.
using StoreRequest = nr::StoreAnswer (nr::SharedNetworkAgent::*)(std::optional<std::string_view>,
                                                                 std::optional<std::string_view>,
                                                                 std::uint64_t, const Json&);
IpcResponse store_request(const RouteCall& call, const Json& value, int status,
                          StoreRequest operation) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(status, ((*agent).*operation)(product(call), member(call), *now, value));
  });
}

template <int status, StoreRequest operation>
IpcResponse canonical_store_request(const RouteCall& call) {
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  if (!value->is_object()) return IpcResponse::error(400, "invalid_contract");
  return store_request(call, *value, status, operation);
}

// ---- Compute substitution sessions and compute-provider enrollments

namespace cs = compute_substitution;
namespace cpe = compute_provider_enrollment;

IpcResponse compute_substitution_error(cs::ComputeSubstitutionError error) {
  return IpcResponse::error(cs::http_status(error), cs::code(error));
}

IpcResponse compute_provider_error(cpe::ComputeProviderEnrollmentError error) {
  return IpcResponse::error(cpe::http_status(error), cpe::code(error));
}

IpcResponse substitution_answer(int status,
                                const nr::SharedNetworkAgent::SubstitutionAnswer& answer) {
  // The variant holds either an error, whose own status and code are used, or a status document.
  // The status argument applies only to the latter, so 201 is sent just when a session was
  // started.
  if (const auto* error = std::get_if<cs::ComputeSubstitutionError>(&answer)) {
    return compute_substitution_error(*error);
  }
  return IpcResponse::document(status, std::get<cs::ComputeSubstitutionStatus>(answer).to_json());
}

IpcResponse enrollment_answer(int status, const nr::SharedNetworkAgent::EnrollmentAnswer& answer) {
  if (const auto* error = std::get_if<cpe::ComputeProviderEnrollmentError>(&answer)) {
    return compute_provider_error(*error);
  }
  return IpcResponse::document(status,
                               std::get<cpe::ComputeProviderEnrollmentReceipt>(answer).to_json());
}

// Read as plain JSON, not canonical, and before the lock: a malformed request never holds it.
IpcResponse start_compute_session(const RouteCall& call) {
  auto request = cs::AuthorizedComputeSessionRequest::from_json(call.body);
  if (!request) return IpcResponse::error(400, "compute_substitution_invalid_schema");
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  // The request is moved into the agent from a reference capture, which is sound because locked
  // calls the operation no more than once. The request must not be used after this call.
  return locked(call.state, [&](auto& agent) {
    return substitution_answer(201, agent->ipc_start_authorized_compute_session(
                                        product(call), member(call), *now, std::move(*request)));
  });
}

IpcResponse compute_session_status(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    // The id is the unvalidated rest of the path, so its form is left for the agent to judge,
    // unlike the preview route, which tests for 64 hex digits first.
    return substitution_answer(200, agent->ipc_compute_substitution_status(
                                        product(call), member(call), *now, call.param("id")));
  });
}

// The enrollment requests are canonical contracts: the one byte form of their typed document.
template <class Contract>
std::variant<Contract, IpcResponse> canonical_contract(const RouteCall& call) {
  // The result is either the contract or a finished refusal, which the caller returns unchanged
  // before it reads the clock. The steps narrow in order: canonical JSON, then a readable contract
  // within the thread's limit, then a contract that writes back to the same bytes.
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  const auto contract = Contract::read(*value);
  if (!fits(contract)) return IpcResponse::error(400, "invalid_contract");
  if (control_canonical(contract->to_json()) != call.body) {
    return IpcResponse::error(400, "noncanonical_json");
  }
  return *contract;
}

IpcResponse register_compute_provider(const RouteCall& call) {
  auto contract = canonical_contract<cpe::ComputeProviderEnrollmentRequest>(call);
  // The refusal is moved out of the variant and returned first, so the std::get inside the locked
  // operation is reached only when a contract is present.
  if (auto* refused = std::get_if<IpcResponse>(&contract)) return std::move(*refused);
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return enrollment_answer(201, agent->ipc_register_compute_provider(
                                      product(call), member(call), *now,
                                      std::get<cpe::ComputeProviderEnrollmentRequest>(contract)));
  });
}

IpcResponse transition_compute_provider(const RouteCall& call) {
  auto contract = canonical_contract<cpe::ComputeProviderEnrollmentTransitionRequest>(call);
  if (auto* refused = std::get_if<IpcResponse>(&contract)) return std::move(*refused);
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return enrollment_answer(
        200, agent->ipc_transition_compute_provider(
                 product(call), member(call), *now,
                 std::get<cpe::ComputeProviderEnrollmentTransitionRequest>(contract)));
  });
}

IpcResponse compute_provider_status(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return enrollment_answer(200, agent->ipc_compute_provider_status(product(call), member(call),
                                                                     *now, call.param("id")));
  });
}

IpcResponse start_download(const RouteCall& call) {
  const auto key = single_header(call.head.headers, "idempotency-key");
  if (!key) return IpcResponse::error(400, "invalid_idempotency_key");
  std::string failure;
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  const auto command = state::PullCommand::read(*value);
  // The order of the operands matters: fits fails on an empty command, and only then is it
  // dereferenced for the comparison. Unlike the product routes, a command that does not write back
  // alike gets invalid_command, not noncanonical_json.
  if (!fits(command) || command->to_json() != *value) {
    return IpcResponse::error(400, "invalid_command");
  }
  // Quarn sources are turned away before the lock, on the strength of the command alone. Such
  // pulls have to go through quarn_pull, which applies its own authorization and key rules.
  if (is_quarn_provider(command->source)) {
    return IpcResponse::error(403, "content_namespace_forbidden");
  }
  return locked(call.state, [&](auto& agent) {
    // The time is taken under the lock and used at once, so the authorization and the start of the
    // download happen in one locked step with no other request between them.
    const auto now = clock(call);
    if (!now || !agent->ipc_authorize_content(product(call), member(call), *now)) {
      return IpcResponse::error(403, "content_namespace_forbidden");
    }
    return IpcResponse::document(202,
                                 agent->downloads().ipc_start_download(*command, *key).to_json());
  });
}

// A download of the content namespace; the sibling product's runtime and module downloads are
// not the caller's.
using DownloadAction = state::DownloadRecord (IpcAgent::*)(std::string_view);
template <DownloadAction action>
IpcResponse download_action(const RouteCall& call) {
  // The route's hex32 pattern has already constrained the id before this handler runs, so it is
  // used without a further check of its form.
  const std::string_view id = call.param("id");
  return locked(call.state, [&](auto& agent) {
    const auto now = clock(call);
    if (!now || !agent->ipc_authorize_content(product(call), member(call), *now)) {
      return IpcResponse::error(403, "content_namespace_forbidden");
    }
    // The list is searched only to find a quarn record with this id. An id that matches nothing is
    // not refused here but goes on to the agent's action, whose AgentFailure locked turns into a
    // response. The lock is held throughout, so the record cannot change between the check and the
    // action.
    for (const auto& record : agent->downloads().ipc_downloads().downloads) {
      if (record.id == id && is_quarn_provider(record.source)) {
        return IpcResponse::error(403, "content_namespace_forbidden");
      }
    }
    return IpcResponse::document(202, (agent->downloads().*action)(id).to_json());
  });
}

// The quarn product's runtime and module pulls and their items: the pulls start downloads into
// the cache under a key derived from the client's, a completed pull of the same source answers
// again instead of starting anew.
enum class QuarnKind : std::uint8_t { Runtime, Module };
// Each value selects one operation of quarn_item at compile time, so adding one needs a case in
// its switch and a route row for each kind.
enum class QuarnItem : std::uint8_t { Status, Cancel, Resume, Materialize };

// The kind is part of a record's identity on these routes: a runtime download's id sent to a
// module route is not matched and gets 404, even though the record exists.
bool quarn_kind_record(QuarnKind kind, const state::DownloadRecord& record) {
  return kind == QuarnKind::Module ? module_materialization::module_record(record)
                                   : quarn_runtime::runtime_record(record);
}

bool quarn_authorized(const RouteCall& call, nr::SharedNetworkAgent& agent) {
  // An unavailable clock counts as not authorized, so callers have a single 403 to give and no
  // separate clock failure.
  const auto now = unix_now(call.state);
  return now && agent.quarn_modules_authorized(product(call), member(call), *now);
}

template <QuarnKind kind>
IpcResponse quarn_pull(const RouteCall& call) {
  std::string failure;
  // The body is checked completely before the idempotency key, so a request that has faults in
  // both is answered for the body.
  const auto value = read_canonical(call.body, failure);
  if (!value) return IpcResponse::error(400, failure);
  // Both pull documents read and write back alike; a canonical body names the same pull.
  const auto command_of = [&](auto pull) -> std::variant<state::PullCommand, IpcResponse> {
    if (!fits(pull)) return IpcResponse::error(400, "invalid_contract");
    if (pull->to_json() != *value) return IpcResponse::error(400, "noncanonical_json");
    // Building the command can throw an AgentFailure, and this happens outside locked, so it has
    // to be turned into a response here or it would leave the handler.
    try {
      return pull->command();
    } catch (const state::AgentFailure& refused) {
      return agent_error(refused.error());
    }
  };
  // Both branches compile in every instantiation, although only one runs, so they need a common
  // type. The generic lambda provides it by turning either pull document into the same variant of
  // command or refusal.
  auto made = kind == QuarnKind::Module
                  ? command_of(module_materialization::ModulePull::read(*value))
                  : command_of(quarn_runtime::RuntimePull::read(*value));
  if (auto* refused = std::get_if<IpcResponse>(&made)) return std::move(*refused);
  // The pointer refers into the local variant, which stays alive until the handler returns and so
  // outlasts the locked operation below.
  const state::PullCommand* command = &std::get<state::PullCommand>(made);
  const auto key = single_header(call.head.headers, "idempotency-key");
  if (!key || !quarn_key(*key)) return IpcResponse::error(400, "invalid_idempotency_key");
  return locked(call.state, [&](auto& agent) {
    if (!quarn_authorized(call, *agent)) {
      return IpcResponse::error(403, "quarn_module_namespace_forbidden");
    }
    for (const state::DownloadRecord& record : agent->downloads().ipc_downloads().downloads) {
      // Kind, source and completion must all match. A finished pull is returned with 200 and its
      // existing record, whatever key the client sent, while a pull that is still running or has
      // not completed falls through to the start call with its derived key.
      if (quarn_kind_record(kind, record) && record.source == command->source &&
          record.status == state::DownloadStatus::Completed) {
        return IpcResponse::document(200, record.to_json());
      }
    }
    // The prefix keeps equal client keys for modules and runtimes from meeting. The key
    // abcdefgh01234567 becomes quarn-module:abcdefgh01234567 on one route and
    // quarn-runtime:abcdefgh01234567 on the other. With a 128-byte client key the result is 141 or
    // 142 bytes long, beyond what quarn_key itself would accept.
    const std::string derived =
        std::string(kind == QuarnKind::Module ? "quarn-module:" : "quarn-runtime:") +
        std::string(*key);
    return IpcResponse::document(
        202, agent->downloads().ipc_start_download(*command, derived).to_json());
  });
}

template <QuarnKind kind, QuarnItem item>
IpcResponse quarn_item(const RouteCall& call) {
  const std::string_view id = call.param("id");
  return locked(call.state, [&](auto& agent) {
    if (!quarn_authorized(call, *agent)) {
      return IpcResponse::error(403, "quarn_module_namespace_forbidden");
    }
    // The record is copied out of the list, so it stays valid after the loop whatever becomes of
    // the list. The Status case answers from this copy.
    std::optional<state::DownloadRecord> found;
    for (const state::DownloadRecord& record : agent->downloads().ipc_downloads().downloads) {
      if (record.id == id && quarn_kind_record(kind, record)) {
        found = record;
        break;
      }
    }
    // The lookup guards every item operation, including cancel and resume, which act by id alone
    // and would otherwise reach a download of the other kind or of the content namespace.
    if (!found) return IpcResponse::error(404, "download_not_found");
    switch (item) {
      case QuarnItem::Status:
        return IpcResponse::document(200, found->to_json());
      case QuarnItem::Cancel:
        return IpcResponse::document(200, agent->downloads().ipc_cancel_download(id).to_json());
      case QuarnItem::Resume:
        return IpcResponse::document(200, agent->downloads().ipc_resume_download(id).to_json());
      // Materialize leaves the switch on purpose, because its result depends on the kind and is
      // made below. The other cases return inside the switch, so nothing else reaches that code.
      case QuarnItem::Materialize:
        break;
    }
    if (kind == QuarnKind::Module) {
      return IpcResponse::document(200,
                                   agent->downloads().ipc_materialized_quarn_module(id).to_json());
    }
    return IpcResponse::document(200,
                                 agent->downloads().ipc_materialized_quarn_runtime(id).to_json());
  });
}

// ---- The common agent state: leases, authorities, operations, mutations and preferences.

IpcResponse common_product_lease(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(200, agent->ipc_common_product_lease(product(call), member(call), *now));
  });
}

IpcResponse resource_preferences_answer(
    const RouteCall& call,
    const std::optional<resource_preferences::CommonResourcePreferencesUpdate>& update) {
  // Reading and updating share this path: an empty update asks the agent for the current
  // preferences, and a filled one carries the change. Both are therefore authorized and answered
  // in the same way.
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(200,
                        agent->ipc_resource_preferences(update, product(call), member(call), *now));
  });
}

IpcResponse read_resource_preferences(const RouteCall& call) {
  return resource_preferences_answer(call, std::nullopt);
}

// The update is judged before any lock is taken.
IpcResponse update_resource_preferences(const RouteCall& call) {
  using Update = resource_preferences::CommonResourcePreferencesUpdate;
  auto parsed = parse_canonical_contract<Update>(call.body);
  if (const auto* failure = std::get_if<std::string_view>(&parsed)) {
    return IpcResponse::error(400, *failure);
  }
  const Update& update = std::get<Update>(parsed);
  // A body can be canonical and readable and still hold values that the preferences do not allow.
  // Those get their own code here, separate from the contract failures above.
  if (!update.validate()) return IpcResponse::error(400, "common_resource_preferences_invalid");
  return resource_preferences_answer(call, update);
}

// A common-state request document, answered with `status` when the store takes it.
template <class Request>
using CommonStateOperation = nr::StoreAnswer (nr::SharedNetworkAgent::*)(
    std::optional<std::string_view>, std::optional<std::string_view>, std::uint64_t,
    const Request&);
template <class Request, int status, CommonStateOperation<Request> operation>
IpcResponse common_state_request(const RouteCall& call) {
  // Request is a template parameter in its own right because it fixes both the parser and the type
  // of the member pointer. A route row that pairs a request type with the wrong agent method does
  // not compile.
  auto parsed = parse_canonical_contract<Request>(call.body);
  if (const auto* failure = std::get_if<std::string_view>(&parsed)) {
    return IpcResponse::error(400, *failure);
  }
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "clock_unavailable");
  return locked(call.state, [&](auto& agent) {
    return store_answer(status, ((*agent).*operation)(product(call), member(call), *now,
                                                      std::get<Request>(parsed)));
  });
}

// Pure: no clock and no lock.
IpcResponse negotiate(const RouteCall& call) {
  auto parsed = parse_canonical_contract<negotiation::IpcNegotiationRequest>(call.body);
  if (const auto* failure = std::get_if<std::string_view>(&parsed)) {
    return IpcResponse::error(400, *failure);
  }
  const auto negotiated =
      negotiation::negotiate_ipc(std::get<negotiation::IpcNegotiationRequest>(parsed));
  // A negotiation error belongs to the shared contract, so it is first converted to the common
  // agent state error, which supplies the HTTP status and code used by this service.
  if (const auto* error = std::get_if<negotiation::CommonAgentContractError>(&negotiated)) {
    const auto refusal = platform_contract::CommonAgentStateError::contract(*error);
    return IpcResponse::error(refusal.status(), refusal.code());
  }
  return IpcResponse::document(200,
                               std::get<negotiation::IpcNegotiationReceipt>(negotiated).to_json());
}

// A k2k coverage document that its reader admitted and collected.
using CoverageOperation = coverage::Receipt (nr::SharedNetworkAgent::*)(
    std::optional<std::string_view>, std::optional<std::string_view>, std::uint64_t,
    std::string_view);
template <CoverageOperation operation>
IpcResponse k2k_coverage(const RouteCall& call) {
  const auto now = clock(call);
  if (!now) return IpcResponse::error(503, "k2k_coverage_peer_unavailable");
  // The lock is taken directly because a missing clock and a poisoned lock must both answer with
  // the coverage code, which the default arguments of locked would not give.
  auto guard = call.state.agent->lock();
  if (!guard) return IpcResponse::error(503, "k2k_coverage_peer_unavailable");
  nr::SharedNetworkAgent& agent = **guard;
  const coverage::Receipt receipt =
      (agent.*operation)(product(call), member(call), *now, call.body);
  // Refusals come back inside the receipt with their own status and code. The body was passed on
  // as raw text, so its checking belongs to the agent's coverage operation.
  if (const auto* refused = std::get_if<coverage::CoverageError>(&receipt)) {
    return IpcResponse::error(coverage::http_status(*refused), coverage::code(*refused));
  }
  return IpcResponse::document(200, std::get<Json>(receipt));
}

// ---- The route table: the first row with the request's method whose pattern takes its path
// answers it. A new route is a row here and, unless it is a stand-in, its handler above.

using nr::SharedNetworkAgent;

// Order matters where patterns overlap, so a specific row must stand before one that would also
// take its path. Under custody, a row whose custody is neither Control nor Product is answered 503
// before its handler, so the custody field decides whether a route is usable there. The table is
// constexpr, which is why handlers are plain functions or template instantiations.
constexpr Route ROUTES[] = {
    // GET
    {.method = "GET",
     .path = authority_response::PATH,
     .body = streamed_body(BodyClass::AuthorityResponse),
     .answer = Unavailable{503, "authority_response_admission_required"}},
    {.method = "GET",
     .path = "/razod/v2/status",
     .custody = Custody::Control,
     .answer = agent_status},
    {.method = "GET",
     .path = "/razod/v2/network",
     .custody = Custody::Product,
     .response_memory = PRODUCT_RESPONSE_MEMORY,
     .answer = network_status},
    {.method = "GET",
     .path = "/razod/v2/downloads",
     .custody = Custody::Control,
     .response_memory = DOWNLOAD_LIST_RESPONSE_MEMORY,
     .answer = download_list},
    {.method = "GET", .path = "/razod/v2/contribution", .answer = contribution_document},
    {.method = "GET", .path = "/razod/v2/common-agent/lease", .answer = common_product_lease},
    {.method = "GET", .path = "/razod/v2/quarn/participant", .answer = quarn_participant},
    {.method = "GET",
     .path = "/razod/v2/smart-offload/previews/{id:path}",
     .answer = smart_offload_preview},
    {.method = "GET",
     .path = "/razod/v2/community-compute/sessions/{id:path}",
     .answer = compute_session_status},
    {.method = "GET",
     .path = "/razod/v2/compute-provider/enrollments/{id:path}",
     .answer = compute_provider_status},
    {.method = "GET",
     .path = "/razod/v2/native-model",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = native_model_not_admitted},
    {.method = "GET",
     .path = "/razod/v2/native-worker",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = native_worker_not_admitted},
    {.method = "GET",
     .path = "/razod/v2/resources/preferences",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = read_resource_preferences},
    {.method = "GET",
     .path = "/razod/v2/compute/requester-activity",
     .body = NO_REQUEST_BODY,
     .answer = compute_activity<&SharedNetworkAgent::ipc_common_compute_requester_activity>},
    {.method = "GET",
     .path = "/razod/v2/compute/provider-activity",
     .body = NO_REQUEST_BODY,
     .answer = compute_activity<&SharedNetworkAgent::ipc_common_compute_provider_activity>},
    // POST
    {.method = "POST",
     .path = native_inference_body::RUN_PATH,
     .body = streamed_body(BodyClass::NativeInference),
     .answer = Unavailable{503, "inference_body_admission_required"}},
    {.method = "POST",
     .path = native_inference_body::CANCEL_PATH,
     .body = streamed_body(BodyClass::NativeInference),
     .answer = Unavailable{503, "inference_body_admission_required"}},
    {.method = "POST",
     .path = "/razod/v2/native-model/start",
     .body = json_body(4096),
     .custody = Custody::Control,
     .answer = start_native_model},
    {.method = "POST",
     .path = "/razod/v2/native-model/cancel",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = native_model_not_admitted},
    {.method = "POST",
     .path = "/razod/v2/native-worker/start",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = native_worker_not_admitted},
    {.method = "POST",
     .path = "/razod/v2/native-worker/stop",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = native_worker_not_admitted},
    {.method = "POST",
     .path = "/razod/v2/native-worker/probe",
     .body = NO_REQUEST_BODY,
     .custody = Custody::Control,
     .answer = native_worker_not_admitted},
    {.method = "POST",
     .path = "/razod/v2/products",
     .body = json_body(4096),
     .custody = Custody::Product,
     .response_memory = PRODUCT_RESPONSE_MEMORY,
     .answer = register_product},
    {.method = "POST",
     .path = "/razod/v2/products/release",
     .body = json_body(4096),
     .custody = Custody::Product,
     .response_memory = PRODUCT_RESPONSE_MEMORY,
     .answer = release_product},
    {.method = "POST",
     .path = "/razod/v2/products/renew",
     .body = json_body(32768),
     .custody = Custody::Product,
     .response_memory = PRODUCT_RESPONSE_MEMORY,
     .answer = renew_product},
    {.method = "POST",
     .path = "/razod/v2/compute/product-authorizations",
     .body = json_body(32768),
     .custody = Custody::Product,
     .response_memory = PRODUCT_RESPONSE_MEMORY,
     .answer = authorize_common_compute},
    // The one JSON route whose limit also bounds the body collected without custody.
    {.method = "POST",
     .path = "/razod/v2/content-bindings",
     .body = {.kind = BodyClass::Json, .limit = 20480, .always_limited = true},
     .custody = Custody::Product,
     .response_memory = PRODUCT_RESPONSE_MEMORY,
     .answer = claim_content},
    {.method = "POST",
     .path = "/razod/v2/work-provenance/observations",
     .body = json_body(),
     .answer = record_work_observation},
    {.method = "POST",
     .path = "/razod/v2/smart-offload/previews",
     .body = json_body(),
     .answer = create_smart_offload_preview},
    {.method = "POST",
     .path = "/razod/v2/compute-provider/enrollments",
     .body = json_body(),
     .answer = register_compute_provider},
    {.method = "POST",
     .path = "/razod/v2/compute-provider/enrollments/transitions",
     .body = json_body(),
     .answer = transition_compute_provider},
    {.method = "POST",
     .path = "/razod/v2/community-compute/sessions",
     .body = json_body(),
     .answer = start_compute_session},
    {.method = "POST",
     .path = "/razod/v2/downloads",
     .body = json_body(8192),
     .custody = Custody::Control,
     .answer = start_download},
    {.method = "POST",
     .path = "/razod/v2/downloads/{id:hex32}/cancel",
     .custody = Custody::Control,
     .answer = download_action<&IpcAgent::ipc_cancel_download>},
    {.method = "POST",
     .path = "/razod/v2/downloads/{id:hex32}/resume",
     .custody = Custody::Control,
     .answer = download_action<&IpcAgent::ipc_resume_download>},
    {.method = "POST",
     .path = "/razod/v2/downloads/{id:hex32}/discard",
     .custody = Custody::Control,
     .answer = download_action<&IpcAgent::ipc_discard_download>},
    {.method = "POST",
     .path = "/razod/v2/quarn/modules",
     .body = json_body(),
     .answer = quarn_pull<QuarnKind::Module>},
    {.method = "POST",
     .path = "/razod/v2/quarn/modules/{id:hex32}/status",
     .answer = quarn_item<QuarnKind::Module, QuarnItem::Status>},
    {.method = "POST",
     .path = "/razod/v2/quarn/modules/{id:hex32}/cancel",
     .answer = quarn_item<QuarnKind::Module, QuarnItem::Cancel>},
    {.method = "POST",
     .path = "/razod/v2/quarn/modules/{id:hex32}/resume",
     .answer = quarn_item<QuarnKind::Module, QuarnItem::Resume>},
    {.method = "POST",
     .path = "/razod/v2/quarn/modules/{id:hex32}/materialize",
     .answer = quarn_item<QuarnKind::Module, QuarnItem::Materialize>},
    {.method = "POST",
     .path = "/razod/v2/quarn/runtimes",
     .body = json_body(),
     .answer = quarn_pull<QuarnKind::Runtime>},
    {.method = "POST",
     .path = "/razod/v2/quarn/runtimes/{id:hex32}/status",
     .answer = quarn_item<QuarnKind::Runtime, QuarnItem::Status>},
    {.method = "POST",
     .path = "/razod/v2/quarn/runtimes/{id:hex32}/cancel",
     .answer = quarn_item<QuarnKind::Runtime, QuarnItem::Cancel>},
    {.method = "POST",
     .path = "/razod/v2/quarn/runtimes/{id:hex32}/resume",
     .answer = quarn_item<QuarnKind::Runtime, QuarnItem::Resume>},
    {.method = "POST",
     .path = "/razod/v2/quarn/runtimes/{id:hex32}/materialize",
     .answer = quarn_item<QuarnKind::Runtime, QuarnItem::Materialize>},
    {.method = "POST", .path = "/razod/v2/negotiate", .body = json_body(), .answer = negotiate},
    {.method = "POST",
     .path = "/razod/v2/k2k/coverage/authorizations",
     .body = streamed_body(BodyClass::Coverage),
     .answer = k2k_coverage<&SharedNetworkAgent::ipc_authorize_k2k_coverage>},
    {.method = "POST",
     .path = "/razod/v2/k2k/coverage/authorizations/commit",
     .body = streamed_body(BodyClass::Coverage),
     .answer = k2k_coverage<&SharedNetworkAgent::ipc_commit_k2k_coverage>},
    {.method = "POST",
     .path = "/razod/v2/k2k/coverage/authorizations/abort",
     .body = streamed_body(BodyClass::Coverage),
     .answer = k2k_coverage<&SharedNetworkAgent::ipc_abort_k2k_coverage>},
    {.method = "POST",
     .path = "/razod/v2/k2k/coverage/rematerializations/commit",
     .body = streamed_body(BodyClass::Coverage),
     .answer = k2k_coverage<&SharedNetworkAgent::ipc_commit_k2k_rematerialization>},
    {.method = "POST",
     .path = "/razod/v2/resources/preferences",
     .body = json_body(4096),
     .custody = Custody::Control,
     .answer = update_resource_preferences},
    {.method = "POST",
     .path = "/razod/v2/common-agent/mutations",
     .body = json_body(),
     .answer = common_state_request<platform_contract::DurableMutationPrepareRequest, 201,
                                    &SharedNetworkAgent::ipc_prepare_common_mutation>},
    {.method = "POST",
     .path = "/razod/v2/common-agent/mutations/transitions",
     .body = json_body(),
     .answer = common_state_request<platform_contract::DurableMutationTransitionRequest, 200,
                                    &SharedNetworkAgent::ipc_transition_common_mutation>},
    {.method = "POST",
     .path = "/razod/v2/common-agent/operations",
     .body = json_body(),
     .answer = common_state_request<platform_contract::ProductOperationAuthorizationRequest, 200,
                                    &SharedNetworkAgent::ipc_authorize_common_operation>},
    {.method = "POST",
     .path = "/razod/v2/common-agent/revocations",
     .body = json_body(),
     .answer = common_state_request<platform_contract::ProductAuthorityRevocationRequest, 200,
                                    &SharedNetworkAgent::ipc_revoke_common_authority>},
    {.method = "POST",
     .path = requester_body::PATH,
     .body = streamed_body(BodyClass::Requester),
     .answer = Unavailable{503, "common_compute_requester_unavailable"}},
};
// Each row is checked while compiling, so a row that breaks the table's rules stops the build and
// cannot fail at the first matching request.
static_assert(std::ranges::all_of(ROUTES, well_formed));

}  // namespace

IpcResponse dispatch(IpcState& state, const RequestHead& head, const std::string& body) {
  // Reserve maintenance before the request is looked at; a poisoned lock answers every request.
  {
    // The enclosing block releases this guard before a handler runs, since the handlers take the
    // same lock themselves. Keep it scoped: holding it any longer would make them lock it a second
    // time.
    auto guard = state.agent->lock();
    if (!guard) return IpcResponse::error(500, "state_corrupt");
    try {
      (void)(*guard)->reserve().maintain_pressure();
    } catch (...) {
      // Any exception from the maintenance step is treated as damage to shared state, with no list
      // of ordinary failures as in locked, so this request and the following ones are refused.
      guard->poison();
      return IpcResponse::error(500, "state_corrupt");
    }
  }
  // A method that no route has is refused whatever the path; a path that has no row of the
  // request's method is not found, even when it has one of another.
  if (!takes_method(ROUTES, head.method)) return IpcResponse::error(405, "method_not_allowed");
  // The table holds only GET and POST rows, so a DELETE was already refused with 405. A GET for
  // /razod/v2/products gets 404 here, because that path has only a POST row.
  const RouteMatch found = find_route(ROUTES, head.method, head.path);
  if (!found.route) return IpcResponse::error(404, "not_found");
  const Route& route = *found.route;
  // The body rule of the route's class, then a stand-in's answer, then the handler.
  switch (route.body.kind) {
    case BodyClass::None:
      // The refusal code comes from the row, so different bodiless routes can name an unexpected
      // body differently.
      if (!body.empty()) return IpcResponse::error(400, route.body.unexpected);
      break;
    case BodyClass::Json: {
      const auto type = single_header(head.headers, "content-type");
      // The media type must match exactly, so a header with parameters, such as application/json;
      // charset=utf-8, is answered 415. A missing header is refused in the same way.
      if (!type || *type != "application/json") {
        return IpcResponse::error(415, "unsupported_media_type");
      }
      // The limit is dereferenced only for always_limited rows, so such a row must set one. On the
      // content binding route a body of 20480 bytes passes and one of 20481 is answered 413, even
      // when it was collected under the larger bound used without custody.
      if (route.body.always_limited && body.size() > *route.body.limit) {
        return IpcResponse::error(413, "request_too_large");
      }
      break;
    }
    case BodyClass::Requester:
    case BodyClass::NativeInference:
    case BodyClass::AuthorityResponse:
    case BodyClass::Coverage:
      // Its reader has admitted and collected it, or the route answers that it must.
      break;
  }
  if (const auto* unavailable = std::get_if<Unavailable>(&route.answer)) {
    return IpcResponse::error(unavailable->status, unavailable->code);
  }
  return std::get<RouteHandler>(route.answer)(
      RouteCall{.state = state, .head = head, .body = body, .params = found.params});
}

IpcResponse control_body_dispatch(IpcState& state, const RequestHead& head, BodyReader& body) {
  // The pointer is null when nothing matches. It refers to the static table, so it stays valid for
  // the whole call, and dispatch repeats the lookup to choose between 404 and 405.
  const Route* route = find_route(ROUTES, head.method, head.path).route;
  if (!state.custody) {
    // Without control custody the body is collected whole, within its fixed bound.
    std::string collected;
    // The deadline is a single point in time 30 seconds ahead, not an allowance for each read. The
    // predicate is constant because there is no custody whose permission could be withdrawn
    // meanwhile.
    const BodyOutcome outcome = body.collect(
        NO_CUSTODY_BODY_LIMIT, Clock::now() + std::chrono::seconds(30),
        std::chrono::milliseconds(25), [] { return true; }, collected);
    if (outcome == BodyOutcome::TooLarge) return IpcResponse::error(413, "request_too_large");
    if (outcome == BodyOutcome::Failed) return IpcResponse::error(503, "control_unavailable");
    // The requester's commands, collected, are read by the requester itself.
    if (route && route->body.kind == BodyClass::Requester) {
      return requester_body::requester_dispatch(state, head, collected);
    }
    return dispatch(state, head, collected);
  }
  // Memory first, then a permit; either refused answers with nothing held.
  std::shared_ptr<void> reservation =
      state.custody->allocate_response(route ? route->response_memory : CONTROL_RESPONSE_MEMORY);
  if (!reservation) return IpcResponse::unadmitted();
  // If no permit is free, the reservation is released as this function returns, so a refused
  // request does not keep response memory from others.
  std::shared_ptr<void> permit = state.control_bodies.try_take();
  if (!permit) return IpcResponse::unadmitted();
  // The response takes its own shares of the permit and the reservation, so both remain held while
  // it exists, not just until this function returns. Every return below has to go through this
  // helper, or the memory would count as free while the response still uses it.
  const auto retained = [&](IpcResponse response) {
    response.retained.push_back(permit);
    response.retained.push_back(reservation);
    return response;
  };
  // The product inference permission is asked of product routes only.
  const bool product =
      route && route->custody == Custody::Product && state.custody->product_inference_permitted();
  // Control routes pass without the inference permission, product routes only with it, and
  // everything else stops here, including unknown paths. An unmatched path therefore gets 503
  // under custody but 404 without it. Beyond this line the route pointer is known to be non-null.
  if (!(route && route->custody == Custody::Control) && !product) {
    return retained(IpcResponse::error(503, "native_control_path_unqualified"));
  }
  // Requests with a query are refused before any of the body is collected. This check belongs to
  // the custody path alone.
  if (head.has_query) return retained(IpcResponse::error(404, "not_found"));
  const std::optional<std::size_t> limit = route->body.limit;
  std::string collected;
  if (limit) {
    // The predicate asks custody again during collection, so a permission withdrawn while a slow
    // body arrives can end the wait before the 30 seconds are over.
    const BodyOutcome outcome = body.collect(
        *limit, Clock::now() + std::chrono::seconds(30), std::chrono::milliseconds(25),
        [&] { return state.custody->currently_permitted(reservation); }, collected);
    if (outcome == BodyOutcome::TooLarge) {
      return retained(IpcResponse::error(413, "request_too_large"));
    }
    if (outcome == BodyOutcome::Failed) {
      return retained(IpcResponse::error(503, "control_unavailable"));
    }
  } else if (!body.announces_no_body()) {
    // A row without a limit expects no body, so it is judged by what the request announces and
    // nothing is read. The collected text stays empty, which satisfies the later rule in dispatch
    // for bodiless routes.
    return retained(IpcResponse::error(400, "unexpected_body"));
  }
  // Permission is asked once more because collecting may have taken many seconds, and routes
  // without a body have not been asked at all since the reservation was made.
  if (!state.custody->currently_permitted(reservation)) {
    return retained(IpcResponse::error(503, "control_unavailable"));
  }
  // The route runs on an actor thread of its own, under the document limit of its class; the
  // permit and the reservation stay held until that thread has ended.
  auto answer = run_synchronous_actor_with_guard<IpcResponse>(
      std::nullopt,
      std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(permit,
                                                                                reservation),
      [&] {
        // The limit is set inside the callback because it applies per thread, and setting it on
        // the calling thread would not affect the actor. Here product is true only for a permitted
        // Product route, so these get 32768 and the remaining Control routes 16384.
        ScopedDocumentLimit document_limit(product ? PRODUCT_DOCUMENT_LIMIT
                                                   : CONTROL_DOCUMENT_LIMIT);
        return dispatch(state, head, collected);
      });
  // Any outcome of the actor other than a response becomes a 503. Both exits go through retained,
  // so the permit and the memory follow the response in either case.
  if (auto* response = std::get_if<IpcResponse>(&answer)) return retained(std::move(*response));
  return retained(IpcResponse::error(503, "control_unavailable"));
}

}  // namespace vellox_razod_agent::ipc
