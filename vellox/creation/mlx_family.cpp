// MLX family archives: the contract, the packer, the inspection, the verification and the member
// restore.
#include "vellox/creation/mlx_family.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::mlx_family {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;

// A missing key, an explicit null and a value that is no object all give a reference to one shared
// static null. Callers can therefore test the type of the result without asking first whether the
// key exists.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  const Json* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr ? *found : null;
}

// A value that is not a string compares as false, so the null that member() returns for a missing
// field simply fails the test instead of throwing.
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.as_string_view() == text;
}

// An absent digest is written as JSON null, not left out. The contract keeps the same keys for
// each member, and restore_mlx_member can compare two absent digests as equal.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Trailing slashes go first, so "/models/Qwen-4bit/" gives "Qwen-4bit" and not an empty name. The
// size test keeps a lone "/" from being stripped to nothing; its last component is then empty.
std::string last_component(const std::string& root) {
  std::string_view text = root;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Without a slash, find() returns npos and substr() keeps the whole text:
// "Qwen-4bit/extra/notes.txt" gives "Qwen-4bit", while "stray.txt" gives itself.
std::string top_component(std::string_view path) {
  return std::string(path.substr(0, path.find('/')));
}

// A path without a slash has the empty string as its parent, which is the key from which
// order_tree_entries starts its walk.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// When the home folder expansion gives no value, the path is resolved as it was passed in.
std::filesystem::path resolved(const std::filesystem::path& path) {
  return base::real_path(base::expand_user(path).value_or(path));
}

// Lenient reader for size figures: a float loses its fraction, so 1.5 counts as 1, and any other
// type, including the null of a missing key, counts as 0. An integer without a uint64 value also
// counts as 0.
std::uint64_t integer_value(const Json& value) {
  if (value.is_integer()) return value.to_uint64().value_or(0);
  if (value.is_float()) return static_cast<std::uint64_t>(value.as_float());
  return 0;
}

// A merge that keeps the place of a key already there.
void merge(Json& document, std::string_view key, Json value) {
  // A new key goes behind the existing ones, so the order of the merge calls decides the order in
  // which callers see the added fields.
  document.as_object().insert_or_assign(key, std::move(value));
}

}  // namespace

// The archive_root written here has to equal the top-level folder that creation makes for the
// bundle, because the validator compares the two. The digests are the ones restore_mlx_member
// recomputes from the restored folder, so both sides have to keep the same fields and the same
// null convention.
Json build_mlx_family_contract(
    const std::vector<std::pair<std::string, lmstudio_models::ModelBundle>>& bundles,
    const std::string& parent_label) {
  JsonArray members;
  for (const auto& [label, bundle] : bundles) {
    JsonObject quantization;
    if (bundle.quantization && bundle.quantization->is_object()) {
      // Only these three settings are copied, and only as integers or strings. A nested object or
      // a float is dropped, and a bundle without quantization data gets an empty object, not null.
      for (const std::string_view key : {"bits", "group_size", "mode"}) {
        const Json* value = bundle.quantization->find(key);
        if (value != nullptr && (value->is_integer() || value->is_string())) {
          quantization.insert_or_assign(key, *value);
        }
      }
    }
    // The file count is stored as a uint64, the same type that inspect_mlx_family and
    // restore_mlx_member build before they compare against it.
    members.emplace_back(
        JsonObject{{"label", label},
                   {"archive_root", last_component(bundle.root)},
                   {"architecture", optional_text(bundle.architecture)},
                   {"base_identity", bundle.base_identity},
                   {"structural_sha256", optional_text(bundle.structural_sha256)},
                   {"tensor_schema_sha256", optional_text(bundle.tensor_schema_sha256)},
                   {"tokenizer_sha256", optional_text(bundle.tokenizer_sha256)},
                   {"logical_bytes", bundle.logical_bytes},
                   {"files", static_cast<std::uint64_t>(bundle.files.size())},
                   {"tensors", bundle.tensors},
                   {"shards", bundle.shards},
                   {"quantization", std::move(quantization)}});
  }
  return JsonObject{{"format", FAMILY_FORMAT},
                    {"version", FAMILY_VERSION},
                    {"model_format", "mlx"},
                    {"parent", parent_label},
                    {"members", std::move(members)}};
}

