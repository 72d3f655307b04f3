// The local-model reclaim through the real worker: its parameters checked before anything
// changes, its consent and retirement guard, the LM Studio protection phase with its rollback
// records, the budget gate and the result document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
using local_model_policy::LocalModelConsentRevoked;
using testing::enqueue_job;

// The parameter check accepts this exact text as verification_policy; the "other policy" case
// below replaces it with "x" and the request is refused as malformed.
constexpr const char* POLICY = "archive-restore-runtime-inference-journal-v1";

// gtest builds a fresh fixture for each test, so a test that retires or adds files cannot affect
// the next one. The members initialise in declaration order, and each of them leans on an earlier
// one: models needs elsewhere, env needs models, and family is written into models. Keep that
// order when adding fields.
class Reclaim : public JobsTest {
 protected:
  base::testing::TempDir elsewhere;
  // canonical() throws on a path that does not exist, so it is applied to the temporary folder and
  // "models" is appended afterwards. Resolving symlinks first keeps these paths equal to resolved
  // ones when they are compared as text.
  fs::path models = fs::canonical(elsewhere.path()) / "models";
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  // Writes the parent and child model files to disk before the test body starts; the bodies then
  // check whether both are still there.
  testing::LMStudioFamily family = testing::write_lmstudio_family(models);
  // Where the worker is expected to put the archive; nothing is created here, so its absence after
  // a refusal shows that no packing was finished. The file name follows the family name "tiny" in
  // lmstudio_family, and the two must change together.
  fs::path archive = fs::canonical(dir.path()) / "gguf-families" / "tiny.gguffamily.vellox";

  // A valid two-member family whose parent is the q8_0 label. With compact false the originals
  // stay beside the archive; with true they are to be retired into it.
  JsonObject lmstudio_family(bool compact) {
    return JsonObject{{"name", Json("tiny")},
                      {"parent", Json("q8_0")},
                      {"compact", Json(compact)},
                      {"members", testing::family_members(family)}};
  }
  // Fills in only the LM Studio list. Tests for the other runtimes pass an empty array and add
  // "diffusion_items" or "families" themselves. The default trigger "manual" needs no stored
  // consent, so most tests can ignore the policy store.
  JsonObject parameters(JsonArray families, const std::string& trigger = "manual") {
    return JsonObject{{"trigger", Json(trigger)},
                      {"pipeline_version", Json(2)},
                      {"verification_policy", Json(POLICY)},
                      {"lmstudio_families", Json(std::move(families))}};
  }
  // Takes the job through the queue, so a thrown error ends up as a stored status instead of
  // reaching the test. The check is EXPECT_TRUE because gtest's ASSERT macros can only be used in
  // functions returning void.
  Json run(JobWorker& worker, const std::string& id) {
    EXPECT_TRUE(worker.run_one());
    return *repo.get(id);
  }
  // Follows the job's receipt id to the stored result. Callers assert the status "completed"
  // first, since a job without a receipt has no id to follow.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // Claims the job without running it, so a test can call local_models_reclaim directly and catch
  // the exception itself. claim_next takes whatever is queued, so the queue must be empty
  // beforehand. The counter gives each job its own idempotency key: "direct-1", then "direct-2".
  Json claimed(JsonObject parameters) {
    enqueue_job(repo, "local_models_reclaim", "direct-" + std::to_string(++made), parameters);
    return *repo.claim_next();
  }
  int made = 0;
};

