// The LM Studio jobs' tools that live in modules of their own, wired for the service's worker:
// LM Studio's loaded models through its command line, the MLX family packer and MLX folder
// retirement.
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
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
  tools.mlx_retirement.retire = [](const worker::MlxRetirementRequest& request) {
    vellox::mlx_retirement::RetireOptions options{
        .expected_tree_sha256 = request.expected_tree_sha256,
        .confirmation_sha256 = request.confirmation_sha256,
        .approved_roots = request.approved_roots,
        .receipts_directory = request.receipts_directory,
        .loaded = request.loaded,
        .cross_quant_parent_source = request.cross_quant_parent_source,
        .verified_archive_sha256 = request.verified_archive_sha256,
        .verified_restore_tree_sha256 = request.verified_restore_tree_sha256,
        .on_prepared = request.on_prepared,
        .retirement_guard = request.retirement_guard};
    if (request.verified_restore_cycles) {
      options.verified_restore_cycles = base::Json(*request.verified_restore_cycles);
    }
    return vellox::mlx_retirement::retire_mlx_directory(request.source, request.archive,
                                                        request.label, options);
  };
  tools.mlx_retirement.recover = [](const std::filesystem::path& receipts,
                                    const std::vector<std::filesystem::path>& approved_roots) {
    return vellox::mlx_retirement::recover_mlx_retirements(receipts, approved_roots);
  };
  tools.mlx_retirement.find_completed = [](const std::filesystem::path& receipts,
                                           const worker::CompletedMlxRetirementRequest& request) {
    return vellox::mlx_retirement::find_completed_mlx_retirement(
        receipts, request.source, request.archive, request.label, request.tree_sha256,
        request.approved_roots);
  };
  return tools;
}

}  // namespace sidecar::detail
