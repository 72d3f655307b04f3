// Listing artifacts and references, and reference changes by compare-and-set.
#include <algorithm>

#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// An absent revision passes, since catalog_ref_set uses that to mean the caller states no
// expectation. Both callers run this before taking the lock, so badly formed text is reported as
// such and not as a reference that has changed.
void check_revision_text(const std::optional<std::string>& revision) {
  if (revision && !format::is_digest(*revision)) {
    throw VelloxError("expected reference revision must be a SHA-256 digest");
  }
}

// The returned record lives inside the records argument, so the caller must keep that container
// alive and unmodified while using it. A reference whose artifact_id has no record is treated as
// damage to the catalog, not as a lookup miss.
const Json& target_record(const Records& records, const Json& reference) {
  const Json* record = records.find(reference.find("artifact_id")->as_string());
  if (record == nullptr) {
    throw IntegrityError("catalog reference " + quoted_name(reference.find("name")->as_string()) +
                         " points to a missing artifact");
  }
  return *record;
}

// Computes one of two totals over the same entries: "files" counts entries whose type is "file",
// and any other value sums the sizes. For a directory without a size and two files of 10 and 5
// bytes, the results are 2 and 15.
std::uint64_t entry_count(const Json& entries, std::string_view what) {
  std::uint64_t total = 0;
  for (const Json& entry : entries.as_array()) {
    // Refused as verification and export refuse it, rather than summarised without it.
    if (!entry.is_object())
      throw errors::FormatError("catalog artifact contains a malformed entry");
    if (what == "files") {
      const Json* type = entry.find("type");
      // The condition adds 0 or 1, so an entry whose type is missing or not a string is simply not
      // counted.
      total += type != nullptr && type->is_string() && type->as_string() == "file";
    } else if (const Json* size = entry.find("size")) {
      const std::optional<std::uint64_t> value =
          size->is_integer() ? size->to_uint64() : std::nullopt;
      // Comparing with the room left avoids a sum that would wrap around. With total at UINT64_MAX
      // - 5, a value of 5 is accepted and 6 is refused.
      if (!value || *value > UINT64_MAX - total) {
        throw errors::FormatError("catalog artifact contains a malformed entry");
      }
      total += *value;
    }
  }
  return total;
}

}  // namespace

namespace detail {

// Takes the file status, hashes the content, then takes the status again, so that digest and
// metadata describe one unchanged file. catalog_ref_delete compares the whole object with the one
// its caller supplies, so adding or dropping a member makes identities obtained earlier stop
// matching.
Json ref_file_identity(const fs::path& root, std::string_view name) {
  const fs::path path = ref_path(root, Json(name));
  const std::optional<base::FileStatus> before = base::lstat_path(path);
  if (!before) {
    base::throw_system_error(ENOENT, "no reference file", path);
  }
  // A link count other than 1 means the same inode is reachable under another name, through which
  // its content could change without this path being touched.
  if (before->is_symlink() || !before->is_regular() || before->link_count != 1) {
    throw IntegrityError("catalog reference file is unsafe");
  }
  const std::string digest = base::sha256_file(path, base::Links::Refuse, 65536);
  const std::optional<base::FileStatus> after = base::lstat_path(path);
  // The digest only belongs to this status if nothing moved during hashing. Device and inode
  // reveal a replaced file, while the change time also reveals a rewrite whose modification time
  // was set back.
  if (!after || after->device != before->device || after->inode != before->inode ||
      after->mode != before->mode || after->size != before->size ||
      after->modification_ns != before->modification_ns ||
      after->status_change_ns != before->status_change_ns) {
    throw IntegrityError("catalog reference file changed while checking identity");
  }
  // Size is compared above but not reported, because the digest already pins the content.
  return Json(JsonObject{{"device", Json(before->device)},
                         {"inode", Json(before->inode)},
                         {"mode", Json(before->mode)},
                         {"links", Json(before->link_count)},
                         {"mtime_ns", Json(before->modification_ns)},
                         {"ctime_ns", Json(before->status_change_ns)},
                         {"sha256", Json(digest)}});
}

}  // namespace detail

