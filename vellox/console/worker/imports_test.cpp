// The import analysis job and the staging capacity plan, with real selections and a real database.
#include "vellox/console/worker/imports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/loopback_http.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/console/public_demo.hpp"
#include "vellox/console/sample.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/testing/import_fixtures.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using jobs::testing::JobsTest;
using ::testing::ThrowsMessage;

// Typed as 64-bit because the plans below exceed 32 bits: 10 * GiB is 10737418240, which an int
// could not hold.
constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1024 * MiB;

// Pins the arithmetic of the plan. Free space counts only after the reserve is taken off, so 10
// GiB free with a 2 GiB reserve gives 8 GiB available, and an empty folder still requires the 64
// MiB overhead of its device.
TEST(StagingPlan, EachDeviceNeedsItsShareBeyondTheReserve) {
  const Json small = detail::staging_plan({.logical_bytes = 0,
                                           .work_free_bytes = 10 * GiB,
                                           .catalog_free_bytes = 10 * GiB,
                                           .same_device = true,
                                           .reserve_bytes = 2 * GiB});
  EXPECT_EQ(small, base::parse_json(R"({"same_device":true,"required_bytes":67108864,)"
                                    R"("available_bytes":8589934592,"reserve_bytes":2147483648,)"
                                    R"("sufficient":true})"));
  // On one device the folder counts three times, once for work and twice for the catalog, plus a
  // single overhead: 3 GiB + 64 MiB. The catalog's free space is set to exactly that plus the
  // reserve, so one byte less would be refused.
  const Json one = detail::staging_plan({.logical_bytes = GiB,
                                         .work_free_bytes = 100 * GiB,
                                         .catalog_free_bytes = 3 * GiB + 64 * MiB + 2 * GiB,
                                         .same_device = true,
                                         .reserve_bytes = 2 * GiB});
  EXPECT_EQ(one.at("required_bytes"), Json(3 * GiB + 64 * MiB));
  EXPECT_EQ(one.at("available_bytes"), one.at("required_bytes"));  // equality suffices
  // On two devices the overhead is charged twice and the reserve is held back twice. Work needs 1
  // GiB + 64 MiB, the catalog 2 GiB + 64 MiB, together 3 GiB + 128 MiB, and the available total is
  // 8 GiB + 8 GiB.
  const Json split = detail::staging_plan({.logical_bytes = GiB,
                                           .work_free_bytes = 10 * GiB,
                                           .catalog_free_bytes = 10 * GiB,
                                           .same_device = false,
                                           .reserve_bytes = 2 * GiB});
  EXPECT_EQ(split.at("required_bytes"), Json(3 * GiB + 128 * MiB));
  EXPECT_EQ(split.at("work_required_bytes"), Json(GiB + 64 * MiB));
  EXPECT_EQ(split.at("catalog_required_bytes"), Json(2 * GiB + 64 * MiB));
  EXPECT_EQ(split.at("available_bytes"), Json(16 * GiB));
  const char* refused = "selected local folder exceeds available staging capacity";
  // Three ways to be refused. The first has less free space than the reserve, so nothing is
  // available even for the overhead. The second has ample work space but a catalog one byte short,
  // so a surplus on one device must not cover the other. The third needs three times INT64_MAX /
  // 2, which does not fit in 64 bits and must be refused rather than wrap to a small number.
  for (const detail::StagingSpace& space : std::vector<detail::StagingSpace>{
           {.logical_bytes = 0,
         .work_free_bytes = GiB,
         .catalog_free_bytes = GiB,
         .same_device = true,
         .reserve_bytes = 2 * GiB},
           {.logical_bytes = GiB,
           .work_free_bytes = 1024 * GiB,
           .catalog_free_bytes = 2 * GiB + 64 * MiB + 2 * GiB - 1,
           .same_device = false,
           .reserve_bytes = 2 * GiB},
           {.logical_bytes = INT64_MAX / 2,
           .work_free_bytes = INT64_MAX,
           .catalog_free_bytes = INT64_MAX,
           .same_device = true,
           .reserve_bytes = 0},
       }) {
    EXPECT_THAT([&] { detail::staging_plan(space); }, ThrowsMessage<errors::VelloxError>(refused));
  }
}

