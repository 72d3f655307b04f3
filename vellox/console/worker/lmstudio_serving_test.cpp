// The LM Studio serving jobs through the real worker on a real console database: a real GGUF
// family archive restored into the materialization cache, registered with the fake `lms`, loaded,
// proven by the fake REST server, unloaded and evicted again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/tools/testing/fake_lms.hpp"
#include "vellox/tools/testing/fake_lmstudio_server.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
using testing::enqueue_job;

// Drives the LM Studio job handlers against temporary folders and checks job records, stage
// events, files on disk and the commands the fake `lms` recorded. Jobs reach the worker in two
// ways. run() lets the worker claim a queued job, after which the tests read its stored record and
// receipt; record() claims the job itself and hands it to one handler, so the outcome or exception
// is seen directly. message_of turns such an exception into text to compare. Both ways share one
// queue and expect no other job to be waiting in it.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Members are built in declaration order, and that order matters: elsewhere comes before models
// and lms, which take their paths from it, and env comes before worker, so the worker is
// constructed with the overrides in place. Destruction runs backwards, so the worker goes before
// the environment and the folders do.
class LMStudioServing : public JobsTest {
 protected:
  base::testing::TempDir elsewhere;
  // Made canonical because tests compare paths as exact strings, and a temporary folder reached
  // through a link would be spelled differently. Only the parent is resolved, since fs::canonical
  // throws on a path that does not exist and models is not created until SetUp.
  fs::path models = fs::canonical(elsewhere.path()) / "models";
  vellox::testing::FakeLms lms{fs::canonical(elsewhere.path())};
  // The nullopt entries name variables that must not bring a value in from the surrounding
  // environment, or the worker could look for families and cache entries outside the temporary
  // folders.
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_LMS_BINARY", lms.binary().string()},
                                        {"VELLOX_LMSTUDIO_API_BASE", std::nullopt},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_MODEL_CACHE_BUDGET", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  // Never handed to the worker: with VELLOX_GGUF_FAMILY_ROOT left out, this has to match the
  // folder the worker works out for itself. Jobs name only "tiny", and the archive is found here.
  fs::path families = fs::canonical(dir.path()) / "gguf-families";
  // The same holds for the cache: cache() reads what the worker restored only while both arrive at
  // this folder.
  fs::path cache_root = fs::canonical(dir.path()) / "model-cache";
  app::testing::PackedFamily packed;
  JobWorker worker{db, dir / "catalog"};

  void SetUp() override {
    fs::create_directories(models);
    fs::create_directories(families);
    // The worker learns this folder from the environment and the fake from its config; the two
    // must agree, because the worker places registrations there and the fake lists models from it.
    lms.set_config(JsonObject{{"models_root", Json(models.string())}});
    packed = app::testing::pack_managed_gguf_family(elsewhere / "work", families, "tiny");
  }

  // Returns the record as read back from the repository, so status and progress are the stored
  // ones. run_one handles a single job, so an older job still waiting could be run in place of the
  // one asked for.
  Json run(const std::string& id) {
    EXPECT_TRUE(worker.run_one());
    return *repo.get(id);
  }
  // Follows the receipt id in the job record to the stored receipt. The job must have one, so call
  // this for a job that completed.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // The claimed record of a new job, for handlers called directly.
  Json record(const std::string& operation, JsonObject parameters, std::int64_t attempts = 1,
              std::int64_t total_bytes = 0) {
    // The counter gives each call a name of its own, direct-1, direct-2 and so on, which keeps
    // apart jobs with equal operation and parameters.
    enqueue_job(repo, operation, "direct-" + std::to_string(++direct_jobs), std::move(parameters),
                total_bytes);
    // Claiming leaves the job at the stage "analyzing", which later tests rely on to show that a
    // refusing handler had not moved on.
    Json job = *repo.claim_next();
    // Changed in this copy only; the repository keeps its own count. A handler can so be shown a
    // second attempt without a first one having failed.
    job.as_object().insert_or_assign("attempts", Json(attempts));
    return job;
  }
  // The stages the job's status events passed through, repeats folded.
  std::vector<std::string> stages(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& event : repo.events(id)) {
      const Json* stage = event.at("data").find("stage");
      // Events of another kind, and status events that carry no stage, are passed over.
      if (event.at("event").as_string() != "status" || stage == nullptr) continue;
      // Compares with the last stage kept, so restoring, restoring, registering becomes restoring,
      // registering, while a stage entered again later is listed again.
      if (out.empty() || out.back() != stage->as_string()) out.push_back(stage->as_string());
    }
    return out;
  }
  std::vector<std::string> lms_commands() {
    std::vector<std::string> out;
    // Keeps the first word of each call only; tests that care about the arguments read
    // lms.calls().
    for (const auto& call : lms.calls()) out.push_back(call.front());
    return out;
  }
  materialization::MaterializationCache cache() const {
    // A new object on each call, so a test does not reuse what an earlier one held in memory.
    return materialization::MaterializationCache(cache_root);
  }
  int direct_jobs = 0;
};

