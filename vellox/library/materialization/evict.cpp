// Eviction: the chain of refusals, the removal of symbolic-link registrations, the target moved
// to a quarantine name, the registry written, then the quarantine deleted; and the settling of a
// quarantine that an interrupted eviction left.
#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::materialization {
namespace fs = std::filesystem;

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// The link's own status is read, so a link to nothing still counts as a link, while a path that
// leads nowhere counts as none.
bool is_link(const fs::path& path) {
  const std::optional<base::FileStatus> status = detail::lstat_quiet(path);
  return status && status->is_symlink();
}

// Something is there, following links.
bool exists_followed(const fs::path& path) {
  // With the error code a failed status gives false instead of throwing. A link to nothing also
  // gives false, which is why evict asks is_link as well before it takes a path as gone.
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// Whether `path` is a symbolic link that resolves to exactly the cached file.
bool link_maps(const Json& file, const fs::path& path) {
  // Without this test the cached file itself would pass, since it resolves to its own path, and
  // evict would then take it for a registration.
  if (!is_link(path)) return false;
  return detail::same_path(detail::resolve(path).native(), file.at("path").as_string_view());
}

// Works on the text of the paths alone and reads nothing from disk: "/m/pub/repo/sub/w.bin"
// against "/m/pub/repo" gives "sub/w.bin", the form in which a record names its files.
std::string relative_text(const fs::path& inner, const fs::path& outer) {
  return inner.lexically_relative(outer).generic_string();
}

// Emptied folders below `root` (deepest first, links neither followed nor removed), then `root`;
// a folder that still holds something stays.
void remove_empty_folders(const fs::path& root) {
  const std::optional<base::FileStatus> status = detail::lstat_quiet(root);
  // A link in place of the root ends the work here, so the walk cannot enter the folder that the
  // link points to.
  if (!status || status->is_symlink() || !status->is_directory()) return;
  std::vector<fs::path> folders;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path here = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> names;
    try {
      names = base::list_directory(here);
    } catch (const std::system_error&) {
      // An unreadable folder adds no children, but it is already in the list, so its own removal
      // is still tried below.
      continue;
    }
    for (const std::string& name : names) {
      const std::optional<base::FileStatus> child = detail::lstat_quiet(here / name);
      if (child && !child->is_symlink() && child->is_directory()) {
        folders.push_back(here / name);
        pending.push_back(here / name);
      }
    }
  }
  const auto depth = [](const fs::path& path) { return std::distance(path.begin(), path.end()); };
  // Depth is the number of path components, so root/a/b comes before root/a. The other way round,
  // root/a would still hold b when its turn came and would stay.
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  folders.push_back(root);
  for (const fs::path& folder : folders) {
    try {
      // The attempt itself is the test for emptiness: a folder that still holds something makes
      // the call fail and is kept, with no separate check that could be out of date by the time of
      // the removal.
      base::remove_empty_directory(folder);
      base::sync_directory(folder.parent_path());
    } catch (const std::system_error&) {
      // Still holds something of the user's.
    }
  }
}

// The folders a registration made in LM Studio's models root (publisher / repository) once its
// links are gone and nothing else is in them: left behind, they would show in the user's models
// folder for nothing.
void remove_emptied_registration_folders(const fs::path& models_root, const Json& state) {
  const Json* user_repo = state.find("user_repo");
  if (user_repo == nullptr || !user_repo->is_string()) return;
  const fs::path relative = fs::path(user_repo->as_string()).lexically_normal();
  // An absolute path would replace the root in the join below, and "../x" would climb out of it;
  // both end the clean-up without an error, as does an empty path.
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return;
  const fs::path root = detail::resolve(models_root);
  const fs::path repository = root / relative;
  // Resolving follows the links that exist, so a publisher folder that is a link to somewhere else
  // lands outside the root and nothing there is removed.
  if (!detail::is_within(detail::resolve(repository), root)) return;
  remove_empty_folders(repository);
  // Climbs from the repository's parent up to the models root, which itself is never tried. For
  // "pub/repo" this is just "pub". The first folder that cannot be removed ends the climb, because
  // its parents are not empty either.
  for (fs::path folder = repository.parent_path();
       folder != root && detail::is_within(folder, root); folder = folder.parent_path()) {
    const std::optional<base::FileStatus> status = detail::lstat_quiet(folder);
    if (!status || status->is_symlink() || !status->is_directory()) return;
    try {
      base::remove_empty_directory(folder);
      base::sync_directory(folder.parent_path());
    } catch (const std::system_error&) {
      return;  // still holds something
    }
  }
}

}  // namespace

