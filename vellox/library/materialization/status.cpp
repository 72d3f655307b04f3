// What the cache holds compared with the disk: byte-exact intactness, quick presence, the status
// with the budget, the entries of one archive and the summaries.
#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::materialization {
namespace fs = std::filesystem;

using base::Json;
using base::JsonArray;
using base::JsonObject;

namespace {

// Regular files below `folder` as "/"-joined relative paths; links are neither collected nor
// followed, and a sub-folder that cannot be listed is skipped. nullopt when the walk fails.
std::optional<std::set<std::string>> listed_files(const fs::path& folder) {
  std::set<std::string> found;
  // Folders still to be listed, relative to `folder`, with the empty string for `folder` itself.
  // Using a list in place of recursion keeps deep trees from using up the call stack.
  std::vector<std::string> pending{""};
  bool top = true;
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const fs::path here = relative.empty() ? folder : folder / relative;
    std::vector<std::string> names;
    try {
      names = base::list_directory(here);
    } catch (const std::system_error&) {
      // Only the first listing, that of `folder` itself, makes the walk fail. Files below a
      // skipped sub-folder are missing from the result.
      if (top) return std::nullopt;
      continue;
    }
    top = false;
    for (const std::string& name : names) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      std::optional<base::FileStatus> status;
      try {
        status = base::lstat_path(folder / child);
      } catch (const std::system_error&) {
        return std::nullopt;
      }
      // A name may vanish between the listing and this call; it is then left out like a link.
      if (!status || status->is_symlink()) continue;
      if (status->is_directory()) {
        pending.push_back(child);
      } else if (status->is_regular()) {
        found.insert(child);
      }
    }
  }
  return found;
}

// Sums of byte counts can pass 64 bits only in a hostile registry; the figures stay exact anyway.
__extension__ typedef unsigned __int128 Wide;

// Values up to INT64_MAX become ordinary integers. Larger ones are written out as decimal text,
// lowest digit first and then reversed: 9223372036854775808 starts with its final 8. Zero takes
// the first branch, so the digit text is never empty.
Json exact_integer(Wide value) {
  if (value <= static_cast<Wide>(INT64_MAX)) {
    return Json(static_cast<std::int64_t>(value));
  }
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return Json::integer_from_text(digits);
}

// Needs a record that load() has validated, as the dereference has no check of its own. It serves
// entries and file records alike, since both have "bytes".
std::int64_t bytes_of(const Json& record) { return *record.at("bytes").to_int64(); }

}  // namespace

// Tests run from cheap to costly: kind of target, names, sizes, and only then the digest, which
// needs the file's contents. For large models this is slow, so callers that can do with less use
// record_files_present.
bool MaterializationCache::record_is_intact(const Json& record) {
  const fs::path target(record.at("path").as_string());
  const std::optional<base::FileStatus> status = detail::lstat_quiet(target);
  if (!status || status->is_symlink()) return false;
  const JsonArray& files = record.at("files").as_array();
  if (record.at("kind").as_string_view() == "file") {
    if (!status->is_regular()) return false;
  } else {
    if (!status->is_directory()) return false;
    const std::optional<std::set<std::string>> listed = listed_files(target);
    if (!listed) return false;
    std::set<std::string> recorded;
    for (const Json& file : files) recorded.insert(file.at("filename").as_string());
    // The sets must be equal, so an extra regular file in the bundle folder fails the check just
    // as a missing one does.
    if (*listed != recorded) return false;
  }
  for (const Json& file : files) {
    const fs::path path(file.at("path").as_string());
    const std::optional<base::FileStatus> file_status = detail::lstat_quiet(path);
    if (!file_status || file_status->is_symlink() || !file_status->is_regular()) return false;
    if (file_status->size != static_cast<std::uint64_t>(bytes_of(file))) return false;
    if (detail::sha256(path) != file.at("sha256").as_string_view()) return false;
  }
  return true;
}