TEST_F(LMStudioServing, ActivateLoadVerifyUnloadAndEvictAMember) {
  vellox::testing::FakeLMStudioServer server;
  // Taken before any job runs and compared again at the end, to show that restoring and evicting
  // leave the archive's bytes as they were.
  const std::string archive_sha = base::sha256_file_hex(packed.archive);

  // Activation: restored from the archive, registered, listed by LM Studio as ready.
  const std::string activation = enqueue_job(
      repo, "lmstudio_activate", "activate",
      JsonObject{
          {"archive", Json("tiny")}, {"label", Json("q5_0")}, {"user_repo", Json("vellox/tiny")}},
      1 << 30);
  const Json activated_job = run(activation);
  ASSERT_EQ(activated_job.at("status"), Json("completed")) << base::write_json(activated_job);
  const Json activated = result_of(activated_job);
  EXPECT_EQ(activated.at("available_in_lmstudio"), Json(true));
  EXPECT_EQ(activated.at("archive_sha256"), Json(archive_sha));
  EXPECT_EQ(activated.at("lmstudio").at("state"), Json("ready"));
  // The same registration record appears at two places in the result, and readers of either must
  // see the same state.
  EXPECT_EQ(activated.at("lmstudio"), activated.at("registration").at("registration"));
  // A completed job reports the bytes in its result, not the total of 1 << 30 (1073741824) it was
  // queued with.
  EXPECT_EQ(activated_job.at("progress_bytes"), activated.at("bytes"));
  std::vector<std::string> passed = stages(activation);
  // Drops the stages that surround the handler's work, so its own stages begin at index 0.
  std::erase_if(passed, [](const std::string& stage) {
    return stage == "queued" || stage == "analyzing" || stage == "committing" ||
           stage == "completed";
  });
  // Has to stop the test when it fails: begin() + 3 below would run past the end of a shorter
  // list. Stages after the third are not compared.
  ASSERT_GE(passed.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(passed.begin(), passed.begin() + 3),
            std::vector<std::string>({"restoring", "registering", "waiting_for_lmstudio"}));
  // The id, model key and path found here feed each later step; the test is one chain in which
  // every step starts from the state the previous one left.
  const std::string entry_id = activated.at("id").as_string();
  const std::string model_key = activated.at("lmstudio").at("model_key").as_string();
  const fs::path restored(activated.at("path").as_string());
  const fs::path registration = models / "vellox" / "tiny" / restored.filename();
  // The registration is a link under the models folder and not a second copy, so eviction later
  // has two things to take away: the link and the restored file.
  ASSERT_TRUE(fs::is_symlink(registration));

  // A second activation reuses the intact entry.
  const Json again = run(enqueue_job(
      repo, "lmstudio_activate", "again",
      JsonObject{{"archive", Json("tiny")}, {"label", Json("q5_0")}, {"user_repo", Json()}}));
  ASSERT_EQ(again.at("status"), Json("completed")) << base::write_json(again);
  EXPECT_EQ(result_of(again).at("reused"), Json(true));
  // With a null user_repo no registration was asked for, so the key is missing altogether and not
  // false.
  EXPECT_EQ(result_of(again).find("available_in_lmstudio"), nullptr);
  EXPECT_THAT(stages(again.at("id").as_string()),
              ::testing::Not(::testing::Contains("registering")));

  // Load, then a load of the same key answers from the loaded state without the command.
  const Json loaded =
      run(enqueue_job(repo, "lmstudio_load", "load", JsonObject{{"model_key", Json(model_key)}}));
  ASSERT_EQ(loaded.at("status"), Json("completed")) << base::write_json(loaded);
  EXPECT_EQ(result_of(loaded).at("loaded").size(), 1u);
  // Forgets the first load's commands, so the check below sees only what the second load ran.
  lms.clear_calls();
  const Json reload =
      run(enqueue_job(repo, "lmstudio_load", "reload", JsonObject{{"model_key", Json(model_key)}}));
  EXPECT_EQ(result_of(reload).at("already_loaded"), Json(true));
  EXPECT_EQ(reload.at("progress_bytes"), Json(0));
  EXPECT_THAT(lms_commands(), ::testing::Not(::testing::Contains("load")));

  // The inference check through the server the guard found running, evidence kept on the entry.
  lms.set_server(JsonObject{{"running", Json(true)}, {"port", Json(server.port())}});
  Json verified;
  // The handler is called directly because it takes the server address as an argument, and the
  // guard supplies that address to the block.
  JobWorker::lmstudio_inference_server([&](const std::string& base_url) {
    // The fake `lms` was told the REST server's port just above, so the address the guard hands
    // over leads to that server.
    EXPECT_EQ(base_url, server.base_url());
    verified = worker
                   .lmstudio_verify_inference(record("lmstudio_verify_inference",
                                                     JsonObject{{"model_key", Json(model_key)},
                                                                {"entry_id", Json(entry_id)},
                                                                {"nonce", Json("VX-nonce-1234")}}),
                                              base_url)
                   .result;
  });
  EXPECT_EQ(verified.at("verified"), Json(true));
  // The nonce given in the parameters is the one reported, which ties the evidence to this
  // request.
  EXPECT_EQ(verified.at("nonce"), Json("VX-nonce-1234"));
  EXPECT_EQ(verified.at("entry_id"), Json(entry_id));
  // Read through a newly opened cache, which shows that the evidence was stored with the entry and
  // not merely returned.
  EXPECT_EQ(cache().entry_summary(entry_id)->at("last_inference"),
            verified.at("persisted_evidence"));
  EXPECT_THAT(lms_commands(), ::testing::Not(::testing::Contains("server-stop")));

  // Eviction refuses a loaded model unless allowed to unload it, then frees the entry.
  const Json refused =
      run(enqueue_job(repo, "lmstudio_evict", "refused", JsonObject{{"entry_id", Json(entry_id)}}));
  // The model is still loaded from the steps above and unload_if_loaded was not given, so the job
  // fails and the restored file stays.
  EXPECT_EQ(refused.at("status"), Json("failed"));
  EXPECT_TRUE(fs::exists(restored));
  const std::string eviction =
      enqueue_job(repo, "lmstudio_evict", "evict",
                  JsonObject{{"entry_id", Json(entry_id)}, {"unload_if_loaded", Json(true)}});
  const Json evicted_job = run(eviction);
  ASSERT_EQ(evicted_job.at("status"), Json("completed")) << base::write_json(evicted_job);
  const Json evicted = result_of(evicted_job);
  EXPECT_EQ(evicted.at("archive_preserved"), Json(true));
  EXPECT_EQ(evicted.at("removed_lmstudio_registrations"),
            Json(JsonArray{Json(registration.string())}));
  // Here progress counts the bytes freed, as activation counted the bytes restored.
  EXPECT_EQ(evicted_job.at("progress_bytes"), evicted.at("freed_bytes"));
  // Checks only that both stages occurred, not their order or what lies between them.
  EXPECT_THAT(stages(eviction), ::testing::IsSupersetOf({"unloading", "evicting"}));
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
  // symlink_status does not follow links. A plain fs::exists would report a dangling link as
  // absent, and a registration left behind after its target was deleted would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(restored)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(registration)));
  EXPECT_EQ(base::sha256_file_hex(packed.archive), archive_sha);

  // A retried eviction whose entry is gone completes as already evicted, without LM Studio.
  lms.clear_calls();
  // The arguments 2 and 777 are the attempt number and the job's total bytes: the handler sees a
  // second attempt at an entry that the eviction above removed.
  const JobOutcome retried = worker.lmstudio_evict(
      record("lmstudio_evict", JsonObject{{"entry_id", Json(entry_id)}}, 2, 777));
  EXPECT_EQ(retried.result.at("already_evicted"), Json(true));
  EXPECT_EQ(retried.result.at("freed_bytes"), Json(0));
  // Progress goes to the job's full total, so the finished job does not look incomplete, while
  // freed_bytes stays 0 because this attempt removed nothing.
  EXPECT_EQ(retried.progress_bytes, 777);
  EXPECT_TRUE(lms.calls().empty());
  // The same request on a first attempt is an error. Only a retry may take a missing entry as the
  // work of an earlier attempt.
  EXPECT_EQ(
      message_of([&] {
        worker.lmstudio_evict(record("lmstudio_evict", JsonObject{{"entry_id", Json(entry_id)}}));
      }),
      "materialization is unavailable");
}

