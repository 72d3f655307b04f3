/*
 * Runs both restore paths against stores in a temporary directory and judges them by error code
 * and by the bytes of the files. A test edits the model's plans and asset bytes, stages them and
 * restores; the ordinary helper stages afresh on each call, while restored files stay in the
 * origin directory until a test removes it. The native fixture adds an owner, then a custody, then
 * memory bound to the model, in that order because the later ones need the owner. The stop tests
 * count the checks of a complete run and then refuse shortly before that number.
 */
#include "vellox-razod-agent/src/models/ai_public_source/raw/raw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/staging_custody.hpp"

namespace vellox_razod_agent::ai_public_source::raw {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using model_store::testing::CatalogModel;
using origin_transfer::OriginStagingFailure;

// Also the name of the session directory under both staging roots.
const std::string DOWNLOAD(32, 'e');

// Catches only the failure type that the restore promises. Any other exception leaves this helper
// and fails the test, so a stray type can't pass for a refusal.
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
    // The bytes are keyed by transport id, and that id changes with the asset, so the old entry
    // goes while the old id is still known.
    model.asset_bytes.erase(asset.transport_id);
    // Must run before asset.bytes is overwritten: a total of 1000 with an asset going from 200 to
    // 250 bytes becomes 1050.
    plan.totals.physical_bytes = plan.totals.physical_bytes - asset.bytes + bytes.size();
    asset.bytes = bytes.size();
    asset.sha256 = base::sha256_hex(base::as_bytes(std::string_view(bytes)));
    // Derived from the asset, so its size and hash have to be in place first.
    asset.transport_id = transport::transport_id(asset);
    model.asset_bytes[asset.transport_id] = bytes;
    if (asset.kind == transport::AssetKind::ArtifactManifest) {
      // The artifact repeats the size of its manifest, which has to follow the new bytes.
      plan.artifacts.front().manifest_size = bytes.size();
    }
    for (transport::TransportObject& object : plan.objects) {
      if (asset.kind == transport::AssetKind::ObjectMetadata &&
          asset.path.find(object.id) != std::string::npos) {
        // An object's physical size is its payload plus its metadata document: a payload of 100
        // bytes with 60 bytes of metadata makes 160. The object is found by its id in the asset's
        // path.
        object.physical_size = object.stored_size + bytes.size();
      }
    }
  }
  // The ids come last and in this order: the origin plan takes over the new revision id before its
  // own id is computed. With stale ids the restore would stop at plan validation instead of
  // reaching the altered document.
  plan.revision_id = plan.computed_revision_id();
  model.origin.transport_revision_id = plan.revision_id;
  model.origin.origin_plan_id = model.origin.computed_origin_plan_id();
}

// A missing path throws instead of returning empty text, so a mistake in a test's setup can't look
// like an empty document.
std::string bytes_at(const CatalogModel& model, const std::string& path) {
  for (const transport::TransportAsset& asset : model.transport.assets) {
    if (asset.path == path) return model.asset_bytes.at(asset.transport_id);
  }
  throw std::runtime_error("no asset " + path);
}

