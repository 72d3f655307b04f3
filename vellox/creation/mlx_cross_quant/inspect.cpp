// The summary of an archive from its manifest alone.
#include "base/fs.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Opens an archive through ArchiveReader and reshapes its manifest into one summary object,
// without asking for a payload stream. The path is resolved first, then the manifest's parent and
// child each pass through member_entry, which lists their files and fills in counts a member may
// lack. The archive's size and optional digest come from the file itself rather than from the
// manifest.
Json count_or_zero(const Json& member, std::string_view key) {
  const Json* value = member.find(key);
  // Only an absent key becomes 0; a value that is present is passed on as it stands.
  return value != nullptr ? *value : Json(0);
}

// Walks the source's file list once, building the details and counting shards together. With
// model.safetensors and config.json listed, it gives two details and one shard.
Json member_entry(const Json& member, const std::string& role) {
  const Json& source = member.at("source");
  JsonArray details;
  std::uint64_t shards = 0;
  for (const Json& file : source.at("files").as_array()) {
    // The whole ending decides, with case respected: model.safetensors.index.json is auxiliary
    // although its name contains the weight suffix.
    const bool weight = file.at("path").as_string_view().ends_with(".safetensors");
    shards += weight ? 1 : 0;
    details.push_back(JsonObject{{"path", file.at("path")},
                                 {"filename", file.at("path")},
                                 {"kind", weight ? "weight" : "auxiliary"},
                                 {"size", file.at("size")},
                                 {"sha256", file.at("sha256")}});
  }
  // "files" repeats the count recorded in the manifest, whereas "shards" is counted above.
  // "filename" and "size" carry the same values as "directory_name" and "logical_bytes".
  return JsonObject{{"label", member.at("label")},
                    {"filename", member.at("directory_name")},
                    {"directory_name", member.at("directory_name")},
                    {"logical_bytes", source.at("logical_bytes")},
                    {"size", source.at("logical_bytes")},
                    {"tree_sha256", source.at("tree_sha256")},
                    {"tensors", count_or_zero(member, "tensors")},
                    {"predicted_tensors", count_or_zero(member, "predicted_tensors")},
                    {"exact_reuse_tensors", count_or_zero(member, "exact_reuse_tensors")},
                    {"fallback_tensors", count_or_zero(member, "fallback_tensors")},
                    {"files", source.at("files_count")},
                    {"shards", shards},
                    {"file_details", std::move(details)},
                    {"role", role}};
}

}  // namespace

Json inspect_mlx_cross_quant(const std::filesystem::path& path, bool include_archive_sha256) {
  // When the user expansion yields nothing, the path is used as given. The resolved form is also
  // what the summary reports as "archive".
  const std::filesystem::path archive_path =
      base::real_path(base::expand_user(path).value_or(path));
  const detail::ArchiveReader reader(archive_path);
  // This reference and the parent and child below point into the reader, which must stay alive
  // until the summary is built.
  const Json& manifest = reader.manifest();
  const Json& parent = manifest.at("parent");
  const Json& child = manifest.at("child");
  // The path is already resolved, so lstat describes the archive and not a link to it. If no
  // status comes back, the size is reported as 0.
  const std::optional<base::FileStatus> status = base::lstat_path(archive_path);
  // The family size adds both members' logical bytes: a parent of 800 and a child of 500 give
  // 1300, whatever the archive itself occupies.
  Json summary = JsonObject{
      {"archive", archive_path.string()},
      {"format", FORMAT},
      {"version", VERSION},
      {"archive_bytes", status ? status->size : 0},
      {"contract_sha256", manifest.at("contract_sha256")},
      {"recipe_sha256", manifest.at("recipe_sha256")},
      {"raw_family_bytes", *parent.at("source").at("logical_bytes").to_uint64() +
                               *child.at("source").at("logical_bytes").to_uint64()},
      {"parent", parent.at("label")},
      {"child", child.at("label")},
      {"members", JsonArray{member_entry(parent, "parent"), member_entry(child, "child")}},
      {"payloads", static_cast<std::uint64_t>(manifest.at("payloads").as_object().size())},
      {"razod", manifest.at("razod")}};
  // Hashing reads the whole file, so its cost grows with the archive. Without the request the key
  // is absent, not null.
  if (include_archive_sha256) {
    summary.as_object().insert_or_assign("archive_sha256", detail::file_sha256(archive_path));
  }
  return summary;
}

}  // namespace vellox::mlx_cross_quant
