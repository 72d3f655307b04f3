// The control body class (admission, response memory, body rules) and the route table.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"
#include "vellox-razod-agent/src/control/ipc/synchronous_actor.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"
#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"
#include "vellox-razod-agent/src/documents/quarn_runtime/quarn_runtime.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_error.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox_common_agent_contract/negotiation.hpp"

namespace vellox_razod_agent::ipc {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
namespace nr = network_runtime;
namespace negotiation = vellox_common_agent_contract::negotiation;

constexpr std::size_t NO_CUSTODY_BODY_LIMIT = 1048576;
constexpr std::size_t PRODUCT_DOCUMENT_LIMIT = 32768;
constexpr std::size_t CONTROL_DOCUMENT_LIMIT = 16384;

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "/razod/v2/downloads/<32 hex>/<cancel|resume|discard>": the id and the action.
std::optional<std::pair<std::string, std::string>> download_action(std::string_view path) {
  constexpr std::string_view prefix = "/razod/v2/downloads/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, slash);
  const std::string_view action = rest.substr(slash + 1);
  if (!lower_hex(id, 32) || (action != "cancel" && action != "resume" && action != "discard")) {
    return std::nullopt;
  }
  return std::pair{std::string(id), std::string(action)};
}

std::size_t response_memory_bytes(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/razod/v2/downloads") return 27721720;
  if ((method == "GET" && path == "/razod/v2/network") ||
      (method == "POST" &&
       (path == "/razod/v2/products" || path == "/razod/v2/products/renew" ||
        path == "/razod/v2/products/release" || path == "/razod/v2/content-bindings" ||
        path == "/razod/v2/compute/product-authorizations"))) {
    return 4718584;
  }
  return 2555896;
}

bool is_control_path(std::string_view method, std::string_view path) {
  if (method == "GET") {
    return path == "/razod/v2/status" || path == "/razod/v2/downloads" ||
           path == "/razod/v2/native-model" || path == "/razod/v2/native-worker" ||
           path == "/razod/v2/resources/preferences";
  }
  if (method == "POST") {
    return path == "/razod/v2/downloads" || path == "/razod/v2/native-model/start" ||
           path == "/razod/v2/native-model/cancel" || path == "/razod/v2/native-worker/start" ||
           path == "/razod/v2/native-worker/stop" || path == "/razod/v2/native-worker/probe" ||
           path == "/razod/v2/resources/preferences" || download_action(path).has_value();
  }
  return false;
}

// The request body limit of a product route, if it is one.
std::optional<std::size_t> product_route_limit(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/razod/v2/network") return 0;
  if (method != "POST") return std::nullopt;
  if (path == "/razod/v2/products" || path == "/razod/v2/products/release") return 4096;
  if (path == "/razod/v2/products/renew" || path == "/razod/v2/compute/product-authorizations") {
    return 32768;
  }
  if (path == "/razod/v2/content-bindings") return 20480;
  return std::nullopt;
}

std::optional<std::size_t> control_body_limit(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  if (path == "/razod/v2/resources/preferences" || path == "/razod/v2/native-model/start") {
    return 4096;
  }
  if (path == "/razod/v2/downloads") return 8192;
  return std::nullopt;
}

IpcResponse agent_error(state::AgentError error) {
  using E = state::AgentError;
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
  Json value;
  try {
    value = base::parse_json(body);
  } catch (const std::exception&) {
    failure = "invalid_json";
    return std::nullopt;
  }
  if (control_canonical(value) != body) {
    failure = "noncanonical_json";
    return std::nullopt;
  }
  return value;
}

// A store operation's document (with the route's success status) or its refusal.
IpcResponse store_answer(int status, nr::StoreAnswer answer) {
  if (const auto* refused = std::get_if<nr::StoreRefusal>(&answer)) {
    return IpcResponse::error(refused->status, refused->code);
  }
  return IpcResponse::document(status, std::get<Json>(answer));
}

// A typed request document that does not fit this thread's document limit is refused as its
// parser refuses a malformed one.
template <class T>
bool fits(const std::optional<T>& document) {
  return document && !check_single_document(document->to_json());
}

bool is_quarn_provider(const state::PullSource& source) {
  return source.provider == "vellox-quarn-module" || source.provider == "vellox-quarn-runtime";
}

// Runs `operation` under the agent lock; an exception other than an operation error poisons it.
template <typename F>
IpcResponse locked(IpcState& state, F&& operation, std::string_view poisoned_code = "state_corrupt",
                   int poisoned_status = 500) {
  auto guard = state.agent->lock();
  if (!guard) return IpcResponse::error(poisoned_status, poisoned_code);
  try {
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
    guard->poison();
    return IpcResponse::error(500, "state_corrupt");
  }
}

// The list without the sibling product's runtime and module downloads, written record by record.
IpcResponse downloads_without_quarn(state::DownloadList list) {
  std::erase_if(list.downloads, [](const state::DownloadRecord& record) {
    return is_quarn_provider(record.source);
  });
  std::optional<std::string> document = downloads_document(list);
  if (!document) return IpcResponse::error(503, "control_unavailable");
  return IpcResponse::canonical_bytes(200, std::move(*document));
}

// A quarn pull's idempotency key: 16 to 128 bytes of letters, digits, "-", "." and "_".
bool quarn_key(std::string_view key) {
  return key.size() >= 16 && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

// The quarn product's runtime and module pulls and their items: the pulls start downloads into
// the cache under a key derived from the client's, a completed pull of the same source answers
// again instead of starting anew.
IpcResponse quarn_route(IpcState& state, const RequestHead& head, const std::string& body) {
  const std::string& path = head.path;
  const bool modules = path.starts_with("/razod/v2/quarn/modules");
  const std::string_view prefix = modules ? "/razod/v2/quarn/modules" : "/razod/v2/quarn/runtimes";
  const auto product = [&] { return single_header(head.headers, "x-vellox-product"); };
  const auto member = [&] { return single_header(head.headers, "x-vellox-member-session"); };
  const auto kind_record = [&](const state::DownloadRecord& record) {
    return modules ? module_materialization::module_record(record)
                   : quarn_runtime::runtime_record(record);
  };
  const auto authorized = [&](nr::SharedNetworkAgent& agent) {
    const auto now = unix_now(state);
    return now && agent.quarn_modules_authorized(product(), member(), *now);
  };
  if (path.size() == prefix.size()) {
    const auto type = single_header(head.headers, "content-type");
    if (!type || *type != "application/json") {
      return IpcResponse::error(415, "unsupported_media_type");
    }
    std::string failure;
    const auto value = read_canonical(body, failure);
    if (!value) return IpcResponse::error(400, failure);
    // Both pull documents read and write back alike; a canonical body names the same pull.
    const auto command_of = [&](auto pull) -> std::variant<state::PullCommand, IpcResponse> {
      if (!fits(pull)) return IpcResponse::error(400, "invalid_contract");
      if (pull->to_json() != *value) return IpcResponse::error(400, "noncanonical_json");
      try {
        return pull->command();
      } catch (const state::AgentFailure& refused) {
        return agent_error(refused.error());
      }
    };
    auto made = modules ? command_of(module_materialization::ModulePull::read(*value))
                        : command_of(quarn_runtime::RuntimePull::read(*value));
    if (auto* refused = std::get_if<IpcResponse>(&made)) return std::move(*refused);
    const state::PullCommand* command = &std::get<state::PullCommand>(made);
    const auto key = single_header(head.headers, "idempotency-key");
    if (!key || !quarn_key(*key)) return IpcResponse::error(400, "invalid_idempotency_key");
    return locked(state, [&](auto& agent) {
      if (!authorized(*agent)) return IpcResponse::error(403, "quarn_module_namespace_forbidden");
      for (const state::DownloadRecord& record : agent->downloads().ipc_downloads().downloads) {
        if (kind_record(record) && record.source == command->source &&
            record.status == state::DownloadStatus::Completed) {
          return IpcResponse::document(200, record.to_json());
        }
      }
      const std::string derived =
          std::string(modules ? "quarn-module:" : "quarn-runtime:") + std::string(*key);
      return IpcResponse::document(
          202, agent->downloads().ipc_start_download(*command, derived).to_json());
    });
  }
  // An item: the prefix, "/", a download id, "/", the action.
  if (path[prefix.size()] != '/') return IpcResponse::error(404, "not_found");
  const std::string_view rest = std::string_view(path).substr(prefix.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return IpcResponse::error(404, "not_found");
  const std::string id(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);
  if (!lower_hex(id, 32) ||
      (action != "status" && action != "cancel" && action != "resume" && action != "materialize")) {
    return IpcResponse::error(404, "not_found");
  }
  if (!body.empty()) return IpcResponse::error(400, "unexpected_body");
  return locked(state, [&](auto& agent) {
    if (!authorized(*agent)) return IpcResponse::error(403, "quarn_module_namespace_forbidden");
    std::optional<state::DownloadRecord> found;
    for (const state::DownloadRecord& record : agent->downloads().ipc_downloads().downloads) {
      if (record.id == id && kind_record(record)) {
        found = record;
        break;
      }
    }
    if (!found) return IpcResponse::error(404, "download_not_found");
    if (action == "status") return IpcResponse::document(200, found->to_json());
    if (action == "cancel") {
      return IpcResponse::document(200, agent->downloads().ipc_cancel_download(id).to_json());
    }
    if (action == "resume") {
      return IpcResponse::document(200, agent->downloads().ipc_resume_download(id).to_json());
    }
    // The materialized receipts of the cache are not part of this build.
    return agent_error(state::AgentError::InvalidTransition);
  });
}

// The routes whose operations are not part of this build answer their unavailable codes.
struct Unavailable {
  std::string_view method;
  std::string_view path;
  bool prefix;
  int status;
  std::string_view code;
};
constexpr Unavailable UNAVAILABLE[] = {
    {"GET", "/razod/v2/contribution", false, 503, "contribution_unavailable"},
    {"GET", "/razod/v2/common-agent/lease", false, 503, "common_agent_state_unavailable"},
    {"GET", "/razod/v2/resources/preferences", false, 503,
     "common_resource_preferences_unavailable"},
    {"POST", "/razod/v2/resources/preferences", false, 503,
     "common_resource_preferences_unavailable"},
    {"POST", "/razod/v2/common-agent/mutations", false, 503, "common_agent_state_unavailable"},
    {"POST", "/razod/v2/common-agent/mutations/transitions", false, 503,
     "common_agent_state_unavailable"},
    {"POST", "/razod/v2/common-agent/operations", false, 503, "common_agent_state_unavailable"},
    {"POST", "/razod/v2/common-agent/revocations", false, 503, "common_agent_state_unavailable"},
    {"POST", "/razod/v2/compute/requester", false, 503, "common_compute_requester_unavailable"},
};

}  // namespace

IpcResponse dispatch(IpcState& state, const RequestHead& head, const std::string& body) {
  // Reserve maintenance before the request is looked at; a poisoned lock answers every request.
  {
    auto guard = state.agent->lock();
    if (!guard) return IpcResponse::error(500, "state_corrupt");
    try {
      (void)(*guard)->reserve().maintain_pressure();
    } catch (...) {
      guard->poison();
      return IpcResponse::error(500, "state_corrupt");
    }
  }
  const std::string& method = head.method;
  const std::string& path = head.path;
  if (method != "GET" && method != "POST") return IpcResponse::error(405, "method_not_allowed");
  const Headers& headers = head.headers;
  const auto product = [&] { return single_header(headers, "x-vellox-product"); };
  const auto member = [&] { return single_header(headers, "x-vellox-member-session"); };
  const auto json_route = [&]() -> std::optional<IpcResponse> {
    const auto type = single_header(headers, "content-type");
    if (!type || *type != "application/json") {
      return IpcResponse::error(415, "unsupported_media_type");
    }
    return std::nullopt;
  };
  const auto clock = [&]() { return unix_now(state); };

  if (method == "GET") {
    const bool none_plain = path == "/razod/v2/status" || path == "/razod/v2/network" ||
                            path == "/razod/v2/downloads" || path == "/razod/v2/contribution" ||
                            path == "/razod/v2/common-agent/lease" ||
                            path == "/razod/v2/quarn/participant" ||
                            path.starts_with("/razod/v2/smart-offload/previews/") ||
                            path.starts_with("/razod/v2/community-compute/sessions/") ||
                            path.starts_with("/razod/v2/compute-provider/enrollments/");
    const bool none_request = path == "/razod/v2/native-model" ||
                              path == "/razod/v2/native-worker" ||
                              path == "/razod/v2/resources/preferences" ||
                              path == "/razod/v2/compute/requester-activity" ||
                              path == "/razod/v2/compute/provider-activity";
    if (path == "/razod/v2/inference/authority") {
      return IpcResponse::error(503, "authority_response_admission_required");
    }
    if (!none_plain && !none_request) return IpcResponse::error(404, "not_found");
    if (!body.empty()) {
      return IpcResponse::error(400, none_request ? "unexpected_request_body" : "unexpected_body");
    }
    if (path == "/razod/v2/status") {
      return locked(state, [&](auto& agent) {
        state::AgentStatus status = agent->downloads().ipc_status();
        status.state = state::AgentState::Degraded;
        return IpcResponse::document(200, status.to_json());
      });
    }
    if (path == "/razod/v2/network") {
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state,
                    [&](auto& agent) { return IpcResponse::document(200, agent->snapshot(*now)); });
    }
    if (path == "/razod/v2/downloads") {
      return locked(state, [&](auto& agent) {
        const auto now = clock();
        if (!now || !agent->ipc_authorize_content(product(), member(), *now)) {
          return IpcResponse::error(403, "content_namespace_forbidden");
        }
        return downloads_without_quarn(agent->downloads().ipc_downloads());
      });
    }
    if (path == "/razod/v2/quarn/participant") {
      return locked(state, [&](auto& agent) {
        const auto now = clock();
        if (!now || !agent->quarn_modules_authorized(product(), member(), *now)) {
          return IpcResponse::error(403, "quarn_participant_namespace_forbidden");
        }
        const auto& participant = agent->quarn_k2k_participant();
        if (!participant) return IpcResponse::error(503, "quarn_participant_unavailable");
        return IpcResponse::document(200, participant->to_json());
      });
    }
    if (path.starts_with("/razod/v2/smart-offload/previews/")) {
      if (path.size() != 97 || !lower_hex(std::string_view(path).substr(33), 64)) {
        return IpcResponse::error(404, "not_found");
      }
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        return store_answer(200, agent->ipc_get_smart_offload_preview(
                                     product(), member(), *now, std::string_view(path).substr(33)));
      });
    }
    if (path.starts_with("/razod/v2/community-compute/sessions/") ||
        path.starts_with("/razod/v2/compute-provider/enrollments/")) {
      const bool substitution = path.starts_with("/razod/v2/community-compute/sessions/");
      const std::string_view id = std::string_view(path).substr(
          substitution ? std::string_view("/razod/v2/community-compute/sessions/").size()
                       : std::string_view("/razod/v2/compute-provider/enrollments/").size());
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        return store_answer(
            200, substitution
                     ? agent->ipc_compute_substitution_status(product(), member(), *now, id)
                     : agent->ipc_compute_provider_status(product(), member(), *now, id));
      });
    }
    if (path == "/razod/v2/compute/provider-activity" ||
        path == "/razod/v2/compute/requester-activity") {
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      const bool provider = path == "/razod/v2/compute/provider-activity";
      return locked(state, [&](auto& agent) {
        const auto answer =
            provider ? agent->ipc_common_compute_provider_activity(product(), member(), *now)
                     : agent->ipc_common_compute_requester_activity(product(), member(), *now);
        if (const auto* error =
                std::get_if<common_compute_activity::CommonComputeActivityError>(&answer)) {
          return IpcResponse::error(common_compute_activity::http_status(*error),
                                    common_compute_activity::code(*error));
        }
        return IpcResponse::document(200, std::get<Json>(answer));
      });
    }
    if (path == "/razod/v2/native-model" || path == "/razod/v2/native-worker") {
      return locked(
          state,
          [&](auto&) {
            return IpcResponse::error(409, path == "/razod/v2/native-model"
                                               ? "native_model_not_admitted"
                                               : "native_worker_not_admitted");
          },
          "control_unavailable", 503);
    }
  } else {
    if (path == "/razod/v2/inference/run" || path == "/razod/v2/inference/cancel") {
      return IpcResponse::error(503, "inference_body_admission_required");
    }
    if (path == "/razod/v2/native-model/start" || path == "/razod/v2/native-model/cancel" ||
        path == "/razod/v2/native-worker/start" || path == "/razod/v2/native-worker/stop" ||
        path == "/razod/v2/native-worker/probe") {
      const bool start = path == "/razod/v2/native-model/start";
      if (!start && !body.empty()) return IpcResponse::error(400, "unexpected_request_body");
      if (start) {
        if (auto refused = json_route()) return std::move(*refused);
        std::string failure;
        // The prompt contract is not part of this build: any body that is not a canonical JSON
        // object is refused as a request, every other one reaches the fixed answer.
        const auto value = read_canonical(body, failure);
        if (!value || !value->is_object()) return IpcResponse::error(400, "invalid_request");
      }
      const bool model = path.starts_with("/razod/v2/native-model/");
      return locked(
          state,
          [&](auto&) {
            return IpcResponse::error(
                409, model ? "native_model_not_admitted" : "native_worker_not_admitted");
          },
          "control_unavailable", 503);
    }
    if (path == "/razod/v2/products" || path == "/razod/v2/products/release") {
      if (auto refused = json_route()) return std::move(*refused);
      std::string failure;
      const auto value = read_canonical(body, failure);
      if (!value) return IpcResponse::error(400, failure);
      const auto now = clock();
      if (path == "/razod/v2/products") {
        const auto registration = nr::NetworkProductRegistration::read(*value);
        if (!fits(registration)) return IpcResponse::error(400, "invalid_product_registration");
        if (registration->to_json() != *value) return IpcResponse::error(400, "noncanonical_json");
        if (!now) return IpcResponse::error(503, "clock_unavailable");
        return locked(state, [&](auto& agent) {
          return IpcResponse::document(
              200, agent->register_with_authorization(*registration, member(), *now));
        });
      }
      const auto release = nr::NetworkProductRelease::read(*value);
      if (!release) return IpcResponse::error(400, "invalid_product_release");
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        return IpcResponse::document(200, agent->ipc_release_product(*release, member(), *now));
      });
    }
    if (path == "/razod/v2/products/renew") {
      if (auto refused = json_route()) return std::move(*refused);
      std::string failure;
      const auto value = read_canonical(body, failure);
      if (!value) return IpcResponse::error(400, failure);
      const auto renewal = nr::NetworkProductRenewal::read(*value);
      if (!fits(renewal)) return IpcResponse::error(400, "invalid_product_renewal");
      if (renewal->to_json() != *value) return IpcResponse::error(400, "noncanonical_json");
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        return IpcResponse::document(200,
                                     agent->ipc_renew_product(*renewal, product(), member(), *now));
      });
    }
    if (path == "/razod/v2/compute/product-authorizations") {
      if (auto refused = json_route()) return std::move(*refused);
      std::string failure;
      const auto value = read_canonical(body, failure);
      if (!value) return IpcResponse::error(400, failure);
      const Json* version = value->find("version");
      const bool version_two = version && version->is_integer() && version->to_uint64() == 2u;
      const auto authorization = version_two && value->find("availability")
                                     ? std::nullopt
                                     : nr::CommonComputeProductAuthorization::read(*value);
      if (!authorization) {
        return IpcResponse::error(400, "invalid_common_compute_product_authorization");
      }
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        return IpcResponse::document(
            200, agent->ipc_authorize_common_compute(*authorization, product(), member(), *now));
      });
    }
    if (path == "/razod/v2/content-bindings") {
      if (auto refused = json_route()) return std::move(*refused);
      if (body.size() > 20480) return IpcResponse::error(413, "request_too_large");
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        std::string failure;
        const auto value = read_canonical(body, failure);
        if (!value) return IpcResponse::error(400, failure);
        const auto claim = nr::AiContentClaim::read(*value);
        if (!fits(claim)) return IpcResponse::error(400, "invalid_content_claim");
        if (control_canonical(claim->to_json()) != body) {
          return IpcResponse::error(400, "noncanonical_json");
        }
        const std::string binding = control_canonical(claim->binding);
        if (claim->format != "vellox-ai-content-claim" || claim->version != 1 ||
            binding.size() > 16384) {
          return IpcResponse::error(400, "invalid_content_claim");
        }
        try {
          return IpcResponse::document(200,
                                       agent->claim_ai_content(*claim, binding, member(), *now));
        } catch (const nr::ContentClaimFailure& refused) {
          return IpcResponse::error(content_binding::http_status(refused.error()),
                                    content_binding::code(refused.error()));
        }
      });
    }
    if (path == "/razod/v2/work-provenance/observations") {
      if (auto refused = json_route()) return std::move(*refused);
      const auto key = single_header(headers, "idempotency-key");
      if (!key) return IpcResponse::error(400, "work_provenance_invalid_idempotency_key");
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        return store_answer(
            200, agent->ipc_record_work_observation(product(), member(), *now, body, *key));
      });
    }
    if (path == "/razod/v2/smart-offload/previews" ||
        path == "/razod/v2/compute-provider/enrollments" ||
        path == "/razod/v2/compute-provider/enrollments/transitions" ||
        path == "/razod/v2/community-compute/sessions") {
      if (auto refused = json_route()) return std::move(*refused);
      std::optional<Json> value;
      if (path == "/razod/v2/community-compute/sessions") {
        // Read as plain JSON, not canonical.
        try {
          value = base::parse_json(body);
        } catch (const std::exception&) {
          return IpcResponse::error(400, "compute_substitution_invalid_schema");
        }
        if (!value->is_object())
          return IpcResponse::error(400, "compute_substitution_invalid_schema");
      } else {
        std::string failure;
        value = read_canonical(body, failure);
        if (!value) return IpcResponse::error(400, failure);
        if (!value->is_object()) return IpcResponse::error(400, "invalid_contract");
      }
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "clock_unavailable");
      return locked(state, [&](auto& agent) {
        if (path == "/razod/v2/smart-offload/previews") {
          return store_answer(
              200, agent->ipc_create_smart_offload_preview(product(), member(), *now, *value));
        }
        if (path == "/razod/v2/community-compute/sessions") {
          return store_answer(
              201, agent->ipc_start_authorized_compute_session(product(), member(), *now, *value));
        }
        if (path == "/razod/v2/compute-provider/enrollments") {
          return store_answer(
              201, agent->ipc_register_compute_provider(product(), member(), *now, *value));
        }
        return store_answer(
            200, agent->ipc_transition_compute_provider(product(), member(), *now, *value));
      });
    }
    if (path == "/razod/v2/downloads") {
      if (auto refused = json_route()) return std::move(*refused);
      const auto key = single_header(headers, "idempotency-key");
      if (!key) return IpcResponse::error(400, "invalid_idempotency_key");
      std::string failure;
      const auto value = read_canonical(body, failure);
      if (!value) return IpcResponse::error(400, failure);
      const auto command = state::PullCommand::read(*value);
      if (!fits(command) || command->to_json() != *value) {
        return IpcResponse::error(400, "invalid_command");
      }
      if (is_quarn_provider(command->source)) {
        return IpcResponse::error(403, "content_namespace_forbidden");
      }
      return locked(state, [&](auto& agent) {
        const auto now = clock();
        if (!now || !agent->ipc_authorize_content(product(), member(), *now)) {
          return IpcResponse::error(403, "content_namespace_forbidden");
        }
        return IpcResponse::document(
            202, agent->downloads().ipc_start_download(*command, *key).to_json());
      });
    }
    if (path.starts_with("/razod/v2/downloads/")) {
      const auto action = download_action(path);
      if (!action) return IpcResponse::error(404, "not_found");
      if (!body.empty()) return IpcResponse::error(400, "unexpected_body");
      return locked(state, [&](auto& agent) {
        const auto now = clock();
        if (!now || !agent->ipc_authorize_content(product(), member(), *now)) {
          return IpcResponse::error(403, "content_namespace_forbidden");
        }
        for (const auto& record : agent->downloads().ipc_downloads().downloads) {
          if (record.id == action->first && is_quarn_provider(record.source)) {
            return IpcResponse::error(403, "content_namespace_forbidden");
          }
        }
        if (action->second == "cancel") {
          return IpcResponse::document(
              202, agent->downloads().ipc_cancel_download(action->first).to_json());
        }
        if (action->second == "resume") {
          return IpcResponse::document(
              202, agent->downloads().ipc_resume_download(action->first).to_json());
        }
        return IpcResponse::document(
            202, agent->downloads().ipc_discard_download(action->first).to_json());
      });
    }
    if (path.starts_with("/razod/v2/quarn/modules") ||
        path.starts_with("/razod/v2/quarn/runtimes")) {
      return quarn_route(state, head, body);
    }
    if (path == "/razod/v2/negotiate") {
      // Pure: no clock and no lock.
      if (auto refused = json_route()) return std::move(*refused);
      std::string failure;
      const auto value = read_canonical(body, failure);
      if (!value) return IpcResponse::error(400, failure);
      const auto request = negotiation::IpcNegotiationRequest::read(*value);
      if (!fits(request)) return IpcResponse::error(400, "invalid_contract");
      const auto negotiated = negotiation::negotiate_ipc(*request);
      if (const auto* error = std::get_if<negotiation::CommonAgentContractError>(&negotiated)) {
        const auto refusal = platform_contract::CommonAgentStateError::contract(*error);
        return IpcResponse::error(refusal.status(), refusal.code());
      }
      return IpcResponse::document(
          200, std::get<negotiation::IpcNegotiationReceipt>(negotiated).to_json());
    }
    if (path == "/razod/v2/k2k/coverage/authorizations" ||
        path == "/razod/v2/k2k/coverage/authorizations/commit" ||
        path == "/razod/v2/k2k/coverage/authorizations/abort" ||
        path == "/razod/v2/k2k/coverage/rematerializations/commit") {
      const auto now = clock();
      if (!now) return IpcResponse::error(503, "k2k_coverage_peer_unavailable");
      auto guard = state.agent->lock();
      if (!guard) return IpcResponse::error(503, "k2k_coverage_peer_unavailable");
      nr::SharedNetworkAgent& agent = **guard;
      const coverage::Receipt receipt =
          path.ends_with("/authorizations")
              ? agent.ipc_authorize_k2k_coverage(product(), member(), *now, body)
          : path.ends_with("/authorizations/commit")
              ? agent.ipc_commit_k2k_coverage(product(), member(), *now, body)
          : path.ends_with("/abort")
              ? agent.ipc_abort_k2k_coverage(product(), member(), *now, body)
              : agent.ipc_commit_k2k_rematerialization(product(), member(), *now, body);
      if (const auto* refused = std::get_if<coverage::CoverageError>(&receipt)) {
        return IpcResponse::error(coverage::http_status(*refused), coverage::code(*refused));
      }
      return IpcResponse::document(200, std::get<Json>(receipt));
    }
    if (path.starts_with("/razod/v2/k2k/coverage/")) return IpcResponse::error(404, "not_found");
  }
  for (const Unavailable& route : UNAVAILABLE) {
    if (route.method != method) continue;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) {
      if (method == "GET" && !body.empty()) return IpcResponse::error(400, "unexpected_body");
      if (method == "POST" && route.path != "/razod/v2/compute/requester") {
        if (auto refused = json_route()) return std::move(*refused);
      }
      return IpcResponse::error(route.status, route.code);
    }
  }
  return IpcResponse::error(404, "not_found");
}

