/*
 * Exercises restore_raw_model on a small catalog model kept in a temporary directory. The
 * fixture's model_ holds both plans and the asset bytes; a test alters it, and restore() then
 * writes the staged session from it, runs the restore and returns the failure code or "ok".
 * Results are read back through the origin store's verified_path. The origin directory lasts for
 * the whole test, so a later run meets the files an earlier one finished.
 */
#include "vellox-razod-agent/src/ai_public_source/raw/raw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/model_store/testing/catalog_model.hpp"

namespace vellox_razod_agent::ai_public_source::raw {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using model_store::testing::CatalogModel;
using origin_transfer::OriginStagingFailure;

// Names both the staged session's directory and the download in the origin store, so staging,
// restoring and reading back must share it.
const std::string DOWNLOAD(32, 'e');

// Turns only OriginStagingFailure into a code; any other exception escapes and fails the test.
std::string code_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const OriginStagingFailure& failure) {
    return std::string(origin_transfer::code(failure.error()));
  }
  return "ok";
}

// Replaces the staged bytes of the asset at `path` and keeps both plans consistent with them, as
// a peer serving such a document would have planned it.
void restage(CatalogModel& model, const std::string& path, const std::string& bytes) {
  transport::TransportPlan& plan = model.transport;
  for (transport::TransportAsset& asset : plan.assets) {
    if (asset.path != path) continue;
    // The asset's id changes below, so its bytes leave the map under the old id first.
    model.asset_bytes.erase(asset.transport_id);
    // Needs the old asset.bytes, hence before the assignment: a total of 1000 with an asset going
    // from 300 to 250 bytes becomes 950.
    plan.totals.physical_bytes = plan.totals.physical_bytes - asset.bytes + bytes.size();
    asset.bytes = bytes.size();
    asset.sha256 = base::sha256_hex(base::as_bytes(std::string_view(bytes)));
    // Takes the whole asset, so it follows the new size and digest.
    asset.transport_id = transport::transport_id(asset);
    model.asset_bytes[asset.transport_id] = bytes;
    if (asset.kind == transport::AssetKind::ArtifactManifest) {
      plan.artifacts.front().manifest_size = bytes.size();
    }
    // An object's physical size is its stored payload plus its metadata document. The metadata
    // asset is matched to its object by the id within its path.
    for (transport::TransportObject& object : plan.objects) {
      if (asset.kind == transport::AssetKind::ObjectMetadata &&
          asset.path.find(object.id) != std::string::npos) {
        object.physical_size = object.stored_size + bytes.size();
      }
    }
  }
  // The order matters: the origin plan carries the transport revision, so its own id is computed
  // after that revision is renewed.
  plan.revision_id = plan.computed_revision_id();
  model.origin.transport_revision_id = plan.revision_id;
  model.origin.origin_plan_id = model.origin.computed_origin_plan_id();
}

std::string bytes_at(const CatalogModel& model, const std::string& path) {
  for (const transport::TransportAsset& asset : model.transport.assets) {
    if (asset.path == path) return model.asset_bytes.at(asset.transport_id);
  }
  throw std::runtime_error("no asset " + path);
}

class RawRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "staging");
    fs::create_directories(dir_.path() / "origin");
    // An empty file, one that needs a second chunk of one byte, and one sharing its first chunk.
    const std::string big = model_store::testing::pattern(model_store::testing::CHUNK + 1, 7);
    model_ = model_store::testing::catalog_model(
        {{"weights.bin", big},
         {"empty.txt", ""},
         {"Config.json", "{\"a\":1}"},
         {"copy.bin", big.substr(0, model_store::testing::CHUNK)}});
  }
  void stage() {
    const fs::path session = dir_.path() / "staging" / DOWNLOAD;
    // Clears the previous session, so no document staged for an earlier model is left among the
    // new ones.
    fs::remove_all(session);
    for (const transport::TransportAsset& asset : model_.transport.assets) {
      fs::create_directories((session / asset.path).parent_path());
      base::testing::write_file(session / asset.path, model_.asset_bytes.at(asset.transport_id));
    }
  }
  // Stages afresh and reopens both stores on each call, so finished files carry over between calls
  // only through the disk. The default callback never asks to stop.
  std::string restore(const Continuation& keep_going = [] { return true; }) {
    stage();
    const staging::StagingStore staged = staging::StagingStore::open(dir_.path() / "staging");
    const auto origin = origin_transfer::OriginStagingStore::open(dir_.path() / "origin");
    return code_of([&] {
      restore_raw_model(staged, origin, DOWNLOAD, model_.transport, model_.origin, keep_going);
    });
  }
  // Answers nullopt both for a path the origin plan does not list and for a file that
  // verified_path refuses or that cannot be read.
  std::optional<std::string> restored(const std::string& path) {
    const auto origin = origin_transfer::OriginStagingStore::open(dir_.path() / "origin");
    for (const origin::OriginFile& file : model_.origin.files) {
      if (file.path != path) continue;
      try {
        return base::testing::read_file(origin.verified_path(DOWNLOAD, file));
      } catch (...) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  base::testing::TempDir dir_;
  CatalogModel model_;
};

TEST_F(RawRestoreTest, RebuildsEveryFileByteForByte) {
  ASSERT_EQ(restore(), "ok");
  for (const model_store::testing::ModelFile& file : model_.files) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(restored(file.path), file.content);
  }
  // A second run finds the files done and succeeds again.
  EXPECT_EQ(restore(), "ok");
}

TEST_F(RawRestoreTest, StagedDocumentsThatDifferFromWhatThePlansImplyAreRefusedBeforeAnyWrite) {
  const std::string manifest_path = model_.transport.assets.front().path;
  const Json manifest = base::parse_json(bytes_at(model_, manifest_path));
  const std::string object = model_.transport.objects.front().id;
  const std::string metadata_path =
      "objects/" + object.substr(0, 2) + "/" + object + "/metadata.json";
  // Changes a copy, so each case departs from the same manifest, and writes it canonically, so the
  // changed value and not the layout is what the restore has to refuse.
  const auto with_content = [&](const std::function<void(Json&)>& change) {
    Json copy = manifest;
    change(copy["content"]);
    return model_store::testing::canonical(copy);
  };
  struct Case {
    std::string name;
    std::string path;
    std::string bytes;
    std::string code;
  };
  const std::string canonical_manifest = bytes_at(model_, manifest_path);
  for (const Case& c : std::vector<Case>{
           {"pretty", manifest_path, base::write_json(manifest, {.indent = 2}) + "\n",
            "origin_staging_integrity"},
           {"no line feed", manifest_path,
            canonical_manifest.substr(0, canonical_manifest.size() - 1),
            "origin_staging_integrity"},
           {"chunk size 0", manifest_path, with_content([](Json& c) { c["chunk_size"] = 0; }),
            "origin_staging_integrity"},
           {"chunk size over", manifest_path,
            with_content([](Json& c) { c["chunk_size"] = 4194305; }), "origin_staging_integrity"},
           {"chunk size fraction", manifest_path,
            with_content([](Json& c) { c["chunk_size"] = 1.5; }), "origin_staging_integrity"},
           {"entries out of order", manifest_path, with_content([](Json& c) {
              // The set of entries stays the same; only their order differs.
              std::swap(c["entries"].as_array()[0], c["entries"].as_array()[1]);
            }),
            "origin_staging_integrity"},
           {"metadata codec", metadata_path,
            model_store::testing::canonical(Json(
                JsonObject{{"codec", Json("zstd")},
                           {"raw_size", Json(model_.transport.objects.front().stored_size)},
                           {"stored_size", Json(model_.transport.objects.front().stored_size)}})),
            "origin_staging_integrity"},
       }) {
    SCOPED_TRACE(c.name);
    // restage rewrites the plans as well as the bytes, so the intact model is put back after each
    // case.
    const CatalogModel kept = model_;
    restage(model_, c.path, c.bytes);
    EXPECT_EQ(restore(), c.code);
    // All files must be absent, even those the altered document does not concern. The cases share
    // one origin directory, so a file written by one would also show in the next.
    for (const model_store::testing::ModelFile& file : model_.files) {
      EXPECT_EQ(restored(file.path), std::nullopt) << file.path;
    }
    model_ = kept;
  }
}

