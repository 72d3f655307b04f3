// The family graph of catalog records, the offload candidates of a family and the read-only
// offload states and status totals built on it.
#include <algorithm>
#include <tuple>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace vellox::smart_offload_catalog {

using base::Json;
using base::JsonObject;
using catalog::Records;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace detail {

namespace {

// Gives a pointer into the record, so it is valid only as long as the record is. Absent
// relationships, relationships that are no object, an absent base and a null base all come back as
// null, which family_root reads as "this is a root". A base of another type is returned as it is,
// and family_root refuses it.
const Json* base_artifact(const Json& record) {
  const Json* relationships = record.find("relationships");
  if (relationships == nullptr || !relationships->is_object()) return nullptr;
  const Json* base = relationships->find("base_artifact");
  return base == nullptr || base->is_null() ? nullptr : base;
}

}  // namespace

// Follows base links upward until a record has no base. With b built on c and c built on a, a call
// for b visits b, c, a and returns a; a call for a returns a at once.
std::string family_root(const Records& records, std::string_view artifact_id) {
  std::set<std::string> visited;
  std::string current(artifact_id);
  while (true) {
    // The start counts as visited too, so a record that names itself as its base fails on the
    // second round instead of looping forever.
    if (!visited.insert(current).second) {
      throw IntegrityError("catalog family graph contains a cycle");
    }
    // A link to an id that the table does not hold ends here, and so does a starting id that is
    // not in the table.
    const Json* record = records.find(current);
    if (record == nullptr) throw IntegrityError("catalog family dependency is unavailable");
    const Json* base = base_artifact(*record);
    if (base == nullptr) return current;
    if (!base->is_string()) throw IntegrityError("catalog family dependency is unavailable");
    current = base->as_string();
  }
}

// Finds the family by computing the root of every record in the table and keeping those that share
// the root of the requested one. A cycle or a missing base in an unrelated family therefore makes
// this call throw as well. The result holds copies, sorted with the root first.
std::vector<Json> family_records(const Records& records, std::string_view artifact_id) {
  const std::string family = family_root(records, artifact_id);
  std::vector<Json> result;
  for (const auto& member : records) {
    if (family_root(records, member.key) == family) result.push_back(member.value);
  }
  // The first part of the tuple is false for the root alone, and false sorts before true, so the
  // root leads whatever its name is. The others go by name, and the id settles equal names so that
  // the order does not depend on the table. select_candidates relies on this order when it picks a
  // source.
  const auto key = [&](const Json& record) {
    const std::string& id = record.find("id")->as_string();
    return std::make_tuple(id != family, std::string(base::text_member_or(record, "name")), id);
  };
  std::sort(result.begin(), result.end(),
            [&](const Json& a, const Json& b) { return key(a) < key(b); });
  return result;
}

// Collects the chunk digests named by the record's entries and widens them through object_closure.
// That step brings in objects that no entry names, such as the base a delta chunk is stored over.
// A record without content or entries starts from an empty set.
std::set<std::string> record_object_closure(const fs::path& root, const Json& record) {
  std::set<std::string> direct;
  const Json* content = record.find("content");
  const Json* entries = content == nullptr ? nullptr : content->find("entries");
  if (entries != nullptr && entries->is_array()) {
    for (const Json& entry : entries->as_array()) {
      const Json* chunks = entry.is_object() ? entry.find("chunks") : nullptr;
      if (chunks == nullptr || !chunks->is_array()) continue;
      for (const Json& digest : chunks->as_array()) direct.insert(digest.as_string());
    }
  }
  std::set<std::string> result;
  for (const auto& member : catalog::detail::object_closure(root, direct)) {
    result.emplace(member.key);
  }
  return result;
}

// Chooses the objects of the target's family that one kind of recovery may take. It gathers the
// members and the users of each object, assigns every object a source member, then drops objects
// used outside the family and, for protected storage, objects that a Hub member holds. Throws when
// nothing is left.
CandidateSelection select_candidates(const fs::path& root, const Records& records,
                                     const Json& target, RecoverySource source) {
  CandidateSelection selection;
  selection.selected = family_records(records, target.find("id")->as_string());
  for (const Json& record : selection.selected) {
    selection.selected_ids.insert(record.find("id")->as_string());
  }
  // Goes over the whole catalog and not just the family, because an object is exclusive only if no
  // record outside the family uses it. The users are noted before the closure is moved into
  // record_objects.
  for (const auto& member : records) {
    std::set<std::string> closure = record_object_closure(root, member.value);
    for (const std::string& digest : closure) selection.object_users[digest].emplace(member.key);
    selection.record_objects.emplace(std::string(member.key), std::move(closure));
  }
  // Members that may stand as a source, in the order whose first holder of an object wins.
  std::vector<const Json*> sources;
  std::set<std::string> hub_objects;
  for (const Json& record : selection.selected) {
    // Hub objects are collected for every source kind, but are consulted only when protected
    // storage is asked for.
    const bool hub = huggingface_recovery_provenance(record).has_value();
    if (hub) {
      const auto& closure = selection.record_objects.at(record.find("id")->as_string());
      hub_objects.insert(closure.begin(), closure.end());
    }
    if (source != RecoverySource::huggingface || hub) sources.push_back(&record);
  }
  if (source == RecoverySource::huggingface) {
    // For the Hub, the lowest id wins a shared object instead of the root-first order. The
    // pointers refer to elements of selection.selected, which is not changed after this.
    std::sort(sources.begin(), sources.end(), [](const Json* a, const Json* b) {
      return a->find("id")->as_string() < b->find("id")->as_string();
    });
  }
  for (const Json* record : sources) {
    const std::string& id = record->find("id")->as_string();
    for (const std::string& digest : selection.record_objects.at(id)) {
      // emplace leaves an existing entry alone, so the first source in the list keeps an object
      // that several members hold.
      selection.source_of.emplace(digest, id);
    }
  }
  for (auto it = selection.source_of.begin(); it != selection.source_of.end();) {
    // The lookup always finds an entry: every digest here came from record_objects, and the loop
    // that filled it listed the same digests in object_users.
    const auto& users = selection.object_users.at(it->first);
    const bool exclusive = std::all_of(users.begin(), users.end(), [&](const std::string& user) {
      return selection.selected_ids.contains(user);
    });
    const bool excluded =
        source == RecoverySource::protected_storage && hub_objects.contains(it->first);
    if (!exclusive || excluded) {
      // erase returns the next position, which keeps the loop valid while entries go. What stays
      // in source_of is exactly what is listed in candidates, in the same order.
      it = selection.source_of.erase(it);
    } else {
      selection.candidates.push_back(it->first);
      ++it;
    }
  }
  if (selection.candidates.empty()) {
    switch (source) {
      case RecoverySource::k2k:
        throw VelloxError("the selected family has no K2K-exclusive payload");
      case RecoverySource::protected_storage:
        throw VelloxError("the selected family has no payload requiring protected storage");
      case RecoverySource::huggingface:
        throw VelloxError(
            "the selected family has no payload eligible for public Hugging Face "
            "offload");
    }
  }
  return selection;
}

}  // namespace detail

