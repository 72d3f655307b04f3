/*
 * Checks how a JobWorker turns exceptions into public codes, fingerprints and support records,
 * then runs it over a console database and a catalog in a temporary folder. The database tests
 * fill a handler map, build a worker from it, enqueue jobs and call run_one, which takes one
 * queued job per call. Results are read back from the job document, its checkpoint, its events and
 * its receipt rather than from the worker. Handlers therefore go in before the worker is built,
 * and jobs before run_one. The loop and pause tests run the worker on a second thread and steer it
 * through a stop event or the job repository, with time limits on their waits.
 */
#include "vellox/console/worker/worker.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/raise_site.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/library/smart_offload_coordinator.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
namespace fs = std::filesystem;
namespace razod = console::razod;

// Throws and catches at once, so a test gets an exception_ptr with the dynamic type Error without
// a try block of its own. Errors that record where they were made name this function as their
// site, which the support record test relies on.
template <class Error, class... Args>
std::exception_ptr raised(Args&&... args) {
  try {
    throw Error(std::forward<Args>(args)...);
  } catch (...) {
    // std::current_exception is non-null only while an exception is being handled, so it has to be
    // called inside the catch. The pointer then keeps the exception object alive after the handler
    // ends.
    return std::current_exception();
  }
}

// The cast views the characters in place as bytes. The view is used only during the call, so a
// temporary string is a valid argument.
std::string sha_of(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

using base::testing::ScopedEnv;

// ---- Public failure codes
// ------------------------------------------------------------------------

TEST(WorkerFailures, PublicCodesFollowTheRulesInOrderAndNeverCarryTheMessage) {
  // With this variable at 1 in the surrounding environment the expected codes below would come
  // back as release_smoke text, so the test fixes its state for its own duration.
  const ScopedEnv plain("VELLOX_RELEASE_SMOKE_DIAGNOSTICS", nullptr);
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string code;
  };
  // Several messages carry a second marker to prove the order of the rules. "LM Studio ... Ollama
  // too" must give the LM Studio code, and the integrity and agent errors that mention Ollama must
  // still be classed by type. RazodAgentAuthorizationError has no type rule, so its text decides:
  // "refused by Ollama" gives runtime_unavailable, plain "refused" gives operation_failed.
  const std::vector<Case> cases = {
      {"planner signer", raised<planning::PlannerError>("installation proof signer is missing"),
       "device_key_unavailable"},
      {"planner other", raised<planning::PlannerError>("plan reply is malformed"),
       "operation_failed"},
      {"LM Studio before Ollama",
       raised<errors::VelloxError>("LM Studio server did not start in time; Ollama too"),
       "lmstudio_unavailable"},
      {"LM Studio CLI", raised<errors::VelloxError>("LM Studio CLI exited 3: boom"),
       "lmstudio_unavailable"},
      {"LM Studio marker outside a service error",
       raised<std::runtime_error>("LM Studio CLI exited 3"), "operation_failed"},
      {"space", raised<errors::StorageSpaceError>(errors::StorageSpaceError::Args{5, 9}),
       "storage_unavailable"},
      {"budget",
       raised<storage_budget::StorageUnavailableError>(
           storage_budget::StorageBudget{.required_free_bytes = 10, .available_free_bytes = 1}),
       "storage_unavailable"},
      {"ENOSPC", raised<base::SystemError>(ENOSPC, "write /x"), "storage_unavailable"},
      {"ENOSPC as a plain system error",
       raised<std::system_error>(ENOSPC, std::generic_category(), "write"), "storage_unavailable"},
      {"other errno", raised<base::SystemError>(EIO, "read /x"), "operation_failed"},
      {"integrity", raised<errors::IntegrityError>("chunk digest mismatch; Ollama"),
       "archive_verification_failed"},
      {"agent", raised<razod::RazodAgentError>("agent said 500; Ollama"), "network_unavailable"},
      {"agent down", raised<razod::RazodAgentUnavailableError>("down"), "network_unavailable"},
      {"agent protocol", raised<razod::RazodAgentProtocolError>("bad"), "network_unavailable"},
      {"agent subclass with another name",
       raised<razod::RazodAgentAuthorizationError>("refused by Ollama"), "runtime_unavailable"},
      {"agent subclass without a marker", raised<razod::RazodAgentAuthorizationError>("refused"),
       "operation_failed"},
      {"runtime", raised<errors::VelloxError>("the runtime did not respond"),
       "runtime_unavailable"},
      {"runtime marker outside a service error", raised<std::invalid_argument>("Ollama is gone"),
       "operation_failed"},
      {"generic", raised<errors::FormatError>("bad /home/user/secret"), "operation_failed"},
      {"not a std::exception",
       [] {
         // A thrown int has neither a message nor a std::exception base to inspect, so this row
         // reaches the last fallback.
         try {
           throw 42;
         } catch (...) {
           return std::current_exception();
         }
       }(),
       "operation_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JobWorker::public_failure(c.error), c.code);
  }
}

// Diagnostics need the exact value 1; near misses such as "01" or "true" keep the plain code. When
// on, the code is a prefix, the type name and the message, with each run of whitespace reduced to
// one space and the ends trimmed.
TEST(WorkerFailures, SmokeDiagnosticsCarryTheTypeAndTheCollapsedMessageOnlyForOne) {
  const std::exception_ptr error = raised<errors::IntegrityError>("\tchunk\ndigest   mismatch ");
  for (const char* value : {"true", "01", "", "1 "}) {
    SCOPED_TRACE(value);
    // Declared inside the loop body, so one value's scope ends before the next value is set.
    const ScopedEnv env("VELLOX_RELEASE_SMOKE_DIAGNOSTICS", value);
    EXPECT_EQ(JobWorker::public_failure(error), "archive_verification_failed");
  }
  const ScopedEnv env("VELLOX_RELEASE_SMOKE_DIAGNOSTICS", "1");
  EXPECT_EQ(JobWorker::public_failure(error), "release_smoke:IntegrityError:chunk digest mismatch");
  // Cut after 300 characters (code points, not bytes).
  std::string long_message;
  for (int i = 0; i < 400; ++i) long_message += "\xc3\xa9";  // é
  const std::string code = JobWorker::public_failure(raised<errors::VelloxError>(long_message));
  // Each é takes two bytes, so 300 characters are 600 of the 800 bytes. A limit counted in bytes
  // would keep only 150 of them.
  EXPECT_EQ(code, "release_smoke:VelloxError:" + long_message.substr(0, 600));
}

// ---- Fingerprints and support records ----------------------------------------------------------

std::exception_ptr integrity_here(const std::string& message) {
  return raised<errors::IntegrityError>(message);  // one raise site for every call
}

// A fingerprint is the SHA-256 of fields joined by a bar. For standard library types the hashed
// text is spelled out below, such as "std|runtime_error|" with nothing after the last bar.
// Changing the fields, their order or the separator changes the stored identity of failures and
// breaks these expectations.
TEST(WorkerFailures, FingerprintsTellRaiseSitesApartButIgnoreMessages) {
  const std::string first = JobWorker::failure_fingerprint(integrity_here("/a/b"));
  EXPECT_EQ(first, JobWorker::failure_fingerprint(integrity_here("/c/d: other text")));
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The same type raised on another line.
  EXPECT_NE(first, JobWorker::failure_fingerprint(raised<errors::IntegrityError>("/a/b")));
  // Same site, other type or other error number.
  const auto os_error = [](int number) { return raised<base::SystemError>(number, "open"); };
  // Both errors come from the one throw reached through os_error and have the same message, so the
  // error number is the only thing that can separate them.
  EXPECT_NE(JobWorker::failure_fingerprint(os_error(EIO)),
            JobWorker::failure_fingerprint(os_error(ENOSPC)));
  // Repeating one number shows that the difference above comes from EIO against ENOSPC and not
  // from something that varies between calls.
  EXPECT_EQ(JobWorker::failure_fingerprint(os_error(EIO)),
            JobWorker::failure_fingerprint(os_error(EIO)));

  // An error type that records no site: module, name and an empty error number only.
  EXPECT_EQ(JobWorker::failure_fingerprint(raised<std::runtime_error>("x")),
            sha_of("std|runtime_error|"));
  // An operating-system error of the standard library has its number but no site.
  EXPECT_EQ(
      JobWorker::failure_fingerprint(raised<std::system_error>(EIO, std::generic_category(), "x")),
      sha_of("std|system_error|" + std::to_string(EIO)));
}

TEST(WorkerFailures, SupportRecordsHoldTypeErrnoAndRaiseSiteButNoMessageOrFolders) {
  // The error is given both a number and a path. The number must come through to the record and
  // the path must not.
  const std::exception_ptr os_error = raised<base::SystemError>(EACCES, "open /home/user/x");
  const Json support = JobWorker::safe_failure_support(os_error);
  EXPECT_EQ(support.at("exception_type"), Json("SystemError"));
  EXPECT_EQ(support.at("errno"), Json(EACCES));
  ASSERT_EQ(support.at("frames").size(), 1u);
  const Json& frame = support.at("frames").at(0);
  EXPECT_EQ(frame.at("file"), Json("worker_test.cpp"));
  // The function name in a frame is limited to 120 characters, since template and namespace names
  // can grow long.
  EXPECT_LE(frame.at("function").as_string().size(), 120u);
  // The function's qualified name, without return type, parameters or template arguments.
  EXPECT_THAT(frame.at("function").as_string(), ::testing::EndsWith("::raised"));
  EXPECT_THAT(frame.at("function").as_string(), ::testing::StartsWith("vellox::"));
  // A parameter list would bring a parenthesis and a return type would bring a space, so finding
  // neither shows that the name was cut down to its qualified form.
  EXPECT_EQ(frame.at("function").as_string().find_first_of("( "), std::string::npos);
  // The site is where the error object was made: inside `raised`, called from this line.
  EXPECT_GT(frame.at("line").to_int64().value(), 0);
  // Exactly file, function and line. A further key, for instance one with a full path, would fail
  // here.
  EXPECT_EQ(frame.as_object().size(), 3u);
  // The whole record is searched in its written form, so a path that leaks into some other field
  // is caught as well.
  EXPECT_EQ(base::write_json(support).find("/home/user"), std::string::npos);

  // The file-system layer's errors carry the site of the call that failed.
  std::exception_ptr from_fs;
  try {
    // The parent folder does not exist, so the open fails with ENOENT. If it succeeded, from_fs
    // would stay null and the checks below would have no error to describe.
    base::open_file("/nonexistent-folder/x", O_RDONLY);
  } catch (...) {
    from_fs = std::current_exception();
  }
  const Json fs_support = JobWorker::safe_failure_support(from_fs);
  EXPECT_EQ(fs_support.at("errno"), Json(ENOENT));
  ASSERT_EQ(fs_support.at("frames").size(), 1u);
  // The site is in the file-system layer's own source and not in this test, and only the base name
  // of that source is kept.
  EXPECT_EQ(fs_support.at("frames").at(0).at("file"), Json("fs.cpp"));

  // An error with neither a number nor a recorded site still yields all three keys: errno is null
  // and frames is an empty array, so a reader can rely on the shape.
  const Json plain = JobWorker::safe_failure_support(raised<std::invalid_argument>("x"));
  EXPECT_EQ(plain, Json(JsonObject{{"exception_type", "invalid_argument"},
                                   {"errno", Json()},
                                   {"frames", JsonArray{}}}));
}

// ---- The worker over a real console database and catalog
// -----------------------------------------

JobOutcome done_outcome(std::int64_t progress = 7) {
  // The default of 7 is what the outcome table below expects in progress_bytes of a completed job.
  return {.result = JsonObject{{"ok", true}}, .progress_bytes = progress};
}

// Adds a catalog path, a handler map and short readers to the JobsTest fixture, which supplies the
// folder, the database, the repository and the enqueue helpers.
class WorkerTest : public JobsTest {
 protected:
  // Base class members are built first, so dir is ready here. This only names the catalog folder
  // and does not create it.
  fs::path catalog_root = dir / "catalog";
  std::map<std::string, JobHandler> handlers;

  // Passes the map as it stands at the call, so handlers are filled in beforehand. The returned
  // worker is built directly in the caller's variable, without a move.
  JobWorker make_worker() { return JobWorker(db, catalog_root, {.handlers = handlers}); }

  Json checkpoint_of(const std::string& id) const { return repo.checkpoint(id); }
  // Reads the failure record the worker leaves in the checkpoint, so it is meant for a job that
  // has failed.
  Json failure_of(const std::string& id) const { return checkpoint_of(id).at("failure"); }
  std::string status_of(const std::string& id) const { return doc(id).at("status").as_string(); }
};

TEST_F(WorkerTest, ConstructionResolvesPathsAndOpensTheOllamaDatabaseOnly) {
  const JobWorker worker(db, dir / "." / "catalog");
  // The path was given with a "." segment and perhaps through a symbolic link to the temporary
  // folder. The worker must hold the resolved form, so that later comparisons use one spelling.
  EXPECT_EQ(worker.catalog(), fs::weakly_canonical(dir.path()) / "catalog");
  EXPECT_TRUE(fs::exists(db.path().parent_path() / "ollama" / "runtime.db"));
  // The accessors only name their folders. A worker that was built but has run nothing leaves no
  // outputs, work or catalog folder on disk.
  EXPECT_FALSE(fs::exists(worker.outputs()));
  EXPECT_FALSE(fs::exists(worker.work()));
  EXPECT_FALSE(fs::exists(catalog_root));
  EXPECT_FALSE(worker.huggingface_archive_provider());
  EXPECT_EQ(worker.selections().root(), fs::weakly_canonical(dir.path()) / "native-selections");
  // 21600 seconds are six hours.
  EXPECT_EQ(worker.selections().ttl_seconds(), 21600);

  // A database passed in must already be current: a missing one is refused.
  const auto missing = std::make_shared<ollama_runtime_database::OllamaRuntimeDatabase>(
      dir / "elsewhere" / "runtime.db");
  // The constructor has to throw. Without the ADD_FAILURE after it, a worker that was built
  // normally would let the test pass unnoticed.
  try {
    JobWorker refused(db, catalog_root, {.ollama_database = missing});
    ADD_FAILURE() << "constructed over a missing Ollama runtime database";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "Ollama runtime database is unavailable");
  }
  int provided = 0;
  const JobWorker with_provider(
      db, catalog_root,
      {.huggingface_archive_provider = [&](const Json&, const fs::path&) { ++provided; }});
  // Calling through the accessor and counting the calls shows that the worker kept the callback it
  // was given, in contrast to the empty one of the first worker.
  with_provider.huggingface_archive_provider()(Json::object(), dir.path());
  EXPECT_EQ(provided, 1);
}

