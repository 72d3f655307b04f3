// Publication of a staged transport: records and objects gathered by someone else below the
// catalog's ".incoming" folder, trusted in nothing, published objects first and records bases
// first, and taken out again when anything fails.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"

namespace vellox::lifecycle {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;
namespace cd = catalog::detail;

namespace {

constexpr std::string_view OUTSIDE_INCOMING =
    "incoming transport must live inside catalog/.incoming";

// The path with a leading "~" expanded and every existing link resolved.
fs::path resolved(const fs::path& path) {
  const std::optional<fs::path> expanded = base::expand_user(path);
  if (!expanded) throw VelloxError(std::string(OUTSIDE_INCOMING));
  return base::real_path(*expanded);
}

// Strictly below: the ".incoming" folder itself holds every other transport, which removing it
// on success would take along.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++a, ++b) {
    if (b->empty() && std::next(b) == outer.end()) break;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  for (; a != inner.end(); ++a) {
    if (!a->empty()) return true;
  }
  return false;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The payload of a staged object, streamed in 1 MiB pieces.
catalog::PayloadReader payload_reader(const fs::path& payload) {
  return [payload](const catalog::PayloadSink& sink) {
    const base::ReadableFile file = base::open_regular_file(payload, base::Links::Refuse);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
      const std::size_t got = base::read_some(file.fd.get(), buffer);
      if (got == 0) break;
      sink(base::ByteView(buffer.data(), got));
    }
  };
}

// True when the catalog holds the object's folder but not its payload (offloaded).
bool offloaded_in_catalog(const fs::path& root, const std::string& digest) {
  const fs::path folder = cd::object_dir(root, digest);
  return base::lstat_path(folder).has_value() && !base::lstat_path(folder / "payload").has_value();
}

// Decodes every staged object from the transport itself, delta bases found in the transport first
// and in the catalog otherwise, and returns the SHA-256 of each proven stored payload. Runs before
// any payload goes back into an offloaded catalog object, so only proven bytes ever fill one.
std::unordered_map<std::string, std::string> prove_staged_objects(
    const fs::path& root, const fs::path& transport, const std::set<std::string>& staged) {
  JsonObject chunks;
  std::vector<std::string> pending(staged.begin(), staged.end());
  while (!pending.empty()) {
    const std::string digest = std::move(pending.back());
    pending.pop_back();
    if (chunks.contains(digest)) continue;
    if (chunks.size() >= format::MAX_ENTRIES) {
      throw errors::FormatError("catalog object closure exceeds its safety limit");
    }
    Json metadata = cd::object_metadata(staged.count(digest) != 0 ? transport : root, digest);
    const Json* codec = metadata.find("codec");
    if (codec != nullptr && codec->is_string() && codec->as_string() == "delta") {
      const Json* base_digest = metadata.find("base");
      if (base_digest == nullptr || !format::is_digest(*base_digest)) {
        throw errors::FormatError("catalog delta object " + digest + " has an invalid base");
      }
      pending.push_back(base_digest->as_string());
    }
    chunks.insert_or_assign(digest, std::move(metadata));
  }
  const Json manifest = cd::manifest_for_chunks(chunks);
  const JsonObject& table = manifest.find("chunks")->as_object();
  std::unordered_map<std::string, std::string> proven;
  for (const std::string& digest : staged) {
    proven.emplace(digest, base::sha256_file_hex(cd::object_dir(transport, digest) / "payload"));
  }
  cd::CatalogChunkCache cache(root);
  cache.read_first_from(transport);
  for (const auto& member : table) cache.get(member.key, table);
  return proven;
}

// Removes what a failed publication added, newest first, and keeps any object that a record
// written meanwhile by another writer has come to need. Runs under the reference lock so no
// collection or publisher decides between the check and the removals.
void roll_back(const cd::RefLock&, const fs::path& root,
               const std::vector<fs::path>& records_written,
               const std::vector<std::string>& objects_published) {
  for (auto it = records_written.rbegin(); it != records_written.rend(); ++it) {
    try {
      base::remove_file(*it);
    } catch (...) {
      // The first failure is the one worth reporting.
    }
  }
  std::set<std::string> needed;
  bool known = true;
  try {
    needed = detail::reachable_object_ids(root, cd::records(root));
  } catch (...) {
    known = false;  // keep every object rather than guess
  }
  for (auto it = objects_published.rbegin(); it != objects_published.rend(); ++it) {
    if (!known || needed.count(*it) != 0) continue;
    try {
      base::remove_tree(cd::object_dir(root, *it));
    } catch (...) {
      // An object left behind is an orphan for a later collection.
    }
  }
}

// What proves an object unchanged since it was verified: the status of its folder, its metadata
// and its payload (none for an offloaded one).
using ObjectIdentity = std::vector<std::optional<base::FileStatus>>;

bool same_identity(const ObjectIdentity& a, const ObjectIdentity& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (!a[i]) continue;
    const base::FileStatus& x = *a[i];
    const base::FileStatus& y = *b[i];
    if (x.identity() != y.identity() || x.mode != y.mode || x.size != y.size ||
        x.modification_ns != y.modification_ns || x.status_change_ns != y.status_change_ns) {
      return false;
    }
  }
  return true;
}

