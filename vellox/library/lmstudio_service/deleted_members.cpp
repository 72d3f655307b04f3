/*
 * Remembers which member labels were deleted from each archive, in one JSON registry in the family
 * folder. A record is keyed by the archive's file name and tied to its size and modification time,
 * so once the archive changes, its old labels no longer count. Each change reads and validates the
 * whole registry, edits one record and replaces the file by a rename. Nothing is locked between
 * the read and the rename, so calls that change the same registry must not overlap.
 */
#include <fcntl.h>

#include <exception>
#include <string>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/lmstudio_service/internal.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

namespace vellox::lmstudio_service {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::VelloxError;

// The registry is the service's own small file; anything near this size is not one.
constexpr std::uint64_t MAX_REGISTRY_BYTES = 64u << 20;

fs::path registry_path(const fs::path& family_root) {
  return family_root / std::string(DELETED_MEMBERS_REGISTRY);
}

Json empty_registry() {
  return JsonObject{{"format", Json(DELETED_MEMBERS_FORMAT)},
                    {"version", Json(DELETED_MEMBERS_VERSION)},
                    {"archives", Json::object()}};
}

// Takes a lookup result directly, so a missing key fails like a wrong type. A number that does not
// convert becomes -1 and is refused too.
bool non_negative_integer(const Json* value) {
  return value != nullptr && value->is_integer() && !value->is_big_integer() &&
         value->to_int64().value_or(-1) >= 0;
}

// The key has to be a bare file name, as the lookups use only the last part of an archive's path.
bool valid_record(const std::string& key, const Json& record) {
  if (key.empty() || key == "." || key.find('/') != std::string::npos) return false;
  // Three members, together with the three lookups below, means exactly these keys and no others.
  if (!record.is_object() || record.size() != 3) return false;
  const Json* labels = record.find("labels");
  if (labels == nullptr || !labels->is_array()) return false;
  if (!non_negative_integer(record.find("mtime_ns")) ||
      !non_negative_integer(record.find("size"))) {
    return false;
  }
  std::set<std::string> seen;
  for (const Json& label : labels->as_array()) {
    if (!label.is_string() || !is_safe_name(label.as_string())) return false;
    // insert() reports false for a label already seen, so a repeated label makes the record
    // invalid.
    if (!seen.insert(label.as_string()).second) return false;
  }
  return true;
}

// Relies on a record that passed valid_record(); at() and as_string() are used without further
// checks.
std::set<std::string> labels_of(const Json& record) {
  std::set<std::string> labels;
  for (const Json& label : record.at("labels").as_array()) labels.insert(label.as_string());
  return labels;
}

// Both values must match. An archive rewritten at the same size still differs by its time, and the
// other way round.
bool identity_matches(const Json& record, const detail::ArchiveIdentity& identity) {
  return record.at("size").to_int64() == static_cast<std::int64_t>(identity.size) &&
         record.at("mtime_ns").to_int64() == identity.mtime_ns;
}

}  // namespace

namespace detail {

// Looks at the path itself without following a link. A missing archive is a system error with
// ENOENT, while a link or a folder is reported as unsafe.
ArchiveIdentity archive_identity(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) base::throw_system_error(ENOENT, "cannot examine", path);
  if (status->is_symlink() || !status->is_regular()) {
    throw VelloxError("LM Studio family archive is unsafe");
  }
  return {.size = status->size, .mtime_ns = status->modification_ns};
}

// Having no registry is the normal first state and reads as an empty one. Whatever is returned has
// passed the checks below, which the functions that use it depend on.
Json read_deleted_member_registry(const fs::path& family_root) {
  const fs::path path = registry_path(family_root);
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) return empty_registry();
  if (status->is_symlink() || !status->is_regular()) {
    throw VelloxError("deleted model registry is unsafe");
  }
  Json document;
  try {
    // With a repeated key the last value stands: {"size":1,"size":2} reads as size 2. The checks
    // below then see only that value.
    document = base::read_json_file(
        path, {.max_bytes = MAX_REGISTRY_BYTES,
               .options = {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins}});
  } catch (const base::JsonFileError& error) {
    base::throw_with_cause(error, VelloxError("deleted model registry is unreadable"));
  }
  // Lookups are made only on an object; for anything else all three stay null and the test below
  // refuses the document.
  const Json* format = document.is_object() ? document.find("format") : nullptr;
  const Json* version = document.is_object() ? document.find("version") : nullptr;
  const Json* archives = document.is_object() ? document.find("archives") : nullptr;
  if (format == nullptr || *format != Json(DELETED_MEMBERS_FORMAT) || version == nullptr ||
      !version->is_number() || *version != Json(DELETED_MEMBERS_VERSION) || archives == nullptr ||
      !archives->is_object()) {
    throw VelloxError("deleted model registry is malformed");
  }
  // One invalid record refuses the whole registry, so an update stops before it could write over a
  // file it did not understand.
  for (const auto& member : archives->as_object()) {
    if (!valid_record(std::string(member.key), member.value)) {
      throw VelloxError("deleted model registry contains invalid state");
    }
  }
  return document;
}

