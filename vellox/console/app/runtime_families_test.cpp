// The runtime-archive families and the managed family details, on real family archives in a real
// family folder, a real materialization cache and a real OpenCode configuration.
#include "vellox/console/app/runtime_families.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/family_details.hpp"
#include "vellox/console/app/network_families.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/testing/family_archives.hpp"
#include "vellox/testing/network_models.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::ScopedEnvironment;
using base::testing::TempDir;

// The ids are derived here from their documents, independently of the code under test.
std::string digest_of(const Json& document) {
  // The canonical text is what gets hashed, so these documents must hold the same keys and values
  // as the code under test uses, with null where a value is absent.
  return format::sha256_bytes(format::canonical_json(document));
}
std::string family_id(const std::string& name, const Json& format, const Json& codec) {
  return digest_of(JsonObject{
      {"kind", "runtime_archive"}, {"name", name}, {"format", format}, {"codec", codec}});
}
// The family id is part of the document, so the same label in two families gives two different
// version ids.
std::string version_id(const std::string& family, const std::string& label) {
  return digest_of(
      JsonObject{{"kind", "runtime_archive_version"}, {"family_id", family}, {"label", label}});
}

// A version's label is stored as the "name" of its artifact record. The order is kept, because the
// tests check that the parent comes first.
std::vector<std::string> labels_of(const Json& detail) {
  std::vector<std::string> labels;
  for (const Json& version : detail.at("artifacts").as_array()) {
    labels.push_back(version.at("name").as_string());
  }
  return labels;
}

// A family folder with a GGUF family archive "Tiny" (q8_0 parent, q5_0, q5_1) and a single-file
// intramodel envelope "solo"; OpenCode's configuration and LM Studio-facing cache beside them.
struct Folder {
  // The members are initialized in this order and depend on it: the paths need the folder, and the
  // environment needs the path of the configuration. The folder is also destroyed last, after what
  // refers to it.
  TempDir dir;
  // fs::canonical needs an existing path, so it is applied to the temporary folder and not to
  // "families", which the constructor creates later.
  fs::path root = fs::canonical(dir.path()) / "families";
  fs::path cache_root = fs::canonical(dir.path()) / "cache";
  fs::path opencode = fs::canonical(dir.path()) / "opencode.jsonc";
  // Points OpenCode's configuration at the file written below, and keeps a cache budget set
  // outside from reaching the tests.
  ScopedEnvironment environment{
      {{"VELLOX_OPENCODE_CONFIG", opencode.string()}, {"VELLOX_MODEL_CACHE_BUDGET", std::nullopt}}};
  testing::PackedFamily tiny;
  std::string tiny_id = family_id("Tiny", "gguf", "generic-v1");

  Folder() {
    fs::create_directories(root);
    // The source files go to "work" and the archive goes to the family folder, which must exist by
    // now. The details test later reads a source file's size from "work".
    tiny = testing::pack_managed_gguf_family(dir / "work", root);
    vellox::testing::write_zediduradi_envelope(root / "solo.zediduradi.vellox",
                                               {.label = "solo-q4", .source_bytes = 5000});
    // Four providers cover the cases: "studio" and "second" list tiny-key, "off" lists it but is
    // disabled, and "other" lists another model. "studio" stands before "second" so that an order
    // by provider id differs from the file's order. The trailing commas need a reader that accepts
    // JSON with comments.
    base::testing::write_file(opencode, R"({
      "provider": {
        "studio": {"options": {"baseURL": "http://127.0.0.1:1234/v1"}, "models": {"tiny-key": {}}},
        "second": {"options": {"baseURL": "http://localhost:1234/v1"}, "models": {"tiny-key": {}}},
        "off": {"options": {"baseURL": "http://127.0.0.1:1234/v1"}, "models": {"tiny-key": {}}},
        "other": {"options": {"baseURL": "http://127.0.0.1:1234/v1"}, "models": {"else": {}}},
      },
      "disabled_providers": ["off"],
    })");
  }
  // Without a cache folder the versions get no targets. Anything but exactly one match throws, so
  // a test never reads the front of an empty list.
  Json tiny_detail(std::optional<fs::path> cache = std::nullopt) const {
    std::vector<Json> details = runtime_archive_family_details(
        root, {.cache_root = std::move(cache), .requested_family_id = tiny_id});
    if (details.size() != 1) throw std::logic_error("Tiny is not listed once");
    return details.front();
  }
};

