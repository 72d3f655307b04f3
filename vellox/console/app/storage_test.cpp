// The overview and storage routes over real loopback HTTP, on a real catalog filled by the
// catalog's own add and a real console database.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/ratio.hpp"
#include "base/sqlite.hpp"
#include "base/testing/files.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/smart_offload_sources.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/testing/fake_k2k_storage.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"
#include "vellox/testing/network_models.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using base::parse_json;
using base::testing::write_file;
using testing::AppHarness;
using testing::AppHarnessOptions;
using testing::keys_of;
using testing::plain_options;
using testing::queue_job;
using vellox::testing::ArchiveBuilder;
using vellox::testing::lifecycle::pattern;

// Adds a checkpoint of two files through the catalog's own add; answers its artifact id (which is
// its family's id).
std::string add_checkpoint(const AppHarness& harness, const std::string& name, unsigned seed) {
  // Both files are generated from the seed, so a repeated call with another seed gives a
  // checkpoint with other content.
  ArchiveBuilder builder({.kind = "checkpoint"});
  builder.add_file("weights.bin", pattern(60000, seed));
  // The offset of 100 keeps this file's pattern apart from that of the weights. Together the two
  // files hold 60000 + 300 = 60300 raw bytes, a sum that the storage figures are checked against.
  builder.add_file("config.json", pattern(300, seed + 100));
  // The archive file takes its name from the checkpoint, so one harness needs a different name for
  // each archive it wants to keep.
  const fs::path archive = harness.scratch() / (name + ".vellox");
  builder.write(archive);
  return catalog::catalog_add(harness.catalog(), archive, {.name = name})
      .at("artifact_id")
      .as_string();
}

std::int64_t integer(const Json& object, std::string_view key) {
  // The member must exist and hold an integer: the optional is dereferenced without a check.
  return *object.at(key).to_int64();
}

Json get_json(const AppHarness& harness, const std::string& target) {
  const testing::HttpAnswer answer = harness.call("GET", target);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a wrong
  // status the test goes on, with the body printed to explain it.
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json();
}

// Vectors compare element by element, so the key list checks the order of the report's members as
// well as their presence.
TEST(StorageRoutes, FreshInstallationReportsEmptyFiguresInOrder) {
  AppHarness harness(plain_options());
  const Json report = get_json(harness, "/api/v1/storage");
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"logical_bytes",
                                                       "cas_payload_bytes",
                                                       "cas_raw_bytes",
                                                       "catalog_disk_bytes",
                                                       "catalog_support_bytes",
                                                       "family_archive_bytes",
                                                       "model_cache_bytes",
                                                       "network_model_bytes",
                                                       "managed_model_bytes",
                                                       "working_bytes",
                                                       "app_support_bytes",
                                                       "output_bytes",
                                                       "managed_bytes",
                                                       "disk_total_bytes",
                                                       "disk_free_bytes",
                                                       "objects",
                                                       "outputs",
                                                       "restored_copies",
                                                       "families",
                                                       "smart_offload",
                                                       "location"}));
  // These figures must be exactly zero before anything is added. The support and managed figures
  // are left out of the list, because the database and the catalog's own files already take up
  // space.
  for (const char* key :
       {"logical_bytes", "cas_payload_bytes", "cas_raw_bytes", "family_archive_bytes",
        "model_cache_bytes", "network_model_bytes", "managed_model_bytes", "working_bytes",
        "output_bytes", "objects", "outputs"}) {
    EXPECT_EQ(report.at(key), Json(0)) << key;
  }
  EXPECT_EQ(report.at("families"), Json::array());
  EXPECT_EQ(report.at("restored_copies"), Json(JsonObject{{"entries", 0}, {"bytes", 0}}));
  EXPECT_EQ(report.at("location"),
            Json(JsonObject{{"processing", "This device"}, {"storage", "Local CAS"}}));
  // The state folder holds the database and the catalog's few bookkeeping files.
  EXPECT_GT(integer(report, "managed_bytes"), 0);
  // Support is what remains of the managed bytes once models, working files and outputs are taken
  // off. With all of those at zero, the two figures are equal.
  EXPECT_EQ(integer(report, "app_support_bytes"), integer(report, "managed_bytes"));
  // The same holds inside the catalog: without stored payloads, its whole disk usage is support.
  EXPECT_EQ(integer(report, "catalog_support_bytes"), integer(report, "catalog_disk_bytes"));
  EXPECT_GT(integer(report, "disk_total_bytes"), 0);
  EXPECT_LE(integer(report, "disk_free_bytes"), integer(report, "disk_total_bytes"));
  // The managed family folders exist once the report has been taken.
  for (const char* folder : {"gguf-families", "model-cache", "retirement-receipts"}) {
    EXPECT_TRUE(fs::is_directory(harness.state_folder() / folder)) << folder;
  }
}