Json catalog_list(const fs::path& catalog) {
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  // These pointers refer into records, which therefore has to stay alive and unchanged until the
  // artifacts are built.
  std::vector<const Json*> sorted;
  for (const auto& member : records) sorted.push_back(&member.value);
  std::sort(sorted.begin(), sorted.end(), [](const Json* a, const Json* b) {
    const std::string& name_a = a->find("name")->as_string();
    const std::string& name_b = b->find("name")->as_string();
    // Names may repeat, and std::sort keeps no order among equals, so the id breaks ties and gives
    // a repeatable listing.
    if (name_a != name_b) return name_a < name_b;
    return a->find("id")->as_string() < b->find("id")->as_string();
  });
  JsonArray artifacts;
  for (const Json* record : sorted) {
    const Json& content = *record->find("content");
    const Json& relationships = *record->find("relationships");
    artifacts.push_back(
        Json(JsonObject{{"id", *record->find("id")},
                        {"name", *record->find("name")},
                        {"kind", *content.find("kind")},
                        {"files", Json(entry_count(*content.find("entries"), "files"))},
                        {"raw_bytes", Json(entry_count(*content.find("entries"), "raw_bytes"))},
                        {"base_artifact", base::member_or_null(relationships, "base_artifact")},
                        {"declared_base", base::member_or_null(relationships, "declared_base")}}));
  }
  // Taken before the vector is moved into the result, after which its size could not be relied on.
  const std::size_t count = artifacts.size();
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"artifact_count", Json(count)},
                         {"artifacts", Json(std::move(artifacts))}});
}

Json catalog_ref_list(const fs::path& catalog) {
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  const JsonObject references = detail::refs(root);
  // Called only for its exception: one reference to a missing artifact fails the whole listing
  // before any output is built.
  for (const auto& member : references) target_record(records, member.value);
  std::vector<const base::JsonMember*> sorted;
  for (const auto& member : references) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  JsonArray list;
  for (const auto* member : sorted) list.push_back(member->value);
  const std::size_t count = list.size();
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"reference_count", Json(count)},
                         {"references", Json(std::move(list))}});
}

// Throws when the name has no reference, where catalog_ref_lookup returns a result instead. The
// answer combines the stored reference members with details of the artifact, which is verified on
// each call.
Json catalog_ref_resolve(const fs::path& catalog, std::string_view name) {
  const fs::path root = catalog_root(catalog);
  detail::validate_ref_name(Json(name));
  const JsonObject references = detail::refs(root);
  const Json* reference = references.find(name);
  if (reference == nullptr) {
    throw VelloxError("catalog contains no reference " + quoted_name(name));
  }
  const Records records = detail::records(root);
  const Json& record = target_record(records, *reference);
  const Json verification = catalog_verify(root, record.find("id")->as_string());
  JsonObject result{{"catalog", Json(root.string())}};
  for (const auto& member : reference->as_object())
    result.insert_or_assign(member.key, member.value);
  // These members are assigned after the reference's own, so they win if a stored reference has a
  // member with the same key.
  result.insert_or_assign("artifact_name", *record.find("name"));
  result.insert_or_assign("kind", *record.find("content")->find("kind"));
  result.insert_or_assign("verified", *verification.find("valid"));
  return Json(std::move(result));
}

// Only an absent reference becomes found = false. An invalid name, a missing target artifact or an
// exception from verification still reaches the caller.
Json catalog_ref_lookup(const fs::path& catalog, std::string_view name) {
  const fs::path root = catalog_root(catalog);
  detail::validate_ref_name(Json(name));
  if (detail::refs(root).find(name) == nullptr) {
    return Json(
        JsonObject{{"catalog", Json(root.string())}, {"name", Json(name)}, {"found", Json(false)}});
  }
  Json result = catalog_ref_resolve(root, name);
  result["found"] = Json(true);
  return result;
}

