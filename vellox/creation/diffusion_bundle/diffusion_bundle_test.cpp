// Diffusers bundles and LoRA files on real folders: what an inspection reports, its two
// identities, and every refusal in its own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::diffusion_bundle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::write_file;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One F32 tensor of 16 values, 64 bytes of payload. Another seed changes the values but keeps
// name, type and shape, which lets a test alter the files without altering the structure.
std::string weights(unsigned seed, const std::string& tensor = "w") {
  return vellox::testing::repeating_f32_safetensors(16, seed, tensor);
}

class Bundles : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  // Made canonical because refusals and the document quote full paths, which would differ if the
  // temporary folder were reached through a link. It is initialised from dir, so it must be
  // declared after it.
  fs::path root = fs::canonical(dir.path()) / "bundle";
  // Writes a small bundle that passes inspection: one model component with weights, one scheduler
  // without, and a safety checker disabled by a pair of nulls. The refusal test also calls this
  // directly to start afresh for each case.
  void SetUp() override {
    base::testing::make_dir(root);
    write_file(
        root / "model_index.json",
        R"({"_class_name":"StableDiffusionPipeline","unet":["diffusers","UNet2DConditionModel"],)"
        R"("scheduler":["diffusers","PNDMScheduler"],"safety_checker":[null,null],)"
        R"("requires_safety_checker":false})");
    base::testing::make_dir(root / "unet");
    write_file(root / "unet" / "config.json", "{}");
    write_file(root / "unet" / "model.safetensors", weights(1));
    base::testing::make_dir(root / "scheduler");
    write_file(root / "scheduler" / "scheduler_config.json", "{}");
  }
  // Gives the message of the refusal, or "accepted" when there was none, so that a bundle wrongly
  // let through shows up as a plain text mismatch.
  std::string refusal() {
    try {
      inspect_diffusers_bundle(root);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "accepted";
  }
};

TEST_F(Bundles, InspectionDescribesTheBundleAndItsIdentities) {
  // The trailing slashes must not reach the document: the next lines expect the root without them.
  const Json document = inspect_diffusers_bundle(root.string() + "//");
  EXPECT_EQ(document.at("format").as_string(), "vellox-diffusers-bundle-inspection");
  EXPECT_EQ(document.at("root").as_string(), root.string());
  EXPECT_EQ(document.at("disabled_components"), Json(base::JsonArray{Json("safety_checker")}));
  EXPECT_EQ(document.at("model_index_metadata").at("requires_safety_checker"), Json(false));
  ASSERT_EQ(document.at("components").size(), 2u);
  // Components come out sorted by role, since the index written in SetUp declares unet first.
  EXPECT_EQ(document.at("components").as_array()[0].at("role").as_string(), "scheduler");
  // A scheduler is no model class, so a folder without weights is reported as null instead of
  // being refused.
  EXPECT_TRUE(document.at("components").as_array()[0].at("weights").is_null());
  // A single weights file needs no shard index, and the field is then null.
  EXPECT_EQ(document.at("components").as_array()[1].at("weights").at("index"), Json());
  // The model index, the two component configurations and the one weights file.
  EXPECT_EQ(document.at("files").size(), 4u);

  // Sharding the same tensors differently changes the files, not the structure.
  write_file(root / "unet" / "model.safetensors", weights(1, "a"));
  // The tensor is called "a" here and in the sharded layout below, because the structural identity
  // covers tensor names and the default "w" would change it.
  const Json one_shard = inspect_diffusers_bundle(root);
  // Left in place, this file would be a shard that the new index does not list, and the inspection
  // would be refused.
  base::remove_file(root / "unet" / "model.safetensors");
  write_file(root / "unet" / "model-1.safetensors", weights(1, "a"));
  // The total must match the payload of the shards: 16 values of 4 bytes make 64.
  write_file(root / "unet" / "model.safetensors.index.json",
             R"({"weight_map":{"a":"model-1.safetensors"},"metadata":{"total_size":64}})");
  const Json sharded = inspect_diffusers_bundle(root);
  EXPECT_NE(sharded.at("tree_sha256"), one_shard.at("tree_sha256"));
  EXPECT_EQ(sharded.at("structural_sha256"), one_shard.at("structural_sha256"));
  // A changed tensor value changes only the tree.
  write_file(root / "unet" / "model-1.safetensors", weights(2, "a"));
  const Json changed = inspect_diffusers_bundle(root);
  EXPECT_NE(changed.at("tree_sha256"), sharded.at("tree_sha256"));
  EXPECT_EQ(changed.at("structural_sha256"), sharded.at("structural_sha256"));
}

