// The folders a scan covers when its caller names none.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/scan_tools.hpp"
#include "vellox/library/full_scan/internal.hpp"

namespace vellox::full_scan::detail {
namespace {

std::vector<fs::path> override_values(std::string_view text) {
  std::vector<fs::path> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      const fs::path piece(std::string(text.substr(start, end - start)));
      // "~" or "~user" expanded; an unknown user leaves the piece as written.
      values.push_back(base::expand_user(piece).value_or(piece));
    }
    start = end + 1;
  }
  return values;
}

fs::path home_folder() { return base::expand_user("~").value_or(fs::path("~")); }

// The subfolders of a volume parent; a parent that is missing or not a folder gives none.
void add_volume_entries(const fs::path& parent, std::vector<fs::path>& values) {
  std::error_code error;
  if (!fs::is_directory(parent, error)) {
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
      throw fs::filesystem_error("cannot examine the volume folder", parent, error);
    }
    return;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
    if (entry.is_directory()) values.push_back(entry.path());  // a link to a folder too
  }
}

}  // namespace

std::vector<fs::path> default_scan_roots(const fs::path& state_root) {
  std::vector<fs::path> values;
  const char* variable = std::getenv("VELLOX_FULL_SCAN_ROOTS");
  if (variable != nullptr && *variable != '\0') {
    values = override_values(variable);
  } else {
    const fs::path home = home_folder();
    values.push_back(home);
    for (const fs::path& parent : platform::volume_parents(home)) {
      add_volume_entries(parent, values);
    }
  }
  std::vector<fs::path> roots;
  for (const fs::path& value : values) {
    const std::optional<fs::path> resolved = resolve_scan_path(value);
    if (!resolved) continue;
    std::error_code error;
    if (!fs::is_directory(*resolved, error)) continue;
    if (is_excluded(*resolved, {state_root})) continue;
    if (is_excluded(*resolved, roots)) continue;
    std::erase_if(roots, [&](const fs::path& root) { return is_excluded(root, {*resolved}); });
    roots.push_back(*resolved);
  }
  std::sort(roots.begin(), roots.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return roots;
}

}  // namespace vellox::full_scan::detail