// Holds one model and two separate roots, one for transport staging and one for the restored
// files. Tests change model_ and then call restore(), which stages whatever it holds at that
// moment.
class RawRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "staging");
    fs::create_directories(dir_.path() / "origin");
    // An empty file, one that needs a second chunk of one byte, and one sharing its first chunk.
    const std::string big = model_store::testing::pattern(model_store::testing::CHUNK + 1, 7);
    // The four files name four chunks (two, none, one and one) but only three different objects,
    // because copy.bin equals the first chunk of weights.bin. They are listed out of path order,
    // so the restore has to sort them itself.
    model_ = model_store::testing::catalog_model(
        {{"weights.bin", big},
         {"empty.txt", ""},
         {"Config.json", "{\"a\":1}"},
         {"copy.bin", big.substr(0, model_store::testing::CHUNK)}});
  }
  void stage() {
    const fs::path session = dir_.path() / "staging" / DOWNLOAD;
    // Files staged for an earlier form of the model are removed, so the session holds exactly the
    // assets planned now.
    fs::remove_all(session);
    for (const transport::TransportAsset& asset : model_.transport.assets) {
      fs::create_directories((session / asset.path).parent_path());
      base::testing::write_file(session / asset.path, model_.asset_bytes.at(asset.transport_id));
    }
  }
  // Stages again and opens both stores anew on each call; only the origin directory carries
  // anything from one call to the next.
  std::string restore(const Continuation& keep_going = [] { return true; }) {
    stage();
    const staging::StagingStore staged = staging::StagingStore::open(dir_.path() / "staging");
    const auto origin = origin_transfer::OriginStagingStore::open(dir_.path() / "origin");
    return code_of([&] {
      restore_raw_model(staged, origin, DOWNLOAD, model_.transport, model_.origin, keep_going);
    });
  }
  // Gives nullopt both for a path that is not in the origin plan and for a file that the origin
  // store will not verify, so a missing and an incomplete file look the same to a test.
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
  // Alters a copy and writes it canonically, so the text passes the canonical check and the
  // refusal has to come from the changed value.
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
  // restage() plans for the altered bytes, so size and hash match in each case and the refusal
  // must come from the document's spelling or its values. 4194305 is one above the largest chunk
  // size allowed.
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
              // Config.json, 7 bytes long, now meets the chunk list of copy.bin, whose one chunk
              // has CHUNK bytes; the sizes disagree.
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
    // restage() changes both plans as well as the bytes, so the whole model is kept and put back
    // for the next case.
    const CatalogModel kept = model_;
    restage(model_, c.path, c.bytes);
    EXPECT_EQ(restore(), c.code);
    for (const model_store::testing::ModelFile& file : model_.files) {
      // Matters most for the metadata case: its manifest is correct, so a restore that wrote files
      // before reading the metadata would leave some here.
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
  // The new manifest is built from the old one before restage() replaces it; the plan still lists
  // both objects.
  restage(model_, model_.transport.assets.front().path, [&] {
    Json manifest = base::parse_json(bytes_at(model_, model_.transport.assets.front().path));
    base::JsonArray& entries = manifest["content"]["entries"].as_array();
    entries.erase(entries.begin());  // "other.bin" goes, its object stays
    return model_store::testing::canonical(manifest);
  }());
  // The origin plan loses the same file, so the entry and file counts agree and the restore gets
  // as far as counting objects: one used against two planned. The ordinal, totals and id are
  // renewed to keep the plan consistent.
  model_.origin.files.erase(model_.origin.files.begin());
  model_.origin.files.front().ordinal = 0;
  model_.origin.totals = {.files = 1, .physical_bytes = model_.origin.files.front().bytes};
  model_.origin.origin_plan_id = model_.origin.computed_origin_plan_id();
  EXPECT_EQ(restore(), "origin_staging_integrity");

  model_ = kept;
  transport::TransportPlan& plan = model_.transport;
  // A second artifact is a fault of the plan, so the code is the one for invalid plans and not for
  // integrity.
  plan.artifacts.push_back(plan.artifacts.front());
  EXPECT_EQ(restore(), "origin_staging_invalid");
}

TEST_F(RawRestoreTest, AStopIsHonouredBetweenFilesAndLeavesWhatIsDone) {
  // The very first check already refuses, before any document is read.
  EXPECT_EQ(restore([] { return false; }), "origin_adapter_cancelled");
  int calls = 0;
  int stop_at = 0;
  // Count the checks of a whole run, then stop half way through the files.
  ASSERT_EQ(restore([&] {
              ++calls;
              return true;
            }),
            "ok");
  // Empties the origin root, so that files from the counting run are not taken for work of the
  // stopped run.
  fs::remove_all(dir_.path() / "origin");
  fs::create_directories(dir_.path() / "origin");
  // The continuation first says no on call number stop_at. If the whole run asked 60 times,
  // stop_at is 57 and calls 1 to 56 pass, which lands late enough for some files to be finished.
  stop_at = calls - 3;
  calls = 0;
  EXPECT_EQ(restore([&] { return ++calls < stop_at; }), "origin_adapter_cancelled");
  int done = 0;
  for (const model_store::testing::ModelFile& file : model_.files) {
    if (restored(file.path) == file.content) ++done;
  }
  // Together these two show that the stop fell between the first and the last file.
  EXPECT_GT(done, 0);
  EXPECT_LT(done, static_cast<int>(model_.files.size()));
  // The rerun goes over the partly filled origin directory and completes it.
  EXPECT_EQ(restore(), "ok");
}

// The custody-bound restore: both stores on one root held under a custody that the test can
// withdraw, and public-transport memory of the same owner bound to this transfer.
class NativeRawRestoreTest : public RawRestoreTest {
 protected:
  using Custody = origin_transfer::testing::SwitchableStagingCustody;