namespace {

// The objects of the family of `target`, each once.
std::set<std::string> family_objects(const fs::path& root, const Records& records,
                                     const Json& target) {
  std::set<std::string> objects;
  for (const Json& record : detail::family_records(records, target.find("id")->as_string())) {
    const auto closure = detail::record_object_closure(root, record);
    objects.insert(closure.begin(), closure.end());
  }
  return objects;
}

// Looks at the path itself without following links, so a symlink to a regular file counts as no
// payload, just as a missing file or a directory does.
bool payload_is_regular(const fs::path& directory) {
  const auto entry = base::lstat_path(directory / "payload");
  return entry && !entry->is_symlink() && entry->is_regular();
}

// A K2K offload moves the payload aside under a name with this prefix before it finishes. One such
// name is enough; the rest of the name is not looked at.
bool retirement_pending(const fs::path& directory) {
  constexpr std::string_view PREFIX = ".payload.k2k-retiring-";
  for (const std::string& name : base::list_directory(directory)) {
    if (name.starts_with(PREFIX)) return true;
  }
  return false;
}

// Needs metadata with an integral stored_size, since both the lookup and the conversion are
// dereferenced directly.
std::int64_t stored_size(const Json& metadata) { return *metadata.find("stored_size")->to_int64(); }

// The builtin reports overflow through its return value, so a total past the 64-bit range throws
// instead of wrapping to a negative number.
std::int64_t checked_add(std::int64_t total, std::int64_t value) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(total, value, &sum)) {
    throw VelloxError("catalog family byte total is out of range");
  }
  return sum;
}

