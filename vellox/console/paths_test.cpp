/*
 * Checks the choice of job folders against full expected paths under a temporary folder. Each test
 * builds a Database from a path alone and hands it over with a catalog. The table test needs no
 * folders on disk, the link test creates real ones because resolution reads them, and the home
 * test changes the process environment and puts it back.
 */
#include "vellox/console/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox::console::paths {
namespace {

namespace fs = std::filesystem;

class ConsoleRoots : public ::testing::Test {
 protected:
  base::testing::TempDir temp;
  // Canonical because the functions return resolved paths: if the temporary folder were itself
  // reached through a link, the expected paths would not match. It is initialized from temp, so it
  // must stay declared after it.
  fs::path dir = fs::canonical(temp.path());
};

TEST_F(ConsoleRoots, BesideTheDatabaseUnlessThatIsTheCatalogOrInsideIt) {
  struct Case {
    const char* name;
    const char* database;
    const char* catalog;
    const char* result;
    const char* work;
  };
  for (const Case& c : std::vector<Case>{
           {"apart", "console/console.db", "catalog", "console/outputs", "console/jobs"},
           {"database inside the catalog", "catalog/console.db", "catalog",
            "catalog-console-outputs", "catalog-console-jobs"},
           {"the catalog is the result candidate itself", "console/console.db", "console/outputs",
            "console/outputs-console-outputs", "console/jobs"},
           {"a sibling whose name only starts alike", "cat2/console.db", "cat", "cat2/outputs",
            "cat2/jobs"},
           {"dots in the catalog path", "catalog/console.db", "console/../catalog/.",
            "catalog-console-outputs", "catalog-console-jobs"},
       }) {
    SCOPED_TRACE(c.name);
    const database::Database db(dir / c.database);
    EXPECT_EQ(result_root(db, dir / c.catalog), dir / c.result);
    EXPECT_EQ(work_root(db, dir / c.catalog), dir / c.work);
  }
  EXPECT_TRUE(temp.empty());  // nothing was created
}

// For the outputs folder the candidate resolves to catalog/inner and falls back, while the jobs
// candidate meets no link and stays beside the database.
TEST_F(ConsoleRoots, FollowsLinksBeforeComparing) {
  fs::create_directories(dir / "catalog" / "inner");
  fs::create_directories(dir / "console");
  // The database's folder holds a link named "outputs" that leads into the catalog.
  fs::create_directory_symlink(dir / "catalog" / "inner", dir / "console" / "outputs");
  const database::Database db(dir / "console" / "console.db");
  EXPECT_EQ(result_root(db, dir / "catalog"), dir / "catalog-console-outputs");
  EXPECT_EQ(work_root(db, dir / "catalog"), dir / "console" / "jobs");

  // A catalog reached through a link is the same catalog.
  fs::create_directory_symlink(dir / "catalog", dir / "catalog-link");
  const database::Database inside(dir / "catalog" / "console.db");
  EXPECT_EQ(result_root(inside, dir / "catalog-link"), dir / "catalog-console-outputs");
}

TEST_F(ConsoleRoots, ExpandsTheHomeFolderOfTheCatalog) {
  const char* saved = ::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. An unset
  // HOME is remembered as nullopt, so that it is unset again afterwards.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", dir.c_str(), 1);
  const database::Database db(dir / "models" / "console.db");
  // Both calls run while HOME names the test folder; "~/models" then is the folder that holds the
  // database, which forces the fallback.
  const fs::path result = result_root(db, "~/models");
  const fs::path work = work_root(db, "~/models");
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(result, dir / "models-console-outputs");
  EXPECT_EQ(work, dir / "models-console-jobs");
}

}  // namespace
}  // namespace vellox::console::paths
