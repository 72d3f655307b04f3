// The local model library: every model that LM Studio, Ollama and ComfyUI hold on this machine,
// grouped into families, with what the managed family archives already gave back, what an
// automatic organization run could take now and what stands in its way. Everything here reads;
// nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::razod {
class RazodAgentClient;
}

namespace vellox::console::local_models {

struct DiscoveryOptions {
  // The model catalog; "catalog" in the state root when absent or empty.
  std::optional<std::filesystem::path> catalog_path = {};
};

// One pass over the library: the "vellox-local-model-discovery" document (version 1), new for
// this call. Sources not part of this build answer as absent tools: no LM Studio command line,
// ComfyUI and Ollama unavailable, no usable whole-disk scan, no GGUF or MLX family analysis.
// Throws the errors of the roots, the inventories, the policy store and the family listing
// (errors::VelloxError and the file system's errors); no partial document is returned. Runs on
// the caller's thread; takes no lock.
base::Json discover_local_models(const std::filesystem::path& state_root,
                                 DiscoveryOptions options = {});

// Whether the latest "local_models_reclaim" job among the 100 newest jobs holds automatic
// organization back: a waiting-for-space or a manual-retry blocker record, or null. Only reads.
base::Json reclaim_retry_blocker(const jobs::JobRepository& jobs, std::int64_t current_free_bytes);

// The LM Studio originals that failed reclaims retired and whose rollback has not finished (a
// committed journal, nothing at the original's path), each {"source", "format",
// "reclaim_job_id", "bring_back"}: the request that returns it ("POST /api/v1/jobs/ID/rollback").
// Only reads; a journal that cannot be read is passed over.
base::JsonArray originals_away(const jobs::JobRepository& jobs);

// The protection plans of LM Studio's GGUF and MLX family candidates. A plan never holds one
// file twice: members reached through a link and through the file's own name count once.
base::JsonArray lmstudio_protection_plans(const base::Json& inventory);

// The plans with each MLX plan of an existing, partly retired MLX archive rebuilt to describe
// that archive; every other plan unchanged. Throws the errors of the archive path and of the
// retirement hints.
base::JsonArray reconcile_protection_plans(const base::JsonArray& plans,
                                           const base::JsonArray& protected_families,
                                           const lmstudio_service::LMStudioRoots& roots);

// The reclaim plans of Ollama's families whose members are all eligible Ollama models.
base::JsonArray ollama_reclaim_families(const base::Json& inventory);

// The ComfyUI items that can be protected now, in their public description.
base::JsonArray observed_diffusion_items(const base::Json& inventory);

// What the local-models routes are given. The state root holds the discovery snapshot, the
// local-model policy and the registry of added model roots; the job queue, when present, feeds the
// terminal-job signature and the listing's blockers, savings and retry blocker.
struct LocalModelsRouterOptions {
  std::filesystem::path state_root;
  std::optional<std::filesystem::path> catalog_path = {};
  std::shared_ptr<jobs::JobRepository> jobs = {};
  // Ollama's runtime state and its gateway helper: a reclaim of Ollama families starts the helper
  // and stores the compacting mode there; absent: such a reclaim is refused.
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> ollama_database = {};
  std::shared_ptr<ollama_control::OllamaControlClient> ollama_control = {};
  // Its downloads in flight hold a reclaim back; absent: not asked.
  std::shared_ptr<razod::RazodAgentClient> razod_client = {};
};

// The router of the local model library routes. Building it reads the snapshot file once and
// starts nothing; the discovery cache it creates lives as long as any copy of its routes and joins
// its background refresh when it goes away. Handlers run on the server's pool and block there
// while they wait for a discovery.
base::http::Router build_local_models_router(const LocalModelsRouterOptions& options);

}  // namespace vellox::console::local_models
