/*
 * Exercises the library service against real files in temporary folders: deleted-member records,
 * archive naming, the protected family listing, member path approval and the cache budget.
 * Failures are matched by exact message, so changing the wording in the service breaks these
 * tests. Several cases give input that is wrong in two ways, or place an earlier check's failure
 * beside a later one, and so fix the order of the checks as well. Where a reason comes from
 * another module's reader, the test calls that reader itself and compares, instead of copying its
 * text.
 */
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/creation/testing/mlx_family_fixture.hpp"
#include "vellox/library/lmstudio_service/internal.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/family_archives.hpp"

namespace vellox::lmstudio_service {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

std::string registry_text(const TempDir& dir) { return read_file(dir / ".deleted-members.json"); }

// Walks one archive through its whole record life: no registry, first label, second label,
// repeated label, rewritten archive, cleared record. The steps depend on each other, because each
// expectation includes the labels left by the calls before it.
TEST(DeletedMembers, RecordsBindLabelsToTheArchiveIdentity) {
  TempDir dir;
  const fs::path archive = dir / "fam.gguffamily.vellox";
  write_file(archive, "archive");
  EXPECT_TRUE(deleted_lmstudio_member_labels(dir.path(), archive).empty());
  // Clearing an archive that has no record must not write an empty registry, which the next check
  // confirms.
  clear_deleted_lmstudio_archive(dir.path(), "fam.gguffamily.vellox");
  EXPECT_FALSE(fs::exists(dir / ".deleted-members.json"));  // reading never creates it

  EXPECT_EQ(record_deleted_lmstudio_member(dir.path(), archive, "q8"), std::set<std::string>{"q8"});
  // Labels come back in byte order, so "Q4" precedes "q8" although it was recorded later.
  EXPECT_EQ(record_deleted_lmstudio_member(dir.path(), archive, "Q4"),
            (std::set<std::string>{"Q4", "q8"}));
  // Recording the same label twice leaves one entry; the registry's own validation refuses
  // duplicate labels.
  EXPECT_EQ(record_deleted_lmstudio_member(dir.path(), archive, "q8"),
            (std::set<std::string>{"Q4", "q8"}));
  const detail::ArchiveIdentity identity = detail::archive_identity(archive);
  // Compares the whole file text, so key order, the absence of spaces and the sorted labels are
  // all part of the expectation. The size is 7 because "archive" has seven bytes.
  EXPECT_EQ(registry_text(dir),
            R"({"archives":{"fam.gguffamily.vellox":{"labels":["Q4","q8"],"mtime_ns":)" +
                std::to_string(identity.mtime_ns) +
                R"(,"size":7}},"format":"vellox-deleted-lmstudio-members","version":1})");
  EXPECT_EQ(base::testing::mode_of(dir / ".deleted-members.json") & 0777, 0600u);
  // An exact listing also proves that the temporary used for the atomic replacement is gone after
  // three recordings.
  EXPECT_THAT(base::testing::names_in(dir.path()),
              ::testing::UnorderedElementsAre(".deleted-members.json", "fam.gguffamily.vellox"));
  EXPECT_EQ(deleted_lmstudio_member_labels(dir.path(), archive),
            (std::set<std::string>{"Q4", "q8"}));

  // A rewritten archive forgets its deletions; the stale record stays until the next recording.
  write_file(archive, "archive, rewritten");
  // The rewrite changes the size from 7 to 18 bytes, so the recorded identity fails to match even
  // if both writes fall on the same modification time.
  EXPECT_TRUE(deleted_lmstudio_member_labels(dir.path(), archive).empty());
  // Only "f16" comes back: recording against a new identity starts a fresh label set and does not
  // merge "Q4" and "q8" into it.
  EXPECT_EQ(record_deleted_lmstudio_member(dir.path(), archive, "f16"),
            std::set<std::string>{"f16"});
  clear_deleted_lmstudio_archive(dir.path(), "fam.gguffamily.vellox");
  // Clearing removes the archive's entry but keeps the registry file, with an empty "archives"
  // object.
  EXPECT_EQ(registry_text(dir),
            R"({"archives":{},"format":"vellox-deleted-lmstudio-members","version":1})");
}

TEST(DeletedMembers, RefusesUnsafeLabelsArchivesAndRegistries) {
  TempDir dir;
  const fs::path archive = dir / "fam.gguffamily.vellox";
  write_file(archive, "archive");
  // The labels cover a bad first character, a forbidden separator, a non-ASCII letter and a length
  // of 129, one more than the limit of 1 + 127 characters.
  for (const std::string& label : {std::string(), std::string(".a"), std::string("-a"),
                                   std::string("a/b"), std::string(129, 'a'), std::string("é")}) {
    EXPECT_THAT([&] { record_deleted_lmstudio_member(dir.path(), archive, label); },
                ThrowsMessage<errors::VelloxError>("deleted model label is unsafe"));
  }
  // The refusals above came before any write, so no registry exists yet.
  EXPECT_FALSE(fs::exists(dir / ".deleted-members.json"));
  // Exactly 128 characters is the longest accepted label. This call also creates the registry that
  // the symlink checks below read.
  record_deleted_lmstudio_member(dir.path(), archive, std::string(128, 'a'));

  fs::create_symlink(archive, dir / "link.gguffamily.vellox");
  // The link has no record under its own file name, so reading yields no labels even though its
  // target has one. Recording needs the archive's identity and therefore refuses the link.
  EXPECT_TRUE(deleted_lmstudio_member_labels(dir.path(), dir / "link.gguffamily.vellox").empty());
  EXPECT_THAT(
      [&] { record_deleted_lmstudio_member(dir.path(), dir / "link.gguffamily.vellox", "a"); },
      ThrowsMessage<errors::VelloxError>("LM Studio family archive is unsafe"));

  struct Case {
    std::string text;
    std::string message;
  };
  const std::string head = R"({"format":"vellox-deleted-lmstudio-members","version":1,)";
  // The cases go from the outside in: text that does not parse, a wrong top level or version, then
  // bad entries. An entry must have exactly its three members, a non-negative integer size, an
  // integer time, distinct labels and a plain file name as key.
  for (const Case& c : std::vector<Case>{
           {"{", "deleted model registry is unreadable"},
           {"\xff", "deleted model registry is unreadable"},
           {"[]", "deleted model registry is malformed"},
           {R"({"format":"vellox-deleted-lmstudio-members","version":2,"archives":{}})",
            "deleted model registry is malformed"},
           {head + R"("archives":[]})", "deleted model registry is malformed"},
           {head + R"("archives":{"a":{"labels":[],"mtime_ns":1,"size":1,"x":1}}})",
            "deleted model registry contains invalid state"},
           {head + R"("archives":{"a":{"labels":[],"mtime_ns":1,"size":-1}}})",
            "deleted model registry contains invalid state"},
           {head + R"("archives":{"a":{"labels":[],"mtime_ns":1.5,"size":1}}})",
            "deleted model registry contains invalid state"},
           {head + R"("archives":{"a":{"labels":["x","x"],"mtime_ns":1,"size":1}}})",
            "deleted model registry contains invalid state"},
           {head + R"("archives":{"a/b":{"labels":[],"mtime_ns":1,"size":1}}})",
            "deleted model registry contains invalid state"},
       }) {
    SCOPED_TRACE(c.text);
    write_file(dir / ".deleted-members.json", c.text);
    // The broken entries are filed under "a" or "a/b", not under the archive asked for, so the
    // whole registry is validated before any lookup.
    EXPECT_THAT([&] { deleted_lmstudio_member_labels(dir.path(), archive); },
                ThrowsMessage<errors::VelloxError>(c.message));
  }
  fs::remove(dir / ".deleted-members.json");
  // A directory in the registry's place is neither a missing file nor a readable one, so even
  // clearing an unknown name must fail.
  fs::create_directory(dir / ".deleted-members.json");
  EXPECT_THAT([&] { clear_deleted_lmstudio_archive(dir.path(), "a"); },
              ThrowsMessage<errors::VelloxError>("deleted model registry is unsafe"));
}

TEST(DeletedMembers, ExtraTopLevelMembersSurviveARewrite) {
  TempDir dir;
  const fs::path archive = dir / "a.gguffamily.vellox";
  write_file(archive, "x");
  write_file(
      dir / ".deleted-members.json",
      R"({"format":"vellox-deleted-lmstudio-members","version":1,"archives":{},"note":"é"})");
  record_deleted_lmstudio_member(dir.path(), archive, "m");
  // The note must keep its value and also stay as raw UTF-8, not turn into an escape sequence.
  EXPECT_THAT(registry_text(dir), ::testing::HasSubstr(R"("note":"é")"));
}

TEST(ManagedArchivePath, NamesFormatsAndEscapes) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  EXPECT_EQ(managed_archive_path("N", root), root / "N.gguffamily.vellox");
  // The extension is appended, never swapped: a name that already ends like an archive is still a
  // safe name and keeps its ending.
  EXPECT_EQ(managed_archive_path("N.gguffamily.vellox", root, "mlx", "cross-quant-v2"),
            root / "N.gguffamily.vellox.mlxcrossquant.vellox");
  // Name, format and codec are all bad here, and the name's message wins because it is checked
  // first.
  EXPECT_THAT([&] { managed_archive_path(".n", root, "x", "y"); },
              ThrowsMessage<errors::VelloxError>("unsafe LM Studio family archive name"));
  // Format and codec are accepted only as a pair: both halves of "gguf" with "cross-quant-v2"
  // exist, but not together. Matching is case-sensitive, so "GGUF" fails too.
  for (const auto& [format, codec] : std::vector<std::pair<std::string, std::string>>{
           {"safetensors", "generic-v1"}, {"gguf", "cross-quant-v2"}, {"GGUF", "generic-v1"}}) {
    EXPECT_THAT([&] { managed_archive_path("n", root, format, codec); },
                ThrowsMessage<errors::VelloxError>("unsupported LM Studio family format"));
  }
  TempDir elsewhere;
  // The link's target does not exist, yet the path must still be refused, because following it
  // would leave the managed root.
  fs::create_symlink(elsewhere / "x", root / "out.gguffamily.vellox");
  EXPECT_THAT(
      [&] { managed_archive_path("out", root); },
      ThrowsMessage<errors::VelloxError>("LM Studio family archive escapes managed storage"));
}

