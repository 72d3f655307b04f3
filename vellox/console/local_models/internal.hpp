// What only the module's own files and tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::console::local_models::detail {

// ---- Values -------------------------------------------------------------------------------------

// Python's text form of a value: a text as itself, True/False, None, numbers in digits.
std::string text_form(const base::Json& value);
// The integer value of a number, a boolean or a decimal text; throws std::invalid_argument.
std::int64_t int_value(const base::Json& value);
// An integer that is not a boolean.
bool is_plain_integer(const base::Json* value);
// a + b; throws std::overflow_error when a byte figure leaves the signed 64-bit range.
std::int64_t add_bytes(std::int64_t a, std::int64_t b);
const base::Json& field(const base::Json& object, std::string_view key);  // null when absent

std::string stable_id(const std::vector<std::string>& parts);
std::string safe_label(std::string_view value, std::string_view fallback = "model");
base::Json space_projection(std::int64_t current_model_bytes,
                            std::int64_t estimated_new_archive_bytes,
                            std::int64_t estimated_retirable_bytes);
std::int64_t allocated_bytes(const std::filesystem::path& path);  // throws the file system's error
base::Json public_record(const base::Json& record);
std::vector<std::string> member_label_key(std::string_view model_format,
                                          const base::JsonArray& members);
// The first `count` code points of a UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count);

// ---- Allocation maps ----------------------------------------------------------------------------

// Allocation id -> allocated bytes, in first-recorded order; the first value of an id stands.
class AllocationMap {
 public:
  void record(const std::string& id, std::int64_t bytes);
  bool contains(const std::string& id) const { return index_.contains(id); }
  std::int64_t at(const std::string& id) const;  // 0 when absent
  const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }
  std::int64_t total() const;

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  std::map<std::string, std::size_t> index_;
};

struct Records {
  base::JsonArray records;
  AllocationMap allocations;
};

// The allocation id and allocated bytes of the regular file at `path` (no link itself, resolving
// within `approved_root`); `resolved`, when given, receives the path it resolved to.
std::optional<std::pair<std::string, std::int64_t>> file_allocation(
    const std::filesystem::path& path, const std::filesystem::path& approved_root,
    std::filesystem::path* resolved = nullptr, base::PathResolver* resolver = nullptr);
// With a `resolver`, the files are looked at through it (the inventory's own look, when it
// remembers entries).
Records lmstudio_records(const base::Json& inventory, const std::filesystem::path& models_root,
                         base::PathResolver* resolver = nullptr);
Records ollama_records(const base::Json& inventory);
Records comfyui_records(const base::Json& inventory);

// ---- Families and plans -------------------------------------------------------------------------

base::JsonArray model_families(const base::Json& lmstudio, const base::Json& ollama);
base::JsonArray diffusion_families(const base::Json& inventory);
// The one plan of `plans` that holds every visible label of `members`, or nullptr.
const base::Json* matching_protection_plan(std::string_view model_format,
                                           const base::JsonArray& members,
                                           const base::JsonArray& plans);

// ---- Savings and the scan -----------------------------------------------------------------------

base::Json retirement_savings(const base::JsonArray& protected_families,
                              const lmstudio_service::LMStudioRoots& roots);

// The stored whole-disk scan related to the runtimes' allocation ids. `read_scan` returns the
// scan document and throws errors::VelloxError when it is unusable.
base::Json full_scan_summary(const std::function<base::Json()>& read_scan,
                             const std::set<std::string>& known_allocations);
// The empty scan document: no scan stored.
base::Json empty_scan_document();

// ---- The pass -----------------------------------------------------------------------------------

// The runtimes and stores the discovery reads. The defaults are those of this build.
struct Sources {
  std::function<base::Json()> comfyui_inventory;
  std::function<bool()> comfyui_probe;  // a running ComfyUI answered
  // The running server's inventory, else the one read from Ollama's store on disk, else the
  // unavailable inventory.
  std::function<base::Json()> ollama_inventory;
  // The running server's inventory alone; throws errors::VelloxError when it does not answer.
  std::function<base::Json()> ollama_server_inventory;
  std::function<base::Json()> full_scan_document;
  lmstudio::CommandLineChoice lmstudio_cli = lmstudio::NoCommandLineClient{};
};

// The catalog the library reads: `catalog_path` when given and not empty, else "catalog" in the
// resolved state root.
std::filesystem::path library_catalog(const std::filesystem::path& state_root,
                                      const std::optional<std::filesystem::path>& catalog_path);
// The tools as they are on this machine: ComfyUI's folders and a ComfyUI answering within
// 0.75 s, the Ollama server or its store on disk, the stored whole-disk scan and `lms`.
Sources default_sources(const std::filesystem::path& state_root,
                        const std::filesystem::path& catalog);
base::Json unavailable_ollama_inventory();
// The GGUF family discovery the LM Studio inventory is handed, wherever plans are drawn from it.
base::Json gguf_family_candidates(const std::vector<lmstudio::GGUFFamilyMember>& offered);
// The same, the members' files resolved through `resolver`.
base::Json gguf_family_candidates_through(const std::vector<lmstudio::GGUFFamilyMember>& offered,
                                          base::PathResolver* resolver);
base::Json unavailable_comfyui_inventory();

base::Json discover(const std::filesystem::path& state_root, const std::filesystem::path& catalog,
                    const Sources& sources);

// ---- Discovery cache ----------------------------------------------------------------------------