// Each case makes one change to a fresh valid bundle and compares the whole message, so a
// different check firing first also fails the test.
TEST_F(Bundles, RefusalsNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  // The first case spells the suffix ".PT" while the list of refused suffixes holds ".pt", so case
  // must not matter. That message names the path relative to the bundle, whereas the link and
  // lone-file messages give the full path.
  const std::vector<Case> cases = {
      {"pickled weights", [](const fs::path& r) { write_file(r / "unet" / "model.PT", "x"); },
       "bundle contains an unsafe weight file: unet/model.PT"},
      {"a link", [](const fs::path& r) { base::testing::make_symlink(r / "unet", r / "alias"); },
       "bundle contains a symbolic link: " + (root / "alias").string()},
      {"no class",
       [](const fs::path& r) { write_file(r / "model_index.json", R"({"_class_name":1})"); },
       "model_index.json has no valid _class_name"},
      {"repeated key",
       [](const fs::path& r) {
         // The escape stands for the letter a, so the repeat is visible only once keys are
         // decoded. It sits in a nested object to show that the check goes below the top level.
         write_file(r / "model_index.json", R"({"_class_name":"P","x":{"a":1,"\u0061":2}})");
       },
       "JSON repeats key 'a'"},
      {"flag not boolean",
       [](const fs::path& r) {
         // The text "true" is not taken for the boolean.
         write_file(r / "model_index.json",
                    R"({"_class_name":"P","requires_safety_checker":"true"})");
       },
       "model_index metadata field must be boolean: requires_safety_checker"},
      {"role escapes",
       [](const fs::path& r) {
         // A role names a folder below the bundle, and ".." would name its parent.
         write_file(r / "model_index.json", R"({"_class_name":"P","..":["a","b"]})");
       },
       "model_index component declaration is invalid: .."},
      {"missing component",
       [](const fs::path& r) {
         write_file(r / "model_index.json", R"({"_class_name":"P","vae":["d","AutoencoderKL"]})");
       },
       "required component directory is missing: vae"},
      {"model without weights",
       [](const fs::path& r) { base::remove_file(r / "unet" / "model.safetensors"); },
       "required component weights are missing: unet"},
      {"safety checker required",
       [](const fs::path& r) {
         // The pair of nulls disables the checker while the flag demands it, and this
         // contradiction is refused.
         write_file(r / "model_index.json",
                    R"({"_class_name":"P","unet":["d","UNet2DConditionModel"],)"
                    R"("safety_checker":[null,null],"requires_safety_checker":true})");
       },
       "Diffusers bundle requires a disabled safety_checker component"},
      {"unindexed shard",
       [](const fs::path& r) {
         // Together with the index below this makes both kinds of difference at once:
         // extra.safetensors is on disk but not listed, gone.safetensors is listed but not on
         // disk. The message has to report both.
         write_file(r / "unet" / "extra.safetensors", weights(3, "b"));
         write_file(r / "unet" / "model.safetensors.index.json",
                    R"({"weight_map":{"w":"model.safetensors","v":"gone.safetensors"}})");
       },
       "shard index/files differ: missing=['gone.safetensors'], unindexed=['extra.safetensors']"},
      {"wrong total",
       [](const fs::path& r) {
         // The value is a JSON boolean, which must not pass as the number 1 or be skipped.
         write_file(r / "unet" / "model.safetensors.index.json",
                    R"({"weight_map":{"w":"model.safetensors"},"metadata":{"total_size":true}})");
       },
       "shard index metadata.total_size is inconsistent"},
      {"two lone files",
       [](const fs::path& r) { write_file(r / "unet" / "more.safetensors", weights(4, "v")); },
       "multiple Safetensors files lack an unambiguous shard index: " + (root / "unet").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the temporary folder, so that a link or stray shard from the previous case cannot
    // cause the next refusal.
    base::testing::clear_folder(root.parent_path());
    SetUp();
    c.change(root);
    EXPECT_EQ(refusal(), c.message);
  }
  base::testing::clear_folder(root.parent_path());
  base::testing::make_dir(root);
  // An empty folder is no file. There is no model_index.json either, so the message also shows
  // that the check for files comes before that document is read.
  base::testing::make_dir(root / "empty");
  EXPECT_EQ(refusal(), "bundle contains no files");
}

TEST_F(Bundles, LoraInspectionChecksTheFileBeforeTheBases) {
  const fs::path lora = root.parent_path() / "style.safetensors";
  // Both lora_unet_down tensors share one prefix, which must be reported once. The tensor "plain"
  // adds no prefix but still counts among the three.
  write_file(lora, vellox::testing::safetensors_bytes(
                       {{"lora_unet_down.alpha", "F32", {1}, base::Bytes(4)},
                        {"lora_unet_down.lora_up.weight", "F32", {1}, base::Bytes(4)},
                        {"plain", "F32", {1}, base::Bytes(4)}}));
  const Json document = inspect_lora(lora, "sdxl", "sdxl");
  EXPECT_EQ(document.at("target_prefixes"), Json(base::JsonArray{Json("lora_unet_down")}));
  EXPECT_EQ(document.at("tensors"), Json(3));
  // The order of the checks shows in the rows: a missing file is reported although no base is
  // given either, and with neither base given the declared one is named first. The last row shows
  // that bases are compared with case.
  const std::vector<
      std::tuple<fs::path, std::optional<std::string>, std::optional<std::string>, std::string>>
      cases = {
          {root / "missing.safetensors", std::nullopt, std::nullopt,
           "LoRA must be one regular Safetensors file"},
          {lora, std::nullopt, std::nullopt,
           "LoRA inspection requires an explicit declared base identity"},
          {lora, "sdxl", "", "LoRA inspection requires an explicit selected base identity"},
          {lora, "sdxl", "SDXL", "LoRA base is incompatible: declared='sdxl', selected='SDXL'"},
      };
  for (const auto& [path, declared, selected, message] : cases) {
    EXPECT_THAT([&] { inspect_lora(path, declared, selected); },
                ThrowsMessage<errors::VelloxError>(StrEq(message)));
  }
  // The link leads to the adapter accepted above and the bases agree, so the link itself is the
  // only ground for refusal.
  base::testing::make_symlink(lora, root.parent_path() / "link.safetensors");
  EXPECT_THAT([&] { inspect_lora(root.parent_path() / "link.safetensors", "a", "a"); },
              ThrowsMessage<errors::VelloxError>(StrEq("LoRA path is a symbolic link")));
}

TEST_F(Bundles, TheCommandLinePrintsEitherDocumentOrItsUsage) {
  // The built program itself: one sorted, indented, ASCII-only document and a line feed.
  const base::process::CapturedRun run =
      base::process::run_captured({.argv = {VELLOX_DIFFUSION_BUNDLE_TOOL, root.string()}});
  EXPECT_EQ(run.status.code, 0) << run.err;
  // The expected text comes from the library called in this process, so the program must add
  // nothing of its own to the document.
  EXPECT_EQ(run.out, base::write_json(inspect_diffusers_bundle(root),
                                      {.sort_keys = true, .ascii_only = true, .indent = 2}) +
                         "\n");
  EXPECT_EQ(run.err, "");
  // The accented letter gives the ASCII-only output something to escape, since the document
  // carries the file's path.
  const fs::path lora = root.parent_path() / "caf\u00e9.safetensors";
  write_file(lora, vellox::testing::safetensors_bytes({{"a.b", "F32", {1}, base::Bytes(4)}}));
  const base::process::CapturedRun refused = base::process::run_captured(
      {.argv = {VELLOX_DIFFUSION_BUNDLE_TOOL, lora.string(), "--kind", "lora"}});
  // A refused inspection is thrown through run_command and becomes status 1 in main, apart from
  // status 2 for a usage error.
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_THAT(refused.err,
              ::testing::HasSubstr("LoRA inspection requires an explicit declared base identity"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err_has;
  };
  const std::string usage = "usage: vellox-diffusion-bundle";
  // The row "-h --kind" succeeds because help ends the parsing before the missing value is
  // noticed. The row with both bases mixes the separate and joined forms, and passes because a
  // bundle inspection ignores them.
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h", "--kind"}, 0, usage, ""},
      {{}, 2, "", "error: the following arguments are required: path"},
      {{root.string(), "--kind", "ckpt"}, 2, "", "argument --kind: invalid choice: 'ckpt'"},
      {{root.string(), "--kind"}, 2, "", "argument --kind: expected one argument"},
      {{root.string(), "--seed", "1"}, 2, "", "unrecognized arguments: --seed"},
      {{root.string(), "--declared-base", "x", "--selected-base=y"}, 0, "{\n  \"", ""},
      {{"--kind=lora", lora.string(), "--declared-base", "sdxl", "--selected-base", "sdxl"},
       0,
       "{\n",
       ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_command(c.args, out, err), c.status) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(out.str().starts_with(c.out_starts)) << out.str();
    EXPECT_THAT(err.str(), ::testing::HasSubstr(c.err_has));
    // A usage error must open with the usage text, before the error line that the substring check
    // above finds.
    if (c.status == 2) {
      EXPECT_TRUE(err.str().starts_with(usage)) << err.str();
    }
  }
  std::ostringstream out;
  std::ostringstream err;
  run_command(
      {"--kind", "lora", lora.string(), "--declared-base", "sdxl", "--selected-base", "sdxl"}, out,
      err);
  // The doubled backslash makes this the six characters of a JSON escape, not the letter itself.
  EXPECT_THAT(out.str(), ::testing::HasSubstr("caf\\u00e9.safetensors"));
  // Reading the printed text back must give the same document, so sorting, indenting and escaping
  // lose nothing.
  EXPECT_EQ(base::parse_json(out.str()), inspect_lora(lora, "sdxl", "sdxl"));
}

}  // namespace
}  // namespace vellox::diffusion_bundle
