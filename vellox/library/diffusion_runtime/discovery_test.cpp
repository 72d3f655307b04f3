// ComfyUI discovery on a real installation tree: the category folders, extra_model_paths.yaml,
// the inventory's items and refusals, and the folders that are never inventoried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/testing/comfyui_fixture.hpp"

namespace vellox::diffusion_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Runs discovery and its building blocks against a model tree that GoogleTest makes afresh for
// each test. SetUp builds the tree on disk first and then takes the environment object from it,
// which stays a member so that it lasts through the test body. A test adds its own files or
// configuration to the tree, calls one entry point of the manager, and compares the JSON it
// returns. Items are looked up by exact path text, so the expected paths must be in the same
// resolved form that discovery reports.
class ComfyUIDiscovery : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  // The temporary folder is resolved before the tree is laid out in it, because discovery reports
  // real paths: where the temporary folder is reached through a link, unresolved expectations
  // would match no item. `dir` must stay declared above, since this initializer reads it.
  vellox::testing::ComfyUITree tree{fs::canonical(dir.path())};
  std::unique_ptr<base::testing::ScopedEnvironment> env;
  void SetUp() override {
    tree.build();
    env = tree.environment();
  }
  // The pointer leads into `inventory`, so it is good only while that object lives unchanged. Null
  // means that no item has this path, which is why callers assert on it before they read a field.
  const Json* find_item(const Json& inventory, const fs::path& path) {
    for (const Json& item : inventory.at("items").as_array()) {
      if (item.at("path").as_string() == path.string()) return &item;
    }
    return nullptr;
  }
};

