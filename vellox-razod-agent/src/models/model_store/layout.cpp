// The store's layout: path rules, the directory routines every other operation builds on, and the
// error translations.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/models/model_store/internal.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

namespace vellox_razod_agent::model_store {

namespace fs = std::filesystem;

// The switch has no default, so a compiler can warn when a new error lacks a case. The return
// after it answers for values outside the enumeration.
std::string_view code(ModelMaterializationError error) noexcept {
  switch (error) {
    case ModelMaterializationError::Invalid:
      return "model_materialization_invalid";
    case ModelMaterializationError::UnsafePath:
      return "model_materialization_unsafe_path";
    case ModelMaterializationError::Integrity:
      return "model_materialization_integrity";
    case ModelMaterializationError::Storage:
      return "model_materialization_storage";
    case ModelMaterializationError::Cancelled:
      return "model_materialization_cancelled";
  }
  return "model_materialization_invalid";
}

std::string_view debug_name(ModelMaterializationError error) noexcept {
  switch (error) {
    case ModelMaterializationError::Invalid:
      return "Invalid";
    case ModelMaterializationError::UnsafePath:
      return "UnsafePath";
    case ModelMaterializationError::Integrity:
      return "Integrity";
    case ModelMaterializationError::Storage:
      return "Storage";
    case ModelMaterializationError::Cancelled:
      return "Cancelled";
  }
  return "Invalid";
}

// The error's code text becomes the message of what(). The call is qualified because the class has
// a member named code, which would hide the free function here.
ModelMaterializationFailure::ModelMaterializationFailure(ModelMaterializationError error)
    : std::runtime_error(std::string(model_store::code(error))), code_(error) {}

namespace detail {

[[noreturn]] void fail(ModelMaterializationError error) {
  throw ModelMaterializationFailure(error);
}

// Absence is an answer, not an error, and each caller decides what it means: ModelStore::open and
// the verification routines turn it into Integrity.
std::optional<base::FileStatus> examine(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error& error) {
    fail(map_path_error(error.code()));
  }
}

// The path must exist: a missing one fails as Integrity, other failures as Storage.
fs::path canonical(const fs::path& path) {
  std::error_code error;
  fs::path resolved = base::real_path_strict(path, error);
  if (error) fail(map_path_error(error));
  return resolved;
}

}  // namespace detail

using detail::fail;

