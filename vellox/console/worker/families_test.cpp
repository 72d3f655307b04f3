// The family deletion job on a real catalog, database and result folder, whole, refused, repeated
// and stopped at every changing call and database step and then run again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/testing/import_fixtures.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using ::testing::ThrowsMessage;

// Gives each test its own workspace with a job database, a catalog and an outputs folder. A test
// first calls build(), because root, adapter and other are empty until then, queues a job with
// enqueue_deletion() and lets run() work on it. The checks then read the catalog, the database and
// the folders again from disk.
class FamilyDeletionJob : public ::testing::Test {
 protected:
  base::testing::TempDir temp;
  // Members are initialised in the order they are declared, so temp has to stay above workspace,
  // and workspace above the paths built from it. The path is made canonical so that a link in the
  // temporary folder's own path does not end up in the stored result paths.
  fs::path workspace = fs::canonical(temp.path());
  fs::path database_file = workspace / "console.db";
  fs::path catalog = workspace / "catalog";
  fs::path outputs = workspace / "outputs";
  fs::path scratch = workspace / "scratch";
  std::string root, adapter, other;

  // Opens the database file anew on each call, so a check sees what the worker has stored and
  // nothing held in memory.
  jobs::JobRepository repo() const {
    return jobs::JobRepository(database::Database(database_file));
  }

  // A family of a checkpoint and an adapter, another family beside it, their references and
  // private outputs of earlier jobs of the family (a file, a folder, a link, one outside the
  // result folder and one already gone).
  void build() {
    fs::create_directories(scratch);
    lifecycle::catalog_init(catalog);
    root = testing::add_checkpoint(catalog, scratch, "llama", 1);
    // Takes root's id, so the checkpoint has to be added before it.
    adapter = testing::add_adapter(catalog, scratch, "llama-chat", root, 2, "llama");
    other = testing::add_checkpoint(catalog, scratch, "other", 3);
    catalog::catalog_ref_set(catalog, "models/llama", root);
    catalog::catalog_ref_set(catalog, "models/llama/chat", adapter);
    catalog::catalog_ref_set(catalog, "models/other", other);
    // Runs after the artifacts and references are in place, so that the database takes in all of
    // them.
    indexer::sync_catalog(database::Database(database_file), catalog);
    fs::create_directories(outputs / "exports");
    fs::create_directories(outputs / "restores" / "r" / "sub");
    fs::create_directories(workspace / "elsewhere");
    // The 100 bytes here and the 50 bytes of the file below are the sizes behind the 150 output
    // bytes that the deletion test expects.
    base::testing::write_file(outputs / "exports" / "e.vellox", std::string(100, 'e'));
    base::testing::write_file(outputs / "restores" / "r" / "sub" / "f", std::string(50, 'f'));
    base::testing::write_file(workspace / "elsewhere" / "o", "outside");
    fs::create_symlink(outputs / "exports" / "e.vellox", outputs / "exports" / "link");
    // Of these five, a deletion with reclaim counts three as deleted (e, r and the already missing
    // g) and two as skipped (the link l and the outside file o).
    for (const auto& [key, path] : std::vector<std::pair<std::string, fs::path>>{
             {"e", outputs / "exports" / "e.vellox"},
             {"r", outputs / "restores" / "r"},
             {"l", outputs / "exports" / "link"},
             {"o", workspace / "elsewhere" / "o"},
             {"g", outputs / "exports" / "gone.vellox"}}) {
      jobs::EnqueueRequest request;
      request.operation = "export";
      // One output belongs to the adapter, so a deletion that looked only at the root's jobs would
      // leave the restored folder behind.
      request.artifact_id = key == "r" ? adapter : root;
      request.idempotency_key = "output-" + key;
      const std::string id = repo().enqueue(request).job.at("id").as_string();
      // The claim names no job. Each job is completed before the next one is queued, so the claim
      // picks up the one just added.
      repo().claim_next();
      repo().complete(id, Json::object(),
                      {.progress_bytes = 0, .private_result_path = path.string()});
    }
  }