TEST_F(WorkerTest, AnEmptyQueueClaimsNothingAndWritesNothing) {
  JobWorker worker = make_worker();
  // The result of run_one says whether a job was claimed, not whether it succeeded: failed and
  // cancelled jobs return true in the tests below.
  EXPECT_FALSE(worker.run_one());
  EXPECT_EQ(count("SELECT COUNT(*) AS count FROM job_event"), 0);
}

// Each row installs one handler under its operation, runs one job and compares the stored end
// state. It covers the three endings, completed, cancelled and failed, and shows that only a
// failed job carries an error code and only a completed one a receipt.
TEST_F(WorkerTest, RunStepOutcomesByOperationAndError) {
  struct Case {
    std::string name;
    std::string operation;
    // Runs as the job's handler. Returning an outcome means the work was done; throwing decides
    // between cancelled and failed by the type of the exception.
    std::function<JobOutcome(JobWorker&, const Json&, JobsTest&)> work;
    std::string status;
    std::optional<std::string> error;
  };
  // Requests the cancel from inside the handler and then returns normally, so the request comes
  // too late for the handler to notice. What happens next depends on the worker's rule for the
  // operation: verify ends cancelled, export completed.
  const auto request_cancel = [](JobWorker& worker, const Json& job, JobsTest&) {
    worker.jobs().request_cancel(job.at("id").as_string());
    return done_outcome();
  };
  const std::vector<Case> cases = {
      {"completes", "lmstudio_load",
       [](JobWorker&, const Json&, JobsTest&) { return done_outcome(); }, "completed",
       std::nullopt},
      // A late cancel stops read-only work, never a job that changed something.
      {"late cancel of a verification", "verify", request_cancel, "cancelled", std::nullopt},
      {"late cancel of an analysis", "ollama_analyze", request_cancel, "cancelled", std::nullopt},
      {"late cancel of an export", "export", request_cancel, "completed", std::nullopt},
      {"revoked consent", "local_models_reclaim",
       [](JobWorker&, const Json&, JobsTest&) -> JobOutcome {
         // Withdrawn consent counts as a cancel, so the job ends without an error code even though
         // its handler threw.
         throw local_model_policy::LocalModelConsentRevoked("local_model_automation_revoked");
       },
       "cancelled", std::nullopt},
      {"handler cancels", "delete_family",
       [](JobWorker&, const Json&, JobsTest&) -> JobOutcome { throw JobCancelled(); }, "cancelled",
       std::nullopt},
      {"service error", "comfyui_load",
       [](JobWorker&, const Json&, JobsTest&) -> JobOutcome {
         // The text has no runtime marker, so the code is the general one and the path in the
         // message does not show in it.
         throw errors::VelloxError("model /home/user/m.gguf is broken");
       },
       "failed", "operation_failed"},
      {"runtime error", "ollama_load",
       [](JobWorker&, const Json&, JobsTest&) -> JobOutcome {
         // The word Ollama in a service error's text is what turns the general code into
         // runtime_unavailable.
         throw errors::VelloxError("Ollama runtime is unavailable");
       },
       "failed", "runtime_unavailable"},
      // The commit of a job that ended meanwhile is refused; the job keeps its end.
      {"ended meanwhile", "lmstudio_unload",
       [](JobWorker& worker, const Json& job, JobsTest&) {
         // Ends the job in the database while its handler is still running. The outcome returned
         // afterwards must not turn it back into a completed job or give it a receipt.
         worker.jobs().mark_cancelled(job.at("id").as_string());
         return done_outcome();
       },
       "cancelled", std::nullopt},
  };
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handlers.clear();
    // Captures by reference. The row and the fixture outlive the worker, which is built and
    // destroyed within one pass of the loop.
    handlers[c.operation] = [&](JobWorker& worker, const Json& job) {
      return c.work(worker, job, *this);
    };
    JobWorker worker = make_worker();
    const std::string id = enqueue(c.operation, "k" + std::to_string(key++));
    EXPECT_TRUE(worker.run_one());
    const Json job = doc(id);
    EXPECT_EQ(job.at("status"), Json(c.status));
    // A row without an error expects JSON null here, not an absent key, because at needs the key
    // to exist.
    EXPECT_EQ(job.at("error"), c.error ? Json(*c.error) : Json());
    EXPECT_EQ(job.at("receipt").is_null(), c.status != "completed");
    if (c.status == "completed") {
      EXPECT_EQ(job.at("progress_bytes"), Json(7));
    }
  }
}

