// Feeds request bodies to the local control API's body classes, as far as they read a body
// before any state is involved. The first byte chooses:
//   0  the requester body class: the structural count (too_structured), then the requester
//      service's request envelope (Request::parse), which answers or refuses and throws nothing;
//   1  the native inference body class: the shape bound (shape_violation), then the canonical
//      document and NativeInferenceRequest::read and validate, which throw nothing either;
//   2  the requester body's length walk (length::predict) over the JSON value of the rest: a
//      length it predicts is that of the value's canonical text whenever that can be written.
// On a body that is JSON, the scans must count as a plain walk over its value counts: one "{" or
// "[" per container, one ":" per member and one "," between neighbours, and the depth of the
// deepest container.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/control/ipc/native_inference_body.hpp"
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/runtime/inference_runtime/inference_runtime.hpp"

namespace {

namespace ipc = vellox_razod_agent::ipc;
namespace ccrs = vellox_razod_agent::common_compute_requester_service;
namespace ir = vellox_razod_agent::inference_runtime;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Shape {
  std::size_t structural = 0;
  std::size_t depth = 0;
};

void walk(const base::Json& value, std::size_t depth, Shape& shape) {
  if (value.is_array()) {
    const base::JsonArray& items = value.as_array();
    shape.structural += 1 + (items.empty() ? 0 : items.size() - 1);
    shape.depth = std::max(shape.depth, depth + 1);
    for (const base::Json& item : items) walk(item, depth + 1, shape);
  } else if (value.is_object()) {
    const auto members = value.as_object().members();
    shape.structural += 1 + members.size() + (members.empty() ? 0 : members.size() - 1);
    shape.depth = std::max(shape.depth, depth + 1);
    for (const base::JsonMember& member : members) walk(member.value, depth + 1, shape);
  }
}

std::optional<base::Json> json(std::string_view text) {
  try {
    return base::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void requester(std::string_view body) {
  const bool structured = ipc::requester_body::too_structured(body);
  if (const auto value = json(body)) {
    Shape shape;
    walk(*value, 0, shape);
    check(structured == (shape.structural > ipc::requester_body::STRUCTURAL_LIMIT));
    check(ipc::requester_body::too_structured(body, shape.structural) == false);
    if (shape.structural > 0) {
      check(ipc::requester_body::too_structured(body, shape.structural - 1));
    }
  }
  if (structured) return;
  const auto parsed = ccrs::Request::parse(body);
  if (const auto* request = std::get_if<ccrs::Request>(&parsed)) {
    check(request->command.is_object());
  }
}

void native_inference(std::string_view body) {
  const bool violation = ipc::native_inference_body::shape_violation(body);
  const auto value = json(body);
  if (value) {
    Shape shape;
    walk(*value, 0, shape);
    check(violation == (shape.structural > ipc::native_inference_body::STRUCTURAL_LIMIT ||
                        shape.depth > ipc::native_inference_body::DEPTH_LIMIT));
  }
  if (violation || !value || ipc::control_canonical(*value) != body) return;
  const std::optional<ir::NativeInferenceRequest> request =
      ir::NativeInferenceRequest::read(*value);
  if (!request) return;
  ipc::control_canonical(request->to_json());
  request->validate();
}

void predicted_length(std::string_view text) {
  const auto value = json(text);
  if (!value) return;
  const std::optional<std::size_t> predicted = ipc::requester_body::length::predict(*value);
  if (!predicted) return;
  std::string canonical;
  try {
    canonical = vellox_razod_agent::common_compute_runtime::canonical_json(*value);
  } catch (const std::exception&) {
    return;
  }
  check(canonical.size() == *predicted + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      requester(body);
      break;
    case 1:
      native_inference(body);
      break;
    default:
      predicted_length(body);
      break;
  }
  return 0;
}
