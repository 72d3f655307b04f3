// The Ollama jobs of the worker against the fake Ollama server and its store on disk: the whole
// journey of a family through the queue (analysis, protection, registration, compaction,
// hydration on demand, the inference check, release), the reclaim's Ollama phase with its
// rollback putting every tag back with its blob, and the jobs' refusals of bad parameters.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/testing/ollama_fixture.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::enqueue_job;

// The members are built in the order they are declared, and that order matters: the database path
// comes from the stage, and the repository and the worker both hold on to the database. They are
// destroyed in reverse, so the database outlasts its users.
class OllamaJobs : public ::testing::Test {
 protected:
  vellox::testing::OllamaStage stage;
  database::Database db{stage.state / "console.db"};
  jobs::JobRepository repo{db};
  JobWorker worker{db, stage.root / "catalog"};
  // Counts the jobs of one test and goes into their keys, so running the same operation twice
  // makes two separate jobs.
  int made = 0;

  // Runs one job to its end; its record.
  Json run(const std::string& operation, JsonObject parameters) {
    // The key joins the operation and the counter, as in "ollama_protect-2".
    const std::string id =
        enqueue_job(repo, operation, operation + "-" + std::to_string(++made), parameters);
    // Takes one job from the queue, so the queue must hold nothing else at this point. A job that
    // fails still comes back as a record, which the refusal tests read.
    EXPECT_TRUE(worker.run_one());
    return *repo.get(id);
  }
  // The job record carries only the receipt's id, so the result is looked up through the
  // repository.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // For steps that are expected to succeed. On another status it records a failure with the whole
  // job printed and returns a null Json, without looking for a receipt.
  Json completed(const std::string& operation, JsonObject parameters) {
    const Json job = run(operation, std::move(parameters));
    EXPECT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    return job.at("status") == Json("completed") ? result_of(job) : Json();
  }
  // Maps each model name to the label the inventory gives it. Registration takes that label as
  // "member", and a reclaim takes it as "label" in its members.
  std::map<std::string, std::string> labels() {
    std::map<std::string, std::string> by_name;
    for (const JsonObject& model :
         ollama_inventory::selected_ollama_models(stage.client(), stage.names)) {
      by_name[model.find("name")->as_string()] = model.find("label")->as_string();
    }
    return by_name;
  }
  JsonArray model_names() const {
    JsonArray names;
    for (const std::string& name : stage.names) names.push_back(Json(name));
    return names;
  }
};

