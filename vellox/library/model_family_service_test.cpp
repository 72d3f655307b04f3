/*
 * Checks how the service turns settings, names and files into folders, codecs, archive paths, a
 * cache budget and an inventory. Most of these tests build a fresh temporary folder, set the
 * environment through scoped variables and compare the result with paths resolved by the file
 * system itself. The codec test is a plain table and touches no files. The inventory test packs
 * real small archives beside broken ones, then takes its expected rejection texts from the archive
 * readers, so a reworded reader message does not break it.
 */
#include "vellox/library/model_family_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/creation/testing/mlx_family_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::model_family_service::configured_path;
using vellox::model_family_service::model_family_roots;
using vellox::model_family_service::ModelFamilyRoots;

using base::testing::ScopedEnv;

// The state folder is given through a link, while the expected paths lie under the link's target.
// A result that kept "state" in its path would fail the comparison.
TEST(ModelFamilyRoots, DefaultsUnderTheResolvedStateFolder) {
  // Unset and set-but-empty must act alike, so the whole body runs once with each.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    TempDir dir;
    make_dir(dir / "real");
    make_symlink(dir / "real", dir / "state");
    ScopedEnv families("VELLOX_GGUF_FAMILY_ROOT", value);
    ScopedEnv cache("VELLOX_MODEL_CACHE", value);
    ScopedEnv receipts("VELLOX_RETIREMENT_RECEIPTS", value);
    // The expected side is made canonical too, because the temporary folder may itself lie below a
    // link on some systems.
    const fs::path state = fs::canonical(dir / "real");
    const ModelFamilyRoots roots = model_family_roots(dir / "state");
    EXPECT_EQ(roots, (ModelFamilyRoots{state / "gguf-families", state / "model-cache",
                                       state / "retirement-receipts"}));
    EXPECT_TRUE(fs::is_directory(roots.families));
    EXPECT_TRUE(fs::is_directory(roots.cache));
    EXPECT_TRUE(fs::is_directory(roots.receipts));
    // A state folder that does not exist yet comes into being with its first subfolder.
    EXPECT_EQ(model_family_roots(dir / "new" / "state").families,
              fs::canonical(dir.path()) / "new" / "state" / "gguf-families");
  }
}

// Covers the three sources of a folder in one call: an absolute path through a linked parent, a
// path starting with "~", and the default for an unset variable.
TEST(ModelFamilyRoots, HonoursConfiguredFolders) {
  TempDir dir;
  make_dir(dir / "real");
  // Only a parent is a link here, which is allowed: "linked-parent/families" has to come out as
  // "real/families". A link as the last component is refused, as the next test shows.
  make_symlink(dir / "real", dir / "linked-parent");
  // Points "~" at the temporary folder, so "~/cache/models" resolves to "cache/models" inside it
  // and nothing is made in the real home.
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv families("VELLOX_GGUF_FAMILY_ROOT", (dir / "linked-parent" / "families").string());
  ScopedEnv cache("VELLOX_MODEL_CACHE", std::string("~/cache/models"));
  ScopedEnv receipts("VELLOX_RETIREMENT_RECEIPTS", std::nullopt);
  const ModelFamilyRoots roots = model_family_roots(dir / "state");
  const fs::path resolved = fs::canonical(dir.path());
  EXPECT_EQ(roots.families, resolved / "real" / "families");
  EXPECT_EQ(roots.cache, resolved / "cache" / "models");
  EXPECT_EQ(roots.receipts, resolved / "state" / "retirement-receipts");
  EXPECT_TRUE(fs::is_directory(roots.cache));
}

// Three refusals: a configured folder that is a link, a default folder whose place is taken by a
// file, and a fallback that is a link.
TEST(ModelFamilyRoots, RefusesLinksAndStopsAtTheFirstFailure) {
  TempDir dir;
  make_dir(dir / "real");
  make_symlink(dir / "real", dir / "link");
  {
    // The cache is the second of the three folders, so a refusal here shows both halves of the
    // rule: the first folder is already made, the third is not reached.
    ScopedEnv cache("VELLOX_MODEL_CACHE", (dir / "link").string());
    try {
      model_family_roots(dir / "state");
      // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << "a linked configured folder was accepted";
    } catch (const vellox::errors::VelloxError& e) {
      // The message carries the path as it was configured, not the folder the link leads to.
      EXPECT_EQ(std::string(e.what()), "configured path is a symlink: " + (dir / "link").string());
    }
    // The families folder was made before the refusal and stays; the receipts folder never came.
    EXPECT_TRUE(fs::is_directory(dir / "state" / "gguf-families"));
    EXPECT_FALSE(fs::exists(dir / "state" / "retirement-receipts"));
  }
  {
    ScopedEnv receipts("VELLOX_RETIREMENT_RECEIPTS", std::nullopt);
    make_dir(dir / "other");
    // A regular file where the receipts folder belongs. This is no link, so the failure comes from
    // making the folder and surfaces as a system error.
    write_file(dir / "other" / "retirement-receipts", "a file");
    EXPECT_THROW(model_family_roots(dir / "other"), std::system_error);
  }
  // The fallback is checked the same way.
  make_symlink(dir / "real", dir / "fallback");
  // Guarantees that the variable is unset, so the call below has to use its fallback, which is a
  // link.
  ScopedEnv unset("X_VELLOX_UNSET_FOR_TEST", std::nullopt);
  EXPECT_THROW(configured_path("X_VELLOX_UNSET_FOR_TEST", dir / "fallback"),
               vellox::errors::VelloxError);
}

}  // namespace

