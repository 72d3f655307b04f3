// The catalog publication of imports on a real catalog and database: fresh, repeated, resumed,
// refused, and stopped at every file-system call and database step and then resumed by a new
// worker as after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/sample.hpp"
#include "vellox/console/testing/import_fixtures.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using ::testing::ThrowsMessage;

// Default id for staging() and work(), so a test that passes no id means the job enqueued under
// this one.
constexpr const char* JOB_ID = "0123456789abcdef0123456789abcdef";

// The byte total equals the 4096 that the single-import handler passes to publish_import. Jobs
// enqueued into the same database take different keys, such as "one" and "two".
jobs::EnqueueRequest request_of(const std::string& operation, const std::string& key) {
  jobs::EnqueueRequest request;
  request.operation = operation;
  request.artifact_id = "local";
  request.idempotency_key = key;
  request.total_bytes = 4096;
  return request;
}

// Gives each test its own catalog, database and scratch directory under one temporary directory.
// The paths are built from `workspace`, which is built from `temp`, and members initialise in
// declaration order, so that order must stay. The stage methods leave artifact ids in `artifact`
// and `family`, where the handlers from options() pick them up when a job runs.
class CatalogPublication : public ::testing::Test {
 protected:
  base::testing::TempDir temp;
  fs::path workspace = fs::canonical(temp.path());
  fs::path database_file = workspace / "console.db";
  fs::path catalog = workspace / "catalog";
  fs::path scratch = workspace / "scratch";
  std::string artifact;
  std::vector<std::string> family;  // checkpoint first
  bool stage_in_handler = true;     // false: the test stages before the job runs

  void SetUp() override {
    fs::create_directories(scratch);
    lifecycle::catalog_init(catalog);
  }
  // Runs even when a failed ASSERT leaves a test before its own clear_fs_faults call, so an
  // injected fault can't reach the next test or the removal of the temporary directory.
  void TearDown() override { base::clear_fs_faults(); }

  // Staging lies inside the catalog, so a snapshot of the catalog tree covers it too. The work
  // directory lies outside and has to be checked separately.
  fs::path staging(const std::string& id = JOB_ID) const { return catalog / ".incoming" / id; }
  fs::path work(const std::string& id = JOB_ID) const { return workspace / "jobs" / id; }

  // Stages one checkpoint for the single import `id`.
  void stage_single(const std::string& id = JOB_ID, unsigned seed = 3) {
    artifact = testing::add_checkpoint(staging(id), scratch, "My Model", seed);
    fs::create_directories(work(id));
    // Puts content in the work directory, so the later check that it is gone covers a directory
    // that was not empty.
    base::testing::write_file(work(id) / "source.vellox", "packed");
  }
  // Stages the sample's checkpoint and three adapters.
  void stage_family(const std::string& id, const std::string& name) {
    // The checkpoint must be staged first because each adapter is created against family.front().
    family = {testing::add_checkpoint(staging(id), scratch, name, 5)};
    for (unsigned i = 0; i < 3; ++i) {
      // The adapters get the names name-0 to name-2 and the seeds 10 to 12, apart from the
      // checkpoint's 5. The sample test then counts four artifacts, three of them adapters.
      family.push_back(testing::add_adapter(staging(id), scratch, name + "-" + std::to_string(i),
                                            family.front(), 10 + i, name));
    }
  }

  // These fields come back in the job's result beside those the publication adds. The `type` and
  // the boolean `verified` are checked on resume: the refusal table changes each of them and
  // expects an error.
  static Json single_summary(const std::string& artifact_id) {
    return Json(JsonObject{{"type", "single"},
                           {"result", JsonObject{{"artifact_id", artifact_id},
                                                 {"name", "My Model"},
                                                 {"kind", "checkpoint"},
                                                 {"source_provider", "Local folder"},
                                                 {"verified", true}}}});
  }

