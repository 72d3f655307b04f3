/*
 * Exercises catalog removal against real catalogs in temporary folders, from refusals and reports
 * to failures halfway through. The fixture tests share a chain of three artifacts and one
 * unrelated artifact, built anew for each test. Injected rename faults serve two ends: recording
 * the order in which records move, and failing a move to see the earlier ones undone. The last
 * test stops a cascade at many points, then checks the catalog and removes again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace {

using base::Json;
using base::testing::names_in;
using base::testing::TempDir;
namespace catalog = vellox::catalog;
namespace cd = vellox::catalog::detail;
namespace lifecycle = vellox::lifecycle;
namespace fx = vellox::testing::lifecycle;
namespace fs = std::filesystem;

// Gives the text of the exception, or "no error" when the work returns normally, so a call that
// wrongly succeeds fails the comparison instead of passing unnoticed.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A chain a <- b <- c and an unrelated artifact d.
class Remove : public ::testing::Test {
 protected:
  // `root` is initialised from `dir`, so `dir` must stay declared before it.
  TempDir dir;
  fs::path root = dir / "cat";
  std::string a, b, c, d;

  void SetUp() override {
    // The last argument names the base, so each base is added before the artifact built on it.
    a = fx::add_model(root, dir.path(), "a", 1);
    b = fx::add_model(root, dir.path(), "b", 2, "a");
    c = fx::add_model(root, dir.path(), "c", 3, "b");
    d = fx::add_model(root, dir.path(), "d", 4);
  }

  bool present(const std::string& id) const {
    return fs::exists(root / "manifests" / (id + ".json"));
  }
};

TEST_F(Remove, DependentsBlockUnlessCascadingAndReferencesBlockADeletion) {
  const auto before = base::testing::snapshot_tree(root);
  // Both modes refuse, because the dependents are searched before the dry run and the deletion
  // part ways.
  for (const bool remove : {false, true}) {
    EXPECT_EQ(message_of([&] { lifecycle::catalog_remove(root, "a", false, remove); }),
              "artifact 'b' depends on 'a'; use cascade");
  }
  EXPECT_EQ(message_of([&] { lifecycle::catalog_remove(root, "zz-none"); }),
            "catalog contains no artifact matching 'zz-none'");
  // A reference to a dependent blocks like one to the target; a dry run only names them.
  catalog::catalog_ref_set(root, "team/c", c);
  // Set after "team/c" but expected before it below, which shows that the names are sorted and not
  // listed in order of creation.
  catalog::catalog_ref_set(root, "team/a", a);
  // Taken once the references exist, so the comparison at the end covers both the dry run and the
  // refused deletion.
  const auto with_refs = base::testing::snapshot_tree(root);
  const Json report = lifecycle::catalog_remove(root, "a", true, false);
  EXPECT_EQ(*report.find("blocking_references"),
            Json(base::JsonArray{Json("team/a"), Json("team/c")}));
  EXPECT_EQ(*report.find("affected_artifacts"), Json(3));
  EXPECT_EQ(*report.find("removed_artifacts"), Json(0));
  EXPECT_EQ(*report.find("dry_run"), Json(true));
  EXPECT_EQ(message_of([&] { lifecycle::catalog_remove(root, "a", true, true); }),
            "cannot remove artifacts referenced by: 'team/a', 'team/c'");
  EXPECT_EQ(base::testing::snapshot_tree(root), with_refs);
  (void)before;
}

TEST_F(Remove, CascadeMovesDependentsBeforeBasesAndLeavesObjectsToCollection) {
  std::set<std::string> remaining_objects = fx::objects_of(root, d);
  std::set<std::string> all = cd::all_object_ids(root);
  std::uint64_t collectable = 0;
  // Each comparison adds 0 or 1, which counts the objects that d does not need. An object shared
  // between d and the chain stays out of the count.
  for (const std::string& digest : all) collectable += remaining_objects.count(digest) == 0;

  std::vector<std::string> moved;
  // The action only records the path and no error is given, so the renames go through. With
  // `every` set it runs for each matching rename, not just one.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = "/manifests/",
                         .action = [&](std::string_view path) { moved.emplace_back(path); },
                         .every = true});
  const Json result = lifecycle::catalog_remove(root, "a", true, true);
  base::clear_fs_faults();
  EXPECT_EQ(*result.find("affected_artifacts"), Json(3));
  EXPECT_EQ(*result.find("removed_artifacts"), Json(3));
  EXPECT_EQ(*result.find("blocking_references"), Json(base::JsonArray{}));
  EXPECT_EQ(*result.find("collectable_objects"), Json(collectable));
  EXPECT_EQ(*result.find("name"), Json("a"));
  EXPECT_EQ(result.as_object().size(), 10u);
  ASSERT_EQ(moved.size(), 3u);
  // Depths from the target are c 2, b 1 and a 0, and the deepest moves first.
  EXPECT_NE(moved[0].find(c), std::string::npos);
  EXPECT_NE(moved[1].find(b), std::string::npos);
  EXPECT_NE(moved[2].find(a), std::string::npos);
  EXPECT_FALSE(present(a) || present(b) || present(c));
  EXPECT_TRUE(present(d));
  // Removal takes records only, so the set of objects is the same as before it.
  EXPECT_EQ(cd::all_object_ids(root), all);
  EXPECT_TRUE(fx::quarantines(root).empty());
  // Collection must find as many orphans as the removal announced, which ties the two counts
  // together.
  const Json collected = lifecycle::catalog_gc(root);
  EXPECT_EQ(*collected.find("orphan_objects"), Json(collectable));
  fx::expect_sound(root);
}

TEST_F(Remove, AFailedMovePutsTheRecordsBack) {
  const auto before = fx::stored_state(root);
  // The third matching rename is the one for a, the target. By then c and b have already left
  // "manifests", so the failure has two moves to undo.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 3,
                         .path_contains = "/manifests/",
                         .error = EIO});
  EXPECT_NE(message_of([&] { lifecycle::catalog_remove(root, "a", true, true); }), "no error");
  base::clear_fs_faults();
  const auto after = fx::stored_state(root);
  EXPECT_EQ(after, before) << base::testing::detail::describe_difference(after, before, before);
}

TEST_F(Remove, OffloadedArtifactsCanBeRemoved) {
  // Every object of d is offloaded first, so the verification that precedes a removal has to cope
  // with that state. No cascade is needed, since nothing builds on d.
  for (const std::string& digest : fx::objects_of(root, d)) fx::offload(root, digest);
  const Json result = lifecycle::catalog_remove(root, "d", false, true);
  EXPECT_EQ(*result.find("removed_artifacts"), Json(1));
  EXPECT_FALSE(present(d));
}

// A cascade stopped at any call leaves a catalog in which every record still has its base and its
// objects; removing again (the target, when it is still there) finishes the job.
TEST(RemoveCrash, StoppedAnywhereNeverLeavesARecordWithoutItsBase) {
  TempDir dir;
  const fs::path seed = dir / "seed";
  // Added in a child of its own: adding verifies on the worker pool, which this process must not
  // start before it forks for every stop.
  const std::optional<std::string> added = base::testing::text_from_other_process([&] {
    // Only the id of a has to get back to the parent, as the text this child returns; the catalog
    // itself stays on disk.
    const std::string a = fx::add_model(seed, dir.path(), "a", 1);
    fx::add_model(seed, dir.path(), "b", 2, "a");
    fx::add_model(seed, dir.path(), "c", 3, "b");
    fx::add_model(seed, dir.path(), "d", 4);
    return a;
  });
  ASSERT_TRUE(added);
  const std::string& a = *added;
  // The seed lies beside the workspace and not in it, so setup can copy the same untouched catalog
  // for each stop.
  const fs::path workspace = dir / "work";
  fs::create_directories(workspace);
  const fs::path root = workspace / "cat";
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup = [&] { fs::copy(seed, root, fs::copy_options::recursive); },
      .operation = [&] { lifecycle::catalog_remove(root, a, true, true); },
      .recover =
          [&] {
            // Checked before any cleaning, so it judges the catalog just as the stop left it.
            fx::expect_sound(root);  // closes every base chain and finds every object
            for (const std::string& name : fx::quarantines(root)) fs::remove_all(root / name);
            // The target moves last. If its record is still there, the cascade did not finish and
            // a second one takes whatever dependents remain; if it is gone, they went before it.
            if (fs::exists(root / "manifests" / (a + ".json"))) {
              lifecycle::catalog_remove(root, a, true, true);
            }
          },
      .stop_at = base::FsOperation::Change,
      // The soundness check verifies on the worker pool.
      .setup_and_recovery_in_child = true,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The message is built only when the expectation fails, so `front()` is not called on an empty
  // list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards against a run that passes because it hardly stopped anywhere.
  EXPECT_GT(outcome.points, 5u);
}

}  // namespace