// Every file below has a size of its own, so a figure that is off by one of them shows which file
// was put in the wrong group.
TEST(StorageRoutes, CountsTheCatalogTheFamilyFolderAndTheOutputs) {
  AppHarness harness(plain_options());
  const fs::path families = harness.state_folder() / "gguf-families";
  get_json(harness, "/api/v1/storage");  // creates the family folders

  const std::string family_id = add_checkpoint(harness, "Beta", 1);
  // A hidden ".packing" or ".tmp" entry directly in the family folder is an archive being written;
  // a ".tmp" that is not hidden, or a hidden one further down, is archive bytes.
  for (const fs::path& folder :
       {families / ".one.packing", families / "nested", harness.state_folder() / "jobs",
        harness.state_folder() / "outputs"}) {
    // The model-cache folder is not in this list, because the first report has already made it.
    fs::create_directories(folder);
  }
  // Working bytes add up to 117: 100 here, 10 in ".two.tmp" and 7 in the jobs folder.
  write_file(families / ".one.packing" / "part", std::string(100, 'p'));
  write_file(families / ".two.tmp", std::string(10, 't'));
  // Archive bytes add up to 4000: 1000 here and 3000 in the nested ".four.tmp", which counts
  // although its name is hidden.
  write_file(families / "three.tmp", std::string(1000, 'a'));
  write_file(families / "nested" / ".four.tmp", std::string(3000, 'a'));
  write_file(harness.state_folder() / "model-cache" / "copy.bin", std::string(500, 'c'));
  write_file(harness.state_folder() / "jobs" / "scratch.bin", std::string(7, 'w'));
  write_file(harness.state_folder() / "outputs" / "result.vellox", std::string(40, 'o'));
  const Json job = queue_job(harness, "export", family_id, "kept-result");
  // No worker runs in this test, so the finished export is simulated by writing the result path
  // straight into the job's row.
  harness.context().database.session([&](base::sqlite::Connection& c) {
    c.execute("UPDATE job SET private_result_path = '/x/result.vellox' WHERE id = ?",
              {job.at("id").as_string()});
  });

  const Json report = get_json(harness, "/api/v1/storage");
  // The expected payload size is read back from the console database rather than written as a
  // constant, so the test does not depend on how many bytes the stored form of a payload takes.
  const std::int64_t stored = harness.context().database.session([](base::sqlite::Connection& c) {
    // An aggregate without GROUP BY yields one row even for an empty table, so the optional row is
    // present. Its value would be NULL without any objects, hence integer() relies on the catalog
    // having been indexed by the report above.
    return c.query_one("SELECT SUM(stored_bytes) FROM catalog_object")->operator[](0).integer();
  });
  // Without this check the next comparison could pass with zero on both sides.
  EXPECT_GT(stored, 0);
  EXPECT_EQ(integer(report, "cas_payload_bytes"), stored);
  // Raw bytes are the sizes before storage: 60000 + 300.
  EXPECT_EQ(integer(report, "cas_raw_bytes"), 60300);
  EXPECT_EQ(integer(report, "objects"), 2);
  EXPECT_EQ(integer(report, "outputs"), 1);
  EXPECT_EQ(integer(report, "catalog_support_bytes"),
            integer(report, "catalog_disk_bytes") - stored);
  EXPECT_EQ(integer(report, "family_archive_bytes"), 4000);
  EXPECT_EQ(integer(report, "model_cache_bytes"), 500);
  EXPECT_EQ(integer(report, "working_bytes"), 117);
  EXPECT_EQ(integer(report, "output_bytes"), 40);
  // Model bytes are the sum of catalog payloads, family archives and the model cache. Network
  // models would belong here too, but this test has none.
  EXPECT_EQ(integer(report, "managed_model_bytes"), stored + 4000 + 500);
  // The catalog lies outside the state folder here, so it adds its own bytes once.
  EXPECT_EQ(integer(report, "app_support_bytes"),
            integer(report, "managed_bytes") - integer(report, "managed_model_bytes") - 117 - 40);

  const Json& listed = report.at("families");
  // An ASSERT, since the lines below index the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), Json(family_id));
  EXPECT_EQ(listed.at(0).at("management"), Json("catalog"));
  EXPECT_EQ(listed.at(0).at("href"), Json("/families/" + family_id));
  EXPECT_EQ(listed.at(0).find("savings_measured"), nullptr);
}

