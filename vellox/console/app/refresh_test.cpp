/*
 * Exercises the console's refresh path against real folders: the signature of the catalog's record
 * files, the index rebuild it triggers, the download residency receipts applied after it, and the
 * scan that queues protection jobs for network models. The refresh tests put a marker in the sync
 * result, call refresh_catalog_index and look whether the marker survived. The receipt tests
 * publish receipts that name families and artifacts, refresh, and then read which receipts are
 * still pending and what residency the family wishes. The network tests write model folders under
 * the state folder and compare the jobs that the start-up scan and later scans return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"
#include "vellox/testing/network_models.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::AppHarnessOptions;

// A sync result no real rebuild gives: it stays in the state record until a refresh rebuilds.
const indexer::CatalogIndexResult MARKER{.status = "marker", .families = -1};

// Answers whether a rebuild has replaced the marker since the last call, then puts the marker
// back, so that the next call covers just the refreshes in between. The marker must be in place
// before the refresh under test, otherwise the result left by start-up counts as a rebuild.
bool rebuilt(AppHarness& harness) {
  const bool changed = harness.state().sync_result() != MARKER;
  harness.state().set_sync_result(MARKER);
  return changed;
}

// Returns the new artifact's id, which also names its record, manifests/<id>.json. This changes
// the catalog folder alone: the index learns of the model at the next refresh.
std::string add_model(AppHarness& harness, const std::string& name, unsigned seed,
                      const std::optional<std::string>& base = std::nullopt) {
  return vellox::testing::lifecycle::add_model(harness.catalog(), harness.scratch(), name, seed,
                                               base, true);
}

// The id of the family whose root artifact is `artifact_id`, from the index.
std::string family_of(AppHarness& harness, const std::string& artifact_id) {
  // Reads the index and not the catalog, so the artifact must have been added and refreshed
  // before.
  for (const base::Json& family : harness.context().repository->families()) {
    if (family.at("root_artifact_id").as_string() == artifact_id) {
      return family.at("id").as_string();
    }
  }
  // A non-fatal failure: the test runs on with an empty id, and later expectations may fail
  // because of it.
  ADD_FAILURE() << "no family for " << artifact_id;
  return "";
}

// Moves a file's modification time without changing its content or size.
void touch(const fs::path& path, int seconds) {
  // The step is relative to the file's present time, so the time surely differs afterwards,
  // however coarse the file system's clock is.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST(CatalogSignature, ListsRegularRecordFilesByName) {
  AppHarness harness({.start = false});
  const fs::path manifests = harness.catalog() / "manifests";
  // Removed so that the first check meets a missing records folder and not an empty one; the empty
  // folder has its own check below.
  fs::remove_all(manifests);
  EXPECT_TRUE(catalog_signature(harness.catalog()).empty());  // no records folder
  EXPECT_TRUE(catalog_signature(harness.scratch() / "none").empty());
  fs::create_directories(manifests);
  EXPECT_TRUE(catalog_signature(harness.catalog()).empty());

  // The three contents are 2, 1 and 3 bytes long, and the files are not written in name order, so
  // neither creation order nor size order passes for name order. The names b.json and B.json need
  // a file system that tells case apart.
  base::testing::write_file(manifests / "b.json", "bb");
  base::testing::write_file(manifests / "a.json", "a");
  base::testing::write_file(manifests / "B.json", "BBB");
  // Neither links, folders nor other names count.
  base::testing::write_file(harness.scratch() / "target.json", "t");
  // The target is a regular file with a record's name, so this entry can be left out only because
  // it is a link; the next one has no target at all.
  fs::create_symlink(harness.scratch() / "target.json", manifests / "link.json");
  fs::create_symlink(harness.scratch() / "missing.json", manifests / "dangling.json");
  // A folder whose name alone would pass for a record.
  fs::create_directories(manifests / "folder.json");
  base::testing::write_file(manifests / "notes.txt", "x");
  // The name contains .json but does not end in it.
  base::testing::write_file(manifests / "a.json.tmp", "x");

  const CatalogSignature signature = catalog_signature(harness.catalog());
  // Fatal, because the lines below index the first three entries.
  ASSERT_EQ(signature.size(), 3u);
  // Capital B is 66 and small a is 97, so B.json comes before a.json; an order that ignores case
  // would put a.json first.
  EXPECT_EQ(std::get<0>(signature[0]), "B.json");  // code-point order
  EXPECT_EQ(std::get<0>(signature[1]), "a.json");
  EXPECT_EQ(std::get<0>(signature[2]), "b.json");
  // The second element is the size in bytes: "bb" gives 2.
  EXPECT_EQ(std::get<1>(signature[2]), 2u);
  // The third element is the modification time in nanoseconds of the system clock. The file clock
  // may count from another epoch, hence the conversion by to_sys before the two are compared.
  EXPECT_EQ(std::get<2>(signature[2]),
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(fs::last_write_time(manifests / "b.json"))
                    .time_since_epoch())
                .count());

  // A records folder that is a link or a file gives the empty signature, not an error.
  fs::rename(manifests, harness.scratch() / "records");
  // The real folder with its valid records now lies behind the link, so an empty signature can
  // come only from refusing the link.
  fs::create_directory_symlink(harness.scratch() / "records", manifests);
  EXPECT_TRUE(catalog_signature(harness.catalog()).empty());
  // Removes the link itself and leaves the folder it points to, which frees the name for a plain
  // file.
  fs::remove(manifests);
  base::testing::write_file(manifests, "x");
  EXPECT_TRUE(catalog_signature(harness.catalog()).empty());
}

// Each step refreshes twice: the first refresh must rebuild, and the second must not, which shows
// that the rebuild also stored the signature it indexed.
TEST(RefreshCatalogIndex, RebuildsOnceForEachChangeOfTheRecords) {
  AppHarness harness;
  AppContext& context = harness.context();
  // The harness starts on an empty catalog, so start-up has already indexed zero artifacts and
  // stored that signature.
  EXPECT_EQ(harness.state().sync_result().artifacts, 0);
  harness.state().set_sync_result(MARKER);
  refresh_catalog_index(context);
  EXPECT_FALSE(rebuilt(harness));  // nothing changed since start-up

  const std::string first = add_model(harness, "first", 1);
  refresh_catalog_index(context);
  // The real result must be checked before rebuilt() is called, because that call overwrites it
  // with the marker.
  EXPECT_TRUE(harness.state().sync_result() != MARKER);
  EXPECT_EQ(harness.state().sync_result().artifacts, 1);
  EXPECT_EQ(harness.state().sync_result().status, "metadata_validated");
  EXPECT_TRUE(rebuilt(harness));
  refresh_catalog_index(context);
  EXPECT_FALSE(rebuilt(harness));

  const fs::path record = harness.catalog() / "manifests" / (first + ".json");
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  // The changes build on one another in one catalog: the first model's record gets a new time, a
  // second model joins it, then the first record goes. The first case changes neither name nor
  // size, so the time alone has to trigger the rebuild.
  for (const Change& change : std::vector<Change>{
           {"a newer modification time", [&] { touch(record, 5); }},
           {"another record", [&] { add_model(harness, "second", 2); }},
           {"a record removed",
            [&] { fs::remove(harness.catalog() / "manifests" / (first + ".json")); }},
       }) {
    SCOPED_TRACE(change.name);
    change.make();
    refresh_catalog_index(context);
    EXPECT_TRUE(rebuilt(harness));
    refresh_catalog_index(context);
    EXPECT_FALSE(rebuilt(harness));
  }
  // Files other than records leave the index alone.
  base::testing::write_file(harness.catalog() / "manifests" / "notes.txt", "x");
  // A file elsewhere in the catalog folder is no part of the signature, which covers the manifests
  // folder.
  base::testing::write_file(harness.catalog() / "refs" / "unrelated", "x");
  refresh_catalog_index(context);
  EXPECT_FALSE(rebuilt(harness));
}

// Four refreshes race for the same single change. Whichever of them rebuilds, the stored signature
// and the sync result must agree with the catalog at the end.
TEST(RefreshCatalogIndex, ConcurrentRefreshesEndOnTheCatalogsSignature) {
  AppHarness harness;
  add_model(harness, "model", 3);
  harness.state().set_sync_result(MARKER);
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the checks after
    // it run once the four refreshes have ended.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] { refresh_catalog_index(harness.context()); });
    }
  }
  // After them all, the indexed signature is the catalog's and one more refresh does nothing.
  EXPECT_EQ(harness.context().indexed_catalog_signature, catalog_signature(harness.catalog()));
  // One artifact instead of the marker's values shows that at least one of the threads did
  // rebuild.
  EXPECT_EQ(harness.state().sync_result().artifacts, 1);
  harness.state().set_sync_result(MARKER);
  refresh_catalog_index(harness.context());
  EXPECT_FALSE(rebuilt(harness));
}

TEST(RefreshCatalogIndex, AFailedRebuildKeepsTheOldStateAndIsTriedAgain) {
  AppHarness harness;
  const std::string artifact = add_model(harness, "model", 4);
  // This is still the signature from start-up, taken without the model that was just added, so the
  // next refresh has to see a difference.
  const CatalogSignature before = harness.context().indexed_catalog_signature;
  harness.state().set_sync_result(MARKER);
  // A read-only database file makes the rebuild's write session fail.
  const fs::path database = harness.state().database.path();
  // Root ignores permission bits: make the database unwritable by replacing it with a folder.
  fs::rename(database, harness.scratch() / "console.db");
  // The folder takes the database file's path, so opening it as a database fails.
  fs::create_directories(database);
  EXPECT_ANY_THROW(refresh_catalog_index(harness.context()));
  EXPECT_EQ(harness.state().sync_result(), MARKER);
  // The old signature has to stay: if a failed rebuild stored the new one, the next refresh would
  // see no difference and the model would stay out of the index.
  EXPECT_EQ(harness.context().indexed_catalog_signature, before);
  fs::remove_all(database);
  // With the original database back, the same unchanged catalog is indexed by a plain retry.
  fs::rename(harness.scratch() / "console.db", database);
  refresh_catalog_index(harness.context());
  EXPECT_EQ(harness.state().sync_result().artifacts, 1);
  EXPECT_TRUE(harness.context().repository->artifact(artifact).has_value());
}

// Gives the receipt tests a started console with short ways to publish a receipt, list the pending
// ones and read a family's wish.
class DownloadResidency : public ::testing::Test {
 protected:
  // The wish is remembered under the download id first, and publishing then adds the families and
  // artifacts it applies to. The ASSERT leaves just this helper when it fails, so the test itself
  // goes on.
  void publish(const std::string& download_id, const std::vector<std::string>& families,
               const std::vector<std::string>& artifacts, const std::string& desired = "k2k") {
    model_residency::ModelDownloadResidencyStore& store = *harness.context().download_residency;
    store.remember(download_id, desired);
    ASSERT_TRUE(store.publish(download_id, families, artifacts));
  }
  // The ids come in the order the store gives its receipts, and the tests compare them in that
  // order.
  std::vector<std::string> pending() {
    std::vector<std::string> ids;
    for (const base::Json& receipt : harness.context().download_residency->receipts()) {
      ids.push_back(receipt.at("download_id").as_string());
    }
    return ids;
  }
  // The wish the residency holds for the family, which reads "device" in these tests until a
  // receipt changes it.
  std::string desired(const std::string& family) {
    return harness.context().residency->desired(family);
  }

  AppHarness harness;
};

TEST_F(DownloadResidency, AppliesReceiptsOnceEverythingTheyNameIsIndexed) {
  const std::string first = add_model(harness, "first", 5);
  refresh_catalog_index(harness.context());
  const std::string family = family_of(harness, first);
  // Sorted before and after every real id: the receipts keep their lists sorted.
  const std::string absent_family = std::string(64, '0');
  const std::string later_artifact = std::string(64, 'f');

  const std::string applied(32, '1');
  const std::string missing_family(32, '2');
  const std::string missing_artifact(32, '3');
  // Of the three receipts, just this one names nothing but indexed ids; the next lacks a family
  // and the last an artifact, so the two conditions are tested apart.
  publish(applied, {family}, {first});
  publish(missing_family, {absent_family, family}, {first});
  // It wishes "device" while the others wish "k2k", so applying it by mistake would show in the
  // family's final wish.
  publish(missing_artifact, {family}, {first, later_artifact}, "device");

  // A refresh that rebuilds nothing still applies what is ready.
  harness.state().set_sync_result(MARKER);
  // The catalog was indexed above and has not changed, so this refresh has receipts to handle but
  // nothing to rebuild.
  refresh_catalog_index(harness.context());
  EXPECT_FALSE(rebuilt(harness));
  EXPECT_EQ(pending(), (std::vector<std::string>{missing_family, missing_artifact}));
  EXPECT_EQ(desired(family), "k2k");
  EXPECT_TRUE(fs::exists(harness.context().download_residency->document_path("applied", applied)));
  // Skipped receipts stay published and change no wish; they are looked at again later.
  refresh_catalog_index(harness.context());
  EXPECT_EQ(pending(), (std::vector<std::string>{missing_family, missing_artifact}));
  EXPECT_EQ(desired(family), "k2k");
}

TEST_F(DownloadResidency, AppliesAReceiptAfterTheRebuildThatIndexesItsArtifact) {
  const std::string base_artifact = add_model(harness, "base", 6);
  refresh_catalog_index(harness.context());
  const std::string family = family_of(harness, base_artifact);
  // The id the next artifact will have: add it to a copy of the catalog first.
  AppHarness other({.start = false});
  // The same names, seeds and base give the same ids in a second catalog, which reveals the
  // child's id before this harness has the child. The ASSERT below checks that on the base model
  // first.
  const std::string other_base =
      vellox::testing::lifecycle::add_model(other.catalog(), other.scratch(), "base", 6, {}, true);
  ASSERT_EQ(other_base, base_artifact);
  const std::string child = vellox::testing::lifecycle::add_model(other.catalog(), other.scratch(),
                                                                  "child", 7, base_artifact, true);

  const std::string download(32, 'a');
  std::vector<std::string> artifacts = {base_artifact, child};
  // Which of the two ids sorts first is not known here, and receipts keep their lists sorted.
  std::sort(artifacts.begin(), artifacts.end());
  publish(download, {family}, artifacts, "k2k");
  // The child exists only in the other catalog, so the receipt has to wait and the wish stays
  // "device".
  refresh_catalog_index(harness.context());
  EXPECT_EQ(pending(), std::vector<std::string>{download});
  EXPECT_EQ(desired(family), "device");

  ASSERT_EQ(add_model(harness, "child", 7, base_artifact), child);
  // One call does both: it sees the new record, rebuilds the index and then finds the child there,
  // so the receipt needs no second refresh.
  refresh_catalog_index(harness.context());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(desired(family), "k2k");
}

TEST_F(DownloadResidency, AFailedRebuildAppliesNothing) {
  const std::string artifact = add_model(harness, "model", 8);
  refresh_catalog_index(harness.context());
  const std::string family = family_of(harness, artifact);
  // The receipt names indexed ids only, so it would be applied at once if the refresh got as far
  // as the receipts.
  publish(std::string(32, 'b'), {family}, {artifact});
  // Without a changed record the refresh would skip the rebuild, and the broken database would not
  // be met there.
  touch(harness.catalog() / "manifests" / (artifact + ".json"), 5);
  const fs::path database = harness.state().database.path();
  fs::rename(database, harness.scratch() / "console.db");
  fs::create_directories(database);
  EXPECT_ANY_THROW(refresh_catalog_index(harness.context()));
  // The receipt survives the failure and is applied by the refresh that succeeds below.
  EXPECT_EQ(pending().size(), 1u);
  fs::remove_all(database);
  fs::rename(harness.scratch() / "console.db", database);
  refresh_catalog_index(harness.context());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(desired(family), "k2k");
}

TEST_F(DownloadResidency, AnErrorEndsThePassAndKeepsWhatWasApplied) {
  const std::string artifact = add_model(harness, "model", 9);
  refresh_catalog_index(harness.context());
  const std::string family = family_of(harness, artifact);
  const std::string first(32, '1');
  const std::string second(32, '2');
  publish(first, {family}, {artifact});
  publish(second, {family}, {artifact});
  // An applied copy that differs from the second receipt makes its mark_applied fail.
  const fs::path applied = harness.context().download_residency->document_path("applied", second);
  fs::create_directories(applied.parent_path());
  base::testing::write_file(applied, "{}");
  // The records have not changed since the last refresh, so the error comes from the receipts and
  // not from a rebuild.
  EXPECT_ANY_THROW(refresh_catalog_index(harness.context()));
  // The first receipt stays applied although the pass broke off at the second. Both wish "k2k", so
  // it is this list and not the wish that tells which one went through.
  EXPECT_EQ(pending(), std::vector<std::string>{second});
  EXPECT_EQ(desired(family), "k2k");
}

// ---- Network model protection ----------------------------------------------------------------

fs::path model_root(const AppHarness& harness) {
  // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
  // does not exist yet.
  return fs::weakly_canonical(harness.state_folder()) / "razod" / "agent-state.models";
}

// The default content is 7 bytes long; write_receipt's logical_bytes and the total_bytes check
// further down rely on that length.
void write_model(const AppHarness& harness, int seed, const std::string& content = "weights") {
  vellox::testing::write_network_model(model_root(harness), vellox::testing::network_plan_id(seed),
                                       {{.path = "model.gguf", .content = content}});
}

// Puts the receipt inside the model's own plan folder, where the scan reads its state. A receipt
// with state "retained" takes the model off the list of candidates.
void write_receipt(const AppHarness& harness, int seed, const std::string& state) {
  const std::string plan = vellox::testing::network_plan_id(seed);
  base::Json receipt = base::JsonObject{{"format", "vellox-network-model-protection"},
                                        {"version", 1},
                                        {"origin_plan_id", plan},
                                        {"logical_bytes", 7},
                                        {"state", state}};
  base::testing::write_file(model_root(harness) / plan / "vellox-archive.json",
                            vellox::format::canonical_json(receipt));
}

// Keeps the order of the jobs, so comparing two of these lists also compares their order.
std::vector<std::string> job_ids(const base::Json& jobs) {
  std::vector<std::string> ids;
  for (const base::Json& job : jobs.as_array()) ids.push_back(job.at("id").as_string());
  return ids;
}

std::vector<std::string> artifact_ids(const base::Json& jobs) {
  std::vector<std::string> ids;
  for (const base::Json& job : jobs.as_array()) ids.push_back(job.at("artifact_id").as_string());
  return ids;
}

TEST(NetworkModelProtection, QueuesOneJobPerUnprotectedModel) {
  AppHarness harness({.start = false});
  // The models are written before the harness starts, so it is the start-up scan that has to find
  // them.
  write_model(harness, 1, "seven b");
  write_model(harness, 2, "twelve bytes");
  write_model(harness, 3);
  write_receipt(harness, 3, "retained");  // done: no job
  harness.start();

  const base::Json jobs = harness.state().network_model_protection_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  std::vector<std::string> expected = {"network-model:" + vellox::testing::network_plan_id(1),
                                       "network-model:" + vellox::testing::network_plan_id(2)};
  std::vector<std::string> got = artifact_ids(jobs);
  // Both lists are sorted because the order in which the scan meets the models is not what is
  // tested.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  for (const base::Json& job : jobs.as_array()) {
    EXPECT_EQ(job.at("operation").as_string(), "network_model_protect");
    EXPECT_EQ(job.at("status").as_string(), "queued");
  }
  // Asks the job repository itself, where a duplicate job would show even if the scan did not
  // return it.
  const std::vector<base::Json> listed =
      harness.state().jobs->list(jobs::ListOptions{.limit = 200, .artifact_id = std::nullopt});
  EXPECT_EQ(listed.size(), 2u);

  // A second scan, and a restart, give the same jobs back and queue none.
  EXPECT_EQ(job_ids(reconcile_network_model_archives(harness.context())), job_ids(jobs));
  // The restart runs on the same state folder, so the jobs have to come back from storage under
  // their old ids.
  harness.stop();
  harness.start();
  EXPECT_EQ(job_ids(harness.state().network_model_protection_jobs()), job_ids(jobs));
  EXPECT_EQ(harness.state()
                .jobs->list(jobs::ListOptions{.limit = 200, .artifact_id = std::nullopt})
                .size(),
            2u);
}

TEST(NetworkModelProtection, SkipsRefusedCandidatesAndKeepsFinishedJobs) {
  AppHarness harness({.start = false});
  // Started before the models exist, so that start-up queues nothing and the test can take model
  // 1's key first.
  harness.start();
  write_model(harness, 1);
  write_model(harness, 2);
  const std::string plan1 = vellox::testing::network_plan_id(1);
  const std::string plan2 = vellox::testing::network_plan_id(2);
  // The key of model 1 is already taken by a job with other parameters.
  harness.state().jobs->enqueue({.operation = "network_model_protect",
                                 .artifact_id = "network-model:" + plan1,
                                 .idempotency_key = "network-model-protect:" + plan1,
                                 .parameters = base::JsonObject{{"origin_plan_id", "other"}}});
  base::Json jobs = reconcile_network_model_archives(harness.context());
  // The conflict costs model 1 its job but does not end the scan: model 2 is still queued.
  EXPECT_EQ(artifact_ids(jobs), std::vector<std::string>{"network-model:" + plan2});
  EXPECT_EQ(jobs.at(0).at("total_bytes").to_int64(), 7);

  // A failed protection job with no receipt written is returned again, not queued anew.
  const std::string job_id = jobs.at(0).at("id").as_string();
  // Two jobs are queued, the one with other parameters and model 2's. Claiming until none is left
  // makes sure that job_id has been claimed before it is failed, whichever came first.
  ASSERT_TRUE(harness.state().jobs->claim_next().has_value());
  std::optional<base::Json> claimed;
  while ((claimed = harness.state().jobs->claim_next()).has_value()) {
  }
  harness.state().jobs->fail(job_id);
  // Model 1 now counts as done, so model 2's failed job is the one entry the next scan can return.
  write_receipt(harness, 1, "retained");
  jobs = reconcile_network_model_archives(harness.context());
  ASSERT_EQ(jobs.size(), 1u);
  // The same id shows that the scan found the existing job by its key; a new job would carry
  // another id and be queued.
  EXPECT_EQ(jobs.at(0).at("id").as_string(), job_id);
  EXPECT_EQ(jobs.at(0).at("status").as_string(), "failed");
}

TEST(NetworkModelProtection, FindsNothingWithoutAModelRoot) {
  // The environment variable replaces the default model root with a folder that does not exist.
  // Start-up and a later scan must both answer an empty list, neither null nor an error.
  AppHarness harness({.environment = {{"VELLOX_RAZOD_MODEL_ROOT", "/nonexistent/vellox/models"}}});
  EXPECT_EQ(harness.state().managed_network_models, fs::path("/nonexistent/vellox/models"));
  EXPECT_EQ(harness.state().network_model_protection_jobs(), base::Json::array());
  EXPECT_EQ(reconcile_network_model_archives(harness.context()), base::Json::array());
}

}  // namespace
}  // namespace vellox::console::app