// The rules run from the contract's header through its members to the archive entries, and the
// later ones read fields whose type the earlier ones have established. The result is the pointer
// passed in, so it stays valid only as long as the manifest that holds it. It cannot be null on
// return, because an absent contract fails the first check.
const Json* validate_mlx_family_contract(const Json* extension, const Json& entries) {
  static const Json null;
  // An absent contract is treated as JSON null, so it runs into the same format error as a
  // contract of another kind.
  const Json& contract = extension != nullptr ? *extension : null;
  const Json& version = member(contract, "version");
  // The version has to match exactly: a contract with version 2 is refused here, before its
  // members are looked at.
  if (!contract.is_object() || !is_text(member(contract, "format"), FAMILY_FORMAT) ||
      !version.is_integer() || version.to_int64() != FAMILY_VERSION ||
      !is_text(member(contract, "model_format"), "mlx")) {
    throw FormatError("archive does not contain an MLX family contract");
  }
  const Json& parent = member(contract, "parent");
  const Json& members = member(contract, "members");
  // The type tests come before the calls that need the type. Only the form of the parent label is
  // checked at this point; whether it names a member can be told only after the loop has collected
  // all the labels.
  if (!parent.is_string() || !lmstudio_models::is_member_label(parent.as_string_view()) ||
      !members.is_array() || members.as_array().empty() ||
      members.as_array().size() > MAX_FAMILY_MEMBERS) {
    throw FormatError("MLX family contract is malformed");
  }
  std::unordered_set<std::string> labels;
  std::unordered_set<std::string> roots;
  for (const Json& entry : members.as_array()) {
    if (!entry.is_object()) throw FormatError("MLX family member contract is malformed");
    const Json& label = member(entry, "label");
    const Json& root = member(entry, "archive_root");
    // Neither a label nor a root may repeat. A repeated label would make the choice in
    // restore_mlx_member ambiguous, and a repeated root would count the same archive entries for
    // two members.
    if (!label.is_string() || !lmstudio_models::is_member_label(label.as_string_view()) ||
        labels.contains(label.as_string()) || !root.is_string() ||
        roots.contains(root.as_string())) {
      throw FormatError("MLX family labels or roots are invalid");
    }
    const std::string& name = root.as_string();
    // The name serves as a path prefix during inspection and as the subtree to restore, so it has
    // to be exactly one real path component.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      throw FormatError("MLX family root is not a safe top-level directory");
    }
    labels.insert(label.as_string());
    roots.insert(name);
    // Zero is allowed, but a missing field, a boolean or a fraction is not. The list order decides
    // the message: with files = -1 and shards = 1.5 the error names files.
    for (const std::string_view field : {"logical_bytes", "files", "tensors", "shards"}) {
      const Json& count = member(entry, field);
      if (!count.is_integer() || count.to_int64().value_or(0) < 0) {
        throw FormatError("MLX family member " + std::string(field) + " is invalid");
      }
    }
  }
  if (!labels.contains(parent.as_string())) {
    throw FormatError("MLX family parent is not a declared member");
  }
  // Only directory entries without a slash count as declared roots. Comparing the sets for
  // equality works both ways: it refuses a member whose folder has no directory entry, and a
  // top-level directory that no member claims.
  std::unordered_set<std::string> declared;
  for (const Json& entry : entries.as_array()) {
    const std::string& path = entry.at("path").as_string();
    if (is_text(member(entry, "type"), "directory") && path.find('/') == std::string::npos) {
      declared.insert(path);
    }
  }
  if (declared != roots) throw FormatError("MLX family roots do not match archive entries");
  // This second pass finds what the set of directories cannot show: a top-level file such as
  // "stray.txt", or a path below a top-level folder that has no entry of its own.
  for (const Json& entry : entries.as_array()) {
    if (!roots.contains(top_component(entry.at("path").as_string()))) {
      throw FormatError("MLX family archive contains an undeclared path");
    }
  }
  return extension;
}

