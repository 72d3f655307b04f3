// The runtime manager on a real ComfyUI tree, a real catalog and a fake ComfyUI on loopback:
// protection, projection cycles, retirement behind the projection, restore and rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/testing/comfyui_fixture.hpp"

namespace vellox::diffusion_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::read_file;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Takes one model file through its whole life in the manager: protected, acquired, loaded,
// released, evicted, retired and rolled back. The fixture builds a ComfyUI tree in a temporary
// directory, starts a fake server and sets up an environment that names its URL. The tests then
// call the manager in the order a user would and check both the returned JSON and the files on
// disk. Saved state is read back through a second manager, so an assertion on a record covers what
// reached the registry. Other tests cover the inputs that protection refuses and the endpoints and
// failures the client reports.
class ComfyUIManager : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  // Built from the canonical path because the manager resolves paths before comparing them, and a
  // link in the temporary path would make equal places look different. It is declared after dir,
  // which must exist first.
  vellox::testing::ComfyUITree tree{fs::canonical(dir.path())};
  vellox::testing::FakeComfyUI comfy;
  std::unique_ptr<base::testing::ScopedEnvironment> env;
  void SetUp() override {
    tree.build();
    // The tests create clients without a URL, so this environment is what leads them to the fake
    // server. Being declared last, it is also torn down before the server and the tree.
    env = tree.environment(comfy.url());
    // The catalog's space checks read the disk; these small trees must not depend on it.
    base::set_free_space_override(
        [](const fs::path&) -> std::optional<std::uint64_t> { return std::uint64_t{1} << 40; });
  }
  // Runs after a failed test too, so the override installed in SetUp does not leak into the next
  // one.
  void TearDown() override { base::clear_fs_faults(); }
  // Asks a fresh manager, so the record comes from the saved registry and not from the memory of
  // the manager under test. The false argument gives a manager without a planner, which is enough
  // for reading.
  Json record_of(const std::string& id) {
    return tree.manager(false).registry().at("registrations").at(id);
  }
};

