// What the service knows about ComfyUI model folders and keeps about them: the fixed names and
// tables of the ComfyUI integration, the private JSON state files every store of it is written
// and read through, the registry of model roots the person added by hand, and the read of the
// runtime manager's registry of protected ComfyUI models.
//
// Refusals are errors::VelloxError with fixed messages; other operating-system failures pass as
// std::system_error. Every function runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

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

}  // namespace vellox::diffusion_runtime
