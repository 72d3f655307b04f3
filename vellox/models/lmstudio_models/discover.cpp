// The MLX model folders under a models root: the candidate walk, one inspection per candidate (a
// failed one becomes an ineligible record) and the count of bundles per bit width.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models {
namespace {

using errors::VelloxError;

// The config and index names must match exactly, while the shard suffix is compared after case
// folding: "config.json" with "MODEL.SAFETENSORS" qualifies, but "Config.json" does not.
bool is_candidate(const std::vector<std::string>& files) {
  bool config = false;
  bool index = false;
  bool shard = false;
  for (const std::string& name : files) {
    config = config || name == "config.json";
    index = index || name == "model.safetensors.index.json";
    shard = shard || detail::fold_case(name).ends_with(".safetensors");
  }
  return config && (index || shard);
}

}  // namespace

namespace detail {

// Describes a folder from its path alone, since its contents could not be inspected. Under the
// root, "pub/repo/x" gives that id with publisher "pub" and repository "repo"; a single part "x"
// gives publisher "local" and repository "x"; the root itself gets the id ".".
ModelBundle failure_record(const std::filesystem::path& candidate,
                           const std::filesystem::path& root, std::string reason) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : candidate.lexically_relative(root)) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  std::string id;
  for (const std::string& part : parts) id += (id.empty() ? "" : "/") + part;
  ModelBundle bundle;
  bundle.format = "mlx";
  bundle.id = parts.empty() ? "." : id;
  bundle.publisher = parts.size() >= 2 ? parts[0] : "local";
  bundle.repository = parts.size() >= 3 ? parts[1] : !parts.empty() ? parts[0] : "local";
  bundle.name = candidate.filename().string();
  bundle.root = candidate.string();
  bundle.complete = false;
  bundle.compatibility = "ineligible";
  bundle.exclusion_reason = std::move(reason);
  bundle.base_identity = normalized_model_name(bundle.name);
  return bundle;
}

// Walks depth first with an explicit stack. A root that does not exist gives an empty list, while
// one that exists but is unsuitable throws.
std::vector<std::filesystem::path> candidate_model_directories(const std::filesystem::path& root,
                                                               std::uint64_t folder_limit) {
  struct stat followed {};
  if (::stat(root.c_str(), &followed) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  // stat follows links, so lstat is needed to notice that the root itself is one. If stat failed
  // for another reason, the zeroed mode is not a directory and the call throws too.
  const std::optional<base::FileStatus> own = base::lstat_path(root);
  if (!own || own->is_symlink() || !S_ISDIR(followed.st_mode)) {
    throw VelloxError("LM Studio models root is unsafe: " + root.string());
  }
  std::vector<std::filesystem::path> candidates;
  std::vector<std::filesystem::path> pending{root};
  std::uint64_t folders = 0;
  while (!pending.empty()) {
    const std::filesystem::path folder = std::move(pending.back());
    pending.pop_back();
    // Folders are counted as they are taken off the stack, the root included, so a limit of 3
    // allows the root and two more.
    if (++folders > folder_limit) {
      throw VelloxError("LM Studio models root contains too many folders");
    }
    const std::optional<base::FolderListing> listing =
        base::list_folder_split(folder, /*follow=*/false);
    // A folder that yields no listing is skipped, though it has already been counted.
    if (!listing) continue;
    // The walk does not descend into a candidate, so folders nested inside a model are not
    // reported as models of their own.
    if (is_candidate(listing->files)) {
      candidates.push_back(folder);
      continue;
    }
    // Symlinked folders are dropped, which keeps the walk from leaving the root or running in a
    // cycle. A name whose status cannot be read stays and is settled when it is listed.
    std::vector<std::string> kept;
    for (const std::string& name : listing->directories) {
      const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
      if (!status || !status->is_symlink()) kept.push_back(name);
    }
    // Pushed in reverse because the stack is popped from the back: for a and b, a is visited
    // first, as in the listing.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) pending.push_back(folder / *it);
  }
  return candidates;
}

}  // namespace detail

std::vector<ModelBundle> discover_mlx_models(const std::filesystem::path& models_root) {
  // The path is resolved before the walk, which refuses a root that is a symlink.
  const std::filesystem::path root =
      base::real_path(base::expand_user(models_root).value_or(models_root));
  const std::vector<std::filesystem::path> candidates = detail::candidate_model_directories(root);
  std::vector<ModelBundle> bundles;
  bundles.reserve(candidates.size());
  for (const std::filesystem::path& candidate : candidates) {
    if (!base::is_valid_utf8(candidate.native())) {
      // Its record can only name it with the bytes that are not UTF-8 replaced.
      bundles.push_back(detail::failure_record(base::replace_invalid_utf8(candidate.native()),
                                               base::replace_invalid_utf8(root.native()),
                                               "model directory path is not UTF-8"));
      continue;
    }
    // These three exception types turn into a record for the one folder, so a broken model does
    // not hide the others; any other exception ends the discovery.
    try {
      bundles.push_back(inspect_mlx_bundle(candidate, {.models_root = root, .cancel = {}}));
    } catch (const VelloxError& error) {
      bundles.push_back(detail::failure_record(candidate, root, error.what()));
    } catch (const std::system_error& error) {
      bundles.push_back(detail::failure_record(candidate, root, error.what()));
    } catch (const std::invalid_argument& error) {
      bundles.push_back(detail::failure_record(candidate, root, error.what()));
    }
  }
  std::sort(bundles.begin(), bundles.end(),
            [](const ModelBundle& a, const ModelBundle& b) { return a.id < b.id; });
  return bundles;
}

// A 4-bit bundle counts under "4bit" and one without a known width under "unknown". Keys sort as
// text, so "16bit" comes before "4bit".
std::map<std::string, std::uint64_t> quantization_summary(const std::vector<ModelBundle>& bundles) {
  std::map<std::string, std::uint64_t> counts;
  for (const ModelBundle& bundle : bundles) {
    const std::optional<std::int64_t> bits = bundle_bits(bundle);
    ++counts[bits ? std::to_string(*bits) + "bit" : "unknown"];
  }
  return counts;
}

std::vector<ModelBundle> MLXAdapter::discover(const std::filesystem::path& root) const {
  return discover_mlx_models(root);
}

base::Json MLXAdapter::family_candidates(const std::vector<ModelBundle>& bundles) const {
  return discover_mlx_family_candidates(bundles);
}

}  // namespace vellox::lmstudio_models