// An eviction stopped once the registration link is gone and the files are set aside, before the
// registry drops the entry: its retry completes the eviction instead of taking it for done.
TEST_F(LMStudioServing, ARetriedEvictionCompletesOneStoppedBeforeTheRegistryWrite) {
  const Json activated_job = run(enqueue_job(
      repo, "lmstudio_activate", "activate",
      JsonObject{
          {"archive", Json("tiny")}, {"label", Json("q5_0")}, {"user_repo", Json("vellox/tiny")}},
      1 << 30));
  ASSERT_EQ(activated_job.at("status"), Json("completed")) << base::write_json(activated_job);
  const Json activated = result_of(activated_job);
  const std::string entry_id = activated.at("id").as_string();
  const fs::path restored(activated.at("path").as_string());
  const fs::path registration = models / "vellox" / "tiny" / restored.filename();
  ASSERT_TRUE(fs::is_symlink(registration));

  // Makes the creation of a path containing CACHE.json fail with EIO. The eviction gets as far as
  // the registry write and stops there.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Create, .path_contains = "CACHE.json", .error = EIO});
  const Json stopped =
      run(enqueue_job(repo, "lmstudio_evict", "stopped", JsonObject{{"entry_id", Json(entry_id)}}));
  // Cleared before the assertion below, which can leave the test early; a fault still in place
  // would also hit the retry.
  base::clear_fs_faults();
  ASSERT_EQ(stopped.at("status"), Json("failed")) << base::write_json(stopped);
  EXPECT_FALSE(fs::exists(fs::symlink_status(registration)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(restored)));  // set aside, not yet deleted
  // The entry is still registered although its link and file are gone. This is what tells a
  // half-done eviction from a finished one, and the retry below depends on it.
  ASSERT_TRUE(cache().entry_summary(entry_id));

  const JobOutcome retried = worker.lmstudio_evict(
      record("lmstudio_evict", JsonObject{{"entry_id", Json(entry_id)}}, 2, 777));
  // The key is absent because this attempt did the remaining work; it appears when the entry was
  // already gone from the registry.
  EXPECT_EQ(retried.result.find("already_evicted"), nullptr) << base::write_json(retried.result);
  EXPECT_EQ(retried.result.at("evicted"), Json(true));
  EXPECT_FALSE(cache().entry_summary(entry_id));
  EXPECT_FALSE(fs::exists(fs::symlink_status(restored)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(registration)));
  // The restored path was already empty before the retry, so checking it alone proves little. An
  // empty folder shows that the files set aside were deleted too.
  EXPECT_THAT(base::testing::names_in(restored.parent_path()), ::testing::IsEmpty());
  EXPECT_EQ(base::sha256_file_hex(packed.archive), activated.at("archive_sha256").as_string());
}

