// The LM Studio jobs through the real worker, on a real console database and real model files:
// analyse a GGUF family, protect it into its managed archive (and prove that archive again on a
// rerun), retire an original, settle the journals and bring the original back byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
using testing::enqueue_job;

// Fixture for the tests below. Members are initialised in the order they are declared, and that
// order matters: the models path comes from its temporary folder, the environment is set from that
// path, and only then are the model files written. A worker is built inside a test, so it starts
// with the environment already in place. The database, the repository and `dir` come from the base
// class.
class LMStudioJobs : public JobsTest {
 protected:
  // A temporary folder of its own for the models, apart from `dir`. That leaves `dir` outside the
  // models root, which the test with the stray source depends on.
  base::testing::TempDir elsewhere;
  // The folder is made canonical before "models" is appended, because `fs::canonical` needs a path
  // that exists and the models folder has yet to be written.
  fs::path models = fs::canonical(elsewhere.path()) / "models";
  // This has to come before any worker is built. Only the models root gets a value; archives and
  // receipts are then expected in the folders under `dir` that `families` and `receipts` name.
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  testing::LMStudioFamily family = testing::write_lmstudio_family(models);
  // The expected place of the archives, worked out here and not created. It is canonical because
  // the tests compare it with the job's result as a plain string, where a symlinked temporary
  // folder would spell the same place differently.
  fs::path families = fs::canonical(dir.path()) / "gguf-families";
  fs::path receipts = fs::canonical(dir.path()) / "retirement-receipts";
  fs::path archive = families / "tiny.gguffamily.vellox";

  // Each call builds a new worker over the same database and catalog. `loaded` holds the model
  // keys that LM Studio is to report as loaded; by default there are none.
  JobWorker worker(std::set<std::string> loaded = {}) {
    return JobWorker(db, dir / "catalog", testing::lmstudio_options(std::move(loaded)));
  }
  // Runs the job through the worker's run step and returns its record.
  Json run(JobWorker& runner, const std::string& id) {
    // `run_one` takes no id, so the job must be the only one waiting. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(runner.run_one());
    return *repo.get(id);
  }
  // A finished job holds only the id of its receipt, and the result sits in that receipt. The job
  // therefore has to have ended with a receipt before this is called.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // The name decides the file name: "tiny" becomes `tiny.gguffamily.vellox`, the path held in
  // `archive`. The parent must be one of the member labels, or the job is refused.
  JsonObject protect_parameters() {
    return JsonObject{{"name", Json("tiny")},
                      {"parent", Json("q8_0")},
                      {"members", testing::family_members(family)}};
  }
  // The claimed record of a new job, for the handlers called directly; `attempts` stands in for
  // the claims an interrupted job has had.
  Json record(const std::string& operation, JsonObject parameters, std::int64_t attempts = 1) {
    // The counter gives each call its own idempotency key, "direct-1", then "direct-2", so a
    // second request with equal parameters is a job of its own. Claiming takes the job off the
    // queue, so a later `run` does not pick it up; nothing else may be waiting when this is
    // called.
    enqueue_job(repo, operation, "direct-" + std::to_string(++direct_jobs), std::move(parameters));
    Json job = *repo.claim_next();
    // Only this copy of the record is changed. The handler reads the number from the record it is
    // given, while the database keeps the real count of claims.
    job.as_object().insert_or_assign("attempts", Json(attempts));
    return job;
  }
  int direct_jobs = 0;
  // A well-formed request to retire an MLX folder. The digest is just 64 letters 'a' and is no
  // hash of the folder, but both digest fields agree, so the request passes the check of its form
  // and gets as far as the question of MLX support.
  static JsonObject retire_parameters_for_folder(const fs::path& folder) {
    const std::string digest(64, 'a');
    return JsonObject{{"archive", Json("tiny")},
                      {"source", Json(folder.string())},
                      {"label", Json("q4")},
                      {"expected_sha256", Json(digest)},
                      {"confirmation_sha256", Json(digest)},
                      {"model_key", Json("tiny-MLX")},
                      {"format", Json("mlx")}};
  }
};