  // The import handlers stand-in: what a real one does after packing and staging.
  WorkerOptions options() {
    // The handlers capture the fixture, not copies of its fields, so they see the `artifact`,
    // `family` and `stage_in_handler` values of the moment the job runs. A test may therefore
    // stage after building its worker, but the fixture must outlive that worker.
    WorkerOptions o;
    const auto single = [this](JobWorker& worker, const Json& job) {
      const std::string& id = job.at("id").as_string();
      if (stage_in_handler) {
        // As an import handler does: whatever an earlier attempt left goes first.
        fs::remove_all(staging(id));
        // The fixed name and seed give the same artifact id every time, and they match the
        // defaults of stage_single(). The deduplication test and the comparison in the stop test
        // both depend on that.
        artifact = testing::add_checkpoint(staging(id), scratch, "My Model", 3);
      }
      const std::string staged = artifact;
      try {
        // One id serves as the artifact list, the reference's target and the summary's
        // artifact_id. The three have to agree, since a reference to an id outside the list is
        // refused as malformed.
        JobOutcome outcome = worker.publish_import(job, staging(id), {staged},
                                                   JsonObject{{"models/my-model", staged}},
                                                   single_summary(staged), 4096);
        // Called after success and after failure alike. What happens to the staging depends on how
        // far the job got: a cancel before admission removes it, while a failure just after
        // admission leaves it for the resume.
        worker.cleanup_unadmitted_import(job, work(id), staging(id));
        return outcome;
      } catch (...) {
        worker.cleanup_unadmitted_import(job, work(id), staging(id));
        // Passed on so that the worker sees the failure and settles the job's status, such as
        // failed or cancelled.
        throw;
      }
    };
    o.handlers["import_local"] = single;
    // Neither stages nor cleans up: stage_family() must have filled the staging directory and
    // `family` before the job runs, as family.front() is read unconditionally.
    o.handlers["import_sample"] = [this](JobWorker& worker, const Json& job) {
      const std::string& id = job.at("id").as_string();
      JsonObject references;
      // The checkpoint takes the plain sample reference and the adapters take /a1 to /a3 below it,
      // which makes the four references the family test counts.
      references.insert_or_assign(sample::SAMPLE_REFERENCE, family.front());
      for (std::size_t i = 1; i < family.size(); ++i) {
        references.insert_or_assign(
            std::string(sample::SAMPLE_REFERENCE) + "/a" + std::to_string(i), family[i]);
      }
      // The summary carries just the artifact id. The name, counts and savings that the family
      // test finds in the result are added by the worker.
      return worker.publish_import(job, staging(id), family, references,
                                   Json(JsonObject{{"artifact_id", family.front()}}), 1000);
    };
    return o;
  }

  // Every call opens the database file anew and builds fresh handlers, so a second worker shares
  // with the first only what is on disk and in the fixture. That is how the stop test imitates a
  // restart.
  JobWorker worker() { return JobWorker(database::Database(database_file), catalog, options()); }
  // Opens the database file for each query, so assertions see what was stored and not the state of
  // a worker object.
  jobs::JobRepository repo() const {
    return jobs::JobRepository(database::Database(database_file));
  }

  // Goes from the job to its receipt id and from there to the stored result. The status is checked
  // first so that a job that failed is reported with its whole record instead of as a missing
  // receipt. The job must exist, because the lookup is dereferenced directly.
  Json result_of(const std::string& id) const {
    const Json job = *repo().get(id);
    if (job.at("status") != Json("completed")) {
      throw std::runtime_error("job " + id + " is " + base::write_json(job));
    }
    return repo().receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // Meant for jobs that were admitted. The cancel test uses find() instead, because there the key
  // is expected to be absent.
  Json publication_of(const std::string& id) const {
    return repo().checkpoint(id).at("catalog_publication");
  }
};

TEST_F(CatalogPublication, AFreshSingleImportIsReceivedReferencedIndexedAndCleanedUp) {
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  // Created up front, since otherwise the later check that the directory is gone would pass
  // without any cleanup.
  fs::create_directories(work());
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  const Json result = result_of(JOB_ID);
  const std::string id = result.at("artifact_id").as_string();
  EXPECT_EQ(result.at("reference"), Json("models/my-model"));
  EXPECT_TRUE(format::is_digest(result.at("reference_revision")));
  EXPECT_EQ(result.at("family_id"), Json(id));
  EXPECT_TRUE(result.at("incremental_bytes").is_integer());
  EXPECT_GT(result.at("published_objects").to_int64().value(), 0);
  // The catalog starts empty, so there is nothing to reuse.
  EXPECT_EQ(result.at("reused_objects"), Json(0));
  // The scope key marks counters that belong to a recovery attempt, so an uninterrupted import
  // must not carry it.
  EXPECT_EQ(result.find("publication_counters_scope"), nullptr);
  EXPECT_EQ(result.at("source_provider"), Json("Local folder"));
  EXPECT_EQ(repo().get(JOB_ID)->at("progress_bytes"), Json(4096));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(work()));
  const Json publication = publication_of(JOB_ID);
  EXPECT_EQ(publication.at("staging_retained"), Json(false));
  EXPECT_EQ(publication.at("received").at("published_objects"), result.at("published_objects"));
  EXPECT_EQ(catalog::catalog_ref_lookup(catalog, "models/my-model").at("artifact_id"), Json(id));

