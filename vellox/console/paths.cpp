/*
 * Brings the candidate folder and the catalog to one normal form and only then compares them, so
 * that links, dots and trailing separators cannot hide that a job folder would land in the
 * catalog. The two public functions differ only in the folder name and the suffix they hand to
 * root_for. Outputs and jobs are judged separately, so one can fall back while the other stays
 * beside the database.
 */
#include "vellox/console/paths.hpp"

#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace vellox::console::paths {
namespace {

// Absolute, links followed as far as the path exists, "." and ".." removed; never fails on a
// missing component.
std::filesystem::path resolve(const std::filesystem::path& path) { return base::real_path(path); }

// Turns "/data/models/" into "/data/models" but leaves "/" alone. With the separator kept,
// filename() would be empty and the fallback would become "/data/models/-console-outputs", inside
// the catalog.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

// Whole components: /data/models2 does not lie inside /data/models.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::filesystem::path root_for(const database::Database& database,
                               const std::filesystem::path& catalog, std::string_view folder,
                               std::string_view suffix) {
  const std::filesystem::path candidate =
      without_trailing_separator(resolve(database.path().parent_path() / folder));
  const std::filesystem::path catalog_root =
      without_trailing_separator(resolve(base::expand_user(catalog).value_or(catalog)));
  if (is_within(candidate, catalog_root)) {
    return resolve(catalog_root.parent_path() /
                   (catalog_root.filename().string() + std::string(suffix)));
  }
  return candidate;
}

}  // namespace

std::filesystem::path result_root(const database::Database& database,
                                  const std::filesystem::path& catalog) {
  return root_for(database, catalog, "outputs", "-console-outputs");
}

std::filesystem::path work_root(const database::Database& database,
                                const std::filesystem::path& catalog) {
  return root_for(database, catalog, "jobs", "-console-jobs");
}

}  // namespace vellox::console::paths