// One worker and one family go through the whole life of an archive, and each stage needs the one
// before: the retirement needs the archive, the recovery needs the retirement's journal, and the
// restore needs its receipt.
TEST_F(LMStudioJobs, AnalyseProtectRetireRecoverAndRestoreTheFamily) {
  JobWorker runner = worker();
  // Both files are read now because the child is gone after the retirement. Its bytes later give
  // the expected freed size and the content to compare after the restore.
  const std::string parent_bytes = base::testing::read_file(family.parent);
  const std::string child_bytes = base::testing::read_file(family.child);

  const std::string analysis = enqueue_job(
      repo, "lmstudio_analyze", "analyze",
      JsonObject{{"hash_tensors", Json(true)}, {"members", testing::family_members(family)}});
  const Json analysed = run(runner, analysis);
  ASSERT_EQ(analysed.at("status"), Json("completed")) << base::write_json(analysed);
  const Json document = result_of(analysed);
  EXPECT_EQ(document.at("format"), Json("vellox-gguf-family-analysis"));
  EXPECT_EQ(document.at("hash_tensors"), Json(true));
  // The finished job's progress has to equal the raw size of the family, so that a progress bar
  // ends at its full length.
  EXPECT_EQ(analysed.at("progress_bytes"), document.at("totals").at("raw_bytes"));

  const Json protected_job =
      run(runner, enqueue_job(repo, "lmstudio_protect", "protect", protect_parameters()));
  ASSERT_EQ(protected_job.at("status"), Json("completed")) << base::write_json(protected_job);
  const Json packed = result_of(protected_job);
  EXPECT_EQ(packed.at("archive"), Json(archive.string()));
  EXPECT_EQ(packed.at("codec"), Json("generic-v1"));
  EXPECT_EQ(packed.at("model_format"), Json("gguf"));
  EXPECT_EQ(packed.at("verified"), Json(true));
  // The generic codec was used because the request named no other. The key for a fallback must be
  // absent here, not merely empty.
  EXPECT_EQ(packed.find("fallback_from"), nullptr);
  EXPECT_EQ(protected_job.at("progress_bytes"), packed.at("raw_family_bytes"));
  EXPECT_TRUE(gguf_family::verify_gguf_family(archive).at("valid").as_bool());

  // A rerun of the same request proves the archive instead of writing it again.
  const auto written = fs::last_write_time(archive);
  // The new idempotency key makes this a second job with the same parameters. With the first key
  // it would count as the same request, and the handler's recovery path would not be exercised.
  const Json rerun =
      run(runner, enqueue_job(repo, "lmstudio_protect", "again", protect_parameters()));
  ASSERT_EQ(rerun.at("status"), Json("completed")) << base::write_json(rerun);
  const Json recovered = result_of(rerun);
  EXPECT_EQ(recovered.at("recovered"), Json(true));
  // No retirement has taken place yet, so the rerun has none to settle and the list is empty.
  EXPECT_EQ(recovered.at("recovered_retirements"), Json(JsonArray{}));
  EXPECT_EQ(recovered.at("raw_family_bytes"), packed.at("raw_family_bytes"));
  // An unchanged write time shows that the archive was left alone, which equal sizes in the result
  // would not prove.
  EXPECT_EQ(fs::last_write_time(archive), written);

  const Json retired_job =
      run(runner, enqueue_job(repo, "lmstudio_retire", "retire",
                              testing::retire_parameters(family.child, "q5_0")));
  ASSERT_EQ(retired_job.at("status"), Json("completed")) << base::write_json(retired_job);
  const Json retired = result_of(retired_job);
  // `symlink_status` does not follow links. A plain `exists` on the path would also be false for a
  // dangling link left in the child's place, and this check would then pass wrongly.
  EXPECT_FALSE(fs::exists(fs::symlink_status(family.child)));
  EXPECT_EQ(retired.at("retired"), Json(true));
  EXPECT_EQ(retired.at("freed_bytes"), Json(static_cast<std::int64_t>(child_bytes.size())));
  EXPECT_EQ(retired_job.at("progress_bytes"), retired.at("freed_bytes"));
  const fs::path receipt(retired.at("receipt").as_string());
  // The result names the receipt by its full path. It must lie directly in the receipts folder,
  // where the recovery below looks for journals.
  EXPECT_EQ(receipt.parent_path(), receipts);
  EXPECT_EQ(base::testing::read_file(family.parent), parent_bytes);

  // The retirement above is already committed, so the recovery has nothing to finish. Its
  // transaction is listed as unchanged, not as recovered.
  const Json recovery =
      run(runner, enqueue_job(repo, "lmstudio_recover_retirements", "recover", JsonObject{}));
  ASSERT_EQ(recovery.at("status"), Json("completed")) << base::write_json(recovery);
  const Json report = result_of(recovery);
  EXPECT_EQ(report.at("recovered"), Json(JsonArray{}));
  EXPECT_EQ(report.at("unchanged"), Json(JsonArray{retired.at("transaction_id")}));
  EXPECT_EQ(report.at("mlx").at("recovered"), Json(JsonArray{}));

  // A journal that cannot be settled is reported, and no longer stops the job or the others.
  const fs::path broken = receipts / "retirement-0.json";
  // A lone brace is not valid JSON, so the journal cannot be parsed. Its name begins with
  // "retirement-" like a real one, so the recovery picks it up.
  base::testing::write_file(broken, "{");
  const Json blocked =
      run(runner, enqueue_job(repo, "lmstudio_recover_retirements", "recover again", JsonObject{}));
  ASSERT_EQ(blocked.at("status"), Json("completed")) << base::write_json(blocked);
  const Json reported = result_of(blocked);
  // The good journal is still settled next to the broken one, and the job completes. The failure
  // shows up only in the `failed` list, with the path and the reason.
  EXPECT_EQ(reported.at("unchanged"), Json(JsonArray{retired.at("transaction_id")}));
  ASSERT_EQ(reported.at("failed").size(), 1u);
  EXPECT_EQ(reported.at("failed").at(std::size_t{0}).at("receipt"), Json(broken.string()));
  EXPECT_EQ(reported.at("failed").at(std::size_t{0}).at("error"),
            Json("retirement journal is unreadable: " + broken.string()));
  // The broken journal is removed so that the restore below starts from a receipts folder holding
  // only the real one.
  base::remove_file(broken);

  // The restore is called directly, without a job, on the receipt path that the retirement
  // returned. The child must come back with exactly the bytes read at the start.
  retirement::restore_committed_retirement(receipt, {models});
  EXPECT_EQ(base::testing::read_file(family.child), child_bytes);
}

