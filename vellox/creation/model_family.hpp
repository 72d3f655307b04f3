// GGUF family analysis: which GGUF members share one tensor schema, and what a family archive of
// them would store with each member as the parent. Reads member files only; writes nothing and
// keeps no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace base {
class PathResolver;
}
#include "vellox/archive/gguf.hpp"

namespace vellox::model_family {

// Stored bytes per child byte when a child tensor is predicted from the parent's tensor, keyed by
// (parent type, child type).
const std::map<std::pair<std::string, std::string>, double>& PREDICTOR_RATIOS();
inline constexpr double FRAMING_STORAGE_RATIO = 0.5;
inline constexpr double FALLBACK_STORAGE_RATIO = 0.98;
inline constexpr double PARENT_STORAGE_RATIO = 0.98;
inline constexpr std::size_t MAX_FAMILY_MEMBERS = 10000;
// Every candidate parent of a family gets an edge to every other member, so the document grows with
// the square of the family: a family beyond this is refused rather than answered with millions of
// edges. Real quantization families stay far below it.
inline constexpr std::size_t MAX_ANALYSED_FAMILY_MEMBERS = 64;
inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 8388608;

struct BundleTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t length = 0;
  std::filesystem::path path;
  std::uint64_t offset = 0;  // absolute, within `path`
  std::optional<std::string> sha256;
};

struct Bundle {
  std::string label;
  std::vector<std::filesystem::path> paths;
  std::vector<gguf::GGUFIndex> indexes;
  // File order, then each file's tensor order; `tensor_positions` finds a name.
  std::vector<BundleTensor> tensors;
  std::map<std::string, std::size_t> tensor_positions;
  std::uint64_t bytes = 0;
  std::uint64_t framing_bytes = 0;
  std::optional<std::string> architecture;
  std::string schema_sha256;
  std::map<std::string, std::uint64_t> type_bytes;

  const BundleTensor* find(const std::string& name) const;
};

// One labelled member: the file, or the shard files, of one model.
struct FamilyMember {
  std::string label;
  std::vector<std::filesystem::path> paths;
};

// SHA-256 of the tensor's bytes read in blocks of at most `chunk_size`. Throws
// std::invalid_argument for a zero `chunk_size`, errors::IntegrityError "GGUF tensor changed while
// analyzing: <path>:<name>" when the file ends first, std::system_error when it cannot be read.
std::string gguf_tensor_digest(const gguf::GGUFIndex& index, const gguf::GGUFTensor& tensor,
                               std::uint64_t chunk_size);

// Loads one member: paths expanded ("~") and resolved, every file parsed before any check, tensor
// digests only with `hash_tensors`. Throws errors::VelloxError ("has no files", "mixes
// architectures", "repeats tensor"), parse_gguf's errors unchanged, and gguf_tensor_digest's.
// The paths are resolved through `resolver` when one is given (a pass over many members that has
// already looked at their files), else through one of the member's own.
Bundle load_gguf_bundle(const std::string& label, const std::vector<std::filesystem::path>& paths,
                        bool hash_tensors, std::uint64_t chunk_size,
                        base::PathResolver* resolver = nullptr);

// The child estimate document of `child` stored against `parent`; reads no file. Throws
// errors::VelloxError "cannot plan storage across incompatible GGUF schemas".
base::Json estimate_child_storage(const Bundle& parent, const Bundle& child);

// The candidate map of one parent over its family (bundles of one schema, the parent among them).
base::Json family_storage_graph(const Bundle& parent, const std::vector<const Bundle*>& family);

struct AnalyzeBundlesOptions {
  bool hash_tensors = false;
  base::JsonArray rejected = {};
};
// The analysis document for loaded bundles. Throws errors::VelloxError when one family holds more
// than MAX_ANALYSED_FAMILY_MEMBERS bundles.
base::Json analyze_bundles(const std::vector<Bundle>& bundles, AnalyzeBundlesOptions options);

struct AnalyzeOptions {
  bool hash_tensors = true;
  std::uint64_t chunk_size = DEFAULT_CHUNK_SIZE;
};
// Strict: every member must load (the first failure passes unchanged). Throws errors::VelloxError
// "GGUF analysis requires 1+ uniquely labelled members" before any file is opened.
base::Json analyze_gguf_families(const std::vector<FamilyMember>& members,
                                 AnalyzeOptions options = {});

struct DiscoverOptions {
  std::uint64_t chunk_size = DEFAULT_CHUNK_SIZE;
  base::PathResolver* resolver = nullptr;  // handed to load_gguf_bundle for every member
};
// Lenient and without digests: a member that fails to load with a service error, an operating-
// system error or an invalid value is listed under "rejected". Throws errors::VelloxError "GGUF
// discovery requires unique non-empty labels" before any file is opened.
base::Json discover_gguf_family_candidates(const std::vector<FamilyMember>& members,
                                           DiscoverOptions options = {});

}  // namespace vellox::model_family