// Every step works on what the one before it left behind, from the archive to the registrations to
// the emptied server, so the steps cannot be reordered.
TEST_F(OllamaJobs, AFamilyGoesThroughTheQueueFromAnalysisToHydrationOnDemand) {
  const Json analysis = completed(
      "ollama_analyze", JsonObject{{"base_url", stage.server.url()}, {"models", model_names()}});
  EXPECT_GT(analysis.at("totals").at("raw_bytes").to_int64().value(), 0);

  const Json protection = completed("ollama_protect", JsonObject{{"base_url", stage.server.url()},
                                                                 {"models", model_names()},
                                                                 {"name", "tiny"},
                                                                 {"parent_model", "tiny:q8"}});
  EXPECT_EQ(protection.at("codec"), Json("generic-v1"));
  EXPECT_EQ(protection.at("archive"), Json(stage.archive.string()));
  EXPECT_EQ(protection.at("archive_created"), Json(true));
  EXPECT_EQ(protection.at("members").size(), 3u);
  // A second protection proves the archive and reports it.
  const Json again = completed("ollama_protect", JsonObject{{"base_url", stage.server.url()},
                                                            {"models", model_names()},
                                                            {"name", "tiny"},
                                                            {"parent_model", "tiny:q8"}});
  EXPECT_EQ(again.at("recovered"), Json(true));
  // Ownership is reported when a job makes the archive, as the fallback test checks. This run
  // found one already there, so the field is absent.
  EXPECT_EQ(again.find("archive_ownership"), nullptr);

  const auto by_name = labels();
  std::vector<std::string> ids;
  // The ids are collected in the order of stage.names, and the later steps pick a member by its
  // index.
  for (const std::string& name : stage.names) {
    const Json registered =
        completed("ollama_register", JsonObject{{"base_url", stage.server.url()},
                                                {"family", "tiny"},
                                                {"member", by_name.at(name)},
                                                {"source_model", name},
                                                {"public_name", name}});
    // The job's result must not give away where the archive lies.
    EXPECT_EQ(registered.at("registration").find("archive_path"), nullptr);
    ids.push_back(registered.at("registration").at("id").as_string());
  }
  JsonArray selection;
  for (const std::string& id : ids) selection.push_back(Json(id));
  // Uses run instead of completed because the next check needs the job record itself as well as
  // its result.
  const Json job = run("ollama_compact_inventory", JsonObject{{"registration_ids", selection}});
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  // The worker copies the released bytes into the job's progress, so both figures have to agree.
  EXPECT_EQ(job.at("progress_bytes"), result_of(job).at("logical_bytes_released"));
  // No tag may be left, otherwise the hydration below would not prove that the archive is enough
  // on its own.
  for (const std::string& name : stage.names) EXPECT_FALSE(stage.server.tag_digest(name)) << name;

  // On demand the member comes back from the archive alone, answers, loads and goes again.
  const Json hydrated = completed("ollama_hydrate", JsonObject{{"registration_id", ids[1]}});
  // A true value shows that the blob had to be sent again, so compaction really had removed it
  // from the server.
  EXPECT_EQ(hydrated.at("blob").at("uploaded"), Json(true));
  // The fixture keeps the bare hex digest, while the server names its blobs with the "sha256:"
  // prefix. The checks count on the second name in the stage, the one behind ids[1], being
  // tiny:q5_0.
  const std::string blob = "sha256:" + stage.weights.at("tiny:q5_0");
  // Hashing the bytes the server now holds shows that the weights came back exactly, whatever the
  // job itself reported.
  EXPECT_EQ(base::sha256_hex(base::as_bytes(*stage.server.blob(blob))),
            stage.weights.at("tiny:q5_0"));
  // The nonce uses all three punctuation marks the worker allows, along with both letter cases and
  // a digit. The receipt is expected to carry its hash.
  const Json verified = completed("ollama_verify_inference",
                                  JsonObject{{"registration_id", ids[1]}, {"nonce", "abc.D_9-x"}});
  EXPECT_EQ(verified.at("receipt").at("request_nonce_sha256"),
            Json(base::sha256_hex(base::as_bytes(std::string_view("abc.D_9-x")))));
  EXPECT_EQ(completed("ollama_load", JsonObject{{"registration_id", ids[1]}}).at("loaded"),
            Json(true));
  EXPECT_EQ(completed("ollama_unload", JsonObject{{"registration_id", ids[1]}}).at("present"),
            Json(true));
  // No force is given, so the worker passes false. The release comes after the unload.
  EXPECT_EQ(
      completed("ollama_release_hydration", JsonObject{{"registration_id", ids[1]}}).at("present"),
      Json(true));
  // Releasing takes the blob off the server again, so the space gained by compacting is not lost
  // to a hydration.
  EXPECT_FALSE(stage.server.holds_blob(blob));
  const Json recovery = completed("ollama_recover_compactions", JsonObject{});
  // Nothing was interrupted, so there is nothing to recover. The empty object also exercises the
  // parameter form that the job accepts.
  EXPECT_EQ(recovery.at("recovered"), Json(JsonArray{}));
}