  // A repeated resume of the same document finishes with the same result and changes nothing.
  const auto before = base::testing::snapshot_tree(catalog);
  // The staging is already gone here, so the resume has to finish from the catalog and the
  // document alone.
  const JobOutcome again = w.resume_catalog_publication(*repo().get(JOB_ID), publication);
  EXPECT_EQ(again.result, result);
  EXPECT_EQ(base::testing::snapshot_tree(catalog), before);

  // A second import of the same content publishes nothing new and keeps the reference.
  const std::string second = "fedcba9876543210fedcba9876543210";
  testing::enqueue_with_id(database_file, second, request_of("import_local", "two"));
  ASSERT_TRUE(w.run_one());
  const Json deduplicated = result_of(second);
  EXPECT_EQ(deduplicated.at("artifact_id"), Json(id));
  EXPECT_EQ(deduplicated.at("published_objects"), Json(0));
  // With nothing published, the reused count must equal all objects of the publication.
  EXPECT_EQ(deduplicated.at("reused_objects"), publication.at("objects"));
  // The reference already points at this artifact, so publishing it again must not give it a new
  // revision.
  EXPECT_EQ(deduplicated.at("reference_revision"), result.at("reference_revision"));
  EXPECT_EQ(catalog::catalog_list(catalog).at("artifact_count"), Json(1));
}

