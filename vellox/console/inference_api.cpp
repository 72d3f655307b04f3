/*
 * Translates HTTP calls into calls on the inference supervisor, and the supervisor's exceptions
 * into a status with a short code. The router's handlers share one supervisor through a shared
 * pointer that each closure holds. A submission passes the content type, the size and the
 * emptiness check before it is parsed and handed over; job lookups go through one wrapper that
 * turns lookup errors into 404. Refusals leave as exceptions carrying their own no-store header,
 * while successful answers set it on the call or the response.
 */
#include "vellox/console/inference_api.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "base/model.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/database.hpp"
#include "vellox/inference/worker_client.hpp"

namespace vellox::console::inference_api {
namespace {

using base::Json;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;
using base::http::Request;
using base::http::Response;
namespace contracts = inference::contracts;
namespace database = inference::database;
namespace supervisor = inference::supervisor;

base::http::Headers no_store_headers() {
  base::http::Headers headers;
  headers.set("Cache-Control", "no-store");
  return headers;
}

// Throws, so a function with a return value can end in a call to it without a return statement.
// The header travels inside the error, which makes a refusal uncacheable wherever it is raised.
[[noreturn]] void refuse(int status, std::string_view code) {
  throw HttpError(status, Json(std::string(code)), no_store_headers());
}

void set_no_store(Call& call) { call.headers.set("Cache-Control", "no-store"); }

// Space plus the run from tab to carriage return, which also takes in line feed, vertical tab and
// form feed. Unlike std::isspace it depends on no locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The media type before any parameter, trimmed and case-folded. The long s is the one character
// outside ASCII whose case fold lands in "application/json".
std::string media_type(const Request& request) {
  const std::string* header = request.header("content-type");
  std::string_view text = header ? std::string_view(*header) : std::string_view();
  // Without a semicolon find gives npos and substr keeps the whole text; "application/json;
  // charset=utf-8" becomes "application/json".
  text = text.substr(0, text.find(';'));
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string folded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These two bytes are the UTF-8 form of the long s. The extra increment skips the second byte,
    // and at the last character compare looks at one byte only and does not match.
    if (text.compare(i, 2, "\xC5\xBF") == 0) {
      folded += 's';
      ++i;
      continue;
    }
    const char c = text[i];
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded;
}

void require_json_type(const Request& request) {
  if (media_type(request) != "application/json") refuse(415, "inference_json_required");
}

// Both a malformed identifier and an unknown job read as "no such job".
template <typename F>
auto for_job(F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const database::InferenceJobNotFoundError&) {
    refuse(404, "inference_job_not_found");
  } catch (const contracts::InferenceContractError&) {
    refuse(404, "inference_job_not_found");
  }
}

Json create_job(supervisor::VelloxRuntimeSupervisor& runtime,
                const contracts::KnownPackVersions& known_pack_versions, Call& call) {
  // Read before the try block, so its refusals for type, size and emptiness do not pass through
  // the handlers below.
  const std::string body = read_inference_json_body(call.request);
  try {
    const contracts::CreateInferenceRequestV1 request =
        contracts::parse_create_inference_request_body_v1(body, known_pack_versions);
    Json snapshot = runtime.submit(request, call.params.get("Idempotency-Key"));
    set_no_store(call);
    // Set after submit has returned; a replay under the same key takes this path too and answers
    // 202 again.
    call.status = 202;
    return snapshot;
  } catch (const database::InferenceJobConflictError&) {
    refuse(409, "idempotency_conflict");
  } catch (const supervisor::InferenceQueueFullError&) {
    refuse(429, "queue_full");
  } catch (const supervisor::InferenceModelUnavailableError&) {
    refuse(409, "model_unavailable");
  } catch (const supervisor::InferenceTaskUnavailableError&) {
    refuse(422, "task_not_supported");
  } catch (const supervisor::InferenceRuntimeUnavailableError&) {
    refuse(503, "runtime_unavailable");
  } catch (const contracts::InferenceContractError&) {
    // Covers the body's parser and also submit, which can refuse a key that passed the route's
    // length check.
    refuse(422, "invalid_inference_request");
  }
}

Response events(std::shared_ptr<supervisor::VelloxRuntimeSupervisor> runtime, Call& call) {
  const std::string job_id = call.params.text("job_id");
  const std::int64_t after = call.params.integer("after");
  // The result is dropped; the call is made for its exceptions. An unknown job must be found here,
  // while a 404 can still be sent, because the stream below has already chosen its status.
  for_job([&] { return runtime->public_snapshot(job_id); });
  Response response = Response::event_stream(
      [runtime = std::move(runtime), job_id, after](base::http::StreamWriter& writer) {
        try {
          supervisor::EventStream stream = runtime->subscribe(job_id, after);
          while (std::optional<Json> record = stream.next()) {
            // A false from write ends the loop, and leaving the scope destroys the subscription.
            if (!writer.write(encode_sse_event(*record))) return;
          }
        } catch (const std::exception&) {
          // The answer ends early, with no error frame: the client reconnects with its last id.
        }
      });
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-store");
  // Asks nginx as a proxy not to buffer, so that events reach the client as they happen.
  response.headers.set("X-Accel-Buffering", "no");
  return response;
}

}  // namespace