// Each case must end in std::invalid_argument with the fixed message of its operation. Since no
// case names an entry that exists, the message also shows that the shape is checked before
// anything is looked up.
TEST_F(LMStudioServing, MalformedParametersFailBeforeAnythingIsTouched) {
  // A digest in the accepted form, 64 lowercase hex digits. The cases below spoil it with capitals
  // or with a length of 63.
  const std::string hex(64, 'a');
  struct Case {
    std::string operation;
    JsonObject parameters;
    const char* message;
  };
  const char* registration = "LM Studio registration parameters are malformed";
  const char* activation = "LM Studio activation parameters are malformed";
  const char* load = "LM Studio load parameters are malformed";
  const char* unload = "LM Studio unload parameters are malformed";
  const char* verification = "LM Studio inference verification parameters are malformed";
  const char* eviction = "LM Studio eviction parameters are malformed";
  // Well formed as it stands, so a registration case fails only for the one field it changes.
  const JsonObject good_registration{{"entry_id", Json(hex)},
                                     {"user_repo", Json("a/b")},
                                     {"strategy", Json("copy")},
                                     {"dry_run", Json(false)}};
  const auto with = [](JsonObject object, const std::string& key, Json value) {
    // A null value under a key that starts with '-' removes the field: "-strategy" drops strategy.
    // Without the dash, null would be stored as the value. The key must not be empty when the
    // value is null.
    if (value.is_null() && key.front() == '-') {
      object.erase(key.substr(1));
    } else {
      object.insert_or_assign(key, std::move(value));
    }
    return object;
  };
  // Types are not converted: dry_run refuses 0 and "false", and context_length refuses true and
  // 4096.5. Names are checked for shape, so a user_repo needs exactly one slash with text before
  // it and no backslash.
  const std::vector<Case> cases = {
      {"lmstudio_register", with(good_registration, "entry_id", Json(std::string(64, 'A'))),
       registration},
      {"lmstudio_register", with(good_registration, "entry_id", Json(std::string(63, 'a'))),
       registration},
      {"lmstudio_register", with(good_registration, "user_repo", Json("a/b/c")), registration},
      {"lmstudio_register", with(good_registration, "user_repo", Json("a\\b/c")), registration},
      {"lmstudio_register", with(good_registration, "user_repo", Json("/b")), registration},
      {"lmstudio_register", with(good_registration, "dry_run", Json(0)), registration},
      {"lmstudio_register", with(good_registration, "dry_run", Json("false")), registration},
      {"lmstudio_register", with(good_registration, "-strategy", Json()), registration},
      {"lmstudio_activate", JsonObject{{"archive", Json("tiny")}, {"label", Json(".q")}},
       activation},
      {"lmstudio_activate",
       JsonObject{{"archive", Json("tiny")}, {"label", Json(std::string(129, 'q'))}}, activation},
      {"lmstudio_activate",
       JsonObject{{"archive", Json("tiny")}, {"label", Json("q")}, {"format", Json("onnx")}},
       activation},
      {"lmstudio_activate",
       JsonObject{{"archive", Json("tiny")}, {"label", Json("q")}, {"user_repo", Json("ab")}},
       activation},
      {"lmstudio_activate", JsonObject{{"archive", Json(3)}, {"label", Json("q")}}, activation},
      {"lmstudio_load", JsonObject{{"model_key", Json("")}}, load},
      {"lmstudio_load", JsonObject{{"model_key", Json("m")}, {"context_length", Json(0)}}, load},
      {"lmstudio_load", JsonObject{{"model_key", Json("m")}, {"context_length", Json(-1)}}, load},
      {"lmstudio_load", JsonObject{{"model_key", Json("m")}, {"context_length", Json(4096.5)}},
       load},
      {"lmstudio_load", JsonObject{{"model_key", Json("m")}, {"context_length", Json(true)}}, load},
      {"lmstudio_load", JsonObject{{"model_key", Json("m")}, {"estimate_only", Json(1)}}, load},
      {"lmstudio_unload", JsonObject{{"identifier", Json("")}}, unload},
      {"lmstudio_verify_inference",
       JsonObject{{"model_key", Json("m")}, {"max_output_tokens", Json(0)}}, verification},
      {"lmstudio_verify_inference",
       JsonObject{{"model_key", Json("m")}, {"max_output_tokens", Json(129)}}, verification},
      {"lmstudio_verify_inference",
       JsonObject{{"model_key", Json("m")}, {"max_output_tokens", Json(true)}}, verification},
      {"lmstudio_verify_inference",
       JsonObject{{"model_key", Json("m")}, {"entry_id", Json(std::string(64, 'A'))}},
       verification},
      {"lmstudio_evict", JsonObject{{"entry_id", Json(std::string(64, 'A'))}}, eviction},
      {"lmstudio_evict", JsonObject{{"entry_id", Json(hex)}, {"unload_if_loaded", Json(1)}},
       eviction},
      {"lmstudio_evict", JsonObject{{"entry_id", Json(hex)}, {"unload_if_loaded", Json("true")}},
       eviction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + base::write_json(Json(c.parameters)));
    const Json job = record(c.operation, c.parameters);
    try {
      worker.execute(job);
      ADD_FAILURE() << "accepted";
    } catch (const errors::VelloxError& error) {
      // Bad parameters must not surface as the service's own error type, so reaching this is a
      // failure even if the text would match.
      ADD_FAILURE() << "a service error: " << error.what();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // Still the stage the claim left, so the handler refused before it announced any work.
    EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), Json("analyzing"));
  }
  // Checked once after the loop, so it covers all the cases together: no command was run, and no
  // registry file was created.
  EXPECT_TRUE(lms.calls().empty());
  EXPECT_FALSE(fs::exists(cache_root / std::string(materialization::REGISTRY_NAME)));
}