// Starts from the document of a completed job and breaks one thing at a time, so each refusal is
// due to that one change.
TEST_F(CatalogPublication, MalformedDocumentsAndChangedResultsAreRefusedBeforeTheCatalog) {
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  const Json job = *repo().get(JOB_ID);
  const Json good = publication_of(JOB_ID);
  const std::string id = good.at("artifact_ids").at(0).as_string();
  const std::string upper = [&] {
    std::string text = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // `change` edits a copy of the good document, and `message` tells which of the two checks has to
  // refuse it.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  // Expected when a document is wrong in its own shape or names another operation than the job's.
  // Types count as well as values: true and 1.0 are refused as versions although both compare like
  // the number one in many languages.
  const char* malformed = "catalog publication checkpoint is malformed";
  // Expected when the document is well formed but no longer describes this import's result. Two
  // references to the listed id pass the shape check, for example, yet a single import has just
  // one.
  const char* changed = "catalog publication result identity changed";
  for (const Case& c : std::vector<Case>{
           {"version true", [](Json& p) { p["version"] = true; }, malformed},
           {"version 1.0", [](Json& p) { p["version"] = 1.0; }, malformed},
           {"version 2", [](Json& p) { p["version"] = 2; }, malformed},
           {"negative progress", [](Json& p) { p["progress_bytes"] = -1; }, malformed},
           {"boolean objects", [](Json& p) { p["objects"] = true; }, malformed},
           {"upper-case witness",
            [](Json& p) {
              // Replaces one character and keeps the length, so the upper-case letter is the only
              // ground for refusal.
              std::string w = p.at("incoming_witness").as_string();
              w[0] = 'A';
              p["incoming_witness"] = w;
            },
            malformed},
           {"upper-case id", [&](Json& p) { p["artifact_ids"] = JsonArray{upper}; }, malformed},
           {"no ids", [](Json& p) { p["artifact_ids"] = Json::array(); }, malformed},
           {"no manifests", [](Json& p) { p["manifests"] = Json::object(); }, malformed},
           {"no references", [](Json& p) { p["references"] = Json::object(); }, malformed},
           {"reference elsewhere",
            [](Json& p) {
              // Sixty-four letters look like a digest, so what fails is that the target is not
              // among the artifact ids.
              p["references"] = JsonObject{{"models/x", std::string(64, 'a')}};
            },
            malformed},
           {"other operation", [](Json& p) { p["operation"] = "import_huggingface"; }, malformed},
           {"two references",
            [&](Json& p) {
              p["references"] = JsonObject{{"models/a", id}, {"models/b", id}};
            },
            changed},
           {"unverified", [](Json& p) { p["summary"]["result"]["verified"] = 1; }, changed},
           {"other type", [](Json& p) { p["summary"]["type"] = "family"; }, changed},
       }) {
    // A new copy for each case keeps the changes from adding up.
    Json p = good;
    c.change(p);
    const auto before = base::testing::snapshot_tree(catalog);
    EXPECT_THAT([&] { w.resume_catalog_publication(job, p); },
                ThrowsMessage<errors::IntegrityError>(c.message))
        << c.name;
    EXPECT_EQ(base::testing::snapshot_tree(catalog), before) << c.name;
  }
  // More manifests than artifacts are accepted, but each must be in the catalog.
  Json extra = good;
  // Key and value both look like digests, so the document gets past the shape check. The error is
  // then a system_error from looking for the staging, not an IntegrityError.
  extra["manifests"][std::string(64, 'b')] = std::string(64, 'c');
  EXPECT_THROW(w.resume_catalog_publication(job, extra), std::system_error);  // staging is gone
}

TEST_F(CatalogPublication, AChangedStagingOrManifestIsRefusedAndKept) {
  // Stopped right after admission: the document is recorded, nothing is received.
  base::inject_fs_fault({.operation = base::FsOperation::Point,
                         .path_contains = "catalog publication admitted",
                         .error = EIO});
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  base::clear_fs_faults();
  EXPECT_EQ(repo().get(JOB_ID)->at("status"), Json("failed"));
  // An ASSERT because the lines below list and edit this directory.
  ASSERT_TRUE(fs::exists(staging()));
  const fs::path manifest =
      staging() / "manifests" / base::testing::names_in(staging() / "manifests").front();
  // A trailing space leaves the JSON's meaning alone but changes its bytes, which shows that the
  // resume compares the exact content.
  base::testing::write_file(manifest, base::testing::read_file(manifest) + " ");
  // Taken after the edit: the changed staging itself is what must survive the refusal.
  const auto kept = base::testing::snapshot_tree(staging());
  // The restart queues the failed publication again; the resume refuses the changed staging.
  EXPECT_EQ(w.recover_interrupted(), 1);
  ASSERT_TRUE(w.run_one());
  const Json failed = *repo().get(JOB_ID);
  EXPECT_EQ(failed.at("status"), Json("failed"));
  // The job records a general code, so the resume is called directly below to check the exact
  // message.
  EXPECT_EQ(failed.at("error"), Json("archive_verification_failed"));
  EXPECT_EQ(base::testing::snapshot_tree(staging()), kept);
  EXPECT_FALSE(fs::exists(catalog / "manifests" / manifest.filename()));
  EXPECT_THAT([&] { w.resume_catalog_publication(failed, publication_of(JOB_ID)); },
              ThrowsMessage<errors::IntegrityError>(
                  "catalog import staging changed; retaining its contents"));
}

TEST_F(CatalogPublication, APublishedManifestReplacedByALinkIsRefused) {
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  const Json publication = publication_of(JOB_ID);
  const std::string id = publication.at("artifact_ids").at(0).as_string();
  const fs::path manifest = catalog / "manifests" / (id + ".json");
  // The link leads to the same bytes the manifest had, so the refusal comes from the kind of file
  // and not from its content.
  fs::copy_file(manifest, workspace / "copy.json");
  fs::remove(manifest);
  fs::create_symlink(workspace / "copy.json", manifest);
  EXPECT_THAT([&] { w.resume_catalog_publication(*repo().get(JOB_ID), publication); },
              ThrowsMessage<errors::IntegrityError>("published catalog manifest identity changed"));
}

TEST_F(CatalogPublication, ACatalogCompleteWithoutCountersReportsRecoveryCounters) {
  // Stops the job when the catalog already holds everything but the document has no counters yet.
  base::inject_fs_fault({.operation = base::FsOperation::Point,
                         .path_contains = "catalog publication received",
                         .error = EIO});
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  base::clear_fs_faults();
  EXPECT_EQ(repo().get(JOB_ID)->at("status"), Json("failed"));
  EXPECT_EQ(w.recover_interrupted(), 1);
  ASSERT_TRUE(w.run_one());
  const Json result = result_of(JOB_ID);
  const Json publication = publication_of(JOB_ID);
  // The original counts were lost with the stop. The resume finds every object present, so it
  // reports zero published and all reused, and the scope key warns that these numbers don't
  // describe the whole import.
  EXPECT_EQ(result.at("published_objects"), Json(0));
  EXPECT_EQ(result.at("reused_objects"), publication.at("objects"));
  EXPECT_EQ(result.at("publication_counters_scope"), Json("recovery_attempt"));
  EXPECT_EQ(publication.at("staging_retained"), Json(false));
  // A second resume reports exactly the same counters.
  EXPECT_EQ(w.resume_catalog_publication(*repo().get(JOB_ID), publication).result, result);
}

TEST_F(CatalogPublication, ACancelBeforeAdmissionRemovesTheStaging) {
  WorkerOptions o = options();
  // Copied out before the entry is replaced, so the wrapper can still call it. The wrapper holds
  // it by reference, which is why it is declared before the worker.
  const JobHandler publish = o.handlers.at("import_local");
  o.handlers["import_local"] = [&](JobWorker& w, const Json& job) {
    // The job is already claimed and running at this point, so the cancel is first met inside the
    // original handler.
    repo().request_cancel(job.at("id").as_string());
    return publish(w, job);
  };
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  fs::create_directories(work());
  JobWorker w(database::Database(database_file), catalog, o);
  ASSERT_TRUE(w.run_one());
  EXPECT_EQ(repo().get(JOB_ID)->at("status"), Json("cancelled"));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(work()));
  // Without a recorded document there is nothing a later recovery could resume.
  EXPECT_FALSE(repo().checkpoint(JOB_ID).find("catalog_publication"));
  EXPECT_EQ(catalog::catalog_list(catalog).at("artifact_count"), Json(0));
}