// Hashes the canonical spelling, so two files that differ only in whitespace give the same digest.
std::string canonical_sha256(const Json& document) {
  const std::string text = format::canonical_json(document);
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Reports on each object of the selected families once, under the reference lock. family_ids holds
// the ids of the selected records, not of the family roots, so an object shared by two selected
// families lists both. No selectors give an empty object.
Json catalog_offload_object_states(const fs::path& catalog,
                                   const std::vector<std::string>& family_ids) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::detail::RefLock lock(root);
  const Records records = catalog::detail::records(root);
  const std::set<std::string> selectors(family_ids.begin(), family_ids.end());
  std::map<std::string, std::set<std::string>> families_of;
  for (const std::string& selector : selectors) {
    const Json& target = catalog::detail::resolve_selector(root, records, selector);
    const std::string& id = target.find("id")->as_string();
    for (const std::string& digest : family_objects(root, records, target)) {
      families_of[digest].insert(id);
    }
  }
  JsonObject states;
  for (const auto& [digest, families] : families_of) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const fs::path directory = catalog::detail::object_dir(root, digest);
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    // Both values stay null when the object has no receipt.
    Json receipt_sha256;
    Json source;
    // Tests for the link itself, so a dangling receipt link still counts as a receipt and the read
    // that follows fails on it. catalog_smart_offload_status follows the link instead.
    if (base::lstat_path(receipt_path)) {
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      receipt_sha256 = Json(canonical_sha256(receipt));
      source = *receipt.find("source");
    }
    base::JsonArray ids;
    for (const std::string& id : families) ids.emplace_back(id);
    states.insert_or_assign(
        digest, Json(JsonObject{{"family_ids", Json(std::move(ids))},
                                {"metadata_sha256", Json(canonical_sha256(metadata))},
                                {"stored_bytes", Json(stored_size(metadata))},
                                {"payload_present", Json(payload_is_regular(directory))},
                                {"retirement_pending", Json(retirement_pending(directory))},
                                {"receipt_sha256", std::move(receipt_sha256)},
                                {"source", std::move(source)}}));
  }
  return Json(std::move(states));
}

// Adds up stored sizes in two independent ways: by where the payload is, and by what the receipt
// says. A payload that still lies beside its receipt counts in both present and offloaded bytes,
// so these two may overlap, while local and offloaded bytes never do.
Json catalog_smart_offload_status(const fs::path& catalog, std::string_view selector) {
  const fs::path root = catalog::catalog_root(catalog);
  const Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::set<std::string> objects = family_objects(root, records, target);
  std::int64_t local = 0, present = 0, retired = 0, hub = 0, custody = 0, k2k = 0;
  for (const std::string& digest : objects) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const std::int64_t size = stored_size(metadata);
    const fs::path directory = catalog::detail::object_dir(root, digest);
    // An object whose payload is moved aside but not yet gone counts as neither present nor
    // retired.
    if (payload_is_regular(directory)) {
      present = checked_add(present, size);
    } else if (!retirement_pending(directory)) {
      retired = checked_add(retired, size);
    }
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    if (fs::exists(fs::status(receipt_path))) {
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      const std::string& source = receipt.find("source")->as_string();
      // The reference picks which total grows. A source that is neither the Hub's nor protected
      // storage's is booked as K2K.
      std::int64_t& counter = source == OFFLOAD_SOURCE             ? hub
                              : source == PROTECTED_STORAGE_SOURCE ? custody
                                                                   : k2k;
      counter = checked_add(counter, size);
    } else if (payload_is_regular(directory)) {
      local = checked_add(local, size);
    } else {
      throw IntegrityError("catalog object " + digest + " has no payload or offload receipt");
    }
  }
  return Json(JsonObject{{"format", Json("vellox-smart-offload-family-status")},
                         {"version", Json(1)},
                         {"artifact_id", *target.find("id")},
                         {"objects", Json(static_cast<std::int64_t>(objects.size()))},
                         {"local_bytes", Json(local)},
                         {"present_payload_bytes", Json(present)},
                         {"retired_payload_bytes", Json(retired)},
                         {"offloaded_bytes", Json(checked_add(checked_add(hub, custody), k2k))},
                         {"sources", Json(JsonObject{{"huggingface_bytes", Json(hub)},
                                                     {"protected_storage_bytes", Json(custody)},
                                                     {"k2k_bytes", Json(k2k)}})}});
}

// Sorts objects by the payload alone: one that is present is local even if it has a receipt.
Json catalog_huggingface_offload_status(const fs::path& catalog, std::string_view selector) {
  const fs::path root = catalog::catalog_root(catalog);
  const Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::set<std::string> objects = family_objects(root, records, target);
  std::int64_t local = 0, offloaded = 0;
  for (const std::string& digest : objects) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const std::int64_t size = stored_size(metadata);
    if (payload_is_regular(catalog::detail::object_dir(root, digest))) {
      local = checked_add(local, size);
    } else {
      // The result is not used; the call makes an invalid receipt stop the count.
      read_catalog_offload_receipt(root, digest, metadata);
      offloaded = checked_add(offloaded, size);
    }
  }
  // "huggingface" needs every payload gone and some bytes offloaded. One local byte, or a family
  // without any bytes, gives "device".
  return Json(JsonObject{{"format", Json("vellox-huggingface-offload-status")},
                         {"version", Json(1)},
                         {"artifact_id", *target.find("id")},
                         {"objects", Json(static_cast<std::int64_t>(objects.size()))},
                         {"local_bytes", Json(local)},
                         {"offloaded_bytes", Json(offloaded)},
                         {"actual", Json(local == 0 && offloaded > 0 ? "huggingface" : "device")}});
}

}  // namespace vellox::smart_offload_catalog