// Two rules of retirement: a model that LM Studio reports as loaded is refused, and a retried job
// returns the retirement it had already committed instead of failing on the absent file.
TEST_F(LMStudioJobs, ARetriedRetirementAnswersWithTheCommittedOneAndALoadedModelStays) {
  // The loaded model is named by its path below the models root. The parent's request further down
  // gives the same text as its model key, and that match leads to the refusal.
  JobWorker runner = worker({"tiny-org/tiny-GGUF/parent.gguf"});
  ASSERT_EQ(
      run(runner, enqueue_job(repo, "lmstudio_protect", "p", protect_parameters())).at("status"),
      Json("completed"));
  // LM Studio has the parent loaded (under its path): the retirement refuses, the file stays.
  try {
    // The handler is called directly so that its exception reaches the test. Run through the
    // queue, the refusal would have to be read from the job's record.
    runner.lmstudio_retire(record(
        "lmstudio_retire",
        testing::retire_parameters(family.parent, "q8_0", "tiny-org/tiny-GGUF/parent.gguf")));
    // `FAIL` records the failure and returns from the test; under gtest's default settings it does
    // not throw, so the handler below does not catch it.
    FAIL() << "a loaded model was retired";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "cannot retire a model currently loaded by LM Studio");
  }
  EXPECT_TRUE(fs::exists(family.parent));

  // The calls below use the same parameters but are separate jobs with separate ids, so the
  // committed retirement has to be found by what was asked for and not by the job's id.
  const JsonObject child = testing::retire_parameters(family.child, "q5_0");
  const JobOutcome first = runner.lmstudio_retire(record("lmstudio_retire", child));
  // An ASSERT, because the retry cases below mean nothing while the child is still there.
  ASSERT_FALSE(fs::exists(family.child));
  // The first attempt of a job whose original is gone fails on the missing original; a retry
  // finds the committed retirement.
  EXPECT_THROW(runner.lmstudio_retire(record("lmstudio_retire", child, 1)), errors::VelloxError);
  const JobOutcome again = runner.lmstudio_retire(record("lmstudio_retire", child, 2));
  EXPECT_EQ(again.result.at("recovered"), Json(true));
  // The same transaction id proves that the retry reports the first retirement and did not begin
  // another. The progress must agree too, so the retried job ends with the same figure.
  EXPECT_EQ(again.result.at("transaction_id"), first.result.at("transaction_id"));
  EXPECT_EQ(again.progress_bytes, first.progress_bytes);
}

