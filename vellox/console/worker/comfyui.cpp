// The ComfyUI jobs: one runtime-manager operation each (acquire, load, release, evict, recover),
// and the validation workflow with which the reclaim proves that ComfyUI loads a projection.
#include <stdexcept>

#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/diffusion_api.hpp"
#include "vellox/console/worker/housekeeping.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::console::worker {

using base::Json;
using base::JsonArray;
using base::JsonObject;

namespace {

// Takes the pointer that find() returns, so a missing field simply gives false and callers need no
// null test of their own. Upper case counts as malformed: with length 64, 64 times "a" passes,
// while 64 times "A" and 32 times "a" do not.
bool lower_hex(const Json* value, std::size_t length) {
  return value != nullptr && value->is_string() && value->as_string_view().size() == length &&
         value->as_string_view().find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The form in which a ComfyUI prompt wires an input to another node: link("4", 2) becomes ["4",2],
// the third output of node "4", as outputs count from 0.
Json link(const char* node, std::int64_t output) {
  return Json(JsonArray{Json(node), Json(output)});
}

Json node(const char* class_type, JsonObject inputs) {
  return Json(JsonObject{{"class_type", Json(class_type)}, {"inputs", Json(std::move(inputs))}});
}

}  // namespace

// Builds a new manager on each call, so no job relies on state that an earlier manager object held
// in memory. Without a planner client the manager gets a null planner.
std::shared_ptr<diffusion_runtime::DiffusionRuntimeManager> JobWorker::diffusion_manager() const {
  std::shared_ptr<const local_executor::ArchivePlanner> planner;
  if (planner_ != nullptr) {
    // The adapter refers to the client: one allocation keeps both alive together.
    auto held = std::make_shared<
        std::pair<std::shared_ptr<planning::PlannerClient>, local_executor::PlannerClientPlanner>>(
        planner_, local_executor::PlannerClientPlanner(*planner_));
    // The aliasing constructor: the pointer leads to the adapter but owns the whole pair. The
    // adapter alone would hold a bare reference to a client that nobody here keeps alive.
    planner = std::shared_ptr<const local_executor::ArchivePlanner>(held, &held->second);
  }
  // The manager works in the folder that holds the console database, so anything else that opens
  // the same registry must use that folder too.
  return std::make_shared<diffusion_runtime::DiffusionRuntimeManager>(
      database_.path().parent_path(), catalog_, std::move(planner));
}

// Parameters that are not an object take the same path as a missing id and end in the same error.
// A normal return therefore also tells the caller that `parameters` is an object.
std::string JobWorker::diffusion_registration(const Json& parameters) {
  const Json* id = parameters.is_object() ? parameters.find("registration_id") : nullptr;
  if (!lower_hex(id, 64)) {
    throw std::invalid_argument("ComfyUI registration parameters are malformed");
  }
  return id->as_string();
}

// Everything but the loader is fixed, and `cycle` becomes the sampler's seed. ComfyUI reuses the
// output of nodes whose inputs did not change, so a new seed per cycle makes the sampler run
// again.
Json JobWorker::comfyui_validation_workflow(std::string_view category,
                                            std::string_view runtime_name, std::int64_t cycle) {
  Json loader;
  if (category == "diffusers") {
    loader = node("DiffusersLoader", JsonObject{{"model_path", Json(runtime_name)}});
  } else if (category == "checkpoints") {
    loader = node("CheckpointLoaderSimple", JsonObject{{"ckpt_name", Json(runtime_name)}});
  } else {
    // The nodes below take outputs 0, 1 and 2 of node "4" (model, CLIP and VAE). A category such
    // as "loras" cannot supply all three, so it is refused here.
    throw errors::VelloxError("automatic ComfyUI retirement requires a complete loadable model");
  }
  // One step on a 64 by 64 latent keeps the run cheap, yet each part of the model is used: the
  // sampler takes the model, both text nodes take CLIP, the decoder takes the VAE. The
  // PreviewImage node is needed because ComfyUI runs a prompt from its output nodes backwards.
  return Json(JsonObject{
      {"3", node("KSampler", JsonObject{{"cfg", Json(1.0)},
                                        {"denoise", Json(1.0)},
                                        {"latent_image", link("5", 0)},
                                        {"model", link("4", 0)},
                                        {"negative", link("7", 0)},
                                        {"positive", link("6", 0)},
                                        {"sampler_name", Json("euler")},
                                        {"scheduler", Json("normal")},
                                        {"seed", Json(cycle)},
                                        {"steps", Json(std::int64_t{1})}})},
      {"4", loader},
      {"5", node("EmptyLatentImage", JsonObject{{"batch_size", Json(std::int64_t{1})},
                                                {"height", Json(std::int64_t{64})},
                                                {"width", Json(std::int64_t{64})}})},
      {"6",
       node("CLIPTextEncode", JsonObject{{"clip", link("4", 1)}, {"text", Json("green cube")}})},
      {"7", node("CLIPTextEncode", JsonObject{{"clip", link("4", 1)}, {"text", Json("")}})},
      {"8", node("VAEDecode", JsonObject{{"samples", link("3", 0)}, {"vae", link("4", 2)}})},
      {"9", node("PreviewImage", JsonObject{{"images", link("8", 0)}})},
  });
}

JobOutcome JobWorker::comfyui_acquire(const Json& job) {
  const std::string id = diffusion_registration(job.at("parameters"));
  jobs_.advance(job.at("id").as_string(), "restoring");
  Json result = diffusion_manager()->acquire(id);
  // Must stay ahead of the return: the initializers there run in order and the first one moves
  // `result` away.
  const auto bytes = tree_logical_bytes(result.at("projection").as_string());
  return {.result = std::move(result),
          .progress_bytes = static_cast<std::int64_t>(bytes),
          .private_result_path = {}};
}

JobOutcome JobWorker::comfyui_load(const Json& job) {
  const Json& parameters = job.at("parameters");
  // Comes before the find() calls, because it throws unless `parameters` is an object.
  const std::string id = diffusion_registration(parameters);
  const Json* lease = parameters.find("lease");
  const Json* workflow = parameters.find("workflow");
  // The null test guards the two dereferences after it. The size is that of the canonical JSON,
  // not of the text the client sent, and exactly MAX_WORKFLOW_BYTES is still accepted.
  if (!lower_hex(lease, 32) || workflow == nullptr || !workflow->is_object() ||
      format::canonical_json(*workflow).size() > diffusion_api::MAX_WORKFLOW_BYTES) {
    throw std::invalid_argument("ComfyUI load parameters are malformed");
  }
  jobs_.advance(job.at("id").as_string(), "loading");
  return {.result = diffusion_manager()->load(id, lease->as_string(), *workflow),
          .progress_bytes = 0,
          .private_result_path = {}};
}

JobOutcome JobWorker::comfyui_release(const Json& job) {
  const Json& parameters = job.at("parameters");
  const std::string id = diffusion_registration(parameters);
  const Json* lease = parameters.find("lease");
  // Checked before the stage changes, so a malformed request does not enter "unloading".
  if (!lower_hex(lease, 32))
    throw std::invalid_argument("ComfyUI release parameters are malformed");
  jobs_.advance(job.at("id").as_string(), "unloading");
  return {.result = diffusion_manager()->release(id, lease->as_string()),
          .progress_bytes = 0,
          .private_result_path = {}};
}

// The worker checks just the form of the id. Whether the model may go is the manager's decision,
// and its error becomes the job's error.
JobOutcome JobWorker::comfyui_evict(const Json& job) {
  const std::string id = diffusion_registration(job.at("parameters"));
  jobs_.advance(job.at("id").as_string(), "evicting");
  return {.result = diffusion_manager()->evict(id), .progress_bytes = 0, .private_result_path = {}};
}

JobOutcome JobWorker::comfyui_recover(const Json& job) {
  const Json& parameters = job.at("parameters");
  // Takes no parameters: null and {} pass, while {"force": false} is refused rather than silently
  // ignored. size() is asked of objects alone.
  if (!parameters.is_null() && (!parameters.is_object() || parameters.size() > 0)) {
    throw std::invalid_argument("ComfyUI recovery parameters are malformed");
  }
  jobs_.advance(job.at("id").as_string(), "verifying");
  return {.result = diffusion_manager()->recover(), .progress_bytes = 0, .private_result_path = {}};
}

}  // namespace vellox::console::worker
