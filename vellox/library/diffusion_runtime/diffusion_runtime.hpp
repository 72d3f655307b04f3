// What the service knows about ComfyUI model folders and keeps about them: the fixed names and
// tables of the ComfyUI integration, the private JSON state files every store of it is written
// and read through, the registry of model roots the person added by hand, and the read of the
// runtime manager's registry of protected ComfyUI models.
//
// Refusals are errors::VelloxError with fixed messages; other operating-system failures pass as
// std::system_error. Every function runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::local_executor {
class ArchivePlanner;
}

namespace vellox::diffusion_runtime {

inline constexpr std::string_view INVENTORY_FORMAT = "vellox-comfyui-inventory";
inline constexpr std::string_view REGISTRY_FORMAT = "vellox-comfyui-runtime-registry";
inline constexpr std::int64_t REGISTRY_VERSION = 1;
inline constexpr std::string_view ROOTS_FORMAT = "vellox-local-model-roots";
inline constexpr std::int64_t ROOTS_VERSION = 1;
inline constexpr std::string_view REGISTRY_NAME = "registry.json";
inline constexpr std::string_view ROOTS_NAME = "model-roots.json";
inline constexpr std::string_view RETIREMENT_FORMAT = "vellox-comfyui-source-retirement";
inline constexpr std::int64_t RETIREMENT_VERSION = 1;
inline constexpr std::uint64_t MAX_CONFIG_BYTES = 1048576;
inline constexpr std::size_t MAX_DISCOVERED_ITEMS = 10000;
// The largest model root registry and runtime registry that are read.
inline constexpr std::uint64_t MAX_ROOTS_BYTES = 262144;
inline constexpr std::uint64_t MAX_REGISTRY_BYTES = 8388608;

extern const std::set<std::string_view> SAFE_WEIGHT_SUFFIXES;
extern const std::set<std::string_view> UNSAFE_WEIGHT_SUFFIXES;
extern const std::set<std::string_view> DEPENDENT_CATEGORIES;
extern const std::set<std::string_view> DIFFUSERS_PIPELINES;
// Category -> the folder names below a ComfyUI models folder whose files belong to it, in order.
extern const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>
    CATEGORY_DIRECTORIES;
// Folder name -> category, in the order of CATEGORY_DIRECTORIES (16 entries).
extern const std::vector<std::pair<std::string_view, std::string_view>> CATEGORY_ALIASES;

// The timestamp written into every record: UTC, microseconds only when not zero, "Z".
inline std::string utc_now() { return base::utc_now_timestamp(); }

// Writes `payload` as canonical JSON to `path` through an exclusive ".<name>.<random>.tmp" file
// (mode 0600) in the same folder, synced and renamed over the target, then syncs the folder. The
// folder is created when missing (mode 0700; missing ancestors with the default mode). Throws
// VelloxError "diffusion runtime state directory is unsafe" (the folder is a link or no folder;
// nothing is written) and "diffusion runtime state file is unsafe" (the target is a link when the
// new content is ready; the link and its target are left alone). The temporary file never
// survives the call; a failed write leaves the previous file as it was.
void write_state_json(const std::filesystem::path& path, const base::Json& payload);

// The JSON object of the regular file `path`, read within `maximum` bytes (a file of exactly
// `maximum` is read; the last of repeated keys counts). Throws VelloxError "JSON state is missing
// or unsafe: <path>" (a link, missing, not regular, too large), "JSON state is unreadable: <path>"
// (read failure, invalid UTF-8 or JSON; the cause nested) and "JSON state is malformed: <path>"
// (not an object).
base::Json read_json(const std::filesystem::path& path, std::uint64_t maximum);

// Syncs a folder; failing to open or sync it is ignored.
void fsync_directory(const std::filesystem::path& path) noexcept;

// The registry of model roots the person added: "model-roots.json" directly in the state root,
// which only grows. The read, change and write of `add` are serialised by one lock per registry
// file, shared by every store object of the process, so concurrent additions through different
// objects all end up in the file.
class LocalModelRootStore {
 public:
  // "~" expanded, made absolute, links resolved (the folder need not exist). Reads nothing.
  explicit LocalModelRootStore(const std::filesystem::path& state_root);

  const std::filesystem::path& path() const noexcept { return path_; }

  // {"format": "vellox-local-model-roots", "version": 1, "roots": []}, new on every call.
  static base::Json default_document();

  // The registry document as stored, validated: the empty document when nothing is at the path (a
  // dangling link included). Throws VelloxError "local model roots registry is malformed" (wrong
  // format or version, "roots" not an array, a root that is not exactly "id", "path", "runtime"
  // "comfyui" and "added_at" as texts) and the errors of read_json. Writes nothing.
  base::Json status() const;