TEST(ProtectedFamilies, ReadsBothMlxArchiveKindsWithTheirOwnReaders) {
  TempDir dir;
  // The families get their own subfolder, so that the model folders built beside it stay out of
  // the listing.
  const fs::path root = fs::canonical(dir.path()) / "families";
  fs::create_directory(root);
  testing::write_mlx_family_archive(dir / "work", root / "Qwen.mlxfamily.vellox");
  // Deletes the family's parent, which sets up the check below that another member takes its
  // place. The registry file this creates in the root matches no archive extension and is ignored
  // by the listing.
  record_deleted_lmstudio_member(root, root / "Qwen.mlxfamily.vellox", "q8");
  write_file(root / "damaged.mlxcrossquant.vellox", "not an archive");
  // A 4-bit child encoded against its 8-bit parent by the cross-quant packer.
  testing::write_mlx_model(dir / "parent", {.bits = 8, .layers = 2, .rows = 8, .cols = 256});
  testing::write_mlx_model(dir / "child", {.bits = 4, .layers = 2, .rows = 8, .cols = 256});
  const vellox::testing::FakeArchivePlanner planner(false);
  mlx_cross_quant::PackOptions pack;
  pack.planner = &planner;
  mlx_cross_quant::pack_mlx_cross_quant(dir / "child", dir / "parent",
                                        root / "Coder.mlxcrossquant.vellox", "q4", "q8", pack);

  const Json inventory = protected_family_inventory(root);
  ASSERT_EQ(inventory.at("families").size(), 2u);
  // Entries follow byte order of the file names, so "Coder" comes before "Qwen" whatever the order
  // of creation.
  const Json& quant = inventory.at("families").at(0);
  EXPECT_EQ(quant.at("name"), Json("Coder"));
  EXPECT_EQ(quant.at("format"), Json("mlx"));
  EXPECT_EQ(quant.at("codec"), Json("cross-quant-v2"));
  EXPECT_EQ(quant.at("parent"), Json("q8"));
  ASSERT_EQ(quant.at("members").size(), 2u);
  EXPECT_EQ(quant.at("members").at(1).at("label"), Json("q4"));
  EXPECT_EQ(quant.at("archive_bytes"), Json(fs::file_size(root / "Coder.mlxcrossquant.vellox")));
  const Json& family = inventory.at("families").at(1);
  EXPECT_EQ(family.at("name"), Json("Qwen"));
  EXPECT_EQ(family.at("format"), Json("mlx"));
  EXPECT_EQ(family.at("codec"), Json("generic-v1"));
  // The deleted parent hands its place to the first remaining member.
  ASSERT_EQ(family.at("members").size(), 1u);
  EXPECT_EQ(family.at("parent"), Json("q4"));
  // With one member left, the raw size is that member's size alone; the deleted parent no longer
  // counts.
  EXPECT_EQ(family.at("raw_family_bytes"), family.at("members").at(0).at("size"));

  std::string reason;
  try {
    // Asks the reader directly for its message, so that the test checks that the reason is passed
    // on unchanged without fixing its wording.
    mlx_cross_quant::inspect_mlx_cross_quant(root / "damaged.mlxcrossquant.vellox", false);
  } catch (const errors::VelloxError& failure) {
    reason = failure.what();
  }
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(inventory.at("rejected"),
            Json(base::JsonArray{Json(base::JsonObject{{"name", "damaged"}, {"reason", reason}})}));
}

