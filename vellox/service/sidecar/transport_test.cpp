/*
 * Checks the sidecar's plan validation and staging verification against a small plan built in
 * memory. Fixture makes a valid plan together with the contents its assets describe. Plan tests
 * change one detail, call reseal to bring the derived digests and totals back in line, and expect
 * one exact message. Staging tests write the contents to a temporary directory, disturb the tree
 * and compare it with the plan's asset list. Changes come before reseal, which would otherwise
 * cover the old values; a few checks skip all or part of it so that a stale value is what gets
 * refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::format::canonical_json;
using vellox::format::sha256_bytes;

// Turns a readable seed into a well-formed digest; the same seed gives the same id, so separate
// fixtures agree on their paths.
std::string digest_of(const std::string& seed) { return sha256_bytes(seed); }

// One staged file: its plan path, kind and content.
struct StagedFile {
  // The asset kind as the plan spells it, such as "object-payload".
  std::string kind;
  // Relative to the staging root; stage() appends it to the root it is given.
  std::string path;
  // The plan's size and sha256 for this asset are computed from these bytes.
  std::string content;
};

// Hashes the canonical JSON of four members of the asset. The ordinal and the previous
// transport_id are left out, so moving an asset in the list keeps its identity, while a new path,
// kind, size or digest changes it.
std::string transport_id(const Json& asset) {
  JsonObject identity;
  for (const char* key : {"bytes", "kind", "path", "sha256"})
    identity.insert_or_assign(key, asset.at(key));
  return sha256_bytes(canonical_json(Json(std::move(identity))));
}

// Recomputes what a sender derives: transport identities, totals and the revision.
void reseal(Json& plan, bool identities = true, bool totals = true) {
  // Sums the declared asset sizes, which become physical_bytes in the totals; the fixture gives 15
  // + 18 + 5 = 38.
  std::uint64_t bytes = 0;
  // One case replaces the assets with an object, and there are then no entries to seal.
  if (plan.at("assets").is_array()) {
    for (Json& asset : plan.at("assets").as_array()) {
      // Done before the revision is hashed, because the revision covers these ids as well.
      if (identities) asset["transport_id"] = transport_id(asset);
      // A size that does not convert to an unsigned 64-bit number adds nothing to the sum.
      if (const auto size = asset.at("bytes").to_uint64()) bytes += *size;
    }
  }
  // The case without totals must stay without them; writing here would put the missing member
  // back.
  if (totals && plan.find("totals") != nullptr) {
    plan["totals"] = Json(
        JsonObject{{"assets", Json(plan.at("assets").size())}, {"physical_bytes", Json(bytes)}});
  }
  // The revision cannot cover itself, so it is hashed over a copy of the plan without that member.
  // This step comes last because the copy must hold the new ids and totals.
  JsonObject without;
  for (const auto& member : plan.as_object()) {
    if (member.key != "revision_id") without.insert_or_assign(member.key, member.value);
  }
  plan["revision_id"] = sha256_bytes(canonical_json(Json(std::move(without))));
}

// A plan of one artifact (manifest "{}") and one object (metadata and payload), with its files.
struct Fixture {
  std::string artifact = digest_of("artifact");
  std::string object = digest_of("object");
  // In plan order: index i here is asset i, and the tests rely on 0 being the manifest, 1 the
  // metadata and 2 the payload.
  std::vector<StagedFile> files;
  Json plan;

  Fixture() {
    // An object's files live in a folder named by its id, below one named by the id's first two
    // characters.
    const std::string prefix = "objects/" + object.substr(0, 2) + "/" + object;
    // The lengths are tied to numbers further down: the manifest has 15 bytes (manifest_size), the
    // payload 5 (stored_size), and metadata plus payload 18 + 5 = 23 (physical_size). Changing a
    // text means changing those as well.
    files = {{"artifact-manifest", "manifests/" + artifact + ".json", "{\"manifest\":1}\n"},
             {"object-metadata", prefix + "/metadata.json", "{\"stored_size\":5}\n"},
             {"object-payload", prefix + "/payload", "hello"}};
    JsonArray assets;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The ordinal is the position in the list, counted from 0. The transport_id stays empty
      // until reseal fills it in.
      assets.push_back(Json(JsonObject{{"ordinal", Json(i)},
                                       {"kind", files[i].kind},
                                       {"path", files[i].path},
                                       {"bytes", Json(files[i].content.size())},
                                       {"sha256", sha256_bytes(files[i].content)},
                                       {"transport_id", ""}}));
    }
    // The revision and the totals are placeholders here, but their members must exist: reseal
    // writes totals only where it finds them.
    plan = Json(
        JsonObject{{"format", "vellox-transport-plan"},
                   {"version", 2},
                   {"revision_id", ""},
                   {"artifacts", Json(JsonArray{Json(JsonObject{{"id", artifact},
                                                                {"name", "model"},
                                                                {"kind", "checkpoint"},
                                                                {"base_artifact", nullptr},
                                                                {"manifest_size", 15}})})},
                   {"objects", Json(JsonArray{Json(JsonObject{
                                   {"id", object}, {"stored_size", 5}, {"physical_size", 23}})})},
                   {"assets", Json(std::move(assets))},
                   {"totals", Json::object()}});
    reseal(plan);
  }

  // Writes the files under the root, creating the root and the folders between as needed. The plan
  // itself is not written, since verification receives the assets separately.
  void stage(const fs::path& root) const {
    for (const StagedFile& file : files) {
      fs::create_directories((root / file.path).parent_path());
      base::testing::write_file(root / file.path, file.content);
    }
  }
};

TEST(TransportPlan, AcceptsAWellFormedPlanAndReturnsItUnchanged) {
  Fixture fixture;
  // Taken before the call, so that a change made by the validator would show in the comparison.
  const Json copy = fixture.plan;
  // Compares addresses: the validator must hand back a reference to its argument, not a copy.
  EXPECT_EQ(&sidecar::validate_transport_plan(fixture.plan), &fixture.plan);
  EXPECT_EQ(fixture.plan, copy);

  // Without objects: one artifact and its manifest are enough.
  Json plan = fixture.plan;
  plan["objects"] = Json::array();
  // Keeps only the manifest asset, whose ordinal 0 is still right. The totals drop from 3 assets
  // and 38 bytes to 1 and 15, which is why the plan is resealed.
  plan.at("assets").as_array().resize(1);
  reseal(plan);
  EXPECT_NO_THROW(sidecar::validate_transport_plan(plan));
}

// Each row breaks one rule in a fresh plan and names the message expected. As several faults could
// be reported for one plan, the rows also pin down which check comes first.
TEST(TransportPlan, RefusesEachBrokenRuleWithItsMessage) {
  constexpr const char* SCHEMA = "Razod publication plan has an invalid schema";
  constexpr const char* ARTIFACT = "Razod publication artifact is invalid";
  constexpr const char* OBJECT = "Razod publication object is invalid";
  constexpr const char* ASSET = "Razod publication asset is invalid";
  struct Case {
    const char* name;
    // Edits the plan in place, before it is resealed.
    std::function<void(Json&)> change;
    const char* message;
    bool keep_identities = false;  // leave the transport ids as they were after the change
  };
  // These helpers return references into the plan, so that assigning through them changes the plan
  // under test.
  auto artifact = [](Json& plan) -> Json& { return plan.at("artifacts").at(0); };
  auto object = [](Json& plan) -> Json& { return plan.at("objects").at(0); };
  auto asset = [](Json& plan, std::size_t i) -> Json& { return plan.at("assets").at(i); };
  // Exactly at the limit of 256 characters; the case that uses it appends one more.
  const std::string long_name(256, 'x');
  // Accepted at the end of this test, which shows that names are measured in characters and not in
  // bytes.
  std::string wide_name;
  for (int i = 0; i < 256; ++i) wide_name += "\xC3\xA9";  // 256 characters, 512 bytes
  const std::vector<Case> cases = {
      {"an eighth member", [](Json& p) { p["extra"] = 1; }, SCHEMA},
      {"no totals", [](Json& p) { p.as_object().erase("totals"); }, SCHEMA},
      {"version 1", [](Json& p) { p["version"] = 1; }, SCHEMA},
      {"version true", [](Json& p) { p["version"] = true; }, SCHEMA},
      {"empty artifacts", [](Json& p) { p["artifacts"] = Json::array(); }, SCHEMA},
      {"assets not an array", [](Json& p) { p["assets"] = Json::object(); }, SCHEMA},
      {"manifest size 0", [&](Json& p) { artifact(p)["manifest_size"] = 0; }, ARTIFACT},
      {"manifest size true", [&](Json& p) { artifact(p)["manifest_size"] = true; }, ARTIFACT},
      {"manifest size 2^26+1", [&](Json& p) { artifact(p)["manifest_size"] = 67108865; }, ARTIFACT},
      {"manifest size 15.0", [&](Json& p) { artifact(p)["manifest_size"] = 15.0; }, ARTIFACT},
      {"manifest size beyond 64 bits",
       [&](Json& p) {
         // This is 2^128. Its low 64 bits are zero, so it has to be refused as a big number and
         // not cut down to 64 bits.
         artifact(p)["manifest_size"] =
             Json::integer_from_text("340282366920938463463374607431768211456");
       },
       ARTIFACT},
      {"no base_artifact", [&](Json& p) { artifact(p).as_object().erase("base_artifact"); },
       ARTIFACT},
      {"base_artifact upper-case",
       [&](Json& p) { artifact(p)["base_artifact"] = std::string(64, 'A'); }, ARTIFACT},
      {"name of 257 characters", [&](Json& p) { artifact(p)["name"] = long_name + "x"; }, ARTIFACT},
      {"empty name", [&](Json& p) { artifact(p)["name"] = ""; }, ARTIFACT},
      {"name with NUL", [&](Json& p) { artifact(p)["name"] = std::string("a\0b", 3); }, ARTIFACT},
      {"unknown kind", [&](Json& p) { artifact(p)["kind"] = "weights"; }, ARTIFACT},
      {"codec version 0",
       [&](Json& p) {
         // The fixture's artifact has no codec, so the case adds a whole one in which the version
         // is too small.
         artifact(p)["codec"] = Json(
             JsonObject{{"name", "zstd"}, {"version", 0}, {"contract_sha256", digest_of("c")}});
       },
       ARTIFACT},
      {"codec version 2^64",
       [&](Json& p) {
         // 2^64, one more than the largest version, which is accepted at the end of this test.
         artifact(p)["codec"] =
             Json(JsonObject{{"name", "zstd"},
                             {"version", Json::integer_from_text("18446744073709551616")},
                             {"contract_sha256", digest_of("c")}});
       },
       ARTIFACT},
      {"codec name of 129 characters",
       [&](Json& p) {
         // One character over the 128 that are accepted below.
         artifact(p)["codec"] = Json(JsonObject{
             {"name", std::string(129, 'c')}, {"version", 1}, {"contract_sha256", digest_of("c")}});
       },
       ARTIFACT},
      {"artifact listed twice",
       [&](Json& p) { p.at("artifacts").as_array().push_back(artifact(p)); },
       "Razod publication artifacts are not ordered"},
      {"physical below stored", [&](Json& p) { object(p)["physical_size"] = 4; }, OBJECT},
      {"stored size negative", [&](Json& p) { object(p)["stored_size"] = -1; }, OBJECT},
      {"objects out of order",
       [&](Json& p) {
         // Copied by value, since the insertion may move the element that object(p) refers to. An
         // id of 64 times "f" sorts after the fixture's id, so placing it first breaks the order.
         Json first = object(p);
         first["id"] = std::string(64, 'f');
         p.at("objects").as_array().insert(p.at("objects").as_array().begin(), first);
       },
       "Razod publication objects are not ordered"},
      {"ordinal off by one", [&](Json& p) { asset(p, 1)["ordinal"] = 2; }, ASSET},
      {"unsafe path", [&](Json& p) { asset(p, 0)["path"] = "manifests/../x"; }, ASSET},
      {"unknown asset kind", [&](Json& p) { asset(p, 0)["kind"] = "object-index"; }, ASSET},
      {"another asset's identity",
       [&](Json& p) { asset(p, 0)["transport_id"] = asset(p, 1).at("transport_id"); },
       "Razod publication transport identity is invalid", true},
      {"one path twice",
       [&](Json& p) {
         // Kind, size and digest still differ from those of asset 1, so the path alone makes the
         // duplicate.
         asset(p, 2)["path"] = asset(p, 1).at("path");
         asset(p, 2)["bytes"] = 6;
       },
       "Razod publication assets are not unique"},
      {"payload before metadata",
       [&](Json& p) {
         // The ordinals are set back to 1 and 2 after the swap; otherwise the ordinal check would
         // refuse the plan before the order of the assets is looked at.
         std::swap(asset(p, 1), asset(p, 2));
         asset(p, 1)["ordinal"] = 1;
         asset(p, 2)["ordinal"] = 2;
       },
       "Razod publication assets are not ordered"},
      {"payload declared as metadata", [&](Json& p) { asset(p, 2)["kind"] = "object-metadata"; },
       "Razod publication closure is invalid"},
      {"a missing payload asset", [&](Json& p) { p.at("assets").as_array().pop_back(); },
       "Razod publication closure is invalid"},
      {"manifest declared as a payload",
       [&](Json& p) {
         // Leaves the same shape as the accepted plan without objects, with one artifact and one
         // asset, so that only the asset's kind is at fault.
         p["objects"] = Json::array();
         p.at("assets").as_array().resize(1);
         asset(p, 0)["kind"] = "object-payload";
       },
       "Razod publication closure is invalid"},
      {"manifest size differs", [&](Json& p) { artifact(p)["manifest_size"] = 16; },
       "Razod publication manifest size is invalid"},
      {"physical size differs", [&](Json& p) { object(p)["physical_size"] = 24; },
       "Razod publication object size is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that changes do not add up.
    Fixture fixture;
    c.change(fixture.plan);
    // Only the row about a borrowed identity keeps its ids; recomputing them would repair the very
    // fault it plants.
    reseal(fixture.plan, !c.keep_identities);
    // The whole message must match, which tells apart rules that throw the same type.
    EXPECT_THAT([&] { sidecar::validate_transport_plan(fixture.plan); },
                ThrowsMessage<VelloxError>(StrEq(c.message)));
  }

  // Totals and the revision are checked last: break them after resealing.
  Fixture fixture;
  // Later checks start again from fixture.plan, so the changes go into a copy.
  Json plan = fixture.plan;
  plan["totals"]["assets"] = 4;
  // Leaves the false count of 4 (the plan has 3 assets) in place but hashes the revision over it,
  // so that the totals are the only fault.
  reseal(plan, true, false);
  EXPECT_THAT([&] { sidecar::validate_transport_plan(plan); },
              ThrowsMessage<VelloxError>(StrEq("Razod publication totals are invalid")));
  plan = fixture.plan;
  // Both numbers are right here; the additional member alone makes the totals invalid.
  plan["totals"]["extra"] = 0;
  reseal(plan, true, false);
  EXPECT_THAT([&] { sidecar::validate_transport_plan(plan); },
              ThrowsMessage<VelloxError>(StrEq("Razod publication totals are invalid")));
  plan = fixture.plan;
  // The name is part of neither the transport ids nor the totals, so without resealing only the
  // revision is stale.
  plan.at("artifacts").at(0)["name"] = "renamed";
  EXPECT_THAT([&] { sidecar::validate_transport_plan(plan); },
              ThrowsMessage<VelloxError>(StrEq("Razod publication revision is invalid")));
  plan = fixture.plan;
  // Upper-case digits fail the check on the form of the digest, so the message is the one for the
  // schema and not the one for a wrong revision.
  plan["revision_id"] = std::string(64, 'A');
  EXPECT_THAT([&] { sidecar::validate_transport_plan(plan); },
              ThrowsMessage<VelloxError>(StrEq(SCHEMA)));

  // An invalid entry further down is reported before an ordering fault near the start.
  plan = fixture.plan;
  // Builds three artifacts: the first two are equal, which is an ordering fault, and the third has
  // manifest size 0. The message for the third must win, so the entries are checked before their
  // order is.
  Json second = plan.at("artifacts").at(0);
  plan.at("artifacts").as_array().push_back(second);
  Json third = second;
  third["manifest_size"] = 0;
  plan.at("artifacts").as_array().push_back(third);
  reseal(plan);
  EXPECT_THAT([&] { sidecar::validate_transport_plan(plan); },
              ThrowsMessage<VelloxError>(StrEq(ARTIFACT)));

  // Bounds that are accepted exactly at their edge.
  plan = fixture.plan;
  plan.at("artifacts").at(0)["name"] = wide_name;
  // A name of 128 characters and version 2^64 - 1 are the largest values accepted.
  plan.at("artifacts").at(0)["codec"] =
      Json(JsonObject{{"name", std::string(128, 'c')},
                      {"version", Json(std::uint64_t{18446744073709551615ull})},
                      {"contract_sha256", digest_of("c")}});
  reseal(plan);
  EXPECT_NO_THROW(sidecar::validate_transport_plan(plan));
}

TEST(TransportPlan, SafeRelativePathsCountBytesAndComponents) {
  struct Case {
    std::string path;
    bool safe;
  };
  // A single component may take up the whole limit of 512 bytes.
  const std::string name_512(512, 'a');
  // Only components that are exactly "." or ".." are refused as dots; "..." is an ordinary name.
  // Empty components, from a leading, doubled or trailing slash, and backslashes are refused too.
  for (const Case& c : std::vector<Case>{{"a/b/c", true},
                                         {"...", true},
                                         {"a/.../b", true},
                                         {name_512, true},
                                         {name_512 + "a", false},
                                         {"", false},
                                         {"/a", false},
                                         {"a//b", false},
                                         {"a/", false},
                                         {".", false},
                                         {"a/./b", false},
                                         {"a/..", false},
                                         {"a\\b", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sidecar::is_safe_relative_posix_path(c.path), c.safe);
  }
  // 256 two-byte characters are 512 bytes; one more is over.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(sidecar::is_safe_relative_posix_path(wide));
  EXPECT_FALSE(sidecar::is_safe_relative_posix_path(wide + "a"));
  // These bytes encode the surrogate U+D800, which is not valid UTF-8. Such text raises an
  // exception and does not merely count as an unsafe path.
  EXPECT_THROW(sidecar::is_safe_relative_posix_path("a\xED\xA0\x80"), std::invalid_argument);
}

TEST(TransportPlan, IntegerRangeTakesNoBooleansOrFractions) {
  using sidecar::int_in_range;
  // With no minimum given the range starts at 0: this value passes, while -1 is refused below.
  EXPECT_TRUE(int_in_range(Json(0), {.maximum = 1}));
  EXPECT_TRUE(int_in_range(Json(std::uint64_t{UINT64_MAX}), {.minimum = 1, .maximum = UINT64_MAX}));
  EXPECT_FALSE(int_in_range(Json(true), {.maximum = 1}));
  // Equal to 1 in value, but a floating-point number does not count as an integer.
  EXPECT_FALSE(int_in_range(Json(1.0), {.maximum = 1}));
  EXPECT_FALSE(int_in_range(Json("1"), {.maximum = 1}));
  EXPECT_FALSE(int_in_range(Json(-1), {.maximum = 1}));
  EXPECT_FALSE(int_in_range(Json(2), {.maximum = 1}));
  // 2^64 cut down to 64 bits would be 0 and pass, so the full value has to be compared.
  EXPECT_FALSE(
      int_in_range(Json::integer_from_text("18446744073709551616"), {.maximum = UINT64_MAX}));
  // The same trap below zero: the low 64 bits of -2^64 are 0, which lies inside this range.
  EXPECT_FALSE(int_in_range(Json::integer_from_text("-18446744073709551616"),
                            {.minimum = INT64_MIN, .maximum = 0}));
}

TEST(StagingDirectory, AcceptsExactlyTheDeclaredFiles) {
  base::testing::TempDir dir;
  Fixture fixture;
  fixture.stage(dir.path());
  fs::create_directories(dir.path() / "objects" / "empty" / "nested");  // folders are tolerated
  // Only the asset list is passed; totals and revision play no part in this check.
  EXPECT_NO_THROW(sidecar::verify_staging_directory(dir.path(), fixture.plan.at("assets")));
}

TEST(StagingDirectory, RefusesWhatDiffersFromTheDeclaration) {
  // Used for its paths alone. They come from fixed seeds, so they also fit the fixtures created in
  // the loop.
  Fixture reference;
  const fs::path payload = reference.files[2].path;
  const fs::path metadata = reference.files[1].path;
  struct Case {
    const char* name;
    // Receives the staging root after the declared files have been written there.
    std::function<void(const fs::path&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an extra file",
       [](const fs::path& root) { base::testing::write_file(root / "manifests" / "extra", "x"); },
       "Razod staging contains an undeclared file"},
      {"a missing file", [&](const fs::path& root) { fs::remove(root / payload); },
       "Razod staging omits a declared asset"},
      {"one byte changed",
       [&](const fs::path& root) {
         // "jello" has the same length as "hello", so only the digest can reveal the change.
         fs::remove(root / payload);
         base::testing::write_file(root / payload, "jello");
       },
       "Razod staging asset failed verification"},
      {"a longer file",
       [&](const fs::path& root) {
         // Six bytes where five are declared; a wrong size and a wrong digest share one message.
         fs::remove(root / payload);
         base::testing::write_file(root / payload, "hello!");
       },
       "Razod staging asset failed verification"},
      {"a link to the right content",
       [&](const fs::path& root) {
         // The target lies beside the root, not in it, so it is not an undeclared file itself. Its
         // content is right, and the entry is refused for being a link.
         base::testing::write_file(root.parent_path() / "outside", "hello");
         fs::remove(root / payload);
         fs::create_symlink(root.parent_path() / "outside", root / payload);
       },
       "Razod staging file is unsafe"},
      {"a dangling link",
       [&](const fs::path& root) {
         // A test that follows links would call this file missing; the expected message shows that
         // the link itself is seen.
         fs::remove(root / payload);
         fs::create_symlink(root / "nowhere", root / payload);
       },
       "Razod staging file is unsafe"},
      {"a named pipe",
       [&](const fs::path& root) {
         fs::remove(root / payload);
         // Opening a pipe for reading normally blocks until a writer appears, so the file type has
         // to be known first. If this assertion fails it leaves the lambda only, and the case
         // carries on.
         ASSERT_EQ(::mkfifo((root / payload).c_str(), 0600), 0);
       },
       "Razod staging file is unsafe"},
      {"a link to a folder, before the files beside it",
       [&](const fs::path& root) {
         // Plants two faults in one folder: a linked directory and a changed payload. The message
         // must name the link, so links are reported before the content of the files beside them.
         fs::create_directory_symlink(root / "manifests", (root / metadata).parent_path() / "dir");
         fs::remove(root / payload);
         base::testing::write_file(root / payload, "jello");
       },
       "Razod staging contains a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    // One level below the temporary directory, which leaves room beside the root for the file some
    // links point to.
    const fs::path root = dir.path() / "staging";
    Fixture fixture;
    fixture.stage(root);
    c.change(root);
    EXPECT_THAT([&] { sidecar::verify_staging_directory(root, fixture.plan.at("assets")); },
                ThrowsMessage<IntegrityError>(StrEq(c.message)));
  }

  base::testing::TempDir dir;
  Fixture fixture;
  // A complete and correct tree, so that reaching it through a link is the only thing wrong with
  // the first root below.
  fixture.stage(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  base::testing::write_file(dir.path() / "file", "x");
  // A link, a regular file and a path that does not exist all get the same message as a root.
  for (const char* root : {"link", "file", "absent"}) {
    SCOPED_TRACE(root);
    EXPECT_THAT(
        [&] { sidecar::verify_staging_directory(dir.path() / root, fixture.plan.at("assets")); },
        ThrowsMessage<IntegrityError>(StrEq("Razod staging root is unsafe")));
  }
}

}  // namespace
