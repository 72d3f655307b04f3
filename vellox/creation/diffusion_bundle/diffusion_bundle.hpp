// Strict, read-only inspection of Diffusers pipeline bundles and LoRA adapter files: the bundle's
// JSON documents read without repeated keys, every file of the tree listed and hashed while links,
// special files and pickle-capable weights are refused, each component's Safetensors weights
// checked against their shard index and headers, and two identities of a bundle (its files and its
// declared structure). Nothing is written; one bad file fails the whole inspection.
//
// Refusals are errors::VelloxError (FormatError for malformed documents, UnsafePathError for shard
// names) with fixed messages; other operating-system failures pass as std::system_error. No state,
// no locks: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/safetensors.hpp"

namespace vellox::diffusion_bundle {

inline constexpr std::array<std::string_view, 6> UNSAFE_WEIGHT_SUFFIXES = {
    ".ckpt", ".pt", ".pth", ".bin", ".pickle", ".pkl"};
inline constexpr std::array<std::string_view, 5> MODEL_CLASS_MARKERS = {
    "model", "unet", "autoencoder", "transformer", "safetychecker"};
inline constexpr std::array<std::string_view, 2> MODEL_INDEX_BOOLEAN_METADATA = {
    "force_zeros_for_empty_prompt", "requires_safety_checker"};
inline constexpr std::uint64_t MAX_BUNDLE_JSON_BYTES = 67108864;
inline constexpr std::size_t HASH_BLOCK_SIZE = 8388608;

// (tensor count, payload bytes, tensor-schema digest) of a component's shard headers: the digest
// covers every tensor's name, dtype and shape sorted by name, so shard layout and offsets do not
// count. Throws FormatError "Safetensors component repeats a tensor name across shards".
std::tuple<std::int64_t, std::int64_t, std::string> tensor_schema_summary(
    const std::vector<safetensors::SafetensorsIndex>& indexes);

// The JSON object of `path`: not a link, a regular file of at most 64 MiB, strict UTF-8 without a
// byte-order mark, no repeated key at any depth.
base::Json read_bundle_json(const std::filesystem::path& path);

// SHA-256 of the file (a final link followed) in 8 MiB blocks.
std::string bundle_file_sha256(const std::filesystem::path& path);

// Every regular file below `root`, sorted component by component: {"path", "bytes", "sha256"}.
base::JsonArray bundle_entries(const std::filesystem::path& root);

// `component_root` joined with the validated shard name, which must not lead outside it.
std::filesystem::path component_shard_path(const std::filesystem::path& component_root,
                                           std::string_view value);

// The weights summary of one component folder, or nullopt when it holds no Safetensors weights.
std::optional<base::Json> component_weights(const std::filesystem::path& component_root);

bool is_model_class(std::string_view class_name);
void check_component_assets(std::string_view role, std::string_view class_name,
                            const std::filesystem::path& component_root);

// "vellox-diffusers-bundle-inspection" version 1 of the bundle at `root`.
base::Json inspect_diffusers_bundle(const std::filesystem::path& root);

// "vellox-lora-inspection" version 1 of one Safetensors adapter; both base identities must be
// given, non-empty and equal.
base::Json inspect_lora(const std::filesystem::path& path,
                        const std::optional<std::string>& declared_base,
                        const std::optional<std::string>& selected_base);

// The command line (the arguments after the program name): `path`, `--kind` ("diffusers" by
// default, or "lora"), `--declared-base`, `--selected-base`. Prints the document to `out` and
// returns 0; a usage error prints the usage and the error to `err` and returns 2; `--help`
// prints the usage to `out` and returns 0. A refused inspection throws its error.
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// ---- Shared with the ComfyUI inventory ---------------------------------------------------------

// One entry found below a walked folder: its path and relative components.
struct WalkEntry {
  std::filesystem::path path;
  std::vector<std::string> parts;
};
// Every entry at any depth below `root` (not `root` itself), hidden names included, links listed
// and never entered, folders that may not be read passed over; sorted component by component.
// Nothing when `root` is no folder.
std::vector<WalkEntry> walk_tree(const std::filesystem::path& root);
// The same order, one entry at a time with its status (not following a final link), so that a
// caller bounded by a count never lists more than it takes. The visitor answers whether to go on
// (into a folder's entries), to pass over a folder's entries, or to stop the walk.
enum class Walk { next, skip, stop };
void walk_tree_streaming(
    const std::filesystem::path& root,
    const std::function<Walk(const WalkEntry&, const base::FileStatus&)>& visitor);
// Component-wise path order: "a/b" before "a-b".
bool path_parts_less(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The suffix of a final name from its last dot, when that dot is neither first nor last; else "".
std::string name_suffix(std::string_view name);

}  // namespace vellox::diffusion_bundle
