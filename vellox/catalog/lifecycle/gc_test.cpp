#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace {

using base::Json;
using base::JsonObject;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
namespace catalog = vellox::catalog;
namespace cd = vellox::catalog::detail;
namespace lifecycle = vellox::lifecycle;
namespace fx = vellox::testing::lifecycle;
namespace fs = std::filesystem;

std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// A catalog holding artifact "keep" and the objects of "gone", whose record was taken out.
class Collect : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "cat";
  std::string keep_id, gone_id;
  std::set<std::string> kept, orphans;

  void SetUp() override {
    keep_id = fx::add_model(root, dir.path(), "keep", 1);
    gone_id = fx::add_model(root, dir.path(), "gone", 2);
    kept = fx::objects_of(root, keep_id);
    for (const std::string& digest : fx::objects_of(root, gone_id)) {
      if (kept.count(digest) == 0) orphans.insert(digest);
    }
    ASSERT_GE(orphans.size(), 3u);
    fs::remove(root / "manifests" / (gone_id + ".json"));
  }

  std::uint64_t orphan_bytes() const {
    std::uint64_t total = 0;
    for (const std::string& digest : orphans) total += folder_size(cd::object_dir(root, digest));
    return total;
  }
};

TEST_F(Collect, ReportsThenDeletesEveryUnreachableObjectThroughAQuarantine) {
  // An object named only as a delta base is reachable; an empty prefix folder is swept too.
  const std::string unused_prefix = [&] {
    for (int i = 0; i < 256; ++i) {
      char name[3];
      std::snprintf(name, sizeof name, "%02x", i);
      if (!fs::exists(root / "objects" / name)) return std::string(name);
    }
    return std::string();
  }();
  fs::create_directory(root / "objects" / unused_prefix);
  const auto before = base::testing::snapshot_tree(root);
  const Json report = lifecycle::catalog_gc(root);
  EXPECT_EQ(base::testing::snapshot_tree(root), before);
  EXPECT_EQ(*report.find("dry_run"), Json(true));
  EXPECT_EQ(*report.find("artifacts"), Json(1));
  EXPECT_EQ(*report.find("reachable_objects"), Json(kept.size()));
  EXPECT_EQ(*report.find("orphan_objects"), Json(orphans.size()));
  EXPECT_EQ(*report.find("reclaimable_bytes"), Json(orphan_bytes()));
  EXPECT_EQ(*report.find("deleted_objects"), Json(0));
  EXPECT_EQ(report.as_object().size(), 8u);

  const Json done = lifecycle::catalog_gc(root, true);
  EXPECT_EQ(*done.find("dry_run"), Json(false));
  EXPECT_EQ(*done.find("deleted_objects"), Json(orphans.size()));
  EXPECT_EQ(cd::all_object_ids(root), kept);
  EXPECT_FALSE(fs::exists(root / "objects" / unused_prefix));
  for (const std::string& name : names_in(root / "objects")) {
    EXPECT_FALSE(names_in(root / "objects" / name).empty()) << name;
  }
  EXPECT_TRUE(fx::quarantines(root).empty());
  fx::expect_sound(root);

  // Nothing left to delete: no quarantine, no lock, nothing changed.
  fs::remove_all(root / "refs");
  fs::create_directory(root / "refs");
  const auto settled = base::testing::snapshot_tree(root);
  const Json idle = lifecycle::catalog_gc(root, true);
  EXPECT_EQ(*idle.find("deleted_objects"), Json(0));
  EXPECT_EQ(*idle.find("dry_run"), Json(false));
  EXPECT_EQ(base::testing::snapshot_tree(root), settled);
}

TEST_F(Collect, AFailedMovePutsBackWhatWasMovedAndABrokenArtifactStopsEverything) {
  const auto before = fx::stored_state(root);
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 3,
                         .path_contains = "/objects/",
                         .error = EIO});
  EXPECT_NE(message_of([&] { lifecycle::catalog_gc(root, true); }), "no error");
  base::clear_fs_faults();
  // The lock file is the only trace.
  const auto after = fx::stored_state(root);
  EXPECT_EQ(after, before) << base::testing::detail::describe_difference(after, before, before);

  // A damaged payload of a kept artifact fails verification: nothing is counted or removed.
  const std::string victim = *kept.begin();
  const fs::path payload = cd::object_dir(root, victim) / "payload";
  std::string bytes = read_file(payload);
  bytes[0] ^= 0x01;
  base::testing::write_file(payload, bytes);
  const auto damaged = base::testing::snapshot_tree(root);
  EXPECT_NE(message_of([&] { lifecycle::catalog_gc(root, true); }), "no error");
  EXPECT_EQ(base::testing::snapshot_tree(root), damaged);
}

