// Which records a whole-catalog operation covers, which objects they need, and how many bytes a
// file or tree holds.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/fs.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace vellox::lifecycle::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Size of the file an entry leads to (a link is followed); nullopt when it is no regular file or
// nothing is there.
std::optional<std::uint64_t> regular_size(const fs::path& path, const base::FileStatus& own) {
  if (own.is_regular()) return own.size;
  if (!own.is_symlink()) return std::nullopt;
  std::error_code error;
  const fs::file_status target = fs::status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;  // dangling
    throw std::system_error(error, "stat " + path.string());
  }
  if (!fs::is_regular_file(target)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path);  // a vanished target is the system's error
  return static_cast<std::uint64_t>(size);
}

// The names in a folder; nothing for one that denies its listing.
std::vector<std::string> listable_names(const fs::path& folder, bool follow) {
  try {
    base::UniqueFd fd = base::open_directory(folder, follow);
    return base::list_directory_fd(fd.get());
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::permission_denied) return {};
    if (error.code() == std::errc::no_such_file_or_directory) return {};
    throw;
  }
}

}  // namespace

std::vector<Json> selected_closure(const fs::path& root, const catalog::Records& records,
                                   const std::optional<std::string>& selector) {
  std::vector<std::string> roots;
  if (selector) {
    roots.push_back(
        catalog::detail::resolve_selector(root, records, *selector).at("id").as_string());
  } else {
    roots.reserve(records.size());
    for (const auto& member : records) roots.emplace_back(member.key);
    std::sort(roots.begin(), roots.end());
  }
  std::vector<Json> result;
  std::unordered_set<std::string> taken;
  for (const std::string& id : roots) {
    if (taken.count(id) != 0) continue;  // already placed as the base of an earlier root
    for (Json& record : catalog::detail::artifact_closure(records, id)) {
      if (taken.insert(record.at("id").as_string()).second) result.push_back(std::move(record));
    }
  }
  return result;
}

std::set<std::string> required_object_ids(const fs::path& root, const std::vector<Json>& records) {
  std::set<std::string> result;
  for (const Json& record : records) {
    // One record at a time: its own entries, with the delta bases they reach wherever those live.
    const Json manifest =
        catalog::detail::manifest_for_records(root, {record}, record.at("id").as_string());
    for (const auto& member : manifest.at("chunks").as_object()) result.emplace(member.key);
  }
  return result;
}

std::uint64_t path_bytes(const fs::path& path) {
  const std::optional<base::FileStatus> top = base::lstat_path(path);
  if (!top) return 0;
  if (const std::optional<std::uint64_t> size = regular_size(path, *top)) return *size;
  std::error_code error;
  if (!fs::is_directory(fs::status(path, error)) || error) return 0;

  std::uint64_t total = 0;
  std::vector<std::pair<fs::path, bool>> pending{
      {path, true}};  // the top may be a link to a folder
  while (!pending.empty()) {
    auto [folder, follow] = std::move(pending.back());
    pending.pop_back();
    for (const std::string& name : listable_names(folder, follow)) {
      const fs::path entry = folder / name;
      const std::optional<base::FileStatus> status = base::lstat_path(entry);
      if (!status) continue;  // gone since the listing: no regular file
      if (status->is_directory()) {
        pending.emplace_back(entry, false);
      } else if (const std::optional<std::uint64_t> size = regular_size(entry, *status)) {
        total += *size;
      }
    }
  }
  return total;
}

}  // namespace vellox::lifecycle::detail