ObjectIdentity object_identity(const fs::path& root, const std::string& digest) {
  const fs::path folder = cd::object_dir(root, digest);
  return {base::lstat_path(folder), base::lstat_path(folder / "metadata.json"),
          base::lstat_path(folder / "payload")};
}

// Verifies every record of the requested artifacts' closures as catalog_verify does, and returns
// the identity of every object it proved, taken before proving it.
std::map<std::string, ObjectIdentity> verify_requested(const fs::path& root,
                                                       const catalog::Records& combined,
                                                       const std::vector<std::string>& ids) {
  std::map<std::string, ObjectIdentity> identities;
  std::vector<Json> manifests;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    for (const Json& record : cd::artifact_closure(combined, id)) {
      const std::string& record_id = record.find("id")->as_string();
      if (!seen.insert(record_id).second) continue;
      manifests.push_back(cd::manifest_for_records(root, {record}, record_id));
      for (const auto& member : manifests.back().find("chunks")->as_object()) {
        const std::string digest(member.key);
        if (!identities.contains(digest)) identities.emplace(digest, object_identity(root, digest));
      }
    }
  }
  for (const Json& manifest : manifests) cd::verify_manifest_content(root, manifest);
  return identities;
}

}  // namespace

Json catalog_receive(const fs::path& catalog, const fs::path& incoming,
                     const std::vector<std::string>& artifact_ids) {
  if (artifact_ids.empty()) {
    throw VelloxError("staged transport must declare at least one artifact");
  }
  const fs::path root = catalog::catalog_root(catalog, {.create = true});
  const fs::path transport = resolved(incoming);
  const fs::path incoming_root = resolved(root / ".incoming");
  const auto transport_entry = base::lstat_path(transport);
  if (!strictly_below(transport, incoming_root) || !transport_entry ||
      !transport_entry->is_directory()) {
    throw VelloxError(std::string(OUTSIDE_INCOMING));
  }

  const std::set<std::string> staged_digests =
      is_folder(transport / "objects") ? cd::all_object_ids(transport) : std::set<std::string>{};
  const catalog::Records staged =
      is_folder(transport / "manifests") ? cd::records(transport) : catalog::Records{};
  const catalog::Records existing = cd::records(root);

  for (const auto& member : staged) {
    const Json& name = *member.value.find("name");
    for (const auto& present : existing) {
      if (present.key != member.key && *present.value.find("name") == name) {
        throw VelloxError("destination artifact name already exists: " +
                          base::quoted(name.as_string()));
      }
    }
    if (const Json* present = existing.find(member.key); present && *present != member.value) {
      throw IntegrityError("destination artifact " + std::string(member.key) +
                           " differs from incoming metadata");
    }
  }
  catalog::Records combined = existing;
  for (const auto& member : staged) combined.insert_or_assign(member.key, member.value);

  std::uint64_t published_objects = 0, reused_objects = 0;
  std::uint64_t published_records = 0, reused_records = 0;
  std::vector<std::string> published_digests;
  std::vector<fs::path> published_paths;
  std::vector<const Json*> publish_order;
  std::map<std::string, ObjectIdentity> proven_objects;
  // Until the records name them, a deleting collection would take the objects for orphans.
  std::optional<cd::PublishingIntent> intent(std::in_place, root);
  try {
    // Payloads that go back into offloaded catalog objects are proven before the first one does.
    bool refills = false;
    for (const std::string& digest : staged_digests) {
      refills = refills || offloaded_in_catalog(root, digest);
    }
    std::unordered_map<std::string, std::string> proven;
    if (refills) proven = prove_staged_objects(root, transport, staged_digests);

    for (const std::string& digest : staged_digests) intent->add(digest);
    for (const std::string& digest : staged_digests) {
      const fs::path folder = cd::object_dir(transport, digest);
      const Json metadata = cd::object_metadata(transport, digest);
      catalog::PayloadCheck check;
      if (const auto found = proven.find(digest); found != proven.end()) {
        const std::string expected = found->second;
        check = [expected, digest](const fs::path& copied) {
          if (base::sha256_file_hex(copied) != expected) {
            throw IntegrityError("catalog object " + digest + " changed during restore");
          }
        };
      }
      if (cd::publish_object(root, digest, metadata, payload_reader(folder / "payload"), check)) {
        ++published_objects;
        published_digests.push_back(digest);
      } else {
        ++reused_objects;
      }
    }

    std::unordered_set<std::string> allowed_records;
    std::unordered_set<std::string> allowed_objects;
    for (const std::string& id : artifact_ids) {
      if (!combined.contains(id)) {
        throw IntegrityError("staged transport omits requested artifact " + id);
      }
      const std::vector<Json> closure = cd::artifact_closure(combined, id);
      for (const Json& record : closure) allowed_records.insert(record.find("id")->as_string());
      const Json manifest = cd::manifest_for_records(root, closure, id);
      for (const auto& member : manifest.find("chunks")->as_object()) {
        allowed_objects.emplace(member.key);
      }
    }
    for (const auto& member : staged) {
      if (allowed_records.count(std::string(member.key)) == 0) {
        throw IntegrityError("staged transport contains manifests outside its closure");
      }
    }
    for (const std::string& digest : staged_digests) {
      if (allowed_objects.count(digest) == 0) {
        throw IntegrityError("staged transport contains objects outside its closure");
      }
    }

    if (!staged_digests.empty()) {
      const Json manifest = cd::manifest_for_chunks(cd::object_closure(root, staged_digests));
      cd::CatalogChunkCache cache(root);
      for (const auto& member : manifest.find("chunks")->as_object()) {
        cache.get(member.key, manifest.find("chunks")->as_object());
      }
    }

    std::unordered_set<std::string> ordered_ids;
    for (const auto& member : staged) {
      for (const Json& record : cd::artifact_closure(combined, member.key)) {
        const std::string& id = record.find("id")->as_string();
        if (const Json* mine = staged.find(id); mine && ordered_ids.insert(id).second) {
          publish_order.push_back(mine);
        }
      }
      cd::verify_manifest_content(root, cd::manifest_for_records(root, {member.value}, member.key));
    }
    // The requested artifacts are proven here, outside the reference lock that every publisher
    // and collection of the catalog waits for; under it, only their objects' identity is checked.
    proven_objects = verify_requested(root, combined, artifact_ids);
  } catch (...) {
    if (!published_digests.empty()) {
      const cd::RefLock lock(root);
      roll_back(lock, root, {}, published_digests);
    }
    throw;
  }

  {
    // Checking what was proven, writing the records and any rollback share one hold of the lock:
    // a reference can only be set once the publication stands, never to a rolled-back record.
    const cd::RefLock lock(root);
    try {
      for (const auto& [digest, identity] : proven_objects) {
        if (!same_identity(identity, object_identity(root, digest))) {
          throw IntegrityError("catalog object " + digest + " changed while it was verified");
        }
      }
      for (const Json* record : publish_order) {
        const fs::path path = cd::record_path(root, record->find("id")->as_string());
        if (base::lstat_path(path)) {
          ++reused_records;
          continue;
        }
        if (!cd::write_record_locked(lock, root, *record)) {
          throw VelloxError("output already exists: " + path.string());
        }
        published_paths.push_back(path);
        ++published_records;
      }
      // What verification of the catalog checks beyond the proven content: cheap, and under the
      // lock so that no reference changes meanwhile.
      cd::check_references(cd::refs(root), cd::records(root));
    } catch (...) {
      roll_back(lock, root, published_paths, published_digests);
      throw;
    }
  }

  intent.reset();  // the records now name every object
  base::remove_tree(transport);
  return Json(
      JsonObject{{"catalog", Json(root.string())},
                 {"published_objects", Json(published_objects)},
                 {"reused_objects", Json(reused_objects)},
                 {"published_manifests", Json(published_records)},
                 {"reused_manifests", Json(reused_records)},
                 {"verified_artifacts", Json(static_cast<std::uint64_t>(artifact_ids.size()))},
                 {"staging_removed", Json(true)}});
}

}  // namespace vellox::lifecycle
