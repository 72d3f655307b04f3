/*
 * Turns model folders below one root into registered text capsules. A scan lists the root, keeps
 * the entries whose names pass the digest check, and for each one either reuses the cached
 * registrations or calls read_model. That reads the manifest, groups its GGUF members by artifact
 * and directory, forms bundles from each group and registers the complete ones with the manifest's
 * digests. Trouble in one bundle or one model is swallowed by recoverable, so the others still
 * come through. The cache is replaced at the end of each listed scan, under the lock.
 */
#include "vellox/inference/common_models.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "vellox/network/network_model_archive.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::inference::common_models {

namespace fs = std::filesystem;
namespace nma = network_model_archive;

namespace {

// The failures that leave one model or one bundle out: file-system and run-time errors (a link
// loop, every VelloxError) and value errors (every contract and registry refusal). Anything
// else, such as running out of memory or a logic fault, propagates.
template <class F>
bool recoverable(F&& step) {
  try {
    step();
    return true;
  } catch (const std::runtime_error&) {
    // std::filesystem errors land here because filesystem_error derives from std::system_error,
    // which is a std::runtime_error. Work done by the step before it threw is not undone.
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The last dot must come after the last slash, so "a.gguf/readme" is refused while
// "dir/model.GGUF" passes.
bool is_gguf_name(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  std::string suffix(path.substr(dot));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".gguf";
}

// Compares whole components, so "/a/bc" is not within "/a/b", while equal paths are within each
// other. It is purely lexical: links and ".." are not resolved, so both paths must be resolved
// beforehand.
bool within(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

std::string posix_parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Directories compared component by component in code-point order, "." first.
bool directory_less(const std::string& a, const std::string& b) {
  if (a == "." || b == ".") return a == "." && b != ".";
  // Splitting first matters: "a/b" sorts before "a-b" because "a" is less than "a-b", whereas
  // plain strings would put '-' before '/'.
  std::vector<std::string> left, right;
  for (const auto& part : fs::path(a)) left.push_back(part.string());
  for (const auto& part : fs::path(b)) right.push_back(part.string());
  return left < right;
}

}  // namespace

CommonModelCapsuleDiscovery::CommonModelCapsuleDiscovery(fs::path models_root)
    : root_(std::move(models_root)) {}

std::pair<std::vector<RegisteredTextCapsule>, bool> CommonModelCapsuleDiscovery::read_model(
    const fs::path& root, const std::string& origin_plan_id) {
  const nma::MaterializedModel model = nma::load_materialized_model_manifest(root, origin_plan_id);
  const fs::path artifacts = capsules::detail::approved_root(model.artifacts_root);
  if (!within(artifacts, root)) {
    throw capsules::CapsuleRegistryError("Common model is outside its approved root");
  }

  // One directory of one artifact. Shards are only put together inside a group, so equal paths
  // under two artifacts stay apart.
  struct Group {
    std::string artifact_id;
    std::string directory;
    std::vector<lmstudio::GGUFFile> files;
  };
  std::vector<Group> groups;
  // Keyed by full path. The pointers lead into model.files, which must stay unchanged until this
  // method returns.
  std::map<std::string, const nma::ModelFile*> members;
  for (const nma::ModelFile& file : model.files) {
    if (!is_gguf_name(file.path)) continue;
    const fs::path member = artifacts / file.artifact_id / file.path;
    // This throw lies outside recoverable, so a repeated member refuses the whole model and not
    // just its bundle.
    if (!members.emplace(member.string(), &file).second) {
      throw capsules::CapsuleRegistryError("Common model repeats a GGUF member");
    }
    const std::string directory = posix_parent(file.path);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.artifact_id == file.artifact_id && g.directory == directory;
    });
    if (group == groups.end()) {
      groups.push_back({file.artifact_id, directory, {}});
      group = std::prev(groups.end());
    }
    // The name alone is enough as relative path, since a group covers a single directory. Links
    // are not looked for here; the canonical check before registration does that.
    group->files.push_back({.path = member.string(),
                            .relative_path = member.filename().string(),
                            .bytes = static_cast<std::uint64_t>(file.bytes),
                            .symlink = false,
                            .target = std::nullopt});
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.artifact_id != b.artifact_id) return a.artifact_id < b.artifact_id;
    return directory_less(a.directory, b.directory);
  });

  std::vector<RegisteredTextCapsule> results;
  for (const Group& group : groups) {
    const fs::path folder = artifacts / group.artifact_id / group.directory;
    for (const lmstudio::GGUFBundledModel& bundle :
         lmstudio::group_gguf_files(folder, group.files)) {
      // The members of a skipped bundle still count in members, so the model ends up incomplete
      // and is not cached.
      if (!bundle.complete || bundle.files.size() != bundle.shard_count) continue;
      std::vector<fs::path> paths;
      for (const lmstudio::GGUFFile& file : bundle.files) paths.emplace_back(file.path);
      recoverable([&] {
        for (const fs::path& path : paths) {
          // A link anywhere between the artifacts root and the member leaves the bundle out.
          if (fs::canonical(path) != path) return;
        }
        std::vector<std::string> expected;
        // Digests follow the order of paths, shard by shard, because both lists go to
        // register_bundle together.
        for (const fs::path& path : paths) expected.push_back(members.at(path.string())->sha256);
        RegisteredTextCapsule registration = capsules::detail::register_bundle(
            paths, {.approved_root = root,
                    .display_name = model.repository + " / " + bundle.name,
                    .source_class = "vellox",
                    .source_identity = origin_plan_id + "/" + group.artifact_id + "/" +
                                       group.directory + "/" + bundle.name,
                    .expected_sha256 = std::move(expected)});
        const auto& files = registration.capsule.files;
        // The loop below pairs files[i] with paths[i], which needs equal lengths. The throw stays
        // inside recoverable and costs only this bundle.
        if (files.size() != paths.size()) {
          throw capsules::CapsuleRegistryError("Common model bundle changed while registered");
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
          if (static_cast<std::int64_t>(files[i].bytes) != members.at(paths[i].string())->bytes) {
            return;
          }
        }
        results.push_back(std::move(registration));
      });
    }
  }
  // With three GGUF members and one single-file bundle refused, 2 is compared with 3 and the model
  // is incomplete. A manifest without GGUF members is never complete.
  std::size_t registered_members = 0;
  for (const RegisteredTextCapsule& registration : results) {
    registered_members += registration.private_files.size();
  }
  const bool complete = !members.empty() && registered_members == members.size();
  return {std::move(results), complete};
}

