// Where the console keeps the results of its jobs and the scratch folders of running jobs: beside
// the console database, unless that place is the catalog or lies inside it; then beside the
// catalog. Pure path computations: nothing is created, removed or tested, and the file system is
// read only to resolve symbolic links.
#pragma once

#include <filesystem>

#include "vellox/console/database.hpp"

namespace vellox::console::paths {

// "outputs" beside the database, or "<catalog>-console-outputs" beside the catalog.
std::filesystem::path result_root(const database::Database& database,
                                  const std::filesystem::path& catalog);
// "jobs" beside the database, or "<catalog>-console-jobs" beside the catalog.
std::filesystem::path work_root(const database::Database& database,
                                const std::filesystem::path& catalog);

}  // namespace vellox::console::paths
