// The registry document: loading (safety checks, parsing, the upgrade of earlier versions) and the
// validation of every entry record.
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::materialization {
namespace fs = std::filesystem;

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

// The registry is one record per cached member; anything near this size is not ours.
constexpr std::uint64_t MAX_REGISTRY_BYTES = 64u << 20;

// These predicates take a pointer so that the result of member() can go straight in. An absent key
// arrives as nullptr and counts as a failed test, which spares callers a separate null check.
bool is_text(const Json* value) { return value != nullptr && value->is_string(); }
bool is_digest(const Json* value) { return value != nullptr && format::is_digest(*value); }
bool is_integer(const Json* value) { return value != nullptr && detail::valid_integer(*value); }
bool is_component(const Json* value) {
  return is_text(value) && detail::is_single_component(value->as_string_view());
}
bool is_one_of(const Json* value, std::initializer_list<std::string_view> texts) {
  if (!is_text(value)) return false;
  for (std::string_view text : texts) {
    if (value->as_string_view() == text) return true;
  }
  return false;
}
bool is_flag(const Json* value) { return value != nullptr && value->is_bool(); }
// A test on the text alone: "/a/../b" passes and "a/b" does not. Where the path really leads is
// judged separately, after the shape is known.
bool is_absolute_text(const Json* value) {
  return is_text(value) && value->as_string_view().starts_with('/');
}
// Optional members may be left out or stored as null, and both mean that there is nothing to
// validate.
bool present(const Json* value) { return value != nullptr && !value->is_null(); }

const Json* member(const Json& object, std::string_view key) { return object.find(key); }

// Being noreturn, it lets the checks below it use values without testing them again.
[[noreturn]] void refuse(const char* message) { throw VelloxError(message); }

// Runs before the rest of validate_record, which reads these members with at(), as_string() and an
// unguarded to_int64(). A member dropped from this list would have to be guarded there instead.
void check_shape(const Json& entry_id, const Json& record) {
  // The lambda is called on the spot, so an early return of false at one of its tests ends in the
  // single refusal below. The && chain also matters for order: "files" is tested for null before
  // is_array() and as_array() are called on it.
  const bool valid = [&] {
    if (!format::is_digest(entry_id) || !record.is_object()) return false;
    const Json* id = member(record, "id");
    // The key in "entries" and the record's own "id" must be the same text, so a record moved
    // under another key is refused.
    if (!is_text(id) || id->as_string_view() != entry_id.as_string_view()) return false;
    return is_text(member(record, "archive")) && is_digest(member(record, "archive_sha256")) &&
           is_component(member(record, "label")) && is_component(member(record, "filename")) &&
           is_one_of(member(record, "kind"), {"file", "bundle"}) &&
           is_one_of(member(record, "model_format"), {"gguf", "mlx"}) &&
           is_text(member(record, "path")) && is_digest(member(record, "sha256")) &&
           is_integer(member(record, "bytes")) && member(record, "files") != nullptr &&
           member(record, "files")->is_array() && !member(record, "files")->as_array().empty() &&
           is_integer(member(record, "created_unix_seconds")) &&
           is_integer(member(record, "last_access_unix_seconds"));
  }();
  if (!valid) refuse("materialization cache registry contains a malformed entry");
}

// Judges one element of "files" without throwing. The caller adds the filename to seen only after
// this returns true, so a second record with the same filename in one entry is refused.
bool is_file_record_shape(const Json& file, const std::set<std::string>& seen) {
  // Exactly five members, together with the loop that finds five named keys, means that no other
  // key can be there. A new field in file records needs both the number and the key list changed,
  // or load() will refuse the registry.
  if (!file.is_object() || file.size() != 5) return false;
  for (const char* key : {"filename", "path", "bytes", "sha256", "kind"}) {
    if (member(file, key) == nullptr) return false;
  }
  if (!is_one_of(member(file, "kind"), {"weight", "auxiliary", "gguf"})) return false;
  const Json* filename = member(file, "filename");
  if (!is_text(filename) || filename->as_string_view().empty()) return false;
  if (!detail::safe_relative_path(*filename)) return false;
  if (seen.contains(filename->as_string())) return false;
  return is_text(member(file, "path")) && is_integer(member(file, "bytes")) &&
         is_digest(member(file, "sha256"));
}

// Works in two stages: first the types and allowed values, then the place of each registration
// path. The second stage reads the members unguarded, so it must stay after the refusal. Empty
// "identifiers" and "registration_paths" arrays are accepted.
void check_lmstudio(const Json& state) {
  const bool valid = [&] {
    if (!state.is_object()) return false;
    if (!is_text(member(state, "user_repo")) || !is_text(member(state, "model_key"))) return false;
    const Json* strategy = member(state, "strategy");
    if (!is_text(strategy)) return false;
    bool known = false;
    for (std::string_view allowed : SAFE_STRATEGIES) known |= strategy->as_string_view() == allowed;
    if (!known || !is_integer(member(state, "registered_unix_seconds"))) return false;
    const Json* identifiers = member(state, "identifiers");
    if (identifiers == nullptr || !identifiers->is_array()) return false;
    for (const Json& identifier : identifiers->as_array()) {
      if (!identifier.is_string() || identifier.as_string_view().empty()) return false;
    }
    const Json* paths = member(state, "registration_paths");
    if (paths == nullptr || !paths->is_array()) return false;
    for (const Json& path : paths->as_array()) {
      if (!is_absolute_text(&path)) return false;
    }
    return is_flag(member(state, "mapping_verified")) && is_flag(member(state, "indexed")) &&
           is_one_of(member(state, "state"), {"pending-refresh", "ready"}) &&
           is_absolute_text(member(state, "models_root"));
  }();
  if (!valid) refuse("materialization cache registry contains malformed LM Studio state");

  const fs::path models_root(member(state, "models_root")->as_string());
  for (const Json& path : member(state, "registration_paths")->as_array()) {
    // Only the parent folder is resolved, not the last component, so a registration that is itself
    // a link is judged by where it sits and not by what it points to.
    const fs::path parent = detail::resolve(fs::path(path.as_string()).parent_path());
    if (!detail::is_within(parent, models_root)) {
      refuse("materialization cache registry contains an unsafe LM Studio path");
    }
  }
}

// The "verified" flag has to be true, not merely a boolean: a record with false is refused, so an
// entry without evidence must leave "last_inference" out or set it to null.
void check_inference(const Json& evidence) {
  const bool valid = evidence.is_object() && is_flag(member(evidence, "verified")) &&
                     member(evidence, "verified")->as_bool() &&
                     is_text(member(evidence, "model")) &&
                     is_digest(member(evidence, "response_sha256")) &&
                     is_integer(member(evidence, "response_characters")) &&
                     is_integer(member(evidence, "verified_unix_seconds"));
  if (!valid) refuse("materialization cache registry contains malformed inference state");
}

// Versions 1 and 2 become version 3 in memory; the disk keeps the old form until the next write.
void upgrade(Json& registry) {
  // The dereference relies on load() having checked that the version is an integer from 1 to 3.
  // The number is copied, so the tests below still see the old version whatever is written to the
  // registry.
  const std::int64_t version = *registry.at("version").to_int64();
  JsonObject& entries = registry.at("entries").as_object();
  // Version 1 entries describe one file directly in the entry. This step wraps those values into a
  // one-element "files" array, and the same entries then go through the next step as well.
  if (version == 1) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      Json& entry = it->value;
      if (!entry.is_object()) refuse("materialization cache registry contains a malformed entry");
      JsonObject file;
      file.insert_or_assign("kind", "gguf");
      for (const char* key : {"filename", "path", "bytes", "sha256"}) {
        const Json* value = entry.find(key);
        // A missing value is stored as null and not reported here. The entry still lacks that key
        // itself, so check_shape refuses it afterwards.
        file.insert_or_assign(key, value != nullptr ? *value : Json());
      }
      entry.as_object().insert_or_assign("kind", "file");
      entry.as_object().insert_or_assign("files", JsonArray{Json(std::move(file))});
    }
  }
  if (version == 1 || version == 2) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      Json& entry = it->value;
      if (!entry.is_object()) refuse("materialization cache registry contains a malformed entry");
      // A model format that is already there is kept; only entries without one get "gguf".
      if (entry.find("model_format") == nullptr) {
        entry.as_object().insert_or_assign("model_format", "gguf");
      }
    }
    registry.at("version") = Json(CACHE_VERSION);
  }
}

}  // namespace