TEST_F(CatalogPublication, AFamilyImportGivesTheFamilyResultAndChecksTheFamily) {
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_sample", "sample"));
  // The name must be the sample's base name, as the next test shows by failing with another one.
  stage_family(JOB_ID, std::string(sample::SAMPLE_BASE_NAME));
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  const Json result = result_of(JOB_ID);
  EXPECT_EQ(result.at("format"), Json("vellox-local-sample-result"));
  EXPECT_EQ(result.at("name"), Json(sample::SAMPLE_BASE_NAME));
  EXPECT_EQ(result.at("artifact_id"), Json(family.front()));
  EXPECT_EQ(result.at("artifact_count"), Json(4));
  EXPECT_EQ(result.at("adapter_count"), Json(3));
  EXPECT_EQ(result.at("created"), Json(true));
  EXPECT_EQ(result.at("synthetic"), Json(true));
  EXPECT_TRUE(result.at("savings_percent").is_float());
  // Pins the number of fields, so adding or dropping one in the result needs a change here.
  EXPECT_EQ(result.size(), 17u);
  EXPECT_EQ(catalog::catalog_ref_list(catalog).at("reference_count"), Json(4));

  // The existing-family path: nothing created, no counters, the family's logical bytes.
  const JobOutcome existing = w.sample_result(family.front(), false);
  EXPECT_EQ(existing.result.at("created"), Json(false));
  EXPECT_EQ(existing.result.at("published_objects"), Json(0));
  EXPECT_EQ(Json(existing.progress_bytes), existing.result.at("logical_bytes"));
  // The same family is reported through the public demo's form, which marks it as not synthetic
  // and has 19 fields instead of 17.
  const JobOutcome demo = w.public_demo_result(family.front(), false);
  EXPECT_EQ(demo.result.at("public_sources"), Json::array());
  EXPECT_EQ(demo.result.at("synthetic"), Json(false));
  EXPECT_EQ(demo.result.at("model_files_executed"), Json(false));
  EXPECT_EQ(demo.result.size(), 19u);
  // The id has the form of a digest but no such family exists, so the lookup fails and not the
  // parsing.
  EXPECT_THAT([&] { w.sample_result(std::string(64, 'e'), false); },
              ThrowsMessage<errors::VelloxError>("sample family was not indexed"));
  EXPECT_THAT([&] { w.public_demo_result(std::string(64, 'e'), false); },
              ThrowsMessage<errors::VelloxError>("public demo family was not indexed"));
}

TEST_F(CatalogPublication, AFamilyOfAnotherNameFailsValidation) {
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_sample", "sample"));
  stage_family(JOB_ID, "Someone-Else");
  JobWorker w = worker();
  ASSERT_TRUE(w.run_one());
  const Json job = *repo().get(JOB_ID);
  EXPECT_EQ(job.at("status"), Json("failed"));
  // Reading the document after the failure works because it was recorded before the family was
  // validated.
  EXPECT_THAT([&] { w.resume_catalog_publication(job, publication_of(JOB_ID)); },
              ThrowsMessage<errors::IntegrityError>("published import family failed validation"));
}

