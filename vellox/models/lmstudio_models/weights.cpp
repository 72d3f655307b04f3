// Which files of a model folder hold its weights: the shards its weight index names, which must be
// exactly its SafeTensors files, or its single SafeTensors file when it has no index.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models::detail {
namespace {

using base::Json;
using errors::FormatError;
using Components = std::vector<std::string>;

// Decides which files supply the weights by comparing two sets of path components: the walked
// files with the weight role and the shards the index names. Both go through split, which drops
// empty and "." parts, so "./a//b" equals "a/b". Index entries pass shard_relative_path first,
// which refuses paths that could leave the folder. With an index the two sets must be equal;
// without one there must be exactly one weight file. Problems with the index are thrown as
// FormatError, and no partial result is returned.
Components split(std::string_view text) {
  Components parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

std::string joined(const Components& parts) {
  std::string out;
  for (const std::string& part : parts) {
    // Gives the same slash-separated form as the relative paths of the walk, which the lookups in
    // by_path depend on.
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::filesystem::path under(const std::filesystem::path& root, const Components& parts) {
  std::filesystem::path out = root;
  // An absolute operand of /= would replace the path built so far; parts from split hold no slash,
  // so this only ever extends the root.
  for (const std::string& part : parts) out /= part;
  return out;
}

// A regular file at `path`, links followed; a missing path, a component that is no folder and a
// loop of links count as none.
bool is_regular_following(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Other failures, such as denied access, are thrown, because reporting "no file" would make a
    // model with an index look like one without.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    base::throw_errno("cannot query", path);
  }
  return S_ISREG(status.st_mode);
}

}  // namespace

std::vector<std::string> shard_relative_path(std::string_view value) {
  if (value.find('\\') != std::string_view::npos) {
    throw FormatError("MLX shard paths must use forward slashes");
  }
  Components parts = split(value);
  const bool absolute = !value.empty() && value.front() == '/';
  // Compares whole components: "a..b" passes, while "a/../b" is refused even though it would stay
  // inside the folder.
  const bool climbs = std::find(parts.begin(), parts.end(), "..") != parts.end();
  if (value.empty() || absolute || climbs) {
    throw FormatError("unsafe MLX shard path: " + base::quoted(value));
  }
  return parts;
}

WeightFiles resolve_weight_files(const std::filesystem::path& root,
                                 const std::vector<ModelFile>& files) {
  // The map points into `files`, so the list must not change while the map is in use.
  std::map<std::string, const ModelFile*> by_path;
  for (const ModelFile& file : files) by_path.emplace(file.relative_path, &file);
  // The weight files are those the pack encodes: a name whose ending is ".safetensors", so that a
  // file named ".safetensors" alone (which has no ending) is auxiliary here as it is there.
  std::set<Components> safetensors;
  for (const ModelFile& file : files) {
    if (file.role == "weight") safetensors.insert(split(file.relative_path));
  }

  const std::filesystem::path index_path = root / "model.safetensors.index.json";
  // Looked up on disk with links followed, so a linked index counts even though the walk leaves
  // links out of `files`.
  if (!is_regular_following(index_path)) {
    // No weight file at all is refused as well as two or more, so the dereference of begin() below
    // has an element.
    if (safetensors.size() != 1) {
      throw FormatError(
          "MLX model without an index must contain exactly one Safetensors weight file");
    }
    return {.paths = {under(root, *safetensors.begin())},
            .weight_map = std::nullopt,
            .declared_size = std::nullopt};
  }

  const Json index = read_json(index_path);
  const Json* weight_map = index.find("weight_map");
  const auto invalid_map = [] { throw FormatError("MLX shard index has an invalid weight_map"); };
  // The order matters: presence and kind are established before as_object is used, and the size is
  // bounded before the entries are copied.
  if (weight_map == nullptr || !weight_map->is_object() || weight_map->as_object().empty() ||
      weight_map->as_object().size() > MAX_MODEL_TENSORS) {
    invalid_map();
  }
  std::vector<std::pair<std::string, std::string>> map_copy;
  map_copy.reserve(weight_map->as_object().size());
  for (const base::JsonMember& member : weight_map->as_object()) {
    if (member.key.empty() || !member.value.is_string()) invalid_map();
    map_copy.emplace_back(std::string(member.key), member.value.as_string());
  }
  // Many tensors usually share a shard; the set reduces them to one entry per file.
  std::set<Components> referenced;
  for (const auto& [tensor, shard] : map_copy) referenced.insert(shard_relative_path(shard));

  // Runs before the set comparison to give the more precise message: an index that names
  // config.json is told the weight file is unavailable, not that a shard is missing.
  for (const Components& path : referenced) {
    const auto found = by_path.find(joined(path));
    if (found != by_path.end() && found->second->role != "weight") {
      throw FormatError("MLX shard index references an unavailable weight file");
    }
  }
  if (referenced != safetensors) {
    bool missing = false;
    // The sets differ here, so if no referenced shard is missing, the folder must hold one the
    // index does not name.
    for (const Components& path : referenced) missing = missing || !safetensors.contains(path);
    throw FormatError(std::string("MLX shard index has a ") +
                      (missing ? "missing shard" : "unindexed Safetensors shard"));
  }
  for (const Components& path : referenced) {
    const auto found = by_path.find(joined(path));
    if (found == by_path.end() || found->second->role != "weight") {
      throw FormatError("MLX shard index references an unavailable weight file");
    }
  }
  // Stays empty when the metadata, or total_size in it, is absent or null; any other value must be
  // an integer that fits 64 unsigned bits.
  std::optional<std::uint64_t> declared;
  if (const Json* metadata = index.find("metadata")) {
    if (!metadata->is_object()) throw FormatError("MLX shard index metadata must be an object");
    const Json* total = metadata->find("total_size");
    if (total != nullptr && !total->is_null()) {
      const std::optional<std::uint64_t> size =
          total->is_integer() ? total->to_uint64() : std::nullopt;
      if (!size) throw FormatError("MLX shard index total_size is invalid");
      declared = size;
    }
  }
  std::vector<std::filesystem::path> paths;
  // The paths follow the sorted order of the set, not the order of the index.
  for (const Components& path : referenced) paths.push_back(under(root, path));
  return {.paths = std::move(paths), .weight_map = std::move(map_copy), .declared_size = declared};
}

}  // namespace vellox::lmstudio_models::detail
