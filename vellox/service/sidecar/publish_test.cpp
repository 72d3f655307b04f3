/*
 * Builds a real source catalog, stages two of its artifacts and hands them to the publication
 * code, both through the direct call and through the child mode with file descriptors. The helpers
 * write the transport plan from the staged files, so sizes and digests agree with what is on disk.
 * The fixture's request is a valid one, and the refusal cases each change one thing in it. A
 * successful publication removes the staging folder, so a test can publish only once, after its
 * refusal checks. Snapshots of the directory tree show that refused requests change nothing.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace lifecycle_fixture = vellox::testing::lifecycle;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::VelloxError;
using vellox::format::canonical_json;
using vellox::format::sha256_bytes;

// 32 lower-case hex digits, as the request check demands. It also names the staging folder,
// because the two must agree.
const std::string DOWNLOAD(32, 'd');

// Describes one staged file. Size and digest come from the same read, so they always fit each
// other.
Json sealed_asset(std::size_t ordinal, const std::string& kind, const std::string& path,
                  const fs::path& file) {
  const std::string content = base::testing::read_file(file);
  Json asset(JsonObject{{"ordinal", Json(ordinal)},
                        {"kind", kind},
                        {"path", path},
                        {"bytes", Json(content.size())},
                        {"sha256", sha256_bytes(content)}});
  JsonObject identity;
  // The transport id covers these four members and leaves the ordinal out, so moving an asset to
  // another place in the plan does not change its id.
  for (const char* key : {"bytes", "kind", "path", "sha256"})
    identity.insert_or_assign(key, asset.at(key));
  asset["transport_id"] = sha256_bytes(canonical_json(Json(std::move(identity))));
  return asset;
}

// The transport plan that describes a staged folder as the agent would write it.
Json plan_for(const fs::path& staging, const std::vector<std::string>& artifacts,
              const std::map<std::string, std::string>& bases) {
  JsonArray artifact_entries, object_entries, manifests, metadata, payloads;
  for (const std::string& id : artifacts) {
    // An artifact missing from the map gets a null base, which ends the family walk at that
    // artifact itself.
    const auto base = bases.find(id);
    artifact_entries.push_back(Json(JsonObject{
        {"id", id},
        {"name", "model"},
        {"kind", "checkpoint"},
        {"base_artifact", base == bases.end() ? Json(nullptr) : Json(base->second)},
        {"manifest_size", Json(fs::file_size(staging / "manifests" / (id + ".json")))}}));
  }
  std::vector<std::string> objects;
  // Objects lie two levels deep, in a folder named after the first two characters of the id, so
  // the outer loop walks prefixes and the inner one the objects.
  if (fs::exists(staging / "objects")) {
    for (const auto& prefix : fs::directory_iterator(staging / "objects"))
      for (const auto& object : fs::directory_iterator(prefix.path()))
        objects.push_back(object.path().filename());
  }
  // Directory iteration has no fixed order. Sorting makes the ordinals, and with them the revision
  // id, the same on every run.
  std::sort(objects.begin(), objects.end());
  std::uint64_t total = 0;
  // One counter runs through all three groups. Two artifacts and three objects give the manifests
  // 0 and 1, the metadata 2 to 4 and the payloads 5 to 7.
  std::size_t ordinal = 0;
  for (const std::string& id : artifacts) {
    const std::string path = "manifests/" + id + ".json";
    manifests.push_back(sealed_asset(ordinal++, "artifact-manifest", path, staging / path));
  }
  for (const std::string& id : objects) {
    const std::string path = "objects/" + id.substr(0, 2) + "/" + id + "/metadata.json";
    metadata.push_back(sealed_asset(ordinal++, "object-metadata", path, staging / path));
  }
  for (const std::string& id : objects) {
    const std::string path = "objects/" + id.substr(0, 2) + "/" + id + "/payload";
    payloads.push_back(sealed_asset(ordinal++, "object-payload", path, staging / path));
  }
  // Both groups were filled in the order of the object ids, so index i means the same object in
  // each. A payload of 100 bytes with 40 bytes of metadata gives a stored size of 100 and a
  // physical size of 140. This must run before the assets are moved out of their groups below.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::uint64_t stored = *payloads[i].at("bytes").to_uint64();
    const std::uint64_t physical = stored + *metadata[i].at("bytes").to_uint64();
    object_entries.push_back(Json(JsonObject{
        {"id", objects[i]}, {"stored_size", Json(stored)}, {"physical_size", Json(physical)}}));
  }
  JsonArray assets;
  // Joining the groups in the order in which they were numbered makes each asset's position equal
  // its ordinal. The total also counts the manifests, so it is larger than the sum of the objects'
  // physical sizes.
  for (JsonArray* group : {&manifests, &metadata, &payloads}) {
    for (Json& asset : *group) {
      total += *asset.at("bytes").to_uint64();
      assets.push_back(std::move(asset));
    }
  }
  // The assets are copied into the plan and not moved, because their number is still read for the
  // totals in the same expression.
  Json plan(JsonObject{{"format", "vellox-transport-plan"},
                       {"version", 2},
                       {"artifacts", Json(std::move(artifact_entries))},
                       {"objects", Json(std::move(object_entries))},
                       {"assets", Json(JsonArray(assets))},
                       {"totals", Json(JsonObject{{"assets", Json(assets.size())},
                                                  {"physical_bytes", Json(total)}})}});
  // The revision id is the digest of the plan without that member, so it has to be added last; any
  // later change to the plan would make it stale.
  plan["revision_id"] = sha256_bytes(canonical_json(plan));
  return plan;
}

// A source catalog with a model and a finetune on it, staged for a second catalog.
class Publication : public testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() / "source";
    catalog_ = dir_.path() / "state" / "catalog";
    // The child names the base as its parent, so the base has to be added first to have an id.
    base_id_ = lifecycle_fixture::add_model(source_, dir_.path(), "base", 1);
    child_id_ = lifecycle_fixture::add_model(source_, dir_.path(), "child", 2, base_id_);
    // The target catalog is created before staging, because the staging folder lies inside it.
    vellox::catalog::catalog_root(catalog_, {.create = true});
    staging_ = catalog_ / ".incoming" / DOWNLOAD;
    const fs::path root = vellox::catalog::catalog_root(source_);
    // The union of both object sets: an object that the base and the child share is staged once.
    std::set<std::string> objects = lifecycle_fixture::objects_of(root, base_id_);
    objects.merge(lifecycle_fixture::objects_of(root, child_id_));
    std::vector<std::string> ids = {base_id_, child_id_};
    // The sorted order goes into the plan, and the response repeats the plan's order, so the tests
    // can compare it with ids_ directly.
    std::sort(ids.begin(), ids.end());
    lifecycle_fixture::stage(root, staging_, ids, objects);
    ids_ = ids;
    plan_ = plan_for(staging_, ids_, {{child_id_, base_id_}});
  }

  // Names the catalog by path. The form with a catalog selector would lead to the user's own
  // default catalog.
  Json request() const {
    return Json(JsonObject{{"format", "vellox-catalog-publication-request"},
                           {"version", 1},
                           {"download_id", DOWNLOAD},
                           {"incoming", staging_.string()},
                           {"plan", plan_},
                           {"catalog", catalog_.string()}});
  }

  static base::Bytes bytes_of(const std::string& text) {
    return base::Bytes(text.begin(), text.end());
  }

  base::testing::TempDir dir_;
  fs::path source_, catalog_, staging_;
  std::string base_id_, child_id_;
  std::vector<std::string> ids_;
  Json plan_;
};

TEST_F(Publication, ReceivesTheStagedArtifactsAndRecordsTheResidencyReceipt) {
  // The publication derives this folder from the catalog's parent, so the test must open the store
  // at the same place to see the receipt.
  vellox::model_residency::ModelDownloadResidencyStore residency(dir_.path() / "state" /
                                                                 "model-download-residency");
  // The wish has to be recorded before the publication; the receipt expected below belongs to it.
  residency.remember(DOWNLOAD, "k2k");
  const base::Bytes answer = sidecar::publish_catalog_request(bytes_of(canonical_json(request())));
  const std::string text(answer.begin(), answer.end());
  const Json response = base::parse_json(text);
  // Encoding the parsed answer again must give the same bytes, which shows that the response is in
  // canonical form.
  EXPECT_EQ(text, canonical_json(response));
  JsonArray ids;
  for (const std::string& id : ids_) ids.emplace_back(id);
  EXPECT_EQ(response.at("artifact_ids"), Json(ids));
  EXPECT_EQ(response.at("format"), Json("vellox-catalog-publication-response"));
  EXPECT_EQ(response.at("physical_bytes"), plan_.at("totals").at("physical_bytes"));
  EXPECT_EQ(response.at("revision_id"), plan_.at("revision_id"));
  EXPECT_EQ(response.at("publication").at("staging_removed"), Json(true));
  EXPECT_FALSE(fs::exists(staging_));
  vellox::catalog::catalog_verify(catalog_);

  // The child's family root is its base inside the publication.
  const std::vector<Json> receipts = residency.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  // The base is its own root and the child's walk ends at it too, so two artifacts leave a single
  // family id.
  EXPECT_EQ(receipts[0].at("family_ids"), Json(JsonArray{Json(base_id_)}));
  EXPECT_EQ(receipts[0].at("artifact_ids"), Json(ids));

  // The same request again: the staging folder is gone, the catalog stays as it was.
  const auto before = base::testing::snapshot_tree(catalog_);
  EXPECT_THROW(sidecar::publish_catalog_request(bytes_of(canonical_json(request()))),
               vellox::errors::IntegrityError);
  EXPECT_EQ(base::testing::snapshot_tree(catalog_), before);
}

TEST_F(Publication, ACatalogNamedWithATrailingSeparatorKeepsItsResidencyStoreBesideIt) {
  vellox::model_residency::ModelDownloadResidencyStore residency(dir_.path() / "state" /
                                                                 "model-download-residency");
  residency.remember(DOWNLOAD, "device");
  Json with_slash = request();
  // The fixture's path has no trailing separator. With one, taking the parent without resolving
  // first would give the catalog itself, which the last expectation rules out.
  with_slash["catalog"] = catalog_.string() + "/";
  sidecar::publish_catalog_request(bytes_of(canonical_json(with_slash)));
  EXPECT_EQ(residency.receipts().size(), 1u);
  EXPECT_FALSE(fs::exists(catalog_ / "model-download-residency"));
}

TEST_F(Publication, RefusesRequestsBeforeWritingAnything) {
  struct Case {
    std::string name, text;
    const char* message;
  };
  const std::string good = canonical_json(request());
  // These cases are raw text because they break the encoding itself. The empty text, the missing
  // line feed and the broken JSON fail before the canonical comparison; the others parse and fail
  // at it, except the array, which is canonical but not an object.
  std::vector<Case> cases = {
      {"empty", "", "Razod publication request is invalid"},
      {"no line feed", good.substr(0, good.size() - 1), "Razod publication request is invalid"},
      {"not JSON", "{\n", "Razod publication request is invalid"},
      {"a space", " " + good, "Razod publication request is not canonical"},
      {"two line feeds", good + "\n", "Razod publication request is not canonical"},
      {"an array", "[]\n", "Razod publication request is not canonical"},
  };
  // Encodes the changed request canonically again, so that each case gets past the encoding checks
  // and reaches the one it is named for.
  const auto changed = [&](const char* name, const std::function<void(Json&)>& change,
                           const char* message) {
    Json r = request();
    change(r);
    cases.push_back({name, canonical_json(r), message});
  };
  constexpr const char* SCHEMA = "Razod publication request has an invalid schema";
  changed(
      "both catalogs", [](Json& r) { r["catalog_root"] = "ai-default-v1"; }, SCHEMA);
  changed(
      "no catalog", [](Json& r) { r.as_object().erase("catalog"); }, SCHEMA);
  changed(
      "catalog a number", [](Json& r) { r["catalog"] = 1; }, SCHEMA);
  changed(
      "version 2", [](Json& r) { r["version"] = 2; }, SCHEMA);
  changed(
      "the response format", [](Json& r) { r["format"] = "vellox-catalog-publication-response"; },
      SCHEMA);
  changed(
      "upper-case download", [](Json& r) { r["download_id"] = std::string(32, 'D'); }, SCHEMA);
  changed(
      "31 digits", [](Json& r) { r["download_id"] = std::string(31, 'd'); }, SCHEMA);
  // The key set is the valid one for a selector, so the schema check passes and the selector's
  // value alone is refused.
  changed(
      "another default",
      [](Json& r) {
        r.as_object().erase("catalog");
        r["catalog_root"] = "ai-default-v2";
      },
      "Razod publication catalog root is invalid");
  changed(
      "relative staging", [](Json& r) { r["incoming"] = "catalog/.incoming/x"; },
      "Razod publication paths must be absolute");
  changed(
      "home-relative catalog", [](Json& r) { r["catalog"] = "~/catalog"; },
      "Razod publication paths must be absolute");
  // No folder of this name is staged, yet the message is about the identity: the name is compared
  // before the staging folder's contents are verified.
  changed(
      "another staging name",
      [&](Json& r) { r["incoming"] = (staging_.parent_path() / std::string(32, 'e')).string(); },
      "Razod publication staging identity is invalid");
  // Resolves to the parent folder ".incoming", whose name is not the download id.
  changed(
      "staging with a final ..", [&](Json& r) { r["incoming"] = (staging_ / "..").string(); },
      "Razod publication staging identity is invalid");
  changed(
      "a broken plan", [](Json& r) { r["plan"]["version"] = 1; },
      "Razod publication plan has an invalid schema");
  // The plan is built anew, so its revision id fits the changed bases and it passes validation.
  // The cycle is then found by the family walk, still ahead of any write.
  changed(
      "a family cycle",
      [&](Json& r) {
        r["plan"] = plan_for(staging_, ids_, {{child_id_, base_id_}, {base_id_, child_id_}});
      },
      "Razod publication family contains a cycle");
  // The snapshot starts at the catalog's parent, so it would also show a residency store created
  // beside the catalog.
  const auto before = base::testing::snapshot_tree(dir_.path() / "state");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { sidecar::publish_catalog_request(bytes_of(c.text)); },
                ThrowsMessage<VelloxError>(StrEq(c.message)));
  }
  EXPECT_EQ(base::testing::snapshot_tree(dir_.path() / "state"), before);

  // A trailing separator after the download identity passes the identity test.
  Json slash = request();
  slash["incoming"] = staging_.string() + "/";
  // Comes after the snapshot comparison because this request succeeds and does change the tree.
  EXPECT_NO_THROW(sidecar::publish_catalog_request(bytes_of(canonical_json(slash))));
}

// Runs the mode on ordinary files, where the end of the file ends the request as a closed pipe
// would.
TEST_F(Publication, TheModeAnswersOnlyByItsStatus) {
  const auto run = [&](const std::string& input) {
    const fs::path in = dir_.path() / "stdin", out = dir_.path() / "stdout";
    base::testing::write_file(in, input);
    // Emptied before each run, so the text read back comes from that run alone.
    base::testing::write_file(out, "");
    const base::UniqueFd source = base::open_file(in, O_RDONLY);
    const base::UniqueFd destination = base::open_file(out, O_WRONLY);
    const int status = sidecar::run_catalog_publish_mode(source.get(), destination.get());
    return std::make_pair(status, base::testing::read_file(out));
  };
  // An empty object is canonical but lacks the required keys. The refusal shows only as status 1,
  // with nothing written to the output.
  EXPECT_EQ(run("{}\n"), std::make_pair(1, std::string()));
  const auto [status, output] = run(canonical_json(request()));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(base::parse_json(output).at("format"), Json("vellox-catalog-publication-response"));
}

}  // namespace
