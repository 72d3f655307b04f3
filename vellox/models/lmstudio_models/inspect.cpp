// One model folder into a bundle record: the walk, the content checks of config.json, the weight
// index and every shard header, and the four identities. Content faults are recorded, not thrown.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models {
namespace {

using base::Json;
using base::JsonArray;
using errors::FormatError;
using errors::VelloxError;

// A path for which expand_user gives no result is used as it was passed in.
std::filesystem::path expanded(const std::filesystem::path& path) {
  return base::expand_user(path).value_or(path);
}

// Looks at the entry itself, not its target. False also covers a missing path, so callers pair
// this with followed_kind.
bool is_link(const std::filesystem::path& path) {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    return status && status->is_symlink();
  } catch (const std::system_error&) {
    return false;  // no status, so no link: the kind test that follows decides
  }
}

// The kind of the entry at `path` with links followed; 0 when nothing can be found there.
unsigned followed_kind(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & S_IFMT;
}

// The components of `folder` below `base`, or nullopt when it does not lie inside it.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& folder,
                                                         const std::filesystem::path& base) {
  auto f = folder.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // the empty name a trailing "/" leaves
    // Whole components are compared, not text prefixes, so /m2/a is not taken to lie inside /m.
    if (f == folder.end() || *f != *b) return std::nullopt;
  }
  // For /m/a/b below /m this yields {a, b}. A folder equal to the base yields an empty list, which
  // is different from nullopt.
  std::vector<std::string> parts;
  for (; f != folder.end(); ++f) {
    if (!f->empty()) parts.push_back(f->string());
  }
  return parts;
}

// Works on the text of the paths alone. The result is compared with the shard names in the weight
// index, so both need the same slash-separated spelling.
std::string posix_relative(const std::filesystem::path& path, const std::filesystem::path& root) {
  return path.lexically_relative(root).generic_string();
}

}  // namespace

namespace detail {

// Each tokenizer file adds its path length as 8 little-endian bytes, its path and its raw digest.
// The length marks where a path ends, so different file lists cannot run together into the same
// input. The hash follows the order of the files, so equal folders need equal ordering. Without
// tokenizer files there is no hash at all, not the hash of nothing.
std::optional<std::string> tokenizer_sha256(const std::filesystem::path& root,
                                            const std::vector<ModelFile>& files) {
  base::Sha256 hash;
  bool any = false;
  for (const ModelFile& file : files) {
    if (file.role != "tokenizer") continue;
    any = true;
    base::Bytes length;
    base::store_le<std::uint64_t>(length, file.relative_path.size());
    hash.update(length);
    hash.update(base::as_bytes(file.relative_path));
    hash.update(base::hex_decode(sha256_file(root / file.relative_path)));
  }
  if (!any) return std::nullopt;
  return hash.finish_hex();
}

}  // namespace detail