// Calls analyze_import directly on claimed jobs, so that a test sees the exception itself. The
// selection store shares the worker's database, which is how a token registered in SetUp reaches
// the job and how a test can check afterwards whether the selection was claimed or revoked.
class AnalysisJob : public JobsTest {
 protected:
  // Canonical because the tests compare this path with the one the store resolves; a symbolic link
  // in the temporary directory's path could otherwise make the same folder look different.
  fs::path folder = fs::canonical(dir.path()) / "chosen";
  selections::NativeSelectionStore store{db};
  std::string token;

  void SetUp() override {
    fs::create_directories(folder / "model");
    base::testing::write_file(folder / "model" / "config.json", "{}");
    base::testing::write_file(folder / "model" / "weights.safetensors", std::string(64, 'w'));
    token = store.register_folder(folder.string()).at("selection_token").as_string();
  }
  // A test here replaces the free space reading. That override is not owned by the fixture object,
  // so it is removed after each test, including one that stopped at a failed assertion.
  void TearDown() override { base::clear_fs_faults(); }

  // Enqueues and then claims whatever is next, so no other claimable job may be waiting or the
  // wrong record comes back. The claim is dereferenced without a check.
  Json claimed(JsonObject parameters, const std::string& key) {
    enqueue("analyze_import", key, std::move(parameters), "import");
    return *repo.claim_next();
  }
  JobWorker worker() { return JobWorker(db, dir.path() / "catalog"); }
};

TEST_F(AnalysisJob, ALocalFolderIsClaimedAnalysedAndPlanned) {
  const Json job = claimed({{"provider", "local"}, {"selection_token", token}}, "a");
  JobWorker w = worker();
  const JobOutcome outcome = w.analyze_import(job);
  EXPECT_EQ(outcome.result.at("format"), Json("vellox-import-analysis"));
  const Json& staging = outcome.result.at("plan").at("staging");
  EXPECT_EQ(staging.at("sufficient"), Json(true));
  // The work folder and the catalog both lie under the test's temporary directory, hence one
  // device.
  EXPECT_EQ(staging.at("same_device"), Json(true));
  EXPECT_EQ(staging.at("reserve_bytes"), Json(w.import_limits().free_space_reserve_bytes));
  EXPECT_EQ(outcome.progress_bytes, 0);
  // The stage is read back from the database, not from the outcome, which shows that the analysis
  // recorded it while running.
  EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), Json("analyzing"));
  // Claimed by this job: it resolves again for it, and the same job may claim it again.
  EXPECT_EQ(store.resolve(token, job.at("id").as_string()), folder);
  EXPECT_NO_THROW(w.analyze_import(job));
  // Another analysis of the same selection is refused and leaves the claim alone.
  const Json other = claimed({{"provider", "local"}, {"selection_token", token}}, "b");
  EXPECT_THAT([&] { w.analyze_import(other); },
              ThrowsMessage<errors::VelloxError>("native folder selection was already used"));
  EXPECT_EQ(store.resolve(token, job.at("id").as_string()), folder);
}

// The order of the steps matters: the malformed requests come first and must leave the shared
// token usable, because the last step needs it to get as far as the capacity check.
TEST_F(AnalysisJob, MalformedRequestsAndAFolderThatDoesNotFit) {
  JobWorker w = worker();
  const Json bad_token = claimed({{"provider", "local"}, {"selection_token", 7}}, "t");
  EXPECT_THAT([&] { w.analyze_import(bad_token); },
              ThrowsMessage<std::invalid_argument>("local analysis selection is malformed"));
  const Json no_provider = claimed({{"repository", "a/b"}}, "p");
  EXPECT_THAT([&] { w.analyze_import(no_provider); },
              ThrowsMessage<std::invalid_argument>("unsupported import provider"));
  // The stage is recorded before the provider is examined, so even a request refused for its
  // provider shows it.
  EXPECT_EQ(repo.get(no_provider.at("id").as_string())->at("stage"), Json("analyzing"));
  EXPECT_NO_THROW(store.public_selection(token));  // nothing claimed or revoked so far

  // Reports zero free bytes for every path. Even a tiny folder requires at least the 64 MiB
  // overhead, so the plan fails whatever the reserve is, and unlike the malformed requests this
  // refusal gives up the selection.
  base::set_free_space_override([](const fs::path&) { return std::optional<std::uint64_t>(0); });
  const Json full = claimed({{"provider", "local"}, {"selection_token", token}}, "f");
  EXPECT_THAT([&] { w.analyze_import(full); },
              ThrowsMessage<errors::VelloxError>(
                  "selected local folder exceeds available staging capacity"));
  EXPECT_THROW(store.public_selection(token), errors::VelloxError);  // revoked
}

}  // namespace
}  // namespace vellox::console::worker

