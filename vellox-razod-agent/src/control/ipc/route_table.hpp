// The rows of the control API's route table: for each method and path pattern, what the server
// must know of the route before its body is read (the body class and its limit, whether control
// custody admits it, the response memory it reserves) and what answers it once the body is in:
// its handler, or the fixed answer of a route whose service is a stand-in in this build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent::ipc {

// How a route's request body is read.
enum class BodyClass : std::uint8_t {
  None,  // no body at all
  Json,  // one "application/json" document
  // Streamed bodies, each read by its own reader, which the server picks by path ahead of the
  // control body class (the requester's for the AI product only: its other bodies are collected
  // and read by the requester itself). The coverage reader hands its document on to the row's
  // handler; the other rows answer that their reader must admit the body.
  Requester,          // the common-compute requester's commands
  NativeInference,    // native inference runs and cancels
  AuthorityResponse,  // the inference authority's answer
  Coverage,           // the k2k coverage documents
};

struct RouteBody {
  BodyClass kind = BodyClass::None;
  // None: the refusal of a body that came anyway. Under control custody the body rule refuses it
  // first, always as "unexpected_body".
  std::string_view unexpected = "unexpected_body";
  // Json: the most the body may hold under control custody, collected before the media type is
  // looked at. None for a route that custody does not admit.
  std::optional<std::size_t> limit = std::nullopt;
  // Json: the limit holds without custody too, checked on the collected body after the media
  // type.
  bool always_limited = false;
};

inline constexpr RouteBody NO_BODY{};
inline constexpr RouteBody NO_REQUEST_BODY{.unexpected = "unexpected_request_body"};
inline constexpr RouteBody json_body(std::optional<std::size_t> limit = std::nullopt) {
  return {.kind = BodyClass::Json, .limit = limit};
}
inline constexpr RouteBody streamed_body(BodyClass kind) { return {.kind = kind}; }

// Whether control custody admits the route; without custody every route is served.
enum class Custody : std::uint8_t {
  Unqualified,  // refused as "native_control_path_unqualified"
  Control,      // admitted, under the control document limit
  Product,      // admitted while product inference is permitted, under the product document limit
};

// The response memory a request reserves under custody when no larger amount is its route's (a
// request that no route takes reserves it too).
inline constexpr std::size_t CONTROL_RESPONSE_MEMORY = 2555896;

// The pattern's parameters by name, as views into the pattern and the request's path.
using PathParams = std::vector<std::pair<std::string_view, std::string_view>>;

// What a handler gets: the request with its collected body and the parameters of its path.
struct RouteCall {
  IpcState& state;
  const RequestHead& head;
  const std::string& body;
  const PathParams& params;
  // Empty when the pattern has no parameter of that name.
  std::string_view param(std::string_view name) const;
};
using RouteHandler = IpcResponse (*)(const RouteCall&);

// The fixed answer of a route whose service is a stand-in in this build.
struct Unavailable {
  int status = 503;
  std::string_view code;
};

struct Route {
  std::string_view method;
  // Matched against the path before any "?", undecoded: literal text and parameters,
  // "{name:hex32}" takes 32 lower-case hex digits, "{name:path}" the rest of the path (possibly
  // empty, possibly with slashes). A path whose parameter does not have its form is no route's.
  std::string_view path;
  RouteBody body = NO_BODY;
  Custody custody = Custody::Unqualified;
  std::size_t response_memory = CONTROL_RESPONSE_MEMORY;
  // The handler, or the stand-in's answer; a row must give one.
  std::variant<Unavailable, RouteHandler> answer = Unavailable{};
};

// A row as the lookup reads it: a pattern whose parameters are closed and of a known form, an
// answer, and a limit wherever the body rule needs one. Checked at compile time on the table.
constexpr bool well_formed(const Route& route) {
  std::string_view rest = route.path;
  while (!rest.empty()) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find('}', open);
    if (close == std::string_view::npos) return false;
    const std::string_view parameter = rest.substr(open + 1, close - open - 1);
    const std::size_t colon = parameter.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view form = parameter.substr(colon + 1);
    if (form != "hex32" && form != "path") return false;
    // Nothing can follow the rest of the path.
    if (form == "path" && close + 1 != rest.size()) return false;
    rest = rest.substr(close + 1);
  }
  const bool json = route.body.kind == BodyClass::Json;
  if (route.body.always_limited && !(json && route.body.limit)) return false;
  if (route.body.limit && !json) return false;
  const auto* unavailable = std::get_if<Unavailable>(&route.answer);
  return route.path.starts_with('/') && !route.method.empty() &&
         (!unavailable || !unavailable->code.empty());
}

struct RouteMatch {
  const Route* route = nullptr;  // null: no row takes the request
  PathParams params;
};

// The first row of `table` with `method` whose pattern takes `path`.
RouteMatch find_route(std::span<const Route> table, std::string_view method, std::string_view path);
// Whether some row of `table` has `method`.
bool takes_method(std::span<const Route> table, std::string_view method);

}  // namespace vellox_razod_agent::ipc
