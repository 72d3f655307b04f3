// From a job's operation to the member that runs it. The chain below is the operation table: its
// order is the job model's, and an operation whose subsystem is not part of this build fails its
// job plainly instead of pretending to work.
#include <stdexcept>

#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {

// Runs one job by matching its operation text, first against the handlers registered in handlers_
// and then against a fixed chain of comparisons. The job is handed on whole, so the chosen member
// reads its own parameters from it, and that member's JobOutcome is returned unchanged. Nothing is
// caught here: an exception thrown by a handler or a member goes straight to the caller.
JobOutcome JobWorker::execute(const base::Json& job) {
  const std::string& operation = job.at("operation").as_string();
  // A registered handler wins over the member of the same name: with one stored under "verify",
  // the chain's verify(job) is not reached. run_automatic_rollback does the same lookup for its
  // own operation, so the two must stay in step.
  if (const auto handler = handlers_.find(operation); handler != handlers_.end()) {
    return handler->second(*this, job);
  }
  if (operation == "verify") return verify(job);
  // The member has a trailing underscore because export is a C++ keyword; the operation text has
  // none.
  if (operation == "export") return export_(job);
  if (operation == "restore") return restore(job);
  if (operation == "extract_tensor") return extract_tensor(job);
  if (operation == "analyze_import") return analyze_import(job);
  if (operation == "import_huggingface") return import_huggingface(job);
  if (operation == "import_local") return import_local(job);
  if (operation == "import_sample") return import_sample(job);
  if (operation == "import_public_demo") return import_public_demo(job);
  if (operation == "delete_family") return delete_family(job);
  // fail_job compares this name, and those of the rollback, restore and export operations, as text
  // again, so a rename here must be made there too.
  if (operation == "local_models_reclaim") return local_models_reclaim(job);
  if (operation == "local_models_rollback") return local_models_rollback(job);
  if (operation == "local_models_full_scan") return local_models_full_scan(job);
  if (operation == "network_model_protect") return network_model_protect(job);
  if (operation == "smart_offload_apply") return smart_offload_apply(job);
  if (operation == "comfyui_acquire") return comfyui_acquire(job);
  if (operation == "comfyui_load") return comfyui_load(job);
  if (operation == "comfyui_release") return comfyui_release(job);
  if (operation == "comfyui_evict") return comfyui_evict(job);
  if (operation == "comfyui_recover") return comfyui_recover(job);
  if (operation == "lmstudio_analyze") return lmstudio_analyze(job);
  if (operation == "lmstudio_protect") return lmstudio_protect(job);
  if (operation == "lmstudio_activate") return lmstudio_activate(job);
  if (operation == "lmstudio_register") return lmstudio_register(job);
  if (operation == "lmstudio_load") return lmstudio_load(job);
  if (operation == "lmstudio_verify_inference") return lmstudio_verify_inference(job);
  if (operation == "lmstudio_unload") return lmstudio_unload(job);
  if (operation == "lmstudio_evict") return lmstudio_evict(job);
  if (operation == "lmstudio_delete_model") return lmstudio_delete_model(job);
  if (operation == "opencode_activate") return opencode_activate(job);
  if (operation == "lmstudio_retire") return lmstudio_retire(job);
  if (operation == "lmstudio_recover_retirements") return lmstudio_recover_retirements(job);
  if (operation == "ollama_analyze") return ollama_analyze(job);
  if (operation == "ollama_protect") return ollama_protect(job);
  if (operation == "ollama_register") return ollama_register(job);
  if (operation == "ollama_hydrate") return ollama_hydrate(job);
  if (operation == "ollama_load") return ollama_load(job);
  if (operation == "ollama_verify_inference") return ollama_verify_inference(job);
  if (operation == "ollama_unload") return ollama_unload(job);
  if (operation == "ollama_release_hydration") return ollama_release_hydration(job);
  if (operation == "ollama_compact_inventory") return ollama_compact_inventory(job);
  if (operation == "ollama_recover_compactions") return ollama_recover_compactions(job);
  // Reached only when no handler and no comparison matched, so no work has begun. public_failure
  // has no rule for this type and gives it "operation_failed".
  throw std::invalid_argument("unsupported job operation");
}

}  // namespace vellox::console::worker
