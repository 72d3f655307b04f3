/*
 * Checks how a folder of network-downloaded models becomes a list of family records, one record
 * for each usable model folder. The tests write model folders, and beside some of them an archive
 * with a receipt, then read the list back through network_model_families. The manifest gives the
 * original size, while a protected receipt that agrees with it adds the stored size, the savings
 * and a new id. A bad manifest drops its folder from the list; a bad receipt only leaves the model
 * listed as unprotected.
 */
#include "vellox/console/app/network_families.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/network_models.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::console::app::network_model_families;
using vellox::testing::network_model_manifest;
using vellox::testing::network_plan_id;
using vellox::testing::NetworkModelFile;
using vellox::testing::write_network_model;

// The two files add up to 1000 bytes. The empty config.json adds to the file count but not to the
// size, so the two numbers can be told apart.
const std::vector<NetworkModelFile> FILES = {
    {.path = "model.gguf", .content = std::string(1000, 'w')},
    {.path = "config.json", .content = ""},
};
// Its 400 bytes against the model's 1000 give the expected savings of 600 bytes, or 60 percent.
const std::string ARCHIVE = std::string(400, 'a');

// A valid receipt for a model of 1000 bytes whose archive holds 400.
Json receipt_for(const std::string& id, const std::string& state) {
  // The archive's digest is computed from ARCHIVE, but both 400s are written out and must be
  // changed along with its length. Passing an id other than the folder's own gives a receipt that
  // is well formed but belongs to another model.
  return JsonObject{{"format", "vellox-network-model-protection"},
                    {"version", 1},
                    {"origin_plan_id", id},
                    {"logical_bytes", 1000},
                    {"state", state},
                    {"codec", "zediduradi-v1"},
                    {"model_format", "gguf"},
                    {"tree_sha256", std::string(64, 'e')},
                    {"archive", JsonObject{{"filename", "model.zediduradi.vellox"},
                                           {"bytes", 400},
                                           {"sha256", vellox::format::sha256_bytes(ARCHIVE)}}},
                    {"physical_bytes", 400},
                    {"verified", true}};
}

// Puts the archive in place together with its receipt, and replaces an earlier receipt, so one
// entry can go from prepared to protected within a test.
void write_receipt(const fs::path& entry, const Json& receipt) {
  write_file(entry / "model.zediduradi.vellox", ARCHIVE);
  write_file(entry / "vellox-archive.json", vellox::format::canonical_json(receipt));
}

// Works out the expected id separately from the listing: the SHA-256 of the identity's canonical
// JSON. A member added to or dropped from the identity therefore changes the id.
std::string family_id(const Json& identity) {
  return vellox::format::sha256_bytes(vellox::format::canonical_json(identity));
}