TEST(ProtectedFamilies, ListsReadableArchivesByNameLessDeletedMembers) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // "b" is written before "a" so that the expected order can only come from sorting.
  testing::write_zediduradi_envelope(root / "b.zediduradi.vellox",
                                     {.label = "beta", .source_bytes = 9000});
  testing::write_zediduradi_envelope(root / "a.zediduradi.vellox",
                                     {.label = "alpha", .source_bytes = 100});
  testing::write_zediduradi_envelope(root / "gone.zediduradi.vellox", {.label = "gone"});
  // The family's only member is deleted, so the archive must appear in neither list, although its
  // reader accepts it.
  record_deleted_lmstudio_member(root, root / "gone.zediduradi.vellox", "gone");
  write_file(root / "broken.zediduradi.vellox", "not a zip");
  write_file(root / "fam.gguffamily.vellox", "family");
  // From here on, each entry must be passed over in silence: no name before the extension, an
  // unsafe name, an unknown extension, a directory and a symlink. None of them may show up as
  // rejected.
  write_file(root / ".gguffamily.vellox", "no name");
  write_file(root / "-x.gguffamily.vellox", "bad name");
  write_file(root / "plain.vellox", "ordinary archive");
  fs::create_directory(root / "dir.gguffamily.vellox");
  fs::create_symlink(root / "a.zediduradi.vellox", root / "link.zediduradi.vellox");

  const Json inventory = protected_family_inventory(root);
  const Json& families = inventory.at("families");
  ASSERT_EQ(families.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& member : families.at(0).as_object()) keys.emplace_back(member.key);
  // The order of the keys is checked as well as their presence, so inserting a field elsewhere in
  // the family object fails here.
  EXPECT_THAT(
      keys, ElementsAre("name", "format", "codec", "version", "parent", "members",
                        "raw_family_bytes", "archive_bytes", "saving_vs_raw_fraction", "verified"));
  EXPECT_EQ(families.at(0).at("name"), Json("a"));
  // The table gives no fixed format for this archive kind; "gguf" comes from the envelope's own
  // inspection.
  EXPECT_EQ(families.at(0).at("format"), Json("gguf"));
  EXPECT_EQ(families.at(0).at("codec"), Json("zediduradi-v1"));
  EXPECT_EQ(families.at(0).at("parent"), Json("alpha"));
  EXPECT_EQ(families.at(0).at("raw_family_bytes"), Json(100));
  EXPECT_LT(families.at(0).at("saving_vs_raw_fraction").as_float(), 0.0);  // larger than its member
  EXPECT_EQ(families.at(1).at("name"), Json("b"));
  EXPECT_EQ(families.at(1).at("archive_bytes"), Json(fs::file_size(root / "b.zediduradi.vellox")));
  const Json& rejected = inventory.at("rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected.at(0).at("name"), Json("broken"));
  EXPECT_EQ(rejected.at(0).at("reason"), Json("zediduradi envelope is unreadable"));
  // A damaged family archive carries the family reader's own reason.
  std::string reason;
  try {
    gguf_family::inspect_gguf_family(root / "fam.gguffamily.vellox");
  } catch (const errors::VelloxError& failure) {
    reason = failure.what();
  }
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(rejected.at(1), Json(base::JsonObject{{"name", "fam"}, {"reason", Json(reason)}}));

  // The link leads to the same valid folder that was just listed, so the refusal can only come
  // from the link itself.
  fs::create_directory_symlink(root, dir / "root-link");
  EXPECT_THAT(
      [&] { protected_family_inventory(dir / "root-link"); },
      ThrowsMessage<errors::VelloxError>("configured GGUF family root is unavailable or unsafe"));
}