// Goes from the outside in: shape, identity, each file, the sums over the files, then the optional
// parts. Later steps depend on earlier ones, and the first mismatch throws, so a normal return
// means that the record agrees with itself. The disk contents are not compared here; that is left
// to the intactness and presence checks.
void MaterializationCache::validate_record(const Json& entry_id, const Json& record) const {
  check_shape(entry_id, record);
  const std::string& archive_sha256 = record.at("archive_sha256").as_string();
  const std::string& label = record.at("label").as_string();
  const bool bundle = record.at("kind").as_string_view() == "bundle";
  const fs::path expected_target =
      bundle ? bundle_target(archive_sha256, label)
             : target(archive_sha256, label, record.at("filename").as_string_view());

  // The id and the path are computed again from the archive digest and the label, and the stored
  // ones must match. The registry therefore cannot choose its own location for an entry.
  if (entry_id.as_string_view() != detail::entry_id(archive_sha256, label) ||
      !detail::same_path(record.at("path").as_string_view(), expected_target.native())) {
    refuse("materialization cache registry entry identity is invalid");
  }

  std::set<std::string> seen;
  std::int64_t total = 0;
  bool total_overflowed = false;
  const JsonArray& files = record.at("files").as_array();
  for (const Json& file : files) {
    if (!is_file_record_shape(file, seen)) {
      refuse("materialization cache registry contains malformed files");
    }
    const std::string& filename = file.at("filename").as_string();
    seen.insert(filename);
    // The builtin stores the wrapped sum and returns true on overflow. The flag is kept with |=
    // because a later addition may succeed again: sizes 9223372036854775807, 1 and 5 overflow at
    // the second file only, and the entry must still be refused after the loop.
    total_overflowed |= __builtin_add_overflow(total, *file.at("bytes").to_int64(), &total);
    fs::path expected_file = expected_target;
    // For a bundle the target is a folder, so "a/b.bin" is expected at a/b.bin below it. For a
    // single file the target is already the file. The dereference is covered by
    // is_file_record_shape, which refuses names that safe_relative_path rejects.
    if (bundle) expected_file /= *detail::safe_relative_path(file.at("filename"));
    if (!detail::same_path(file.at("path").as_string_view(), expected_file.native())) {
      refuse("materialization cache registry file identity is invalid");
    }
  }

  if (total_overflowed || total != *record.at("bytes").to_int64()) {
    refuse("materialization cache registry byte count is invalid");
  }

  const Json* tree = member(record, "tree_sha256");
  // A tree digest is optional, but when given it must be a digest and belong to an "mlx" entry.
  if (present(tree) &&
      (record.at("model_format").as_string_view() != "mlx" || !format::is_digest(*tree))) {
    refuse("materialization cache tree identity is invalid");
  }

  // For a single file only the name and digest are left to compare: its path was matched in the
  // loop, and the byte total of one file is its own size. A bundle has no single file to hash, so
  // its digest is derived from the whole list of file records.
  if (!bundle) {
    if (files.size() != 1 || files[0].at("filename") != record.at("filename") ||
        files[0].at("sha256") != record.at("sha256")) {
      refuse("materialization cache file record is inconsistent");
    }
  } else if (detail::tree_sha256(files) != record.at("sha256").as_string_view()) {
    refuse("materialization cache bundle identity is inconsistent");
  }

  const Json* lmstudio = member(record, "lmstudio");
  if (present(lmstudio)) check_lmstudio(*lmstudio);
  const Json* inference = member(record, "last_inference");
  if (present(inference)) check_inference(*inference);
}