std::map<std::string, RegisteredTextCapsule> CommonModelCapsuleDiscovery::operator()() {
  const std::lock_guard<std::mutex> hold(lock_);
  fs::path root;
  std::vector<std::string> names;
  const bool listed = recoverable([&] {
    root = capsules::detail::approved_root(root_);
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      names.push_back(entry.path().filename().string());
    }
  });
  if (!listed) {
    cache_.clear();
    return {};
  }
  // Directory order is unspecified. Sorting fixes which model wins when two yield the same capsule
  // id: the later name overwrites.
  std::sort(names.begin(), names.end());

  std::map<std::string, CacheEntry> fresh;
  std::map<std::string, RegisteredTextCapsule> result;
  for (const std::string& name : names) {
    if (!nma::matches_digest_64(name)) continue;
    recoverable([&] {
      const fs::path folder = root / name;
      // symlink_status does not follow links, so a link to a sound model folder is still left out.
      const fs::file_status status = fs::symlink_status(folder);
      if (fs::is_symlink(status) || !fs::is_directory(status)) return;
      const fs::path manifest = folder / nma::MODEL_MANIFEST;
      const fs::file_status manifest_status = fs::symlink_status(manifest);
      if (!fs::is_regular_file(manifest_status)) return;
      const std::uintmax_t size = fs::file_size(manifest);
      if (size == 0 || size > nma::MAX_MANIFEST_BYTES) return;

      // Taken before anything is read and compared again afterwards, so a manifest that changes in
      // between yields no registrations.
      const PrivateFileSnapshot first = capsules::detail::snapshot(manifest);
      std::vector<RegisteredTextCapsule> registrations;
      bool complete = false;
      const auto cached = cache_.find(name);
      // A failed revalidation does not drop the model; it only sends it to read_model within the
      // same call.
      if (cached != cache_.end() && cached->second.manifest == first && recoverable([&] {
            for (const RegisteredTextCapsule& registration : cached->second.registrations) {
              registration.revalidate();
            }
          })) {
        registrations = cached->second.registrations;
        // Only complete models enter the cache, so a hit is complete by construction.
        complete = true;
      } else {
        std::tie(registrations, complete) = read_model(root, name);
      }
      if (!(capsules::detail::snapshot(manifest) == first)) return;
      for (const RegisteredTextCapsule& registration : registrations) {
        result.insert_or_assign(registration.capsule.capsule_id, registration);
      }
      // Incomplete models are read again on the next call, giving their missing bundles another
      // chance. The move must follow the loop that copies into result.
      if (complete) fresh.emplace(name, CacheEntry{first, std::move(registrations)});
    });
  }
  cache_ = std::move(fresh);
  return result;
}

}  // namespace vellox::inference::common_models
