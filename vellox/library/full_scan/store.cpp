// The last completed scan document, kept in one file of the service's state folder and replaced
// by one rename of a fully written, synced file, so a reader sees the previous document or the new.
#include <fcntl.h>

#include <mutex>
#include <system_error>

#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/full_scan/internal.hpp"

namespace vellox::full_scan {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::VelloxError;

// A missing key counts as unequal. The type matters too: the string "1" does not equal the number
// 1.
bool member_equals(const Json& document, std::string_view key, const Json& expected) {
  const Json* value = document.find(key);
  return value != nullptr && *value == expected;
}

// Gates both reading and publishing, so a document that could not be read back is not written
// either.
bool completed_of_this_format(const Json& document) {
  return document.is_object() && member_equals(document, "format", Json(FULL_SCAN_FORMAT)) &&
         member_equals(document, "version", Json(FULL_SCAN_VERSION)) &&
         member_equals(document, "status", Json("completed"));
}

}  // namespace

// The path is made absolute and resolved once, so a later change of working directory does not
// move the store. A state root that cannot be expanded is used as given.
FullScanStore::FullScanStore(const fs::path& state_root) {
  const fs::path expanded = base::expand_user(state_root).value_or(state_root);
  path_ = base::real_path(fs::absolute(expanded)) / std::string(FULL_SCAN_NAME);
}

// Built anew on each call, so a caller may change its copy. Its status is "never", which publish()
// refuses.
Json FullScanStore::empty() {
  return Json(JsonObject{
      {"format", FULL_SCAN_FORMAT},
      {"version", FULL_SCAN_VERSION},
      {"status", "never"},
      {"completed_at", Json()},
      {"roots", Json::array()},
      {"totals", JsonObject{{"candidates", 0},
                            {"organizable", 0},
                            {"recognized_unsafe", 0},
                            {"physical_bytes", 0},
                            {"organizable_bytes", 0}}},
      {"candidates", Json::array()},
  });
}

// Shares its lock with publish(), so calls on one store take turns. Having no file yet is a normal
// state and gives the empty document.
Json FullScanStore::status() const {
  const std::lock_guard lock(lock_);
  std::error_code error;
  // A dangling link names nothing.
  if (!fs::exists(path_, error)) return empty();
  Json document;
  try {
    document = base::read_json_file(path_, {.max_bytes = MAX_SCAN_RECORD_BYTES});
  } catch (const base::JsonFileError& error) {
    using Problem = base::JsonFileError::Problem;
    // The existence test above follows links but this read does not accept one, so a link to a
    // real file passes there and ends here.
    if (error.problem() == Problem::Missing || error.problem() == Problem::NotRegular) {
      throw VelloxError("full scan inventory is unsafe");
    }
    if (error.problem() == Problem::TooLarge) throw VelloxError("full scan inventory is too large");
    base::throw_with_cause(error, VelloxError("full scan inventory is unreadable"));
  }
  if (!completed_of_this_format(document)) {
    throw VelloxError("full scan inventory has an invalid schema");
  }
  // Only the outer shape is checked; the entries inside candidates and totals are left to whoever
  // uses them.
  const Json* candidates = document.find("candidates");
  const Json* totals = document.find("totals");
  if (candidates == nullptr || !candidates->is_array() || totals == nullptr ||
      !totals->is_object()) {
    throw VelloxError("full scan inventory has an invalid schema");
  }
  return document;
}

// Returns the caller's own document, not a copy, so the reference lives only as long as the
// argument. Format and size are checked before anything on disk is touched.
const Json& FullScanStore::publish(const Json& document) const {
  if (!completed_of_this_format(document)) throw VelloxError("full scan result is invalid");
  const std::string encoded = format::canonical_json(document);
  // Counts encoded bytes; a document of exactly the limit is accepted, as it is when read.
  if (encoded.size() > MAX_SCAN_RECORD_BYTES) throw VelloxError("full scan result is too large");
  const std::lock_guard lock(lock_);
  const fs::path folder = path_.parent_path();
  // Only a folder created here gets the private mode; one that exists keeps its own.
  if (!base::lstat_path(folder)) {
    base::make_directories(folder.parent_path());
    base::make_directory_if_missing(folder, base::PRIVATE_DIRECTORY_MODE);
  }
  // Placed in the target's folder because a rename replaces a file in one step only within a
  // single file system.
  base::TempFile temporary =
      base::create_temp_file(folder, std::string(FULL_SCAN_NAME), ".tmp", base::PRIVATE_FILE_MODE);
  try {
    base::set_permissions_fd(temporary.fd.get(), base::PRIVATE_FILE_MODE);
    base::write_all(temporary.fd.get(), base::as_bytes(encoded));
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    base::sync_fd(temporary.fd.get());
    temporary.fd.close();
    const std::optional<base::FileStatus> existing = base::lstat_path(path_);
    // A rename would silently replace the link itself, so a link is refused and left in place.
    if (existing && existing->is_symlink()) throw VelloxError("full scan inventory is unsafe");
    base::rename_path(temporary.path, path_);
  } catch (...) {
    // A failed removal is swallowed so that the caller gets the error that stopped the publish.
    try {
      base::remove_file(temporary.path);
    } catch (const std::system_error&) {
    }
    throw;
  }
  return document;
}

}  // namespace vellox::full_scan