TEST_F(Collect, OffloadedArtifactsNeitherBlockNorLoseTheirObjects) {
  for (const std::string& digest : kept) fx::offload(root, digest);
  EXPECT_NE(message_of([&] { catalog::catalog_verify(root, keep_id); }), "no error");
  const Json done = lifecycle::catalog_gc(root, true);
  EXPECT_EQ(*done.find("deleted_objects"), Json(orphans.size()));
  EXPECT_EQ(cd::all_object_ids(root), kept);
}

TEST_F(Collect, MalformedWitnessMapsAreRefusedEvenInADryRun) {
  const std::string digest = *orphans.begin();
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Json> malformed = {
      Json(base::JsonArray{}),
      Json(JsonObject{{upper, Json(JsonObject{})}}),
      Json(JsonObject{{digest.substr(1), Json(JsonObject{})}}),
      Json(JsonObject{{digest, Json(base::JsonArray{})}}),
  };
  for (const Json& witnesses : malformed) {
    for (const bool remove : {false, true}) {
      EXPECT_EQ(message_of([&] { lifecycle::catalog_gc(root, remove, witnesses); }),
                "scoped catalog cleanup identity is malformed");
    }
  }
  EXPECT_EQ(cd::all_object_ids(root).size(), kept.size() + orphans.size());
}

TEST_F(Collect, ScopedDeletionRemovesOnlyWitnessedOrphansThatStillMatch) {
  // Handled in ascending order, delta objects before the bases they stand on.
  std::vector<std::string> ordered(orphans.begin(), orphans.end());
  std::stable_partition(ordered.begin(), ordered.end(), [&](const std::string& digest) {
    return *cd::object_metadata(root, digest).find("codec") == Json("delta");
  });
  JsonObject witnesses;
  for (const std::string& digest : ordered) {
    witnesses[digest] = vellox::mlx_runtime::directory_manifest(cd::object_dir(root, digest));
  }
  // A witness of a reachable object and one of a digest not stored are ignored.
  const std::string reachable = *kept.begin();
  witnesses[reachable] = vellox::mlx_runtime::directory_manifest(cd::object_dir(root, reachable));
  witnesses[std::string(64, 'e')] = Json(JsonObject{});
  // The first orphan lost its payload (a remnant), the last one gained a file.
  fs::remove(cd::object_dir(root, ordered.front()) / "payload");
  base::testing::write_file(cd::object_dir(root, ordered.back()) / "extra", "x");

  const Json report = lifecycle::catalog_gc(root, false, Json(witnesses));
  EXPECT_EQ(*report.find("orphan_objects"), Json(ordered.size()));
  EXPECT_EQ(message_of([&] { lifecycle::catalog_gc(root, true, Json(witnesses)); }),
            "retirement remnant contains changed or additional entries");
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_FALSE(fs::exists(cd::object_dir(root, ordered[i]))) << i;
  }
  EXPECT_TRUE(fs::exists(cd::object_dir(root, ordered.back()) / "payload"));
  EXPECT_TRUE(fs::exists(cd::object_dir(root, reachable)));
  EXPECT_TRUE(fx::quarantines(root).empty());

  // An empty map considers nothing.
  const Json none = lifecycle::catalog_gc(root, true, Json(JsonObject{}));
  EXPECT_EQ(*none.find("orphan_objects"), Json(0));
  EXPECT_EQ(*none.find("deleted_objects"), Json(0));
}

// A collection stopped at any call leaves a sound catalog; what it moved sits in its quarantine
// and holds only orphans. Running it again and clearing the quarantine completes it.
TEST(CollectCrash, StoppedAnywhereLeavesEveryArtifactWhole) {
  TempDir dir;
  const fs::path seed = dir / "seed";
  // Added in a child of its own: adding verifies on the worker pool, which this process must not
  // start before it forks for every stop.
  const std::optional<std::string> added = base::testing::text_from_other_process([&] {
    const std::string keep = fx::add_model(seed, dir.path(), "keep", 1);
    const std::string gone = fx::add_model(seed, dir.path(), "gone", 2);
    fs::remove(seed / "manifests" / (gone + ".json"));
    return keep;
  });
  ASSERT_TRUE(added);
  const std::string& keep_id = *added;
  const std::set<std::string> kept = fx::objects_of(seed, keep_id);
  const fs::path workspace = dir / "work";
  fs::create_directories(workspace);
  const fs::path root = workspace / "cat";
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "scoped" : "unscoped");
    std::optional<Json> witnesses;
    if (scoped) {
      JsonObject map;
      for (const std::string& digest : cd::all_object_ids(seed)) {
        if (kept.count(digest) == 0) {
          map[digest] = vellox::mlx_runtime::directory_manifest(cd::object_dir(seed, digest));
        }
      }
      witnesses = Json(map);
    }
    const auto run = [&] { lifecycle::catalog_gc(root, true, witnesses); };
    base::testing::CrashScenario scenario{
        .workspace = workspace,
        .root = root,
        .setup = [&] { fs::copy(seed, root, fs::copy_options::recursive); },
        .operation = run,
        .recover =
            [&] {
              fx::expect_sound(root);
              EXPECT_EQ(catalog::catalog_verify(root, keep_id).find("valid")->as_bool(), true);
              for (const std::string& name : fx::quarantines(root)) {
                for (const std::string& digest : names_in(root / name)) {
                  EXPECT_EQ(kept.count(digest), 0u) << digest;
                }
                fs::remove_all(root / name);
              }
              fx::clear_hidden_leftovers(root);
              run();
              // Stopped after its moves, a collection leaves the emptied prefix folders, which
              // the next deleting collection sweeps; nothing is left for this one to delete.
              if (!scoped) {
                for (const std::string& prefix : names_in(root / "objects")) {
                  if (names_in(root / "objects" / prefix).empty()) {
                    fs::remove(root / "objects" / prefix);
                  }
                }
              }
            },
        .stop_at = base::FsOperation::Change,
        // The recovery verifies and collects on the worker pool.
        .setup_and_recovery_in_child = true,
    };
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
    EXPECT_GT(outcome.points, 10u);
  }
}