namespace {

// U+0000 to U+001F, U+007F and U+0080 to U+009F (written C2 80 to C2 9F).
bool has_control(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// Accepts a single name that stays one level deep when joined to a folder. Only the exact names
// "." and ".." are refused, so "a..b" is fine.
bool is_path_component(std::string_view text) noexcept {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/\\") == std::string_view::npos && !has_control(text);
}

// Accepts a relative path of at most 512 bytes whose pieces are each a valid component. "a//b"
// fails on its empty middle piece and "a/" on its empty last one; there start equals the text's
// size, which substr still allows, so nothing is thrown from this noexcept function.
bool is_safe_path(std::string_view text) noexcept {
  if (text.empty() || text.size() > 512 || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos || has_control(text)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_path_component(piece)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A path that should exist but does not means the model is incomplete, hence Integrity; other
// system errors are trouble with the storage itself.
ModelMaterializationError map_path_error(const std::error_code& error) noexcept {
  return error == std::errc::no_such_file_or_directory ? ModelMaterializationError::Integrity
                                                       : ModelMaterializationError::Storage;
}

// Codes not named here, unknown ones included, fall through to Storage.
ModelMaterializationError map_staging_error(std::string_view origin_staging_code) noexcept {
  if (origin_staging_code == "origin_staging_invalid") return ModelMaterializationError::Invalid;
  if (origin_staging_code == "origin_staging_unsafe_path" ||
      origin_staging_code == "origin_staging_state_mismatch") {
    return ModelMaterializationError::UnsafePath;
  }
  if (origin_staging_code == "origin_staging_integrity") {
    return ModelMaterializationError::Integrity;
  }
  return ModelMaterializationError::Storage;
}

// Links are not followed, so a link, like a socket or device, matches neither kind and throws
// UnsafePath instead of giving a state.
PathState safe_path_state(const fs::path& path) {
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(path);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
  if (!status) return PathState::Absent;
  if (status->is_directory()) return PathState::Directory;
  if (status->is_regular()) return PathState::RegularFile;
  fail(ModelMaterializationError::UnsafePath);
}

void create_private_directory(const fs::path& path) {
  try {
    base::make_directory(path, base::PRIVATE_DIRECTORY_MODE);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
}

namespace {

// Steps one level down and returns the canonical path of the child. A missing child is made only
// when create is set; otherwise it fails as UnsafePath, not Integrity. The name is checked before
// it is joined, so a slash or ".." cannot move the step elsewhere.
fs::path child_directory(const fs::path& parent, std::string_view name, bool create) {
  if (!is_path_component(name)) fail(ModelMaterializationError::Invalid);
  const fs::path child = parent / fs::path(std::string(name));
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(child);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
  if (!status) {
    if (!create) fail(ModelMaterializationError::UnsafePath);
    create_private_directory(child);
  } else if (!status->is_directory()) {
    fail(ModelMaterializationError::UnsafePath);
  }
  // Both sides are resolved, so a link higher up in parent affects them alike and the comparison
  // stays fair. The child must lie inside the parent and differ from it.
  const fs::path canonical_child = detail::canonical(child);
  const fs::path canonical_parent = detail::canonical(parent);
  if (!base::path_within(canonical_child, canonical_parent) ||
      canonical_child == canonical_parent) {
    fail(ModelMaterializationError::UnsafePath);
  }
  return canonical_child;
}

}  // namespace

fs::path create_child_directory(const fs::path& parent, std::string_view name) {
  return child_directory(parent, name, true);
}

fs::path existing_child_directory(const fs::path& parent, std::string_view name) {
  return child_directory(parent, name, false);
}

// Walks from base through the artifact folder and each folder of file.path, making missing ones
// unless existing is set. For "lib/x/a.so" the pieces are lib, x and a.so: the first two go
// through child_directory, and the last is joined to the result. The file itself is not examined,
// so it may still be absent, as it must be able to be while a model is being written.
fs::path materialized_file_path(const fs::path& base, const origin::OriginFile& file,
                                bool existing) {
  fs::path directory = child_directory(base, file.artifact_id, !existing);
  std::vector<std::string_view> pieces;
  std::string_view rest = file.path;
  if (rest.empty()) fail(ModelMaterializationError::Invalid);
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Without a slash the count is npos, and substr then takes all that is left, which is the file
    // name.
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    directory = child_directory(directory, pieces[i], !existing);
  }
  return directory / fs::path(std::string(pieces.back()));
}

void sync_directory(const fs::path& path) {
  try {
    // The base qualifier matters: without it the call would find this function and recurse.
    base::sync_directory(path);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
}

// A link to a folder is refused because the look does not follow it. Keeping the canonical path
// lets verified_admitted_resident_files compare the paths it finds with the store's own, component
// by component.
std::shared_ptr<ModelStore> ModelStore::open(const fs::path& path) {
  const std::optional<base::FileStatus> status = detail::examine(path);
  if (!status) fail(ModelMaterializationError::Integrity);
  if (!status->is_directory()) fail(ModelMaterializationError::UnsafePath);
  return std::shared_ptr<ModelStore>(new ModelStore(detail::canonical(path)));
}

// Joins the name and nothing more: the disk is not touched and the folder may be missing, so
// callers examine the result.
fs::path ModelStore::model_directory(std::string_view origin_plan_id) const {
  return root_ / fs::path(std::string(origin_plan_id));
}

}  // namespace vellox_razod_agent::model_store