TEST_F(LMStudioServing, TheServerGuardStopsOnlyWhatItStarted) {
  // Not running: started on 127.0.0.1:1234, stopped afterwards even when the block fails.
  lms.set_server(JsonObject{{"running", Json(false)}, {"port", Json(1234)}});
  std::string seen;
  EXPECT_EQ(message_of([&] {
              // The block throws on purpose; its own error must come out of the guard unchanged,
              // after the server has been stopped.
              JobWorker::lmstudio_inference_server([&](const std::string& base_url) {
                seen = base_url;
                throw std::runtime_error("block failed");
              });
            }),
            "block failed");
  EXPECT_EQ(seen, "http://127.0.0.1:1234");
  EXPECT_THAT(lms.calls(), ::testing::Contains(std::vector<std::string>{
                               "server", "start", "--port", "1234", "--bind", "127.0.0.1"}));
  // Contains does not look at order, so this check and the next pin down the end: the last command
  // is a status query and not the stop.
  EXPECT_EQ(lms_commands().back(), "server");
  EXPECT_EQ(lms.calls().back().at(1), "status");  // the wait after the stop
  EXPECT_THAT(lms.calls(), ::testing::Contains(std::vector<std::string>{"server", "stop"}));

  // A server that came up on another port is stopped before the start error passes.
  lms.clear_calls();
  lms.set_server(JsonObject{{"running", Json(false)}, {"port", Json(1234)}});
  // The fake now comes up on 4321 although 1234 is asked for.
  lms.set_config(JsonObject{{"models_root", Json(models.string())}, {"start_port", Json(4321)}});
  bool ran = false;
  EXPECT_EQ(message_of([&] {
              JobWorker::lmstudio_inference_server([&](const std::string&) { ran = true; });
            }),
            "LM Studio server started on an unexpected port");
  // The block must not run against a server at an address nobody asked for.
  EXPECT_FALSE(ran);
  EXPECT_THAT(lms.calls(), ::testing::Contains(std::vector<std::string>{"server", "stop"}));

  // Already running on its own port: borrowed and left running.
  lms.clear_calls();
  lms.set_server(JsonObject{{"running", Json(true)}, {"port", Json(4321)}});
  JobWorker::lmstudio_inference_server(
      [&](const std::string& base_url) { EXPECT_EQ(base_url, "http://127.0.0.1:4321"); });
  // Compares the whole list: a single status query, and so neither a start nor a stop.
  EXPECT_EQ(lms.calls(), (std::vector<std::vector<std::string>>{{"server", "status", "--json"}}));
}