// Collections and a publication that reuses orphaned objects, in separate processes: whichever
// wins, no record in the catalog ever lacks an object.
TEST(CollectRace, ACollectionNeverTakesAnObjectAConcurrentPublicationReuses) {
  TempDir dir;
  const fs::path src = dir / "src";
  const std::string model_id = fx::add_model(src, dir.path(), "model", 3);
  const std::set<std::string> objects = fx::objects_of(src, model_id);
  const fs::path root = dir / "cat";
  int published = 0;
  for (int round = 0; round < 24; ++round) {
    fs::remove_all(root);
    fx::add_model(root, dir.path(), "keep", 1);
    // The model's objects are stored but orphaned; the transport brings its record back.
    fx::stage(src, root, {}, objects);
    const fs::path transport = root / ".incoming" / "t";
    fx::stage(src, transport, {model_id}, objects);
    const auto spawn = [](const std::function<void()>& work) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        int code = 0;
        try {
          work();
        } catch (...) {
          code = 1;
        }
        std::_Exit(code);
      }
      return pid;
    };
    const pid_t collector = spawn([&] {
      for (int i = 0; i < 3; ++i) lifecycle::catalog_gc(root, true);
    });
    const pid_t publisher = spawn([&] { lifecycle::catalog_receive(root, transport, {model_id}); });
    int status = 0;
    ASSERT_EQ(::waitpid(collector, &status, 0), collector);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    ASSERT_EQ(::waitpid(publisher, &status, 0), publisher);
    const bool receive_succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    published += receive_succeeded;
    fx::expect_sound(root);
    if (receive_succeeded) catalog::catalog_verify(root, model_id);
  }
  RecordProperty("published", published);
}

// An add whose objects are all stored but whose record is not written yet: a deleting collection
// that runs then takes none of them, so the add completes; an intent left by a publisher that died
// protects nothing and goes with the collection.
TEST(CollectRace, ADeletingCollectionSparesTheObjectsOfAnAddStillPublishing) {
  TempDir dir;
  const fs::path root = dir / "cat";
  fx::add_model(root, dir.path(), "keep", 1);
  Json collected;
  // The add's first take of the reference lock is its record's publication.
  base::inject_fs_fault({.operation = base::FsOperation::Create,
                         .path_contains = "/cat/refs/.lock",
                         .action = [&](std::string_view) {
                           if (collected.is_null()) collected = lifecycle::catalog_gc(root, true);
                         }});
  std::string added;
  EXPECT_EQ(message_of([&] { added = fx::add_model(root, dir.path(), "model", 3); }), "no error");
  base::clear_fs_faults();
  ASSERT_TRUE(collected.is_object());
  EXPECT_EQ(*collected.find("deleted_objects"), Json(0));
  fx::expect_sound(root);
  catalog::catalog_verify(root, added);
  EXPECT_FALSE(fs::exists(root / ".publishing"));

  // A dead publisher's intent: a file no one holds locked.
  const std::set<std::string> objects = fx::objects_of(root, added);
  fs::remove(root / "manifests" / (added + ".json"));
  fs::create_directories(root / ".publishing");
  std::string lines;
  for (const std::string& digest : objects) lines += digest + "\n";
  base::testing::write_file(root / ".publishing" / "0123456789abcdef0123456789abcdef.intent",
                            lines);
  EXPECT_TRUE(cd::publishing_object_ids(root, false).empty());
  const Json swept = lifecycle::catalog_gc(root, true);
  EXPECT_GE(swept.find("deleted_objects")->to_uint64().value_or(0), 1u);
  EXPECT_TRUE(names_in(root / ".publishing").empty());
  fx::expect_sound(root);
}

}  // namespace