namespace vellox::console::worker {
namespace {

using testing::opaque_planner;
using testing::pack_for_test;

// Runs whole imports against an initialised catalog. The usual path is to register the folder,
// complete an analysis job, then commit that analysis by its job id; the import finds the
// selection through the analysis, so the token itself is not passed again. Packing goes through
// pack_for_test, while claiming, staging, publishing and receipts are the worker's own.
class LocalImport : public JobsTest {
 protected:
  fs::path catalog = fs::canonical(dir.path()) / "catalog";
  fs::path folder = fs::canonical(dir.path()) / "chosen";
  selections::NativeSelectionStore store{db};

  void SetUp() override {
    lifecycle::catalog_init(catalog);  // as the service does at start
    fs::create_directories(folder);
    base::testing::write_file(folder / "config.json", R"({"architectures":["X"]})");
    base::testing::write_file(folder / "model.safetensors", full_scan_safetensors());
  }
  // Builds the smallest useful safetensors file: an eight-byte header length, the JSON header,
  // then the data. The header is 54 characters long and is padded with spaces to 56, so the whole
  // file has 8 + 56 + 8 = 72 bytes.
  static std::string full_scan_safetensors() {
    std::string header = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    while (header.size() % 8 != 0) header += ' ';
    std::string bytes;
    // Writes the length in little-endian order whatever the host's byte order is: 56 becomes the
    // byte 0x38 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i)
      bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
    // The eight data bytes must agree with the header: two F32 values of four bytes each, at
    // offsets 0 to 8.
    return bytes + header + std::string(8, '\x02');
  }
  // Without a planner the option stays unset, which lets a test drive a job up to the point where
  // it needs one. The archive writer is replaced in both cases.
  JobWorker worker(bool with_planner = true) {
    WorkerOptions options;
    if (with_planner) options.planner = opaque_planner();
    options.local_archive_writer = pack_for_test;
    return JobWorker(db, catalog, options);
  }
  // Selects and analyses the folder; the analysis job's id and the selection token.
  std::pair<std::string, std::string> analysed(JobWorker& w, const std::string& key) {
    // Registers the folder anew on each call, since an import revokes the token it used and a
    // second import therefore needs a fresh selection and a fresh analysis.
    const std::string token =
        store.register_folder(folder.string()).at("selection_token").as_string();
    const std::string id =
        enqueue("analyze_import", key,
                JsonObject{{"provider", "local"}, {"selection_token", token}}, "source");
    // Runs the next queued job, so the queue must be empty before this helper is called. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(w.run_one());
    EXPECT_EQ(repo.get(id)->at("status"), Json("completed")) << base::write_json(*repo.get(id));
    return {id, token};
  }
  Json run_import(JobWorker& w, const std::string& key, JsonObject parameters) {
    return run_import_of(w, "import_local", key, std::move(parameters));
  }
  Json run_import_of(JobWorker& w, const std::string& operation, const std::string& key,
                     JsonObject parameters) {
    const std::string id = enqueue(operation, key, std::move(parameters), "local");
    // True means that a job was run, not that it succeeded; a failed import also gets here.
    // Callers judge the outcome by the status in the record, which is read again after the run.
    EXPECT_TRUE(w.run_one());
    return *repo.get(id);
  }
  // The result is stored with the receipt and the job holds only the receipt's id, so this is
  // meant for completed jobs.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // Claims the job and calls import_local itself, so the message is compared exactly as thrown.
  // The job is not marked failed here. An import that unexpectedly succeeds yields "no failure",
  // which then shows up in the caller's comparison.
  std::string failure_message(JobWorker& w, const std::string& key, JsonObject parameters) {
    const std::string id = enqueue("import_local", key, std::move(parameters), "local");
    const Json job = *repo.claim_next();
    try {
      w.import_local(job);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
};

TEST_F(LocalImport, AnAnalysedFolderIsPackedStagedAndPublishedAndASecondImportDeduplicates) {
  JobWorker w = worker();
  const auto [analysis, token] = analysed(w, "a1");
  const Json job =
      run_import(w, "i1", JsonObject{{"analysis_job_id", analysis}, {"name", "My Model 2"}});
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  // The reference is formed from the name: lower case, with hyphens for the spaces.
  EXPECT_EQ(result.at("reference"), Json("models/my-model-2"));
  EXPECT_EQ(result.at("source_provider"), Json("Local folder"));
  EXPECT_EQ(result.at("source_repository"), Json("chosen"));
  EXPECT_EQ(result.at("kind"), Json("checkpoint"));
  EXPECT_EQ(result.at("base_artifact_id"), Json());
  EXPECT_EQ(result.at("verified"), Json(true));
  EXPECT_GT(result.at("published_objects").to_int64().value(), 0);
  EXPECT_EQ(result.at("logical_bytes"), job.at("progress_bytes"));
  EXPECT_THROW(store.public_selection(token), errors::VelloxError);  // revoked after use
  // Both per-job folders, the staging catalog under .incoming and the work folder, are named by
  // the job id and must be gone after success.
  EXPECT_FALSE(fs::exists(catalog / ".incoming" / job.at("id").as_string()));
  EXPECT_FALSE(fs::exists(w.work() / job.at("id").as_string()));
  EXPECT_EQ(base::testing::read_file(folder / "config.json"), R"({"architectures":["X"]})");

  // The same content under the same name leads to the same artifact: no objects are published, the
  // reference keeps its revision and the catalog still lists one artifact.
  const auto [again, token2] = analysed(w, "a2");
  const Json second =
      run_import(w, "i2", JsonObject{{"analysis_job_id", again}, {"name", "My Model 2"}});
  ASSERT_EQ(second.at("status"), Json("completed")) << base::write_json(second);
  const Json deduplicated = result_of(second);
  EXPECT_EQ(deduplicated.at("artifact_id"), result.at("artifact_id"));
  EXPECT_EQ(deduplicated.at("published_objects"), Json(0));
  EXPECT_EQ(deduplicated.at("reference_revision"), result.at("reference_revision"));
  EXPECT_EQ(catalog::catalog_list(catalog).at("artifact_count"), Json(1));
}

TEST_F(LocalImport, AGgufFolderIsImportedAsItsAnalysisSaw) {
  // Removes the safetensors model that SetUp wrote, so that the GGUF file is the only content and
  // its size alone must equal the logical bytes.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const base::Bytes gguf = vellox::testing::gguf_file({{"w", 0, 4, base::Bytes(16, 2)}});
  base::testing::write_file(folder / "model.gguf", gguf);
  JobWorker w = worker();
  const auto [analysis, token] = analysed(w, "a");
  // The expected kind is taken from the analysis receipt instead of being written out, because the
  // rule under test is that the import agrees with what its analysis detected.
  const Json kind = repo.receipt(repo.get(analysis)->at("receipt").at("id").as_string())
                        ->at("result")
                        .at("detection")
                        .at("probable_kind");
  const Json job = run_import(w, "i", {{"analysis_job_id", analysis}, {"name", "Tiny GGUF"}});
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("kind"), kind);
  EXPECT_EQ(result.at("reference"), Json("models/tiny-gguf"));
  EXPECT_EQ(result.at("logical_bytes"), Json(static_cast<std::int64_t>(gguf.size())));
}

// Separates two sorts of refusal. A bad request keeps the selection, so the user can correct it
// and commit the same analysis; a folder that no longer matches its analysis loses the selection
// and has to be chosen again.
TEST_F(LocalImport, RefusalsBeforePackingAndWhatTheyDoToTheSelection) {
  JobWorker w = worker();
  const auto [analysis, token] = analysed(w, "a");
  EXPECT_EQ(failure_message(w, "n1", {{"analysis_job_id", std::string(32, 'f')}, {"name", "x"}}),
            "local import analysis is unavailable");
  // No character of this name can be used in a reference, so nothing would be left after
  // "models/".
  EXPECT_EQ(failure_message(w, "n2", {{"analysis_job_id", analysis}, {"name", "!!!"}}),
            "import name cannot form a stable reference");
  EXPECT_EQ(failure_message(
                w, "n3", {{"analysis_job_id", analysis}, {"name", "x"}, {"base_artifact_id", ""}}),
            "non-adapter import cannot declare a base artifact");
  EXPECT_NO_THROW(store.public_selection(token));  // kept: the analysis can be committed again

  // Changes one letter and keeps the file's length, so a comparison of sizes alone would not
  // notice it.
  base::testing::write_file(folder / "config.json", R"({"architectures":["Y"]})");
  EXPECT_EQ(failure_message(w, "n4", {{"analysis_job_id", analysis}, {"name", "x"}}),
            "selected local folder changed after analysis; analyze it again");
  EXPECT_THROW(store.public_selection(token), errors::VelloxError);  // revoked
}

TEST_F(LocalImport, WithoutAPlannerTheJobReachesPackingAndLeavesNothingBehind) {
  JobWorker analysing = worker();
  const auto [analysis, token] = analysed(analysing, "a");
  // A second worker over the same database and catalog can commit the analysis that the first one
  // made, since the link between them is the stored job and not the worker object.
  JobWorker w = worker(false);
  const Json job = run_import(w, "i", {{"analysis_job_id", analysis}, {"name", "x"}});
  EXPECT_EQ(job.at("status"), Json("failed"));
  EXPECT_EQ(job.at("error_detail").at("failure_stage"), Json("packing"));
  EXPECT_FALSE(fs::exists(catalog / ".incoming" / job.at("id").as_string()));
  EXPECT_FALSE(fs::exists(w.work() / job.at("id").as_string()));
  // Once packing has begun the selection is spent even if the job fails, unlike the early refusals
  // of a bad request.
  EXPECT_THROW(store.public_selection(token), errors::VelloxError);
  EXPECT_EQ(catalog::catalog_list(catalog).at("artifact_count"), Json(0));
}

TEST_F(LocalImport, TheSampleFamilyIsWrittenPackedAndPublishedOnceAndFoundAfterwards) {
  JobWorker w = worker();
  const std::string id =
      enqueue("import_sample", "s1", JsonObject{{"sample_version", 1}}, "sample");
  ASSERT_TRUE(w.run_one());
  const Json job = *repo.get(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("format"), Json("vellox-local-sample-result"));
  EXPECT_EQ(result.at("name"), Json(sample::SAMPLE_BASE_NAME));
  EXPECT_EQ(result.at("created"), Json(true));
  EXPECT_EQ(result.at("adapter_count"), Json(3));
  EXPECT_FALSE(fs::exists(w.work() / id));
  // Each source's packing begins at the bytes of the sources before it.
  std::vector<std::int64_t> starts;
  // Collects the progress at which each packing stage was announced. An event without an integer
  // there is recorded as -1, which makes the checks below fail instead of being passed over.
  for (const Json& event : repo.events(id)) {
    const Json* data = event.find("data");
    if (data != nullptr && data->find("stage") != nullptr && data->at("stage") == Json("packing")) {
      starts.push_back(data->at("progress_bytes").to_int64().value_or(-1));
    }
  }
  // One base and three adapters make at least four packing stages. It has to be an ASSERT, because
  // front() and back() on an empty vector are undefined.
  ASSERT_GE(starts.size(), 4u);
  EXPECT_EQ(starts.front(), 0);
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  EXPECT_GE(job.at("progress_bytes").to_int64().value_or(0), starts.back());
  const Json lookup = catalog::catalog_ref_lookup(catalog, sample::SAMPLE_REFERENCE);
  EXPECT_EQ(lookup.at("artifact_id"), result.at("artifact_id"));

  // The second run finds the published family: it creates nothing and publishes no objects, yet
  // its progress still ends at the full logical size, so the job reads as complete.
  const std::string again =
      enqueue("import_sample", "s2", JsonObject{{"sample_version", 1}}, "sample");
  ASSERT_TRUE(w.run_one());
  const Json found = result_of(*repo.get(again));
  EXPECT_EQ(found.at("created"), Json(false));
  EXPECT_EQ(found.at("published_objects"), Json(0));
  EXPECT_EQ(found.at("artifact_id"), result.at("artifact_id"));
  EXPECT_EQ(repo.get(again)->at("progress_bytes"), found.at("logical_bytes"));
  EXPECT_FALSE(fs::exists(w.work() / again));
}

// A failed sample job keeps its generated sources in the work folder, whereas a failed local
// import removes its work folder. The staging catalog under .incoming is removed in both.
TEST_F(LocalImport, WithoutAPlannerTheSampleSourcesStayForInspection) {
  JobWorker w = worker(false);
  const std::string id = enqueue("import_sample", "s", JsonObject{{"sample_version", 1}}, "sample");
  ASSERT_TRUE(w.run_one());
  EXPECT_EQ(repo.get(id)->at("status"), Json("failed"));
  EXPECT_TRUE(fs::exists(w.work() / id / "sources" / "base" / "model.safetensors"));
  EXPECT_FALSE(fs::exists(catalog / ".incoming" / id));
}

// A hub serving every pinned file as "<repository>@<file>".
struct DemoHub {
  base::testing::LoopbackHttpServer server{[](const base::testing::HttpRequestSeen& r) {
    const std::size_t resolve = r.target.find("/resolve/");
    if (resolve == std::string::npos) return base::testing::HttpReply{.status = 404};
    return base::testing::HttpReply{.body = r.target.substr(1, resolve - 1) + "@" +
                                            r.target.substr(r.target.rfind('/') + 1)};
  }};
};

TEST_F(LocalImport, ThePublicDemoIsFetchedPackedAndPublishedWithItsProvenance) {
  DemoHub hub;
  // Sends the hub client to the loopback server, keeps its cache inside the test's directory so
  // that earlier downloads cannot answer, and leaves the token unset so that a developer's own is
  // not used. Both runs below happen while this is in force.
  base::testing::ScopedEnvironment env(
      {{"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(hub.server.port())},
       {"HF_HOME", (dir.path() / "hf").string()},
       {"HF_TOKEN", std::nullopt}});
  JobWorker w = worker();
  const std::string id = enqueue("import_public_demo", "d1", JsonObject{}, "demo");
  ASSERT_TRUE(w.run_one());
  const Json job = *repo.get(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("format"), Json("vellox-public-demo-result"));
  EXPECT_EQ(result.at("name"), Json(public_demo::PUBLIC_DEMO_BASE_NAME));
  EXPECT_EQ(result.at("synthetic"), Json(false));
  EXPECT_EQ(result.at("created"), Json(true));
  // ASSERT because the entries at 0 and 1 are read next. The base comes first as the checkpoint,
  // followed by adapters.
  ASSERT_EQ(result.at("public_sources").size(), 4u);
  EXPECT_EQ(result.at("public_sources").at(0),
            Json(JsonObject{{"repository", public_demo::BASE_REPOSITORY},
                            {"revision", public_demo::BASE_REVISION},
                            {"license", public_demo::BASE_LICENSE},
                            {"role", "checkpoint"}}));
  EXPECT_EQ(result.at("public_sources").at(1).at("role"), Json("adapter"));
  EXPECT_FALSE(fs::exists(w.work() / id));

  const std::string again = enqueue("import_public_demo", "d2", JsonObject{}, "demo");
  ASSERT_TRUE(w.run_one());
  const Json found = result_of(*repo.get(again));
  EXPECT_EQ(found.at("created"), Json(false));
  // A run that finds the demo already published reports an empty list, not the four sources again.
  EXPECT_EQ(found.at("public_sources"), Json::array());
}

// No loopback hub is set up here, so the test depends on both refusals, for the missing planner
// and for the missing room, coming before any download.
TEST_F(LocalImport, ThePublicDemoNeedsAPlannerAndRoomBeforeItDownloads) {
  JobWorker without = worker(false);
  const std::string id = enqueue("import_public_demo", "d", JsonObject{}, "demo");
  ASSERT_TRUE(without.run_one());
  EXPECT_EQ(repo.get(id)->at("status"), Json("failed"));
  EXPECT_FALSE(fs::exists(without.work() / id));
  EXPECT_FALSE(fs::exists(catalog / ".incoming" / id));

  base::set_free_space_override([](const fs::path&) { return std::optional<std::uint64_t>(0); });
  JobWorker w = worker();
  // Claimed by hand so that import_public_demo can be called directly and its exact exception
  // checked; through run_one only a failed status would be seen.
  const Json claimed = [&] {
    enqueue("import_public_demo", "full", JsonObject{}, "demo");
    return *repo.claim_next();
  }();
  EXPECT_THAT([&] { w.import_public_demo(claimed); },
              ThrowsMessage<errors::VelloxError>(
                  "selected local folder exceeds available staging capacity"));
  EXPECT_FALSE(fs::exists(w.work() / claimed.at("id").as_string()));
  base::clear_fs_faults();
}

// Tests the hub import without a hub: analyses are written straight into the database and the
// archive writer is a lambda that records its request and packs the local folder.
class HuggingFaceImport : public LocalImport {
 protected:
  std::vector<HuggingFaceArchiveRequest> requests;

  // The lambda captures the fixture, so the worker must not outlive it.
  JobWorker hub_worker() {
    WorkerOptions options;
    options.planner = opaque_planner();
    // The repository archiver stood in for: the "snapshot" is the test's folder.
    options.huggingface_archive_writer = [this](const HuggingFaceArchiveRequest& request) {
      requests.push_back(request);
      // The output path, planner, progress and cancellation hooks are passed on from the request,
      // so staging and progress work as they would for a real archiver. Only the inputs and the
      // kind are fixed.
      Json packed = pack_for_test({.inputs = {folder},
                                   .output = request.output,
                                   .planner = request.planner,
                                   .kind = "checkpoint",
                                   .overwrite = request.overwrite,
                                   .progress_callback = request.progress_callback,
                                   .check_cancelled = request.check_cancelled});
      packed["verified"] = true;
      return packed;
    };
    return JobWorker(db, catalog, options);
  }
  // A completed analysis job of `provider` whose stored result is a hub analysis.
  std::string completed_analysis(const std::string& provider, const std::string& key) {
    // The provider goes only into the job's parameters, while the stored result below describes a
    // Hugging Face source in every case. With "local" the two disagree, which is what the refusal
    // test needs.
    const std::string id =
        enqueue("analyze_import", key,
                JsonObject{{"provider", provider}, {"repository", "owner/tiny"}}, "source:" + key);
    // A job is completed from the claimed state, and no worker runs here, so the claim is made by
    // hand. It takes the next job in the queue, which must be the one just added.
    repo.claim_next();
    const Json analysis(JsonObject{
        {"format", "vellox-import-analysis"},
        {"version", 1},
        {"source", JsonObject{{"provider", "Hugging Face"},
                              {"repository", "owner/tiny"},
                              {"resolved_revision", std::string(40, 'a')}}},
        {"detection", JsonObject{{"probable_kind", "checkpoint"}, {"relationship", Json()}}}});
    repo.complete(id, analysis, {.progress_bytes = 0});
    return id;
  }
};

TEST_F(HuggingFaceImport, TheResolvedCommitIsFetchedAnonymouslyPackedAndPublished) {
  JobWorker w = hub_worker();
  const std::string analysis = completed_analysis("huggingface", "a");
  const Json job = run_import_of(w, "import_huggingface", "i",
                                 {{"analysis_job_id", analysis}, {"name", "Tiny"}});
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].source, "owner/tiny");
  // The commit resolved by the analysis is requested, so what is fetched is the revision that was
  // analysed even if the repository has moved on since.
  EXPECT_EQ(requests[0].revision, std::string(40, 'a'));
  EXPECT_FALSE(requests[0].token);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("reference"), Json("models/tiny"));
  EXPECT_EQ(result.at("source_repository"), Json("owner/tiny"));
  // Unlike a local import, a hub import names only the repository and has no source_provider field
  // at all.
  EXPECT_EQ(result.find("source_provider"), nullptr);
  EXPECT_EQ(result.at("verified"), Json(true));
  EXPECT_FALSE(fs::exists(catalog / ".incoming" / job.at("id").as_string()));
}

TEST_F(HuggingFaceImport, OnlyAHubAnalysisCanBeCommitted) {
  JobWorker w = hub_worker();
  // The stored result looks like a valid hub analysis, so the refusal must come from the provider
  // in the analysis job's parameters.
  const std::string local = completed_analysis("local", "l");
  const std::string id = enqueue("import_huggingface", "i",
                                 JsonObject{{"analysis_job_id", local}, {"name", "Tiny"}}, "x");
  const Json job = *repo.claim_next();
  EXPECT_THAT([&] { w.import_huggingface(job); },
              ThrowsMessage<std::invalid_argument>("import analysis is unavailable"));
  EXPECT_TRUE(requests.empty());
  // The stage is still the one from the claim: this refusal comes before any stage is recorded, in
  // contrast to analyze_import, which records its stage first.
  EXPECT_EQ(repo.get(id)->at("stage"), job.at("stage"));
}

}  // namespace
}  // namespace vellox::console::worker
