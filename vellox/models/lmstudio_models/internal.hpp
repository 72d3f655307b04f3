// What only the model-bundle discovery's own files and tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"

namespace vellox::lmstudio_models::detail {

// The JSON object of a file of at most 64 MiB, key order kept, repeated keys refused at any depth.
// Throws errors::FormatError "MLX JSON violates size limits: ", "MLX JSON is unreadable: " (the
// cause nested), "MLX JSON must contain an object: " (each with the file name) or "MLX JSON
// repeats key <quoted key>".
base::Json read_json(const std::filesystem::path& path);

// SHA-256 of a file (links followed) as 64 lower-case hexadecimal digits.
std::string sha256_file(const std::filesystem::path& path);
// SHA-256 of the canonical JSON bytes of `value`, final line feed included.
std::string canonical_sha256(const base::Json& value);
// Blocks times 512, or the logical size when that is 0.
std::uint64_t allocated_bytes(const base::FileStatus& status);
// {"bits", "group_size", "mode", "overrides"}, or nullopt for nullopt.
std::optional<base::Json> normalized_quantization(const std::optional<base::Json>& value);

struct WalkResult {
  std::vector<ModelFile> files;
  std::optional<std::string> unsafe_reason;
};
// Every regular file below `root`, never following a link; unsafe entries are left out and named
// in the reason. Throws errors::VelloxError "MLX model contains too many files" (or folders).
// `folder_limit` is MAX_MODEL_FOLDERS but for tests.
WalkResult walk_model_files(const std::filesystem::path& root, const Cancel& cancel = {},
                            std::uint64_t folder_limit = MAX_MODEL_FOLDERS);
// The role of a file from its name alone.
std::string file_role(std::string_view name);

base::Json structural_config(const base::Json& config);
std::string base_identity(const base::Json& config, std::string_view name);
std::optional<base::Json> quantization_config(const base::Json& config);
struct TensorQuantization {
  std::optional<std::int64_t> bits;
  std::optional<std::int64_t> group_size;
  std::optional<std::string> mode;
};
TensorQuantization tensor_quantization(std::string_view name,
                                       const std::optional<base::Json>& quantization);
base::Json tensor_schema_entry(const safetensors::TensorDescriptor& tensor,
                               const std::optional<base::Json>& quantization);

// The components of a shard path of the weight index. Throws errors::FormatError.
std::vector<std::string> shard_relative_path(std::string_view value);
struct WeightFiles {
  std::vector<std::filesystem::path> paths;
  std::optional<std::vector<std::pair<std::string, std::string>>> weight_map;  // index order
  std::optional<std::uint64_t> declared_size;
};
WeightFiles resolve_weight_files(const std::filesystem::path& root,
                                 const std::vector<ModelFile>& files);

std::optional<std::string> tokenizer_sha256(const std::filesystem::path& root,
                                            const std::vector<ModelFile>& files);

// The record of a candidate whose inspection failed with `reason`.
ModelBundle failure_record(const std::filesystem::path& candidate,
                           const std::filesystem::path& root, std::string reason);
std::vector<std::filesystem::path> candidate_model_directories(
    const std::filesystem::path& root, std::uint64_t folder_limit = MAX_MODEL_FOLDERS);

std::optional<std::string> bundle_family_key(const ModelBundle& bundle);
std::uint64_t physical_bytes(const std::vector<const ModelBundle*>& bundles);

// Full Unicode case folding; ASCII text folds to its lower case, which is much quicker to compute.
std::string fold_case(std::string_view text);

// True for a JSON integer (never a boolean; any size).
inline bool is_integer(const base::Json* value) { return value != nullptr && value->is_integer(); }

}  // namespace vellox::lmstudio_models::detail