// The managed total is compared with the real disk usage for both layouts: a catalog beside the
// state folder, where two usages are added, and a catalog within it, where adding both would count
// the catalog twice.
TEST(StorageRoutes, CountsEveryManagedFileOnceWhereverTheCatalogLies) {
  {
    // The block destroys the first harness before the second one is built.
    AppHarness outside(plain_options());
    add_checkpoint(outside, "Beta", 1);
    const Json report = get_json(outside, "/api/v1/storage");
    EXPECT_EQ(integer(report, "managed_bytes"),
              path_disk_usage(outside.state_folder()) + path_disk_usage(outside.catalog()));
  }
  AppHarnessOptions options = plain_options();
  // The application is held back because its catalog has to be created at the new place first.
  options.start = false;
  options.configure = [](CreateAppOptions& app) {
    // The database lies in the state folder, so its parent path puts the catalog inside that
    // folder.
    app.catalog_path = app.database_path.parent_path() / "catalog";
  };
  AppHarness inside(options);
  const fs::path catalog = inside.state_folder() / "catalog";
  // The order matters here: initialise the catalog, start the application on it, then add to it.
  vellox::lifecycle::catalog_init(catalog);
  inside.start();
  // The add_checkpoint helper would add to harness.catalog(), whereas this application was pointed
  // to another catalog, so the archive is built and added by hand.
  ArchiveBuilder builder({.kind = "checkpoint"});
  builder.add_file("weights.bin", pattern(60000, 1));
  builder.write(inside.scratch() / "a.vellox");
  catalog::catalog_add(catalog, inside.scratch() / "a.vellox", {.name = "Beta"});
  const Json report = get_json(inside, "/api/v1/storage");
  EXPECT_GT(integer(report, "cas_payload_bytes"), 0);
  EXPECT_EQ(integer(report, "catalog_disk_bytes"), path_disk_usage(catalog));
  // The usage of the state folder already covers the catalog within it, so nothing is added to it
  // here.
  EXPECT_EQ(integer(report, "managed_bytes"), path_disk_usage(inside.state_folder()));
}

// One network model and two catalog families share a single sorted list. The network model is
// written last and still has to come first, because "alpha" sorts before "beta".
TEST(StorageRoutes, SortsAllFamilyKindsTogetherByFoldedNameThenId) {
  AppHarness harness(plain_options());
  const std::string beta = add_checkpoint(harness, "Beta", 1);
  // The name differs from the first one in case alone, and the other seed gives the family other
  // content.
  const std::string beta_lower = add_checkpoint(harness, "beta", 2);
  // The manifest is built first so that its repository can be replaced with "alpha", the name the
  // report is expected to show.
  Json manifest = vellox::testing::network_model_manifest(
      vellox::testing::network_plan_id(1), {{.path = "model.gguf", .content = "gguf"}});
  manifest["repository"] = "alpha";
  vellox::testing::write_network_model(harness.state().managed_network_models,
                                       vellox::testing::network_plan_id(1),
                                       {{.path = "model.gguf", .content = "gguf"}}, manifest);

  const Json report = get_json(harness, "/api/v1/storage");
  const Json& listed = report.at("families");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.at(0).at("name"), Json("alpha"));
  EXPECT_EQ(listed.at(0).at("management"), Json("network_model"));
  // Names equal once folded are ordered by id.
  const auto [first, second] = std::minmax(beta, beta_lower);
  // The call to minmax answers references to its two arguments, which is fine here because both
  // strings are variables that live to the end of the test. Temporaries would leave the references
  // dangling.
  EXPECT_EQ(listed.at(1).at("id"), Json(first));
  EXPECT_EQ(listed.at(2).at("id"), Json(second));
  // A network model counts with its manifest file as well as its content: the size of
  // vellox-model.json plus the 4 bytes of "gguf".
  EXPECT_EQ(integer(report, "network_model_bytes"),
            static_cast<std::int64_t>(fs::file_size(harness.state().managed_network_models /
                                                    vellox::testing::network_plan_id(1) /
                                                    "vellox-model.json")) +
                4);
}

