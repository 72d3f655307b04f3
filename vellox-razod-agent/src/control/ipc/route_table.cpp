/*
 * Finds the row that answers a request by walking each pattern and the path side by side, first
 * only to test a row and then again to collect the parameters of the one that matched.
 */
#include "vellox-razod-agent/src/control/ipc/route_table.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace vellox_razod_agent::ipc {
namespace {

// Reads the pattern as it goes (the table's patterns are well formed): most requests try many
// rows, and a row that does not take the path should cost no allocation.
bool match(std::string_view pattern, std::string_view path, PathParams* params) {
  std::size_t at = 0;
  while (!pattern.empty()) {
    const std::size_t open = pattern.find('{');
    const std::string_view literal = pattern.substr(0, open);
    // `at` never passes the end of `path`, so this substr cannot throw.
    if (!path.substr(at).starts_with(literal)) return false;
    at += literal.size();
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('}', open);
    const std::string_view parameter = pattern.substr(open + 1, close - open - 1);
    const std::size_t colon = parameter.find(':');
    const std::string_view form = parameter.substr(colon + 1);
    std::string_view value = path.substr(at);
    if (form == "hex32") {
      // Cut to 32 so the next literal is tried right after the id; a 33-digit id fails there or at
      // the final length check.
      value = value.substr(0, 32);
      if (!base::is_lower_hex(value, 32)) return false;
    }
    if (params) params->emplace_back(parameter.substr(0, colon), value);
    at += value.size();
    pattern.remove_prefix(close + 1);
  }
  return at == path.size();
}

}  // namespace

std::string_view RouteCall::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  // An empty "{name:path}" value looks the same as a missing name.
  return {};
}

RouteMatch find_route(std::span<const Route> table, std::string_view method,
                      std::string_view path) {
  for (const Route& route : table) {
    if (route.method != method || !match(route.path, path, nullptr)) continue;
    RouteMatch found{.route = &route, .params = {}};
    // Cannot fail: same pattern and path as the test above.
    match(route.path, path, &found.params);
    return found;
  }
  return {};
}

bool takes_method(std::span<const Route> table, std::string_view method) {
  // Ignores the path, so an unknown method (405) can be told from a known one on a wrong path
  // (404).
  return std::any_of(table.begin(), table.end(),
                     [&](const Route& route) { return route.method == method; });
}

}  // namespace vellox_razod_agent::ipc