  // The base fixture goes first, because the custody needs the origin directory and the memory
  // needs the model's plans.
  void SetUp() override {
    RawRestoreTest::SetUp();
    fs::create_directories(dir_.path() / "owner");
    fs::create_directories(dir_.path() / "elsewhere");
    common_compute_resources::ActivationFailure failure;
    // The owner has to exist before the custody and the memory, as both are made for it. Its state
    // lives in a directory apart from the staging roots.
    owned_ = common_compute_resources::activate_common_state(
        dir_.path() / "owner", common_compute_resources::testing::fixed_seams(), nullptr,
        std::nullopt, failure);
    ASSERT_TRUE(owned_);
    custody_ = custody();
    memory_ = origin_transfer::testing::public_memory(owned_->owner, command_, model_.transport,
                                                      model_.origin);
  }
  // Canonical, so that a link inside the temporary path can't make two spellings of the same root
  // differ. The directory must exist when this is called.
  fs::path root() const { return fs::canonical(dir_.path() / "origin"); }
  fs::path elsewhere() const { return fs::canonical(dir_.path() / "elsewhere"); }
  // Makes a new object on each call. Two results share the owner and the roots but not their
  // identity, which one of the refusal cases depends on.
  std::shared_ptr<Custody> custody() {
    return std::make_shared<Custody>(owned_->owner, std::vector<fs::path>{root(), elsewhere()});
  }
  std::shared_ptr<const origin_transfer::NativeOriginStaging> binding(
      const std::shared_ptr<Custody>& custody, const fs::path& at) {
    return origin_transfer::NativeOriginStaging::create(custody, at);
  }
  // The transport assets staged under the shared root.
  void stage_native() {
    // Written straight to the shared root without clearing it first. The restored files go to
    // "origin" inside the same session directory, so a test can remove those and keep the staged
    // assets.
    for (const transport::TransportAsset& asset : model_.transport.assets) {
      const fs::path path = root() / DOWNLOAD / asset.path;
      fs::create_directories(path.parent_path());
      base::testing::write_file(path, model_.asset_bytes.at(asset.transport_id));
    }
  }
  std::string restore_native(const staging::StagingStore& staged,
                             const origin_transfer::OriginStagingStore& origin,
                             const staging::PublicTransportMemory& memory,
                             const std::atomic<bool>& cancelled) {
    return code_of([&] {
      restore_native_public_model(staged, origin, DOWNLOAD, command_, model_.transport,
                                  model_.origin, memory, cancelled);
    });
  }
  origin_transfer::OriginStagingStore origin_store() {
    return origin_transfer::OriginStagingStore::open_native(binding(custody_, root()));
  }
  // Without an argument the fixture's own custody is used. The binding object is new each time and
  // differs from the origin store's; the restore compares the custody behind the bindings, not the
  // bindings.
  staging::StagingStore staged_store(std::shared_ptr<Custody> custody = nullptr) {
    return staging::StagingStore::open_native(root(), binding(custody ? custody : custody_, root()),
                                              memory_.memory);
  }

  std::optional<common_compute_resources::ActivatedCommonState> owned_;
  // Part of what memory_ is bound to, so the restore must be called with this same command.
  state::PullCommand command_ = state::PullCommand::huggingface(
      "acme/model-a", "main", state::Mode::Auto, state::Target::Model);
  std::shared_ptr<Custody> custody_;
  origin_transfer::testing::PublicMemory memory_;
  // Stays false in all tests; the one that needs a set flag has its own.
  std::atomic<bool> clear_{false};
};

TEST_F(NativeRawRestoreTest, RebuildsTheSameBytesAsTheOrdinaryRestore) {
  ASSERT_EQ(restore(), "ok");  // the ordinary restore, into its own stores
  std::map<std::string, std::optional<std::string>> ordinary;
  for (const model_store::testing::ModelFile& file : model_.files) {
    ordinary[file.path] = restored(file.path);
  }
  // Removes the ordinary result, so the native restore can't find finished files and has to write
  // them itself.
  fs::remove_all(dir_.path() / "origin");
  fs::create_directories(dir_.path() / "origin");
  stage_native();
  // Opened after the directory was made anew: a store bound to the earlier directory would fail
  // its verification, as the replaced-root case below shows.
  const origin_transfer::OriginStagingStore origin = origin_store();
  ASSERT_EQ(restore_native(staged_store(), origin, *memory_.memory, clear_), "ok");
  for (const model_store::testing::ModelFile& file : model_.files) {
    SCOPED_TRACE(file.path);
    for (const origin::OriginFile& planned : model_.origin.files) {
      if (planned.path != file.path) continue;
      const std::string bytes = base::testing::read_file(origin.verified_path(DOWNLOAD, planned));
      EXPECT_EQ(bytes, file.content);
      EXPECT_EQ(std::optional<std::string>(bytes), ordinary.at(file.path));
    }
  }
  // Staged data under native custody stays: the store refuses to discard it.
  EXPECT_EQ(code_of([&] { origin.discard_session(DOWNLOAD); }), "origin_staging_unsafe_path");
  EXPECT_TRUE(fs::exists(root() / DOWNLOAD / "origin"));
}