TEST(NetworkModelFamilies, ShowsAnUnprotectedAndAProtectedModel) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string id = network_plan_id(1);
  const fs::path entry = write_network_model(root, id, FILES);

  std::vector<Json> families = network_model_families(root);
  ASSERT_EQ(families.size(), 1u);
  // Without protection the identity holds just the kind and the plan id.
  const std::string before =
      family_id(JsonObject{{"kind", "network_model"}, {"origin_plan_id", id}});
  EXPECT_EQ(families[0].at("id"), Json(before));
  EXPECT_EQ(families[0].at("name"), Json("org/model"));
  EXPECT_EQ(families[0].at("logical_bytes"), Json(1000));
  EXPECT_EQ(families[0].at("physical_bytes"), Json(1000));
  EXPECT_EQ(families[0].at("savings_bytes"), Json(0));
  EXPECT_EQ(families[0].at("savings_percent"), Json(0.0));
  // False marks the zero savings above as not measured, which differs from a measured result of
  // zero.
  EXPECT_EQ(families[0].at("savings_measured"), Json(false));
  EXPECT_EQ(families[0].at("management"), Json("network_model"));
  EXPECT_EQ(families[0].at("artifact_count"), Json(1));
  EXPECT_EQ(families[0].at("tensor_count"), Json(0));
  EXPECT_EQ(families[0].find("codec"), nullptr);

  // A prepared receipt changes nothing.
  write_receipt(entry, receipt_for(id, "prepared"));
  EXPECT_EQ(network_model_families(root), families);

  write_receipt(entry, receipt_for(id, "protected"));
  families = network_model_families(root);
  ASSERT_EQ(families.size(), 1u);
  const Json& record = families[0];
  // Protection brings the format and the codec into the identity, so the same model is listed
  // under a new id and its earlier id no longer appears.
  const std::string after = family_id(JsonObject{{"kind", "network_model"},
                                                 {"origin_plan_id", id},
                                                 {"format", "gguf"},
                                                 {"codec", "zediduradi-v1"}});
  EXPECT_NE(after, before);
  EXPECT_EQ(record.at("id"), Json(after));
  EXPECT_EQ(record.at("href"), Json("/families/" + after));
  EXPECT_EQ(record.at("physical_bytes"), Json(400));
  // 1000 - 400 = 600 bytes saved, and 600 / 1000 gives the 60.0 percent below.
  EXPECT_EQ(record.at("savings_bytes"), Json(600));
  EXPECT_EQ(record.at("savings_percent"), Json(60.0));
  EXPECT_EQ(record.at("savings_measured"), Json(true));
  // Member order is checked as well as the values: the five members that end the record must come
  // in exactly this sequence.
  std::vector<std::string> keys;
  for (const auto& member : record.as_object()) keys.emplace_back(member.key);
  const std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"href", "codec", "model_format", "origin_plan_id",
                                            "file_count"}));
  EXPECT_EQ(record.at("codec"), Json("zediduradi-v1"));
  EXPECT_EQ(record.at("model_format"), Json("gguf"));
  EXPECT_EQ(record.at("origin_plan_id"), Json(id));
  EXPECT_EQ(record.at("file_count"), Json(2));
}

TEST(NetworkModelFamilies, ReadsTheOriginalSizeLeniently) {
  struct Case {
    const char* name;
    Json physical_bytes;
    std::optional<std::int64_t> logical;  // nullopt: the folder is skipped
  };
  // Text is trimmed and parsed, a negative number becomes 0, a fraction loses its decimals and
  // true counts as 1. Null, text with a trailing word and an array give no size at all.
  for (const Case& c : std::vector<Case>{
           {"text", Json(" 1234 "), 1234},
           {"negative", Json(-5), 0},
           {"fraction", Json(12.9), 12},
           {"boolean", Json(true), 1},
           {"null", Json(), std::nullopt},
           {"unparsable text", Json("12 bytes"), std::nullopt},
           {"array", Json(base::JsonArray{1}), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string id = network_plan_id(2);
    Json manifest = network_model_manifest(id, FILES);
    // Just the stated total changes; the files on disk still hold 1000 bytes. A result such as
    // 1234 therefore shows that the size comes from the manifest and not from measuring the files.
    manifest["totals"]["physical_bytes"] = c.physical_bytes;
    write_network_model(dir.path(), id, FILES, manifest);
    const std::vector<Json> families = network_model_families(dir.path());
    // This asks whether a size is expected, not whether it is nonzero: the negative case expects 0
    // and must still be listed.
    if (!c.logical) {
      EXPECT_TRUE(families.empty());
      continue;
    }
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].at("logical_bytes"), Json(*c.logical));
    EXPECT_EQ(families[0].at("physical_bytes"), Json(*c.logical));
  }
}