// Without an expected revision this creates a reference or confirms one that already has the same
// target. Moving an existing reference needs its current revision, so a caller working from an old
// view cannot overwrite a newer change.
Json catalog_ref_set(const fs::path& catalog, std::string_view name, std::string_view selector,
                     const std::optional<std::string>& expected_revision) {
  const fs::path root = catalog_root(catalog);
  detail::validate_ref_name(Json(name));
  check_revision_text(expected_revision);
  // Held until return, so reading the current revision, comparing it and writing the new file form
  // one step. Otherwise two callers could both match the same revision and the later write would
  // hide the earlier.
  const detail::RefLock lock(root);
  const Records records = detail::records(root);
  const Json& target = detail::resolve_selector(root, records, selector);
  const std::string& target_id = target.find("id")->as_string();
  // Runs before anything is written, so an exception here leaves the reference as it was.
  catalog_verify(root, target_id);
  const JsonObject references = detail::refs(root);
  const Json* current = references.find(name);
  const auto result = [&](const Json& reference, bool changed) {
    JsonObject out{{"catalog", Json(root.string())}};
    for (const auto& member : reference.as_object()) out.insert_or_assign(member.key, member.value);
    out.insert_or_assign("artifact_name", *target.find("name"));
    out.insert_or_assign("changed", Json(changed));
    return Json(std::move(out));
  };
  std::int64_t generation = 1;
  Json previous;
  if (current != nullptr) {
    const std::string& revision = current->find("revision")->as_string();
    if (!expected_revision) {
      // Repeating a set with the same target succeeds with changed = false and writes nothing, so
      // the generation stays put.
      if (current->find("artifact_id")->as_string() == target_id) return result(*current, false);
      throw VelloxError("reference " + quoted_name(name) + " already exists; pass --expect " +
                        revision);
    }
    // Checked before the target is compared, so an outdated expectation fails even if the
    // reference already points to the wanted artifact.
    if (*expected_revision != revision) {
      throw VelloxError("reference " + quoted_name(name) + " changed; current revision is " +
                        revision);
    }
    if (current->find("artifact_id")->as_string() == target_id) return result(*current, false);
    // A reference at generation 3 moves to 4 and records the revision it replaces, which links
    // each change to the one before.
    generation = *current->find("generation")->to_int64() + 1;
    previous = Json(revision);
  } else if (expected_revision) {
    // The caller saw a reference that is now gone; creating it afresh would silently undo a
    // deletion.
    throw VelloxError("reference " + quoted_name(name) +
                      " does not exist; expected revision cannot match");
  }
  // The revision is computed from generation and predecessor as well as target. Setting A, then B,
  // then A again gives generations 1, 2 and 3, so the last state does not share its inputs with
  // the first.
  const Json reference(
      JsonObject{{"format", Json(std::string(CATALOG_REF_FORMAT))},
                 {"version", Json(CATALOG_REF_VERSION)},
                 {"name", Json(name)},
                 {"artifact_id", Json(target_id)},
                 {"generation", Json(generation)},
                 {"previous_revision", previous},
                 {"revision", Json(detail::ref_revision(name, target_id, generation, previous))}});
  detail::validate_ref(reference);
  const fs::path path = detail::ref_path(root, Json(name));
  // Overwriting is allowed only if a reference was found under the lock; a new name is written
  // without that permission.
  detail::write_file(path, format::canonical_json(reference), {.overwrite = current != nullptr});
  // Syncing the folder makes the directory entry durable, which syncing file content alone does
  // not ensure.
  detail::fsync_directory(path.parent_path());
  return result(reference, true);
}

// Unlike catalog_ref_set, deletion always needs the current revision. The optional file identity
// adds a stricter condition on the file itself.
Json catalog_ref_delete(const fs::path& catalog, std::string_view name,
                        std::string_view expected_revision,
                        const std::optional<Json>& expected_file_identity) {
  const fs::path root = catalog_root(catalog);
  detail::validate_ref_name(Json(name));
  check_revision_text(std::string(expected_revision));
  const detail::RefLock lock(root);
  const JsonObject references = detail::refs(root);
  const Json* current = references.find(name);
  if (current == nullptr) throw VelloxError("catalog contains no reference " + quoted_name(name));
  const std::string& revision = current->find("revision")->as_string();
  if (revision != expected_revision) {
    throw VelloxError("reference " + quoted_name(name) + " changed; current revision is " +
                      revision);
  }
  // The revision covers the stored record only. A file replaced by an identical copy keeps its
  // revision but has another inode, and is refused here.
  if (expected_file_identity && detail::ref_file_identity(root, name) != *expected_file_identity) {
    throw IntegrityError("catalog reference file identity changed before deletion");
  }
  const fs::path path = detail::ref_path(root, Json(name));
  base::remove_file(path);
  detail::fsync_directory(path.parent_path());
  // The members of current come from the references loaded earlier, so they remain readable once
  // the file is gone.
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"name", Json(name)},
                         {"artifact_id", *current->find("artifact_id")},
                         {"revision", Json(revision)},
                         {"deleted", Json(true)}});
}

}  // namespace vellox::catalog
