/*
 * Exercises inventory_lmstudio and its helpers against real files in a temporary folder, without
 * an installed LM Studio. Each inventory test builds a small models tree, runs the inventory and
 * checks the returned JSON document: the command-line block, the model bundles and the totals.
 * Command-line behaviour comes from FakeQueries, which records and can fail each query, or from a
 * FakeLms executable found through the environment. Where family discovery matters, a lambda
 * stands in for it and captures the members it is handed, so a test can check which models were
 * offered as well as what was reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lms.hpp"

namespace vellox::lmstudio {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// The default content is one byte and no valid GGUF, so it suits cases where only names, places or
// counts matter. Tests that expect an eligible model must pass gguf_text instead.
void put(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  base::testing::write_file(path, content);
}

// A well-formed GGUF file of one F32 tensor of `elements` values.
std::string gguf_text(std::uint64_t elements) {
  // An F32 value takes 4 bytes, so the data must be elements * 4 long to match the declared
  // tensor: 700 elements carry 2800 data bytes after the header.
  const base::Bytes bytes = vellox::testing::gguf_file(
      {{.name = "w", .type = 0, .elements = elements, .data = base::Bytes(elements * 4, 7)}});
  // Building the string from an iterator pair keeps the zero bytes of the binary header; going
  // through a C string would stop at the first one.
  return {bytes.begin(), bytes.end()};
}

// Answers the queries from fixed values and fails the one named in `fail_at`.
class FakeQueries : public CommandLineQueries {
 public:
  // Compared with the names passed to step, such as "models". While it is left unset it matches
  // none of them and each query answers.
  std::string fail_at;
  // Query names in call order, including the one that failed, so a test can tell a failed query
  // from one that was never made.
  std::vector<std::string> asked;
  fs::path binary() const override { return "/opt/lms"; }
  // The comma operator runs step first and then yields the version; when step throws, no value is
  // returned.
  std::string version() override { return step("version"), "0.3.9"; }
  base::Json models() override {
    step("models");
    return base::JsonArray{base::JsonObject{{"modelKey", "a"}}};
  }
  base::Json loaded() override { return step("loaded"), base::Json::array(); }
  base::Json import_capabilities() override {
    step("import_capabilities");
    return base::JsonObject{{"copy", true}};
  }

 private:
  // Records before it throws, which is why the failing query is still the last entry in asked.
  void step(const std::string& name) {
    asked.push_back(name);
    if (name == fail_at) throw errors::VelloxError("LM Studio CLI failed: " + name);
  }
};

// No cli option is given, so the default NoCommandLineClient applies. The tree holds one full
// two-part set and one set that declares two parts but has only the first.
TEST(LmStudioInventory, WithoutCommandLineNothingRunsAndFileViewsAreComplete) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(root / "p" / "r" / "m-00001-of-00002.gguf", gguf_text(700));
  put(root / "p" / "r" / "m-00002-of-00002.gguf", gguf_text(2));
  put(root / "p" / "s" / "lone-00001-of-00002.gguf", gguf_text(1));
  const base::Json doc = inventory_lmstudio({.models_root = root});
  // Comparing the serialized text pins the whole block, so an added, missing or renamed key fails
  // here as well as a wrong value.
  EXPECT_EQ(
      base::write_json(doc.at("cli")),
      R"({"available":false,"binary":null,"version":null,"error":null,"import_capabilities":{}})");
  // The document reports the resolved root, so the expected path is made canonical too; the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(doc.at("models_root").as_string(), fs::canonical(root).string());
  ASSERT_EQ(doc.at("model_bundles").size(), 2u);
  const base::Json& complete = doc.at("model_bundles").at(0);
  EXPECT_EQ(complete.at("id").as_string(), "p/r/m");
  EXPECT_EQ(complete.at("compatibility").as_string(), "eligible");
  EXPECT_TRUE(complete.at("exclusion_reason").is_null());
  // The logical size of a shard set is the sum of its parts, here the 700-element file plus the
  // 2-element file.
  EXPECT_EQ(complete.at("logical_bytes"), base::Json(gguf_text(700).size() + gguf_text(2).size()));
  EXPECT_EQ(complete.at("required_files"), complete.at("weight_files"));
  // Pins the number of fields in a bundle. Adding or removing a field means changing this count on
  // purpose.
  EXPECT_EQ(complete.as_object().size(), 23u);
  const base::Json& incomplete = doc.at("model_bundles").at(1);
  EXPECT_EQ(incomplete.at("exclusion_reason").as_string(), "missing GGUF shard");
  EXPECT_EQ(doc.at("totals").at("model_bundles"), base::Json(2));
  EXPECT_EQ(doc.at("totals").at("gguf_files"), base::Json(3));
  // Incomplete sets still count as bundles: 3 files make 2 bundles, 1 of them incomplete.
  EXPECT_EQ(doc.at("totals").at("incomplete_bundles"), base::Json(1));
  EXPECT_EQ(doc.at("totals").at("cli_models"), base::Json(0));
}

// Part 2 is written before part 1, so the order of the paths checked below can't come from the
// order of creation.
TEST(LmStudioInventory, FamilyDiscoveryGetsTheCompleteModelsUnderTheirLabels) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(root / "p" / "r" / "m-00002-of-00002.gguf", gguf_text(1));
  put(root / "p" / "r" / "m-00001-of-00002.gguf", gguf_text(1));
  put(root / "p" / "s" / "lone-00001-of-00002.gguf", gguf_text(1));
  std::vector<GGUFFamilyMember> offered;
  int calls = 0;
  const auto discovery = [&](const std::vector<GGUFFamilyMember>& members) -> base::Json {
    ++calls;
    offered = members;
    return base::JsonObject{{"format", "vellox-gguf-family-analysis"}};
  };
  const base::Json doc = inventory_lmstudio(
      {.models_root = root, .discover_families = true, .gguf_family_discovery = discovery});
  // An assertion rather than an expectation, because the lines below index offered[0].
  ASSERT_EQ(offered.size(), 1u);  // the incomplete shard set is never offered
  EXPECT_EQ(offered[0].label,
            "p-r-m-d21ed4e6ded86ae6745d2329b64613626bf692fedd810af7ce90f7aed807a812");
  const fs::path folder = fs::canonical(root) / "p" / "r";
  EXPECT_EQ(offered[0].paths, (std::vector<fs::path>{folder / "m-00001-of-00002.gguf",
                                                     folder / "m-00002-of-00002.gguf"}));
  // The discovery's document is passed through under family_candidates, and the same value appears
  // again under the "gguf" format key.
  EXPECT_EQ(doc.at("family_candidates").at("format"), base::Json("vellox-gguf-family-analysis"));
  EXPECT_EQ(doc.at("family_candidates_by_format").at("gguf"), doc.at("family_candidates"));

  // Without the flag nothing is asked.
  EXPECT_TRUE(inventory_lmstudio({.models_root = root, .gguf_family_discovery = discovery})
                  .at("family_candidates")
                  .is_null());
  // The counter still stands at 1 from the first inventory, which shows that supplying a discovery
  // function without discover_families doesn't call it.
  EXPECT_EQ(calls, 1);
}

// A file the strict reader refuses makes its whole shard set ineligible, with the reader's reason,
// and keeps it out of the family discovery.
TEST(LmStudioInventory, UnreadableGgufFilesAreIneligibleWithTheirReason) {
  TempDir dir;
  const fs::path root = dir / "models";
  const std::string whole = gguf_text(400);
  // 24 bytes are just the fixed GGUF header: 4 of magic, 4 of version, 8 of tensor count and 8 of
  // metadata count.
  std::string absurd = whole.substr(0, 24);
  // The tensor count is little-endian in bytes 8 to 15. Setting only byte 15 to 0x40 gives 0x40
  // shifted left by 56 bits, which is 2^62.
  for (int i = 0; i < 8; ++i) absurd[8 + i] = i == 7 ? '\x40' : '\0';  // 2^62 tensors
  const struct {
    std::string name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"half", whole.substr(0, whole.size() / 2), "extends beyond the file"},
      {"hundred", whole.substr(0, 100), "extends beyond the file"},
      {"absurd", absurd, "GGUF tensor count exceeds the safety limit"},
      {"split-00002-of-00002", whole.substr(0, whole.size() - 1), "extends beyond the file"},
  };
  // The split case writes only part 2, one byte short. Its sound first part is added next, so the
  // set has both parts by name and fails on content alone.
  for (const auto& c : cases) put(root / "p" / "r" / (c.name + ".gguf"), c.content);
  put(root / "p" / "r" / "split-00001-of-00002.gguf", whole);
  put(root / "p" / "r" / "whole.gguf", whole);
  std::vector<GGUFFamilyMember> offered;
  const base::Json doc = inventory_lmstudio(
      {.models_root = root,
       .discover_families = true,
       .gguf_family_discovery = [&](const std::vector<GGUFFamilyMember>& members) {
         offered = members;
         return base::Json::object();
       }});
  // Each file here lies under p/r, so the bundle name alone is a unique key.
  std::map<std::string, base::Json> by_name;
  for (const base::Json& bundle : doc.at("model_bundles").as_array()) {
    by_name[bundle.at("name").as_string()] = bundle;
  }
  for (const auto& c : cases) {
    // A shard set is named by its base, so "split-00002-of-00002" has to be looked up as "split".
    const std::string name = c.name.starts_with("split") ? "split" : c.name;
    SCOPED_TRACE(name);
    const base::Json& bundle = by_name.at(name);
    // Having the declared parts is not enough for a bundle to be complete: split has parts 1 and 2
    // and is still reported as incomplete.
    EXPECT_EQ(bundle.at("complete"), base::Json(false));
    EXPECT_EQ(bundle.at("compatibility"), base::Json("ineligible"));
    EXPECT_THAT(bundle.at("exclusion_reason").as_string(), ::testing::HasSubstr(c.reason));
  }
  EXPECT_EQ(by_name.at("whole").at("compatibility"), base::Json("eligible"));
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].paths, (std::vector<fs::path>{fs::canonical(root) / "p/r/whole.gguf"}));
  // The four are half, hundred, absurd and split; the two split files count as one bundle.
  EXPECT_EQ(doc.at("totals").at("incomplete_bundles"), base::Json(4));
}

// A link out of the models root is no member LM Studio's root holds: its model is left out of
// every family, naming the link and its target; a link inside the root is read as its target.
TEST(LmStudioInventory, LinksOutOfTheModelsRootAreIneligibleByName) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(dir / "elsewhere" / "real.gguf", gguf_text(4));
  put(root / "p" / "r" / "inside.gguf", gguf_text(4));
  // The target lies beside the models root, not below it, and is a valid GGUF, so the place of the
  // target is what makes this model ineligible.
  fs::create_symlink(dir / "elsewhere" / "real.gguf", root / "p" / "r" / "outside.gguf");
  fs::create_symlink(root / "p" / "r" / "inside.gguf", root / "p" / "r" / "alias.gguf");
  std::vector<GGUFFamilyMember> offered;
  const base::Json doc = inventory_lmstudio(
      {.models_root = root,
       .discover_families = true,
       .gguf_family_discovery = [&](const std::vector<GGUFFamilyMember>& members) {
         offered = members;
         return base::Json::object();
       }});
  std::map<std::string, base::Json> by_name;
  for (const base::Json& bundle : doc.at("model_bundles").as_array()) {
    by_name[bundle.at("name").as_string()] = bundle;
  }
  EXPECT_EQ(by_name.at("outside").at("compatibility"), base::Json("ineligible"));
  // The message names the link by its path relative to the root and the target by its resolved
  // path, hence the canonical call.
  EXPECT_EQ(by_name.at("outside").at("exclusion_reason"),
            base::Json("GGUF file 'p/r/outside.gguf' is a symbolic link to a file outside the LM "
                       "Studio models root: " +
                       fs::canonical(dir / "elsewhere" / "real.gguf").string()));
  EXPECT_EQ(by_name.at("alias").at("compatibility"), base::Json("eligible"));
  std::vector<std::string> labels;
  for (const GGUFFamilyMember& member : offered) labels.push_back(member.label);
  // The alias is offered under its own id next to the file it points to; links inside the root are
  // not merged into their target. The order of the members isn't checked here.
  EXPECT_THAT(labels, ::testing::UnorderedElementsAre(gguf_member_label("p/r/alias"),
                                                      gguf_member_label("p/r/inside")));
}

TEST(LmStudioInventory, MemberLabelsAreTheDerivedFormOfTheId) {
  // The leading and trailing dots are stripped, and runs such as " (" and ")/" each become a
  // single "-", giving "pub-My-Model-8B-x" before the hash.
  EXPECT_EQ(gguf_member_label(".pub/My Model (8B)/x."),
            "pub-My-Model-8B-x-cb3d3c90e079c493a9cd13f09ec2e69e4f757234a7e07a6b74d4164e83bea451");
  // Both slashes collapse into one "-", which is then stripped. Nothing is left, so the fallback
  // word "model" is used.
  EXPECT_EQ(gguf_member_label("//").substr(0, 6), "model-");
  // The readable part would be 102 characters, 100 letters plus "-b", and is cut to 63. One "-"
  // and 64 hex digits of SHA-256 follow, 128 in total.
  EXPECT_EQ(gguf_member_label(std::string(100, 'a') + "/b").size(), 63u + 1 + 64);
}

TEST(LmStudioInventory, FailingQueryBecomesTheErrorAndLaterQueriesAreSkipped) {
  TempDir dir;
  auto queries = std::make_shared<FakeQueries>();
  queries->fail_at = "models";
  // The test keeps its own shared pointer, so it can read asked after the inventory returns. The
  // absent models root is no error and yields empty lists.
  const base::Json doc = inventory_lmstudio({.cli = queries, .models_root = dir / "absent"});
  EXPECT_EQ(
      base::write_json(doc.at("cli")),
      R"({"available":true,"binary":"/opt/lms","version":"0.3.9","error":"LM Studio CLI failed: models","import_capabilities":{}})");
  // The version obtained before the failure stays in the document, while loaded and
  // import_capabilities are not asked.
  EXPECT_THAT(queries->asked, ::testing::ElementsAre("version", "models"));
  EXPECT_EQ(doc.at("totals").at("gguf_bytes"), base::Json(0));
  EXPECT_TRUE(doc.at("model_bundles").as_array().empty());

  auto answering = std::make_shared<FakeQueries>();
  const base::Json full = inventory_lmstudio({.cli = answering, .models_root = dir / "absent"});
  // With no failure set, the one-entry list from models is what cli_models counts.
  EXPECT_EQ(full.at("totals").at("cli_models"), base::Json(1));
  EXPECT_EQ(full.at("cli").at("import_capabilities"), (base::JsonObject{{"copy", true}}));
}

// One 5000-byte file is reached by its own name, a hard link and a symbolic link; a fourth entry
// dangles. The content is no GGUF, yet the files are still listed and measured.
TEST(LmStudioInventory, FileReachedTwiceIsChargedOnceToTheFirstModel) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(root / "a" / "r" / "one.gguf", std::string(5000, 'a'));
  fs::create_directories(root / "b" / "r");
  fs::create_hard_link(root / "a" / "r" / "one.gguf", root / "b" / "r" / "two.gguf");
  fs::create_symlink(root / "a" / "r" / "one.gguf", root / "b" / "r" / "three.gguf");
  fs::create_symlink(dir / "gone.gguf", root / "b" / "r" / "dangling.gguf");
  const base::Json doc = inventory_lmstudio({.models_root = root});
  const base::Json& bundles = doc.at("model_bundles");
  ASSERT_EQ(bundles.size(), 4u);  // a/r/one, b/r/dangling, b/r/three, b/r/two
  const std::uint64_t first = bundles.at(0).at("physical_bytes").to_uint64().value();
  // Physical bytes are allocated space, which file systems hand out in blocks, so only a lower
  // bound can be checked.
  EXPECT_GE(first, 5000u);
  // The hard link and the symbolic link lead to the file already charged to a/r/one, and the
  // dangling link has no target to charge.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(bundles.at(i).at("physical_bytes"), base::Json(0));
  EXPECT_EQ(doc.at("totals").at("gguf_physical_bytes"), base::Json(first));
  // Logical bytes are not deduplicated: 3 entries of 5000 bytes plus 0 for the dangling link.
  EXPECT_EQ(doc.at("totals").at("gguf_bytes"), base::Json(15000));
}

TEST(LmStudioInventory, ExcludedRootsAreResolvedAndComparedByComponents) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(root / "pub" / "r" / "m-00001-of-00002.gguf");
  put(root / "pub" / "r" / "cache" / "m-00002-of-00002.gguf");
  put(root / "pub2" / "r" / "kept.gguf");
  fs::create_directory_symlink(root / "pub" / "r" / "cache", dir / "cache-link");
  // The exclusion names a link outside the models root. It must be resolved to pub/r/cache to
  // match, which leaves 2 of the 3 files and drops part 2 of m.
  const base::Json doc =
      inventory_lmstudio({.models_root = root, .excluded_model_roots = {dir / "cache-link"}});
  ASSERT_EQ(doc.at("gguf_files").size(), 2u);
  const base::Json& bundles = doc.at("model_bundles");
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles.at(0).at("id").as_string(), "pub/r/m");
  EXPECT_EQ(bundles.at(0).at("compatibility").as_string(), "ineligible");
  EXPECT_EQ(bundles.at(1).at("id").as_string(), "pub2/r/kept");
}

TEST(LmStudioInventory, ModelsRootComesFromTheEnvironmentWhenNotGiven) {
  TempDir dir;
  base::testing::ScopedEnvironment env({{"VELLOX_LMSTUDIO_MODELS", (dir / "m").string()}});
  // The folder m doesn't exist at this point; choosing the default root neither needs nor creates
  // it.
  EXPECT_EQ(default_models_root(), dir.path() / "m");
  put(dir / "file");
  // An explicit root takes precedence over the variable set above, and a regular file in that
  // place is refused instead of being read as an empty tree.
  EXPECT_THROW(inventory_lmstudio({.models_root = dir / "file"}), errors::VelloxError);
}

TEST(LmStudioInventory, MlxFoldersFollowTheGgufModelsWithTheirFamilyCandidates) {
  TempDir dir;
  const fs::path root = dir / "models";
  put(root / "p" / "r" / "m.gguf", std::string(100, 'a'));
  vellox::testing::write_mlx_model(root / "mlx" / "Tiny-8bit", {.bits = 8, .shards = 1});
  vellox::testing::write_mlx_model(root / "mlx" / "Tiny-4bit", {.bits = 4, .shards = 2});
  vellox::testing::write_mlx_model(root / "cache" / "Copy-4bit", {.bits = 4, .shards = 1});
  // Runs the same tree with and without discovery, because the bundles and totals must not depend
  // on the flag; only the candidates do.
  for (const bool families : {false, true}) {
    SCOPED_TRACE(families);
    const base::Json doc = inventory_lmstudio({.models_root = root,
                                               .discover_families = families,
                                               .excluded_model_roots = {root / "cache"}});
    const base::Json& mlx = doc.at("mlx_bundles");
    ASSERT_EQ(mlx.size(), 2u);  // the excluded folder is left out whole
    const base::Json& bundles = doc.at("model_bundles");
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles.at(0).at("format"), base::Json("gguf"));
    // GGUF models come first, then the MLX bundles in the same order as in mlx_bundles, as equal
    // documents.
    EXPECT_EQ(bundles.at(1), mlx.at(0));
    EXPECT_EQ(bundles.at(2), mlx.at(1));
    const base::Json& totals = doc.at("totals");
    EXPECT_EQ(totals.at("model_bundles"), base::Json(3));
    EXPECT_EQ(totals.at("mlx_bundles"), base::Json(2));
    EXPECT_EQ(totals.at("mlx_bytes"), base::Json(*mlx.at(0).at("logical_bytes").to_int64() +
                                                 *mlx.at(1).at("logical_bytes").to_int64()));
    // The excluded Copy-4bit folder is left out of this tally too; otherwise "4bit" would be 2.
    EXPECT_EQ(totals.at("mlx_quantizations"),
              base::Json(base::JsonObject{{"4bit", 1}, {"8bit", 1}}));
    EXPECT_EQ(doc.at("mlx_family_candidates").is_null(), !families);
    // Holds in both passes: with discovery off, both sides are null.
    EXPECT_EQ(doc.at("family_candidates_by_format").at("mlx"), doc.at("mlx_family_candidates"));
    if (families) {
      EXPECT_EQ(totals.at("mlx_physical_bytes"),
                doc.at("mlx_family_candidates").at("totals").at("physical_bytes"));
    }
  }
}

TEST(LmStudioInventory, FindsTheCommandLineItselfOnEveryCall) {
  TempDir dir;
  const fs::path root = dir / "models";
  fs::create_directories(root);
  // When this variable is set it is the only candidate, so an lms installed on the machine running
  // the test can't be picked up.
  base::testing::ScopedEnvironment env({{"VELLOX_LMS_BINARY", (dir / "lms").string()}});
  // The options hold a request to search, not a client, so the same object can give different
  // answers before and after the binary appears.
  const InventoryOptions options{.cli = FindCommandLineClient{}, .models_root = root};
  // Not installed yet: nothing runs.
  EXPECT_EQ(inventory_lmstudio(options).at("cli").at("available"), base::Json(false));
  // Makes the executable appear between the two calls; the second inventory must search again to
  // notice it.
  const vellox::testing::FakeLms lms(dir.path());
  const base::Json cli = inventory_lmstudio(options).at("cli");
  EXPECT_EQ(cli.at("available"), base::Json(true));
  // The reported path is the resolved one, with links followed, so the expected path is made
  // canonical as well.
  EXPECT_EQ(cli.at("binary"), base::Json(fs::canonical(lms.binary()).string()));
  EXPECT_EQ(cli.at("version"), base::Json("lms 0.3.0 (fake)"));
  EXPECT_TRUE(cli.at("error").is_null());
}

}  // namespace
}  // namespace vellox::lmstudio