TEST_F(ComfyUIManager, ProtectCycleRetireAndRollBackACheckpoint) {
  const fs::path source = tree.checkpoints / "portrait.safetensors";
  const std::string original = read_file(source);
  DiffusionRuntimeManager manager = tree.manager();
  const ComfyUIClient client;

  // Protection archives the model but projects nothing yet, hence the cold state and the missing
  // projection path below.
  const Json protected_ = manager.protect(tree.item(source));
  EXPECT_EQ(protected_.at("reused"), Json(false));
  const std::string id = protected_.at("id").as_string();
  EXPECT_THAT(protected_.at("catalog_name").as_string(),
              ::testing::StartsWith("comfyui-portrait-"));
  EXPECT_EQ(protected_.at("runtime_name").as_string(),
            "vellox/" + id.substr(0, 16) + "/portrait.safetensors");
  EXPECT_EQ(protected_.at("projection_state").as_string(), "cold");
  EXPECT_FALSE(fs::exists(protected_.at("projection").as_string()));
  // Protecting the same item again finds the existing registration instead of archiving it twice.
  EXPECT_EQ(manager.protect(tree.item(source)).at("reused"), Json(true));

  // Retirement waits for the proofs: two cold cycles and two loads.
  EXPECT_THAT([&] { manager.retire(id); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("ComfyUI retirement requires two verified cold projection cycles")));
  // Acquiring rebuilds the file at the projection path and hands out a lease, which blocks
  // eviction until it is released.
  const Json acquired = manager.acquire(id);
  const fs::path projection(acquired.at("projection").as_string());
  EXPECT_EQ(read_file(projection), original);
  const std::string lease = acquired.at("lease").as_string();
  const std::string runtime_name = acquired.at("runtime_name").as_string();
  EXPECT_THAT([&] { manager.evict(id); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("loaded or acquired ComfyUI models cannot be evicted")));
  // A workflow with the wrong loader is refused without using up the lease: the next load succeeds
  // with the same one.
  EXPECT_THAT(
      [&] {
        manager.load(id, lease, vellox::testing::loader_workflow("diffusers", runtime_name),
                     &client);
      },
      ThrowsMessage<errors::VelloxError>(
          StrEq("ComfyUI load workflow must bind CheckpointLoaderSimple to the acquired model")));
  const Json loaded = manager.load(
      id, lease, vellox::testing::loader_workflow("checkpoints", runtime_name), &client);
  EXPECT_EQ(loaded.at("verified"), Json(true));
  // A lease covers one load. The second attempt fails although the lease has not been released
  // yet.
  EXPECT_THAT(
      [&] {
        manager.load(id, lease, vellox::testing::loader_workflow("checkpoints", runtime_name),
                     &client);
      },
      ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI acquired model lease is unavailable")));
  EXPECT_EQ(manager.release(id, lease, &client).at("evictable"), Json(true));
  const Json evicted = manager.evict(id);
  EXPECT_GT(evicted.at("physical_bytes_removed").to_int64().value_or(0), 0);
  EXPECT_FALSE(fs::exists(projection));
  const std::vector<std::string> calls = comfy.requests();
  EXPECT_THAT(calls, ::testing::Contains("POST /prompt"));
  EXPECT_THAT(calls, ::testing::Contains("POST /free"));
  const Json prompt = comfy.prompts().back();
  EXPECT_EQ(prompt.at("prompt_id").as_string().size(), 32u);
  EXPECT_THAT(prompt.at("client_id").as_string(), ::testing::StartsWith("vellox-"));

  // The cycle done by hand above counts as one and the helper adds two, which gives the three
  // expected of both counters.
  vellox::testing::run_cycles(manager, id, "checkpoints", &client);
  Json record = record_of(id);
  EXPECT_EQ(record.at("verified_cold_cycles"), Json(std::int64_t{3}));
  EXPECT_EQ(record.at("verified_runtime_load_cycles"), Json(std::int64_t{3}));

  bool guarded = false;
  // The guard factory is called by retire itself, around the moment the source is moved. An empty
  // scope guards nothing but proves the call was made.
  const Json retired = manager.retire(id, [&] {
    guarded = true;
    return retirement::GuardScope{};
  });
  EXPECT_TRUE(guarded);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(retired.at("reused"), Json(false));
  EXPECT_GT(retired.at("physical_bytes_released").to_int64().value_or(0), 0);
  const Json receipt = base::parse_json(read_file(retired.at("receipt").as_string()));
  EXPECT_EQ(receipt.at("state").as_string(), "committed");
  // A repeated retirement is answered from the record, as the source is already marked as not
  // retained.
  EXPECT_EQ(manager.retire(id).at("reused"), Json(true));

  // Retired behind its projection: the inventory still lists it, and a lease brings it back.
  const Json inventory = manager.inventory();
  const Json& item = inventory.at("items").as_array().back();
  EXPECT_EQ(item.at("state").as_string(), "compact-cold");
  const Json again = manager.acquire(id);
  EXPECT_EQ(read_file(again.at("projection").as_string()), original);
  // The release leaves the projection hot on disk, so the rollback below also has to clear it
  // away.
  manager.release(id, again.at("lease").as_string(), &client);

  // A rollback that keeps the protection puts the original back byte for byte.
  std::vector<Json> checkpoints;
  // No earlier checkpoint is passed, so this rollback starts from the beginning and reports its
  // progress through the callback.
  const Json rolled = manager.rollback_retirement(
      id, false, std::nullopt, [&](const Json& state) { checkpoints.push_back(state); });
  EXPECT_EQ(read_file(source), original);
  EXPECT_FALSE(fs::exists(again.at("projection").as_string()));
  EXPECT_EQ(rolled.at("reused"), Json(false));
  EXPECT_EQ(rolled.at("protection_removed"), Json(false));
  EXPECT_EQ(rolled.at("artifact_retained"), Json(true));
  // Asserted rather than expected, because back() on an empty vector would be undefined.
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints.back().at("phase").as_string(), "complete");
  record = record_of(id);
  EXPECT_EQ(record.at("source_retained"), Json(true));
  EXPECT_EQ(record.at("projection_state").as_string(), "cold");
  EXPECT_EQ(base::parse_json(read_file(retired.at("receipt").as_string())).at("state").as_string(),
            "restored");
  // The finished checkpoint answers again with the stored result.
  EXPECT_EQ(manager.rollback_retirement(id, false, checkpoints.back()), rolled);
}

TEST_F(ComfyUIManager, RollbackThatRemovesTheProtectionTakesTheArtifactAway) {
  const fs::path source = tree.loras / "style.safetensors";
  DiffusionRuntimeManager manager = tree.manager();
  const std::string id = manager.protect(tree.item(source)).at("id").as_string();
  // No client is needed here: retire asks for runtime load cycles just for checkpoints and
  // diffusers, so a LoRA qualifies on its cold cycles alone.
  vellox::testing::run_cycles(manager, id, "loras", nullptr);
  manager.retire(id);
  EXPECT_FALSE(fs::exists(source));
  // With true the registration and its catalog artifact go as well, leaving both lists empty once
  // the original is back.
  const Json result = manager.rollback_retirement(id, true);
  EXPECT_EQ(result.at("protection_removed"), Json(true));
  EXPECT_EQ(result.at("artifact_retained"), Json(false));
  EXPECT_EQ(read_file(source), vellox::testing::small_safetensors(2, "lora.up"));
  EXPECT_EQ(tree.manager(false).registry().at("registrations").size(), 0u);
  EXPECT_EQ(catalog::catalog_list(tree.catalog).at("artifacts").size(), 0u);
}