TEST(OverviewRoute, ExtendsTheReadModelWithDurableStorageCopiesAndJobs) {
  AppHarness harness(plain_options());
  const std::string family_id = add_checkpoint(harness, "Beta", 1);
  // No worker runs here, so the job stays active until the overview is read.
  const Json job = queue_job(harness, "verify", family_id, "overview-job");

  const Json overview = get_json(harness, "/api/v1/overview");
  EXPECT_EQ(keys_of(overview), (std::vector<std::string>{"workspace", "totals", "integrity", "jobs",
                                                         "durable_storage", "restored_copies"}));
  EXPECT_EQ(overview.at("totals").at("artifacts"), Json(1));
  EXPECT_EQ(keys_of(overview.at("durable_storage")),
            (std::vector<std::string>{"families", "logical_bytes", "physical_bytes",
                                      "savings_bytes", "savings_percent"}));
  EXPECT_EQ(overview.at("restored_copies"), Json(JsonObject{{"entries", 0}, {"bytes", 0}}));
  // The job summary, never the read model's placeholder.
  EXPECT_EQ(overview.at("jobs").at("active"), Json(1));
  // The size is asserted first because the next line reads element 0.
  ASSERT_EQ(overview.at("jobs").at("recent").size(), 1u);
  EXPECT_EQ(overview.at("jobs").at("recent").at(0).at("id"), job.at("id"));
}

TEST(OverviewRoute, CatalogFamiliesStayOutOfTheDurableFigure) {
  AppHarness harness(plain_options());
  const std::string family_id = add_checkpoint(harness, "Huge", 1);
  get_json(harness, "/api/v1/overview");  // indexes the catalog
  // The family's row has to exist by now. Before the catalog is indexed the UPDATE would match no
  // row, and the test would pass without proving anything. Sizes this large would stand out at
  // once in any sum they were added to.
  harness.context().database.session([&](base::sqlite::Connection& c) {
    c.execute("UPDATE family SET logical_bytes = ?, physical_bytes = ? WHERE id = ?",
              {std::int64_t{9007199254881884}, std::int64_t{606634869816295}, family_id});
  });
  // A catalog summary carries no "savings_measured": its sizes are the overview's "totals",
  // never part of the durable storage figure.
  const Json durable = get_json(harness, "/api/v1/overview").at("durable_storage");
  // With no logical bytes to divide by, the percentage is expected to be 0.0.
  EXPECT_EQ(durable, parse_json(R"({"families":0,"logical_bytes":0,"physical_bytes":0,
      "savings_bytes":0,"savings_percent":0.0})"));
  const Json storage = get_json(harness, "/api/v1/storage");
  // The storage report's logical figure leaves catalog families out in the same way, although the
  // family is in the list.
  EXPECT_EQ(storage.at("logical_bytes"), Json(0));
  bool listed = false;
  for (const Json& family : storage.at("families").as_array()) {
    listed = listed || family.at("id") == Json(family_id);
  }
  EXPECT_TRUE(listed);  // still listed beside the others
}

// An unreadable registry must not take the whole report down: get_json expects status 200 from
// both routes, and the copies are shown as none.
TEST(StorageRoutes, DamagedCacheRegistryShowsNoRestoredCopies) {
  AppHarness harness(plain_options());
  write_file(harness.state_folder() / "model-cache" / "CACHE.json", "{not json");
  for (const char* target : {"/api/v1/overview", "/api/v1/storage"}) {
    // Names the route in failures, including those raised inside get_json.
    SCOPED_TRACE(target);
    const Json answer = get_json(harness, target);
    EXPECT_EQ(answer.at("restored_copies"), Json(JsonObject{{"entries", 0}, {"bytes", 0}}));
  }
}

// The link leads to an existing folder, so it is the link itself that the report refuses and not a
// missing target.
TEST(StorageRoutes, ConfiguredFamilyFolderThatIsALinkFailsTheReport) {
  AppHarness harness(plain_options());
  const fs::path link = harness.scratch() / "families-link";
  fs::create_directory_symlink(harness.scratch(), link);
  // The variable is set after the harness was built, so the expected failure also shows that the
  // setting is read when the report is taken.
  testing::ScopedEnvironment environment({{"VELLOX_GGUF_FAMILY_ROOT", link.string()}});
  EXPECT_EQ(harness.call("GET", "/api/v1/storage").status, 500);
  // Without authentication the same request answers 401 instead of 500, so the refusal comes
  // before the folder is looked at.
  EXPECT_EQ(harness.call("GET", "/api/v1/storage", "", {}, false).status, 401);
}