TEST_F(LMStudioServing, RuntimeRefusalsAndUnconfirmedEffects) {
  // One loaded instance with three different names, so the cases below can tell which name a
  // handler matched.
  lms.set_loaded(JsonArray{JsonObject{{"modelKey", Json("org/model")},
                                      {"identifier", Json("chat")},
                                      {"indexedModelIdentifier", Json("org/repo/model.gguf")}}});
  // Loaded under its identifier only: already loaded; an estimate always runs.
  const JobOutcome by_identifier = worker.lmstudio_load(record(
      "lmstudio_load", JsonObject{{"model_key", Json("other")}, {"identifier", Json("chat")}}));
  // The model key "other" matches nothing that is loaded; the identifier "chat" alone decides.
  EXPECT_EQ(by_identifier.result.at("already_loaded"), Json(true));
  lms.set_models(JsonArray{JsonObject{{"modelKey", Json("org/model")}}});
  const JobOutcome estimate =
      worker.lmstudio_load(record("lmstudio_load", JsonObject{{"model_key", Json("org/model")},
                                                              {"estimate_only", Json(true)}}));
  // Null and not a list, because an estimate loads nothing. The model is in fact loaded already,
  // yet the request is not answered with already_loaded.
  EXPECT_EQ(estimate.result.at("loaded"), Json());
  EXPECT_EQ(estimate.result.at("estimate_only"), Json(true));

  // An unload LM Studio reports done while the instance is still listed fails the job.
  lms.set_reply("unload", {.stdout_bytes = "Unloaded chat\n"});
  EXPECT_EQ(
      message_of([&] {
        worker.lmstudio_unload(record("lmstudio_unload", JsonObject{{"identifier", Json("chat")}}));
      }),
      "LM Studio did not confirm that the model was unloaded");
  lms.clear_reply("unload");
  // Not loaded at all: answered at once, the command not run.
  lms.clear_calls();
  const JobOutcome absent =
      worker.lmstudio_unload(record("lmstudio_unload", JsonObject{{"identifier", Json("gone")}}));
  EXPECT_EQ(absent.result.at("already_unloaded"), Json(true));
  EXPECT_THAT(lms_commands(), ::testing::Not(::testing::Contains("unload")));

  // The inference check needs the model loaded, and fails before the stage changes.
  const Json verify =
      record("lmstudio_verify_inference", JsonObject{{"model_key", Json("org/repo")}});
  // "org/repo" is only the front part of the loaded instance's org/repo/model.gguf, and such a
  // partial match does not count as loaded.
  EXPECT_EQ(message_of([&] { worker.lmstudio_verify_inference(verify, "http://127.0.0.1:1"); }),
            "LM Studio inference verification requires the model to be loaded");
  EXPECT_EQ(repo.get(verify.at("id").as_string())->at("stage"), Json("analyzing"));

  // Activation of a missing archive, or a folder in its place, touches nothing.
  fs::create_directories(families / "folder.gguffamily.vellox");
  // Both names give the same message. "folder" leads to folder.gguffamily.vellox, which exists but
  // is a directory, so a mere existence test would let it through.
  for (const char* name : {"missing", "folder"}) {
    EXPECT_EQ(
        message_of([&] {
          worker.lmstudio_activate(record(
              "lmstudio_activate", JsonObject{{"archive", Json(name)}, {"label", Json("q")}}));
        }),
        "model family archive is unavailable");
  }
  // This codec has a reader in inspect_family_archive, but activation does not take it. The
  // refusal has its own message, apart from the one for malformed parameters.
  EXPECT_EQ(message_of([&] {
              worker.lmstudio_activate(
                  record("lmstudio_activate", JsonObject{{"archive", Json("tiny")},
                                                         {"label", Json("q")},
                                                         {"codec", Json("cross-quant-v2")}}));
            }),
            "unsupported LM Studio family format");
  // The id has the right shape, so it passes the parameter check and fails at the lookup: even a
  // dry run needs an entry that exists.
  EXPECT_EQ(message_of([&] {
              worker.lmstudio_register(
                  record("lmstudio_register", JsonObject{{"entry_id", Json(std::string(64, 'b'))},
                                                         {"user_repo", Json("a/b")},
                                                         {"strategy", Json("copy")},
                                                         {"dry_run", Json(true)}}));
            }),
            "materialization is unavailable");
}

