// Garbage collection: the objects no artifact record needs, reported, moved through a quarantine
// folder and destroyed, or (scoped) destroyed in place while each still matches its witness.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::lifecycle {

using base::Json;
using base::JsonObject;
using errors::VelloxError;
namespace fs = std::filesystem;
namespace cd = catalog::detail;

namespace detail {

std::set<std::string> reachable_object_ids(const fs::path& root, const catalog::Records& records) {
  std::set<std::string> roots;
  for (const auto& member : records) {
    const Json* content = member.value.find("content");
    const Json* entries = content != nullptr ? content->find("entries") : nullptr;
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : entries->as_array()) {
      const Json* chunks = entry.is_object() ? entry.find("chunks") : nullptr;
      if (chunks == nullptr || !chunks->is_array()) continue;
      for (const Json& digest : chunks->as_array()) {
        if (digest.is_string()) roots.insert(digest.as_string());
      }
    }
  }
  std::set<std::string> result;
  for (const auto& member : cd::object_closure(root, roots)) result.emplace(member.key);
  return result;
}

void verify_for_lifecycle(const fs::path& root, const catalog::Records& records,
                          std::string_view artifact_id) {
  const std::vector<Json> closure = cd::artifact_closure(records, artifact_id);
  // Reads every object's metadata; an object without payload passes only with a valid receipt.
  const Json manifest = cd::manifest_for_records(root, closure, artifact_id);
  for (const auto& member : manifest.find("chunks")->as_object()) {
    if (!base::lstat_path(cd::object_dir(root, member.key) / "payload")) return;
  }
  catalog::catalog_verify(root, std::string(artifact_id));
}

fs::path make_quarantine(const fs::path& root, std::string_view prefix) {
  for (;;) {
    const fs::path path = root / (std::string(prefix) + base::random_hex(16));
    try {
      base::make_directory(path, base::PRIVATE_DIRECTORY_MODE);
      return path;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists) throw;
    }
  }
}

void remove_quietly(const fs::path& path) noexcept {
  try {
    base::remove_tree(path);
  } catch (...) {
    // What cannot be removed stays hidden in the catalog root; no operation reads it.
  }
}

std::uint64_t move_through_quarantine(const fs::path& root, std::string_view prefix,
                                      const std::vector<std::pair<fs::path, std::string>>& moves) {
  const fs::path quarantine = make_quarantine(root, prefix);
  std::vector<std::pair<fs::path, fs::path>> moved;
  try {
    for (const auto& [source, name] : moves) {
      const fs::path target = quarantine / name;
      try {
        base::rename_path(source, target);
      } catch (const std::system_error&) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
          try {
            if (base::lstat_path(it->second) && !base::lstat_path(it->first)) {
              base::make_directories(it->first.parent_path());
              base::rename_path(it->second, it->first);
            }
          } catch (...) {
            // The first failure is the one worth reporting; what stays is destroyed with the
            // quarantine, and it was on its way out.
          }
        }
        throw;
      }
      moved.emplace_back(source, target);
    }
  } catch (...) {
    remove_quietly(quarantine);
    throw;
  }
  remove_quietly(quarantine);
  return moved.size();
}

}  // namespace detail