// Protection works without LM Studio, but retirement does not: if the loaded models cannot be
// listed, the original must stay where it is.
TEST_F(LMStudioJobs, WithoutLMStudioNothingIsRetired) {
  // This worker is built without the LM Studio options that the fixture's `worker` passes, so it
  // has no way to list the loaded models.
  JobWorker runner(db, dir / "catalog");
  ASSERT_EQ(
      run(runner, enqueue_job(repo, "lmstudio_protect", "p", protect_parameters())).at("status"),
      Json("completed"));
  try {
    runner.lmstudio_retire(
        record("lmstudio_retire", testing::retire_parameters(family.child, "q5_0")));
    FAIL() << "retired without knowing LM Studio's loaded models";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "LM Studio CLI is not installed or executable");
  }
  EXPECT_TRUE(fs::exists(family.child));
  // No journal exists either, so the refusal comes before the retirement records any intent that a
  // later recovery would have to settle.
  EXPECT_TRUE(retirement::journal_files(receipts, "retirement-").empty());
}

// Malformed parameters must end in `std::invalid_argument` with a fixed message, which keeps them
// apart from the `VelloxError` of work that was attempted and refused. The cases go through
// `execute`, so the choice of handler by operation name is covered as well.
TEST_F(LMStudioJobs, MalformedRequestsAreRefusedBeforeAnythingIsRead) {
  JobWorker runner = worker();
  const JsonObject good = testing::retire_parameters(family.child, "q5_0");
  const std::string digest = good.find("expected_sha256")->as_string();
  // The parameters are taken by value, so `good` stays unchanged from case to case. Calls can be
  // nested to change two fields.
  const auto with = [&](JsonObject base_parameters, const std::string& key, Json value) {
    base_parameters.insert_or_assign(key, std::move(value));
    return base_parameters;
  };
  struct Case {
    const char* name;
    std::string operation;
    JsonObject parameters;
    const char* message;
  };
  std::string upper = digest;
  // The cast to `unsigned char` is needed because `toupper` is undefined for negative values,
  // which a plain `char` can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case departs from a usable request in the point its name gives. In the upper-case digest
  // case both digest fields change together, so they still agree and only the letter case can be
  // refused. In the differing confirmation case the 64 zeros are a well-formed digest, so only the
  // mismatch is left to object to.
  const std::vector<Case> cases = {
      {"analysis without hash_tensors", "lmstudio_analyze",
       JsonObject{{"members", testing::family_members(family)}},
       "LM Studio analysis parameters are malformed"},
      {"analysis of safetensors", "lmstudio_analyze",
       JsonObject{{"hash_tensors", Json(false)},
                  {"format", Json("safetensors")},
                  {"members", testing::family_members(family)}},
       "LM Studio analysis parameters are malformed"},
      {"analysis with a null format", "lmstudio_analyze",
       JsonObject{{"hash_tensors", Json(false)},
                  {"format", Json()},
                  {"members", testing::family_members(family)}},
       "LM Studio analysis parameters are malformed"},
      {"cross-quant of GGUF", "lmstudio_protect",
       with(protect_parameters(), "codec", Json("cross-quant-v2")),
       "LM Studio protection parameters are malformed"},
      {"fallback as a number", "lmstudio_protect",
       with(protect_parameters(), "allow_codec_fallback", Json(1)),
       "LM Studio protection parameters are malformed"},
      {"no members", "lmstudio_protect", with(protect_parameters(), "members", Json(JsonArray{})),
       "LM Studio model members are malformed"},
      {"unknown parent", "lmstudio_protect", with(protect_parameters(), "parent", Json("q4")),
       "LM Studio protection parent is unavailable"},
      {"upper-case digest", "lmstudio_retire",
       with(with(good, "expected_sha256", Json(upper)), "confirmation_sha256", Json(upper)),
       "LM Studio retirement parameters are malformed"},
      {"confirmation differs", "lmstudio_retire",
       with(good, "confirmation_sha256", Json(std::string(64, '0'))),
       "LM Studio retirement parameters are malformed"},
      {"empty model key", "lmstudio_retire", with(good, "model_key", Json("")),
       "LM Studio retirement parameters are malformed"},
      {"half a proof", "lmstudio_retire", with(good, "verified_restore_cycles", Json(2)),
       "LM Studio retirement parameters are malformed"},
      {"MLX with the GGUF intramodel codec", "lmstudio_retire",
       with(with(good, "format", Json("mlx")), "codec", Json("zediduradi-v1")),
       "LM Studio retirement parameters are malformed"},
      {"parent source as a number", "lmstudio_retire",
       with(good, "cross_quant_parent_source", Json(3)),
       "LM Studio retirement parameters are malformed"},
      {"recovery with a key", "lmstudio_recover_retirements", JsonObject{{"x", Json()}},
       "LM Studio recovery parameters are malformed"},
  };
  for (const Case& c : cases) {
    // The case name is added to any failure inside the loop, which would otherwise point to the
    // same few lines for all the cases.
    SCOPED_TRACE(c.name);
    const Json job = record(c.operation, c.parameters);
    try {
      runner.execute(job);
      // `ADD_FAILURE` records the failure and carries on, so one accepted request does not hide
      // the cases after it.
      ADD_FAILURE() << "accepted";
    } catch (const errors::VelloxError& error) {
      ADD_FAILURE() << "a service error: " << error.what();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Checked once after all the cases: none of the refused requests wrote the archive or touched
  // the child.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::exists(family.child));
}

// The worker has no planner, which the requested codec needs. Without permission to fall back the
// job is refused; with it the generic codec is used and the result says so.
TEST_F(LMStudioJobs, IntramodelWithoutPlannerFallsBackOnlyWhenAllowed) {
  JobWorker runner = worker();
  // A family of one member that is its own parent. It names its codec outright, so a generic
  // archive can only come from the fallback.
  JsonObject single{
      {"name", Json("solo")},
      {"parent", Json("q8_0")},
      {"codec", Json("zediduradi-v1")},
      {"members",
       Json(JsonArray{JsonObject{{"label", Json("q8_0")},
                                 {"paths", Json(JsonArray{Json(family.parent.string())})}}})}};
  try {
    runner.lmstudio_protect(record("lmstudio_protect", single));
    FAIL() << "packed an intramodel archive without planner";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "zediduradi-v1 requires protected planning");
  }
  // The parameters stay the same apart from this flag, so the different outcome can only come from
  // it. This time the job goes through the queue, because the test reads its stored receipt.
  single.insert_or_assign("allow_codec_fallback", Json(true));
  const std::string id = enqueue_job(repo, "lmstudio_protect", "solo", single);
  const Json job = run(runner, id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("codec"), Json("generic-v1"));
  EXPECT_EQ(result.at("fallback_from"), Json("zediduradi-v1"));
  EXPECT_EQ(result.at("fallback_reason"), Json("protected_planner_unavailable"));
  EXPECT_EQ(result.at("archive"), Json((families / "solo.gguffamily.vellox").string()));
  // The rerun proves the generic archive and says again why it is generic.
  const Json rerun = result_of(run(runner, enqueue_job(repo, "lmstudio_protect", "solo2", single)));
  EXPECT_EQ(rerun.at("recovered"), Json(true));
  // The archive on disk is generic although the request still names the other codec. The rerun
  // must accept that pair and give the reason again, or the result would seem to contradict the
  // request.
  EXPECT_EQ(rerun.at("fallback_reason"), Json("protected_planner_unavailable"));
}

// A member may consist of several files. The test packs one next to a single-file parent, then
// checks that a source outside the models root is refused.
TEST_F(LMStudioJobs, AMemberOfSeveralFilesIsPackedAsABundleFamily) {
  JobWorker runner = worker();
  const fs::path shards = models / "tiny-org" / "shards";
  fs::create_directories(shards);
  // One model in two shards: its first tensor in one, the norm in the other.
  namespace gguf_fixture = vellox::testing;
  // The tensor is 64 by 4, which is 256 values. Q8_0 stores 32 values in a block, so it takes 8
  // blocks.
  const base::Bytes weight = gguf_fixture::q8_blocks(8, 1);
  // The norm has 16 values of 4 bytes each, which gives the 64 bytes here.
  const base::Bytes norm(64, 9);
  base::testing::write_file(
      shards / "part-1.gguf",
      gguf_fixture::gguf_bytes(
          {}, {{"blk.0.weight", gguf_fixture::GGML_Q8_0, {64, 4}, weight.size()}}, {weight}));
  base::testing::write_file(
      shards / "part-2.gguf",
      gguf_fixture::gguf_bytes({}, {{"norm", gguf_fixture::GGML_F32, {16}, norm.size()}}, {norm}));
  // The two shards stand under one label, "split", so they are one member. With the parent that
  // makes the two members expected below, not three.
  JsonObject parameters{
      {"name", Json("bundle")},
      {"parent", Json("q8_0")},
      {"members",
       Json(JsonArray{
           JsonObject{{"label", Json("q8_0")},
                      {"paths", Json(JsonArray{Json(family.parent.string())})}},
           JsonObject{{"label", Json("split")},
                      {"paths", Json(JsonArray{Json((shards / "part-1.gguf").string()),
                                               Json((shards / "part-2.gguf").string())})}}})}};
  const Json job = run(runner, enqueue_job(repo, "lmstudio_protect", "bundle", parameters));
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const fs::path packed = families / "bundle.gguffamily.vellox";
  const Json inspection = gguf_family::inspect_gguf_family(packed);
  EXPECT_EQ(inspection.at("members").size(), 2u);
  // The text of the whole inspection is searched, so the test does not depend on where in the
  // document the per-file details appear.
  EXPECT_NE(base::write_json(inspection).find("file_details"), std::string::npos);
  // A source outside LM Studio's models root is refused before anything is written.
  JsonObject outside = parameters;
  // A new name keeps this request away from the bundle archive just written. Under the old name
  // the job could fail on that existing archive instead.
  outside.insert_or_assign("name", Json("outside"));
  // The stray file has the same bytes as the valid parent, so its place is the only thing that can
  // be refused.
  base::testing::write_file(dir / "stray.gguf", base::testing::read_file(family.parent));
  outside.insert_or_assign(
      "members",
      Json(JsonArray{JsonObject{{"label", Json("q8_0")},
                                {"paths", Json(JsonArray{Json((dir / "stray.gguf").string())})}}}));
  try {
    runner.lmstudio_protect(record("lmstudio_protect", outside));
    FAIL() << "packed a source outside the models root";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "model source is outside the configured LM Studio models root");
  }
  EXPECT_FALSE(fs::exists(families / "outside.gguffamily.vellox"));
}

