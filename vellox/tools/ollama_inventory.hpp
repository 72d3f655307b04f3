// The models of the local Ollama installation: the server's capabilities as its version allows
// them, and the offline inventory that reads Ollama's model store straight from disk while the
// server is not running. The store is only read: no link is followed on a trusted path, no blob
// is hashed, and nothing is written.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/tools/ollama_client.hpp"

namespace vellox::ollama_inventory {

inline constexpr std::string_view INVENTORY_FORMAT = "vellox-ollama-inventory";
inline constexpr std::string_view WEIGHTS_MEDIA_TYPE = "application/vnd.ollama.image.model";
inline constexpr std::size_t MAX_OFFLINE_MANIFESTS = 100000;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::size_t MAX_MANIFEST_LAYERS = 10000;
inline constexpr std::string_view OFFLINE_EXCLUSION =
    "Start Ollama to capture and verify its exact serving recipe";

// (major, minor, patch) of "[v]N.N.N[-+...]" after trimming; nothing for any other text.
std::optional<std::array<std::uint64_t, 3>> parse_ollama_version(std::string_view version);

// The twelve capabilities the server's version allows; a version from 0.1.0 on also costs one
// blob-presence probe (with the all-zero digest) to learn whether blob upload works.
base::JsonObject probe_ollama_capabilities(const ollama_client::OllamaClient& client,
                                           std::string_view version);

// One GGUF model offered to the family analysis: its label and its file.
struct FamilyMember {
  std::string label;
  std::vector<std::filesystem::path> paths;
};
// The GGUF family analysis (it lives above this layer, so its caller hands it in), run without
// hashing tensors; a VelloxError from it leaves the family candidates null.
using FamilyAnalysis = std::function<base::Json(const std::vector<FamilyMember>&)>;

// VELLOX_OLLAMA_SOURCE_ROOTS (":"-separated) then OLLAMA_MODELS; only when neither declares
// anything, Ollama's default stores. Each "~"-expanded, a root that is itself a link dropped, the
// rest made absolute with links resolved as far as they exist. Order and duplicates are kept.
std::vector<std::filesystem::path> ollama_source_roots();
// A symbolic link (not followed), or a reparse point where the platform has them.
bool is_link_or_reparse_point(const std::filesystem::path& path);
// True unless `path` lies under `root` (compared by components) and neither the root nor any
// component from it down to `path` is a link.
bool path_has_link(const std::filesystem::path& path, const std::filesystem::path& root);
// The fully resolved regular file `path` names, when it lies under an approved source root and is
// reached from it without links; nothing otherwise (also on any file-system error).
std::optional<std::filesystem::path> approved_source_path(
    const std::optional<std::filesystem::path>& path);
// VELLOX_OLLAMA_BINARY when set (even empty); otherwise the search path and the usual places.
bool ollama_installation_present();
// "host/library/llama3/latest" -> "llama3:latest", "host/team/coder/7b" -> "team/coder:7b".
std::optional<std::string> manifest_model_name(const std::filesystem::path& relative);
// The details of the model's config blob, or an empty object when it is not readable as one.
base::JsonObject manifest_details(const std::filesystem::path& root, const base::Json& manifest);
// A label of at most 96 characters from [A-Za-z0-9._-], unique within `used` (to which it is
// added).
std::string unique_label(std::string_view name, std::set<std::string>& used);
// The 64 digits a blob file name "sha256-<64 lowercase hex>" carries.
std::optional<std::string> blob_digest_from_name(const std::filesystem::path& path);
// The record without its private members (keys beginning with "_") and its recipe.
base::JsonObject public_model(const base::JsonObject& model);

struct OfflineScanOptions {
  bool discover_families = true;
  FamilyAnalysis family_analysis = {};  // none: no family candidates
};
// The "vellox-ollama-inventory" document read from the model stores on disk, every model marked
// not eligible; nothing when no Ollama executable is found and no root holds a "manifests" folder.
std::optional<base::JsonObject> scan_local_ollama_installation(std::string_view base_url,
                                                               OfflineScanOptions options = {});

struct ScanOptions {
  bool discover_families = true;
  bool include_private = false;  // the records with their recipe, "_source_path" and "_show"
  FamilyAnalysis family_analysis = {};
};
// The live "vellox-ollama-inventory" of the server: every tag with its state, classification,
// eligibility as a local GGUF archive source, and captured serving recipe. Throws OllamaError when
// the version, tags or running-model request fails.
base::JsonObject scan_ollama(const ollama_client::OllamaClient& client,
                             const ScanOptions& options = {});

// SHA-256 of a file's content, read in blocks. Throws VelloxError "Ollama source cannot be hashed".
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

// The chosen models, checked on disk again and hashed: the public record plus "path", "sha256",
// "bytes" and the recipe captured with that digest. Throws VelloxError on the first one that fails.
std::vector<base::JsonObject> selected_ollama_models(const ollama_client::OllamaClient& client,
                                                     const std::vector<std::string>& names);

}  // namespace vellox::ollama_inventory
