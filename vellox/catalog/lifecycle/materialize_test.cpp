/*
 * Materializes small artifacts from a catalog into temporary folders and checks the files, modes,
 * counts, receipts and error messages that result. One fixture adds the same four-file tree to a
 * fresh catalog before each of its tests, and the tests then disturb the output folder and
 * materialize again. The last test works without the fixture: it stops a replacement at successive
 * file-system changes and checks the destination after each stop. Read-only folders in the tree
 * exercise the delayed folder modes, and have to be opened again before anything can delete them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace {

using base::Json;
using base::JsonObject;
using base::testing::mode_of;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
namespace catalog = vellox::catalog;
namespace cd = vellox::catalog::detail;
namespace lifecycle = vellox::lifecycle;
namespace fx = vellox::testing::lifecycle;
namespace fs = std::filesystem;

// A call that does not throw yields "no error", so a missing refusal shows up as a plain mismatch
// with the expected message.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

std::string text_of(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An artifact with a read-only folder, an executable file and a file in a deeper folder.
vellox::testing::ArchiveBuilder tree_builder() {
  vellox::testing::ArchiveBuilder builder(
      {.kind = "checkpoint", .chunk_size = 65536, .piece_size = 4096});
  // Both folders are closed to writing and still hold files, so a run that applied their modes too
  // early would fail for an ordinary user.
  builder.add_directory("locked", 0555);
  builder.add_directory("locked/deeper", 0500);
  builder.add_file("locked/deeper/leaf.txt", fx::pattern(10, 2));
  builder.add_file("locked/inner.bin", fx::pattern(5000, 1), {.codec = "zstd"});
  builder.add_file("run.sh", fx::pattern(300, 3), {}, 0755);
  // The receipt's name is reserved only at the top, so this file must come out like any other. No
  // directory entry is added for sub, which leaves its creation to the file's own path.
  builder.add_file("sub/.vellox-materialization.json", fx::pattern(20, 4));
  return builder;
}

class Materialize : public ::testing::Test {
 protected:
  TempDir dir;
  // The paths root and out are built from dir, so dir must stay declared before them.
  fs::path root = dir / "cat";
  fs::path out = dir / "out" / "model";
  std::string id;

  void SetUp() override {
    tree_builder().write(dir / "tree.vellox");
    id = catalog::catalog_add(root, dir / "tree.vellox", {.name = std::string("tree")})
             .find("artifact_id")
             ->as_string();
  }
  void TearDown() override {
    // Read-only folders must be opened again for the temporary folder to go.
    for (const fs::path& folder : {out / "locked" / "deeper", out / "locked", out}) {
      if (fs::exists(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    }
  }
};

TEST_F(Materialize, WritesEveryFileWithItsModeAndAReceiptThenReusesInPlace) {
  const Json first = lifecycle::catalog_materialize(root, "tree", out);
  EXPECT_EQ(*first.find("files"), Json(4));
  EXPECT_EQ(*first.find("written_files"), Json(4));
  EXPECT_EQ(*first.find("reused_files"), Json(0));
  // Together the four files hold 5330 bytes, and the first run writes all of them.
  EXPECT_EQ(*first.find("written_bytes"), Json(5000 + 10 + 300 + 20));
  // The exact count makes an added or dropped result field fail here, even one that no other line
  // looks at.
  EXPECT_EQ(first.as_object().size(), 11u);
  // The top folder has no manifest entry; its owner-only mode is that of the staging folder that
  // took its place.
  EXPECT_EQ(mode_of(out), 0700u);
  EXPECT_EQ(mode_of(out / "locked"), 0555u);
  EXPECT_EQ(mode_of(out / "locked" / "deeper"), 0500u);
  EXPECT_EQ(mode_of(out / "run.sh"), 0755u);
  EXPECT_EQ(read_file(out / "locked" / "deeper" / "leaf.txt"), text_of(fx::pattern(10, 2)));
  const Json receipt = base::parse_json(read_file(out / ".vellox-materialization.json"));
  EXPECT_EQ(*receipt.find("artifact_id"), Json(id));
  EXPECT_EQ(*receipt.find("dependencies_included"), Json(true));
  EXPECT_EQ(receipt.as_object().size(), 5u);

  // In place: the read-only folders are opened for the rewrite and closed again; a changed file
  // is rewritten, a link to a correct file inside the folder replaced by a file, an extra file
  // left alone.
  fs::permissions(out / "locked", fs::perms::owner_write, fs::perm_options::add);
  write_file(out / "locked" / "inner.bin", "changed");
  // Taking the write permission away again makes the next run meet a closed folder, as it would
  // after an ordinary materialization.
  fs::permissions(out / "locked", fs::perms::owner_write, fs::perm_options::remove);
  // The extra file holds exactly the bytes of run.sh. The link made below therefore leads to
  // content of the right size and hash, and only looking at the entry itself shows that it has to
  // be replaced.
  write_file(out / "extra.txt", text_of(fx::pattern(300, 3)));
  fs::remove(out / "run.sh");
  fs::create_symlink("extra.txt", out / "run.sh");
  const Json second = lifecycle::catalog_materialize(root, "tree", out);
  // The two untouched files, leaf.txt and the one in sub, are kept. The changed inner.bin with
  // 5000 bytes and run.sh with 300 are written, which gives 5300.
  EXPECT_EQ(*second.find("reused_files"), Json(2));
  EXPECT_EQ(*second.find("written_files"), Json(2));
  EXPECT_EQ(*second.find("written_bytes"), Json(5000 + 300));
  EXPECT_EQ(read_file(out / "locked" / "inner.bin"), text_of(fx::pattern(5000, 1)));
  EXPECT_FALSE(fs::is_symlink(out / "run.sh"));
  EXPECT_EQ(read_file(out / "extra.txt"), text_of(fx::pattern(300, 3)));
  EXPECT_EQ(mode_of(out / "extra.txt"), 0644u);  // the link's target kept its own mode
  EXPECT_EQ(mode_of(out / "locked"), 0555u);
  // With everything repaired, a further run finds all four files correct and writes none.
  const Json third = lifecycle::catalog_materialize(root, "tree", out);
  EXPECT_EQ(*third.find("written_files"), Json(0));

  // A link that leads out of the folder is the user's: refused, neither it nor its target
  // touched, whether the target exists or not.
  for (const fs::path& outside : {dir / "elsewhere.sh", dir / "nowhere.sh"}) {
    SCOPED_TRACE(outside.string());
    if (outside.filename() == "elsewhere.sh") write_file(outside, "theirs");
    fs::remove(out / "run.sh");
    fs::create_symlink(outside, out / "run.sh");
    EXPECT_EQ(message_of([&] { lifecycle::catalog_materialize(root, "tree", out); }),
              "archive path escapes extraction root: run.sh");
    EXPECT_EQ(fs::read_symlink(out / "run.sh"), outside);
  }
  EXPECT_EQ(read_file(dir / "elsewhere.sh"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "nowhere.sh"));
  // The five names are extra.txt, locked, run.sh, sub and the receipt.
  EXPECT_EQ(names_in(out).size(), 5u);  // no temporary left beside the link
}

TEST_F(Materialize, ForeignFoldersAreRefusedOrReplacedWholeByASwap) {
  fs::create_directories(out);
  write_file(out / "foreign.txt", "x");
  const std::string refused =
      "materialization destination contains a different or unknown artifact";
  EXPECT_EQ(message_of([&] { lifecycle::catalog_materialize(root, "tree", out); }), refused);
  // Overwrite replaces the folder instead of merging into it, so the foreign file goes with the
  // old folder.
  lifecycle::catalog_materialize(root, "tree", out, {.overwrite = true});
  EXPECT_FALSE(fs::exists(out / "foreign.txt"));
  // The other dependency choice is another materialization.
  EXPECT_EQ(message_of([&] {
              lifecycle::catalog_materialize(root, "tree", out, {.include_dependencies = false});
            }),
            refused);
  // Only the destination may remain in the parent: a second name would be a staging folder or an
  // old folder left behind.
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"model"});

  // Where the exchange is refused the old folder steps aside under a hidden name first.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 1,
                         .path_contains = "/out/model",
                         .error = EINVAL});
  const Json swapped = lifecycle::catalog_materialize(
      root, "tree", out, {.include_dependencies = false, .overwrite = true});
  // Cleared before the checks and the next materialization, which must run without faults.
  base::clear_fs_faults();
  EXPECT_EQ(*swapped.find("dependencies_included"), Json(false));
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"model"});

  // An empty folder is replaced by the swap too.
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  // Starting from 0770 tells the two routes apart: filling the folder in place would keep that
  // mode, while the swap brings the 0700 of the staging folder. The call passes no overwrite,
  // since an empty folder needs none.
  fs::permissions(empty, fs::perms::owner_all | fs::perms::group_all);
  lifecycle::catalog_materialize(root, "tree", empty);
  EXPECT_EQ(mode_of(empty), 0700u);
}

TEST_F(Materialize, DestinationsAndReceiptsAreCheckedBeforeAnythingIsWritten) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "file", "x");
  struct Case {
    std::string label;
    fs::path destination;
    std::string message;
  };
  // Each case runs with overwrite set, to show that it permits replacing a folder but lifts none
  // of these refusals.
  const std::vector<Case> cases = {
      {"a link", dir / "link", "materialization destination cannot be a symbolic link"},
      {"inside the catalog", root / "out",
       "catalog exports must be written outside the catalog root"},
      {"a file", dir / "file", "materialization destination is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(message_of([&] {
                lifecycle::catalog_materialize(root, "tree", c.destination, {.overwrite = true});
              }),
              c.message);
  }
  // The folder behind the link is still empty, so the link was refused without being followed.
  EXPECT_TRUE(names_in(dir / "real").empty());

  const fs::path folder = dir / "received";
  fs::create_directories(folder);
  // The manifest hash is a mere "x" because the reader does not check that field. Each change
  // below then spoils one required field of an otherwise acceptable receipt.
  const JsonObject good{{"artifact_id", Json(id)},
                        {"dependencies_included", Json(true)},
                        {"format", Json("vellox-materialization")},
                        {"manifest_sha256", Json("x")},
                        {"version", Json(1)}};
  const std::vector<std::function<void(JsonObject&)>> breaks = {
      [](JsonObject& r) { r.erase("format"); },
      [](JsonObject& r) { r["format"] = Json("other"); },
      [](JsonObject& r) { r["version"] = Json(2); },
      [](JsonObject& r) { r["artifact_id"] = Json(7); },
      [](JsonObject& r) { r["dependencies_included"] = Json("yes"); },
  };
  for (const auto& change : breaks) {
    JsonObject receipt = good;
    change(receipt);
    write_file(folder / ".vellox-materialization.json",
               vellox::format::canonical_json(Json(receipt)));
    // Overwrite is set here too: a damaged receipt is an error, not a sign of a foreign folder
    // that may be replaced.
    EXPECT_EQ(message_of([&] {
                lifecycle::catalog_materialize(root, "tree", folder, {.overwrite = true});
              }),
              "materialization receipt is malformed");
  }
  // A dangling link is no receipt: the folder holds an entry, so it is foreign.
  fs::remove(folder / ".vellox-materialization.json");
  fs::create_symlink(dir / "missing", folder / ".vellox-materialization.json");
  // Without overwrite the foreign folder is refused, and the message differs from the one for a
  // malformed receipt, which shows that the dangling link was not read as one.
  EXPECT_EQ(message_of([&] { lifecycle::catalog_materialize(root, "tree", folder); }),
            "materialization destination contains a different or unknown artifact");
}

TEST_F(Materialize, TheReceiptPathIsReservedAtTheTopOnly) {
  vellox::testing::ArchiveBuilder builder(
      {.kind = "checkpoint", .chunk_size = 65536, .piece_size = 4096});
  builder.add_file(".vellox-materialization.json", fx::pattern(5, 5));
  builder.write(dir / "bad.vellox");
  // The catalog accepts such an artifact; the path is refused only when it is materialized.
  catalog::catalog_add(root, dir / "bad.vellox", {.name = std::string("bad")});
  EXPECT_EQ(message_of([&] { lifecycle::catalog_materialize(root, "bad", dir / "bad"); }),
            "archive uses the reserved materialization receipt path");
  // The refusal comes while the staging folder is being filled, so the destination must not exist
  // and no staging name may remain beside it.
  EXPECT_FALSE(fs::exists(dir / "bad"));
  for (const std::string& name : names_in(dir.path()))
    EXPECT_EQ(name.find(".materializing"), std::string::npos);
}

// Replacing a folder, stopped at any call: the destination always holds either the old folder
// whole or the new one whole (the swap never leaves the name free), and running again finishes.
TEST(MaterializeCrash, AReplacementStoppedAnywhereKeepsAWholeFolderInPlace) {
  TempDir dir;
  const fs::path root = dir / "cat";
  tree_builder().write(dir / "tree.vellox");
  // Added in a child of its own: adding verifies on the worker pool, which this process must not
  // start before it forks for every stop.
  ASSERT_TRUE(base::testing::in_other_process(
      [&] { catalog::catalog_add(root, dir / "tree.vellox", {.name = std::string("tree")}); }));
  // The catalog lies outside the workspace, so any name there other than model was left by an
  // interrupted replacement.
  const fs::path workspace = dir / "work";
  fs::create_directories(workspace);
  const fs::path out = workspace / "model";
  const auto run = [&] { lifecycle::catalog_materialize(root, "tree", out, {.overwrite = true}); };
  const auto reopen = [&] {
    for (const fs::path& folder : {out / "locked" / "deeper", out / "locked"}) {
      if (fs::exists(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    }
  };
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = workspace,
      .setup =
          [&] {
            fs::create_directories(out);
            // The file old.txt marks the old folder and the receipt marks the new one; recovery
            // tells them apart by these two names.
            write_file(out / "old.txt", "old");
          },
      .operation = run,
      .recover =
          [&] {
            EXPECT_TRUE(fs::is_directory(out));
            const bool old = fs::exists(out / "old.txt");
            const bool fresh = fs::exists(out / ".vellox-materialization.json");
            // Exactly one marker must be present. Both would mean that the folders were mixed, and
            // neither that the folder in place is incomplete.
            EXPECT_NE(old, fresh);
            for (const std::string& name : names_in(workspace)) {
              if (name != "model") {
                // A leftover can contain folders at 0555 or 0500, whose entries cannot be removed
                // until the owner may write again. The iterator yields a folder before it enters
                // it, so each is opened in time.
                fs::permissions(workspace / name, fs::perms::owner_all, fs::perm_options::add);
                for (const auto& entry : fs::recursive_directory_iterator(workspace / name)) {
                  if (entry.is_directory()) {
                    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
                  }
                }
                fs::remove_all(workspace / name);
              }
            }
            // After a stop before the swap this replaces the old folder; after one behind it the
            // receipt matches and the run updates the folder in place.
            run();
          },
      .stop_at = base::FsOperation::Change,
      // The recovery materializes again, restoring on the worker pool.
      .setup_and_recovery_in_child = true,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The last recovery leaves read-only folders behind, which would keep the temporary folder from
  // being deleted.
  reopen();
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // The lower bound keeps the test from passing when hardly any stops took place.
  EXPECT_GT(outcome.points, 10u);
}

}  // namespace