TEST_F(ComfyUIManager, ApprovalRefusesWhatMayNotBeProtected) {
  DiffusionRuntimeManager manager = tree.manager();
  // Starting from one valid item, the cases below change a single member at a time, so each
  // message can be traced to that member.
  Json item = tree.item(tree.checkpoints / "portrait.safetensors");
  const auto refused = [&](const Json& changed, const std::string& message) {
    EXPECT_THAT([&] { manager.protect(changed); },
                ThrowsMessage<errors::VelloxError>(StrEq(message)));
  };
  Json malformed = item;
  malformed.as_object().insert_or_assign("runtime_name", Json(""));
  refused(malformed, "ComfyUI protection item is malformed");
  refused(tree.item(tree.checkpoints / "legacy.ckpt"),
          "ComfyUI source is not eligible for safe protection");
  Json other = item;
  // The key has a plausible length and alphabet, so the refusal comes from comparing it with the
  // path and not from its shape.
  other.as_object().insert_or_assign("source_key", Json(std::string(64, 'a')));
  refused(other, "ComfyUI source identity does not match its path");
  base::testing::make_symlink(tree.checkpoints / "portrait.safetensors",
                              tree.checkpoints / "link.safetensors");
  Json linked = item;
  linked.as_object().insert_or_assign("path",
                                      Json((tree.checkpoints / "link.safetensors").string()));
  refused(linked, "ComfyUI source or root is a symbolic link");
  const fs::path elsewhere = tree.top / "elsewhere" / "checkpoints";
  base::testing::make_dir(tree.top / "elsewhere");
  base::testing::make_dir(elsewhere);
  base::testing::write_file(elsewhere / "x.safetensors", vellox::testing::small_safetensors(5));
  // Inventory accepts a root given by the caller, but protect still refuses what it finds there,
  // since that root is not among the configured ones.
  const Json passed = manager.inventory(std::vector<fs::path>{tree.top / "elsewhere"});
  for (const Json& found : passed.at("items").as_array()) {
    if (found.at("path").as_string() == (elsewhere / "x.safetensors").string()) {
      refused(found, "ComfyUI source root is not configured");
    }
  }
  // Reading needs no planner but archiving does, so a manager built without one refuses even the
  // valid item.
  EXPECT_THAT([&] { tree.manager(false).protect(item); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("protected planner is unavailable for ComfyUI archival")));
  // None of the refusals may leave a half-built archive behind in the work directory.
  EXPECT_TRUE(base::testing::names_in(tree.state / "comfyui" / "work").empty());
}

TEST_F(ComfyUIManager, FailedWorkflowsAndNonLoopbackEndpoints) {
  // One case per rule: wrong scheme, an address that is not loopback, no port, user information,
  // and a query string.
  for (const char* url : {"https://127.0.0.1:8188", "http://10.0.0.1:8188", "http://127.0.0.1",
                          "http://user@127.0.0.1:8188", "http://127.0.0.1:8188?x"}) {
    EXPECT_THAT([&] { ComfyUIClient client{std::string(url)}; },
                ThrowsMessage<errors::VelloxError>(
                    StrEq("ComfyUI integration requires a loopback endpoint")))
        << url;
  }
  // Trailing slashes are dropped, so joining a request path later cannot double them.
  EXPECT_EQ(ComfyUIClient(comfy.url() + "//").base_url(), comfy.url());
  const ComfyUIClient client;
  EXPECT_TRUE(client.status().is_object());
  comfy.fail_prompts = true;
  EXPECT_THAT(
      [&] { client.run_workflow(Json::object(), 5.0); },
      ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI failed the acquired model workflow")));
  // A budget of zero seconds ends in the timeout message, although the fake server is still set to
  // fail its prompts.
  EXPECT_THAT(
      [&] { client.run_workflow(Json::object(), 0.0); },
      ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI acquired model workflow timed out")));
  EXPECT_THAT([&] { ComfyUIClient(comfy.url()).request("/missing"); },
              ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI request failed")));
  // Nothing is expected to listen on this port, and the short timeout bounds the wait. A refused
  // connection reads the same as an HTTP error.
  const ComfyUIClient quick("http://127.0.0.1:1", std::chrono::milliseconds(750));
  EXPECT_THAT([&] { quick.status(); },
              ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI request failed")));
}

}  // namespace
}  // namespace vellox::diffusion_runtime