  // Each deletion within a test passes a different key, because a repeated idempotency key would
  // stand for the same request and not for a new job.
  std::string enqueue_deletion(const std::string& key, JsonObject parameters) {
    jobs::EnqueueRequest request;
    request.operation = "delete_family";
    request.artifact_id = root;
    request.idempotency_key = key;
    request.parameters = std::move(parameters);
    request.total_bytes = 10;
    return repo().enqueue(request).job.at("id").as_string();
  }
  // With reclaim the member is left out altogether, so those tests also show that outputs are
  // reclaimed by default. Without it the request carries the number 0, not a boolean.
  JsonObject parameters(bool reclaim = true) const {
    JsonObject p{{"confirm_name", "llama"}, {"artifact_ids", JsonArray{root, adapter}}};
    if (!reclaim) p.insert_or_assign("reclaim_outputs", 0);
    return p;
  }
  // Returns the receipt's result when the job completed and the job record itself otherwise.
  // Callers tell the two apart by "format" or "status", and print the value when the check fails,
  // which shows the job's error.
  Json run(const std::string& id) {
    JobWorker worker(database::Database(database_file), catalog);
    EXPECT_TRUE(worker.run_one());
    const Json job = *repo().get(id);
    if (job.at("status") != Json("completed")) return job;
    return repo().receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // Checks that only the other family is left in the catalog and that the database no longer knows
  // root. A failing ASSERT here leaves this helper but not the test that called it.
  void expect_family_gone() {
    const Json listed = catalog::catalog_list(catalog);
    ASSERT_EQ(listed.at("artifact_count"), Json(1));
    EXPECT_EQ(listed.at("artifacts").at(0).at("id"), Json(other));
    const Json refs = catalog::catalog_ref_list(catalog);
    ASSERT_EQ(refs.at("reference_count"), Json(1));
    EXPECT_EQ(refs.at("references").at(0).at("name"), Json("models/other"));
    catalog::catalog_verify(catalog);
    // Collecting garbage after the job must find nothing, which shows that the deletion itself
    // removed the objects that lost their last user.
    EXPECT_EQ(lifecycle::catalog_gc(catalog).at("orphan_objects"), Json(0));
    EXPECT_FALSE(repository::ConsoleRepository(database::Database(database_file)).family(root));
  }
};

TEST_F(FamilyDeletionJob, RemovesTheFamilyItsObjectsAndItsOutputsAndKeepsTheRest) {
  build();
  const Json result = run(enqueue_deletion("delete", parameters()));
  // A failed job has no result format, so this stops the test before the lookups below and prints
  // the job.
  ASSERT_EQ(result.at("format"), Json("vellox-delete-result")) << base::write_json(result);
  EXPECT_EQ(result.size(), 14u);
  EXPECT_EQ(result.at("family_id"), Json(root));
  EXPECT_EQ(result.at("name"), Json("llama"));
  EXPECT_EQ(result.at("removed_artifacts"), Json(2));
  EXPECT_EQ(result.at("deleted_references"), Json(2));
  EXPECT_GT(result.at("deleted_objects").to_int64().value(), 0);
  // Only checked to be positive, because the number of objects depends on how the fixtures are
  // stored.
  EXPECT_EQ(result.at("deleted_outputs"), Json(3));
  EXPECT_EQ(result.at("skipped_outputs"), Json(2));
  // 100 bytes of the exported file plus 50 in the restored folder; the output that was already
  // gone adds 0.
  EXPECT_EQ(result.at("deleted_output_bytes"), Json(150));
  EXPECT_EQ(result.at("reclaimed_bytes_total").to_int64().value(),
            result.at("reclaimed_catalog_bytes").to_int64().value() + 150);
  EXPECT_EQ(result.at("preserved_downloads"), Json(true));
  EXPECT_EQ(result.at("verified_remaining_catalog"), Json(true));
  expect_family_gone();
  EXPECT_FALSE(fs::exists(outputs / "exports" / "e.vellox"));
  EXPECT_FALSE(fs::exists(outputs / "restores" / "r"));
  EXPECT_TRUE(fs::is_symlink(outputs / "exports" / "link"));
  EXPECT_TRUE(fs::exists(workspace / "elsewhere" / "o"));
  // The skipped outputs' jobs keep their paths.
  EXPECT_EQ(repo().private_results_for_artifacts({root, adapter}).size(), 2u);

  // A repeated deletion still completes, with nothing left to remove.
  const Json again = run(enqueue_deletion("again", parameters()));
  EXPECT_EQ(again.at("removed_artifacts"), Json(0));
  EXPECT_EQ(again.at("deleted_references"), Json(0));
  // The link and the outside file are still recorded on their jobs, so a second run meets them and
  // skips them again.
  EXPECT_EQ(again.at("skipped_outputs"), Json(2));
  expect_family_gone();
}

// The only copy of a retired model: an archive that an active retirement journal names among the
// outputs, or the artifact that a ComfyUI registration of a retired source pins.
TEST_F(FamilyDeletionJob, RefusesToDeleteTheOnlyCopyOfARetiredModel) {
  base::testing::ScopedEnvironment env;
  // Unset so that a value from the surrounding environment cannot lead the worker away from the
  // journals written in this workspace. The scoped object puts the old value back at the end.
  env.set("VELLOX_RETIREMENT_RECEIPTS", std::nullopt);
  build();
  const fs::path receipts = workspace / "retirement-receipts";
  const fs::path journal = receipts / ("retirement-" + std::string(32, 'a') + ".json");
  const fs::path registry = workspace / "comfyui" / "registry.json";
  // Each call overwrites the same journal, so at most one retirement exists at a time.
  const auto retirement = [&](const fs::path& archive, const std::string& state) {
    fs::create_directories(receipts);
    base::testing::write_file(
        journal,
        base::write_json(Json(JsonObject{{"state", state}, {"archive", archive.string()}})));
  };
  // Registers one artifact as the catalog copy of a ComfyUI source. With retained false the source
  // is gone and the pinned artifact is the only copy left.
  const auto pin = [&](const std::string& artifact, bool retained) {
    diffusion_runtime::write_state_json(
        registry, Json(JsonObject{{"format", "vellox-comfyui-runtime-registry"},
                                  {"version", 1},
                                  {"registrations",
                                   JsonObject{{"r", JsonObject{{"catalog_artifact_id", artifact},
                                                               {"source_retained", retained}}}}}}));
  };
  // The journal and the registry lie outside both trees, so arranging a case cannot change the
  // snapshots. One pair therefore serves all the cases.
  const base::testing::TreeSnapshot catalog_before = base::testing::snapshot_tree(catalog);
  const base::testing::TreeSnapshot outputs_before = base::testing::snapshot_tree(outputs);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    JsonObject request;
  };
  // The adapter goes with its base even when the request does not list it.
  const JsonObject root_only{{"confirm_name", "llama"}, {"artifact_ids", JsonArray{root}}};
  // Each case is refused for a single reason. The damaged registry belongs here because a file
  // that cannot be read cannot show that no pin exists.
  const std::vector<Case> refused = {
      {"a committed retirement of an export",
       [&] { retirement(outputs / "exports" / "e.vellox", "committed"); }, parameters()},
      {"a staged retirement inside a restored folder",
       [&] { retirement(outputs / "restores" / "r" / "sub" / "f", "staged"); }, parameters()},
      {"a retired ComfyUI source pinned to the family's adapter", [&] { pin(adapter, false); },
       parameters()},
      {"a pinned dependent the request does not list", [&] { pin(adapter, false); }, root_only},
      {"a damaged ComfyUI registry", [&] { base::testing::write_file(registry, "{"); },
       parameters()},
  };
  int run_count = 0;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case arranged, so that a refusal comes from this case alone.
    // Removing a file that does not exist is no error, which covers the first round.
    fs::remove(journal);
    fs::remove(registry);
    c.arrange();
    const Json job = run(enqueue_deletion("refused-" + std::to_string(++run_count), c.request));
    EXPECT_EQ(job.at("status"), Json("failed"));
    EXPECT_EQ(job.at("error"), Json("operation_failed"));
    // The refusal has to come before the job reaches the stage in which it removes things.
    EXPECT_NE(job.at("stage"), Json("deleting"));
    EXPECT_EQ(base::testing::snapshot_tree(catalog), catalog_before);
    EXPECT_EQ(base::testing::snapshot_tree(outputs), outputs_before);
    EXPECT_TRUE(repository::ConsoleRepository(database::Database(database_file)).family(root));
    EXPECT_EQ(repo().private_results_for_artifacts({root, adapter}).size(), 5u);
  }

  // Ended retirements, retained sources, pins of other families and outputs left alone do not
  // hold the deletion back.
  retirement(outputs / "exports" / "e.vellox", "restored");
  pin(other, false);
  // Leaves the outputs in place, so the next deletion still has them to reclaim although the
  // artifacts are already gone.
  const Json kept = run(enqueue_deletion("kept", parameters(false)));
  ASSERT_EQ(kept.at("format"), Json("vellox-delete-result")) << base::write_json(kept);
  retirement(workspace / "elsewhere" / "o", "committed");  // outside: never removed
  pin(adapter, true);
  const Json again = run(enqueue_deletion("again", parameters()));
  ASSERT_EQ(again.at("format"), Json("vellox-delete-result")) << base::write_json(again);
  expect_family_gone();
}