inline constexpr std::string_view SNAPSHOT_NAME = "local-model-discovery-snapshot-v1.json";
inline constexpr std::string_view SNAPSHOT_FORMAT = "vellox-local-model-snapshot";
inline constexpr std::uint64_t MAX_SNAPSHOT_BYTES = 16777216;
// A cached document older than this (strictly) is renewed in the background.
inline constexpr double STALE_AFTER_SECONDS = 2.0;

// (job id, status) of the newest finished reclaim, full-scan and rollback jobs.
using TerminalSignature = std::vector<std::pair<std::string, std::string>>;

// The signature over the 20 newest visible jobs (the limit applies before the filter).
TerminalSignature terminal_inventory_signature(const jobs::JobRepository* jobs);

// The "discovery" document of the snapshot file, or nullopt when the file is missing, a link, not
// regular, beyond MAX_SNAPSHOT_BYTES, unreadable, not JSON or not a version-1 snapshot. Never
// throws.
std::optional<base::Json> load_discovery_snapshot(const std::filesystem::path& snapshot_path);

// Writes the snapshot (canonical JSON, mode 0600) through a ".<name>.<random>.tmp" file in the
// same folder renamed over it; the temporary file is removed on failure. Throws the file system's
// std::system_error and the canonical writer's errors.
void persist_discovery_snapshot(const std::filesystem::path& snapshot_path,
                                const base::Json& discovery);

// The last discovery document, its staleness and the one background refresh. Every method is safe
// from any thread. A refresh holds `discovery_lock_` from discovery to the end of its snapshot
// write, so one discovery and one write run at a time; the other fields are guarded by
// `state_lock_`, which is never held while waiting for discovery.
class DiscoveryCache {
 public:
  using Discover = std::function<base::Json()>;
  using Clock = std::function<double()>;  // seconds, monotonic

  // Loads the snapshot file once. `jobs` may be null (the signature is then always empty).
  DiscoveryCache(std::filesystem::path snapshot_path, std::shared_ptr<jobs::JobRepository> jobs,
                 Discover discover, Clock clock);
  ~DiscoveryCache();  // waits for the background refresh
  DiscoveryCache(const DiscoveryCache&) = delete;
  DiscoveryCache& operator=(const DiscoveryCache&) = delete;

  // A copy of the document private to the caller. `force`: from a discovery that began after the
  // call. Otherwise the cached copy when its signature is current (starting the background refresh
  // when it is stale), a discovery of its own when the signature changed, and the background
  // refresh's result when nothing is cached. Throws what discovery throws.
  base::Json base_discovery(bool force = false);

  // Runs one discovery under the lock, stores it with `signature` and writes the snapshot (a
  // file-system failure of the write is ignored). Throws what discovery throws, and any other
  // failure of the write after the document was stored.
  base::Json refresh_discovery(const TerminalSignature& signature);

  const std::filesystem::path& snapshot_path() const noexcept { return snapshot_path_; }
  bool has_document() const;

  // Waits for the background refresh to end, if one runs (for tests).
  void wait_for_background_refresh();

 private:
  using Result = std::shared_future<std::shared_ptr<const base::Json>>;
  std::shared_ptr<const base::Json> refresh_stored(const TerminalSignature& signature);
  // Needs `state_lock_`.
  Result schedule_discovery_refresh(const TerminalSignature& signature);

  const std::filesystem::path snapshot_path_;
  const std::shared_ptr<jobs::JobRepository> jobs_;
  const Discover discover_;
  const Clock clock_;

  std::mutex discovery_lock_;
  mutable std::mutex state_lock_;
  std::shared_ptr<const base::Json> cache_;  // never changed once stored
  TerminalSignature signature_;
  double cached_at_ = 0.0;  // so that a document loaded from the snapshot counts as stale
  std::optional<Result> refresh_task_;
  std::thread refresh_thread_;  // of `refresh_task_`; joined before the next one starts
};

// The snapshot path of a state root: "~" expanded, absolute, links resolved, SNAPSHOT_NAME.
std::filesystem::path snapshot_path_for(const std::filesystem::path& state_root);

// ---- Routes -------------------------------------------------------------------------------------

// A route of the table: method, path, success status and summary (the handler's name).
base::http::Route declared_route(std::string method, std::string path, int status,
                                 std::string handler);
// The "Idempotency-Key" header of a route that queues work: required, 1 to 200 characters.
base::http::Param idempotency_key();
// Whether one of the 100 newest active jobs has one of `operations`.
bool has_active_job(const jobs::JobRepository& jobs,
                    std::initializer_list<std::string_view> operations);

base::http::Route full_scan_route(const LocalModelsRouterOptions& options);
// The registry of model roots the person added ("model-roots.json" in the state root).
base::http::Route model_roots_route(const LocalModelsRouterOptions& options);
base::http::Route add_model_root_route(const LocalModelsRouterOptions& options);
base::http::Route automation_route(const LocalModelsRouterOptions& options, bool enable);
// The reclaim request; `sources` give the runtimes' live inventories.
base::http::Route reclaim_route(const LocalModelsRouterOptions& options,
                                std::shared_ptr<DiscoveryCache> cache, Sources sources);
base::http::Route network_search_route();
base::http::Route network_variants_route();

// The router over a cache of the caller's (tests give their own discovery and clock).
base::http::Router build_local_models_router(const LocalModelsRouterOptions& options,
                                             std::shared_ptr<DiscoveryCache> cache);

}  // namespace vellox::console::local_models::detail