// Four situations share the archive named "solo": no planner, a rerun, a damaged file and a family
// with other contents. Each one needs the file the earlier ones left.
TEST_F(OllamaJobs, ProtectionFallsBackWithoutAPlannerAndRepacksAnArchiveThatNoLongerReads) {
  const JsonObject one{{"base_url", stage.server.url()},
                       {"models", JsonArray{Json("tiny:q8")}},
                       {"name", "solo"},
                       {"parent_model", "tiny:q8"}};
  // The strict run goes first, while no archive exists yet that could be recovered in place of a
  // refusal.
  JsonObject strict = one;
  strict.insert_or_assign("allow_codec_fallback", false);
  const Json refused = run("ollama_protect", strict);
  EXPECT_EQ(refused.at("error_detail").at("message"),
            Json("zediduradi-v1 requires protected planning"));
  const Json fell_back = completed("ollama_protect", one);
  EXPECT_EQ(fell_back.at("codec"), Json("generic-v1"));
  // The result names both the codec that was wanted and the one used, so a fallback never passes
  // silently.
  EXPECT_EQ(fell_back.at("fallback_from"), Json("zediduradi-v1"));
  EXPECT_EQ(fell_back.at("fallback_reason"), Json("protected_planner_unavailable"));
  // The recorded hash must match the file on disk, since ownership is tied to the content and not
  // just to the path.
  EXPECT_EQ(fell_back.at("archive_ownership").at("sha256"),
            Json(base::sha256_file_hex(stage.families / "solo.gguffamily.vellox")));
  // The rerun finds the fallback archive under the second codec and reports it.
  EXPECT_EQ(completed("ollama_protect", one).at("fallback_reason"),
            Json("recovered_generic_fallback"));

  // A final archive cut short (a power cut before its data reached the disk) is moved aside.
  const fs::path archive = stage.families / "solo.gguffamily.vellox";
  // Keeps the good bytes for two purposes: to cut them in half here, and to compare with the
  // repacked archive further down.
  const std::string whole = base::testing::read_file(archive);
  base::testing::write_file(archive, whole.substr(0, whole.size() / 2));
  JsonObject generic = one;
  // Naming the codec asks for the generic one directly, so no fallback is involved in the repack.
  generic.insert_or_assign("codec", "generic-v1");
  const Json repacked = completed("ollama_protect", generic);
  EXPECT_EQ(repacked.at("archive_created"), Json(true));
  // The repacked archive has to equal the first byte for byte, which also shows that packing the
  // same model twice gives the same file.
  EXPECT_EQ(base::sha256_file_hex(archive), base::sha256_hex(base::as_bytes(whole)));
  std::size_t aside = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(stage.families)) {
    // The comparison adds 0 or 1 for each directory entry, so the sum is the number of files moved
    // aside.
    aside += entry.path().filename().string().starts_with(".solo.gguffamily.vellox.unverified-");
  }
  EXPECT_EQ(aside, 1u);
  // One that reads well but holds other models is refused and stays.
  JsonObject other = generic;
  // The family name stays "solo", so the job meets the same archive, but the model asked for is
  // not the one inside.
  other.insert_or_assign("models", JsonArray{Json("tiny:q5_0")});
  other.insert_or_assign("parent_model", "tiny:q5_0");
  EXPECT_EQ(run("ollama_protect", other).at("error_detail").at("message"),
            Json("existing Ollama family does not match the interrupted job"));
  // The refusal must leave the file as it was. Moving it aside is meant for archives that cannot
  // be read.
  EXPECT_EQ(base::sha256_file_hex(archive), base::sha256_hex(base::as_bytes(whole)));
}