std::string encode_sse_event(const Json& record) {
  std::string frame;
  const Json& sequence = record.at("sequence");
  // In server-sent events a frame without an id leaves the client's last id as it was, so an
  // unnumbered record does not disturb the place it resumes from.
  if (!sequence.is_null()) frame += "id: " + std::to_string(*sequence.to_int64()) + "\n";
  frame += "event: " + record.at("type").as_string() + "\n";
  // JSON escapes line feeds inside strings, so the data fits on one line. Trailing ones have to
  // go, or they would end the frame early.
  std::string data = format::canonical_json(record.at("data"));
  while (!data.empty() && data.back() == '\n') data.pop_back();
  frame += "data: " + data + "\n\n";
  return frame;
}

std::string read_inference_json_body(const Request& request) {
  // Comes first so that a body with the wrong type gets 415 even when it is also too long or
  // empty.
  require_json_type(request);
  // The server holds no more than the route's bound, and refuses anything longer itself.
  if (request.body.size() > contracts::MAX_HTTP_BODY_BYTES) refuse(413, "input_too_large");
  if (request.body.empty()) refuse(422, "invalid_inference_request");
  return request.body;
}

base::http::Router build_inference_router(
    std::shared_ptr<supervisor::VelloxRuntimeSupervisor> runtime,
    contracts::KnownPackVersions known_pack_versions) {
  namespace model = base::model;
  using base::http::header_param;
  using base::http::path_param;
  using base::http::query_param;
  const auto route = [](std::string method, std::string path, std::string name) {
    base::http::Route out;
    out.method = std::move(method);
    out.path = std::string(PREFIX) + std::move(path);
    out.summary = std::move(name);
    return out;
  };
  base::http::Router router;

  base::http::Route status = route("GET", "/status", "status");
  status.json = [runtime](Call& call) {
    set_no_store(call);
    return runtime->status();
  };
  router.add(std::move(status));

  base::http::Route models = route("GET", "/models", "models");
  models.json = [runtime](Call& call) {
    set_no_store(call);
    return runtime->public_models();
  };
  router.add(std::move(models));

  base::http::Route create = route("POST", "/jobs", "create_job");
  create.status = 202;
  // The route checks the key's length of 1 to 200 before the handler runs.
  create.params = {header_param("Idempotency-Key", model::text().min_length(1).max_length(200))};
  create.max_body = contracts::MAX_HTTP_BODY_BYTES;
  // A body over the bound is refused as it arrives, after the content type is judged.
  create.too_large = [](const Request& request) {
    // Gives the same codes as read_inference_json_body, so a client sees no difference between the
    // two places that refuse.
    const bool json = media_type(request) == "application/json";
    Response answer = Response::json(
        Json(JsonObject{{"detail", Json(json ? "input_too_large" : "inference_json_required")}}),
        json ? 413 : 415);
    answer.headers.set("Cache-Control", "no-store");
    return answer;
  };
  // Moves the pack versions into the one handler that needs them; the parameter must not be used
  // after this.
  create.json = [runtime, packs = std::move(known_pack_versions)](Call& call) {
    return create_job(*runtime, packs, call);
  };
  router.add(std::move(create));

  base::http::Route job = route("GET", "/jobs/{job_id}", "job");
  job.params = {path_param("job_id")};
  job.json = [runtime](Call& call) {
    Json snapshot = for_job([&] { return runtime->public_snapshot(call.params.text("job_id")); });
    set_no_store(call);
    return snapshot;
  };
  router.add(std::move(job));

  base::http::Route stream = route("GET", "/jobs/{job_id}/events", "events");
  // Without "after" the stream starts from 0, and a negative value is refused before the job is
  // looked up.
  stream.params = {path_param("job_id"),
                   query_param("after", model::integer().ge(0).default_value(0))};
  stream.respond = [runtime](Call& call) { return events(runtime, call); };
  router.add(std::move(stream));

  base::http::Route cancel = route("POST", "/jobs/{job_id}/cancel", "cancel");
  cancel.params = {path_param("job_id")};
  cancel.json = [runtime](Call& call) {
    Json snapshot = for_job([&] {
      // A worker failure is translated here, inside the action, because for_job handles only
      // lookup and identifier errors.
      try {
        return runtime->cancel(call.params.text("job_id"));
      } catch (const inference::worker_client::WorkerClientError&) {
        refuse(503, "runtime_unavailable");
      }
    });
    set_no_store(call);
    return snapshot;
  };
  router.add(std::move(cancel));
  return router;
}

}  // namespace vellox::console::inference_api
