// The layers in front of every console request: the desktop session check with its browser
// hardening headers, the no-caching rule of inference answers, and the CORS settings of the
// development front end.
#include <string>
#include <utility>

#include "base/crypto.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/console/app/internal.hpp"

namespace vellox::console::app {
namespace {

constexpr std::string_view API_PREFIX = "/api/v1/";
constexpr std::string_view INFERENCE_PREFIX = "/api/v1/inference/";

bool has_session(const base::http::Request& request, std::string_view token) {
  const std::string* given = request.header("X-Vellox-Session");
  return base::crypto::constant_time_equal(given == nullptr ? std::string_view{} : *given, token);
}

// `path` is the one decoded form the router also matches, so no spelling of the prefix can reach
// a route around this check.
bool needs_session(const base::http::Request& request) {
  return request.path.starts_with(API_PREFIX);
}

}  // namespace

base::http::Middleware authenticate_desktop_session(std::string session_token) {
  return [token = std::move(session_token)](base::http::Request& request,
                                            const base::http::Next& next) -> base::http::Response {
    const bool session = has_session(request, token);
    if (needs_session(request) && !session) {
      base::http::Response refused = base::http::Response::json(
          base::Json(base::JsonObject{{"detail", base::Json("desktop_session_required")}}), 401);
      refused.headers.set("Cache-Control", "no-store");
      // A peer without the token must not hold one of the server's few connections.
      refused.close_connection = true;
      return refused;
    }
    base::http::Response response = next(request);
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("Referrer-Policy", "no-referrer");
    if (!session) response.close_connection = true;
    return response;
  };
}

std::function<bool(const base::http::Request&)> desktop_session_refusal(std::string session_token) {
  return [token = std::move(session_token)](const base::http::Request& head) {
    return needs_session(head) && !has_session(head, token);
  };
}

base::http::Middleware prevent_inference_caching() {
  return [](base::http::Request& request, const base::http::Next& next) -> base::http::Response {
    base::http::Response response = next(request);
    if (request.path.starts_with(INFERENCE_PREFIX)) {
      response.headers.set("Cache-Control", "no-store");
    }
    return response;
  };
}

base::http::CorsOptions console_cors_options() {
  return {
      .origins = {"http://localhost:5173", "http://127.0.0.1:5173"},
      .methods = {"GET", "POST", "DELETE"},
      .headers = {"Accept", "Content-Type", "Idempotency-Key"},
      .max_age = 600,
  };
}

}  // namespace vellox::console::app