TEST_F(Reclaim, AProtectOnlyFamilyKeepsItsOriginalsAndRecordsItsArchive) {
  JobWorker worker(db, dir / "catalog");
  // The last argument, 12345, is the job's total size; it comes back as progress_bytes once the
  // job completes.
  const std::string id = enqueue_job(repo, "local_models_reclaim", "r",
                                     parameters(JsonArray{lmstudio_family(false)}), 12345);
  const Json job = run(worker, id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("format"), Json("vellox-local-model-reclaim-result"));
  EXPECT_EQ(result.at("version"), Json(3));
  EXPECT_EQ(result.at("protected_families"), Json(1));
  EXPECT_EQ(result.at("compacted_families"), Json(0));
  EXPECT_EQ(result.at("lmstudio_originals_retained"), Json(1));
  // The archive was added but both originals stayed, so nothing is counted as saved.
  EXPECT_EQ(result.at("net_space_saved_bytes"), Json(0));
  EXPECT_EQ(result.at("recovery"), Json(JsonObject{{"verified", true}, {"skipped", true}}));
  const Json& record = result.at("families").at(0);
  EXPECT_EQ(record.at("runtime"), Json("lmstudio"));
  EXPECT_EQ(record.at("models"), Json(JsonArray{Json("q8_0"), Json("q5_0")}));
  EXPECT_EQ(record.at("source_retained"), Json(true));
  // A family that is not compacted still gets a compaction record; here "skipped" holds a reason
  // as text, while in "recovery" above it is a plain true.
  EXPECT_EQ(record.at("compaction"),
            Json(JsonObject{{"verified", true}, {"skipped", "lmstudio_runtime_not_ready"}}));
  EXPECT_EQ(record.at("archive").at("codec"), Json("generic-v1"));
  EXPECT_EQ(job.at("progress_bytes"), Json(12345));
  EXPECT_TRUE(fs::exists(family.parent));
  EXPECT_TRUE(fs::exists(family.child));

  const Json actions = repo.checkpoint(id).at("rollback_actions");
  ASSERT_EQ(actions.size(), 1u);
  const Json& action = actions.at(0);
  // The action id contains the archive's full path, which is why the fixture builds that path from
  // a canonical folder.
  EXPECT_EQ(action.at("id"), Json("lmstudio-archive:" + archive.string()));
  EXPECT_EQ(action.at("type"), Json("lmstudio_archive"));
  EXPECT_EQ(action.at("archive_ownership").at("sha256"), Json(base::sha256_file_hex(archive)));
  // The sources keep the order of the family's members: index 0 is the parent, index 1 the child.
  ASSERT_EQ(action.at("original_sources").size(), 2u);
  EXPECT_EQ(action.at("original_sources").at(1).at("sha256"),
            Json(base::sha256_file_hex(family.child)));
}

TEST_F(Reclaim, ACompactFamilyAccountsItsRetirementsAndRecordsEachForRollback) {
  WorkerOptions options;
  // Replaces the compaction step with one that retires the GGUF files directly, so the test needs
  // no LM Studio. The next test leaves the default in place and fails for lack of it.
  options.lmstudio.compact_family = testing::retire_gguf_sources;
  JobWorker worker(db, dir / "catalog", std::move(options));
  // Read before the job runs: it removes both files, and file_size throws on a missing path.
  const std::int64_t sizes =
      static_cast<std::int64_t>(fs::file_size(family.parent) + fs::file_size(family.child));
  const std::string id = enqueue_job(repo, "local_models_reclaim", "r",
                                     parameters(JsonArray{lmstudio_family(true)}), 10);
  const Json job = run(worker, id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("compacted_families"), Json(1));
  EXPECT_EQ(result.at("logical_bytes_released"), Json(sizes));
  const Json& record = result.at("families").at(0);
  EXPECT_EQ(record.at("source_retained"), Json(false));
  EXPECT_EQ(record.at("compaction").at("retirements").size(), 2u);
  // With a single family in the request, its share of the added archive bytes equals the total for
  // the job.
  EXPECT_EQ(record.at("archive_physical_bytes_added"),
            result.at("archive_bytes_added_for_compaction"));
  EXPECT_FALSE(fs::exists(family.parent));
  EXPECT_FALSE(fs::exists(family.child));
  const Json actions = repo.checkpoint(id).at("rollback_actions");
  // One action for the archive, then one for each of the two retirements. The order matters
  // because local_models_rollback walks the list backwards: the retirements are undone before the
  // archive they were retired into.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions.at(1).at("type"), Json("lmstudio_retirement"));
  EXPECT_EQ(actions.at(1).at("format"), Json("gguf"));
  // The archive action takes index 0, so the action at index 2 belongs to the retirement at index
  // 1.
  EXPECT_EQ(actions.at(2).at("receipt"),
            record.at("compaction").at("retirements").at(1).at("receipt"));
}

