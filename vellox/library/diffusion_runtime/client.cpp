// The client of a ComfyUI running on this machine: loopback only, JSON objects both ways, and the
// workflow runs that prove a projected model loads (queue a prompt, follow its history).
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/diffusion_runtime/internal.hpp"

namespace vellox::diffusion_runtime {

using base::Json;
using base::JsonObject;
using errors::VelloxError;

namespace {

bool loopback_url(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A prefix without a port is refused here; no later prefix could match, since the two differ.
    if (digits == 0) return false;
    rest = rest.substr(digits);
    return rest.empty() || rest.front() == '/';
  }
  return false;
}

// Builds the exact node that the load methods compare with, so a workflow node with another class,
// input name or model name is unequal.
Json loader_node(std::string_view class_type, std::string_view input, std::string_view name) {
  return Json(JsonObject{{"class_type", Json(class_type)},
                         {"inputs", Json(JsonObject{{std::string(input), Json(name)}})}});
}

}  // namespace

namespace detail {

// Random hex digits with two positions overwritten to give the version 4 UUID layout, without
// dashes: index 12 holds the version and index 16 the variant.
std::string uuid4_hex() {
  std::string hex = base::random_hex(16);
  hex[12] = '4';
  static constexpr char variants[] = "89ab";
  // The low two bits of the random digit choose the variant, so it stays random within "89ab": "e"
  // is 14, 14 & 3 is 2, giving "a".
  hex[16] = variants[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex;
}

}  // namespace detail

ComfyUIClient::ComfyUIClient(std::optional<std::string> base_url, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  std::string url;
  // An empty argument counts as absent, but a variable set to empty text is taken as it is and
  // then fails the loopback check.
  if (base_url.has_value() && !base_url->empty()) {
    url = *base_url;
  } else if (const char* configured = std::getenv("VELLOX_COMFYUI_URL"); configured != nullptr) {
    url = configured;
  } else {
    url = "http://127.0.0.1:8188";
  }
  // Checked whichever source supplied the address. Trailing slashes go afterwards because
  // request() appends paths that begin with "/".
  if (!loopback_url(url)) throw VelloxError("ComfyUI integration requires a loopback endpoint");
  while (url.ends_with('/')) url.pop_back();
  base_url_ = url;
}

Json ComfyUIClient::request(std::string_view path, std::string_view method,
                            const std::optional<Json>& payload) const {
  Json value;
  try {
    base::http_client::Request request{.method = std::string(method),
                                       .url = base_url_ + std::string(path),
                                       .connect_timeout = timeout_,
                                       .timeout = timeout_};
    if (payload.has_value()) {
      const std::string body = format::canonical_json(*payload);
      request.body.assign(body.begin(), body.end());
      request.headers.emplace_back("Content-Type", "application/json");
    }
    const base::http_client::Response response = base::http_client::perform(request);
    // Thrown inside the try, so the status ends up as the nested cause of "ComfyUI request
    // failed".
    if (response.status < 200 || response.status > 299) {
      throw std::runtime_error("ComfyUI answered HTTP " + std::to_string(response.status));
    }
    value = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()),
        base::JsonReadOptions::lenient());
  } catch (const std::exception&) {
    std::throw_with_nested(VelloxError("ComfyUI request failed"));
  }
  // Kept outside the try so this error is not wrapped as a failed request. Callers may use find()
  // on the result without checking its type.
  if (!value.is_object()) throw VelloxError("ComfyUI returned a malformed response");
  return value;
}

Json ComfyUIClient::status() const { return request("/system_stats"); }

Json ComfyUIClient::load_checkpoint(std::string_view runtime_name, const Json& workflow,
                                    double timeout_seconds) const {
  // The loader must sit under node id "4". A workflow that is no object and one without that node
  // both give null and are refused before anything is queued.
  const Json* node = workflow.is_object() ? workflow.find("4") : nullptr;
  if (node == nullptr ||
      *node != loader_node("CheckpointLoaderSimple", "ckpt_name", runtime_name)) {
    throw VelloxError(
        "ComfyUI load workflow must bind CheckpointLoaderSimple to the acquired model");
  }
  return run_workflow(workflow, timeout_seconds);
}

Json ComfyUIClient::load_diffusers(std::string_view runtime_name, const Json& workflow,
                                   double timeout_seconds) const {
  // Same binding rule as load_checkpoint, with the Diffusers loader and its "model_path" input.
  const Json* node = workflow.is_object() ? workflow.find("4") : nullptr;
  if (node == nullptr || *node != loader_node("DiffusersLoader", "model_path", runtime_name)) {
    throw VelloxError("ComfyUI load workflow must bind DiffusersLoader to the acquired model");
  }
  return run_workflow(workflow, timeout_seconds);
}

// Chooses the prompt id itself, queues the workflow under it, then polls the history for that id
// until an entry appears or the deadline passes. A failed poll ends the run with request()'s
// error; it is not retried.
Json ComfyUIClient::run_workflow(const Json& workflow, double timeout_seconds) const {
  const std::string prompt_id = detail::uuid4_hex();
  const std::string client_id = "vellox-" + detail::uuid4_hex();
  const Json queued = request(
      "/prompt", "POST",
      Json(JsonObject{
          {"prompt", workflow}, {"client_id", Json(client_id)}, {"prompt_id", Json(prompt_id)}}));
  const Json* echoed = queued.find("prompt_id");
  // Polling looks only for our id, so a reply naming another one would leave the loop waiting
  // until the timeout.
  if (echoed == nullptr || !echoed->is_string() || echoed->as_string_view() != prompt_id) {
    throw VelloxError("ComfyUI rejected the acquired model workflow");
  }
  // Counted from the answer to the queue request, on a clock that wall-time changes don't move.
  // With zero or less the loop never polls and the call reports a timeout, although the prompt was
  // queued. A poll already under way is not cut short by the deadline.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    const Json history = request("/history/" + prompt_id);
    const Json* entry = history.find(prompt_id);
    // No entry yet means keep waiting; once there is one, this block either returns or throws.
    if (entry != nullptr && entry->is_object()) {
      const Json* status = entry->find("status");
      const Json* text =
          status != nullptr && status->is_object() ? status->find("status_str") : nullptr;
      const Json* completed =
          status != nullptr && status->is_object() ? status->find("completed") : nullptr;
      // Both signs are required: "success" with "completed" false, or a missing "status", counts
      // as a failure.
      if (text != nullptr && text->is_string() && text->as_string_view() == "success" &&
          completed != nullptr && completed->is_bool() && completed->as_bool()) {
        return Json(JsonObject{{"prompt_id", Json(prompt_id)}, {"verified", Json(true)}});
      }
      throw VelloxError("ComfyUI failed the acquired model workflow");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw VelloxError("ComfyUI acquired model workflow timed out");
}

Json ComfyUIClient::release() const {
  return request("/free", "POST",
                 Json(JsonObject{{"unload_models", Json(true)}, {"free_memory", Json(true)}}));
}

}  // namespace vellox::diffusion_runtime
