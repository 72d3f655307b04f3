// The LM Studio family analysis job: what a family of GGUF files or MLX folders inside LM
// Studio's models root would save. Reads the members only.
#include <stdexcept>

#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/model_family.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"

namespace vellox::console::worker {

using base::Json;

// Checks the parameters and resolves the requested members against the models root before the job
// moves to "analyzing", so a malformed request throws while the job's state is still untouched.
// MLX bundles are then inspected one at a time, with progress after each, and compared together at
// the end, while GGUF members are handed over in a single call. Either way the resulting document
// becomes the job's result, and its raw byte total the final progress.
JobOutcome JobWorker::lmstudio_analyze(const Json& job) {
  const Json& parameters = job.at("parameters");
  const Json* hash_tensors = parameters.find("hash_tensors");
  const Json* format = parameters.find("format");
  const bool mlx = format != nullptr && format->is_string() && format->as_string_view() == "mlx";
  // A missing format means GGUF, but a JSON null or any other non-string value matches neither
  // format and is refused below.
  const bool gguf =
      format == nullptr || (format->is_string() && format->as_string_view() == "gguf");
  if (hash_tensors == nullptr || !hash_tensors->is_bool() || (!mlx && !gguf)) {
    throw std::invalid_argument("LM Studio analysis parameters are malformed");
  }
  const std::string model_format = mlx ? "mlx" : "gguf";
  const lmstudio_service::LMStudioRoots roots =
      lmstudio_service::lmstudio_roots(database_.path().parent_path());
  const auto approved = lmstudio_service::approved_member_paths(lmstudio_members(parameters),
                                                                roots.models, model_format);
  const std::string id = job.at("id").as_string();
  jobs_.advance(id, "analyzing");
  Json document;
  if (mlx) {
    const LMStudioCallbacks callbacks = lmstudio_callbacks(job, "analyzing");
    std::vector<lmstudio_models::ModelBundle> bundles;
    std::int64_t processed = 0;
    for (const auto& [label, paths] : approved) {
      callbacks.cancel();
      // Only the first approved path of a member is inspected, so that list must not be empty.
      bundles.push_back(lmstudio_models::inspect_mlx_bundle(
          paths.front(), {.models_root = roots.models, .cancel = callbacks.cancel}));
      processed += static_cast<std::int64_t>(bundles.back().logical_bytes);
      callbacks.progress(processed, detail::integer_of(job.at("total_bytes")));
    }
    document = lmstudio_models::discover_mlx_family_candidates(bundles);
  } else {
    std::vector<model_family::FamilyMember> members;
    for (const auto& [label, paths] : approved) members.push_back({label, paths});
    document =
        model_family::analyze_gguf_families(members, {.hash_tensors = hash_tensors->as_bool()});
  }
  // The GGUF analysis is given no cancel callback, so a cancellation that arrives while it runs is
  // noticed here.
  check_cancelled(id);
  const std::int64_t raw = detail::integer_of(document.at("totals").at("raw_bytes"));
  return {.result = std::move(document), .progress_bytes = raw, .private_result_path = {}};
}

}  // namespace vellox::console::worker