namespace detail {

// Looks at two depths, directly in each digest folder and in the label folders inside it, because
// a quarantine lies beside the target it came from. Folders that cannot be listed are passed over,
// but an error from putting a target back or deleting it is not caught here and reaches the
// caller.
void settle_evictions(const fs::path& root, const Json& registry) {
  // The targets that records still name, and the folders that are bundle targets (their own
  // contents are model files, never quarantines).
  std::set<std::string> recorded;
  std::set<std::string> bundles;
  for (const auto& [id, record] : registry.at("entries").as_object()) {
    // The sets are compared as text, so paths are normalised here and again at each lookup;
    // otherwise "a/./b" would not match "a/b" and a recorded target could be taken for an
    // unrecorded one.
    const fs::path path = fs::path(record.at("path").as_string()).lexically_normal();
    recorded.insert(path.string());
    if (record.at("kind").as_string_view() == "bundle") bundles.insert(path.string());
  }
  const auto settle_in = [&](const fs::path& folder) {
    std::vector<std::string> names;
    try {
      names = base::list_directory(folder);
    } catch (const std::system_error&) {
      return;
    }
    for (const std::string& name : names) {
      if (!name.starts_with('.') || !name.ends_with(EVICTING_SUFFIX)) continue;
      // The fixed part is the leading dot, the dot before the random part, the random part and the
      // suffix. For ".m.gguf.<random>.evicting" the size less this part is 6, so the substring
      // from position 1 gives "m.gguf".
      const std::size_t fixed = 2 + base::TEMPORARY_RANDOM_CHARACTERS + EVICTING_SUFFIX.size();
      // The sizes are unsigned, so without this test a shorter name would make the subtraction
      // below wrap to a huge length; an equal size would leave an empty target name.
      if (name.size() <= fixed) continue;
      const std::string target_name = name.substr(1, name.size() - fixed);
      if (!base::is_temporary_name(name, target_name, EVICTING_SUFFIX)) continue;
      const fs::path quarantine = folder / name;
      const fs::path target = folder / target_name;
      // A recorded target whose name is free means that the stop came before the registry was
      // written, so the rename is undone. Otherwise the record was already dropped, or something
      // holds the name again, and the quarantine is deleted.
      if (recorded.contains(target.lexically_normal().string()) && !lstat_quiet(target)) {
        base::rename_no_replace(quarantine, target);
        base::sync_directory(folder);
      } else {
        base::remove_tree(quarantine);
      }
    }
  };
  std::vector<std::string> digests;
  try {
    digests = base::list_directory(root);
  } catch (const std::system_error&) {
    return;
  }
  for (const std::string& digest : digests) {
    const fs::path digest_folder = root / digest;
    const std::optional<base::FileStatus> status = lstat_quiet(digest_folder);
    if (!status || status->is_symlink() || !status->is_directory()) continue;
    settle_in(digest_folder);
    std::vector<std::string> labels;
    try {
      // Listed only after the digest folder was settled, so a bundle that was just put back
      // appears under its own name and is skipped below as a bundle.
      labels = base::list_directory(digest_folder);
    } catch (const std::system_error&) {
      continue;
    }
    for (const std::string& label : labels) {
      const fs::path label_folder = digest_folder / label;
      if (label.starts_with('.') || bundles.contains(label_folder.lexically_normal().string())) {
        continue;
      }
      const std::optional<base::FileStatus> label_status = lstat_quiet(label_folder);
      if (label_status && !label_status->is_symlink() && label_status->is_directory()) {
        settle_in(label_folder);
      }
    }
  }
}

}  // namespace detail

