// Materializing an archive member into the cache: kind, identity and target before the lock; the
// reuse decision, the restore and the new record under it.
#include <set>
#include <string>
#include <vector>

#include "base/json_file.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/protected_archives.hpp"

namespace vellox::materialization {
namespace fs = std::filesystem;

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

// The member's file name, kept only when it is a GGUF name (any letter case); a suffix-less name,
// a dot file or another suffix becomes the label's GGUF name.
std::string file_name_for(const std::string& member_filename, const std::string& label) {
  const fs::path name(member_filename);
  // extension() gives the suffix with its dot, and nothing for a name such as ".gguf", so that
  // name falls through to the label. "Model.GGUF" is returned as it stands; "weights.bin" under
  // the label "q5_0" becomes "q5_0.gguf".
  const std::string suffix = name.extension().string();
  if (base::ascii_lower(suffix) == ".gguf") return member_filename;
  return label + ".gguf";
}

JsonObject file_record(const Json& kind, const std::string& filename, const fs::path& path,
                       const Json& bytes, const Json& sha256) {
  return JsonObject{{"kind", kind},
                    {"filename", filename},
                    {"path", path.string()},
                    {"bytes", bytes},
                    {"sha256", sha256}};
}

// The record is taken by value, so "reused" and "budget" reach only the caller's result and not
// the entry kept in the registry.
Json with_result_members(Json record, bool reused, Json budget) {
  record.as_object().insert_or_assign("reused", reused);
  record.as_object().insert_or_assign("budget", std::move(budget));
  return record;
}

}  // namespace