TEST_F(WorkerTest, AJobOutOfSpaceRecordsItsStorageBudget) {
  handlers.clear();
  handlers["local_models_reclaim"] = [](JobWorker&, const Json&) -> JobOutcome {
    throw storage_budget::StorageUnavailableError(
        storage_budget::StorageBudget{.required_free_bytes = 10, .available_free_bytes = 1});
  };
  JobWorker worker = make_worker();
  const std::string id = enqueue("local_models_reclaim", "space");
  EXPECT_TRUE(worker.run_one());
  EXPECT_EQ(failure_of(id).at("required_free_bytes"), Json(10));
  // 10 bytes required less 1 available leaves 9 missing.
  EXPECT_EQ(failure_of(id).at("missing_free_bytes"), Json(9));
}

TEST_F(WorkerTest, OperationsWithoutAHandlerFailPlainly) {
  JobWorker worker = make_worker();
  // A stored operation outside the job model: every operation of the model has its handler.
  const std::string unknown = enqueue("lmstudio_load", "unknown");
  // The operation is rewritten in the row after an ordinary enqueue, so the worker claims a job
  // whose name has no handler.
  sql("UPDATE job SET operation = 'defragment' WHERE id = ?", {unknown});
  EXPECT_TRUE(worker.run_one());
  EXPECT_EQ(status_of(unknown), "failed");
  EXPECT_EQ(doc(unknown).at("error"), Json("operation_failed"));
  // The lack of a handler surfaces as std::invalid_argument and takes the usual failure path, so
  // the job ends with a code and a support record and is not left active.
  EXPECT_EQ(failure_of(unknown).at("support").at("exception_type"), Json("invalid_argument"));
  // The same support record has to appear in the checkpoint and in the job document that callers
  // read.
  EXPECT_EQ(doc(unknown).at("error_detail").at("support"), failure_of(unknown).at("support"));
}