// The manifest is declared outside the try block because it outlives the reader. Only file and ZIP
// errors get the path added to their message, with the cause nested.
Json read_mlx_family_manifest(const std::filesystem::path& path) {
  Json manifest;
  try {
    const base::ZipReader archive(path);
    manifest = format::read_manifest(archive);
  } catch (const std::system_error&) {
    std::throw_with_nested(errors::VelloxError("cannot read MLX family archive: " + path.string()));
  } catch (const base::ZipError&) {
    std::throw_with_nested(errors::VelloxError("cannot read MLX family archive: " + path.string()));
  }
  // Validation stands after the try block, so its FormatError reaches the caller unwrapped. find()
  // gives a null pointer for an ordinary archive, which the validator reports as a missing
  // contract.
  validate_mlx_family_contract(manifest.find(FAMILY_MANIFEST_KEY), manifest.at("entries"));
  return manifest;
}

// Both lists are grouped by parent path and then walked from the empty top path. The result
// therefore does not depend on the input order, and a file whose folder was not listed is never
// reached. The maps hold pointers into the two arguments, and the records are copied only when
// they are put out.
std::pair<std::vector<Json>, std::vector<Json>> order_tree_entries(
    const std::vector<Json>& directories, const std::vector<Json>& files) {
  std::map<std::string, const Json*> directory_by_path;
  std::map<std::string, std::vector<const Json*>> files_by_parent;
  std::map<std::string, std::vector<std::string>> directories_by_parent;
  for (const Json& record : directories) {
    const std::string& path = record.at("path").as_string();
    directory_by_path.emplace(path, &record);
    directories_by_parent[parent_of(path)].push_back(path);
  }
  for (const Json& record : files) {
    files_by_parent[parent_of(record.at("path").as_string())].push_back(&record);
  }
  std::pair<std::vector<Json>, std::vector<Json>> out;
  // Pre-order with a stack of its own, so a deep tree cannot exhaust the call stack: a folder's
  // record, its own files, then each sub-folder in name order with everything below it.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    // The path is moved out before pop_back() destroys its slot. A reference would not do, because
    // the pushes below can reallocate the stack.
    const std::string parent = std::move(pending.back());
    pending.pop_back();
    // The empty path stands for the starting folder, which has no record. For any other path at()
    // finds a record, because only paths taken from the directory list are pushed.
    if (!parent.empty()) out.first.push_back(*directory_by_path.at(parent));
    if (const auto found = files_by_parent.find(parent); found != files_by_parent.end()) {
      std::vector<const Json*> records = found->second;
      // The files compared here share one parent, so comparing whole paths amounts to comparing
      // names, byte by byte.
      std::stable_sort(records.begin(), records.end(), [](const Json* a, const Json* b) {
        return a->at("path").as_string() < b->at("path").as_string();
      });
      for (const Json* record : records) out.second.push_back(*record);
    }
    const auto children = directories_by_parent.find(parent);
    if (children == directories_by_parent.end()) continue;
    std::vector<std::string> paths = children->second;
    std::sort(paths.begin(), paths.end());
    // Pushing in reverse makes the smallest name come off the stack first. With "a" and "b" the
    // stack holds b, a; then "a" is taken and pushes "a/c" above "b", so the order becomes a, a/c,
    // b.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) pending.push_back(*it);
  }
  return out;
}