namespace {

// Each row gives a format, the path count of each member and the number of predictable members,
// then the codec and the intramodel flag expected for them.
TEST(ModelFamilyCodec, FirstMatchingRowDecides) {
  using vellox::model_family_service::preferred_model_family_codec;
  using Counts = std::vector<std::size_t>;
  struct Case {
    std::string format;
    // One entry per member, holding how many paths it has: {2} is a single member in two shards,
    // {1, 1} is two members of one file each.
    Counts counts;
    std::int64_t predictors;
    std::string codec;
    bool intramodel;
  };
  // The MLX rows show why order matters. Two members with one predictor give "cross-quant-v2" even
  // for counts {3, 7}; a single one-file member gives the intramodel codec although a predictor is
  // reported; three members with a predictor fall through to "generic-v1". For GGUF a predictor
  // changes nothing, and an unknown format or an empty member list ends at "generic-v1" as well.
  for (const Case& c : std::vector<Case>{
           {"gguf", {1}, 0, "zediduradi-v1", true},
           {"gguf", {2}, 0, "generic-v1", false},  // one member of two shards
           {"gguf", {1, 1}, 1, "generic-v1", false},
           {"safetensors", {1}, 0, "zediduradi-safetensors-v1", true},
           {"safetensors", {1, 1}, 0, "generic-v1", false},
           {"mlx", {3, 7}, 1, "cross-quant-v2", false},  // whatever the counts
           {"mlx", {1, 1}, 0, "generic-v1", false},
           {"mlx", {1}, 1, "zediduradi-mlx-v1", true},
           {"mlx", {1, 1, 1}, 1, "generic-v1", false},
           {"onnx", {1}, 0, "generic-v1", false},
           {"gguf", {}, 0, "generic-v1", false},
       }) {
    // Names the row in a failure report, since all rows share one expectation.
    SCOPED_TRACE(c.format + " " + std::to_string(c.counts.size()));
    EXPECT_EQ(preferred_model_family_codec(c.format, c.counts, c.predictors),
              std::make_pair(c.codec, c.intramodel));
  }
}

}  // namespace

namespace {

using vellox::model_family_service::managed_model_family_path;
using vellox::model_family_service::model_materialization_cache;

// Goes through the checks in the order they apply: the name, the pair of format and codec, then
// where the path leads once links are followed.
TEST(ManagedFamilyPath, NamesFormatsAndEscapes) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // The extension is appended, not swapped in: the ".2" at the end of the name has to survive.
  EXPECT_EQ(managed_model_family_path("Q4_K_M-v1.2", root), root / "Q4_K_M-v1.2.gguffamily.vellox");
  // Two dots inside a name are harmless, because without a separator they cannot form a parent
  // step.
  EXPECT_EQ(managed_model_family_path("a..b", root, "mlx", "cross-quant-v2"),
            root / "a..b.mlxcrossquant.vellox");
  // 128 characters is the longest name allowed: one leading character and 127 more.
  EXPECT_EQ(managed_model_family_path(std::string(128, 'a'), root, "safetensors",
                                      "zediduradi-safetensors-v1"),
            root / (std::string(128, 'a') + ".zediduradi-safetensors.vellox"));
  // One character too many, an empty name, three wrong leading characters, a separator, a space
  // and a letter outside ASCII.
  for (const std::string& bad :
       {std::string(129, 'a'), std::string(), std::string(".a"), std::string("-a"),
        std::string("_a"), std::string("a/b"), std::string("a b"), std::string("caf\xc3\xa9")}) {
    // The format "onnx" is unsupported as well, so getting the name's message proves that the name
    // is checked first.
    EXPECT_THAT([&] { managed_model_family_path(bad, root, "onnx"); },
                testing::ThrowsMessage<vellox::errors::VelloxError>(
                    testing::StrEq("unsafe model family archive name")))
        << bad;
  }
  // The first two rows join a known format to a codec it has no file name for; the last shows that
  // the format is compared with case.
  for (const auto& [format, codec] : std::vector<std::pair<std::string, std::string>>{
           {"safetensors", "generic-v1"}, {"gguf", "cross-quant-v2"}, {"GGUF", "generic-v1"}}) {
    EXPECT_THAT([&] { managed_model_family_path("a", root, format, codec); },
                testing::ThrowsMessage<vellox::errors::VelloxError>(
                    testing::StrEq("unsupported model family format")));
  }
  make_dir(root / "inside");
  write_file(root / "target.gguffamily.vellox", "x");
  // A link whose target stays inside the root is accepted, and the path returned is the link's own
  // name, not that of its target.
  make_symlink(root / "target.gguffamily.vellox", root / "in.gguffamily.vellox");
  EXPECT_EQ(managed_model_family_path("in", root), root / "in.gguffamily.vellox");
  // The name and the pair are both valid here, so only following the link can reveal that the path
  // leaves the root.
  make_symlink(fs::path("/etc/hostname"), root / "out.gguffamily.vellox");
  EXPECT_THAT([&] { managed_model_family_path("out", root); },
              testing::ThrowsMessage<vellox::errors::VelloxError>(
                  testing::StrEq("model family archive escapes managed storage")));
}