// Problems with the root itself, such as a link, a non-folder or a place outside the models root,
// are thrown. Faults caught while checking the content only mark the bundle incomplete, and the
// steps after the catch blocks still run on whatever was read by then.
ModelBundle inspect_model_bundle(const std::filesystem::path& root, std::string model_format,
                                 InspectOptions options) {
  const std::filesystem::path requested = expanded(root);
  // Must come before real_path, which would resolve the link and leave nothing to detect.
  if (is_link(requested)) {
    throw VelloxError("MLX discovery does not follow symbolic-link model roots");
  }
  const std::filesystem::path folder = base::real_path(requested);
  if (followed_kind(folder) != S_IFDIR) {
    throw VelloxError("MLX model directory is unavailable: " + folder.string());
  }
  detail::WalkResult walk = detail::walk_model_files(folder, options.cancel);

  ModelBundle bundle;
  bundle.format = std::move(model_format);
  for (const ModelFile& file : walk.files) {
    bundle.logical_bytes += file.bytes;
    bundle.physical_bytes += file.allocated_bytes;
  }
  bundle.name = folder.filename().string();
  // Without a models root the location is the folder name alone, so the publisher becomes "local".
  std::vector<std::string> location{bundle.name};
  if (options.models_root) {
    const std::filesystem::path models_root = base::real_path(expanded(*options.models_root));
    std::optional<std::vector<std::string>> below = components_below(folder, models_root);
    if (!below) {
      throw std::invalid_argument("MLX model directory is outside the models root: " +
                                  folder.string());
    }
    location = std::move(*below);
  }
  std::string id;
  for (const std::string& part : location) id += (id.empty() ? "" : "/") + part;
  // For acme/repo/m the publisher is acme and the repository repo; for acme/m both are acme. The
  // models root itself has no components and gets the id ".".
  bundle.id = location.empty() ? "." : id;
  bundle.publisher = location.size() >= 2 ? location[0] : "local";
  bundle.repository = location.size() >= 3 ? location[1] : bundle.publisher;
  bundle.root = folder.string();

  // A walk that reports a reason does not stop the content checks; a fault found there replaces
  // that reason.
  bundle.complete = !walk.unsafe_reason.has_value();
  bundle.exclusion_reason = walk.unsafe_reason;
  // Starts as an empty object so the code after the catch blocks can query it even when
  // config.json could not be read. The weights and parsed headers are declared out here for the
  // same purpose.
  Json config = Json::object();
  detail::WeightFiles weights;
  std::vector<safetensors::SafetensorsIndex> parsed;
  try {
    const std::filesystem::path config_path = folder / "config.json";
    if (followed_kind(config_path) != S_IFREG || is_link(config_path)) {
      throw FormatError("MLX model is missing config.json");
    }
    config = detail::read_json(config_path);
    weights = detail::resolve_weight_files(folder, walk.files);
    std::set<std::string> seen;
    std::map<std::string, std::string> tensor_files;
    std::uint64_t payload_bytes = 0;
    for (const std::filesystem::path& weight_file : weights.paths) {
      // Runs before each shard. An exception of a type not caught below ends the inspection
      // instead of being recorded.
      if (options.cancel) options.cancel();
      if (is_link(weight_file) || followed_kind(weight_file) != S_IFREG) {
        throw FormatError("MLX weight shard is missing or unsafe");
      }
      // Stored before its tensors are checked, so a shard that fails those checks still counts in
      // the tensor total.
      parsed.push_back(safetensors::parse_safetensors(weight_file));
      const std::string relative = posix_relative(weight_file, folder);
      for (const safetensors::TensorDescriptor& tensor : parsed.back().tensors) {
        payload_bytes += tensor.length;
        // The set spans all shards, so a name repeated in another file is caught too.
        if (!seen.insert(tensor.name).second) {
          throw FormatError("MLX shards repeat tensor " + base::quoted(tensor.name));
        }
        tensor_files.emplace(tensor.name, relative);
      }
      // More tensors than the index names can never match it: stop reading headers at once.
      if (weights.weight_map && seen.size() > weights.weight_map->size()) {
        throw FormatError("MLX shard index does not match Safetensors tensor contents");
      }
    }
    if (weights.weight_map) {
      // Both maps have unique keys, so with equal sizes it is enough to look up each index entry:
      // if all are found with the same shard, nothing can be left over on the other side.
      bool same = weights.weight_map->size() == tensor_files.size();
      for (const auto& [tensor, shard] : *weights.weight_map) {
        if (!same) break;
        const auto found = tensor_files.find(tensor);
        same = found != tensor_files.end() && found->second == shard;
      }
      if (!same) throw FormatError("MLX shard index does not match Safetensors tensor contents");
    }
    // Compares the sum of tensor lengths, not file sizes, so header bytes do not count. An index
    // that declares no size skips the check.
    if (weights.declared_size && *weights.declared_size != payload_bytes) {
      throw FormatError("MLX shard index total_size does not match tensor payload bytes");
    }
  } catch (const FormatError& error) {
    bundle.complete = false;
    bundle.exclusion_reason = error.what();
  } catch (const std::system_error& error) {
    bundle.complete = false;
    bundle.exclusion_reason = error.what();
  } catch (const std::invalid_argument& error) {
    bundle.complete = false;
    bundle.exclusion_reason = error.what();
  }

  // Needed before the loop, since each schema entry is built with the quantization settings.
  bundle.quantization = detail::quantization_config(config);
  std::vector<Json> entries;
  for (const safetensors::SafetensorsIndex& index : parsed) {
    for (const safetensors::TensorDescriptor& tensor : index.tensors) {
      entries.push_back(detail::tensor_schema_entry(tensor, bundle.quantization));
    }
  }
  // Sorting by name makes the schema hash independent of how tensors are spread over shards. Names
  // can still repeat after a recorded fault; the stable sort keeps those in reading order.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a.at("name").as_string() < b.at("name").as_string();
  });
  // model_type is consulted only when architectures is absent, not an array or empty. A first
  // element that is not a string leaves the architecture unset.
  const Json* architectures = config.find("architectures");
  if (architectures != nullptr && architectures->is_array() && !architectures->as_array().empty()) {
    const Json& first = architectures->as_array().front();
    if (first.is_string()) bundle.architecture = first.as_string();
  } else if (const Json* model_type = config.find("model_type");
             model_type != nullptr && model_type->is_string()) {
    bundle.architecture = model_type->as_string();
  }
  // An empty config gets no hash, since otherwise all folders with unreadable configs would share
  // one structure.
  if (!config.as_object().empty()) {
    bundle.structural_sha256 = detail::canonical_sha256(detail::structural_config(config));
  }
  // Taken before the entries are moved into the hashed array below.
  bundle.tensors = entries.size();
  if (!entries.empty()) {
    bundle.tensor_schema_sha256 = detail::canonical_sha256(Json(JsonArray(std::move(entries))));
  }
  bundle.tokenizer_sha256 = detail::tokenizer_sha256(folder, walk.files);

  for (const ModelFile& file : walk.files) {
    if (file.role != "auxiliary") bundle.required_files.push_back(file.relative_path);
  }
  for (const std::filesystem::path& path : weights.paths) {
    bundle.weight_files.push_back(posix_relative(path, folder));
  }
  bundle.compatibility = bundle.complete ? "eligible" : "ineligible";
  if (bundle.complete) bundle.exclusion_reason.reset();
  bundle.reclaimable_estimate_bytes = bundle.physical_bytes;
  bundle.base_identity = detail::base_identity(config, bundle.name);
  // Counts the resolved weight files, including those whose headers were not read after a fault.
  bundle.shards = weights.paths.size();
  // Moved last, because the tokenizer hash and the required-file list above still read it.
  bundle.files = std::move(walk.files);
  return bundle;
}

// This wrapper and the next differ only in the format label; the checks and reason texts are the
// same.
ModelBundle inspect_mlx_bundle(const std::filesystem::path& root, InspectOptions options) {
  return inspect_model_bundle(root, "mlx", std::move(options));
}

ModelBundle inspect_safetensors_bundle(const std::filesystem::path& root, InspectOptions options) {
  return inspect_model_bundle(root, "safetensors", std::move(options));
}

}  // namespace vellox::lmstudio_models