// Smart offload end to end: the storage report's section, the apply route and the apply job run
// by the real worker, with the peer network and the agent in memory.
class SmartOffloadRoutes : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration: the network first, then the storage
  // built on it, then the harness whose configure callback hands that storage to the application.
  // Reordering them would pass on an empty pointer.
  std::shared_ptr<vellox::testing::FakeK2kNetwork> network =
      std::make_shared<vellox::testing::FakeK2kNetwork>();
  std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k =
      vellox::testing::fake_k2k_storage(network);
  AppHarness harness{{.configure = [this](CreateAppOptions& options) { options.k2k_storage = k2k; },
                      .start = false}};
  std::string family;
  // Object digest to the payload bytes it had before anything was offloaded, for comparison after
  // the return.
  std::map<std::string, std::string> before;

  // Adds the checkpoint before the application starts, then gives the fake network a copy of each
  // payload, so that the peers can vouch for all of the family's objects.
  void SetUp() override {
    family = add_checkpoint(harness, "peer-held", 11);
    harness.start();
    for (const std::string& digest : catalog::detail::all_object_ids(harness.catalog())) {
      const std::string bytes = base::testing::read_file(payload(digest));
      // The peers hold the payload as it is stored in the catalog, not the original file content.
      network->hold(base::Bytes(bytes.begin(), bytes.end()));
      before[digest] = bytes;
    }
  }

  fs::path payload(const std::string& digest) {
    return catalog::detail::object_dir(harness.catalog(), digest) / "payload";
  }
  Json section() { return get_json(harness, "/api/v1/storage").at("smart_offload"); }
  // The target is sent twice, as a percentage and as bytes; the route refuses a pair that does not
  // agree.
  testing::HttpAnswer apply(std::int64_t percent, std::int64_t bytes, const std::string& key) {
    return harness.call("POST", "/api/v1/smart-offload/apply",
                        base::write_json(Json(JsonObject{{"target_percent", Json(percent)},
                                                         {"target_bytes", Json(bytes)}})),
                        {{"Idempotency-Key", key}});
  }
  // Runs the next queued job in this thread and answers the job as the route then shows it. The
  // worker takes whatever is queued, so the given id must belong to the one waiting job.
  Json run_job(const std::string& id) {
    // The worker shares the database, the catalog and the in-memory peers with the application,
    // and it reads residency from the model-residency.json in the state folder.
    worker::JobWorker job_worker(harness.state().database, harness.catalog(),
                                 {.k2k_storage = k2k,
                                  .k2k_residency = smart_offload_sources::k2k_residency(
                                      std::make_shared<const model_residency::ModelResidencyStore>(
                                          harness.state_folder() / "model-residency.json"))});
    EXPECT_TRUE(job_worker.run_one());
    return harness.call("GET", "/api/v1/jobs/" + id).json();
  }
};