// The manifest arrives validated, which is why the contract's fields can be read with at() from
// here on. The whole entry list is scanned once for each member, so the work grows with members
// times entries.
Json inspect_mlx_family(const std::filesystem::path& path) {
  const std::filesystem::path archive_path = resolved(path);
  const Json manifest = read_mlx_family_manifest(archive_path);
  const Json& extension = manifest.at(FAMILY_MANIFEST_KEY);
  const JsonArray& entries = manifest.at("entries").as_array();
  JsonArray members;
  for (const Json& contract : extension.at("members").as_array()) {
    // The trailing slash keeps a root named "Qwen" from also matching "Qwen-4bit/config.json". It
    // also leaves out the entry of the root folder itself, so the paths below are relative to the
    // member.
    const std::string prefix = contract.at("archive_root").as_string() + "/";
    std::vector<Json> directories;
    std::vector<Json> details;
    std::uint64_t size = 0;
    for (const Json& entry : entries) {
      const std::string& entry_path = entry.at("path").as_string();
      if (!entry_path.starts_with(prefix)) continue;
      const std::string relative = entry_path.substr(prefix.size());
      if (is_text(member(entry, "type"), "directory")) {
        directories.push_back(JsonObject{{"path", relative}, {"mode", member(entry, "mode")}});
      } else if (is_text(member(entry, "type"), "file")) {
        // The folded name serves only the suffix test, so "MODEL.SAFETENSORS" counts as a weight
        // while the reported path keeps its case.
        const std::string folded = base::case_fold(entry_path);
        details.push_back(
            JsonObject{{"path", relative},
                       {"filename", entry_path.substr(entry_path.rfind('/') + 1)},
                       {"size", member(entry, "size")},
                       {"sha256", member(entry, "sha256")},
                       {"mode", member(entry, "mode")},
                       {"kind", folded.ends_with(".safetensors") ? "weight" : "auxiliary"}});
        size += integer_value(member(entry, "size"));
      }
    }
    // Size and file count are recomputed from the entries and have to equal the contract, so one
    // byte of difference is refused. The tensor and shard counts are passed on as declared,
    // because the manifest's entries do not hold them.
    if (Json(size) != contract.at("logical_bytes") ||
        Json(static_cast<std::uint64_t>(details.size())) != contract.at("files")) {
      throw FormatError("MLX family member accounting is inconsistent");
    }
    // The digest covers the records in tree order, not in the order of the archive's entries, so
    // two archives that store the same tree in a different order get the same tree_sha256.
    auto [ordered_directories, ordered_files] = order_tree_entries(directories, details);
    JsonArray tree_files;
    // Only these four fields enter the digest; filename and kind follow from the path. Adding,
    // dropping or renaming a field here changes the tree_sha256 of each existing member.
    for (const Json& file : ordered_files) {
      tree_files.emplace_back(JsonObject{{"path", file.at("path")},
                                         {"size", file.at("size")},
                                         {"mode", file.at("mode")},
                                         {"sha256", file.at("sha256")}});
    }
    const std::string tree = format::sha256_bytes(format::canonical_json(
        JsonObject{{"directories", JsonArray(std::move(ordered_directories))},
                   {"files", std::move(tree_files)}}));
    // The result starts as a copy of the contract, so label, archive_root and the digests come
    // along. The file_details stay in archive order; only the digest uses the sorted lists.
    Json entry = contract;
    merge(entry, "size", size);
    merge(entry, "file_details", JsonArray(std::move(details)));
    merge(entry, "tree_sha256", tree);
    members.push_back(std::move(entry));
  }
  const Json& totals = manifest.at("totals");
  const std::uint64_t raw = integer_value(member(totals, "raw_bytes"));
  struct stat status {};
  // The size on disk includes the container's own structures and the manifest, so the saving below
  // is that of the whole file and not just of its payload.
  if (::stat(archive_path.c_str(), &status) != 0) base::throw_errno("cannot query", archive_path);
  const auto archive_bytes = static_cast<std::uint64_t>(status.st_size);
  const Json& profile = member(manifest, "profile");
  // With 1000 raw bytes and an archive of 250 the saving is 0.75; an archive larger than its input
  // gives a negative one. The maximum with 1 avoids a division by zero for an empty family. The
  // "verified" flag stands for the contract and accounting checks done here, not for the content
  // digests.
  return JsonObject{
      {"archive", archive_path.string()},
      {"format", FAMILY_FORMAT},
      {"model_format", "mlx"},
      {"version", extension.at("version")},
      {"parent", extension.at("parent")},
      {"members", std::move(members)},
      {"raw_family_bytes", raw},
      {"archive_bytes", archive_bytes},
      {"stored_payload_bytes", integer_value(member(totals, "stored_payload_bytes"))},
      {"delta_chunks", integer_value(member(totals, "delta_chunks"))},
      {"delta_stored_bytes", integer_value(member(totals, "delta_stored_bytes"))},
      {"saving_vs_raw_fraction", 1.0 - static_cast<double>(archive_bytes) /
                                           static_cast<double>(std::max<std::uint64_t>(raw, 1))},
      {"profile", profile.is_null() ? Json("unknown") : profile},
      {"verified", true}};
}