TEST_F(NativeRawRestoreTest, EveryBindingFailureIsAnUnsafePathBeforeAnythingIsRead) {
  // Nothing is staged: a restore that got past its checks would fail on the first document
  // ("origin_staging_integrity") instead.
  common_compute_resources::ActivationFailure failure;
  // A second, complete owner, so that the last case differs from a valid call only in whose memory
  // it uses.
  fs::create_directories(dir_.path() / "stranger");
  std::optional<common_compute_resources::ActivatedCommonState> stranger =
      common_compute_resources::activate_common_state(
          dir_.path() / "stranger", common_compute_resources::testing::fixed_seams(), nullptr,
          std::nullopt, failure);
  ASSERT_TRUE(stranger);
  struct Case {
    std::string name;
    std::function<std::string()> run;
  };
  const auto with = [&](const staging::StagingStore& staged,
                        const origin_transfer::OriginStagingStore& origin,
                        const staging::PublicTransportMemory& memory) {
    return restore_native(staged, origin, memory, clear_);
  };
  // Each case opens its stores when it runs and undoes its changes before returning, because all
  // of them share the fixture's custody, memory and directories.
  const std::vector<Case> cases = {
      {"memory of another command",
       [&] {
         const auto other = origin_transfer::testing::public_memory(
             owned_->owner,
             state::PullCommand::huggingface("acme/model-b", "main", state::Mode::Auto,
                                             state::Target::Model),
             model_.transport, model_.origin);
         return with(staged_store(), origin_store(), *other.memory);
       }},
      {"memory withdrawn",
       [&] {
         // Switched back on afterwards, or the later cases would be refused for this reason
         // instead of their own.
         memory_.slot->store(false);
         const std::string code = with(staged_store(), origin_store(), *memory_.memory);
         memory_.slot->store(true);
         return code;
       }},
      {"transport store without a native binding",
       [&] { return with(staging::StagingStore::open(root()), origin_store(), *memory_.memory); }},
      {"origin store without custody",
       [&] {
         return with(staged_store(), origin_transfer::OriginStagingStore::open(root()),
                     *memory_.memory);
       }},
      {"another custody object of the same owner",
       [&] { return with(staged_store(custody()), origin_store(), *memory_.memory); }},
      {"binding on another root",
       [&] {
         // Store and binding agree with each other, and the custody covers this root too. What is
         // wrong is that the origin store lies on a different root.
         return with(staging::StagingStore::open_native(elsewhere(), binding(custody_, elsewhere()),
                                                        memory_.memory),
                     origin_store(), *memory_.memory);
       }},
      {"transport root other than its binding's",
       [&] {
         // The reverse: the binding names the origin store's root, so the root comparison passes,
         // and the mismatch with the store's own root is left for its native verification.
         return with(staging::StagingStore::open_native(elsewhere(), binding(custody_, root()),
                                                        memory_.memory),
                     origin_store(), *memory_.memory);
       }},
      {"origin root replaced after it was bound",
       [&] {
         const origin_transfer::OriginStagingStore origin = origin_store();
         const staging::StagingStore staged = staged_store();
         // The path exists again after this, but as a different directory from the one the stores
         // were bound to, so comparing paths alone would not notice.
         fs::rename(dir_.path() / "origin", dir_.path() / "moved");
         fs::create_directories(dir_.path() / "origin");
         const std::string code = with(staged, origin, *memory_.memory);
         fs::remove_all(dir_.path() / "origin");
         fs::rename(dir_.path() / "moved", dir_.path() / "origin");
         return code;
       }},
      {"public work withdrawn",
       [&] {
         const origin_transfer::OriginStagingStore origin = origin_store();
         const staging::StagingStore staged = staged_store();
         // Switched off only after both stores are open, so the refusal comes from the restore's
         // own question and not from opening them.
         custody_->public_work = false;
         const std::string code = with(staged, origin, *memory_.memory);
         custody_->public_work = true;
         return code;
       }},
      {"custody closed",
       [&] {
         const origin_transfer::OriginStagingStore origin = origin_store();
         const staging::StagingStore staged = staged_store();
         custody_->gate = false;
         const std::string code = with(staged, origin, *memory_.memory);
         custody_->gate = true;
         return code;
       }},
      {"memory of another owner",
       [&] {
         // Command and plans are the right ones here; only the owner differs.
         const auto other = origin_transfer::testing::public_memory(
             stranger->owner, command_, model_.transport, model_.origin);
         return with(staged_store(), origin_store(), *other.memory);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), "origin_staging_unsafe_path");
    // Also shows that the refused call created no session directory under the root.
    EXPECT_FALSE(fs::exists(root() / DOWNLOAD));
  }
  // The same stores with everything in place get as far as the missing manifest.
  EXPECT_EQ(with(staged_store(), origin_store(), *memory_.memory), "origin_staging_integrity");
}