// Separates two failures: text that is no integer, refused while parsing, and an integer the cache
// itself will not take.
TEST(ManagedFamilyCache, BudgetFromTheEnvironment) {
  TempDir dir;
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> budget;  // nullopt: not an integer
  };
  // An empty value is refused here, unlike the folder variables, where empty counts as unset.
  // "1_000" reads as 1000, but "1__0" and "_1" break the rule of single underscores between
  // digits. The last row has twenty digits, while the 64-bit limit, 9223372036854775807, has
  // nineteen.
  for (const Case& c : std::vector<Case>{{std::nullopt, 107374182400},
                                         {" 2048 ", 2048},
                                         {"1_000", 1000},
                                         {"+7", 7},
                                         {"", std::nullopt},
                                         {"10GB", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"1__0", std::nullopt},
                                         {"_1", std::nullopt},
                                         {"+-5", std::nullopt},
                                         {"99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    ScopedEnv env("VELLOX_MODEL_CACHE_BUDGET", c.text);
    if (c.budget) {
      EXPECT_EQ(model_materialization_cache(dir / "c").budget_bytes(), *c.budget);
    } else {
      EXPECT_THAT([&] { model_materialization_cache(dir / "c"); },
                  testing::ThrowsMessage<vellox::errors::VelloxError>(
                      testing::StrEq("materialization cache budget must be an integer")));
    }
  }
  // Both values parse, so the message expected is the cache's own and not the one about integers.
  for (const char* refused : {"0", "-1"}) {
    ScopedEnv env("VELLOX_MODEL_CACHE_BUDGET", std::string(refused));
    EXPECT_THAT([&] { model_materialization_cache(dir / "c"); },
                testing::ThrowsMessage<vellox::errors::VelloxError>(
                    testing::StrEq("materialization cache budget must be positive")));
  }
}

}  // namespace

