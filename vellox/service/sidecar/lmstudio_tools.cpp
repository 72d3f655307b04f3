// The LM Studio jobs' tools that live in modules of their own, wired for the service's worker:
// LM Studio's loaded models through its command line, the MLX family packer and MLX folder
// retirement.
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace sidecar::detail {

namespace worker = vellox::console::worker;

worker::LMStudioTools service_lmstudio_tools() {
  worker::LMStudioTools tools;
  // A client per call: LM Studio may be installed or removed while the service runs.
  tools.loaded_keys = [] {
    vellox::lmstudio::LMSClient client;
    return worker::JobWorker::lmstudio_loaded_keys(client);
  };
  tools.pack_mlx_family = [](const worker::MlxFamilyPackRequest& request) {
    std::optional<vellox::local_executor::PlannerClientPlanner> planner;
    if (request.planner != nullptr) planner.emplace(*request.planner);
    return vellox::mlx_family::pack_mlx_family(request.members, request.output,
                                               request.parent_label,
                                               {.progress = request.progress,
                                                .cancel = request.cancel,
                                                .planner = planner ? &*planner : nullptr});
  };
  tools.mlx_retirement = worker::mlx_retirement_library_tools();
  return tools;
}

}  // namespace sidecar::detail