// Sorted keys make equal registries give equal text. The payload is not validated here, so callers
// must pass one that the reader will accept.
void write_deleted_member_registry(const fs::path& family_root, const Json& payload) {
  const std::string text = base::write_json(payload, {.sort_keys = true});
  const fs::path destination = registry_path(family_root);
  // Created beside the destination so that the rename stays within one file system. The family
  // folder must already exist.
  base::TempFile temp = base::create_temp_file(family_root, DELETED_MEMBERS_REGISTRY, ".tmp",
                                               base::PRIVATE_FILE_MODE);
  try {
    base::write_all(
        temp.fd.get(),
        base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The contents must be on disk before the name points to them.
    base::sync_fd(temp.fd.get());
    temp.fd.close();
    base::rename_path(temp.path, destination);
  } catch (...) {
    // The failure may have come before the close above, so the descriptor is released here before
    // the file is removed.
    temp.fd.reset();
    base::remove_file(temp.path);
    throw;
  }
}

}  // namespace detail

std::set<std::string> deleted_lmstudio_member_labels(const fs::path& family_root,
                                                     const fs::path& archive) {
  const Json registry = detail::read_deleted_member_registry(family_root);
  // Only the file name is looked up; the archive's folder plays no part. The result points into
  // the registry held above.
  const Json* record = registry.at("archives").find(archive.filename().string());
  // Returns before the archive is examined, so a missing archive with no record gives an empty set
  // and not an error.
  if (record == nullptr) return {};
  if (!identity_matches(*record, detail::archive_identity(archive))) return {};
  return labels_of(*record);
}

std::set<std::string> record_deleted_lmstudio_member(const fs::path& family_root,
                                                     const fs::path& archive,
                                                     const std::string& label) {
  // Checked before any file is read. A stored unsafe label would make each later read refuse the
  // whole registry.
  if (!is_safe_name(label)) throw VelloxError("deleted model label is unsafe");
  Json registry = detail::read_deleted_member_registry(family_root);
  const detail::ArchiveIdentity identity = detail::archive_identity(archive);
  const std::string key = archive.filename().string();
  std::set<std::string> labels;
  // Old labels are carried over only if the archive is unchanged. With "a" recorded at size 10 and
  // the archive now at size 12, recording "b" leaves just "b".
  if (const Json* record = registry.at("archives").find(key);
      record != nullptr && identity_matches(*record, identity)) {
    labels = labels_of(*record);
  }
  labels.insert(label);
  base::JsonArray sorted(labels.begin(), labels.end());
  // Replaces the whole record, so labels and identity always belong to the same state of the
  // archive. The set has already sorted the labels and removed duplicates.
  registry.at("archives")
      .as_object()
      .insert_or_assign(key, JsonObject{{"labels", Json(std::move(sorted))},
                                        {"mtime_ns", Json(identity.mtime_ns)},
                                        {"size", Json(identity.size)}});
  detail::write_deleted_member_registry(family_root, registry);
  // The full set for this archive, not just the label added.
  return labels;
}

void clear_deleted_lmstudio_archive(const fs::path& family_root, const std::string& filename) {
  Json registry = detail::read_deleted_member_registry(family_root);
  // Writes only if a record was removed, so clearing an unknown archive neither creates nor
  // touches the file.
  if (registry.at("archives").as_object().erase(filename)) {
    detail::write_deleted_member_registry(family_root, registry);
  }
}

}  // namespace vellox::lmstudio_service