TEST_F(RawRestoreTest, PlansOutsideTheLimitsOrWithAnUnusedObjectAreRefused) {
  // An object no chunk names: all files could be written, yet the artifact is not this one.
  CatalogModel unused = model_store::testing::catalog_model(
      {{"weights.bin", model_store::testing::pattern(100, 1)}, {"other.bin", "x"}});
  const CatalogModel kept = model_;
  model_ = unused;
  restage(model_, model_.transport.assets.front().path, [&] {
    Json manifest = base::parse_json(bytes_at(model_, model_.transport.assets.front().path));
    base::JsonArray& entries = manifest["content"]["entries"].as_array();
    entries.erase(entries.begin());  // "other.bin" goes, its object stays
    return model_store::testing::canonical(manifest);
  }());
  // The origin plan drops the same file as the manifest, which leaves weights.bin with ordinal 0
  // and totals of 1 file and 100 bytes. The two then agree on the files, and the unused object is
  // what remains to be refused.
  model_.origin.files.erase(model_.origin.files.begin());
  model_.origin.files.front().ordinal = 0;
  model_.origin.totals = {.files = 1, .physical_bytes = model_.origin.files.front().bytes};
  // Computed last, since the file list, ordinal and totals changed after restage had set the id.
  model_.origin.origin_plan_id = model_.origin.computed_origin_plan_id();
  EXPECT_EQ(restore(), "origin_staging_integrity");

  model_ = kept;
  transport::TransportPlan& plan = model_.transport;
  // The fault now lies in the plan itself and not in a staged document, which has a code of its
  // own: origin_staging_invalid instead of origin_staging_integrity.
  plan.artifacts.push_back(plan.artifacts.front());
  EXPECT_EQ(restore(), "origin_staging_invalid");
}

TEST_F(RawRestoreTest, AStopIsHonouredBetweenFilesAndLeavesWhatIsDone) {
  // A callback that refuses from its first call stops the run before it can report success.
  EXPECT_EQ(restore([] { return false; }), "origin_adapter_cancelled");
  int calls = 0;
  int stop_at = 0;
  // Count the checks of a whole run, then stop half way through the files.
  ASSERT_EQ(restore([&] {
              ++calls;
              return true;
            }),
            "ok");
  // The counting run finished every file; starting from an empty origin directory makes the next
  // run do the work again.
  fs::remove_all(dir_.path() / "origin");
  fs::create_directories(dir_.path() / "origin");
  // With 12 checks counted, stop_at is 9: calls 1 to 8 answer true and the ninth answers false.
  stop_at = calls - 3;
  calls = 0;
  EXPECT_EQ(restore([&] { return ++calls < stop_at; }), "origin_adapter_cancelled");
  int done = 0;
  for (const model_store::testing::ModelFile& file : model_.files) {
    // A file that is not restored yields nullopt, which never equals the content, so only complete
    // files count.
    if (restored(file.path) == file.content) ++done;
  }
  // Both bounds are strict: at least one file must survive the stop and at least one must still be
  // missing.
  EXPECT_GT(done, 0);
  EXPECT_LT(done, static_cast<int>(model_.files.size()));
  // The same directory is used again, so this run has to complete a partly restored download.
  EXPECT_EQ(restore(), "ok");
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source::raw