TEST_F(ComfyUIDiscovery, InventoryReportsEachKindOfSourceAsItsRulesSay) {
  // A second root through extra_model_paths.yaml, a bundle it refuses, and what the manager
  // itself leaves in category folders: a projection and staging entries.
  const fs::path extra = tree.top / "extra";
  base::testing::make_dir(extra);
  base::testing::make_dir(extra / "loras");
  // The upper-case suffix checks that suffixes are compared case-folded while the path keeps its
  // spelling: the format below must come out as "safetensors", yet the item is found under
  // "Detail.SAFETENSORS".
  write_file(extra / "loras" / "Detail.SAFETENSORS", vellox::testing::small_safetensors(7));
  // The relative base_path counts from the folder of this file, so "../../extra" from the
  // installation has to land on `extra`. The text after " #" is cut off, and the absolute bundle
  // folder inside the block ignores base_path.
  write_file(tree.install / "extra_model_paths.yaml",
             "# more models\nshared:\n  base_path: ../../extra\n  loras: loras  # styles\n"
             "  diffusers: |\n    - " +
                 (tree.top / "bundles").string() + "\n");
  base::testing::make_dir(tree.top / "bundles");
  vellox::testing::write_diffusers_bundle(tree.top / "bundles" / "broken",
                                          "StableDiffusionPipeline");
  // One .bin file inside an otherwise complete bundle makes the inspection throw, so this folder
  // must end up in "rejected" and not among the items.
  write_file(tree.top / "bundles" / "broken" / "unet" / "extra.bin", "pickle");
  // This bundle passes inspection but its pipeline class is not in the supported set. It is
  // therefore still an item, only one that cannot be protected.
  vellox::testing::write_diffusers_bundle(tree.top / "bundles" / "kandinsky", "KandinskyPipeline");
  // A folder called "vellox" directly below a category root is skipped with all its content. The
  // file in it is a valid weight file, so only that rule keeps it out.
  base::testing::make_dir(tree.checkpoints / "vellox");
  base::testing::make_dir(tree.checkpoints / "vellox" / "0123456789abcdef");
  write_file(tree.checkpoints / "vellox" / "0123456789abcdef" / "portrait.safetensors",
             vellox::testing::small_safetensors(1));
  // The leading dot together with ".vellox-retiring-" in the name marks a staging file, although
  // its contents would pass as a model.
  write_file(tree.checkpoints / ".portrait.safetensors.vellox-retiring-0123",
             vellox::testing::small_safetensors(1));
  // The bundle sits one level below the staging folder, so this also checks that skipping a folder
  // keeps the walk from descending into it.
  base::testing::make_dir(tree.diffusers / ".sd15.abc.acquiring");
  vellox::testing::write_diffusers_bundle(tree.diffusers / ".sd15.abc.acquiring" / "restored",
                                          "StableDiffusionPipeline");
  // An unknown suffix is dropped silently: it adds neither an item nor a rejection, which the
  // counts at the end rely on.
  write_file(tree.checkpoints / "notes.txt", "not a model");

  const Json inventory = discover_comfyui(tree.state);
  EXPECT_EQ(inventory.at("format").as_string(), "vellox-comfyui-inventory");
  EXPECT_EQ(inventory.at("runtime").at("state").as_string(), "installed");

  const Json* checkpoint = find_item(inventory, tree.checkpoints / "portrait.safetensors");
  ASSERT_NE(checkpoint, nullptr);
  EXPECT_EQ(checkpoint->at("format").as_string(), "safetensors");
  EXPECT_EQ(checkpoint->at("label").as_string(), "portrait");
  EXPECT_EQ(checkpoint->at("runtime_name").as_string(), "portrait.safetensors");
  EXPECT_EQ(checkpoint->at("protectable"), Json(true));
  EXPECT_EQ(checkpoint->at("dependency_exact"), Json(true));
  EXPECT_EQ(checkpoint->at("missing_gate").as_string(), "runtime_load_cycle_not_installed");
  EXPECT_EQ(checkpoint->at("state").as_string(), "observed");
  // The key is computed again from category and resolved path. Registrations are joined to items
  // by this value, so a change to either input would cut existing registrations loose from their
  // files.
  EXPECT_EQ(checkpoint->at("source_key").as_string(),
            source_key("checkpoints", (tree.checkpoints / "portrait.safetensors").string()));

  // A pickle-capable file is recognized, so it is listed with the gate that explains the refusal,
  // but it can be neither protected nor registered.
  const Json* pickled = find_item(inventory, tree.checkpoints / "legacy.ckpt");
  ASSERT_NE(pickled, nullptr);
  EXPECT_EQ(pickled->at("recognized"), Json(true));
  EXPECT_EQ(pickled->at("protectable"), Json(false));
  EXPECT_EQ(pickled->at("registerable"), Json(false));
  EXPECT_EQ(pickled->at("missing_gate").as_string(), "unsafe_pickle_capable_weight_format");

  const Json* lora = find_item(inventory, extra / "loras" / "Detail.SAFETENSORS");
  ASSERT_NE(lora, nullptr);
  EXPECT_EQ(lora->at("format").as_string(), "safetensors");
  // A LoRA depends on a base model that the file alone does not identify, so the dependency is not
  // exact and the gate differs from the checkpoint's.
  EXPECT_EQ(lora->at("dependency_exact"), Json(false));
  EXPECT_EQ(lora->at("missing_gate").as_string(), "exact_base_relationship_required");
  // For a folder that came from the configuration the source is the YAML file itself; for one
  // found by scanning it is the installation folder.
  EXPECT_EQ(lora->at("root_source").as_string(),
            (tree.install / "extra_model_paths.yaml").string());

  const Json* bundle = find_item(inventory, tree.diffusers / "sd15");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->at("kind").as_string(), "directory");
  EXPECT_EQ(bundle->at("pipeline_class").as_string(), "StableDiffusionPipeline");
  EXPECT_EQ(bundle->at("protectable"), Json(true));
  EXPECT_EQ(bundle->at("loadable"), Json(true));
  EXPECT_EQ(bundle->at("missing_gate").as_string(), "installed_cold_load_release_reacquire_gate");
  EXPECT_EQ(bundle->at("dependencies").size(), 3u);

  const Json* unsupported = find_item(inventory, tree.top / "bundles" / "kandinsky");
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->at("protectable"), Json(false));
  EXPECT_EQ(unsupported->at("missing_gate").as_string(), "unsupported_diffusers_pipeline");

  // Nothing of the manager's own and no text file became an item.
  for (const Json& item : inventory.at("items").as_array()) {
    EXPECT_THAT(item.at("path").as_string(), ::testing::Not(HasSubstr("/vellox/")));
    EXPECT_THAT(item.at("path").as_string(), ::testing::Not(HasSubstr(".vellox-retiring-")));
    EXPECT_THAT(item.at("path").as_string(), ::testing::Not(HasSubstr(".acquiring")));
  }
  // The five items looked up above and one more from the fixture make 6. Taking away legacy.ckpt
  // and the Kandinsky bundle, which are listed but not protectable, leaves 4.
  EXPECT_EQ(inventory.at("totals").at("items"), Json(std::int64_t{6}));
  EXPECT_EQ(inventory.at("totals").at("protectable"), Json(std::int64_t{4}));

  // Only the broken bundle may be here. An unsupported pipeline, a text file and the manager's own
  // entries must not show up as refusals.
  ASSERT_EQ(inventory.at("rejected").size(), 1u);
  const Json& refused = inventory.at("rejected").as_array()[0];
  EXPECT_EQ(refused.at("reason").as_string(), "diffusers_bundle_invalid");
  EXPECT_EQ(refused.at("detail").as_string(),
            "bundle contains an unsafe weight file: unet/extra.bin");
}