TEST_F(LMStudioServing, ActivationInsistsThatLMStudioListsTheModel) {
  // LM Studio takes the file but never indexes it within the wait.
  lms.set_config(
      JsonObject{{"models_root", Json(models.string())}, {"index_after_looks", Json(1000)}});
  const Json job = record(
      "lmstudio_activate",
      JsonObject{
          {"archive", Json("tiny")}, {"label", Json("q5_1")}, {"user_repo", Json("vellox/tiny")}},
      1, 1 << 30);
  // The second argument is the progress offset of an enclosing job; run() has no way to pass one,
  // so the handler is called directly.
  EXPECT_EQ(message_of([&] { worker.lmstudio_activate(job, 5000); }),
            "LM Studio did not confirm that the restored model is visible");
  // Nothing is undone: the restored entry and its registration stay for a repeat to reuse.
  const base::JsonArray entries = cache().status().at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  // Not "ready" as after a confirmed activation: the registration was made, but LM Studio has not
  // listed the model.
  EXPECT_EQ(entries.front().at("lmstudio").at("state"), Json("pending-refresh"));
  // As a step of a larger job, the progress starts at the enclosing job's offset.
  const std::vector<Json> events = repo.events(job.at("id").as_string());
  // Takes the first restoring event, since later ones may already include restored bytes. Events
  // without a stage are skipped.
  const auto restoring = std::find_if(events.begin(), events.end(), [](const Json& event) {
    const Json* stage = event.at("data").find("stage");
    return stage != nullptr && *stage == Json("restoring");
  });
  // Must stop the test when nothing was found, because the next line dereferences the iterator.
  ASSERT_NE(restoring, events.end());
  EXPECT_EQ(restoring->at("data").at("progress_bytes"), Json(5000));
}