TEST_F(FamilyDeletionJob, OutputsStayWithoutReclaimAndMalformedRequestsChangeNothing) {
  build();
  const Json result = run(enqueue_deletion("keep", parameters(false)));
  EXPECT_EQ(result.at("deleted_outputs"), Json(0));
  EXPECT_EQ(result.at("skipped_outputs"), Json(0));
  EXPECT_EQ(result.at("deleted_output_bytes"), Json(0));
  EXPECT_TRUE(fs::exists(outputs / "exports" / "e.vellox"));
  EXPECT_EQ(repo().private_results_for_artifacts({root, adapter}).size(), 5u);

  JobWorker worker(database::Database(database_file), catalog);
  // Has the right length but one upper-case letter, so it tests the characters of an id apart from
  // its length.
  std::string upper = adapter;
  upper[0] = 'A';
  // In order: an upper-case letter, an id one character short, a number in place of an id, a list
  // without the root, an empty list, and a value that is no list.
  for (const Json& ids :
       {Json(JsonArray{root, upper}), Json(JsonArray{root, adapter.substr(1)}),
        Json(JsonArray{root, 7}), Json(JsonArray{adapter}), Json(JsonArray{}), Json("x")}) {
    // The JSON text of the ids doubles as the idempotency key, so each malformed request gets its
    // own job.
    const std::string id =
        enqueue_deletion(base::write_json(ids), {{"confirm_name", "llama"}, {"artifact_ids", ids}});
    const Json job = *repo().claim_next();
    // The handler is called directly so that the exception reaches the matcher. Through run_one()
    // a failure shows only as a failed job with a general error.
    EXPECT_THAT([&] { worker.delete_family(job); },
                ThrowsMessage<std::invalid_argument>("family deletion parameters are malformed"))
        << base::write_json(ids);
    EXPECT_NE(repo().get(id)->at("stage"), Json("deleting"));
  }
}