// A bundle's allocations are listed in walk order, a hard link's twin once; only the ids are
// sorted. The files are written anew last to first, so that their identities sort against the walk.
TEST_F(ComfyUIDiscovery, BundleAllocationsFollowTheWalk) {
  const fs::path bundle = tree.top / "bundles" / "ordered";
  fs::create_directories(bundle.parent_path());
  vellox::testing::write_diffusers_bundle(bundle, "StableDiffusionPipeline");
  std::vector<fs::path> walked;
  // The walk is recorded before the hard link is made, so `walked` holds the original files only.
  // Using symlink_status keeps links from being counted as the files they point to.
  for (const auto& entry : diffusion_bundle::walk_tree(bundle)) {
    if (fs::is_regular_file(fs::symlink_status(entry.path))) walked.push_back(entry.path);
  }
  for (auto path = walked.rbegin(); path != walked.rend(); ++path) {
    const std::string content = base::testing::read_file(*path);
    fs::remove(*path);
    write_file(*path, content);
  }
  // The twin shares its identity with the first walked file, so it must add no second key and no
  // second id.
  fs::create_hard_link(walked.front(), bundle / "zz-twin.json");
  std::vector<std::string> expected;
  for (const fs::path& path : walked) expected.push_back(physical_allocation(path).first);
  const Json item = comfyui_directory_item(bundle, tree.top / "bundles", "test");
  std::vector<std::string> keys;
  // Reading the members in sequence works as a check because the JSON object keeps its insertion
  // order, which here is the order of the walk.
  for (const auto& member : item.at("allocation_bytes").as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, expected);
  std::vector<std::string> ids;
  for (const Json& id : item.at("allocation_ids").as_array()) ids.push_back(id.as_string());
  // Sorting has to wait until the keys have been compared, since `expected` holds the walk order
  // up to this point and the sorted ids from here on.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST_F(ComfyUIDiscovery, RootsThatHoldOtherStoresAreDroppedWithANotice) {
  base::testing::make_dir(tree.top / "lmstudio");
  // Four roots are refused for different reasons: "/" by name, "~" because it expands to the home
  // folder, the tree's top because the state folder lies inside it, and the state folder because a
  // path counts as containing itself.
  write_file(tree.install / "extra_model_paths.yaml",
             "danger:\n  checkpoints: /\n  loras: ~\n  vae: " + tree.top.string() +
                 "\n  embeddings: " + tree.state.string() + "\n");
  const CategoryRoots found = comfyui_category_roots(tree.state, std::nullopt, {tree.catalog});
  for (const Json& root : found.roots) {
    EXPECT_THAT(root.at("path").as_string(), HasSubstr(tree.models.string()));
  }
  std::vector<std::string> dropped;
  for (const Json& rejection : found.rejected) {
    EXPECT_EQ(rejection.at("reason").as_string(), "category_root_unsafe");
    dropped.push_back(rejection.at("path").as_string());
  }
  // Order is left open because the roots are processed sorted by category, not in file order. Each
  // path must appear exactly once.
  EXPECT_THAT(dropped, ::testing::UnorderedElementsAre("/", tree.home.string(), tree.top.string(),
                                                       tree.state.string()));
}

