/*
 * Reads models back out of a model store and hands them on only after checking them against an
 * origin plan. One path makes or accepts a private cache folder, opens it as a store, and returns
 * the artifact folder of a wholly verified model. The other takes snapshots of chosen GGUF files
 * together with the manifest, without verifying the rest of the model. Both rebuild the manifest
 * text from the plan and require the stored one to match it, so the plan, not the disk, decides
 * what is accepted.
 */
#include "vellox-razod-agent/src/models/model_store/installed_cache.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::model_store {

namespace {

namespace fs = std::filesystem;
using E = ModelMaterializationError;

// Marked noreturn so that a function such as examine can end in this call without returning a
// value.
[[noreturn]] void fail(E error) { throw ModelMaterializationFailure(error); }

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An absent path comes back as nullopt, while a failed lookup becomes the error the caller chose.
// Because lstat does not follow links, a symbolic link shows up as neither a directory nor a
// regular file.
std::optional<base::FileStatus> examine(const fs::path& path, E otherwise) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    fail(otherwise);
  }
}

// Looks at the last path segment alone: "b/model.GGUF" gives the name "model.GGUF" and the
// extension "GGUF", which matches, whereas "x.gguf/model" has no dot in its last segment and is
// refused. The size test must come first, since std::equal reads as many characters of "gguf" as
// the extension has.
bool gguf_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension.size() == 4 &&
         std::equal(extension.begin(), extension.end(), "gguf", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

void ensure_installed_directory(const fs::path& path) {
  const auto status = examine(path, E::Storage);
  if (!status) {
    try {
      base::make_directory(path, base::PRIVATE_DIRECTORY_MODE);
    } catch (const std::system_error&) {
      fail(E::Storage);
    }
  } else if (!status->is_directory() && !status->is_regular()) {
    fail(E::UnsafePath);
  }
  // The second look covers the folder just made as well as the regular file the first test lets
  // through, so success means a real directory is there.
  const auto again = examine(path, E::Storage);
  if (!again || !again->is_directory()) fail(E::UnsafePath);
}

std::shared_ptr<ModelStore> open_installed_cache(const fs::path& path) {
  ensure_installed_directory(path);
  // The store's own opener examines the folder without following a link and keeps its canonical
  // path; a store opened so carries no native custody.
  return ModelStore::open(path);
}

std::optional<fs::path> installed_runtime_root(const ModelStore& store,
                                               const origin::OriginPlan& plan) {
  if (store.native_custody()) fail(E::Invalid);
  const fs::path directory = store.model_directory(plan.origin_plan_id);
  const auto status = examine(directory, E::Storage);
  if (!status) return std::nullopt;
  // A regular file passes here and is refused by verify_materialized_model, also as UnsafePath. An
  // absent folder has already returned nullopt, before the plan's files are looked at.
  if (!status->is_directory() && !status->is_regular()) fail(E::UnsafePath);
  if (plan.files.empty() ||
      std::any_of(plan.files.begin(), plan.files.end(), [&plan](const origin::OriginFile& file) {
        return file.artifact_id != plan.transport_revision_id;
      })) {
    fail(E::Invalid);
  }
  const std::string manifest = model_manifest(plan);
  verify_materialized_model(directory, manifest, plan);
  return directory / std::string(ARTIFACTS_DIRECTORY) / plan.transport_revision_id;
}

resident::ResidentModelFiles verified_admitted_resident_files(
    const ModelStore& store, const origin::OriginPlan& plan,
    const std::vector<std::uint64_t>& ordinals, std::string_view authority,
    std::shared_ptr<const resident::ResidentMetadataMemory> metadata_memory,
    const ResidentApproval& approval) {
  if (!metadata_memory || !metadata_memory->require(authority)) fail(E::Cancelled);
  if (store.native_custody()) fail(E::Invalid);
  // The ids become path components below, so their shape is settled first: 64 lowercase hex digits
  // cannot hold a slash or "..".
  if (!lower_hex(plan.origin_plan_id, 64) || !lower_hex(plan.transport_revision_id, 64) ||
      !lower_hex(plan.resolved_commit, 40) || plan.format != origin::ORIGIN_PLAN_FORMAT ||
      plan.version != 1 || plan.files.empty() || plan.files.size() > origin::MAX_ORIGIN_FILES ||
      plan.totals.files != plan.files.size()) {
    fail(E::Invalid);
  }
  // A set drops repeats, so {0, 0} shrinks to size 1 against 2 and is refused.
  if (ordinals.empty() || ordinals.size() > 64 ||
      std::set<std::uint64_t>(ordinals.begin(), ordinals.end()).size() != ordinals.size()) {
    fail(E::Invalid);
  }
  const resident::ControlCheck control = [&approval] { return approval.check(); };
  const std::string manifest = model_manifest(plan);
  const fs::path directory = store.model_directory(plan.origin_plan_id);
  auto manifest_snapshot = std::make_shared<const resident::FileSnapshot>(
      resident::FileSnapshot::read(directory / std::string(MANIFEST_FILE_NAME), manifest.size(),
                                   base::sha256_hex(base::as_bytes(manifest)), control));
  const fs::path artifacts = directory / std::string(ARTIFACTS_DIRECTORY);
  std::vector<resident::ResidentModelFile> files;
  for (const std::uint64_t index : ordinals) {
    if (index >= plan.files.size()) fail(E::Invalid);
    const origin::OriginFile& file = plan.files[static_cast<std::size_t>(index)];
    // The ordinal must equal the index used to find the entry, so the plan_index handed out names
    // the same file in both senses. Colons are refused here because is_safe_path lets them
    // through.
    if (file.ordinal != index || !lower_hex(file.artifact_id, 64) || !lower_hex(file.sha256, 64) ||
        file.bytes == 0 || !is_safe_path(file.path) || file.path.find(':') != std::string::npos ||
        !gguf_extension(file.path)) {
      fail(E::Invalid);
    }
    const fs::path found = materialized_file_path(artifacts, file, true);
    const fs::path artifact = artifacts / file.artifact_id;
    // The path found is canonical up to its file name, so a link at the model or artifacts folder
    // would make it start elsewhere. For an artifact folder /s/P/artifacts/A (5 components),
    // /s/P/artifacts/A/b/m.gguf (7) passes: it is longer and its first five agree.
    if (std::distance(found.begin(), found.end()) <=
            std::distance(artifact.begin(), artifact.end()) ||
        !std::equal(artifact.begin(), artifact.end(), found.begin())) {
      fail(E::UnsafePath);
    }
    auto snapshot = std::make_shared<const resident::FileSnapshot>(
        resident::FileSnapshot::read(found, file.bytes, file.sha256, control));
    files.push_back({found, std::move(snapshot), file.sha256, index});
  }
  resident::ResidentModelFiles result(plan.origin_plan_id, plan.resolved_commit,
                                      std::move(manifest_snapshot), std::move(files));
  // Reading can take long, so the binding is asked for again after the last file, before a result
  // leaves.
  if (!approval.binding_holds()) fail(E::Cancelled);
  result.revalidate();
  result.attach_memory(std::move(metadata_memory), std::string(authority));
  // Runs again now that the memory is attached, because from here on a lapsed reservation also
  // makes revalidation fail.
  result.revalidate();
  return result;
}

}  // namespace vellox_razod_agent::model_store
