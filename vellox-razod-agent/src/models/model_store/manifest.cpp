// The manifest of a materialized model and the checks that prove a model folder is exactly what
// its origin plan describes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/models/model_store/internal.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

namespace vellox_razod_agent::model_store {

namespace fs = std::filesystem;
using detail::fail;

// Gives the exact bytes that a stored manifest is compared with. Files are listed in plan order,
// so a change to a field, its value or that order makes models already on disk fail with
// Integrity.
std::string model_manifest(const origin::OriginPlan& plan) {
  base::JsonArray files;
  files.reserve(plan.files.size());
  for (const origin::OriginFile& file : plan.files) {
    files.emplace_back(base::JsonObject{{"ordinal", base::Json(file.ordinal)},
                                        {"artifact_id", base::Json(file.artifact_id)},
                                        {"path", base::Json(file.path)},
                                        {"bytes", base::Json(file.bytes)},
                                        {"sha256", base::Json(file.sha256)}});
  }
  const base::Json manifest(base::JsonObject{
      {"format", base::Json(MANIFEST_FORMAT)},
      {"version", base::Json(MANIFEST_VERSION)},
      {"origin_plan_id", base::Json(plan.origin_plan_id)},
      {"transport_revision_id", base::Json(plan.transport_revision_id)},
      {"repository", base::Json(plan.repository)},
      {"resolved_commit", base::Json(plan.resolved_commit)},
      {"files", base::Json(std::move(files))},
      {"totals",
       base::Json(base::JsonObject{{"files", base::Json(plan.totals.files)},
                                   {"physical_bytes", base::Json(plan.totals.physical_bytes)}})}});
  std::string out;
  // The limit is one below the bound used when reading a manifest back. A result other than
  // Written, such as a manifest too large for it, makes the plan Invalid.
  if (transport::document::write_canonical(manifest, MAX_MANIFEST_BYTES - 1, out) !=
      transport::document::WriteStatus::Written) {
    fail(ModelMaterializationError::Invalid);
  }
  return out;
}

// Compares kind and size first, since they cost one lookup, and hashes the content only when both
// agree. A missing file and a wrong one both give Integrity, while trouble in opening or reading
// gives Storage.
void verify_regular_file(const fs::path& path, std::uint64_t bytes, std::string_view sha256,
                         const NativeModelPhase* custody) {
  if (custody != nullptr) fail(ModelMaterializationError::Invalid);  // no native phase exists
  const std::optional<base::FileStatus> status = detail::examine(path);
  if (!status) fail(ModelMaterializationError::Integrity);
  if (!status->is_regular() || status->size != bytes) fail(ModelMaterializationError::Integrity);
  base::ReadableFile file;
  try {
    // The look above and this open are separate steps, so links are refused here too; the path may
    // have been replaced in between.
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
  base::Sha256 hasher;
  // The file goes through one buffer of fixed size, so memory use does not grow with the size of
  // the model.
  std::vector<std::uint8_t> buffer(PLAIN_READ_CHUNK);
  for (;;) {
    std::size_t got = 0;
    try {
      got = base::read_some(file.fd.get(), buffer);
    } catch (const std::system_error&) {
      fail(ModelMaterializationError::Storage);
    }
    // A read of zero bytes marks the end of the file. A short read merely adds what it got and the
    // loop goes on.
    if (got == 0) break;
    hasher.update(base::ByteView(buffer.data(), got));
  }
  if (hasher.finish_hex() != sha256) fail(ModelMaterializationError::Integrity);
}

// Walks directory depth first and adds each regular file to found, named relative to root. Links
// and other special files stop the walk with UnsafePath. The budget is shared by reference across
// the recursion, so it bounds the whole walk and not one folder; an empty budget means no limit.
void collect_files(const fs::path& root, const fs::path& directory, std::set<std::string>& found,
                   std::optional<std::uint64_t>& budget, std::uint64_t depth,
                   const NativeModelPhase* custody) {
  if (custody != nullptr) fail(ModelMaterializationError::Invalid);
  std::vector<std::string> names;
  try {
    names = base::list_directory(directory);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
  for (const std::string& name : names) {
    if (budget) {
      // Folders count as well as files. With a budget of 3, a model holding the manifest, the
      // artifacts folder, one artifact folder and one file fails on its fourth entry.
      if (*budget == 0) fail(ModelMaterializationError::Invalid);
      --*budget;
    }
    const fs::path entry = directory / name;
    const std::optional<base::FileStatus> status = detail::examine(entry);
    // The name was listed a moment ago, so its absence means the folder is changing during the
    // walk.
    if (!status) fail(ModelMaterializationError::Integrity);
    if (status->is_directory()) {
      collect_files(root, entry, found, budget, depth + 1, custody);
    } else if (status->is_regular()) {
      // Taken against root and not against the current folder, so that names from deeper levels
      // keep their full path and can be compared with the expected set.
      const fs::path relative = entry.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..")
        fail(ModelMaterializationError::UnsafePath);
      std::string text = relative.generic_string();
      if (!base::is_valid_utf8(text)) fail(ModelMaterializationError::UnsafePath);
      std::replace(text.begin(), text.end(), '\\', '/');
      found.insert(std::move(text));
    } else {
      fail(ModelMaterializationError::UnsafePath);
    }
  }
}

// Goes from cheap to costly: the folder, the manifest, the planned files, and last a listing of
// the whole folder. The manifest is compared before a file is hashed, so a folder made for another
// plan is turned away early.
void verify_materialized_model(const fs::path& directory, std::string_view manifest_bytes,
                               const origin::OriginPlan& plan, const NativeModelPhase* custody) {
  if (custody != nullptr) fail(ModelMaterializationError::Invalid);
  const std::optional<base::FileStatus> folder = detail::examine(directory);
  if (!folder) fail(ModelMaterializationError::Integrity);
  if (!folder->is_directory()) fail(ModelMaterializationError::UnsafePath);
  const fs::path manifest_path = directory / std::string(MANIFEST_FILE_NAME);
  const std::optional<base::FileStatus> manifest = detail::examine(manifest_path);
  if (!manifest) fail(ModelMaterializationError::Integrity);
  // The size is tested before reading, so an oversized manifest is refused as UnsafePath without
  // being loaded.
  if (!manifest->is_regular() || manifest->size > MAX_MANIFEST_BYTES) {
    fail(ModelMaterializationError::UnsafePath);
  }
  std::optional<base::Bytes> stored;
  try {
    stored = base::read_file_bounded(manifest_path, MAX_MANIFEST_BYTES);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
  // The lengths must be compared first, because memcmp reads manifest_bytes.size() bytes from both
  // sides.
  if (!stored || stored->size() != manifest_bytes.size() ||
      std::memcmp(stored->data(), manifest_bytes.data(), manifest_bytes.size()) != 0) {
    fail(ModelMaterializationError::Integrity);
  }
  const fs::path artifacts = directory / std::string(ARTIFACTS_DIRECTORY);
  if (safe_path_state(artifacts) != PathState::Directory)
    fail(ModelMaterializationError::UnsafePath);
  // The walk below starts at the model folder itself, so the manifest appears among the files
  // found and has to be expected too.
  std::set<std::string> expected{std::string(MANIFEST_FILE_NAME)};
  for (const origin::OriginFile& file : plan.files) {
    // Passing true makes a missing folder an error; verification must not create what it is meant
    // to check.
    verify_regular_file(materialized_file_path(artifacts, file, true), file.bytes, file.sha256,
                        custody);
    // Built in the same form collect_files produces, with forward slashes and relative to the
    // model folder, for example "artifacts/<id>/lib/a.so".
    expected.insert(std::string(ARTIFACTS_DIRECTORY) + "/" + file.artifact_id + "/" + file.path);
  }
  std::set<std::string> found;
  // Left empty, so the walk visits the whole folder without an entry limit.
  std::optional<std::uint64_t> budget;
  collect_files(directory, directory, found, budget, 0, custody);
  // The planned files have been verified by now, so what this mainly finds is a file that the plan
  // does not name.
  if (found != expected) fail(ModelMaterializationError::Integrity);
}

}  // namespace vellox_razod_agent::model_store