TEST(ApprovedMemberPaths, ResolvesGgufPathsInsideTheModelsRoot) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "models";
  fs::create_directories(root / "p");
  write_file(root / "p" / "M.GGUF", "x");
  write_file(root / "p" / "m.gguf.txt", "x");
  write_file(dir / "outside.gguf", "x");
  // This link leads out of the models root from a parent folder of the path, while "link.gguf" is
  // a link as the last component. The two are refused by different checks with different messages.
  fs::create_directory_symlink(dir.path(), root / "up");
  fs::create_symlink(root / "p" / "M.GGUF", root / "p" / "link.gguf");
  base::testing::ScopedEnvironment env({{"HOME", root.string()}});
  // The home folder is set to the models root so that "~" expands inside it. The upper-case
  // extension must pass, and a GGUF member with no paths is kept as an empty list.
  const auto approved = approved_member_paths({{"a", {"~/p/M.GGUF"}}, {"b", {}}}, root, "gguf");
  ASSERT_EQ(approved.size(), 2u);
  EXPECT_THAT(approved[0].second, ElementsAre(root / "p" / "M.GGUF"));
  EXPECT_TRUE(approved[1].second.empty());
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {(root / "p" / "m.gguf.txt").string(),
            "model source is outside the configured LM Studio models root"},
           {(root / "up" / "outside.gguf").string(),
            "model source is outside the configured LM Studio models root"},
           {(root / "p" / "link.gguf").string(), "GGUF analysis does not follow symbolic links"},
           {(root / "p" / "missing.gguf").string(),
            "GGUF source is unavailable: " + (root / "p" / "missing.gguf").string()},
       }) {
    EXPECT_THAT(
        [&] {
          approved_member_paths({{"a", {c.path}}}, root);
        },
        ThrowsMessage<errors::VelloxError>(c.message));
  }
  // The missing root is reported before the unsupported format, and the next check shows that the
  // format is tested even with no members to approve.
  EXPECT_THAT([&] { approved_member_paths({}, dir / "absent", "safetensors"); },
              ThrowsMessage<errors::VelloxError>(
                  "configured LM Studio models root is unavailable or unsafe"));
  EXPECT_THAT([&] { approved_member_paths({}, root, "safetensors"); },
              ThrowsMessage<errors::VelloxError>("unsupported LM Studio model format"));
  EXPECT_THAT(
      [&] {
        // Neither "x" nor "y" exists, but the count is checked before any path is looked up.
        approved_member_paths({{"a", {"x", "y"}}}, root, "mlx");
      },
      ThrowsMessage<errors::VelloxError>("MLX family members must declare one complete directory"));
}