// Calls execute directly instead of run_one, so the exception reaches the test and its type and
// message can be compared.
TEST_F(OllamaJobs, MalformedParametersFailBeforeTheStageMoves) {
  // A well-formed id, so the cases that use it get past the identity check and fail on the
  // parameter they are about.
  const std::string good(32, 'a');
  struct Case {
    const char* operation;
    JsonObject parameters;
    const char* message;
  };
  // Most rows break a single rule. Thirty-two capital letters have the right length but the wrong
  // case, "abc" is one character short, a force of 1 is not a boolean, and the same good id given
  // twice is a duplicate.
  const std::vector<Case> cases = {
      {"ollama_hydrate",
       {{"registration_id", std::string(32, 'A')}},
       "Ollama registration identity is malformed"},
      {"ollama_load",
       {{"registration_id", std::string(31, 'a')}},
       "Ollama registration identity is malformed"},
      {"ollama_unload", {{"registration_id", 7}}, "Ollama registration identity is malformed"},
      {"ollama_verify_inference",
       {{"registration_id", good}, {"nonce", "abc"}},
       "Ollama verification nonce is malformed"},
      {"ollama_verify_inference",
       {{"registration_id", good}, {"nonce", "a b/c"}},
       "Ollama verification nonce is malformed"},
      {"ollama_release_hydration",
       {{"registration_id", good}, {"force", 1}},
       "Ollama release parameters are malformed"},
      {"ollama_compact_inventory",
       {{"registration_ids", JsonArray{Json(good), Json(good)}}},
       "Ollama compaction parameters are malformed"},
      {"ollama_compact_inventory",
       {{"registration_ids", good}},
       "Ollama compaction parameters are malformed"},
      {"ollama_recover_compactions", {{"x", 1}}, "Ollama recovery parameters are malformed"},
      {"ollama_analyze",
       {{"base_url", stage.server.url()}, {"models", JsonArray{Json("a"), Json("a")}}},
       "Ollama job parameters are malformed"},
      {"ollama_protect",
       {{"base_url", stage.server.url()},
        {"models", JsonArray{Json("a"), Json("b")}},
        {"name", "tiny"},
        {"parent_model", "a"},
        {"codec", "zediduradi-v1"}},
       "Ollama protection parameters are malformed"},
      {"ollama_register",
       {{"base_url", stage.server.url()}, {"family", "tiny"}, {"member", ""}},
       "Ollama registration parameters are malformed"},
  };
  for (const Case& c : cases) {
    // Adds the operation and its parameters to any failure message, since all the rows run through
    // the same lines.
    SCOPED_TRACE(std::string(c.operation) + " " + base::write_json(Json(c.parameters)));
    const std::string id =
        enqueue_job(repo, c.operation, "bad-" + std::to_string(++made), c.parameters);
    // The queue has to hold only the job just added. Earlier rows were claimed in their own turn,
    // so they do not come up again.
    const Json claimed = *repo.claim_next();
    // Read after the claim, so that only a change made by execute can show up in the comparison.
    const Json stage_before = repo.get(id)->at("stage");
    try {
      worker.execute(claimed);
      // Reached only when the parameters were accepted. It records the failure and lets the
      // remaining rows run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // The worker has to check its parameters before it calls advance. A check moved below that
    // call would make this comparison fail.
    EXPECT_EQ(repo.get(id)->at("stage"), stage_before);
  }
}

// Runs the same compaction as a phase of a larger reclaim, then undoes it through a second job
// that knows the first only by its id.
TEST_F(OllamaJobs, AReclaimCompactsTheFamilyAndItsRollbackPutsEveryTagBack) {
  const auto by_name = labels();
  JsonArray members;
  for (const std::string& name : stage.names) {
    // Each member pairs a source name with its inventory label, the same pairing the single
    // registration job is given.
    members.push_back(Json(JsonObject{{"source_name", name}, {"label", by_name.at(name)}}));
  }
  const JsonObject parameters{
      {"trigger", "manual"},
      {"pipeline_version", 2},
      {"verification_policy", "archive-restore-runtime-inference-journal-v1"},
      {"base_url", stage.server.url()},
      {"ollama_families", JsonArray{Json(JsonObject{{"name", "tiny"},
                                                    {"parent_model", "tiny:q8"},
                                                    {"models", model_names()},
                                                    {"members", members}})}}};
  const Json reclaim = run("local_models_reclaim", parameters);
  ASSERT_EQ(reclaim.at("status"), Json("completed")) << base::write_json(reclaim);
  const Json result = result_of(reclaim);
  const Json& family = result.at("families").at(0);
  EXPECT_EQ(family.at("runtime"), Json("ollama"));
  EXPECT_EQ(family.at("registrations").size(), 3u);
  // Only a positive figure is asked for, because the exact number depends on the fixture's files.
  EXPECT_GT(result.at("physical_bytes_released").to_int64().value(), 0);
  EXPECT_EQ(result.at("recovery").at("format"), Json("vellox-ollama-compaction-recovery"));
  // The tags must be gone here, or finding them after the rollback would prove nothing.
  for (const std::string& name : stage.names) EXPECT_FALSE(stage.server.tag_digest(name)) << name;

  // Built by hand instead of through run, because the artifact id has to be derived from the
  // reclaim's own id.
  jobs::EnqueueRequest request;
  request.operation = "local_models_rollback";
  request.artifact_id = "rollback:" + reclaim.at("id").as_string();
  request.idempotency_key = "rollback";
  // This is the link back to the reclaim whose changes are to be undone.
  request.parameters = JsonObject{{"source_job_id", reclaim.at("id")}};
  const std::string rollback_id = repo.enqueue(request).job.at("id").as_string();
  ASSERT_TRUE(worker.run_one());
  const Json rollback = *repo.get(rollback_id);
  // On failure both records are printed, since the cause may lie in the reclaim as well as in the
  // rollback.
  ASSERT_EQ(rollback.at("status"), Json("completed"))
      << base::write_json(rollback) << base::write_json(*repo.get(reclaim.at("id").as_string()));
  // Asks whether the model is served, which needs more than a tag that exists again.
  for (const std::string& name : stage.names) EXPECT_TRUE(stage.serves(name)) << name;
  // The reclaim made the registrations and the archive: both are gone again.
  EXPECT_TRUE(stage.repository().registrations().empty());
  EXPECT_FALSE(fs::exists(stage.archive));
}

}  // namespace
}  // namespace vellox::console::worker