TEST_F(LMStudioServing, EvictionRefusesAChangedOrLinkedArchive) {
  // Activated without a user_repo, so the entry is never registered with LM Studio; the last part
  // of the test depends on that.
  const Json entry =
      worker
          .lmstudio_activate(record("lmstudio_activate",
                                    JsonObject{{"archive", Json("tiny")}, {"label", Json("q8_0")}}))
          .result;
  const std::string id = entry.at("id").as_string();
  const fs::path restored(entry.at("path").as_string());
  const std::string original = base::testing::read_file(packed.archive);
  const fs::path kept = elsewhere / "kept.vellox";
  base::testing::write_file(kept, original);
  const char* refusal = "durable model archive is unavailable or changed; refusing to remove files";

  // Same bytes behind a link, then one byte changed in place.
  fs::remove(packed.archive);
  // The content behind the link is identical, so a digest would match; only the check for a link
  // can refuse this case.
  fs::create_symlink(kept, packed.archive);
  std::string changed = original;
  // Flips the lowest bit of the last byte and keeps the length, so comparing sizes would not
  // notice the change.
  changed.back() ^= 1;
  // The first step does nothing because the link is already in place; the second replaces the link
  // with a regular file holding the changed bytes.
  for (const auto& prepare : std::vector<std::function<void()>>{[] {},
                                                                [&] {
                                                                  // Removes the link and not its target; writing to
                                                                  // the path with the link still there could change
                                                                  // the kept copy instead.
                                                                  fs::remove(packed.archive);
                                                                  base::testing::write_file(
                                                                      packed.archive, changed);
                                                                }}) {
    prepare();
    lms.clear_calls();
    try {
      worker.lmstudio_evict(record("lmstudio_evict", JsonObject{{"entry_id", Json(id)}}));
      ADD_FAILURE() << "evicted";
    } catch (const errors::IntegrityError& error) {
      EXPECT_STREQ(error.what(), refusal);
    }
    EXPECT_TRUE(lms.calls().empty());  // refused before LM Studio is asked
    EXPECT_TRUE(fs::exists(restored));
  }

  // With the archive back, an entry never registered still asks LM Studio and evicts.
  fs::remove(packed.archive);
  base::testing::write_file(packed.archive, original);
  const JobOutcome evicted =
      worker.lmstudio_evict(record("lmstudio_evict", JsonObject{{"entry_id", Json(id)}}));
  EXPECT_EQ(evicted.result.at("evicted"), Json(true));
  // Exactly two `ps` calls: the list of loaded models is consulted, but nothing needs unloading
  // and no other command runs.
  EXPECT_EQ(lms_commands(), std::vector<std::string>({"ps", "ps"}));
  EXPECT_FALSE(fs::exists(restored));
}

}  // namespace
}  // namespace vellox::console::worker