IpcResponse control_body_dispatch(IpcState& state, const RequestHead& head, BodyReader& body) {
  const std::string& method = head.method;
  const std::string& path = head.path;
  if (!state.custody) {
    // Without control custody the body is collected whole, within its fixed bound.
    std::string collected;
    const BodyOutcome outcome = body.collect(
        NO_CUSTODY_BODY_LIMIT, Clock::now() + std::chrono::seconds(30),
        std::chrono::milliseconds(25), [] { return true; }, collected);
    if (outcome == BodyOutcome::TooLarge) return IpcResponse::error(413, "request_too_large");
    if (outcome == BodyOutcome::Failed) return IpcResponse::error(503, "control_unavailable");
    if (method == "POST" && path == requester_body::PATH) {
      return requester_body::requester_dispatch(state, head, collected);
    }
    return dispatch(state, head, collected);
  }
  // Memory first, then a permit; either refused answers with nothing held.
  std::shared_ptr<void> reservation =
      state.custody->allocate_response(response_memory_bytes(method, path));
  if (!reservation) return IpcResponse::unadmitted();
  std::shared_ptr<void> permit = state.control_bodies.try_take();
  if (!permit) return IpcResponse::unadmitted();
  const auto retained = [&](IpcResponse response) {
    response.retained.push_back(permit);
    response.retained.push_back(reservation);
    return response;
  };
  const std::optional<std::size_t> product_limit = product_route_limit(method, path);
  const bool product = product_limit && state.custody->product_inference_permitted();
  if (!is_control_path(method, path) && !product) {
    return retained(IpcResponse::error(503, "native_control_path_unqualified"));
  }
  if (head.has_query) return retained(IpcResponse::error(404, "not_found"));
  std::optional<std::size_t> limit = product ? product_limit : control_body_limit(method, path);
  if (limit && *limit == 0) limit.reset();
  std::string collected;
  if (limit) {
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
    return retained(IpcResponse::error(400, "unexpected_body"));
  }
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
        ScopedDocumentLimit document_limit(product ? PRODUCT_DOCUMENT_LIMIT
                                                   : CONTROL_DOCUMENT_LIMIT);
        return dispatch(state, head, collected);
      });
  if (auto* response = std::get_if<IpcResponse>(&answer)) return retained(std::move(*response));
  return retained(IpcResponse::error(503, "control_unavailable"));
}

}  // namespace vellox_razod_agent::ipc