  // Registers the folder `path` ("~" expanded, resolved strictly) for `runtime` and returns the
  // root record with "changed": true, or the stored one with "changed": false when that folder is
  // already registered for the runtime (the file is then untouched). Throws VelloxError
  // "unsupported local model runtime root" (a runtime other than "comfyui", before the path is
  // looked at), "local model root is missing or unsafe" (a link, missing, not a folder), the
  // errors of status() (nothing is written) and of write_state_json.
  base::Json add(const std::filesystem::path& path, std::string_view runtime = "comfyui") const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::recursive_mutex> lock_;  // shared by every store of the same file
};

// {"format": "vellox-comfyui-runtime-registry", "version": 1, "registrations": {}}.
base::Json default_registry();

// The runtime manager's registry of protected ComfyUI models, "comfyui/registry.json" in the
// state root ("~" expanded, links resolved): the empty registry when nothing is there (a dangling
// link included). Throws VelloxError "ComfyUI runtime registry is malformed" (wrong format or
// version, "registrations" not an object) and the errors of read_json (8 MiB bound).
base::Json read_registry(const std::filesystem::path& state_root);

// ---- Slugs, allocations, manifests and projections ---------------------------------------------

// Letters and numbers lower-cased, ".", "_" and "-" kept, everything else "-"; leading and trailing
// ".", "_", "-" stripped; at most 96 characters; `fallback` when nothing is left.
std::string safe_slug(std::string_view value, std::string_view fallback = "model");

// ("inode:<device>:<inode>", 512 * allocated blocks, or the size when no block is allocated) of
// the file `path` leads to.
std::pair<std::string, std::int64_t> physical_allocation(const std::filesystem::path& path);

// Allocated bytes of the file or tree at `root`, each stored file counted once; 0 when nothing is
// there; links never count.
std::int64_t tree_physical_bytes(const std::filesystem::path& root);

// SHA-256 of the file (a final link followed) in 8 MiB blocks.
std::string state_file_sha256(const std::filesystem::path& path);

// {"kind", "root_name", "logical_bytes", "files", "sha256"} of a model file or folder. Throws
// VelloxError "model source is missing or unsafe", "model source contains a symbolic link",
// "model source contains a special file", "model source directory is empty", "model source is not
// a regular file or directory".
base::Json model_source_manifest(const std::filesystem::path& source);

// Proves that the file or folder at `path` holds exactly the files `manifest` records, whatever
// its own name. Throws IntegrityError "ComfyUI hot projection is missing or unsafe", "ComfyUI
// projection manifest is malformed", "ComfyUI hot projection differs from its protected source".
void verify_hot_projection(const std::filesystem::path& path, const base::Json& manifest);

// ---- ComfyUI configuration and inventory --------------------------------------------------------

// One YAML scalar without its matching single or double quotes, trimmed.
std::string yaml_scalar(std::string_view value);

// The category folders an "extra_model_paths.yaml" lists: [{"category", "path", "source"}], in
// file order; empty for a missing file. Throws VelloxError "ComfyUI extra_model_paths.yaml is
// unsafe", "... is unreadable", "... uses a tab on line N", "unsupported ComfyUI path
// configuration on line N", "ComfyUI path configuration has an empty section", "... has no
// section", "... has an empty key".
base::JsonArray parse_extra_model_paths(const std::filesystem::path& path);

// VELLOX_COMFYUI_ROOTS, then the platform's default installation places, "~" expanded.
std::vector<std::filesystem::path> default_comfyui_roots();

struct CategoryRoots {
  base::JsonArray roots;     // {"category", "path", "source"}, by category then path
  base::JsonArray rejected;  // {"path", "reason", "detail"}
};

// Every ComfyUI category folder of the candidate installations (`comfyui_roots`, else the
// defaults), the registered roots of `state_root` and the extra-paths files. A folder that is "/",
// the home folder, or holds the service's state, the catalog (`protected_paths`), the LM Studio
// models root or an Ollama store is dropped with a "category_root_unsafe" rejection: its files are
// not the person's ComfyUI models alone.
CategoryRoots comfyui_category_roots(
    const std::filesystem::path& state_root,
    const std::optional<std::vector<std::filesystem::path>>& comfyui_roots = std::nullopt,
    const std::vector<std::filesystem::path>& protected_paths = {});

// The items of one weight file / one Diffusers bundle, without the registry join.
base::Json comfyui_file_item(const std::filesystem::path& path, std::string_view category,
                             const std::filesystem::path& category_root,
                             std::string_view root_source);
base::Json comfyui_directory_item(const std::filesystem::path& path,
                                  const std::filesystem::path& category_root,
                                  std::string_view root_source);

// SHA-256 of the canonical {"runtime": "comfyui", "category", "path"}.
std::string source_key(std::string_view category, std::string_view path);

// The "vellox-comfyui-inventory" document. The walk passes over the "vellox" projection folder of
// every category root and the staging entries the manager leaves beside models.
base::Json discover_comfyui(
    const std::filesystem::path& state_root,
    const std::optional<std::vector<std::filesystem::path>>& comfyui_roots = std::nullopt,
    const std::optional<base::Json>& registry = std::nullopt,
    const std::vector<std::filesystem::path>& protected_paths = {});

// ---- ComfyUI over loopback HTTP ----------------------------------------------------------------

class ComfyUIClient {
 public:
  // `base_url` when not empty, else VELLOX_COMFYUI_URL, else http://127.0.0.1:8188; only
  // http://127.0.0.1:PORT or http://localhost:PORT with an optional path. Throws VelloxError
  // "ComfyUI integration requires a loopback endpoint".
  explicit ComfyUIClient(std::optional<std::string> base_url = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  const std::string& base_url() const noexcept { return base_url_; }

  // One request; the reply must be a 2xx JSON object. Throws VelloxError "ComfyUI request failed"
  // (the cause nested) or "ComfyUI returned a malformed response".
  base::Json request(std::string_view path, std::string_view method = "GET",
                     const std::optional<base::Json>& payload = std::nullopt) const;
  base::Json status() const;  // GET /system_stats

  base::Json load_checkpoint(std::string_view runtime_name, const base::Json& workflow,
                             double timeout_seconds = 900.0) const;
  base::Json load_diffusers(std::string_view runtime_name, const base::Json& workflow,
                            double timeout_seconds = 900.0) const;
  base::Json run_workflow(const base::Json& workflow, double timeout_seconds) const;
  base::Json release() const;  // POST /free

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

// ---- The runtime manager -----------------------------------------------------------------------

// The retirement guard: entered right before the source leaves its folder, left right after.
using GuardFactory = retirement::RetirementGuard;

class DiffusionRuntimeManager {
 public:
  DiffusionRuntimeManager(const std::filesystem::path& state_root,
                          const std::filesystem::path& catalog,
                          std::shared_ptr<const local_executor::ArchivePlanner> planner = nullptr);

  const std::filesystem::path& state_root() const noexcept { return state_root_; }
  const std::filesystem::path& catalog() const noexcept { return catalog_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& registry_path() const noexcept { return registry_path_; }
  const std::filesystem::path& receipts() const noexcept { return receipts_; }

  static base::Json default_registry();
  base::Json registry() const;
  base::Json inventory(
      const std::optional<std::vector<std::filesystem::path>>& comfyui_roots = std::nullopt) const;
  base::Json approved_item(const base::Json& item) const;

  base::Json protect(const base::Json& item, const std::function<void()>& cancel = {});
  base::Json acquire(const std::string& registration_id);
  base::Json load(const std::string& registration_id, const std::string& lease,
                  const base::Json& workflow, const ComfyUIClient* client = nullptr);
  base::Json release(const std::string& registration_id, const std::string& lease,
                     const ComfyUIClient* client = nullptr);
  base::Json evict(const std::string& registration_id);
  base::Json retire(const std::string& registration_id, const GuardFactory& retirement_guard = {});
  base::Json rollback_retirement(
      const std::string& registration_id, bool remove_protection,
      const std::optional<base::Json>& checkpoint = std::nullopt,
      const std::function<void(const base::Json&)>& record_checkpoint = {});
  base::Json recover();

  // Exposed for recovery and its tests.
  std::pair<std::filesystem::path, std::filesystem::path> retirement_paths(
      const base::Json& receipt, const base::Json& record) const;
  static void verify_retirement_original(const std::filesystem::path& path,
                                         const base::Json& receipt, const base::Json& record);
  void restore_catalog_original(const base::Json& record,
                                const std::filesystem::path& destination) const;
  bool restore_retirement_source(const std::filesystem::path& receipt_path, base::Json& receipt,
                                 base::Json& record, std::string_view state) const;
  base::JsonArray recover_retirements(base::Json& registry,
                                      const std::optional<std::string>& registration_id = {}) const;
  static base::Json rollback_source_witness(const std::filesystem::path& source);

 private:
  void save(const base::Json& document) const;
  std::vector<std::filesystem::path> protected_paths() const;

  std::filesystem::path state_root_;
  std::filesystem::path catalog_;
  std::shared_ptr<const local_executor::ArchivePlanner> planner_;
  std::filesystem::path root_;
  std::filesystem::path registry_path_;
  std::filesystem::path work_;
  std::filesystem::path receipts_;
  std::shared_ptr<std::recursive_mutex> lock_;
};

}  // namespace vellox::diffusion_runtime