// Stops a child process at changing call 1, 2, 3 and so on, each time on a newly built workspace,
// and finishes the job in this process. The loop ends with the first point that the child
// outlives.
TEST_F(FamilyDeletionJob, EveryStopIsFinishedByRunningTheJobAgain) {
  const std::string id = "00112233445566778899aabbccddeeff";
  const auto fresh = [&] {
    base::testing::clear_folder(workspace);
    build();
    jobs::EnqueueRequest request;
    request.operation = "delete_family";
    request.artifact_id = root;
    request.idempotency_key = "delete";
    request.parameters = parameters();
    testing::enqueue_with_id(database_file, id, request);
  };
  std::uint64_t point = 1;
  for (;; ++point) {
    // Bounds the loop in case the child never runs to its end.
    ASSERT_LT(point, 5000u);
    fresh();
    std::string failure;
    const auto end = base::testing::detail::run_child(
        [&] {
          // The worker is created inside the child, so its memory ends with the child and the
          // recovery has only the disk to go on.
          JobWorker worker(database::Database(database_file), catalog);
          if (!worker.run_one()) throw std::runtime_error("nothing claimed");
        },
        point, failure, base::FsOperation::Change);
    // Failed means that the child reported an error of its own, which is neither a planned stop
    // nor a finished job.
    ASSERT_NE(end, base::testing::detail::ChildEnd::Failed) << point << ": " << failure;
    if (end == base::testing::detail::ChildEnd::Completed) break;
    SCOPED_TRACE(point);
    JobWorker worker(database::Database(database_file), catalog);
    // Has to come before run_one(): a stopped job can still be marked as claimed, and a claim
    // would then pass it over. The result of run_one() is not checked, since a stop after the job
    // was completed can leave nothing to claim.
    worker.recover_interrupted();
    worker.run_one();
    const Json job = *repo().get(id);
    ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    expect_family_gone();
    EXPECT_FALSE(fs::exists(outputs / "exports" / "e.vellox"));
    EXPECT_TRUE(fs::exists(workspace / "elsewhere" / "o"));
  }
  // Guards against a loop that ends early because the stops were not hit, which would let the test
  // pass without testing anything.
  EXPECT_GT(point, 20u);
  // The last point is the one the child outlived, so a loop that ends at 41 made 40 stops.
  RecordProperty("stops", static_cast<int>(point - 1));
}

}  // namespace
}  // namespace vellox::console::worker