// The checks go from cheap to costly: labels, then each folder, then the family as a whole, then
// the planner. Creation comes after all of them, so a refused request leaves nothing at the output
// path.
Json pack_mlx_family(const std::vector<std::pair<std::string, std::filesystem::path>>& members,
                     const std::filesystem::path& output, const std::string& parent_label,
                     PackOptions options) {
  std::vector<std::pair<std::string, std::filesystem::path>> declared;
  declared.reserve(members.size());
  for (const auto& [label, folder] : members) {
    // The home folder is expanded before the symlink test below, which needs a real path to look
    // at.
    declared.emplace_back(label, base::expand_user(folder).value_or(folder));
  }
  // Every label is checked before any folder is read.
  std::unordered_set<std::string> labels;
  bool safe = !declared.empty() && declared.size() <= MAX_FAMILY_MEMBERS;
  for (const auto& [label, folder] : declared) {
    // insert() reports false for a label already present, so this one expression checks both the
    // form and the uniqueness. Once a label fails, the rest are skipped.
    safe = safe && lmstudio_models::is_member_label(label) && labels.insert(label).second;
  }
  if (!safe || !labels.contains(parent_label)) {
    throw errors::VelloxError("MLX family requires unique safe labels and a valid parent");
  }

  std::vector<std::pair<std::string, lmstudio_models::ModelBundle>> bundles;
  std::set<std::string> roots;
  for (const auto& [label, folder] : declared) {
    // lstat looks at the folder itself without following it, so a member that is a link is
    // refused, while a link higher up in its path is accepted. A folder without a status is left
    // for inspect_mlx_bundle to report.
    const std::optional<base::FileStatus> status = base::lstat_path(folder);
    if (status && status->is_symlink()) {
      throw errors::VelloxError("MLX family packing does not follow symbolic links");
    }
    lmstudio_models::ModelBundle bundle = lmstudio_models::inspect_mlx_bundle(folder);
    if (!bundle.complete) {
      throw errors::VelloxError("MLX member " + base::quoted(label) +
                                " is incomplete: " + bundle.exclusion_reason.value_or(""));
    }
    // Each member becomes the top-level archive folder of its own name.
    if (!roots.insert(last_component(bundle.root)).second) {
      throw errors::VelloxError("MLX family members require unique directory names");
    }
    bundles.emplace_back(label, std::move(bundle));
  }

  std::vector<lmstudio_models::ModelBundle> candidates;
  candidates.reserve(bundles.size());
  // Discovery takes plain bundles without labels, so they are copied; the labelled originals are
  // still needed for the contract and the input list.
  for (const auto& entry : bundles) candidates.push_back(entry.second);
  const Json discovery = lmstudio_models::discover_mlx_family_candidates(candidates);
  const Json& families = discovery.at("families");
  // All the bundles have to land in one single family. Of three bundles, a family of two with one
  // left over is refused as well, by the member count.
  if (families.size() != 1 || families.at(std::size_t{0}).at("members").size() != bundles.size()) {
    throw errors::VelloxError("MLX family members are not structurally compatible");
  }

  const std::filesystem::path output_path = resolved(output);
  Json extension = JsonObject{
      {std::string(FAMILY_MANIFEST_KEY), build_mlx_family_contract(bundles, parent_label)}};
  std::uint64_t total_logical_bytes = 0;
  for (const auto& entry : bundles) total_logical_bytes += entry.second.logical_bytes;
  // This has to stay ahead of the creation call, which dereferences the planner.
  if (options.planner == nullptr) throw errors::VelloxError("VX-PROTECTED-PLANNER-REQUIRED");

  std::vector<std::filesystem::path> inputs;
  inputs.reserve(bundles.size());
  // The inputs follow the order of the bundles, which is also the member order of the contract.
  for (const auto& entry : bundles) inputs.emplace_back(entry.second.root);
  local_executor::CreateOptions create{.profile = options.profile,
                                       .chunk_size = options.chunk_size,
                                       .kind = "checkpoint",
                                       .overwrite = options.overwrite,
                                       .manifest_extensions = std::move(extension),
                                       .progress_callback = {},
                                       .check_cancelled = options.cancel};
  if (options.progress) {
    // The callback refers to the options of this call, which live until the function returns, so
    // it must not be kept beyond the creation. It adds the fixed total, since creation reports
    // only the bytes done so far.
    create.progress_callback = [&progress = options.progress,
                                total_logical_bytes](std::uint64_t current) {
      progress(current, total_logical_bytes);
    };
  }
  Json result = local_executor::create_local_archive(inputs, output_path, *options.planner,
                                                     std::move(create));
  // The new file is read back from disk before success is reported. Progress stays empty, so the
  // caller sees one run of reports, measured against the members' total. The cancel callback was
  // copied above, not moved, because it is needed again here.
  verify_mlx_family(output_path, {.progress = {}, .cancel = options.cancel});

  const double raw = static_cast<double>(integer_value(result.at("raw_bytes")));
  const double archive = static_cast<double>(integer_value(result.at("archive_bytes")));
  // A copy, so that the summary keeps raw_bytes and gains the same figure as raw_family_bytes.
  Json raw_bytes = result.at("raw_bytes");
  merge(result, "format", FAMILY_FORMAT);
  merge(result, "version", FAMILY_VERSION);
  merge(result, "model_format", "mlx");
  merge(result, "parent", parent_label);
  merge(result, "raw_family_bytes", std::move(raw_bytes));
  merge(result, "saving_vs_raw_fraction", 1.0 - archive / std::max(raw, 1.0));
  merge(result, "verified", true);
  return result;
}