TEST_F(WorkerTest, ARollbackRunsDespiteAPendingCancelRequest) {
  bool ran = false;
  handlers["local_models_rollback"] = [&](JobWorker&, const Json&) {
    ran = true;
    return done_outcome();
  };
  JobWorker worker = make_worker();
  const std::string rollback = enqueue("local_models_rollback", "r");
  const std::string other = enqueue("lmstudio_load", "o");
  // There is no WHERE clause, so both queued jobs carry the request. The rollback still runs to
  // completion, while the load, claimed second, ends cancelled.
  sql("UPDATE job SET cancel_requested = 1");
  EXPECT_TRUE(worker.run_one());
  EXPECT_TRUE(ran);
  EXPECT_EQ(status_of(rollback), "completed");
  handlers.clear();
  EXPECT_TRUE(worker.run_one());
  EXPECT_EQ(status_of(other), "cancelled");
}

// Three jobs fail in three ways so that their records can be compared: a space error after a stage
// change, an integrity error on a doctored row, and an offload that stopped part of the way.
TEST_F(WorkerTest, FailureRecordsKeepTheFactsAndTheReasonOutsideTheSupportRecord) {
  handlers["comfyui_load"] = [](JobWorker& w, const Json& job) -> JobOutcome {
    // Moves the job to another stage before the throw, so failure_stage must show "loading" and
    // not the stage in which the job was claimed.
    w.jobs().advance(job.at("id").as_string(), "loading");
    throw errors::StorageSpaceError({.required_bytes = 5, .available_bytes = 9});
  };
  handlers["comfyui_evict"] = [this](JobWorker&, const Json& job) -> JobOutcome {
    // Attempts beyond ten and a stage that was blanked.
    sql("UPDATE job SET attempts = 11, stage = '' WHERE id = ?", {job.at("id").as_string()});
    throw errors::IntegrityError("digest of /home/user/x differs");
  };
  handlers["smart_offload_apply"] = [](JobWorker&, const Json&) -> JobOutcome {
    // The partial result travels inside the exception and must reach the failure record unchanged
    // under smart_offload_result.
    throw smart_offload_coordinator::SmartOffloadIncompleteError(JsonObject{{"moved", 3}});
  };
  std::vector<std::string> logged;
  // Built directly because make_worker passes handlers only. The log callback refers to the vector
  // above, which is declared first and so outlives the worker.
  JobWorker worker(db, catalog_root,
                   {.handlers = handlers,
                    .failure_log = [&logged](const std::string& line) { logged.push_back(line); }});
  const std::string space = enqueue("comfyui_load", "space");
  const std::string integrity = enqueue("comfyui_evict", "integrity");
  const std::string offload = enqueue("smart_offload_apply", "offload");
  // Jobs are claimed in the order they were enqueued, which is why logged[1] below belongs to the
  // integrity job.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(worker.run_one());
  // One line per failed job, its reason in its own words.
  ASSERT_EQ(logged.size(), 3u);
  // The line gives the id, the operation, the public code and then the full message. The path is
  // expected here, unlike in the support record.
  EXPECT_EQ(logged[1], "job " + integrity +
                           " (comfyui_evict) failed: archive_verification_failed: digest of "
                           "/home/user/x differs");

  const Json space_failure = failure_of(space);
  EXPECT_EQ(space_failure.at("code"), Json("storage_unavailable"));
  // The pattern is a random UUID: the third group starts with the version digit 4 and the fourth
  // with one of the variant digits 8, 9, a or b.
  EXPECT_THAT(space_failure.at("incident_id").as_string(),
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(space_failure.at("failure_stage"), Json("loading"));
  EXPECT_EQ(space_failure.at("attempts"), Json(1));
  EXPECT_EQ(space_failure.at("required_free_bytes"), Json(5));
  EXPECT_EQ(space_failure.at("available_free_bytes"), Json(9));
  // 5 required less 9 available would be -4. The shortfall stops at zero and does not go negative.
  EXPECT_EQ(space_failure.at("missing_free_bytes"), Json(0));
  EXPECT_EQ(space_failure.at("progress_preserved"), Json(true));
  EXPECT_EQ(space_failure.at("unverified_originals_preserved"), Json(false));

  const Json integrity_failure = failure_of(integrity);
  EXPECT_EQ(integrity_failure.at("code"), Json("archive_verification_failed"));
  // The row says 11 attempts and the record says 10, so the count is capped.
  EXPECT_EQ(integrity_failure.at("attempts"), Json(10));
  // With the stage blanked there is nothing to report, so the record falls back to the word
  // "failed".
  EXPECT_EQ(integrity_failure.at("failure_stage"), Json("failed"));
  EXPECT_EQ(integrity_failure.at("unverified_originals_preserved"), Json(true));
  // The reason is for the person at this machine; the support record stays free of it.
  EXPECT_EQ(integrity_failure.at("message"), Json("digest of /home/user/x differs"));
  EXPECT_EQ(base::write_json(integrity_failure.at("support")).find("/home/user"),
            std::string::npos);
  // Each failure gets an incident id of its own, so two reports can be told apart even when their
  // codes agree.
  EXPECT_NE(integrity_failure.at("incident_id"), space_failure.at("incident_id"));

  const Json offload_failure = failure_of(offload);
  EXPECT_EQ(offload_failure.at("smart_offload_result"), Json(JsonObject{{"moved", 3}}));
  EXPECT_EQ(offload_failure.at("progress_preserved"), Json(true));
  // find returns null for a missing key. This record leaves the field out altogether, which
  // differs from the explicit false in the space record.
  EXPECT_EQ(offload_failure.find("unverified_originals_preserved"), nullptr);
}

// Of four failing reclaims only "integrity" may start a rollback. The others ran out of space,
// recorded no action to undo, or have a checkpoint that already names the job that undid them.
TEST_F(WorkerTest, AFailedReclaimIsRolledBackUnlessItRanOutOfSpace) {
  std::vector<Json> rollbacks;
  handlers["local_models_rollback"] = [&](JobWorker&, const Json& job) -> JobOutcome {
    // Recorded before the throw, so the call is counted although the rollback itself fails.
    rollbacks.push_back(job);
    // The rollback itself failing is swallowed: the reclaim keeps its own failure.
    throw errors::VelloxError("rollback failed");
  };
  // The map is ordered by key, so the jobs run as integrity, nothing to undo, space, undone
  // already.
  const std::map<std::string, std::function<void()>> failures = {
      {"integrity", [] { throw errors::IntegrityError("archive differs"); }},
      {"space",
       [] { throw errors::StorageSpaceError({.required_bytes = 9, .available_bytes = 1}); }},
      {"nothing to undo", [] { throw errors::VelloxError("retire failed"); }},
      {"undone already", [] { throw errors::VelloxError("retire failed"); }},
  };
  handlers["local_models_reclaim"] = [&, this](JobWorker& worker, const Json& job) -> JobOutcome {
    const std::string id = job.at("id").as_string();
    const std::string key = job.at("parameters").at("case").as_string();
    if (key != "nothing to undo") {
      // Records an action in the job's checkpoint, which gives the worker something to undo after
      // the failure.
      worker.jobs().append_rollback_action(id, JsonObject{{"id", key}, {"type", "noop"}});
    }
    if (key == "undone already") {
      // Replaces the checkpoint with one that still lists an action but carries rolled_back_by.
      // The action list alone must not be enough to start a second rollback.
      set_checkpoint(id, R"({"rollback_actions":[{"id":"a","type":"noop"}],"rolled_back_by":"r"})");
    }
    // Each of the four functions throws, so the return after this call is not reached.
    failures.at(key)();
    return done_outcome();
  };
  JobWorker worker = make_worker();
  std::map<std::string, std::string> ids;
  for (const auto& [key, failure] : failures) {
    ids[key] = enqueue("local_models_reclaim", key, JsonObject{{"case", key}});
    // One run_one covers the reclaim and, where it applies, its rollback, because no rollback job
    // is enqueued here.
    ASSERT_TRUE(worker.run_one());
    EXPECT_EQ(status_of(ids[key]), "failed");
  }
  ASSERT_EQ(rollbacks.size(), 1u);
  // The handler receives a small document with just an id and source_job_id, both naming the
  // reclaim. A rollback handler therefore cannot count on other job fields when it is called this
  // way.
  EXPECT_EQ(rollbacks.front(),
            Json(JsonObject{{"id", ids["integrity"]},
                            {"parameters", JsonObject{{"source_job_id", ids["integrity"]}}}}));
  const Json space = failure_of(ids["space"]);
  EXPECT_EQ(space.at("code"), Json("storage_unavailable"));
  EXPECT_EQ(space.at("unverified_originals_preserved"), Json(true));
  // The failed rollback threw a plain VelloxError, which would map to operation_failed. Finding
  // the integrity code shows that the first failure was not overwritten.
  EXPECT_EQ(failure_of(ids["integrity"]).at("code"), Json("archive_verification_failed"));
}

TEST_F(WorkerTest, AnExportOutOfSpaceAfterAdmissionIsKeptForItsResume) {
  handlers["export"] = [](JobWorker& w, const Json& job) -> JobOutcome {
    const std::string id = job.at("id").as_string();
    // Admission records the output and its result before the job commits. That record turns the
    // space error below into a pending publication that recovery can take up again.
    EXPECT_TRUE(
        w.jobs().admit_output_publication(id, JsonObject{{"version", 1},
                                                         {"operation", "export"},
                                                         {"artifact_id", job.at("artifact_id")},
                                                         {"witness", std::string(64, 'a')},
                                                         {"result", JsonObject{{"verified", true}}},
                                                         {"progress_bytes", 3}}));
    throw base::SystemError(ENOSPC, "write");
  };
  JobWorker worker = make_worker();
  const std::string id = enqueue("export", "e");
  EXPECT_TRUE(worker.run_one());
  const Json failure = failure_of(id);
  EXPECT_EQ(failure.at("code"), Json("storage_unavailable"));
  EXPECT_EQ(failure.at("output_publication_pending"), Json(true));
  EXPECT_EQ(failure.at("progress_preserved"), Json(true));
  EXPECT_EQ(failure.at("unverified_originals_preserved"), Json(false));
  // A bare ENOSPC carries no byte counts, and the free space depends on the machine, so only the
  // type of the value can be checked.
  EXPECT_TRUE(failure.at("available_free_bytes").is_integer());
  EXPECT_EQ(failure.at("support").at("errno"), Json(ENOSPC));
  // One job is picked up although it had already failed: the pending publication makes it
  // eligible, and it goes to retrying.
  EXPECT_EQ(worker.recover_interrupted(), 1);
  EXPECT_EQ(status_of(id), "retrying");
}

TEST_F(WorkerTest, FamilyStorageBudgetsPadTheEstimateAndCreateTheFolder) {
  struct Case {
    std::int64_t estimate;
    bool exists;
    std::int64_t workspace;
    std::int64_t padded;
  };
  // Each row gives the estimate, whether the output exists, the workspace and the padded estimate.
  // A tenth is added and rounded up: 1000 becomes 1100 and 1 becomes 2, while 0 stays 0. An output
  // that already exists needs no new space, so the last row counts only its 50 bytes of workspace.
  for (const Case& c : std::vector<Case>{
           {1000, false, 0, 1100}, {1, false, 0, 2}, {0, false, 0, 0}, {1000, true, 50, 0}}) {
    SCOPED_TRACE(c.estimate);
    // The folder is named after the estimate, and 1000 occurs twice. The last row therefore finds
    // its folder already there, which must be accepted as well.
    const fs::path parent = dir / "families" / std::to_string(c.estimate) / "deep";
    const storage_budget::StorageBudget budget =
        JobWorker::family_storage_budget(parent, c.estimate, c.exists, c.workspace);
    EXPECT_TRUE(fs::is_directory(parent));
    EXPECT_EQ(budget.estimated_output_bytes, c.padded);
    // The reserve is 2 GiB and is added even when the padded estimate is zero.
    EXPECT_EQ(budget.reserve_bytes, 2147483648);
    // The first row needs 1100 + 0 + 2147483648 = 2147484748 bytes, the last 0 + 50 + 2147483648 =
    // 2147483698.
    EXPECT_EQ(budget.required_free_bytes, c.padded + c.workspace + 2147483648);
  }
  EXPECT_THROW(JobWorker::family_storage_budget(dir / "neg", -1), std::invalid_argument);
}

// ---- The loop
// -------------------------------------------------------------------------------------

TEST_F(WorkerTest, TheLoopRecoversFirstAndStopsWhenAsked) {
  const std::string interrupted = enqueue("lmstudio_load", "i");
  // Puts the row into an active stage that no worker is handling, which is how a job looks after
  // its process has died.
  set_status(interrupted, "loading");
  handlers["lmstudio_load"] = [](JobWorker&, const Json&) { return done_outcome(); };
  JobWorker worker = make_worker();
  StopEvent stop;
  // Set before the call, so run_forever returns on this thread and the test needs neither a second
  // thread nor a time limit.
  stop.set();
  worker.run_forever({.stop_event = &stop});
  // Recovered, but not claimed: the stop was seen before the first pass.
  EXPECT_EQ(status_of(interrupted), "retrying");
}

TEST_F(WorkerTest, AnErrorEscapingOneStepDoesNotEndTheLoop) {
  // The thrown int leaves the step itself instead of becoming a recorded failure, so it tests the
  // loop's own protection.
  handlers["lmstudio_load"] = [](JobWorker&, const Json&) -> JobOutcome { throw 42; };
  handlers["lmstudio_unload"] = [](JobWorker&, const Json&) { return done_outcome(); };
  JobWorker worker = make_worker();
  const std::string escaping = enqueue("lmstudio_load", "a");
  const std::string next = enqueue("lmstudio_unload", "b");
  StopEvent stop;
  std::jthread loop([&] {
    // No wait between polls and a pause of 10 ms after an error keep the test short while still
    // passing through the error branch.
    worker.run_forever({.poll_interval = std::chrono::duration<double>(0),
                        .stop_event = &stop,
                        .error_pause = std::chrono::duration<double>(0.01)});
  });
  // Bounds the wait in case the loop has died. The expectation after the join then reports the
  // failure instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status_of(next) != "completed" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop watches this event and not the thread's own stop token, so it must be set before the
  // join or the join would not return.
  stop.set();
  loop.join();
  EXPECT_EQ(status_of(next), "completed");
  // The job whose step escaped stays active until the next start's recovery.
  EXPECT_EQ(status_of(escaping), "analyzing");
  EXPECT_NE(worker.last_loop_error(), nullptr);
}

// ---- Pause, resume and cancel of a running job
// ------------------------------------------------------

// A long job that passes its cancellation check between small steps, as the packers do.
struct PausableJob {
  // The worker's thread writes these values while the test's thread reads them and the other way
  // round, hence the atomics.
  std::atomic<int> steps{0};
  std::atomic<bool> release{false};

  // The handler keeps a pointer to this object, so the object must outlive the worker that runs
  // it. It loops until release is set, or until the check throws because of a cancel.
  JobHandler handler() {
    return [this](JobWorker& worker, const Json& job) {
      const std::string id = job.at("id").as_string();
      while (!release.load()) {
        // This call holds the thread while the job is paused and throws once it is cancelled. The
        // counter below rises only after the check has passed, so a steady count means the job is
        // being held.
        worker.check_cancelled(id);
        ++steps;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Checks once more after the loop, so a request that arrived during the last sleep still
      // takes effect before the job reports success.
      worker.check_cancelled(id);
      return done_outcome(steps.load());
    };
  }
};

// Polls every 5 ms for up to 30 seconds and returns false on timeout, so callers have to check the
// result where it matters. The condition is tested before the clock, so it runs at least once.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(WorkerTest, APausedJobHoldsTheWorkerUntilResumedOrCancelled) {
  PausableJob work;
  handlers["local_models_full_scan"] = work.handler();
  JobWorker worker = make_worker();
  const std::string resumed = enqueue("local_models_full_scan", "resumed");
  // A failed expectation must not leave the worker thread waiting for ever.
  struct Unblock {
    // Both references point to objects that outlive the guard: the test's own job object and the
    // fixture's repository.
    PausableJob& work;
    const jobs::JobRepository& repo;
    std::string id;
    // Release alone would not free a paused job, because it is held inside check_cancelled and
    // does not look at the flag. The cancel request gets it out of there.
    ~Unblock() {
      work.release = true;
      repo.request_cancel(id);
    }
  };

  std::jthread step([&] { EXPECT_TRUE(worker.run_one()); });
  // Declared after the thread, so on an early return it is destroyed first and frees the job
  // before the thread's destructor joins. It is built in place because a temporary guard would run
  // its destructor at once and release the job.
  std::optional<Unblock> unblock_first(std::in_place, work, repo, resumed);
  // Waits for a first step, so the pause meets a job that is really running and not one still in
  // the queue.
  ASSERT_TRUE(wait_until([&] { return work.steps.load() > 0; }));
  repo.request_pause(resumed);
  // request_pause only asks. The paused flag shows that the worker has reached its check and
  // stopped, and only then is the step count stable enough to read.
  ASSERT_TRUE(wait_until([&] { return repo.control_state(resumed)->paused; }));
  const int held_at = work.steps.load();
  // 300 ms would be time for up to 60 steps of 5 ms, so a job that was not held would show a
  // higher count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(work.steps.load(), held_at);  // no step while paused
  // A pause is kept apart from the status, which stays at the stage the job had reached.
  EXPECT_EQ(status_of(resumed), "analyzing");
  repo.resume(resumed);
  ASSERT_TRUE(wait_until([&] { return work.steps.load() > held_at; }));
  work.release = true;
  step.join();
  // Runs the guard now that the job has ended, so its late cancel request must leave the completed
  // status alone. It also has to happen before release is set back to false, since the guard's
  // destructor sets it to true.
  unblock_first.reset();
  EXPECT_EQ(status_of(resumed), "completed");
  EXPECT_THAT(event_types(resumed), ::testing::Contains("paused"));

  work.release = false;
  const std::string cancelled = enqueue("local_models_full_scan", "cancelled");
  std::jthread second([&] { EXPECT_TRUE(worker.run_one()); });
  const Unblock unblock_second{work, repo, cancelled};
  // Waits on the status this time, because the step counter still holds the first job's count and
  // would satisfy a test for more than zero at once.
  ASSERT_TRUE(wait_until([&] { return doc(cancelled).at("status") == Json("analyzing"); }));
  repo.request_pause(cancelled);
  ASSERT_TRUE(wait_until([&] { return repo.control_state(cancelled)->paused; }));
  // The job is held when the cancel arrives, so this shows that a cancel ends a paused job without
  // a resume.
  repo.request_cancel(cancelled);
  second.join();
  EXPECT_EQ(status_of(cancelled), "cancelled");
  EXPECT_TRUE(doc(cancelled).at("receipt").is_null());
}

// ---- Export, restore and tensor extraction on a real catalog
// ----------------------------------------

class CatalogJobsTest : public WorkerTest {
 protected:
  // Eight bytes are two F32 values, which matches the shape and length given in the tensor index
  // below.
  std::string tensor_bytes = "12345678";
  std::string artifact_id;

  // Puts one archive with two files into the catalog. The weights take 16 + 8 = 24 bytes and the
  // notes 13, which gives the 37 logical bytes the tests below expect.
  void SetUp() override {
    vellox::testing::ArchiveBuilder builder({.kind = "checkpoint", .chunk_size = 65536});
    builder.add_directory("model");
    // A header region of 16 bytes, then the one tensor, each in a chunk of its own.
    const std::string header = "0123456789abcdef";
    const std::string header_chunk = builder.add_chunk(base::as_bytes(header));
    const std::string tensor_chunk = builder.add_chunk(base::as_bytes(tensor_bytes));
    // The chunk list is in file order, so the tensor starts at byte 16, straight after the header.
    builder.add_file_from_chunks("model/w.safetensors", {header_chunk, tensor_chunk});
    builder.add_file("model/notes.txt", base::as_bytes(std::string("hello worker\n")));
    Json manifest = builder.manifest();
    for (Json& entry : manifest.at("entries").as_array()) {
      if (entry.at("path") != Json("model/w.safetensors")) continue;
      // The index is added to the manifest by hand. Both offsets equal the header's length, and
      // the digest covers the tensor's bytes alone.
      entry["tensor_index"] =
          JsonObject{{"format", "safetensors"},
                     {"data_offset", 16},
                     {"metadata", Json::object()},
                     {"tensors", JsonArray{JsonObject{{"name", "t"},
                                                      {"dtype", "F32"},
                                                      {"shape", JsonArray{2}},
                                                      {"offset", 16},
                                                      {"length", 8},
                                                      {"sha256", sha_of(tensor_bytes)},
                                                      {"chunks", JsonArray{tensor_chunk}}}}}};
    }
    const fs::path archive = dir / "model.vellox";
    // The edited manifest is passed in explicitly; the index was added to a copy that the builder
    // does not know about.
    builder.write(archive, {.manifest = manifest});
    artifact_id = catalog::catalog_add(catalog_root, archive).at("artifact_id").as_string();
  }

  std::string enqueue_for(const std::string& operation, const std::string& key,
                          std::optional<JsonObject> parameters = std::nullopt) {
    return enqueue(operation, key, std::move(parameters), artifact_id);
  }

  // Lists the stages a job went through, leaving out events without a stage and merging
  // neighbours: exporting, exporting, committing becomes exporting, committing. A stage that came
  // back later would be listed again.
  std::vector<std::string> stages_of(const std::string& id) const {
    std::vector<std::string> stages;
    for (const Json& event : repo.events(id)) {
      if (const Json* stage = event.at("data").find("stage"); stage != nullptr) {
        if (stages.empty() || stages.back() != stage->as_string()) {
          stages.push_back(stage->as_string());
        }
      }
    }
    return stages;
  }
};

TEST_F(CatalogJobsTest, AnExportPublishesTheArchiveAndCompletesWithItsReceipt) {
  JobWorker worker = make_worker();
  const std::string id = enqueue_for("export", "export");
  ASSERT_TRUE(worker.run_one());
  const Json job = doc(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const fs::path published = worker.outputs() / "exports" / (id + ".vellox");
  EXPECT_EQ(repo.private_result_path(id), published.string());
  EXPECT_EQ(stages_of(id), (std::vector<std::string>{"queued", "analyzing", "exporting",
                                                     "committing", "completed"}));
  EXPECT_EQ(job.at("progress_bytes"), Json(24 + 13));  // logical bytes, not the archive's size
  const Json receipt = *repo.receipt(job.at("receipt").at("id").as_string());
  // A reference into receipt, which is a named copy and therefore lives long enough for the checks
  // below.
  const Json& result = receipt.at("result");
  EXPECT_EQ(result.at("filename"), Json(id + ".vellox"));
  EXPECT_EQ(result.at("archive_bytes"), Json(static_cast<std::int64_t>(fs::file_size(published))));
  EXPECT_EQ(result.at("logical_bytes"), Json(37));
  EXPECT_EQ(result.at("files"), Json(2));
  EXPECT_EQ(result.at("artifacts"), Json(1));
  EXPECT_EQ(result.at("verified"), Json(true));
  // The published archive is a complete, verifiable one: another catalog takes it whole.
  EXPECT_EQ(catalog::catalog_add(dir / "other-catalog", published).at("verified_bytes"), Json(37));
  // An exact list, so a temporary or pending file left beside the published archive fails the
  // test.
  EXPECT_EQ(base::testing::names_in(published.parent_path()),
            (std::vector<std::string>{id + ".vellox"}));
}

TEST_F(CatalogJobsTest, ARestoreRebuildsTheFolderAndDropsItsIntermediateArchive) {
  JobWorker worker = make_worker();
  const std::string id = enqueue_for("restore", "restore");
  // As the console enqueues it: the artifact's logical size is the job's total.
  sql("UPDATE job SET total_bytes = 37 WHERE id = ?", {id});
  ASSERT_TRUE(worker.run_one());
  const Json job = doc(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  EXPECT_EQ(stages_of(id), (std::vector<std::string>{"queued", "analyzing", "exporting",
                                                     "restoring", "committing", "completed"}));
  const fs::path destination = worker.outputs() / "restores" / id;
  EXPECT_EQ(base::testing::read_file(destination / "model" / "w.safetensors"),
            "0123456789abcdef" + tensor_bytes);
  EXPECT_EQ(base::testing::read_file(destination / "model" / "notes.txt"), "hello worker\n");
  // Taken by value because the receipt is a temporary that ends with this statement, and a
  // reference into it would dangle.
  const Json result = repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  EXPECT_EQ(result.at("restore_id"), Json(id));
  EXPECT_EQ(result.at("files"), Json(2));
  EXPECT_EQ(result.at("written_bytes"), Json(37));
  EXPECT_EQ(result.at("verified"), Json(true));
  EXPECT_EQ(result.at("destination_path"), Json(destination.string()));
  EXPECT_EQ(job.at("restore_destination"), Json(destination.string()));
  EXPECT_FALSE(fs::exists(worker.work() / id));
  // The bytes written show while the job is restoring, before it commits.
  bool restoring_progress = false;
  for (const Json& event : repo.events(id)) {
    const Json& data = event.at("data");
    const Json* stage = data.find("stage");
    const Json* progress = data.find("progress_bytes");
    // Either field may be missing from an event, so both pointers are tested before they are read.
    // The stage must match too, since 37 bytes reported only at the commit would not show progress
    // during the restore.
    if (stage != nullptr && *stage == Json("restoring") && progress != nullptr &&
        *progress == Json(37)) {
      restoring_progress = true;
    }
  }
  EXPECT_TRUE(restoring_progress);
  // Nothing else is left beside the published folder: no transaction folder with its lock.
  EXPECT_EQ(base::testing::names_in(destination.parent_path()), std::vector<std::string>{id});

  // A restore that fails after its export half removes its intermediate archive too: here a
  // file squats the staged folder's name.
  const std::string failing = enqueue_for("restore", "failing");
  fs::create_directories(worker.outputs() / "restores");
  base::testing::write_file(worker.outputs() / "restores" / ("." + failing + ".pending"), "x");
  ASSERT_TRUE(worker.run_one());
  EXPECT_EQ(status_of(failing), "failed");
  // Reaching "restoring" shows that the export half had finished, so there was an intermediate
  // archive for the failed job to remove.
  EXPECT_EQ(stages_of(failing),
            (std::vector<std::string>{"queued", "analyzing", "exporting", "restoring", "failed"}));
  EXPECT_FALSE(fs::exists(worker.work() / failing));
}

// A killed attempt leaves its archive's temporary behind; the retried job removes its own and
// nobody else's.
TEST_F(CatalogJobsTest, ARetriedJobRemovesTheTemporariesItsKilledAttemptLeft) {
  JobWorker worker = make_worker();
  const std::string exported = enqueue_for("export", "export");
  const std::string restored = enqueue_for("restore", "restore");
  const fs::path exports = worker.outputs() / "exports";
  const fs::path work = worker.work() / restored;
  fs::create_directories(exports);
  fs::create_directories(work);
  // Both leftovers belong to these jobs: the first carries the export's id in its name, the second
  // lies in the restore's own work folder.
  const std::vector<fs::path> stale = {
      exports / (".." + exported + ".vellox.pending.0123456789abcdef.tmp"),
      work / ".artifact.vellox.fedcba9876543210.tmp"};
  // Follows the same naming pattern in the same folder with another job's id, so a cleanup that
  // matched only the pattern would delete it.
  const fs::path others = exports / "..another-job.vellox.pending.0123456789abcdef.tmp";
  for (const fs::path& path : stale) base::testing::write_file(path, std::string(4096, 'x'));
  base::testing::write_file(others, "theirs");
  ASSERT_TRUE(worker.run_one());
  ASSERT_TRUE(worker.run_one());
  EXPECT_EQ(status_of(exported), "completed");
  EXPECT_EQ(status_of(restored), "completed");
  for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(work));  // the restore's work folder went with its last entry
  EXPECT_EQ(base::testing::read_file(others), "theirs");
  EXPECT_EQ(base::testing::names_in(exports),
            (std::vector<std::string>{others.filename().string(), exported + ".vellox"}));
}

TEST_F(CatalogJobsTest, ATensorIsExtractedStraightToItsFinalName) {
  JobWorker worker = make_worker();
  const std::string first = enqueue_for("extract_tensor", "t1", JsonObject{{"name", "t"}});
  // A null file must mean the same as leaving the parameter out, as the first job does. Both have
  // to find the one tensor called t.
  const std::string second =
      enqueue_for("extract_tensor", "t2", JsonObject{{"name", "t"}, {"file", Json()}});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(worker.run_one());
  for (const std::string& id : {first, second}) {
    const Json job = doc(id);
    ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    const fs::path output = worker.outputs() / "tensors" / (id + ".tensor");
    // The output holds the tensor's 8 bytes and nothing of the 16-byte header before them in the
    // file.
    EXPECT_EQ(base::testing::read_file(output), tensor_bytes);
    EXPECT_EQ(repo.private_result_path(id), output.string());
    const Json result = repo.receipt(job.at("receipt").at("id").as_string())->at("result");
    EXPECT_EQ(result.at("filename"), Json(id + ".tensor"));
    EXPECT_EQ(result.at("tensor"), Json("t"));
    EXPECT_EQ(result.at("dtype"), Json("F32"));
    EXPECT_EQ(result.at("shape"), Json(JsonArray{2}));
    EXPECT_EQ(result.at("written_bytes"), Json(8));
    EXPECT_EQ(result.at("sha256"), Json(sha_of(tensor_bytes)));
    EXPECT_EQ(result.at("verified"), Json(true));
    EXPECT_EQ(stages_of(id), (std::vector<std::string>{"queued", "analyzing", "extracting",
                                                       "committing", "completed"}));
  }
  // Missing tensor: the catalog's refusal fails the job with a code and no name in it.
  const std::string missing = enqueue_for("extract_tensor", "t3", JsonObject{{"name", "nope"}});
  ASSERT_TRUE(worker.run_one());
  EXPECT_EQ(doc(missing).at("error"), Json("operation_failed"));
}

TEST_F(CatalogJobsTest, ACancelBetweenARestoresTwoHalvesStopsItBeforeRestoring) {
  // The export half checks through the catalog; the direct check after it sees a cancel that
  // arrives once the intermediate archive exists.
  JobWorker worker = make_worker();
  const std::string id = enqueue_for("restore", "cancel");
  std::jthread canceller([&] {
    // The result is ignored on purpose of the flow: after a timeout the cancel is still requested,
    // and the status check below decides the test.
    wait_until([&] { return fs::exists(worker.work() / id / "artifact.vellox"); });
    repo.request_cancel(id);
  });
  ASSERT_TRUE(worker.run_one());
  canceller.join();
  EXPECT_EQ(status_of(id), "cancelled");
  EXPECT_FALSE(fs::exists(worker.outputs() / "restores" / id));
  // A cancelled restore cleans up like a failed one, so the intermediate archive that triggered
  // the cancel must be gone too.
  EXPECT_FALSE(fs::exists(worker.work() / id));
}

}  // namespace
}  // namespace vellox::console::worker
