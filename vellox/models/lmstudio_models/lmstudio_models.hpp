// MLX and plain SafeTensors model folders: the safe walk of one folder, its inspection into a
// bundle record with four identities that never depend on tensor data, the discovery of model
// folders under a models root and their grouping into families of quantizations of one model.
// Everything here only reads; nothing is written, cached or shared, and every call runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vellox::lmstudio_models {

inline constexpr std::uint64_t MAX_MODEL_FILES = 100000;
// Folders one walk enters at most, so that a hostile tree of empty folders cannot exhaust memory.
inline constexpr std::uint64_t MAX_MODEL_FOLDERS = 100000;
inline constexpr std::uint64_t MAX_MODEL_TENSORS = 2000000;
inline constexpr std::uint64_t SHA256_CHUNK_SIZE = 8388608;

// Called where long work may stop; it throws the caller's own error to stop it.
using Cancel = std::function<void()>;

// One regular file of a model folder.
struct ModelFile {
  std::string path;           // the root joined with the relative path
  std::string relative_path;  // "/"-separated, below the folder root
  std::string role;           // "configuration", "weight-index", "weight", "tokenizer", "auxiliary"
  std::uint64_t bytes = 0;
  std::uint64_t allocated_bytes = 0;  // 0 for a further name of a file already counted
  std::uint32_t mode = 0;             // permission, set-id and sticky bits (mask 07777)

  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

// One inspected model folder (or the placeholder of a folder whose inspection failed).
struct ModelBundle {
  std::string format;  // "mlx" or "safetensors"
  std::string id;
  std::string publisher;
  std::string repository;
  std::string name;
  std::string root;
  std::vector<ModelFile> files;  // sorted by relative_path
  std::vector<std::string> required_files;
  std::vector<std::string> weight_files;
  bool complete = false;
  std::string compatibility;  // "eligible" or "ineligible"
  std::optional<std::string> exclusion_reason;
  std::uint64_t logical_bytes = 0;
  std::uint64_t physical_bytes = 0;
  std::uint64_t reclaimable_estimate_bytes = 0;
  std::optional<std::string> architecture;
  std::string base_identity;
  std::optional<std::string> structural_sha256;
  std::optional<std::string> tensor_schema_sha256;
  std::optional<std::string> tokenizer_sha256;
  std::optional<base::Json> quantization;  // the settings object as stored in config.json
  std::uint64_t tensors = 0;
  std::uint64_t shards = 0;

  friend bool operator==(const ModelBundle&, const ModelBundle&) = default;

  // The public bundle document: the 23 fields in field order, each file as a six-key object and
  // the quantization in its normalized four-key form (null without one). A fresh copy each time.
  base::Json public_document() const;
};

// A model-format adapter: the format it handles, discovery under a models root and the family
// candidates of discovered bundles.
class ModelFormatAdapter {
 public:
  virtual ~ModelFormatAdapter() = default;
  virtual std::string format() const = 0;
  virtual std::vector<ModelBundle> discover(const std::filesystem::path& root) const = 0;
  virtual base::Json family_candidates(const std::vector<ModelBundle>& bundles) const = 0;
};

class MLXAdapter final : public ModelFormatAdapter {
 public:
  std::string format() const override { return "mlx"; }
  std::vector<ModelBundle> discover(const std::filesystem::path& root) const override;
  base::Json family_candidates(const std::vector<ModelBundle>& bundles) const override;
};

struct InspectOptions {
  std::optional<std::filesystem::path> models_root;
  Cancel cancel;
};

// Inspects one model folder. Unsafe or malformed content gives an incomplete record with the
// reason as text; the call throws errors::VelloxError for a folder given as a link ("MLX discovery
// does not follow symbolic-link model roots"), a missing folder ("MLX model directory is
// unavailable: <path>") and a walk over its limits, std::invalid_argument for a folder outside
// `models_root`, whatever `cancel` throws, and std::system_error when a tokenizer file cannot be
// read. `model_format` is stored in the record and selects nothing.
ModelBundle inspect_model_bundle(const std::filesystem::path& root, std::string model_format,
                                 InspectOptions options = {});
ModelBundle inspect_mlx_bundle(const std::filesystem::path& root, InspectOptions options = {});
ModelBundle inspect_safetensors_bundle(const std::filesystem::path& root,
                                       InspectOptions options = {});

// Every MLX model folder under `models_root` (links in the root's own path followed), one record
// per folder sorted by id; a folder whose inspection fails becomes an ineligible record. A missing
// root gives no record. Throws errors::VelloxError "LM Studio models root is unsafe: <path>" for a
// root that is no folder; failures of the walk pass unchanged.
std::vector<ModelBundle> discover_mlx_models(const std::filesystem::path& models_root);

// Bundles counted by bit width ("4bit", "unknown"), labels in code-point order.
std::map<std::string, std::uint64_t> quantization_summary(const std::vector<ModelBundle>& bundles);

// One distinct label per identity, matching [A-Za-z0-9][A-Za-z0-9._-]{0,127}, in the order of
// assignment. Throws errors::VelloxError "model discovery repeats an inventory identity".
std::vector<std::pair<std::string, std::string>> family_member_labels(
    const std::vector<std::pair<std::string, std::string>>& members);

// True when `text` matches [A-Za-z0-9][A-Za-z0-9._-]{0,127} in full: a member label.
bool is_member_label(std::string_view text) noexcept;

// The family discovery document ("vellox-model-family-discovery", version 1) of the bundles.
// Reads only the status of their files. Throws errors::VelloxError "model discovery repeats an
// inventory identity" when two bundles share an id.
base::Json discover_mlx_family_candidates(const std::vector<ModelBundle>& bundles);

// The case-folded model name without its quantization suffix ("Model-8B-MLX-4bit" -> "model-8b").
std::string normalized_model_name(std::string_view name);

// The positive integer "bits" of the bundle's quantization object, if any.
std::optional<std::int64_t> bundle_bits(const ModelBundle& bundle);

}  // namespace vellox::lmstudio_models