TEST(RuntimeArchiveFamilies, ListsEachArchiveWithItsMeasuredSaving) {
  Folder f;
  const std::vector<Json> families = runtime_archive_families(f.root);
  ASSERT_EQ(families.size(), 2u);
  const Json& tiny = families[0];
  EXPECT_EQ(tiny.at("id"), Json(f.tiny_id));
  EXPECT_EQ(tiny.at("name"), Json("Tiny"));
  EXPECT_EQ(tiny.at("management"), Json("runtime_archive"));
  EXPECT_EQ(tiny.at("href"), Json("/families/" + f.tiny_id));
  EXPECT_EQ(tiny.at("logical_bytes"), Json(f.tiny.raw_bytes));
  EXPECT_EQ(tiny.at("physical_bytes"), Json(f.tiny.archive_bytes));
  // The signed type lets an archive larger than its sources show as a negative saving, which the
  // next line rejects.
  const auto saved = static_cast<std::int64_t>(f.tiny.raw_bytes - f.tiny.archive_bytes);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(tiny.at("savings_bytes"), Json(saved));
  EXPECT_EQ(tiny.at("savings_measured"), Json(true));
  EXPECT_EQ(tiny.at("artifact_count"), Json(3));
  // Three versions with two tensors each.
  EXPECT_EQ(tiny.at("tensor_count"), Json(6));
  // An intramodel envelope takes its model format from its inspection.
  EXPECT_EQ(families[1].at("id"), Json(family_id("solo", "gguf", "zediduradi-v1")));
  EXPECT_EQ(families[1].at("logical_bytes"), Json(5000));

  // Either conversion of the same inventory entry gives the same record.
  const Json inventory = lmstudio_service::protected_family_inventory(f.root);
  // The second conversion reads the inventory anew, so equal records also show that nothing but
  // the entry goes into them.
  EXPECT_EQ(runtime_archive_family_summaries(inventory.at("families").as_array()), families);

  // A family folder that is missing or a link shows no families.
  fs::create_directory_symlink(f.root, f.dir / "link");
  EXPECT_TRUE(runtime_archive_families(f.dir / "link").empty());
  EXPECT_TRUE(runtime_archive_families(f.dir / "missing").empty());
}

