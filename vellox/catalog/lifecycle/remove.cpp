// Removal of artifacts: their record files leave "manifests" through a quarantine folder, the
// dependents before their bases; their objects stay for a later collection.
#include <algorithm>
#include <map>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"

namespace vellox::lifecycle {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;
namespace fs = std::filesystem;
namespace cd = catalog::detail;

namespace {

// The result points into the record, so it is valid only while that record lives. Null marks the
// end of a chain: an artifact whose base is missing or is not a string. The record must have a
// "relationships" member, as the lookup goes straight through it.
const Json* base_of(const Json& record) {
  const Json* base_artifact = record.find("relationships")->find("base_artifact");
  return base_artifact != nullptr && base_artifact->is_string() ? base_artifact : nullptr;
}

// The target with, under `cascade`, every artifact whose base chain leads into the set; each
// admitted dependent is verified once. The value is the distance from the target.
std::map<std::string, std::size_t> removal_set(const fs::path& root,
                                               const catalog::Records& records, const Json& target,
                                               bool cascade, std::set<std::string>& verified) {
  // Passes over the records repeat until one admits nothing, because a dependent may be listed
  // before its base. With a <- b <- c listed as c, b, a, the first pass skips c and admits b at 1,
  // the second admits c at 2, and the third ends the loop.
  std::map<std::string, std::size_t> set{{target.find("id")->as_string(), 0}};
  for (bool added = true; added;) {
    added = false;
    for (const auto& member : records) {
      const Json* base_artifact = base_of(member.value);
      // Skipping members of the set admits each artifact at most once, which also ends the loop if
      // base chains were ever circular.
      if (base_artifact == nullptr || set.count(std::string(member.key)) != 0) continue;
      const auto base_entry = set.find(base_artifact->as_string());
      if (base_entry == set.end()) continue;
      // The first direct dependent is enough to refuse, so without `cascade` a returned set holds
      // the target alone.
      if (!cascade) {
        throw VelloxError("artifact " + base::quoted(member.value.find("name")->as_string()) +
                          " depends on " + base::quoted(target.find("name")->as_string()) +
                          "; use cascade");
      }
      // `verified` belongs to the caller and outlives this call, so a second scan verifies only
      // dependents that the first did not meet.
      if (verified.emplace(member.key).second) {
        detail::verify_for_lifecycle(root, records, member.key);
      }
      set.emplace(member.key, base_entry->second + 1);
      added = true;
    }
  }
  return set;
}

// Names of the references that point at any member of the set, dependents included, sorted so that
// the error text and the report do not vary with listing order.
std::vector<std::string> blocking(const fs::path& root,
                                  const std::map<std::string, std::size_t>& set) {
  std::vector<std::string> names;
  for (const auto& member : cd::refs(root)) {
    if (set.count(member.value.find("artifact_id")->as_string()) != 0)
      names.emplace_back(member.key);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Dependents before their bases (deepest first), so that a stop between two moves never leaves a
// record whose base has gone; equal depths in ascending id order.
std::vector<std::string> move_order(const std::map<std::string, std::size_t>& set) {
  // The map yields ids in ascending order and the stable sort keeps that order within a depth.
  // Depths a 0, b 1, c 2 give c, b, a.
  std::vector<std::string> ids;
  for (const auto& member : set) ids.push_back(member.first);
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    return set.at(a) > set.at(b);
  });
  return ids;
}

std::uint64_t move_records(const fs::path& root, const std::vector<std::string>& ids) {
  std::vector<std::pair<fs::path, std::string>> moves;
  moves.reserve(ids.size());
  for (const std::string& id : ids) {
    const fs::path source = cd::record_path(root, id);
    moves.emplace_back(source, source.filename().string());
  }
  // The moves are handed over in the order of `ids`, and the number returned becomes
  // "removed_artifacts" in the report.
  return detail::move_through_quarantine(root, ".vellox-remove-", moves);
}

JsonArray as_texts(const std::vector<std::string>& names) {
  JsonArray out;
  for (const std::string& name : names) out.emplace_back(name);
  return out;
}

}  // namespace

Json catalog_remove(const fs::path& catalog, std::string_view selector, bool cascade,
                    bool delete_records) {
  const fs::path root = catalog::catalog_root(catalog);
  catalog::Records records = cd::records(root);
  // Held as a value of its own, since `records` is replaced below while the target is still
  // needed.
  const Json target = cd::resolve_selector(root, records, selector);
  const std::string target_id = target.find("id")->as_string();
  detail::verify_for_lifecycle(root, records, target_id);
  std::set<std::string> verified;
  std::map<std::string, std::size_t> set = removal_set(root, records, target, cascade, verified);

  // Empty in a dry run. Declared out here so that a deletion holds the lock until its moves are
  // done; an exception on the way destroys it too.
  std::optional<cd::RefLock> lock;
  std::vector<std::string> blocking_references;
  std::uint64_t removed = 0;
  if (delete_records) {
    // Dependents, references and moves are decided under the lock every publisher takes for its
    // record, so no artifact can come to build on a record that is leaving.
    lock.emplace(root);
    // The first reading was made without the lock and may be stale: the target may have gone, or
    // dependents may have been added since.
    records = cd::records(root);
    if (!records.contains(target_id)) {
      throw VelloxError("catalog contains no artifact matching " + base::quoted(selector));
    }
    set = removal_set(root, records, target, cascade, verified);
    blocking_references = blocking(root, set);
    if (!blocking_references.empty()) {
      std::string names;
      for (const std::string& name : blocking_references) {
        names += (names.empty() ? "" : ", ") + base::quoted(name);
      }
      throw VelloxError("cannot remove artifacts referenced by: " + names);
    }
  } else {
    blocking_references = blocking(root, set);
  }

  // The survivors decide what is still needed, so an object shared with one of them is not counted
  // as collectable.
  catalog::Records remaining;
  for (const auto& member : records) {
    if (set.count(std::string(member.key)) == 0)
      remaining.insert_or_assign(member.key, member.value);
  }
  const std::set<std::string> reachable = detail::reachable_object_ids(root, remaining);
  std::uint64_t collectable = 0, reclaimable = 0;
  for (const std::string& digest : cd::all_object_ids(root)) {
    if (reachable.count(digest) != 0) continue;
    // Objects that no record needed even before this removal are counted as well.
    ++collectable;
    reclaimable += detail::path_bytes(cd::object_dir(root, digest));
  }
  // Moving comes last, so a failure while counting leaves every record in place.
  if (delete_records) removed = move_records(root, move_order(set));
  lock.reset();

  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"dry_run", Json(!delete_records)},
                         {"artifact_id", Json(target_id)},
                         {"name", *target.find("name")},
                         {"cascade", Json(cascade)},
                         {"affected_artifacts", Json(static_cast<std::uint64_t>(set.size()))},
                         {"removed_artifacts", Json(removed)},
                         {"blocking_references", Json(as_texts(blocking_references))},
                         {"collectable_objects", Json(collectable)},
                         {"reclaimable_bytes", Json(reclaimable)}});
}

}  // namespace vellox::lifecycle