Json MaterializationCache::materialize(const fs::path& archive, const std::string& label,
                                       MaterializeOptions options) const {
  // Resolving comes before the lstat, so a link handed in is followed first and the check below
  // judges the file it names. A missing path, a folder or anything else that is not a regular file
  // is refused there.
  const fs::path archive_path = detail::resolve(detail::expand_home(archive));
  const std::optional<base::FileStatus> archive_status = detail::lstat_quiet(archive_path);
  if (!archive_status || archive_status->is_symlink() || !archive_status->is_regular()) {
    throw VelloxError("model family archive is unsafe: " + archive_path.string());
  }

  const protected_archives::ArchiveKinds kinds = protected_archives::model_kinds();
  const protected_archives::ArchiveKind& kind = kinds.kind_for(archive_path);
  const Json summary = kind.inspect(archive_path);

  // Points into `summary`, which must therefore outlive every later use of `member`, down to the
  // file list near the end.
  const Json* member = nullptr;
  std::size_t matches = 0;
  if (const Json* members = summary.find("members"); members != nullptr && members->is_array()) {
    for (const Json& candidate : members->as_array()) {
      const Json* candidate_label = candidate.is_object() ? candidate.find("label") : nullptr;
      if (candidate_label != nullptr && candidate_label->is_string() &&
          candidate_label->as_string_view() == label) {
        member = &candidate;
        ++matches;
      }
    }
  }
  // The loop counts instead of stopping at the first hit, so a label listed twice (matches is 2)
  // is refused just like one that is absent.
  if (matches != 1) throw VelloxError("model family contains no member " + base::quoted(label));

  // A kind whose inspection hashed the archive is not read a second time.
  std::string archive_digest;
  // The digest from the summary is taken only when the kind declares that its inspection hashes
  // the archive and the value has the form of a digest; otherwise the file is hashed here.
  if (const Json* digest = summary.find("archive_sha256");
      kind.inspection_hashes_archive && digest != nullptr && format::is_digest(*digest)) {
    archive_digest = digest->as_string();
  } else {
    archive_digest = detail::sha256(archive_path);
  }
  const Json* version = summary.find("version");
  // A directory kind is a bundle whatever its version. A kind with versioned bundles is one from
  // version 2 on, so version 1, or a version that is missing or does not fit an int64, restores a
  // single file.
  const bool bundle =
      kind.directory || (kind.versioned_bundles && version != nullptr && version->is_integer() &&
                         version->to_int64() && *version->to_int64() >= 2);
  const std::string filename =
      bundle ? label : file_name_for(base::text_member(*member, "filename"), label);
  const fs::path target_path =
      bundle ? bundle_target(archive_digest, label) : target(archive_digest, label, filename);
  // The id depends on the archive's digest and the label, not on its path, so a copy of the
  // archive under another name finds the same entry.
  const std::string id = detail::entry_id(archive_digest, label);

  // Held until the function returns, so that no other holder of the lock can change the registry
  // between the load and the write. Inspecting and hashing the archive are done by now and do not
  // lengthen the hold.
  const Lock held = locked();
  Json registry = load();
  // Must run before the lookup: a target that an interrupted eviction set aside is put back while
  // its record exists, and only then can that record be found intact.
  detail::settle_evictions(root_, registry);
  JsonObject& entries = registry.at("entries").as_object();

  // A record alone is not enough. When its files are missing or changed, control falls through to
  // a fresh restore, whose record replaces this one under the same id.
  if (Json* existing = entries.find(id); existing != nullptr && record_is_intact(*existing)) {
    existing->as_object().insert_or_assign("last_access_unix_seconds", detail::unix_seconds());
    const Json reused = *existing;
    detail::write_json_atomic(registry_path_, registry);
    return with_result_members(reused, true, status(registry, {id}).at("budget"));
  }

  prepare_materialization_target(target_path);
  std::optional<std::uint64_t> budget_left;
  if (kind.budgeted) {
    budget_left = status(registry).at("budget").at("available_bytes").to_uint64();
  }
  // An exception from the restore, a cancellation included, leaves before the new record is
  // entered and written below. Overwriting is asked for because a changed file of an earlier entry
  // may still stand at the target.
  const Json restored = kind.restore(archive_path, label, target_path, root_,
                                     {.progress = options.progress,
                                      .cancel = options.cancel,
                                      .budget_bytes = budget_left,
                                      .parent_source = options.parent_source,
                                      .bundle = bundle,
                                      .overwrite = true});

  JsonArray files;
  Json content_sha256;
  if (kind.directory) {
    // A directory kind lists its files from the archive's own inspection, not from the restore's
    // result. Each path is validated before it is joined to the target.
    for (const Json& detail : base::array_member(*member, "file_details")) {
      const fs::path relative = format::validate_member_path(base::text_member(detail, "path"));
      files.push_back(file_record(detail.at("kind"), relative.generic_string(),
                                  target_path / relative, detail.at("size"), detail.at("sha256")));
    }
    content_sha256 = detail::tree_sha256(files);
  } else if (bundle) {
    for (const Json& file : base::array_member(restored, "files")) {
      const std::string& name = base::text_member(file, "filename");
      files.push_back(file_record(file.at("kind"), name, target_path / name,
                                  file.at("written_bytes"), file.at("sha256")));
    }
    content_sha256 = member->at("bundle_sha256");
  } else {
    files.push_back(file_record("gguf", filename, target_path, restored.at("written_bytes"),
                                restored.at("sha256")));
    content_sha256 = restored.at("sha256");
  }

  const std::int64_t now = detail::unix_seconds();
  // "lmstudio" and "last_inference" start as null, so restoring over a changed entry also drops
  // the registration and the inference evidence that its old record held.
  JsonObject record{{"id", id},
                    {"archive", archive_path.string()},
                    {"archive_sha256", archive_digest},
                    {"label", label},
                    {"model_format", kind.mlx ? "mlx" : "gguf"},
                    {"kind", bundle ? "bundle" : "file"},
                    {"filename", filename},
                    {"path", target_path.string()},
                    {"bytes", restored.at("written_bytes")},
                    {"sha256", std::move(content_sha256)},
                    {"files", std::move(files)},
                    {"created_unix_seconds", now},
                    {"last_access_unix_seconds", now},
                    {"lmstudio", nullptr},
                    {"last_inference", nullptr}};
  if (const Json* tree = restored.find("tree_sha256");
      kind.mlx && tree != nullptr && format::is_digest(*tree)) {
    record.insert_or_assign("tree_sha256", *tree);
  }
  Json stored(std::move(record));
  entries.insert_or_assign(id, stored);
  // The record is written only after the files are in place. A run stopped before this leaves at
  // worst files without a record, and the next call restores them again.
  detail::write_json_atomic(registry_path_, registry);
  return with_result_members(std::move(stored), false, status(registry, {id}).at("budget"));
}

}  // namespace vellox::materialization
