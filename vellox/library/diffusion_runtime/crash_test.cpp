// The runtime manager stopped at every file-system call that changes the ComfyUI tree, the
// registry or a receipt (the process killed there, or the power cut), each stop followed by the
// recovery a user gets: every model is back in place byte for byte, or retired with a committed
// receipt behind an artifact that verifies. Setup and recovery pack and verify with the worker
// pool, so they run in children of their own; each setup child serves its own fake ComfyUI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/testing/comfyui_fixture.hpp"

namespace vellox::diffusion_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;

class ComfyUICrash : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path workspace = fs::canonical(dir.path()) / "w";
  vellox::testing::ComfyUITree tree{workspace};
  std::unique_ptr<base::testing::ScopedEnvironment> env = tree.environment();
  fs::path id_file = fs::canonical(dir.path()) / "registration";
  fs::path checkpoint_file = workspace / "checkpoint.json";

  void SetUp() override {
    base::testing::make_dir(workspace);
    // The catalog's space checks read the disk; these small trees must not depend on it.
    base::set_free_space_override(
        [](const fs::path&) -> std::optional<std::uint64_t> { return std::uint64_t{1} << 40; });
  }
  void TearDown() override { base::clear_fs_faults(); }

  // The installation with `source` protected and run through the cycles retirement needs.
  std::string protected_and_cycled(const fs::path& source, const std::string& category) {
    tree.build();
    vellox::testing::FakeComfyUI comfy;
    base::testing::ScopedEnvironment url{{{"VELLOX_COMFYUI_URL", comfy.url()}}};
    DiffusionRuntimeManager manager = tree.manager();
    const std::string id = manager.protect(tree.item(source)).at("id").as_string();
    const ComfyUIClient client;
    vellox::testing::run_cycles(manager, id, category, &client);
    base::testing::write_file(id_file, id);
    return id;
  }
  std::string id() const { return base::testing::read_file(id_file); }

  // Never neither: the source as it was, or retired behind a committed receipt and an artifact
  // that verifies.
  void expect_present_or_proven(const fs::path& source, const std::string& snapshot_text) {
    const Json record = tree.manager(false).registry().at("registrations").at(id());
    if (fs::exists(source)) {
      EXPECT_EQ(record.at("source_retained"), Json(true));
      verify_hot_projection(source, record.at("manifest"));
      (void)snapshot_text;
      return;
    }
    EXPECT_EQ(record.at("source_retained"), Json(false));
    const Json receipt =
        base::parse_json(base::testing::read_file(record.at("retirement_receipt").as_string()));
    EXPECT_EQ(receipt.at("state").as_string(), "committed");
    catalog::catalog_verify(tree.catalog, record.at("catalog_artifact_id").as_string());
  }
  // No staging or candidate entry is left beside the models. A rebuild's scratch folder
  // (".rolling-back") that a stop cut short stays, as the restore leaves it: it holds a copy of
  // protected content only, and the inventory passes over it.
  void expect_no_leftovers(const fs::path& folder) {
    if (!fs::exists(folder)) return;
    for (const std::string& name : base::testing::names_in(folder)) {
      if (name.ends_with(".rolling-back")) continue;
      EXPECT_FALSE(name.starts_with(".")) << name;
    }
  }
};

TEST_F(ComfyUICrash, EveryStopOfABundleRetirementRecovers) {
  const fs::path source = tree.diffusers / "sd15";
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      .root = tree.diffusers,
      .setup = [&] { protected_and_cycled(source, "diffusers"); },
      .operation = [&] { tree.manager(false).retire(id()); },
      .recover = [&] { tree.manager(false).recover(); },
      .after_recovery =
          [&](std::uint64_t point) {
            SCOPED_TRACE(point);
            expect_present_or_proven(source, "");
            expect_no_leftovers(tree.diffusers);
          },
      .stop_at = base::FsOperation::Change,
      .durable_on_return = true,
      .setup_and_recovery_in_child = true,
  });
  EXPECT_THAT(outcome.failures, ElementsAre());
  EXPECT_GT(outcome.points, 10u);
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

TEST_F(ComfyUICrash, EveryStopOfARollbackResumesToTheOriginal) {
  const fs::path source = tree.loras / "style.safetensors";
  const auto rollback = [&] {
    std::optional<Json> checkpoint;
    if (fs::exists(checkpoint_file))
      checkpoint = base::parse_json(base::testing::read_file(checkpoint_file));
    tree.manager(false).rollback_retirement(id(), false, checkpoint, [&](const Json& state) {
      write_state_json(checkpoint_file, state);
    });
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      // The original itself: gone before, back after. A rebuild's scratch folder that a stop cut
      // short stays beside it, as the restore leaves such folders.
      .root = source,
      .setup =
          [&] {
            const std::string registration = protected_and_cycled(source, "loras");
            tree.manager(false).retire(registration);
          },
      .operation = rollback,
      .recover =
          [&] {
            tree.manager(false).recover();
            rollback();
          },
      .after_recovery =
          [&](std::uint64_t point) {
            SCOPED_TRACE(point);
            EXPECT_EQ(base::testing::read_file(source),
                      vellox::testing::small_safetensors(2, "lora.up"));
            expect_no_leftovers(tree.loras);
          },
      .stop_at = base::FsOperation::Change,
      .durable_on_return = true,
      // The rebuild from the catalog writes an export and a restore piece by piece; every kind
      // of step on them, the original, the receipt, the registry and the checkpoint is a stop.
      .stop_paths_containing = {"style.safetensors", "retirement-", "registry.json",
                                "checkpoint.json"},
      .stop_stride = 5,
      .setup_and_recovery_in_child = true,
  });
  EXPECT_THAT(outcome.failures, ElementsAre());
  EXPECT_GT(outcome.points, 10u);
}

TEST_F(ComfyUICrash, EveryStopOfAnAcquireLeavesAVerifiedProjectionOrNone) {
  const fs::path source = tree.checkpoints / "portrait.safetensors";
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      // The source never changes; what a stop may leave of the projection is checked below.
      .root = source,
      .setup =
          [&] {
            tree.build();
            const Json registration = tree.manager().protect(tree.item(source));
            base::testing::write_file(id_file, registration.at("id").as_string());
          },
      .operation = [&] { tree.manager(false).acquire(id()); },
      .recover = [&] { tree.manager(false).recover(); },
      .after_recovery =
          [&](std::uint64_t point) {
            SCOPED_TRACE(point);
            const Json record = tree.manager(false).registry().at("registrations").at(id());
            const fs::path projection(record.at("projection").as_string());
            if (fs::exists(projection)) {
              verify_hot_projection(projection, record.at("manifest"));
              EXPECT_NE(record.at("projection_state").as_string(), "cold");
            } else {
              EXPECT_EQ(record.at("projection_state").as_string(), "cold");
              EXPECT_EQ(record.at("leases").size(), 0u);
            }
            expect_no_leftovers(projection.parent_path());
            EXPECT_TRUE(fs::exists(source));
          },
      .stop_at = base::FsOperation::Change,
      // The export and restore inside the staging folder write many pieces; every kind of step
      // on the staging, the projection and the registry is still a stop.
      .stop_paths_containing = {".acquiring", "portrait.safetensors", "registry.json"},
      .stop_stride = 4,
      .setup_and_recovery_in_child = true,
  });
  EXPECT_THAT(outcome.failures, ElementsAre());
  EXPECT_GT(outcome.points, 5u);
}

}  // namespace
}  // namespace vellox::diffusion_runtime