namespace {

bool valid_witnesses(const Json& witnesses) {
  if (!witnesses.is_object()) return false;
  for (const auto& member : witnesses.as_object()) {
    if (!format::is_digest(member.key) || !member.value.is_object()) return false;
  }
  return true;
}

struct Scan {
  std::size_t artifacts = 0;
  std::size_t reachable = 0;
  std::vector<std::string> orphans;  // ascending
};

Scan scan(const fs::path& root, const catalog::Records& records,
          const std::optional<Json>& witnesses, bool sweep) {
  Scan result;
  result.artifacts = records.size();
  const std::set<std::string> reachable = detail::reachable_object_ids(root, records);
  result.reachable = reachable.size();
  const std::set<std::string> stored = cd::all_object_ids(root);
  // Read after the listing: an add registers an object before publishing it, so every listed
  // object of a publication still in flight is named here, and its record is yet to come.
  const std::set<std::string> publishing = cd::publishing_object_ids(root, sweep);
  for (const std::string& digest : stored) {
    if (reachable.count(digest) == 0 && publishing.count(digest) == 0) {
      result.orphans.push_back(digest);
    }
  }
  if (witnesses) {
    if (!valid_witnesses(*witnesses)) {
      throw VelloxError("scoped catalog cleanup identity is malformed");
    }
    std::erase_if(result.orphans,
                  [&](const std::string& digest) { return witnesses->find(digest) == nullptr; });
  }
  return result;
}

// Delta objects before their bases, ties in ascending digest order: a stop between two removals
// then never leaves a stored delta object whose base has gone, which verification of the whole
// catalog would refuse. A folder whose metadata no longer reads (a remnant) has no base here.
std::vector<std::string> removal_order(const fs::path& root, std::vector<std::string> orphans) {
  const std::set<std::string> candidates(orphans.begin(), orphans.end());
  std::unordered_map<std::string, std::string> base_of;
  for (const std::string& digest : orphans) {
    try {
      const Json metadata = cd::read_json(cd::object_dir(root, digest) / "metadata.json",
                                          catalog::MAX_METADATA_BYTES);
      const Json* codec = metadata.find("codec");
      const Json* base_digest = metadata.find("base");
      if (codec != nullptr && codec->is_string() && codec->as_string() == "delta" &&
          base_digest != nullptr && base_digest->is_string() &&
          candidates.count(base_digest->as_string()) != 0) {
        base_of.emplace(digest, base_digest->as_string());
      }
    } catch (const std::exception&) {
      // Unreadable metadata: removed like a plain object.
    }
  }
  std::unordered_map<std::string, std::size_t> depth;
  for (const std::string& digest : orphans) {
    std::size_t hops = 0;
    for (auto it = base_of.find(digest); it != base_of.end() && hops <= orphans.size();
         it = base_of.find(it->second)) {
      ++hops;
    }
    depth[digest] = hops;
  }
  std::stable_sort(orphans.begin(), orphans.end(),
                   [&](const std::string& a, const std::string& b) { return depth[a] > depth[b]; });
  return orphans;
}

// Moves every orphan into the quarantine folder and destroys it; a failed move puts back what
// was moved before it.
std::uint64_t delete_unscoped(const fs::path& root, const std::vector<std::string>& orphans) {
  std::vector<std::pair<fs::path, std::string>> moves;
  moves.reserve(orphans.size());
  for (const std::string& digest : orphans)
    moves.emplace_back(cd::object_dir(root, digest), digest);
  const std::uint64_t moved = detail::move_through_quarantine(root, ".vellox-gc-", moves);
  const fs::path objects = root / "objects";
  for (const std::string& name : base::list_directory(objects)) {
    const fs::path prefix = objects / name;
    // A publisher may be filling a prefix folder (or have emptied it) while this sweep runs: a
    // folder that is not empty by the time it is removed simply stays.
    try {
      const auto entry = base::lstat_path(prefix);
      if (entry && entry->is_directory() && base::list_directory(prefix).empty()) {
        base::remove_empty_directory(prefix);
      }
    } catch (const std::system_error& error) {
      const int code = error.code().value();
      if (code != ENOTEMPTY && code != EEXIST && code != ENOENT) throw;
    }
  }
  return moved;
}

std::uint64_t delete_scoped(const fs::path& root, const std::vector<std::string>& orphans,
                            const Json& witnesses) {
  std::uint64_t deleted = 0;
  for (const std::string& digest : orphans) {
    if (detail::reachable_object_ids(root, cd::records(root)).count(digest) != 0) continue;
    const fs::path source = cd::object_dir(root, digest);
    mlx_runtime::verify_directory_remnant(source, *witnesses.find(digest));
    // Out of the listing by one rename first: a stop halfway through the removal then leaves a
    // hidden leftover, not a half-removed object that verification of the catalog would refuse.
    base::remove_renamed_out(source, base::temporary_name(source.parent_path(), digest, ""));
    ++deleted;
  }
  return deleted;
}

}  // namespace

Json catalog_gc(const fs::path& catalog, bool delete_objects,
                const std::optional<Json>& object_witnesses) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::Records records = cd::records(root);
  for (const auto& member : records) detail::verify_for_lifecycle(root, records, member.key);

  std::optional<cd::RefLock> lock;
  Scan found = scan(root, records, object_witnesses, false);
  if (delete_objects && !found.orphans.empty()) {
    // The scan and the deletion share one hold of the lock: a publisher writes its record only
    // under it, after checking that every object the record names is still there.
    lock.emplace(root);
    found = scan(root, cd::records(root), object_witnesses, true);
  }
  std::uint64_t reclaimable = 0;
  for (const std::string& digest : found.orphans) {
    reclaimable += detail::path_bytes(cd::object_dir(root, digest));
  }
  std::uint64_t deleted = 0;
  if (delete_objects && !found.orphans.empty()) {
    const std::vector<std::string> order = removal_order(root, found.orphans);
    deleted = object_witnesses ? delete_scoped(root, order, *object_witnesses)
                               : delete_unscoped(root, order);
  }
  lock.reset();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"dry_run", Json(!delete_objects)},
                         {"artifacts", Json(static_cast<std::uint64_t>(found.artifacts))},
                         {"reachable_objects", Json(static_cast<std::uint64_t>(found.reachable))},
                         {"orphan_objects", Json(static_cast<std::uint64_t>(found.orphans.size()))},
                         {"reclaimable_bytes", Json(reclaimable)},
                         {"deleted_objects", Json(deleted)},
                         {"seconds", Json(seconds)}});
}

}  // namespace vellox::lifecycle
