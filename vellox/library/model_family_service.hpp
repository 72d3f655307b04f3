// Where the service keeps the model families it manages: three folders under the service's state
// folder (the folder of the console database), each movable by an environment variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::model_family_service {

// Absolute, fully resolved paths of three folders that exist.
struct ModelFamilyRoots {
  std::filesystem::path families;  // the protected family archives of every format and codec
  std::filesystem::path cache;     // the root of the materialization cache
  std::filesystem::path receipts;  // the receipts of model retirements
  friend bool operator==(const ModelFamilyRoots&, const ModelFamilyRoots&) = default;
};

// The folder named by the environment variable `environment` when it is set and not empty (a
// leading "~" expanded), else `fallback`; resolved (links in its existing components followed)
// and created with its missing parents. Throws errors::VelloxError "configured path is a symlink:
// <path>" when the path itself is a symbolic link; the file system's error when the folder cannot
// be made.
std::filesystem::path configured_path(const std::string& environment,
                                      const std::filesystem::path& fallback);

// "VELLOX_GGUF_FAMILY_ROOT", "VELLOX_MODEL_CACHE" and "VELLOX_RETIREMENT_RECEIPTS", by default
// "gguf-families", "model-cache" and "retirement-receipts" under the resolved `state_root`, made in
// this order. A failure stops the sequence; folders made before it stay.
ModelFamilyRoots model_family_roots(const std::filesystem::path& state_root);

// The archive file of family `name` stored with (`model_format`, `codec`) in `family_root` (the
// resolved families folder): the name followed by the pair's extension. The file need not exist.
// Throws errors::VelloxError "unsafe model family archive name" (the name is not one ASCII letter
// or digit followed by at most 127 letters, digits, ".", "_" or "-"), "unsupported model family
// format" (a pair without a managed file name) and "model family archive escapes managed
// storage" (the path, links followed, leaves `family_root`).
std::filesystem::path managed_model_family_path(const std::string& name,
                                                const std::filesystem::path& family_root,
                                                const std::string& model_format = "gguf",
                                                const std::string& codec = "generic-v1");

// A new materialization cache over `cache_root` with the budget VELLOX_MODEL_CACHE_BUDGET gives
// (a base-10 integer: white space around it, one sign and single underscores between digits
// allowed), DEFAULT_BUDGET_BYTES when unset. Throws errors::VelloxError "materialization cache
// budget must be an integer" (also for one beyond the 64-bit range), and the cache's own errors.
materialization::MaterializationCache model_materialization_cache(
    const std::filesystem::path& cache_root);

// The codec a managed family of `model_format` is stored with, and whether that codec is an
// intramodel envelope: from the number of paths listed for each member, in member order, and the
// number of members the family analysis can predict from a parent. Never throws.
std::pair<std::string, bool> preferred_model_family_codec(
    const std::string& model_format, const std::vector<std::size_t>& member_path_counts,
    std::int64_t predictor_members = 0);

// The codec of a protected GGUF or SafeTensors family archive by its file name, and the
// inspection of that archive (intramodel summaries with the archive's digest). Throws
// errors::VelloxError "unsupported GGUF model family archive" for any other name, and the
// inspector's failures unchanged.
std::pair<std::string, base::Json> inspect_gguf_model_family(const std::filesystem::path& path);

// The inspection first (its failures end the call), then the verification document of the
// archive's own verifier, unchanged.
base::Json verify_gguf_model_family(const std::filesystem::path& path);

// Every protected family archive directly in `family_root`, in code-point order of the file
// names: {"families": [...], "rejected": [...]}. Links, folders, other files and unsafe family
// names are left out; an archive whose inspection throws errors::VelloxError is listed under
// "rejected" with the message. Throws errors::VelloxError "configured model family root is
// unavailable or unsafe" for a root that is a link, missing or no folder; other failures pass.
base::Json protected_model_family_inventory(const std::filesystem::path& family_root);

}  // namespace vellox::model_family_service
