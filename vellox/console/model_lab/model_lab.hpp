// The Model Lab: built-in test packs, the runners that could execute them and the local models they
// offer, text packs run once on an installed Ollama model, and a bounded history of runs in one
// file under the service's state root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/tools/ollama_client.hpp"

namespace vellox::inference::supervisor {
class VelloxRuntimeSupervisor;
}

namespace vellox::console::model_lab {

inline constexpr const char* CATALOG_FORMAT = "vellox-model-lab-catalog";
inline constexpr std::int64_t CATALOG_VERSION = 1;
inline constexpr const char* HISTORY_FORMAT = "vellox-model-lab-history";
inline constexpr std::int64_t HISTORY_VERSION = 1;
inline constexpr std::size_t MAX_HISTORY_RUNS = 60;
inline constexpr std::size_t MAX_STORED_OUTPUT_CHARACTERS = 200000;

// The 25 test packs and the 7 capability groups, in their table order.
const base::JsonArray& test_packs();
const base::JsonArray& capabilities();
// Text pack id to its versions.
std::map<std::string, std::set<std::int64_t>> text_pack_versions();

// The most recent runs in one canonical JSON file, written whole through a temporary file and a
// rename. A missing, foreign or damaged file reads as an empty history. The write operations
// throw std::system_error (also "unsafe Model Lab history path" for a linked file or folder).
class ModelLabHistory {
 public:
  explicit ModelLabHistory(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }

  base::JsonArray runs() const;
  base::JsonArray append(const base::Json& run);
  // Replaces every stored run of the same "id"; std::invalid_argument "Model Lab run requires an
  // identity" for a run without a non-empty text "id".
  base::JsonArray upsert(const base::Json& run);
  std::int64_t clear();

 private:
  void write(const base::JsonArray& runs) const;
  std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
};

using RunnerFactory = std::function<std::unique_ptr<ollama_client::OllamaClient>()>;

// The Ollama model records of a tag list: named entries only, first of a name wins, in
// case-folded name order.
base::JsonArray ollama_models(const base::JsonArray& tags);
// The runtime's model records and its "vellox.generate" runner entry, read afresh from the
// supervisor's status and model list; without a supervisor no records and an unavailable entry.
std::pair<base::JsonArray, base::Json> runtime_inventory(
    inference::supervisor::VelloxRuntimeSupervisor* supervisor);
// The eight runner entries for the runtime's entry, the Ollama records and the Ollama error.
base::JsonArray runners(const base::Json& vellox_state, const base::JsonArray& models,
                        const std::optional<std::string>& ollama_error);

struct ModelLabRouterOptions {
  std::filesystem::path state_root;
  RunnerFactory ollama_client_factory = {};  // none: a client for the configured address
  // The local inference supervisor whose models the catalogue lists and whose finished jobs
  // POST "/runs/vellox/{job_id}" records; none: that route does not exist.
  std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> inference_supervisor = {};
};

// GET "/catalog", GET "/runs", POST "/runs", POST "/runs/vellox/{job_id}" (with a supervisor only)
// and DELETE "/runs" under "/api/v1/model-lab". Every handler runs on the server's pool.
base::http::Router build_model_lab_router(ModelLabRouterOptions options);

}  // namespace vellox::console::model_lab