TEST(RuntimeArchiveFamilies, ConvertsInventoryEntriesByTheirCountsAndIdentity) {
  // Builds an entry without byte sizes or tensor counts, so that each test sets just the values it
  // is about.
  const auto entry = [](Json members, Json name) {
    return Json(JsonObject{{"name", std::move(name)},
                           {"format", "gguf"},
                           {"codec", "generic-v1"},
                           {"members", std::move(members)}});
  };
  const Json one = JsonArray{Json(JsonObject{{"label", "a"}})};
  // Entries without usable members or name give no record.
  for (const Json& unusable : {entry(Json::array(), "x"), entry(Json("a"), "x"), entry(one, ""),
                               entry(one, Json(3)), entry(one, Json())}) {
    // Names the entry in a failure message, since the loop covers five: an empty member list,
    // members that are a text, an empty name, a number as name and a null name.
    SCOPED_TRACE(base::write_json(unusable));
    EXPECT_TRUE(runtime_archive_family_summaries({unusable}).empty());
  }

  // The members give 5, then 0 because -3 is raised to 0, then 7 read from the text "7", and
  // nothing for the plain text: 12 tensors in all. Each of the four still counts as an artifact.
  Json mixed = entry(JsonArray{Json(JsonObject{{"tensors", 5}}), Json(JsonObject{{"tensors", -3}}),
                               Json(JsonObject{{"tensors", "7"}}), Json("plain text")},
                     "mixed");
  // A fraction is cut off, so 12.9 becomes 12.
  mixed["raw_family_bytes"] = 12.9;
  // A negative size is raised to 0.
  mixed["archive_bytes"] = -4;
  const Json record = runtime_archive_family_summaries({mixed}).at(0);
  EXPECT_EQ(record.at("artifact_count"), Json(4));
  EXPECT_EQ(record.at("tensor_count"), Json(12));
  EXPECT_EQ(record.at("logical_bytes"), Json(12));
  EXPECT_EQ(record.at("physical_bytes"), Json(0));

  // Without a format and a codec the identity holds nulls: another family id.
  Json bare = entry(one, "mixed");
  // The keys are erased and not set to null, which shows that an absent key and a null give the
  // same identity.
  bare.as_object().erase("format");
  bare.as_object().erase("codec");
  EXPECT_EQ(runtime_archive_family_summaries({bare}).at(0).at("id"),
            Json(family_id("mixed", Json(), Json())));
  // The name is "mixed" in both entries, so it is the format and the codec that keep the two ids
  // apart.
  EXPECT_EQ(record.at("id"), Json(family_id("mixed", "gguf", "generic-v1")));

  // Text that is no number is refused and not counted as 0, unlike a size that is missing.
  mixed["raw_family_bytes"] = "many";
  EXPECT_THROW(runtime_archive_family_summaries({mixed}), std::invalid_argument);
}