TEST(ApprovedMemberPaths, ApprovesOnlyCompleteMlxModelFolders) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "models";
  const fs::path model = root / "pub" / "Qwen-4bit";
  vellox::testing::write_mlx_model(model, {.bits = 4, .shards = 1});
  const fs::path broken = root / "pub" / "Broken-4bit";
  vellox::testing::write_mlx_model(broken, {.bits = 4, .shards = 1});
  // Without its configuration the folder still exists inside the root, so only the bundle
  // inspection can refuse it.
  fs::remove(broken / "config.json");
  write_file(root / "pub" / "file.safetensors", "x");

  const auto approved = approved_member_paths({{"q4", {model.string()}}}, root, "mlx");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_THAT(approved[0].second, ElementsAre(model));

  // The inspection must supply an exclusion reason for the broken folder, since the optional is
  // dereferenced without a test.
  const std::string reason =
      *lmstudio_models::inspect_mlx_bundle(broken, {.models_root = root, .cancel = {}})
           .exclusion_reason;
  EXPECT_THAT(
      [&] {
        approved_member_paths({{"q4", {broken.string()}}}, root, "mlx");
      },
      ThrowsMessage<errors::VelloxError>("MLX source is incomplete: " + reason));
  EXPECT_THAT(
      [&] {
        // The file lies inside the root, yet gets the same message as an outside path because an
        // MLX source must be a directory.
        approved_member_paths({{"q4", {(root / "pub" / "file.safetensors").string()}}}, root,
                              "mlx");
      },
      ThrowsMessage<errors::VelloxError>(
          "model source is outside the configured LM Studio models root"));
}