Json MaterializationCache::load() const {
  // The status is taken without following links, so that a link at this path can be told from a
  // regular file. A missing registry is an ordinary empty cache, not an error.
  const std::optional<base::FileStatus> entry = base::lstat_path(registry_path_);
  if (!entry) return detail::empty_registry();
  if (entry->is_symlink()) {
    // A dangling link reads as no registry; the next write replaces the link itself.
    std::error_code error;
    const fs::file_status followed = fs::status(registry_path_, error);
    if (followed.type() == fs::file_type::not_found) return detail::empty_registry();
    // A link that loops back on itself is treated like a dangling one and gives an empty registry.
    // Other errors, such as a denied permission, are thrown, since reading them as empty would
    // hide existing entries.
    if (error && error.value() != ELOOP) throw std::system_error(error, registry_path_.string());
    if (error) return detail::empty_registry();
    throw VelloxError("materialization cache registry is unsafe");
  }
  // Refuses folders, pipes and devices before anything is opened.
  if (!entry->is_regular()) throw VelloxError("materialization cache registry is unsafe");

  Json registry;
  try {
    registry = base::read_json_file(registry_path_, {.max_bytes = MAX_REGISTRY_BYTES,
                                                     .options = base::JsonReadOptions::lenient()});
  } catch (const base::JsonFileError& error) {
    base::throw_with_cause(error, VelloxError("materialization cache registry is unreadable"));
  }

  const bool well_formed = [&] {
    if (!registry.is_object()) return false;
    const Json* format = registry.find("format");
    if (!is_text(format) || format->as_string_view() != CACHE_FORMAT) return false;
    const Json* version = registry.find("version");
    if (version == nullptr || !version->is_integer()) return false;
    const std::optional<std::int64_t> number = version->to_int64();
    // The upper bound is a literal, so raising CACHE_VERSION needs this raised too, or a registry
    // written with the new number will be refused on the next load.
    if (!number || *number < 1 || *number > 3) return false;
    const Json* entries = registry.find("entries");
    return entries != nullptr && entries->is_object();
  }();
  if (!well_formed) throw VelloxError("materialization cache registry is malformed");

  upgrade(registry);
  // Validation comes after the upgrade because it expects the members that older versions lack.
  // One bad record makes the whole load throw; entries are not dropped one by one.
  for (const auto& [entry_id, record] : std::as_const(registry).at("entries").as_object()) {
    validate_record(Json(entry_id), record);
  }
  return registry;
}

}  // namespace vellox::materialization