// Looks at file status only and reads no contents, so a file changed without a change in size
// still counts as present. A system error while looking counts as absent.
bool MaterializationCache::record_files_present(const Json& record) const {
  try {
    for (const Json& file : record.at("files").as_array()) {
      const fs::path path(file.at("path").as_string());
      const std::optional<base::FileStatus> status = base::lstat_path(path);
      if (!status || status->is_symlink() || !status->is_regular() ||
          status->size != static_cast<std::uint64_t>(bytes_of(file))) {
        return false;
      }
      // Climbs from the file to the cache root and wants a real folder at each step. With root /c
      // and file /c/x/f it checks /c/x, then /c, and stops. The root is tested before the
      // comparison ends the loop, so it may not be a link either.
      for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
        const std::optional<base::FileStatus> folder_status = base::lstat_path(folder);
        if (!folder_status || folder_status->is_symlink() || !folder_status->is_directory()) {
          return false;
        }
        if (detail::same_path(folder.native(), root_.native())) break;
        if (folder == folder.parent_path()) return false;  // the top, without meeting the root
      }
    }
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

Json MaterializationCache::status() const { return status(load()); }

Json MaterializationCache::status(const Json& registry,
                                  const std::set<std::string>& verified_entry_ids) const {
  JsonArray listed;
  Wide used = 0;
  for (const auto& [entry_id, record] : registry.at("entries").as_object()) {
    // Ids in the set are taken as intact without hashing, which saves a second read for a caller
    // that has just verified them. Entries that fail are left out of both the list and the used
    // bytes.
    if (verified_entry_ids.contains(std::string(entry_id)) || record_is_intact(record)) {
      used += static_cast<std::uint64_t>(bytes_of(record));
      listed.push_back(record);
    }
  }
  const auto budget = static_cast<Wide>(budget_bytes_);
  // The subtraction is unsigned and would wrap, hence the test first: 120 used of 100 gives 0
  // available. With exactly 100 used, nothing is available but the budget is not yet exceeded.
  const Wide available = used >= budget ? 0 : budget - used;
  JsonObject summary{{"bytes", budget_bytes_},
                     {"used_bytes", exact_integer(used)},
                     {"available_bytes", exact_integer(available)},
                     {"over_budget", used > budget},
                     {"policy", "warn"}};
  return JsonObject{
      {"root", root_.string()}, {"entries", std::move(listed)}, {"budget", std::move(summary)}};
}

JsonArray MaterializationCache::verified_entries_for_archive(const fs::path& archive) const {
  const fs::path wanted = detail::resolve(detail::expand_home(archive));
  const Json registry = load();
  JsonArray found;
  for (const auto& [entry_id, record] : registry.at("entries").as_object()) {
    const fs::path recorded = detail::resolve(fs::path(record.at("archive").as_string()));
    // The paths are compared first, so only entries of the wanted archive are hashed. Both sides
    // go through detail::resolve so that different spellings of a path can meet.
    if (recorded == wanted && record_is_intact(record)) found.push_back(record);
  }
  return found;
}

// Counts by presence and not by digest, so its figures can be higher than those of status() when a
// file was altered but kept its size.
Json MaterializationCache::summary() const {
  const Json registry = load();
  std::int64_t count = 0;
  Wide bytes = 0;
  for (const auto& [entry_id, record] : registry.at("entries").as_object()) {
    if (!record_files_present(record)) continue;
    ++count;
    bytes += static_cast<std::uint64_t>(bytes_of(record));
  }
  return JsonObject{{"entries", count}, {"bytes", exact_integer(bytes)}};
}

std::optional<Json> MaterializationCache::entry_summary(std::string_view entry_id) const {
  const Json registry = load();
  const Json* record = registry.at("entries").find(entry_id);
  if (record == nullptr) return std::nullopt;
  // Returns a copy, because the pointer leads into the local registry, which ends with this call.
  // The record has passed validation, but the disk is not consulted.
  return *record;
}

}  // namespace vellox::materialization