TEST(NetworkModelFamilies, SkipsUnusableFoldersAndKeepsTheRest) {
  TempDir dir;
  const fs::path root = dir / "models";
  make_dir(root);
  write_network_model(root, network_plan_id(1), FILES);  // the one usable folder
  // Starts from a valid model folder, so the edit is the one thing wrong with it. The manifest
  // handed to the edit is a copy in memory, and changes to it reach the disk only through rewrite.
  // Each call needs a seed of its own to get its own folder.
  const auto broken = [&](int seed, const std::function<void(Json&, const fs::path&)>& edit) {
    const std::string id = network_plan_id(seed);
    Json manifest = network_model_manifest(id, FILES);
    const fs::path entry = write_network_model(root, id, FILES);
    edit(manifest, entry);
    return entry;
  };
  const auto rewrite = [](const Json& manifest, const fs::path& entry) {
    write_file(entry / "vellox-model.json", base::write_json(manifest));
  };
  broken(2, [](Json&, const fs::path& e) { write_file(e / "vellox-model.json", ""); });
  // Valid JSON, but an array where the manifest must be an object.
  broken(3, [](Json&, const fs::path& e) { write_file(e / "vellox-model.json", "[]"); });
  // The link's target is still a valid manifest in the same folder, so the link itself is the
  // reason to skip.
  broken(4, [](Json&, const fs::path& e) {
    fs::rename(e / "vellox-model.json", e / "real.json");
    make_symlink(e / "real.json", e / "vellox-model.json");
  });
  broken(5, [&](Json& m, const fs::path& e) {
    // FILES has two entries, so a total of 3 contradicts the manifest's own list.
    m["totals"]["files"] = 3;
    rewrite(m, e);
  });
  broken(6, [&](Json& m, const fs::path& e) {
    m["version"] = 2;
    rewrite(m, e);
  });
  // The byte 0xFF can never occur in UTF-8, so this string is not valid JSON text.
  broken(7,
         [](Json&, const fs::path& e) { write_file(e / "vellox-model.json", "{\"a\":\"\xff\"}"); });
  const fs::path oversized = broken(8, [](Json&, const fs::path&) {});
  // One byte more than the 33554432 that ReadsAManifestOfExactlyTheBound accepts.
  write_file(oversized / "vellox-model.json", std::string(33554433, ' '));
  // The folder name must be the id in lower case; a link to a model folder is no model folder.
  const fs::path upper = broken(9, [](Json&, const fs::path&) {});
  std::string upper_name = network_plan_id(9);
  std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(), ::toupper);
  fs::rename(upper, root / upper_name);
  make_symlink(root / network_plan_id(1), root / network_plan_id(10));
  write_file(root / network_plan_id(11), "a file");

  // A receipt that cannot be read, or disagrees with the manifest, leaves its model unprotected.
  const std::string unreadable = network_plan_id(12);
  write_file(write_network_model(root, unreadable, FILES) / "vellox-archive.json", "{");
  const std::string other_size = network_plan_id(13);
  Json bigger = receipt_for(other_size, "protected");
  // The manifest says 1000 bytes, so a receipt for 999 does not describe this model.
  bigger["logical_bytes"] = 999;
  write_receipt(write_network_model(root, other_size, FILES), bigger);
  const std::string boolean_physical = network_plan_id(14);
  Json flag = receipt_for(boolean_physical, "protected");
  // The receipt is read more strictly than the manifest: true counts as 1 in the manifest's total,
  // but here it invalidates the receipt.
  flag["physical_bytes"] = true;
  write_receipt(write_network_model(root, boolean_physical, FILES), flag);
  const std::string other_model = network_plan_id(15);
  write_receipt(write_network_model(root, other_model, FILES),
                receipt_for(network_plan_id(16), "protected"));

  // Five models remain: the intact one and the four with unusable receipts. None of them may show
  // savings or a codec taken from a receipt that was turned down.
  std::vector<std::string> listed;
  for (const Json& family : network_model_families(root)) {
    EXPECT_EQ(family.at("savings_measured"), Json(false));
    EXPECT_EQ(family.find("codec"), nullptr);
    listed.push_back(family.at("origin_plan_id").as_string());
  }
  // Both lists are sorted because the order of the listing is not part of this check.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = {network_plan_id(1), unreadable, other_size, boolean_physical,
                                       other_model};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(network_model_families(dir / "absent").empty());
}

TEST(NetworkModelFamilies, ReadsAManifestOfExactlyTheBound) {
  TempDir dir;
  const std::string id = network_plan_id(3);
  const fs::path entry = write_network_model(dir.path(), id, FILES);
  const std::string text = base::write_json(network_model_manifest(id, FILES));
  // JSON allows spaces after the value, so the padding changes the size but not the content. The
  // text must be shorter than the bound, or the unsigned subtraction would wrap around.
  write_file(entry / "vellox-model.json", text + std::string(33554432 - text.size(), ' '));
  EXPECT_EQ(network_model_families(dir.path()).size(), 1u);
}

}  // namespace