// The steps build on one another: a refusal while the family belongs to the device, the change of
// its residency, the job that offloads it, and the job that brings every byte back.
TEST_F(SmartOffloadRoutes, TheFamilyGoesToThePeersAndComesBackThroughTheApplyJob) {
  const Json idle = section();
  EXPECT_EQ(keys_of(idle),
            (std::vector<std::string>{"format", "version", "phase", "can_apply",
                                      "current_local_percent", "current_offload_percent",
                                      "maximum_safe_offload_percent", "managed_model_bytes",
                                      "safe_offloadable_bytes", "currently_offloaded_bytes",
                                      "verified_recovery", "blocking_reason"}));
  EXPECT_EQ(idle.at("format"), Json("vellox-smart-offload-status"));
  EXPECT_EQ(idle.at("version"), Json(2));
  EXPECT_EQ(idle.at("currently_offloaded_bytes"), Json(0));
  // The report asks nothing of the peers on a look.
  EXPECT_EQ(network->calls.size(), 0u);
  // The peers hold all the bytes already, yet recovery does not count as ready while the family's
  // residency is still the device.
  EXPECT_EQ(idle.at("blocking_reason").at("code"), Json("verified_recovery_not_ready"));

  // The family lives on the device: nothing can go to the peers.
  const std::int64_t local =
      *smart_offload_catalog::catalog_smart_offload_status(harness.catalog(), family)
           .at("present_payload_bytes")
           .to_int64();
  const std::int64_t half = static_cast<std::int64_t>(base::scaled_share(local, 50, 100));
  const testing::HttpAnswer refused = apply(100, local, "apply-device");
  EXPECT_EQ(refused.status, 409) << refused.body;
  // The refusal names the largest target that would be accepted, here zero bytes.
  EXPECT_EQ(refused.json().at("detail"),
            Json(JsonObject{{"code", Json("smart_offload_target_exceeds_verified_recovery")},
                            {"maximum_offloaded_bytes", Json(0)}}));

  // From here on the family may go to the peers. An ASSERT, since the remaining steps depend on
  // it.
  ASSERT_EQ(
      harness.call("POST", "/api/v1/families/" + family + "/residency", R"({"desired":"k2k"})")
          .status,
      200);
  // The byte target has to be the exact share of the local bytes. One byte more than the 50
  // percent share is refused as a mismatch before any job is queued.
  EXPECT_EQ(apply(50, half + 1, "apply-mismatch").json().at("detail"),
            Json("smart_offload_target_mismatch"));
  const testing::HttpAnswer queued = apply(100, local, "apply-out");
  ASSERT_EQ(queued.status, 202) << queued.body;
  // Repeating the same request under the same key answers the job that is already queued.
  EXPECT_EQ(apply(100, local, "apply-out").json().at("id"), queued.json().at("id"));
  // A different key asks for a second operation, which is refused while the first is pending.
  EXPECT_EQ(apply(0, 0, "apply-other").json().at("detail"), Json("smart_offload_in_progress"));
  const Json applying = section();
  EXPECT_EQ(applying.at("phase"), Json("applying"));
  EXPECT_EQ(applying.at("can_apply"), Json(false));
  EXPECT_EQ(applying.at("blocking_reason").at("code"), Json("operation_in_progress"));

  const Json done = run_job(queued.json().at("id").as_string());
  EXPECT_EQ(done.at("status"), Json("completed")) << base::write_json(done);
  // The local payload files must be gone, not merely reported as offloaded.
  for (const auto& [digest, bytes] : before) EXPECT_FALSE(fs::exists(payload(digest))) << digest;
  const Json offloaded = section();
  EXPECT_EQ(offloaded.at("currently_offloaded_bytes"), Json(local));
  EXPECT_EQ(offloaded.at("verified_recovery").at("k2k_bytes"), Json(local));
  EXPECT_EQ(offloaded.at("phase"), Json("ready"));

  // The target states how much should be offloaded, so zero percent and zero bytes ask for
  // everything to come back.
  const testing::HttpAnswer back = apply(0, 0, "apply-back");
  ASSERT_EQ(back.status, 202) << back.body;
  EXPECT_EQ(back.json().at("total_bytes"), Json(local));
  EXPECT_EQ(run_job(back.json().at("id").as_string()).at("status"), Json("completed"));
  // Byte for byte the same payloads as before the offload, at the same paths.
  for (const auto& [digest, bytes] : before) {
    EXPECT_EQ(base::testing::read_file(payload(digest)), bytes) << digest;
  }
  EXPECT_EQ(section().at("currently_offloaded_bytes"), Json(0));
}

TEST(SmartOffloadApply, ACatalogWithoutFamiliesHasNothingToApply) {
  AppHarness harness;
  const testing::HttpAnswer answer =
      harness.call("POST", "/api/v1/smart-offload/apply",
                   R"({"target_percent":0,"target_bytes":0})", {{"Idempotency-Key", "empty"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.json().at("detail"), Json("smart_offload_no_managed_families"));
  // A percentage above 100, an unknown member and a fractional percentage. Each answers 422 and
  // not the 409 above, so the body is checked before the catalog is.
  for (const char* body : {R"({"target_percent":101,"target_bytes":0})",
                           R"({"target_percent":1,"target_bytes":0,"x":1})",
                           R"({"target_percent":1.5,"target_bytes":0})"}) {
    EXPECT_EQ(
        harness.call("POST", "/api/v1/smart-offload/apply", body, {{"Idempotency-Key", "bad"}})
            .status,
        422)
        << body;
  }
}

}  // namespace
}  // namespace vellox::console::app