TEST(RuntimeArchiveFamilyDetails, DescribesVersionsAndEdgesFromTheParent) {
  Folder f;
  const Json detail = f.tiny_detail();
  const Json summary = runtime_archive_families(f.root).at(0);
  // The summary first, in its order, then the four detail keys.
  std::vector<std::string> keys;
  // Collects the keys in their stored order, so the comparison also fails when the right keys
  // stand in another order.
  for (const auto& member : detail.as_object()) keys.emplace_back(member.key);
  std::vector<std::string> expected;
  for (const auto& member : summary.as_object()) expected.emplace_back(member.key);
  for (const char* key : {"artifacts", "edges", "location", "managed"}) expected.push_back(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(detail.at("location"), Json());
  EXPECT_EQ(detail.at("managed"),
            Json(JsonObject{{"kind", "runtime_archive"},
                            {"archive", "Tiny"},
                            {"format", "gguf"},
                            {"codec", "generic-v1"},
                            {"parent", "q8_0"},
                            {"version_delete_scope", "one_version_or_last_family_archive"},
                            {"full_byte_verification_on_version_delete", false}}));
  EXPECT_THAT(labels_of(detail), ::testing::ElementsAre("q8_0", "q5_0", "q5_1"));
  const std::string parent = version_id(f.tiny_id, "q8_0");
  const Json& first = detail.at("artifacts").at(0);
  // Compares the whole record, so a key added to a version must be added here too. The logical
  // size is that of the packed source file, while the physical and incremental sizes of a single
  // version are given as 0. The parent has no base, so both base fields are null.
  EXPECT_EQ(first, Json(JsonObject{{"id", parent},
                                   {"family_id", f.tiny_id},
                                   {"name", "q8_0"},
                                   {"kind", "checkpoint"},
                                   {"profile", "generic-v1"},
                                   {"logical_bytes", fs::file_size(f.dir / "work" / "q8_0.gguf")},
                                   {"physical_bytes", 0},
                                   {"incremental_bytes", 0},
                                   {"file_count", 1},
                                   {"tensor_count", 2},
                                   {"base_artifact_id", Json()},
                                   {"declared_base", Json()},
                                   {"managed", Json(JsonObject{{"kind", "runtime_archive_version"},
                                                               {"archive", "Tiny"},
                                                               {"format", "gguf"},
                                                               {"codec", "generic-v1"},
                                                               {"label", "q8_0"},
                                                               {"parent", true},
                                                               {"actions_supported", true},
                                                               {"targets", Json::array()}})}}));
  EXPECT_EQ(detail.at("artifacts").at(1).at("managed").at("parent"), Json(false));
  // The edges form a star: three versions give two edges, each from the parent to one other
  // version, and none between q5_0 and q5_1.
  EXPECT_EQ(detail.at("edges"),
            Json(JsonArray{Json(JsonObject{{"source", parent},
                                           {"target", version_id(f.tiny_id, "q5_0")},
                                           {"relation", "version"}}),
                           Json(JsonObject{{"source", parent},
                                           {"target", version_id(f.tiny_id, "q5_1")},
                                           {"relation", "version"}})}));

  // Once the parent member is deleted the first remaining version is the source of the edges.
  lmstudio_service::record_deleted_lmstudio_member(f.root, f.tiny.archive, "q8_0");
  // The archive file is still there, but its q8_0 member is recorded as deleted, so q5_0 moves up
  // to parent.
  const Json without_parent = f.tiny_detail();
  EXPECT_THAT(labels_of(without_parent), ::testing::ElementsAre("q5_0", "q5_1"));
  EXPECT_EQ(without_parent.at("managed").at("parent"), Json("q5_0"));
  // Two versions are left, hence a single edge.
  EXPECT_EQ(without_parent.at("edges").size(), 1u);
  EXPECT_EQ(without_parent.at("edges").at(0).at("source"), Json(version_id(f.tiny_id, "q5_0")));

  // Every family without an id asked for; none for an id no archive has.
  EXPECT_EQ(runtime_archive_family_details(f.root).size(), 2u);
  // The options name no cache folder; an id that matches nothing gives an empty list and not an
  // error.
  EXPECT_TRUE(runtime_archive_family_details(
                  f.root, {.cache_root = std::nullopt, .requested_family_id = std::string(64, '0')})
                  .empty());
}

TEST(RuntimeArchiveFamilyDetails, TargetsComeFromVerifiedCopiesTheirRegistrationAndOpenCode) {
  Folder f;
  const materialization::MaterializationCache cache(f.cache_root);
  const fs::path models = f.dir / "lmstudio-models";
  // A registration that is complete and confirmed: the identifier equals the model key and
  // mapping_verified is true. It is the starting point for the unverified variant.
  const Json verified =
      JsonObject{{"user_repo", "vellox/tiny"},
                 {"model_key", "tiny-key"},
                 {"strategy", "copy"},
                 {"registered_unix_seconds", 1700000000},
                 {"identifiers", JsonArray{Json("tiny-key")}},
                 {"registration_paths", JsonArray{Json((models / "t.gguf").string())}},
                 {"mapping_verified", true},
                 {"indexed", true},
                 {"state", "ready"},
                 {"models_root", models.string()}};
  // Registered but not yet confirmed to map to this copy.
  Json unverified = verified;
  unverified["mapping_verified"] = false;
  // The archive recorded under another spelling of its path still matches.
  fs::create_directory_symlink(f.root, f.dir / "alias");
  // The path goes through the link made above, so comparing the two paths as plain text would miss
  // this entry.
  testing::add_cache_entry(cache, (f.dir / "alias" / "Tiny.gguffamily.vellox").string(), "q5_0",
                           verified, std::string(64, 'a'));
  // The "." in the path is a second spelling of the same archive, this time without a link.
  testing::add_cache_entry(cache, (f.root / "." / "Tiny.gguffamily.vellox").string(), "q5_1",
                           unverified, std::string(64, 'b'));
  // Right label, another archive: no target.
  testing::add_cache_entry(cache, (f.root / "solo.zediduradi.vellox").string(), "q8_0", verified,
                           std::string(64, 'c'));

  // Picks a version by its place in the detail: 0 is q8_0, 1 is q5_0 and 2 is q5_1.
  const auto targets = [](const Json& detail, std::size_t version) {
    return detail.at("artifacts").at(version).at("managed").at("targets");
  };
  const Json detail = f.tiny_detail(f.cache_root);
  // The only cache entry labelled q8_0 belongs to the solo archive, so matching by label alone
  // would wrongly give a target here.
  EXPECT_EQ(targets(detail, 0), Json::array());
  const Json ready = JsonObject{{"kind", "materialization"}, {"state", "ready"}};
  const auto opencode = [](const char* provider) {
    return Json(JsonObject{{"kind", "opencode"},
                           {"state", "ready"},
                           {"provider_id", provider},
                           {"model_id", "tiny-key"}});
  };
  // Enabled providers listing the key, in discovery order (by provider id).
  EXPECT_EQ(targets(detail, 1),
            Json(JsonArray{ready,
                           Json(JsonObject{
                               {"kind", "lmstudio"}, {"state", "ready"}, {"model_id", "tiny-key"}}),
                           opencode("second"), opencode("studio")}));
  // The copy itself is there, so it counts as materialized. Without a verified mapping its model
  // key is not trusted, and neither an LM Studio nor an OpenCode target follows from it.
  EXPECT_EQ(targets(detail, 2), Json(JsonArray{ready}));

  // No cache folder, or a cache that cannot be opened: the family stays, without targets.
  EXPECT_EQ(targets(f.tiny_detail(), 1), Json::array());
  {
    // "plenty" is not a usable budget, so the cache cannot be opened. The block limits the setting
    // to these checks.
    const base::testing::ScopedEnv budget("VELLOX_MODEL_CACHE_BUDGET", "plenty");
    const Json no_cache = f.tiny_detail(f.cache_root);
    EXPECT_EQ(targets(no_cache, 1), Json::array());
    // The versions come from the archive and not from the cache, so the three of them are still
    // listed.
    EXPECT_EQ(no_cache.at("artifacts").size(), 3u);
  }
}

TEST(ManagedFamilyDetail, FindsArchivesFirstThenNetworkModels) {
  Folder f;
  // A folder of its own beside the family folder, so that each kind of family can be found in one
  // place only.
  const fs::path models = f.dir / "network";
  const std::string plan = vellox::testing::network_plan_id(4);
  vellox::testing::write_network_model(models, plan, {{.path = "model.gguf", .content = "gguf"}});
  // Read directly here, this record is what the lookups by id further down must return unchanged.
  const std::vector<Json> network = network_model_family_details(models);
  ASSERT_EQ(network.size(), 1u);
  const std::string network_id = network[0].at("id").as_string();
  // Network versions are named by their plan id where archive versions use a label, and the
  // different "kind" keeps the two sorts of id apart.
  EXPECT_EQ(network[0].at("artifacts").at(0).at("id"),
            Json(digest_of(JsonObject{{"kind", "network_model_version"},
                                      {"family_id", network_id},
                                      {"origin_plan_id", plan}})));

  const std::optional<Json> tiny = managed_family_detail(f.root, f.cache_root, models, f.tiny_id);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->at("management"), Json("runtime_archive"));
  // An empty optional is not equal to a record, so this also checks that something was found.
  EXPECT_EQ(managed_family_detail(f.root, f.cache_root, models, network_id), network[0]);
  // An id that neither source knows gives an empty optional and not an error.
  EXPECT_FALSE(managed_family_detail(f.root, f.cache_root, models, std::string(64, '0')));
  // Without a usable family folder the network models are still found.
  EXPECT_EQ(managed_family_detail(f.dir / "missing", f.cache_root, models, network_id), network[0]);
}

}  // namespace
}  // namespace vellox::console::app