TEST_F(ComfyUIDiscovery, ExtraModelPathsRefusalsNameTheLine) {
  const fs::path file = tree.top / "extra_model_paths.yaml";
  // The less obvious cases: " :" is indented before any section exists, so that is reported before
  // its empty key. In the "loras:" case an empty value opens no block, so "- x" is read as a key
  // without a colon. A byte order mark stays part of the first line, which then no longer starts
  // with "#".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:\n\tb: c\n", "ComfyUI extra_model_paths.yaml uses a tab on line 2"},
      {"a:\n  b: c\nplain text\n", "unsupported ComfyUI path configuration on line 3"},
      {"a: b\n", "unsupported ComfyUI path configuration on line 1"},
      {" :\n", "ComfyUI path configuration has no section"},
      {":\n", "ComfyUI path configuration has an empty section"},
      {"a:\n  : x\n", "ComfyUI path configuration has an empty key"},
      {"a:\n  loras:\n    - x\n", "unsupported ComfyUI path configuration on line 3"},
      {"\xEF\xBB\xBF# comment\n", "unsupported ComfyUI path configuration on line 1"},
  };
  for (const auto& [text, message] : cases) {
    write_file(file, text);
    EXPECT_THAT([&] { parse_extra_model_paths(file); },
                ThrowsMessage<errors::VelloxError>(StrEq(message)))
        << text;
  }
  // One byte over the limit, and all of it a comment that would parse to nothing, so only the size
  // check can refuse it.
  write_file(file, std::string(MAX_CONFIG_BYTES + 1, '#'));
  EXPECT_THAT(
      [&] { parse_extra_model_paths(file); },
      ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI extra_model_paths.yaml is unsafe")));
  // The byte 0xFF cannot occur in UTF-8, so decoding fails before any line is looked at and the
  // message names no line.
  write_file(file, "a:\n  loras: \"\xff\"\n");
  EXPECT_THAT(
      [&] { parse_extra_model_paths(file); },
      ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI extra_model_paths.yaml is unreadable")));
  // A missing file is the normal case for an installation without extra paths, so it gives an
  // empty list and no error.
  EXPECT_TRUE(parse_extra_model_paths(tree.top / "missing.yaml").empty());
}

TEST_F(ComfyUIDiscovery, ExtraModelPathsValuesBlocksAndBases) {
  const fs::path file = tree.top / "cfg" / "extra_model_paths.yaml";
  base::testing::make_dir(tree.top / "cfg");
  // The second "one:" continues the first section: its "checkpoints" replaces 'quoted dir' but
  // keeps the first place and the section's base_path. "a#b" survives because a comment needs a
  // space before the "#". "Loras" is unknown since keys are case-sensitive, the lone "-" is an
  // empty item, and "unet" has no value, so none of these gives a record.
  write_file(file,
             "one:\n"
             "  base_path: base\n"
             "  checkpoints: 'quoted dir'\n"
             "  loras: a#b # comment\n"
             "  Loras: ignored\n"
             "  vae: /abs/vae\n"
             "  clip: |\n"
             "      - first\n"
             "      -\n"
             "      second\n"
             "  unet:\n"
             "one:\n"
             "  checkpoints: again\n");
  const base::JsonArray records = parse_extra_model_paths(file);
  std::vector<std::string> seen;
  for (const Json& record : records) {
    seen.push_back(record.at("category").as_string() + "=" + record.at("path").as_string());
    EXPECT_EQ(record.at("source").as_string(), file.string());
  }
  const std::string base = (tree.top / "cfg" / "base").string();
  EXPECT_THAT(
      seen, ElementsAre("checkpoints=" + base + "/again", "loras=" + base + "/a#b", "vae=/abs/vae",
                        "text_encoders=" + base + "/first", "text_encoders=" + base + "/second"));
  // Only a matching outer pair of quotes is removed, after the outer spaces. The single quote
  // inside stays, and mismatched quotes are left as they are.
  EXPECT_EQ(yaml_scalar("  \"x'y\"  "), "x'y");
  EXPECT_EQ(yaml_scalar("'mismatched\""), "'mismatched\"");
}

TEST_F(ComfyUIDiscovery, RetiredRegistrationsAppearAndIncompleteOnesStopTheInventory) {
  Json registry = DiffusionRuntimeManager::default_registry();
  // "verified" true with "source_retained" false is the pair that makes a registration appear
  // without a file on disk. No file called gone.safetensors is written here, so the item can come
  // only from this record.
  Json retired(base::JsonObject{
      {"id", Json("r1")},
      {"source_key", Json("k1")},
      {"format", Json("safetensors")},
      {"source", Json((tree.checkpoints / "gone.safetensors").string())},
      {"category_root", Json(tree.checkpoints.string())},
      {"manifest", Json(base::JsonObject{{"kind", Json("file")}, {"logical_bytes", Json(42)}})},
      {"catalog_artifact_id", Json("a1")},
      {"catalog_name", Json("comfyui-gone-000000000000")},
      {"label", Json("gone")},
      {"runtime_name", Json("vellox/x/gone.safetensors")},
      {"category", Json("checkpoints")},
      {"verified", Json(true)},
      {"source_retained", Json(false)},
      {"net_space_saved_bytes", Json(40)}});
  registry.as_object()["registrations"].as_object().insert_or_assign("r1", retired);
  const Json inventory = discover_comfyui(tree.state, std::nullopt, registry);
  // Items made from registrations are appended after the walked ones, so with a single one it must
  // be the last.
  const Json& last = inventory.at("items").as_array().back();
  EXPECT_EQ(last.at("state").as_string(), "compact-cold");
  EXPECT_EQ(last.at("source_retained"), Json(false));
  EXPECT_EQ(last.at("root_source").as_string(), "registry");
  // The 42 comes from the nested manifest, while the 40 saved bytes below come from the
  // registration itself.
  EXPECT_EQ(last.at("logical_bytes"), Json(42));
  EXPECT_EQ(last.at("net_space_saved_bytes"), Json(40));
  EXPECT_EQ(inventory.at("totals").at("protected"), Json(std::int64_t{1}));

  // With "label" missing the whole inventory must fail, not just leave this entry out. The changed
  // record has to be stored in the registry again before the second call.
  retired.as_object().erase("label");
  registry.as_object()["registrations"].as_object().insert_or_assign("r1", retired);
  EXPECT_THAT(
      [&] { discover_comfyui(tree.state, std::nullopt, registry); },
      ThrowsMessage<errors::VelloxError>(StrEq("retired ComfyUI registration is incomplete")));
}

}  // namespace
}  // namespace vellox::diffusion_runtime