// Inspection comes first, so an ordinary archive fails on its missing contract before any chunk is
// read and before progress is reported.
Json verify_mlx_family(const std::filesystem::path& path, FamilyOptions options) {
  const std::filesystem::path archive_path = resolved(path);
  const Json inspection = inspect_mlx_family(archive_path);
  Json summary = runtime_restore::verify_archive(
      archive_path, {.progress = std::move(options.progress), .cancel = std::move(options.cancel)});
  merge(summary, "format", FAMILY_FORMAT);
  merge(summary, "model_format", "mlx");
  merge(summary, "members", static_cast<std::uint64_t>(inspection.at("members").size()));
  merge(summary, "valid", true);
  return summary;
}

// The choice points into the inspection result, which therefore has to live to the end of the
// function.
Json restore_mlx_member(const std::filesystem::path& path, const std::string& label,
                        const std::filesystem::path& output, FamilyOptions options) {
  const std::filesystem::path archive_path = resolved(path);
  const Json inspection = inspect_mlx_family(archive_path);
  const Json* chosen = nullptr;
  std::size_t matches = 0;
  for (const Json& entry : inspection.at("members").as_array()) {
    if (is_text(entry.at("label"), label)) {
      chosen = &entry;
      ++matches;
    }
  }
  // Validated labels are unique, so the count is 0 or 1. The test stands before the restore, so an
  // unknown label creates no folder.
  if (matches != 1) {
    throw errors::VelloxError("MLX family contains no member " + base::quoted(label));
  }
  Json result = runtime_restore::restore_archive_subtree(
      archive_path, output, chosen->at("archive_root").as_string(),
      {.progress = std::move(options.progress), .cancel = std::move(options.cancel)});
  // The restored folder goes through the same inspection as the member did when it was packed, so
  // the figures on both sides are produced in the same way.
  const lmstudio_models::ModelBundle bundle =
      lmstudio_models::inspect_mlx_bundle(result.at("destination").as_string());
  if (!bundle.complete) throw errors::IntegrityError("restored MLX model is incomplete");
  // The "size" field is the sum inspection took from the entries and has already matched with the
  // contract's logical_bytes. An absent digest equals only another absent one, since both become
  // null.
  const bool same =
      Json(bundle.logical_bytes) == chosen->at("size") &&
      Json(static_cast<std::uint64_t>(bundle.files.size())) == chosen->at("files") &&
      optional_text(bundle.structural_sha256) == chosen->at("structural_sha256") &&
      optional_text(bundle.tensor_schema_sha256) == chosen->at("tensor_schema_sha256") &&
      optional_text(bundle.tokenizer_sha256) == chosen->at("tokenizer_sha256");
  if (!same) throw errors::IntegrityError("restored MLX model does not match its protected member");
  merge(result, "label", label);
  // This digest was computed from the manifest's records during inspection, not from the restored
  // files.
  merge(result, "tree_sha256", chosen->at("tree_sha256"));
  merge(result, "complete", true);
  return result;
}

}  // namespace vellox::mlx_family