// The checks all come before the first removal, so a refusal leaves the links, the target and its
// record as they were. The lock is held to the end, which keeps other locked operations of the
// cache from seeing the steps in between.
Json MaterializationCache::evict(
    std::string_view entry_id,
    const std::optional<std::set<std::string>>& loaded_model_keys) const {
  const Lock held = locked();
  Json registry = load();
  // Has to run after the load, since it decides by the recorded entries, and before the target is
  // examined, so that a target put back here is found under its name again.
  detail::settle_evictions(root_, registry);
  JsonObject& entries = registry.at("entries").as_object();
  const Json* found = entries.find(entry_id);
  if (found == nullptr) throw VelloxError("unknown materialization: " + std::string(entry_id));
  // A copy, because the entry is erased from the registry below while its files and sizes are
  // still needed for the answer.
  const Json record = *found;

  Json state = Json::object();
  if (const Json* lmstudio = record.find("lmstudio");
      lmstudio != nullptr && lmstudio->is_object()) {
    state = *lmstudio;
  }
  // A missing or null registration leaves the state an empty object, so an entry that was never
  // registered skips the LM Studio refusals.
  const bool registered = state.size() > 0;
  std::set<std::string> identifiers;
  if (const Json* listed = state.find("identifiers"); listed != nullptr && listed->is_array()) {
    for (const Json& identifier : listed->as_array()) {
      if (identifier.is_string()) identifiers.insert(identifier.as_string());
    }
  }
  if (const Json* key = state.find("model_key");
      key != nullptr && key->is_string() && !key->as_string_view().empty()) {
    identifiers.insert(key->as_string());
  }
  // No value means that the loaded models are not known, which is not the same as an empty set,
  // where nothing is loaded. Only an entry without a registration may go on without knowing.
  if (registered && !loaded_model_keys) {
    throw VelloxError("LM Studio loaded state is required before evicting a registered model");
  }
  if (registered) {
    const Json* verified = state.find("mapping_verified");
    if (verified == nullptr || !verified->is_bool() || !verified->as_bool()) {
      throw VelloxError("LM Studio registration mapping is unverified; refusing to evict");
    }
  }
  if (loaded_model_keys) {
    // One shared name is enough to refuse. The identifiers hold the several names under which LM
    // Studio lists the model, since a loaded model may be reported by any of them.
    for (const std::string& identifier : identifiers) {
      if (loaded_model_keys->contains(identifier)) {
        throw VelloxError("cannot evict a model loaded by LM Studio");
      }
    }
  }

  const fs::path target(record.at("path").as_string());
  const bool bundle = record.at("kind").as_string_view() == "bundle";
  {
    // Two views of the target are needed: its own status shows whether it is a link, and the
    // followed one whether it is the kind the record claims, a folder for a bundle and a regular
    // file otherwise.
    const std::optional<base::FileStatus> status = detail::lstat_quiet(target);
    std::error_code error;
    const fs::file_status followed = fs::status(target, error);
    if (!detail::is_within(detail::resolve(target), root_) || (status && status->is_symlink()) ||
        (!bundle && !fs::is_regular_file(followed)) || (bundle && !fs::is_directory(followed))) {
      throw VelloxError("materialization target is missing or unsafe");
    }
  }
  if (!record_is_intact(record)) {
    throw IntegrityError("materialization changed; refusing to evict it");
  }

  JsonArray removed;
  // Only symbolic links are taken out, as they would point to nothing once the target is gone.
  // Hard links and copies hold their bytes by themselves and stay in the models root.
  const Json* strategy = state.find("strategy");
  if (strategy != nullptr && strategy->is_string() &&
      strategy->as_string_view() == "symbolic-link") {
    const fs::path models_root(state.at("models_root").as_string());
    std::optional<fs::path> registration_root;
    if (record.at("model_format").as_string_view() == "mlx") {
      registration_root = models_root / state.at("user_repo").as_string();
    }
    std::vector<fs::path> paths;
    if (const Json* listed = state.find("registration_paths");
        listed != nullptr && listed->is_array()) {
      for (const Json& path : listed->as_array()) paths.emplace_back(path.as_string());
    }
    // A first pass checks the whole list before the second unlinks anything, so one changed
    // registration refuses the eviction with every link still in place.
    for (const fs::path& path : paths) {
      // The parent is resolved and not the path itself, because the path is a link into the cache
      // and would resolve to a place outside the models root.
      if (!detail::is_within(detail::resolve(path.parent_path()), models_root)) {
        throw VelloxError("LM Studio registration escapes its models root");
      }
      // A path that is already gone, as after an eviction stopped half way through the unlinking,
      // is no reason to refuse.
      if (!exists_followed(path) && !is_link(path)) continue;
      // An MLX file is known by its path below the repository folder, such as "sub/w.safetensors",
      // other files by their last component alone.
      const std::string name = registration_root && detail::is_within(path, *registration_root)
                                   ? relative_text(path, *registration_root)
                                   : path.filename().string();
      const Json* file = nullptr;
      for (const Json& candidate : record.at("files").as_array()) {
        if (candidate.at("filename").as_string_view() == name) file = &candidate;
      }
      if (file == nullptr || !link_maps(*file, path)) {
        throw VelloxError("LM Studio registration changed; refusing to evict");
      }
    }
    std::set<fs::path> touched;
    for (const fs::path& path : paths) {
      if (!is_link(path)) continue;
      base::remove_file(path);
      removed.push_back(path.string());
      touched.insert(path.parent_path());
    }
    // Durable before the cached files go: a power cut must not bring back links to nothing.
    for (const fs::path& folder : touched) base::sync_directory(folder);
    if (registration_root) remove_empty_folders(*registration_root);
    remove_emptied_registration_folders(models_root, state);
  }

  const bool hard_links =
      strategy != nullptr && strategy->is_string() && strategy->as_string_view() == "hard-link";
  std::vector<base::FileStatus> statuses;
  // The statuses are read while the files still have their recorded paths; after the rename those
  // paths lead nowhere, and the link counts and block counts could not be had from them.
  for (const Json& file : record.at("files").as_array()) {
    const fs::path path(file.at("path").as_string());
    const base::ReadableFile opened = base::open_read_only(path, base::Links::Follow);
    statuses.push_back(opened.status);
  }
  const Json freed_bytes = record.at("bytes");

  // The target leaves its name in one rename, the registry drops the record, and only then are the
  // bytes deleted: a stop in between leaves a quarantine that the next locked operation settles
  // (put back while a record names it, deleted once none does).
  const fs::path quarantine = base::temporary_name(target.parent_path(), target.filename().string(),
                                                   detail::EVICTING_SUFFIX);
  base::rename_no_replace(target, quarantine);
  base::sync_directory(target.parent_path());
  entries.erase(entry_id);
  detail::write_json_atomic(registry_path_, registry);
  // The registry's rename must be durable before the bytes go, or a power cut could bring back a
  // record whose files were deleted.
  base::sync_directory(root_);
  base::remove_tree(quarantine);

  std::uint64_t freed_allocated = 0;
  const JsonArray& files = record.at("files").as_array();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // With a second name, such as the hard link in LM Studio's folder, deleting the cached name
    // frees no space, so the file adds nothing to the sum.
    if (hard_links && statuses[i].link_count > 1) continue;
    // Blocks are counted in units of 512 bytes, so 8 blocks add 4096. A file that reports no
    // blocks adds its recorded size instead.
    const std::uint64_t allocated = statuses[i].allocated_blocks * 512;
    freed_allocated += allocated != 0 ? allocated : *files[i].at("bytes").to_uint64();
  }

  return JsonObject{{"id", std::string(entry_id)},
                    {"path", target.string()},
                    {"freed_bytes", freed_bytes},
                    {"freed_allocated_bytes", freed_allocated},
                    {"evicted", true},
                    {"archive_preserved", true},
                    {"removed_lmstudio_registrations", std::move(removed)}};
}

}  // namespace vellox::materialization