TEST_F(NativeRawRestoreTest, StopsOnceTheFlagIsSetOrThePermissionGoes) {
  stage_native();
  const origin_transfer::OriginStagingStore origin = origin_store();
  // Set before the call, so the binding is accepted and the first check inside the restore stops
  // it. That gives the cancelled code, not the unsafe path.
  const std::atomic<bool> set{true};
  EXPECT_EQ(restore_native(staged_store(), origin, *memory_.memory, set),
            "origin_adapter_cancelled");
  // The custody's gate closes part way: the restore stops at its next check and keeps what is
  // done. First count the checks of a whole run, then close the gate near its end.
  int asked = 0;
  // High enough that the counting run never reaches it.
  int stop_at = std::numeric_limits<int>::max();
  // Passes each question on to the fixture's custody but counts the revalidations and refuses them
  // from number stop_at on. It points at the test's local counters, so the limit can change
  // between runs without new stores.
  struct Countdown final : origin_transfer::OriginStagingCustody {
    std::shared_ptr<Custody> inner;
    int* asked;
    int* stop_at;
    bool revalidate_origin_staging() const override {
      return ++*asked < *stop_at && inner->revalidate_origin_staging();
    }
    bool permits_origin_staging(const fs::path& root) const override {
      return inner->permits_origin_staging(root);
    }
    bool origin_staging_public_work(
        const origin_transfer::PublicTransportMemory& m) const override {
      return inner->origin_staging_public_work(m);
    }
    bool owns_public_memory(const origin_transfer::PublicTransportMemory& m) const override {
      return inner->owns_public_memory(m);
    }
    bool same_binding(const OriginStagingCustody& other) const override {
      return inner->same_binding(other);
    }
  };
  auto countdown = std::make_shared<Countdown>();
  countdown->inner = custody_;
  countdown->asked = &asked;
  countdown->stop_at = &stop_at;
  // One binding serves both stores, so they share the same countdown object and pass the identity
  // check on the custody.
  const auto shared = origin_transfer::NativeOriginStaging::create(countdown, root());
  const origin_transfer::OriginStagingStore counted =
      origin_transfer::OriginStagingStore::open_native(shared);
  const staging::StagingStore staged =
      staging::StagingStore::open_native(root(), shared, memory_.memory);
  ASSERT_EQ(restore_native(staged, counted, *memory_.memory, clear_), "ok");
  // Removes only the restored files; the staged assets next to them are needed by the next run.
  fs::remove_all(root() / DOWNLOAD / "origin");
  // With 40 revalidations in the full run the limit is 37, so the 37th is refused. The counter
  // starts again at zero because the second run repeats the binding checks too.
  stop_at = asked - 3;
  asked = 0;
  EXPECT_EQ(restore_native(staged, counted, *memory_.memory, clear_), "origin_adapter_cancelled");
  int done = 0;
  for (const origin::OriginFile& file : model_.origin.files) {
    try {
      // Asked through `origin`, whose custody has no countdown, so the closed gate can't hide
      // files that were finished. A file not done throws and is simply not counted.
      origin.verified_path(DOWNLOAD, file);
      ++done;
    } catch (const OriginStagingFailure&) {
    }
  }
  EXPECT_GT(done, 0);
  EXPECT_LT(done, static_cast<int>(model_.origin.files.size()));
  // With the permission back the same restore finishes.
  EXPECT_EQ(restore_native(staged_store(), origin, *memory_.memory, clear_), "ok");
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source::raw