// This worker has no MLX retirement. Work that needs it must fail with a clear error and leave the
// files alone; it must not be skipped and reported as done.
TEST_F(LMStudioJobs, MlxWorkWithoutItsModulesIsRefusedNotFaked) {
  JobWorker runner = worker();
  // Nothing to settle: the MLX half of the recovery reports nothing.
  const JobOutcome empty =
      runner.lmstudio_recover_retirements(record("lmstudio_recover_retirements", JsonObject{}));
  EXPECT_EQ(empty.result.at("mlx").at("unchanged"), Json(JsonArray{}));
  // An MLX journal that only the MLX retirement could settle.
  base::testing::write_file(receipts / "mlx-retirement-0123.json", "{}");
  // The GGUF recovery lists a broken journal and goes on, but here the whole job has to fail:
  // nothing in this worker can settle the MLX journal, and a completed job would suggest that it
  // had been dealt with.
  try {
    runner.lmstudio_recover_retirements(record("lmstudio_recover_retirements", JsonObject{}));
    FAIL() << "an MLX journal was passed over";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "MLX retirement is unavailable");
  }
  // The folder lies inside the models root, so the refusal cannot be about its place.
  const fs::path folder = models / "tiny-org" / "tiny-MLX";
  fs::create_directories(folder);
  base::testing::write_file(folder / "config.json", "{}");
  JsonObject mlx = retire_parameters_for_folder(folder);
  try {
    runner.lmstudio_retire(record("lmstudio_retire", mlx));
    FAIL() << "an MLX folder was retired";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "MLX retirement is unavailable");
  }
  EXPECT_TRUE(fs::exists(folder / "config.json"));
}

// An existing archive answers a repeated request only if the sources still match it. A changed
// source is refused, and the archive is not overwritten.
TEST_F(LMStudioJobs, AChangedSourceDoesNotMatchTheInterruptedArchive) {
  JobWorker runner = worker();
  ASSERT_EQ(
      run(runner, enqueue_job(repo, "lmstudio_protect", "p", protect_parameters())).at("status"),
      Json("completed"));
  std::string bytes = base::testing::read_file(family.child);
  // One flipped bit in the last byte keeps the file's length, so a comparison of sizes alone would
  // not notice the change.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  base::testing::write_file(family.child, bytes);
  try {
    runner.lmstudio_protect(record("lmstudio_protect", protect_parameters()));
    FAIL() << "a changed source matched";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "existing model family does not match the interrupted job");
  }
  // The refused job must leave the earlier archive whole, since it still holds the child as it was
  // before the change.
  EXPECT_TRUE(gguf_family::verify_gguf_family(archive).at("valid").as_bool());
}

}  // namespace
}  // namespace vellox::console::worker
