/*
 * Pins down how model inventories from LM Studio and Ollama turn into protection plans, reclaim
 * families and joined model families. Inventories are built by hand as JSON and go straight into
 * the planning functions. Several results are compared as whole JSON strings, so key order and
 * number form count as much as the values. Where paths matter, a temporary directory holds real
 * files and symbolic links. Expected ids come from detail::stable_id rather than literals, so
 * these tests fix what goes into an id, not how it is hashed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"

namespace vellox::console::local_models {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;

// Builds one family member in the shape the LM Studio planner reads. The paths are a list because
// a model may span several files, although these tests pass one path per member.
Json member(const std::string& label, std::vector<std::string> paths, std::int64_t bytes) {
  JsonArray list(paths.begin(), paths.end());
  return JsonObject{
      {"label", Json(label)}, {"paths", Json(std::move(list))}, {"bytes", Json(bytes)}};
}

// Wraps families as an LM Studio inventory whose MLX half is null, so the plans that come back can
// stem from the GGUF half alone.
Json gguf_inventory(JsonArray families) {
  return JsonObject{{"family_candidates", JsonObject{{"families", Json(std::move(families))}}},
                    {"mlx_family_candidates", Json()}};
}

// Four families go in and three plans come out. The third family names its parent as q8_0 while
// its member is Q8_0, and it carries no estimate; it yields no plan, so the fourth family lands at
// index 2.
TEST(LmStudioPlans, NamesLabelsCodecsAndEstimates) {
  const JsonArray plans = lmstudio_protection_plans(gguf_inventory(JsonArray{
      JsonObject{{"id", Json("f1")},
                 {"architecture", Json("llama")},
                 {"recommended_parent", Json("Q8_0")},
                 {"members", JsonArray{member("Q8_0", {"/m/a-q8_0.gguf"}, 8),
                                       member("Q4_K_M", {"/m/a-q4_k_m.gguf"}, 4)}}},
      JsonObject{
          {"id", Json("f2")},
          {"architecture", Json("llama")},
          {"recommended_parent", Json("A B")},
          {"members", JsonArray{member("A B", {"/m/x.gguf"}, 1), member("a-b", {"/m/y.gguf"}, 2),
                                member("???", {"/m/z.gguf"}, 3)}}},
      JsonObject{{"id", Json("f3")},
                 {"recommended_parent", Json("q8_0")},
                 {"members", JsonArray{member("Q8_0", {"/m/q.gguf"}, 1)}}},
      JsonObject{{"id", Json("f4")},
                 {"recommended_parent", Json("one")},
                 {"estimated_family_bytes", Json(0)},
                 {"members", JsonArray{member("one", {"/m/one.gguf"}, 6)}}},
  }));
  // Must be an ASSERT: the lines below index up to plans[2], which would be out of range if fewer
  // plans came back.
  ASSERT_EQ(plans.size(), 3u);
  // The whole plan is compared as text. Labels and parent come out in lower case, the paths stay
  // untouched, two members give generic-v1 without fallback, and the estimate is the sum of the
  // members, 8 + 4 = 12.
  EXPECT_EQ(
      base::write_json(plans[0]),
      R"({"id":")" + detail::stable_id({"lmstudio-protect-family", "gguf", "f1"}) +
          R"(","name":"lmstudio-llama","format":"gguf","codec":"generic-v1","allow_codec_fallback":false,"parent":"q8_0","members":[{"label":"q8_0","paths":["/m/a-q8_0.gguf"],"bytes":8},{"label":"q4_k_m","paths":["/m/a-q4_k_m.gguf"],"bytes":4}],"estimated_archive_bytes":12})");
  // The first plan already took the name lmstudio-llama, so the second with the same architecture
  // gets the first 12 characters of its own id appended. This keeps names distinct within one
  // result.
  const std::string second_id = detail::stable_id({"lmstudio-protect-family", "gguf", "f2"});
  EXPECT_EQ(plans[1].at("name"), Json("lmstudio-llama-" + second_id.substr(0, 12)));
  // "A B" is made safe as a-b and comes first, so the member really called a-b is the one that
  // must give way and takes a hash suffix.
  EXPECT_EQ(plans[1].at("members").at(1).at("label"),
            Json("a-b-" + detail::stable_id({"a-b"}).substr(0, 12)));
  EXPECT_EQ(plans[1].at("members").at(2).at("label"), Json("model-3"));
  // A family of one member gets zediduradi-v1 with fallback allowed, in contrast to the two-member
  // family above.
  EXPECT_EQ(plans[2].at("codec"), Json("zediduradi-v1"));
  EXPECT_EQ(plans[2].at("allow_codec_fallback"), Json(true));
  // An estimate of 0 counts as no estimate: the member's 6 bytes are used instead.
  EXPECT_EQ(plans[2].at("estimated_archive_bytes"), Json(6));
}

// Two members whose paths resolve to the same file must become one, or the plan would hold the
// file twice and count its bytes twice.
TEST(LmStudioPlans, AFileReachedByALinkAndByItsNameIsHeldOnce) {
  TempDir dir;
  base::testing::write_file(dir / "m.gguf", "x");
  fs::create_symlink(dir / "m.gguf", dir / "alias.gguf");
  base::testing::write_file(dir / "q4.gguf", "y");
  // The alias is deliberately the recommended parent. Since the first member for a file is kept,
  // the parent label has to move from alias to m, or it would name a member that is no longer in
  // the plan.
  const JsonArray plans = lmstudio_protection_plans(gguf_inventory(JsonArray{
      JsonObject{{"id", Json("f")},
                 {"recommended_parent", Json("alias")},
                 {"members", JsonArray{member("m", {(dir / "m.gguf").string()}, 1),
                                       member("alias", {(dir / "alias.gguf").string()}, 1),
                                       member("q4", {(dir / "q4.gguf").string()}, 1)}}}}));
  ASSERT_EQ(plans.size(), 1u);
  const JsonArray& members = plans[0].at("members").as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].at("label"), Json("m"));
  EXPECT_EQ(members[1].at("label"), Json("q4"));
  EXPECT_EQ(plans[0].at("parent"), Json("m"));  // the parent named the file's other path
  // One byte for m and one for q4; the alias adds nothing.
  EXPECT_EQ(plans[0].at("estimated_archive_bytes"), Json(2));
}

// The matcher returns a pointer into the given list, so results are checked by address, and null
// stands for no usable match.
TEST(PlanMatching, ByCaseFoldedSafeLabels) {
  const JsonArray plans{JsonObject{{"format", Json("mlx")},
                                   {"members", JsonArray{JsonObject{{"label", Json("8bit")}},
                                                         JsonObject{{"label", Json("4bit")}}}}},
                        JsonObject{{"format", Json("gguf")},
                                   {"members", JsonArray{JsonObject{{"label", Json("q4-k")}}}}}};
  // The format is compared without regard to case, and the wanted labels may be a part of the
  // plan's members: 4bit alone matches a plan that holds 8bit and 4bit.
  EXPECT_EQ(detail::matching_protection_plan("MLX", {JsonObject{{"label", Json("4bit")}}}, plans),
            &plans[0]);
  // One label the plan lacks is enough to fail the match: 4bit is there, 6bit is not.
  EXPECT_EQ(
      detail::matching_protection_plan(
          "mlx", {JsonObject{{"label", Json("4bit")}}, JsonObject{{"label", Json("6bit")}}}, plans),
      nullptr);
  // "Q4 K" is turned into the safe label q4-k before comparing, the same treatment the planner
  // gives member labels.
  EXPECT_EQ(detail::matching_protection_plan("gguf", {JsonObject{{"label", Json("Q4 K")}}}, plans),
            &plans[1]);
  EXPECT_EQ(detail::matching_protection_plan("gguf", {JsonObject{{"label", Json("")}}}, plans),
            nullptr);
  // Two plans that fit equally well give null: the matcher does not pick one of them.
  const JsonArray twice{plans[1], plans[1]};
  EXPECT_EQ(detail::matching_protection_plan("gguf", {JsonObject{{"label", Json("q4-k")}}}, twice),
            nullptr);
}

// Covers a family where the 8bit source has already been retired into an archive, so discovery
// sees 4bit alone. The plan has to be put together again from the archive record and the
// retirement journal.
TEST(PlanReconciliation, RebuildsAPartlyRetiredMlxPlanFromItsArchive) {
  TempDir dir;
  // Canonical, so that the roots and the paths written into the journal below hold no symbolic
  // links, even where the system's temporary directory is itself a link.
  const fs::path state = fs::canonical(dir.path());
  const lmstudio_service::LMStudioRoots roots{.families = state / "families",
                                              .cache = state / "cache",
                                              .receipts = state / "receipts",
                                              .models = state / "models"};
  for (const fs::path& folder : {roots.families, roots.receipts, roots.models})
    fs::create_directories(folder);
  const fs::path archive = roots.families / "lmstudio-x.mlxcrossquant.vellox";
  base::testing::write_file(archive, "archive");
  // Writes a retirement journal that ties the 8bit source to the archive. The source folder is
  // never created, as after a retirement, so its path and its 500 bytes can come from this journal
  // alone.
  const auto journal = [&](const std::string& name, const std::string& state_text) {
    base::testing::write_file(
        roots.receipts / name,
        R"({"format":"vellox-mlx-directory-retirement","version":1,"state":")" + state_text +
            R"(","transaction_id":"0123456789abcdef0123456789abcdef","source":")" +
            (roots.models / "pub" / "x-8bit").string() + R"(","staging":"/s","archive":")" +
            archive.string() +
            R"(","archive_sha256":"aa","label":"8bit","tree_sha256":"t","bytes":500})");
  };
  const JsonArray plans{JsonObject{
      {"id", Json("i")},
      {"name", Json("lmstudio-x")},
      {"format", Json("mlx")},
      {"codec", Json("zediduradi-mlx-v1")},
      {"allow_codec_fallback", Json(true)},
      {"parent", Json("4bit")},
      {"members",
       JsonArray{JsonObject{
           {"label", Json("4bit")}, {"paths", JsonArray{Json("/m/4")}}, {"bytes", Json(9)}}}},
      {"estimated_archive_bytes", Json(1)}}};
  const JsonArray records{JsonObject{{"name", Json("lmstudio-x")},
                                     {"format", Json("mlx")},
                                     {"codec", Json("cross-quant-v2")},
                                     {"parent", Json("8bit")},
                                     {"members", JsonArray{JsonObject{{"label", Json("8bit")}},
                                                           JsonObject{{"label", Json("4bit")}}}},
                                     {"archive_bytes", Json(1000)}}};
  // The record alone does not change the plan; it comes back equal to the input until a journal
  // exists.
  EXPECT_EQ(reconcile_protection_plans(plans, records, roots), plans);  // no hint yet
  journal("mlx-retirement-a.json", "committed");
  const JsonArray rebuilt = reconcile_protection_plans(plans, records, roots);
  // Codec, parent, member order and the estimate of 1000 come from the archive record, 8bit's path
  // and size from the journal, and 4bit's from the old plan. The id and name stay as they were.
  EXPECT_EQ(
      base::write_json(rebuilt[0]),
      R"({"id":"i","name":"lmstudio-x","format":"mlx","codec":"cross-quant-v2","allow_codec_fallback":false,"parent":"8bit","members":[{"label":"8bit","paths":[")" +
          (roots.models / "pub" / "x-8bit").string() +
          R"("],"bytes":500},{"label":"4bit","paths":["/m/4"],"bytes":9}],"estimated_archive_bytes":1000})");
  // A journal that cannot be parsed stops the reconciliation with an error instead of being passed
  // over, even though a good journal lies beside it.
  base::testing::write_file(roots.receipts / "mlx-retirement-b.json", "{");
  EXPECT_THROW(reconcile_protection_plans(plans, records, roots), errors::VelloxError);
}

// A family becomes a plan if it has members and each of them is an eligible model. Family 2 falls
// out because of c, family 4 because it is empty.
TEST(OllamaPlans, OnlyFamiliesOfEligibleModels) {
  const auto model = [](const std::string& label, Json eligible, Json bytes) {
    return Json(JsonObject{{"label", Json(label)},
                           {"name", Json(label + ":latest")},
                           {"eligible", std::move(eligible)},
                           {"source", JsonObject{{"bytes", std::move(bytes)}}}});
  };
  const auto family = [](const std::string& id, std::vector<std::string> labels) {
    JsonArray members;
    for (const std::string& label : labels) members.push_back(JsonObject{{"label", Json(label)}});
    return Json(JsonObject{{"id", Json(id)},
                           {"architecture", Json("llama")},
                           {"recommended_parent", Json()},
                           {"members", Json(std::move(members))}});
  };
  // Model c has eligible set to the number 1, which does not count as true here. Model b has null
  // bytes, which are taken as 0.
  const Json inventory = JsonObject{
      {"models", JsonArray{model("a", Json(true), Json(10)), model("b", Json(true), Json()),
                           model("c", Json(1), Json(5))}},
      {"family_candidates",
       JsonObject{{"families", JsonArray{family("1", {"a", "b"}), family("2", {"a", "c"}),
                                         family("3", {"b"}), family("4", {})}}}}};
  const JsonArray plans = ollama_reclaim_families(inventory);
  ASSERT_EQ(plans.size(), 2u);
  // No parent is recommended, and a:latest becomes the parent; it is both the first and the
  // largest member. The estimate is 10 + 0.
  EXPECT_EQ(
      base::write_json(plans[0]),
      R"({"id":")" + detail::stable_id({"ollama-reclaim-family", "1"}) +
          R"(","name":"llama","parent_model":"a:latest","models":["a:latest","b:latest"],"members":[{"source_name":"a:latest","label":"a","bytes":10},{"source_name":"b:latest","label":"b","bytes":0}],"codec":"generic-v1","allow_codec_fallback":false,"estimated_archive_bytes":10})");
  EXPECT_EQ(plans[1].at("name"),
            Json("llama-" + detail::stable_id({"ollama-reclaim-family", "3"}).substr(0, 12)));
  EXPECT_EQ(plans[1].at("codec"), Json("zediduradi-v1"));
  // An inventory without a models key and with null candidates gives an empty list, not an error.
  EXPECT_TRUE(ollama_reclaim_families(JsonObject{{"family_candidates", Json()}}).empty());
}

}  // namespace
}  // namespace vellox::console::local_models

namespace vellox::console::local_models {
namespace {

// Families with the same id in both runtimes are joined into one. Id 10 exists in both
// inventories, id 9 in Ollama's alone.
TEST(ModelFamilies, JoinsRuntimesAndCountsALinkedFileOnce) {
  base::testing::TempDir dir;
  base::testing::write_file(dir / "m.gguf", "x");
  std::filesystem::create_symlink(dir / "m.gguf", dir / "alias.gguf");
  const auto gguf_member = [&](const std::string& label, const std::string& file,
                               std::int64_t bytes) {
    return base::Json(
        base::JsonObject{{"label", base::Json(label)},
                         {"paths", base::JsonArray{base::Json((dir / file).string())}},
                         {"bytes", base::Json(bytes)}});
  };
  const base::Json lmstudio = base::JsonObject{
      {"family_candidates",
       base::JsonObject{
           {"families",
            base::JsonArray{base::JsonObject{
                {"id", base::Json("10")},
                {"architecture", base::Json("llama")},
                {"estimated_family_bytes", base::Json(90)},
                {"members", base::JsonArray{gguf_member("m", "m.gguf", 100),
                                            gguf_member("alias", "alias.gguf", 100)}}}}}}},
      {"mlx_family_candidates", base::Json()}};
  const base::Json ollama = base::JsonObject{
      {"family_candidates",
       base::JsonObject{
           {"families",
            base::JsonArray{base::JsonObject{{"id", base::Json("10")},
                                             {"estimated_family_bytes", base::Json(50)},
                                             {"members", base::JsonArray{base::JsonObject{
                                                             {"label", base::Json("m")},
                                                             {"bytes", base::Json(25)}}}}},
                            base::JsonObject{{"id", base::Json("9")},
                                             {"members", base::JsonArray{base::JsonObject{
                                                             {"label", base::Json("z")},
                                                             {"bytes", base::Json(25)}}}}}}}}}};
  const base::JsonArray families = detail::model_families(lmstudio, ollama);
  ASSERT_EQ(families.size(), 2u);
  const base::Json& joined = families[0];  // "10" sorts before "9"
  EXPECT_EQ(joined.at("name"), base::Json("llama"));
  EXPECT_EQ(joined.at("runtimes"), (base::JsonArray{base::Json("lmstudio"), base::Json("ollama")}));
  ASSERT_EQ(joined.at("members").size(), 2u);  // the alias of m.gguf is not a member of its own
  EXPECT_EQ(joined.at("members").at(0).at("runtime"), base::Json("lmstudio"));
  // m.gguf counts once with 100 bytes and Ollama's m adds 25. Counting the alias as well would
  // give 225.
  EXPECT_EQ(joined.at("original_bytes"), base::Json(125));
  // The inventories estimate 90 and 50 for this family; the joined figure is 50, not their sum.
  EXPECT_EQ(joined.at("estimated_archive_bytes"), base::Json(50));
  EXPECT_EQ(joined.at("standalone"), base::Json(false));
  EXPECT_EQ(families[1].at("estimated_archive_bytes"),
            base::Json(24));  // 25 x 0.98, halves to even
  // What is left of the original size after the rounded estimate: 25 - 24.
  EXPECT_EQ(families[1].at("estimated_saving_bytes"), base::Json(1));
  // With no architecture given, the family takes its name from its member's label.
  EXPECT_EQ(families[1].at("name"), base::Json("z"));
}

}  // namespace
}  // namespace vellox::console::local_models