TEST_F(Reclaim, ACompactFamilyWithoutLMStudioFailsWithItsOriginalsInPlace) {
  JobWorker worker(db, dir / "catalog");
  // Called directly rather than through run_one, so the test sees the exception's type and text.
  const Json job = claimed(parameters(JsonArray{lmstudio_family(true)}));
  try {
    worker.local_models_reclaim(job);
    FAIL() << "compacted without LM Studio";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "LM Studio CLI is not installed or executable");
  }
  EXPECT_TRUE(fs::exists(family.parent));
  EXPECT_TRUE(fs::exists(family.child));
  // What the failed job made is recorded for the rollback.
  EXPECT_EQ(repo.checkpoint(job.at("id").as_string()).at("rollback_actions").size(), 1u);
}

TEST_F(Reclaim, ARetryClearsTheInterruptedPackingAndReportsIt) {
  JobWorker worker(db, dir / "catalog");
  fs::create_directories(archive.parent_path());
  // The leftover is named after the archive, with a leading dot and a random-looking part before
  // ".tmp". Its 100 bytes are the figure expected in the result below.
  base::testing::write_file(archive.parent_path() / ".tiny.gguffamily.vellox.0a1b.tmp",
                            std::string(100, 'x'));
  Json job = claimed(parameters(JsonArray{lmstudio_family(false)}));
  // Marks the job as being on its second attempt. Only this copy of the job is changed, not the
  // stored one, which is enough because the method is handed this copy.
  job.as_object().insert_or_assign("attempts", Json(2));
  const JobOutcome outcome = worker.local_models_reclaim(job);
  const Json& removed = outcome.result.at("interrupted_workspaces_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.at(0).at("family"), Json("tiny"));
  EXPECT_EQ(removed.at(0).at("count"), Json(1));
  EXPECT_EQ(outcome.result.at("interrupted_workspace_bytes_removed"), Json(100));
  EXPECT_FALSE(fs::exists(archive.parent_path() / ".tiny.gguffamily.vellox.0a1b.tmp"));
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(Reclaim, MalformedParametersChangeNothing) {
  JobWorker worker(db, dir / "catalog");
  // Takes the object by value and returns the changed copy, so calls can be nested and the base
  // request stays intact. insert_or_assign both adds a missing key and replaces an existing one.
  const auto with = [](JsonObject object, const std::string& key, Json value) {
    object.insert_or_assign(key, std::move(value));
    return object;
  };
  const std::string reclaim = "automatic local model reclaim parameters are malformed";
  const std::string lmstudio = "automatic LM Studio protection family is malformed";
  JsonObject two_member_intramodel = with(lmstudio_family(false), "codec", Json("zediduradi-v1"));
  // Lists models a and b, but both members name a as their source. Without a base URL it is
  // refused for that first; the last case supplies the URL so that the check for repeated sources
  // is reached.
  JsonObject ollama{
      {"name", Json("o")},
      {"parent_model", Json("a")},
      {"models", Json(JsonArray{Json("a"), Json("b")})},
      {"members", Json(JsonArray{JsonObject{{"source_name", Json("a")}, {"label", Json("x")}},
                                 JsonObject{{"source_name", Json("a")}, {"label", Json("y")}}})}};
  struct Case {
    const char* name;
    JsonObject parameters;
    std::string message;
  };
  // The expected message tells which check refused the request. The ComfyUI and Ollama cases pass
  // an empty LM Studio list, yet are refused for their own entries rather than for having no
  // families.
  const std::vector<Case> cases = {
      {"no families", parameters(JsonArray{}), reclaim},
      {"pipeline 1",
       with(parameters(JsonArray{lmstudio_family(false)}), "pipeline_version", Json(1)), reclaim},
      {"other policy",
       with(parameters(JsonArray{lmstudio_family(false)}), "verification_policy", Json("x")),
       reclaim},
      {"families not a list",
       with(parameters(JsonArray{lmstudio_family(false)}), "diffusion_items", Json(JsonObject{})),
       reclaim},
      {"intramodel of two members", parameters(JsonArray{two_member_intramodel}), lmstudio},
      {"MLX with the GGUF intramodel codec",
       parameters(JsonArray{with(with(lmstudio_family(false), "format", Json("mlx")), "codec",
                                 Json("zediduradi-v1"))}),
       lmstudio},
      {"fallback as a number",
       parameters(JsonArray{with(lmstudio_family(false), "allow_codec_fallback", Json(1))}),
       lmstudio},
      {"estimate as a boolean",
       parameters(JsonArray{with(lmstudio_family(false), "estimated_archive_bytes", Json(true))}),
       lmstudio},
      {"name of 129 characters",
       parameters(JsonArray{with(lmstudio_family(false), "name", Json(std::string(129, 'a')))}),
       lmstudio},
      {"member without paths",
       parameters(JsonArray{with(lmstudio_family(false), "members",
                                 Json(JsonArray{JsonObject{{"label", Json("q8_0")}}}))}),
       "LM Studio model member is malformed"},
      {"ComfyUI item with an empty root source",
       with(parameters(JsonArray{}), "diffusion_items",
            Json(JsonArray{JsonObject{{"source_key", Json("k")},
                                      {"path", Json("/p")},
                                      {"category", Json("vae")},
                                      {"category_root", Json("/c")},
                                      {"root_source", Json("")},
                                      {"runtime_name", Json("r")},
                                      {"logical_bytes", Json(1)}}})),
       "automatic ComfyUI protection item is malformed"},
      {"Ollama without a base URL",
       with(parameters(JsonArray{}), "families", Json(JsonArray{ollama})),
       "automatic Ollama reclaim base URL is malformed"},
      {"Ollama members naming one source twice",
       with(with(parameters(JsonArray{}), "families", Json(JsonArray{ollama})), "base_url",
            Json("http://127.0.0.1:11434")),
       "automatic local model reclaim members are not unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round claims its own job and leaves it claimed, so the next round's claim_next finds
    // only the new one.
    const Json job = claimed(c.parameters);
    try {
      worker.local_models_reclaim(job);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // Comparing with a std::string compares the text, not the pointer returned by what().
      EXPECT_EQ(error.what(), c.message);
    } catch (const std::exception& error) {
      // Malformed input has to surface as invalid_argument; this handler comes second because that
      // type also derives from std::exception and would be caught here first.
      ADD_FAILURE() << "another error: " << error.what();
    }
  }
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(Reclaim, AComfyUIItemWhoseSourceIsGoneFailsBeforeAnythingIsProtected) {
  JobWorker worker(db, dir / "catalog");
  JsonObject request = parameters(JsonArray{lmstudio_family(false)});
  // This item is well formed, with a root source of "s" where the malformed case had an empty one,
  // so it passes the parameter check and fails only when its path is looked up. The valid LM
  // Studio family beside it must still not be archived.
  request.insert_or_assign("diffusion_items",
                           Json(JsonArray{JsonObject{{"source_key", Json("k")},
                                                     {"path", Json("/p")},
                                                     {"category", Json("vae")},
                                                     {"category_root", Json("/c")},
                                                     {"root_source", Json("s")},
                                                     {"runtime_name", Json("r")},
                                                     {"logical_bytes", Json(1)}}}));
  try {
    worker.local_models_reclaim(claimed(request));
    FAIL() << "accepted";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "ComfyUI source is unavailable");
  }
  EXPECT_FALSE(fs::exists(archive));
}

// The job's failure record carries the budget that refused it.
TEST_F(Reclaim, AJobThatFailsForSpaceRecordsItsBudget) {
  JobWorker worker(db, dir / "catalog");
  JsonObject huge = lmstudio_family(false);
  // 1 << 50 is 1,125,899,906,842,624 bytes, chosen to exceed the free space of a test machine. The
  // shift needs the 64-bit type, as a 32-bit int cannot hold it.
  huge.insert_or_assign("estimated_archive_bytes", Json(std::int64_t{1} << 50));
  const std::string id =
      enqueue_job(repo, "local_models_reclaim", "huge", parameters(JsonArray{huge}));
  const Json job = run(worker, id);
  EXPECT_EQ(job.at("status"), Json("failed"));
  // resume_automatic_rollbacks compares a reclaim's saved failure with this same code and passes
  // over such jobs, so the text is more than a message.
  EXPECT_EQ(job.at("error_detail").at("code"), Json("storage_unavailable"));
  EXPECT_TRUE(job.at("error_detail").at("required_free_bytes").is_integer());
}

TEST_F(Reclaim, AFamilyThatDoesNotFitIsDeferredAndAloneFailsTheJobForSpace) {
  JobWorker worker(db, dir / "catalog");
  JsonObject huge = lmstudio_family(false);
  huge.insert_or_assign("estimated_archive_bytes", Json(std::int64_t{1} << 50));
  try {
    worker.local_models_reclaim(claimed(parameters(JsonArray{huge})));
    FAIL() << "accepted";
  } catch (const storage_budget::StorageUnavailableError& error) {
    // Only the start is compared, because the amounts that follow depend on the disk.
    EXPECT_THAT(error.what(), ::testing::StartsWith("not enough free disk space: required="));
  }
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(Reclaim, ConsentDecidesWhetherAnAutomaticJobMayWork) {
  JobWorker worker(db, dir / "catalog");
  local_model_policy::LocalModelPolicyStore store(dir.path());
  // Turns the consent check into a string: empty when the request may work, otherwise the refusal
  // code. Any other exception escapes and fails the test. The check is given nothing but
  // parameters, so no job has to be queued.
  const auto code_of = [&](JsonObject request) -> std::string {
    try {
      worker.check_reclaim_consent(JsonObject{{"parameters", Json(std::move(request))}});
      return "";
    } catch (const LocalModelConsentRevoked& error) {
      return error.what();
    }
  };
  // A missing trigger and an unknown one are refused alike, before any question of stored consent.
  EXPECT_EQ(code_of(JsonObject{}), "local_model_automation_authority_missing");
  EXPECT_EQ(code_of(JsonObject{{"trigger", Json("sometimes")}}),
            "local_model_automation_authority_missing");
  EXPECT_EQ(code_of(JsonObject{{"trigger", Json("manual")}}), "");
  // Automatic protection has not been switched on yet, so there is no consent to work under.
  EXPECT_EQ(code_of(JsonObject{{"trigger", Json("automatic")}}), "local_model_automation_revoked");
  // Switching protection on returns a generation number, and an automatic request has to carry
  // that current number. One carrying 1 is refused below even though protection is on.
  const Json status = store.set_automatic_protection(Json(true));
  const Json generation = status.at("generation");
  EXPECT_EQ(code_of(JsonObject{{"trigger", Json("automatic")}, {"consent_generation", generation}}),
            "");
  EXPECT_EQ(code_of(JsonObject{{"trigger", Json("automatic")}, {"consent_generation", Json(1)}}),
            "local_model_automation_revoked");

  // The guard: a vanished job is a cancellation, a retirement job only checks for it, an
  // automatic reclaim whose consent was withdrawn is refused.
  EXPECT_THROW(worker.reclaim_retirement_guard("0123456789abcdef0123456789abcdef"), JobCancelled);
  const std::string retire = enqueue_job(repo, "lmstudio_retire", "x", JsonObject{});
  // Claimed here so that the later claimed() call receives the automatic reclaim instead of this
  // job.
  ASSERT_EQ(repo.claim_next()->at("id"), Json(retire));
  // This job has no trigger or generation at all and still passes, since consent is not asked of a
  // retirement job.
  EXPECT_NE(worker.reclaim_retirement_guard(retire).held, nullptr);
  const Json automatic =
      claimed(JsonObject{{"trigger", Json("automatic")}, {"consent_generation", generation}});
  const std::string id = automatic.at("id").as_string();
  { EXPECT_NE(worker.reclaim_retirement_guard(id).held, nullptr); }
  // Consent is withdrawn after the job was claimed and had already passed the guard. The same id
  // is then refused, so one earlier pass does not cover later retirements.
  store.set_automatic_protection(Json(false));
  EXPECT_THROW(worker.reclaim_retirement_guard(id), LocalModelConsentRevoked);

  // The worker ends a reclaim refused for consent as cancelled.
  const std::string refused =
      enqueue_job(repo, "local_models_reclaim", "refused",
                  parameters(JsonArray{lmstudio_family(false)}, "automatic"));
  // The earlier jobs are claimed, not queued, so run_one picks this one. It is automatic, carries
  // no generation, and protection is off; the worker stores that refusal as "cancelled" rather
  // than "failed", and no archive is made.
  const Json ended = run(worker, refused);
  EXPECT_EQ(ended.at("status"), Json("cancelled"));
  EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
}  // namespace vellox::console::worker
