// The control port: the service's handshake, status and shutdown, each request proven by the
// session token in "X-Vellox-Ollama-Control".
#include <unistd.h>

#include <chrono>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_gateway/internal.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::ollama_gateway {

namespace {

using base::Json;
using base::JsonObject;
using base::http::Response;

std::string gateway_origin(const GatewayState& state) {
  return "http://127.0.0.1:" + std::to_string(state.options.gateway_port);
}

// Ollama answers its version request at once when it is there at all.
std::optional<std::string> ollama_version(const GatewayState& state) {
  // An empty optional means no usable answer: a transport error, a status other than 200 or a body
  // that is not JSON. An empty string means Ollama answered without a version string, and still
  // counts as reachable.
  try {
    // The one-second limit stays below the control client's default time-out of two seconds, so a
    // hanging Ollama leads to a "degraded" status and not to a helper that seems gone. Raising it
    // needs a look at that default.
    const auto reply =
        base::http_client::perform({.method = "GET",
                                    .url = state.ollama_url + "/api/version",
                                    .headers = {{"Accept", "application/json"}},
                                    .connect_timeout = std::chrono::milliseconds(500),
                                    .timeout = std::chrono::milliseconds(1000),
                                    .max_body_bytes = 65536});
    if (reply.status != 200) return std::nullopt;
    const Json parsed = base::parse_json(base::as_chars(reply.body));
    const Json* version = parsed.find("version");
    return version != nullptr && version->is_string() ? version->as_string() : std::string();
  } catch (const base::http_client::Error&) {
  } catch (const base::JsonParseError&) {
  }
  return std::nullopt;
}

// LoopbackOllamaControlClient::handshake() checks these fields except "source_path", so renaming
// one or changing its type makes the client refuse this helper.
JsonObject handshake(const GatewayState& state) {
  return JsonObject{
      {"format", Json(READY_FORMAT)},
      {"version", Json(1)},
      {"protocol", Json(ollama_control::HELPER_PROTOCOL)},
      {"host", Json("127.0.0.1")},
      {"control_port", Json(static_cast<std::int64_t>(state.control_port))},
      {"gateway_port", Json(static_cast<std::int64_t>(state.options.gateway_port))},
      {"executable_sha256", Json(state.options.executable_sha256)},
      {"pid", Json(static_cast<std::int64_t>(::getpid()))},
      {"runtime_schema", Json(ollama_runtime_database::OLLAMA_RUNTIME_SCHEMA_VERSION)},
      {"source_path", Json(state.options.source_path.string())}};
}

JsonObject status(const GatewayState& state) {
  // Read once, so the decision to probe and the reported state agree even if a shutdown arrives in
  // between.
  const bool stopping = state.stopping;
  // A stopping helper does not ask Ollama, so "reachable" is then false without a probe having
  // been made.
  const std::optional<std::string> version = stopping ? std::nullopt : ollama_version(state);
  JsonObject ollama{{"url", Json(state.ollama_url)}, {"reachable", Json(version.has_value())}};
  if (version) ollama.insert_or_assign("version", Json(*version));
  return JsonObject{{"format", Json(STATUS_FORMAT)},
                    {"version", Json(1)},
                    {"state", Json(stopping  ? "stopping"
                                   : version ? "ready"
                                             : "degraded")},
                    {"gateway", Json(gateway_origin(state))},
                    {"gateway_port", Json(static_cast<std::int64_t>(state.options.gateway_port))},
                    {"pid", Json(static_cast<std::int64_t>(::getpid()))},
                    {"persistent", Json(true)},
                    {"active_requests", Json(state.forwarding.load())},
                    {"ollama", Json(std::move(ollama))}};
}

}  // namespace

// The routes keep a reference to the state, which must therefore outlive the app.
void add_control_routes(base::http::App& app, GatewayState& state) {
  // Runs ahead of the handlers, which is why none of the routes below checks the token itself.
  app.use([&state](base::http::Request& request, const base::http::Next& next) {
    const std::string* token = request.header(ollama_control::CONTROL_HEADER);
    // The null test must come first because the header may be absent. The comparison takes the
    // same time wherever the first difference lies, so the response time does not tell how much of
    // a token matched.
    if (token == nullptr || !base::crypto::constant_time_equal(*token, state.session_token)) {
      Response refused = Response::json(
          Json(JsonObject{{"detail", Json("Ollama helper control token is missing or wrong")}}),
          401);
      // Ends the connection with the refusal, so a further attempt has to connect again.
      refused.close_connection = true;
      return refused;
    }
    return next(request);
  });
  app.router().add(
      {.method = "GET",
       .path = "/control/v1/handshake",
       .in_schema = false,
       .respond = [&state](base::http::Call&) { return Response::json(Json(handshake(state))); }});
  app.router().add(
      {.method = "GET",
       .path = "/control/v1/status",
       .in_schema = false,
       .respond = [&state](base::http::Call&) { return Response::json(Json(status(state))); }});
  // The handler ignores the body; the control client sends an empty object of 3 bytes, well under
  // the 4096 allowed here.
  app.router().add(
      {.method = "POST",
       .path = "/control/v1/shutdown",
       .max_body = 4096,
       .in_schema = false,
       .respond = [&state](base::http::Call&) {
         // Set before the stop is requested, so a status request served while the helper winds
         // down already reports "stopping".
         state.stopping = true;
         state.request_stop();
         Response answer = Response::json(Json(JsonObject{{"status", Json("stopping")}}));
         // Asks for this connection to close after the answer, so it is not kept open for another
         // request during the stop.
         answer.close_connection = true;
         return answer;
       }});
}

}  // namespace vellox::ollama_gateway