namespace {

using vellox::model_family_service::inspect_gguf_model_family;
using vellox::model_family_service::protected_model_family_inventory;
using vellox::model_family_service::verify_gguf_model_family;

// Fills one folder with nine entries: two good archives, three unreadable ones, and four that must
// appear in neither list. The counts of two and three below therefore also prove that the other
// four were left out.
TEST(ProtectedFamilyInventory, ListsReadableArchivesAndRejectsTheRest) {
  TempDir dir;
  const fs::path work = dir / "work";
  make_dir(work);
  const vellox::testing::SmallFamily small = vellox::testing::write_small_family(work);
  const fs::path root = dir / "families";
  make_dir(root);
  const base::Json packed = vellox::gguf_family::pack_gguf_family(
      {{"q8_0", small.parent}, {"q5_0", small.q5_0}}, root / "Tiny.gguffamily.vellox", "q8_0");
  // This file and the next two have valid names and managed extensions but no archive inside, so
  // they have to be listed as rejected and not skipped.
  write_file(root / "broken.gguffamily.vellox", "not an archive");
  write_file(root / "later.mlxfamily.vellox", "x");
  write_file(root / "quant.mlxcrossquant.vellox", "x");
  vellox::testing::write_mlx_family_archive(work, root / "Qwen.mlxfamily.vellox");
  // From here on come the entries to be left out: an unsafe family name, a file with a further
  // ".part" extension, a folder and a link, the last two under archive names.
  write_file(root / "-bad.gguffamily.vellox", "x");
  write_file(root / "partial.gguffamily.vellox.part", "x");
  make_dir(root / "folder.gguffamily.vellox");
  make_symlink(root / "Tiny.gguffamily.vellox", root / "link.gguffamily.vellox");

  const base::Json inventory = protected_model_family_inventory(root);
  // An assertion that ends the test, because the indexing below needs both rows. "Qwen" comes
  // before "Tiny" in code-point order, although it was written later.
  ASSERT_EQ(inventory.at("families").size(), 2u);
  // Both MLX kinds are read by their own readers: a whole archive is a row of its own.
  const base::Json& mlx = inventory.at("families").at(0);
  EXPECT_EQ(mlx.at("name"), base::Json("Qwen"));
  EXPECT_EQ(mlx.at("format"), base::Json("mlx"));
  EXPECT_EQ(mlx.at("codec"), base::Json("generic-v1"));
  EXPECT_EQ(mlx.at("parent"), base::Json("q8"));
  EXPECT_EQ(mlx.at("members").size(), 2u);
  EXPECT_EQ(mlx.at("archive_bytes"), base::Json(fs::file_size(root / "Qwen.mlxfamily.vellox")));
  const base::Json& family = inventory.at("families").at(1);
  EXPECT_EQ(family.at("name"), base::Json("Tiny"));
  EXPECT_EQ(family.at("format"), base::Json("gguf"));
  EXPECT_EQ(family.at("codec"), base::Json("generic-v1"));
  EXPECT_EQ(family.at("parent"), base::Json("q8_0"));
  EXPECT_EQ(family.at("archive_bytes"), packed.at("archive_bytes"));
  EXPECT_EQ(family.at("members").size(), 2u);
  // The saving is the share of the raw size that is no longer needed: an archive of 25 bytes for
  // 100 raw bytes would give 0.75.
  EXPECT_DOUBLE_EQ(family.at("saving_vs_raw_fraction").as_float(),
                   1.0 - family.at("archive_bytes").number_as_double() /
                             family.at("raw_family_bytes").number_as_double());
  const base::Json& rejected = inventory.at("rejected");
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected.at(0).at("name"), base::Json("broken"));
  // Runs a reader and returns the message it throws, or an empty string when it throws nothing.
  const auto reason_of = [](const std::function<void()>& inspect) {
    try {
      inspect();
    } catch (const vellox::errors::VelloxError& failure) {
      return std::string(failure.what());
    }
    return std::string();
  };
  const std::string later =
      reason_of([&] { vellox::mlx_family::inspect_mlx_family(root / "later.mlxfamily.vellox"); });
  const std::string quant = reason_of([&] {
    vellox::mlx_cross_quant::inspect_mlx_cross_quant(root / "quant.mlxcrossquant.vellox", false);
  });
  // Both readers must really have failed; otherwise the rows below would be compared with an empty
  // reason.
  ASSERT_FALSE(later.empty());
  ASSERT_FALSE(quant.empty());
  EXPECT_EQ(rejected.at(1),
            base::Json(base::JsonObject{{"name", "later"}, {"reason", base::Json(later)}}));
  EXPECT_EQ(rejected.at(2),
            base::Json(base::JsonObject{{"name", "quant"}, {"reason", base::Json(quant)}}));

  for (const fs::path& bad : {root, root / "Tiny.gguffamily.vellox", dir / "missing"}) {
    if (bad == root) continue;
    EXPECT_THAT([&] { protected_model_family_inventory(bad); },
                testing::ThrowsMessage<vellox::errors::VelloxError>(
                    testing::StrEq("configured model family root is unavailable or unsafe")));
  }
  // The same folder was listed without trouble above, so only the link in front of it can cause
  // this refusal.
  make_symlink(root, dir / "root-link");
  EXPECT_THROW(protected_model_family_inventory(dir / "root-link"), vellox::errors::VelloxError);

  EXPECT_EQ(inspect_gguf_model_family(root / "Tiny.gguffamily.vellox").first, "generic-v1");
  // The verifier's own document, apart from its timing.
  const auto untimed = [](base::Json document) {
    base::JsonObject out;
    for (const auto& member : std::as_const(document).as_object()) {
      if (member.key != "seconds") out.insert_or_assign(member.key, member.value);
    }
    return base::Json(std::move(out));
  };
  EXPECT_EQ(untimed(verify_gguf_model_family(root / "Tiny.gguffamily.vellox")),
            untimed(vellox::gguf_family::verify_gguf_family(root / "Tiny.gguffamily.vellox")));
  // MLX extensions and an upper-case GGUF one. Only the first of these files exists, yet all four
  // get the same message, so the name decides before the content is read.
  for (const char* name : {"later.mlxfamily.vellox", "a.zediduradi-mlx.vellox",
                           "a.mlxcrossquant.vellox", "A.GGUFFAMILY.VELLOX"}) {
    EXPECT_THAT([&] { verify_gguf_model_family(root / name); },
                testing::ThrowsMessage<vellox::errors::VelloxError>(
                    testing::StrEq("unsupported GGUF model family archive")));
  }
}

}  // namespace