TEST(MaterializationCacheBinding, ReadsTheBudgetFromTheEnvironment) {
  TempDir dir;
  {
    base::testing::ScopedEnvironment env;
    env.set("VELLOX_MODEL_CACHE_BUDGET", std::nullopt);
    // 100 GiB is 100 × 1024 × 1024 × 1024 = 107374182400 bytes.
    EXPECT_EQ(materialization_cache(dir / "c").budget_bytes(), 107374182400);
  }
  {
    base::testing::ScopedEnvironment env;
    env.set("VELLOX_MODEL_CACHE_BUDGET", " 2048 ");
    EXPECT_EQ(materialization_cache(dir / "c").budget_bytes(), 2048);
  }
  // "10GB" and "1e3" begin with digits, so they show that the whole text must be a number and not
  // just its start. "+-5" shows that a plus sign is not dropped in front of a minus.
  for (const char* bad : {"", "10GB", "1e3", "+-5"}) {
    base::testing::ScopedEnvironment env;
    env.set("VELLOX_MODEL_CACHE_BUDGET", std::string(bad));
    EXPECT_THAT(
        [&] { materialization_cache(dir / "c"); },
        ThrowsMessage<errors::VelloxError>("materialization cache budget must be an integer"));
  }
  base::testing::ScopedEnvironment env;
  // Zero parses as an integer, so this message comes from the cache's own range check and not from
  // the parser.
  env.set("VELLOX_MODEL_CACHE_BUDGET", "0");
  EXPECT_THAT([&] { materialization_cache(dir / "c"); },
              ThrowsMessage<errors::VelloxError>("materialization cache budget must be positive"));
}

}  // namespace
}  // namespace vellox::lmstudio_service