// A child runs the worker's step on a single import and is stopped at each file-system call and
// each database step; a new worker, as after a restart, recovers and runs its step. Every run
// ends with the one published artifact, its reference and its result, and no staging left unless
// recorded as retained.
TEST_F(CatalogPublication, EveryStopIsResumedOrRunAgainToTheSameResult) {
  testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
  {
    // The block closes this worker and its database before fresh() deletes the file.
    JobWorker w = worker();
    ASSERT_TRUE(w.run_one());
  }
  Json expected = result_of(JOB_ID);
  // Left out of the comparison because they depend on where a run was stopped. They are checked
  // against the recorded counters in the loop.
  for (const char* key : {"published_objects", "reused_objects"}) expected.as_object().erase(key);
  const std::string artifact_id = expected.at("artifact_id").as_string();
  // From here stage_single() stages before the job, so staging adds no stops, and a handler that
  // runs again uses what the stopped attempt left instead of replacing it.
  stage_in_handler = false;
  // The order matters: the staging lies inside the catalog, so stage_single() has to follow the
  // removal and catalog_init.
  const auto fresh = [&] {
    fs::remove_all(catalog);
    fs::remove_all(work());
    fs::remove(database_file);
    lifecycle::catalog_init(catalog);
    testing::enqueue_with_id(database_file, JOB_ID, request_of("import_local", "one"));
    stage_single();
  };
  std::uint64_t point = 1;
  std::uint64_t resumed = 0;
  // Each round stops the child one step later, until a child finishes without reaching its stop.
  // If a run had 80 steps, points 1 to 80 would stop it and point 81 would end the loop.
  for (;; ++point) {
    ASSERT_LT(point, 5000u);
    fresh();
    std::string failure;
    const auto end = base::testing::detail::run_child(
        [&] {
          JobWorker w = worker();
          // A child that found no job would otherwise count as completed and end the loop too
          // early.
          if (!w.run_one()) throw std::runtime_error("nothing claimed");
        },
        // Reads leave no state of their own; every call that can change the disk is a stop.
        point, failure, base::FsOperation::Change);
    ASSERT_NE(end, base::testing::detail::ChildEnd::Failed) << point << ": " << failure;
    if (end == base::testing::detail::ChildEnd::Completed) break;
    SCOPED_TRACE(point);
    JobWorker w = worker();
    w.recover_interrupted();
    // The return value is ignored because a child stopped after finishing its job leaves nothing
    // to claim. result_of() below throws unless the job is completed.
    w.run_one();
    Json result = result_of(JOB_ID);
    const Json publication = publication_of(JOB_ID);
    const Json& received = publication.at("received");
    EXPECT_EQ(result.at("published_objects"), received.at("published_objects"));
    // Present when the stop fell between receiving the objects and recording the counters. It is
    // erased afterwards because the uninterrupted result has no such key.
    if (result.find("publication_counters_scope") != nullptr) {
      ++resumed;
      EXPECT_EQ(result.at("published_objects"), Json(0));
      EXPECT_EQ(result.at("reused_objects"), publication.at("objects"));
      result.as_object().erase("publication_counters_scope");
    }
    for (const char* key : {"published_objects", "reused_objects"}) result.as_object().erase(key);
    // The same artifact and reference; the reference's revision is new in each run.
    result["reference_revision"] = expected.at("reference_revision");
    EXPECT_EQ(result, expected);
    EXPECT_EQ(catalog::catalog_ref_lookup(catalog, "models/my-model").at("artifact_id"),
              Json(artifact_id));
    catalog::catalog_verify(catalog);
    // Holds in both directions: staging may remain only if recorded as retained, and a record of
    // retained staging needs the directory to exist.
    EXPECT_EQ(fs::exists(staging()), publication.at("staging_retained") == Json(true));
    EXPECT_FALSE(fs::exists(work()));
  }
  // Guards against a loop that ended early and proved little.
  EXPECT_GT(point, 50u);
  // Makes sure that at least one stop led through the recovery-counter branch above.
  EXPECT_GT(resumed, 0u);
  // The last point is the one that completed, so it is not counted as a stop.
  RecordProperty("stops", static_cast<int>(point - 1));
}

}  // namespace
}  // namespace vellox::console::worker
