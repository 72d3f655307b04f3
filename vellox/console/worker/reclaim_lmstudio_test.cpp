// The reclaim of LM Studio families end to end through the real worker on a real console
// database: real family archives, the fake `lms` command line and the fake REST server prove
// every member by its cold cycles, and the originals go only after that, each through its
// journal and recorded for rollback.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lms.hpp"
#include "vellox/tools/testing/fake_lmstudio_server.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;
using ::testing::Contains;
using testing::enqueue_job;
using ::testing::IsSupersetOf;
using ::testing::Not;

constexpr const char* POLICY = "archive-restore-runtime-inference-journal-v1";

// Returns the text "no error" when the call succeeds, so a single comparison can assert either a
// certain failure or success. Only exceptions derived from std::exception are caught.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// The tools the service wires, over the fake `lms` the environment names.
WorkerOptions wired_options() {
  WorkerOptions options;
  options.lmstudio.loaded_keys = [] {
    lmstudio::LMSClient client;
    return JobWorker::lmstudio_loaded_keys(client);
  };
  options.lmstudio.pack_mlx_family = [](const MlxFamilyPackRequest& request) {
    // The planner lives on this lambda's stack and is handed over by pointer. That holds because
    // the packing is finished before the return statement leaves the scope.
    const vellox::testing::FakeArchivePlanner planner;
    return mlx_family::pack_mlx_family(
        request.members, request.output, request.parent_label,
        {.progress = request.progress, .cancel = request.cancel, .planner = &planner});
  };
  options.lmstudio.mlx_retirement = mlx_retirement_library_tools();
  return options;
}

// Common ground for the cases below. Members are built in the order they are declared, and that
// order matters: the models path needs the folder, the fake command line needs it too, and the
// environment names both. Reordering them would read members that don't exist yet.
class ReclaimLMStudio : public JobsTest {
 protected:
  base::testing::TempDir elsewhere;
  // Canonical, because the worker resolves sources with real_path before it retires them; a
  // temporary folder reached through a link would otherwise give journals and expectations
  // different spellings of one file.
  fs::path models = fs::canonical(elsewhere.path()) / "models";
  vellox::testing::FakeLms lms{fs::canonical(elsewhere.path())};
  // The entries without a value keep settings of the machine running the tests from redirecting
  // the API, the archives, the cache or the receipts away from the temporary folders.
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_LMS_BINARY", lms.binary().string()},
                                        {"VELLOX_LMSTUDIO_API_BASE", std::nullopt},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_MODEL_CACHE_BUDGET", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  vellox::testing::FakeLMStudioServer server;
  fs::path state = fs::canonical(dir.path());
  fs::path receipts = state / "retirement-receipts";
  fs::path cache_root = state / "model-cache";

  void SetUp() override {
    fs::create_directories(models);
    // The fake command line learns the models folder and the port only here. The server is a
    // member and already exists by now, so its port is known.
    lms.set_config(JsonObject{{"models_root", Json(models.string())}});
    lms.set_server(JsonObject{{"running", Json(true)}, {"port", Json(server.port())}});
  }

  JsonObject parameters(JsonArray families) {
    return JsonObject{{"trigger", Json("manual")},
                      {"pipeline_version", Json(2)},
                      {"verification_policy", Json(POLICY)},
                      {"lmstudio_families", Json(std::move(families))}};
  }
  // Runs a single job and reads its record back by id, so the job meant must be the next one the
  // worker claims. A failed job still returns its record; callers compare the status themselves.
  Json run(JobWorker& worker, const std::string& id) {
    EXPECT_TRUE(worker.run_one());
    return *repo.get(id);
  }
  // The result is stored in the receipt the job points to, not in the job record, so this works
  // only for a job that has a receipt.
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // The claimed record of a new reclaim job, for calling the handler directly (no rollback runs
  // after a failure then).
  Json claimed(JsonObject parameters) {
    // The counter makes each key different, so a test may claim several jobs in a row, as the
    // table-driven cases do. The returned record is a copy the test can alter, for instance to
    // raise its attempts.
    enqueue_job(repo, "local_models_reclaim", "direct-" + std::to_string(++made),
                std::move(parameters));
    return *repo.claim_next();
  }
  // Lists the stages in the order they were entered and folds repeats that follow each other:
  // restoring, restoring, loading gives restoring, loading. A stage entered again later is listed
  // again.
  std::vector<std::string> stages(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& event : repo.events(id)) {
      const Json* stage = event.at("data").find("stage");
      if (event.at("event").as_string() != "status" || stage == nullptr) continue;
      if (out.empty() || out.back() != stage->as_string()) out.push_back(stage->as_string());
    }
    return out;
  }
  // Selects the recorded command lines by their first word, and keeps the whole argument list so
  // that a test can look for flags and names in it.
  std::vector<std::vector<std::string>> lms_calls(const std::string& command) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : lms.calls()) {
      if (call.front() == command) out.push_back(call);
    }
    return out;
  }
  JsonArray cache_entries() {
    // A cache folder that was never made counts as empty, so tests can ask for the entries before
    // anything was restored.
    if (!fs::exists(cache_root)) return {};
    const Json status = materialization::MaterializationCache(cache_root).status();
    return status.at("entries").as_array();
  }
  int made = 0;
};

// ---- The cold-cycle proof on its own ------------------------------------------------------------

class ColdCycles : public ReclaimLMStudio {
 protected:
  // The family is packed straight into the archive folder under the state directory, where the
  // worker looks for it by the name "tiny". No reclaim runs in these tests; the cycles are called
  // on their own.
  app::testing::PackedFamily packed =
      app::testing::pack_managed_gguf_family(elsewhere / "work", state / "gguf-families", "tiny");
  JobWorker worker{db, dir / "catalog", wired_options()};
  Json job = claimed(parameters(JsonArray{}));

  // Only the plan, the family name and the label vary. The archive name stays "tiny", so a test
  // can give a strange family name and still reach the same archive.
  JsonArray prove(std::vector<std::int64_t> cycles, const std::string& family = "tiny",
                  const std::string& label = "q5_0") {
    return worker.lmstudio_managed_cold_cycles(job, {.archive_name = "tiny",
                                                     .family_name = family,
                                                     .label = label,
                                                     .model_format = "gguf",
                                                     .codec = "generic-v1",
                                                     .cycles = std::move(cycles),
                                                     .api_base_url = server.base_url(),
                                                     .progress_offset = 0,
                                                     .parent_source = std::nullopt});
  }
};

TEST_F(ColdCycles, RunsThePlanInItsOrderAndNamesEveryStepAfterTheEntry) {
  // A plan with no cycles and a plan that names a cycle twice are both refused.
  for (const std::vector<std::int64_t>& plan :
       {std::vector<std::int64_t>{}, std::vector<std::int64_t>{1, 1}}) {
    EXPECT_EQ(message_of([&] { prove(plan); }), "automatic LM Studio cold-cycle plan is invalid");
  }
  EXPECT_EQ(cache_entries().size(), 0u);  // refused before anything was restored
  EXPECT_TRUE(lms.calls().empty());

  // The plan runs in the given order and is not sorted. Cycle 2 comes first and has to restore the
  // copy; cycle 1 follows and finds it, so reuse depends on the position in the plan and not on
  // the cycle's number.
  const JsonArray records = prove({2, 1});
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (const base::JsonMember& member : records[0].as_object()) keys.emplace_back(member.key);
  // Compares names and order together. A GGUF record has these seven keys and neither of the
  // digests that an MLX retirement is bound to.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cycle", "entry_id", "model_key", "inference_sha256",
                                      "evicted", "archive_preserved", "materialization_reused"}));
  EXPECT_EQ(records[0].at("cycle"), Json(2));
  EXPECT_EQ(records[0].at("materialization_reused"), Json(false));
  EXPECT_EQ(records[1].at("cycle"), Json(1));
  EXPECT_EQ(records[1].at("materialization_reused"), Json(true));
  // An instance is named by the first 16 characters of the entry id and the cycle's number, so the
  // two loads of one entry can be told apart.
  const std::string short_id = records[0].at("entry_id").as_string().substr(0, 16);
  const auto loads = lms_calls("load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_THAT(loads[0], Contains("vx-auto-" + short_id + "-2"));
  EXPECT_THAT(loads[1], Contains("vx-auto-" + short_id + "-1"));
  const auto imports = lms_calls("import");
  // One import serves both cycles: the registration stays between them, as the restored copy does,
  // and both are given up only after the last cycle.
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_THAT(imports[0], Contains("vellox/tiny-q5_0"));
  EXPECT_EQ(cache_entries().size(), 0u);

  // A family name without a single slug character is left out of the registration's name.
  prove({1}, "!!!", "q5_1");
  EXPECT_THAT(lms_calls("import").back(), Contains("vellox/q5_1"));
}

TEST_F(ColdCycles, AnInstanceThatAnInterruptedRunLeftLoadedIsUnloadedBeforeTheCycles) {
  // A first complete run reveals the entry id and the model key. The same archive and label lead
  // to the same entry again, so the leftover instance can be given the exact name a stopped run
  // would have used.
  const JsonArray earlier = prove({1});
  const std::string short_id = earlier[0].at("entry_id").as_string().substr(0, 16);
  // A run stopped in its second cycle: that instance of the model is still loaded, and a load of
  // the first cycle must not take it for its own.
  lms.set_loaded(JsonArray{JsonObject{{"type", "llm"},
                                      {"modelKey", earlier[0].at("model_key")},
                                      {"identifier", "vx-auto-" + short_id + "-2"}}});
  const JsonArray records = prove({1, 2});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
  EXPECT_EQ(cache_entries().size(), 0u);
  // Four in all: one from the earlier single cycle, one for the leftover instance, and one for
  // each of the two new cycles.
  EXPECT_EQ(lms_calls("unload").size(), 4u);  // the leftover, then each cycle's own
}

TEST_F(ColdCycles, AFailedCycleIsRaisedAfterItsInstanceIsUnloadedAndTheEntryEvicted) {
  // Counts the answers so that the first cycle passes and the second fails. The failure then falls
  // on a run that already has a restored copy and a registration to clean up.
  int answers = 0;
  bool spoil_archive = false;
  server.set_answer([&](const Json& request) {
    if (++answers == 1) return vellox::testing::FakeLMStudioServer::echo(request);
    if (spoil_archive) base::testing::write_file(packed.archive, "spoiled");
    return base::http::Response::json(JsonObject{{"output", Json(JsonArray{})}});
  });
  const std::string id = job.at("id").as_string();
  const std::string failed = "LM Studio generated a response but failed the bound inference check";
  EXPECT_EQ(message_of([&] { prove({1, 2}); }), failed);
  // Two loads and two unloads: the cycle that failed its check gives its instance back just like
  // the one that passed.
  EXPECT_EQ(lms_calls("load").size(), 2u);
  EXPECT_EQ(lms_calls("unload").size(), 2u);
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
  EXPECT_EQ(cache_entries().size(), 0u);
  // The cleanup after a failure leaves the stage alone, so the job still shows the step at which
  // it failed.
  EXPECT_EQ(repo.get(id)->at("stage"), Json("verifying"));

  // When the eviction fails as well, the cycle's error is raised with the eviction's as cause.
  answers = 0;
  spoil_archive = true;
  try {
    prove({1, 2});
    FAIL() << "a failed cycle passed";
  } catch (const errors::VelloxError& error) {
    EXPECT_EQ(std::string(error.what()), failed);
    // If no cause were attached, rethrow_if_nested would simply return and message_of would yield
    // "no error", so the comparison also proves that the nested error exists.
    EXPECT_EQ(message_of([&] { std::rethrow_if_nested(error); }),
              "durable model archive is unavailable or changed; refusing to remove files");
  }
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
  EXPECT_EQ(cache_entries().size(), 1u);  // kept: its archive no longer proves it
}

// ---- GGUF families ------------------------------------------------------------------------------

class ReclaimGguf : public ReclaimLMStudio {
 protected:
  // The originals are written and hashed while the fixture is built. The digests must be taken
  // this early, since the tests compare against them after the files have been retired.
  testing::LMStudioFamily family = testing::write_lmstudio_family(models);
  std::string parent_sha256 = base::sha256_file_hex(family.parent);
  std::string child_sha256 = base::sha256_file_hex(family.child);
  fs::path archive = state / "gguf-families" / "tiny.gguffamily.vellox";

  // The request for the whole family, with q8_0 as parent and compaction switched on. Tests that
  // want protection alone, or other files, replace single entries of the returned object.
  JsonObject tiny() {
    return JsonObject{{"name", Json("tiny")},
                      {"parent", Json("q8_0")},
                      {"compact", Json(true)},
                      {"members", testing::family_members(family)}};
  }

  // Both originals are retired, each behind a completed journal that proves the archive.
  void expect_both_retired() {
    // Looks the journals up by source, archive, label and digest, the same identity the worker
    // uses when it resumes, so a journal that proves another archive or other bytes would not be
    // accepted.
    for (const auto& [source, label, digest] : {std::tuple{family.parent, "q8_0", parent_sha256},
                                                std::tuple{family.child, "q5_0", child_sha256}}) {
      EXPECT_TRUE(retirement::find_completed_retirement(receipts, {.source = source,
                                                                   .archive = archive,
                                                                   .label = label,
                                                                   .sha256 = digest,
                                                                   .approved_roots = {models}})
                      .has_value())
          << label;
    }
  }
};

// The full path of a successful reclaim. It follows the order of the work: the cycles, the cleanup
// after them, the retired originals with their byte counts, and last the rollback actions.
TEST_F(ReclaimGguf, ProvesEveryMemberByTwoColdCyclesThenRetiresTheOriginals) {
  JobWorker worker(db, dir / "catalog", wired_options());
  const std::string id =
      enqueue_job(repo, "local_models_reclaim", "r", parameters(JsonArray{tiny()}), 1 << 30);
  const Json job = run(worker, id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  EXPECT_EQ(result.at("compacted_families"), Json(1));
  const Json& record = result.at("families").at(0);

  // Two cycles per member, each from cold under its own instance, the copy restored once.
  const JsonArray& cycles = record.at("registrations").as_array();
  // Two members with two cycles each. Indexes 0 and 1 are the parent's cycles 1 and 2, indexes 2
  // and 3 the child's, which is why the cycle number below is i % 2 + 1 and only odd indexes reuse
  // the copy.
  ASSERT_EQ(cycles.size(), 4u);
  std::vector<std::string> identifiers;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    const Json& cycle = cycles[i];
    SCOPED_TRACE(base::write_json(cycle));
    EXPECT_EQ(cycle.size(), 7u);  // no restoration digests for GGUF
    EXPECT_EQ(cycle.at("cycle"), Json(static_cast<std::int64_t>(i % 2 + 1)));
    EXPECT_EQ(cycle.at("materialization_reused"), Json(i % 2 == 1));
    EXPECT_EQ(cycle.at("evicted"), Json(true));
    EXPECT_EQ(cycle.at("archive_preserved"), Json(true));
    const std::string short_id = cycle.at("entry_id").as_string().substr(0, 16);
    const std::string suffix = short_id + "-" + std::to_string(i % 2 + 1);
    identifiers.push_back("vx-auto-" + suffix);
    // The expected digest covers a text made from the short entry id and the cycle's number. An
    // answer from another member or another cycle would hash differently, so a proof can't be
    // borrowed.
    EXPECT_EQ(cycle.at("inference_sha256"),
              Json(base::sha256_hex(base::as_bytes("automatic-" + suffix))));
  }
  // Both cycles of a member share one cache entry, while the other member has its own.
  EXPECT_EQ(cycles[0].at("entry_id"), cycles[1].at("entry_id"));
  EXPECT_NE(cycles[0].at("entry_id"), cycles[2].at("entry_id"));
  EXPECT_THAT(cycles[0].at("model_key").as_string(), ::testing::StartsWith("vellox/tiny-q8_0/"));
  EXPECT_THAT(cycles[2].at("model_key").as_string(), ::testing::StartsWith("vellox/tiny-q5_0/"));
  const auto loads = lms_calls("load");
  ASSERT_EQ(loads.size(), 4u);
  for (std::size_t i = 0; i < loads.size(); ++i) {
    EXPECT_THAT(loads[i], IsSupersetOf({std::string("--identifier"), identifiers[i]}));
  }
  EXPECT_EQ(lms_calls("unload").size(), 4u);
  for (const std::string& body : server.bodies()) {
    EXPECT_EQ(base::parse_json(body).at("max_output_tokens"), Json(128));
  }
  EXPECT_EQ(server.bodies().size(), 4u);

  // Nothing of the proof is left: no instance, no restored copy, no registration.
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
  EXPECT_EQ(cache_entries().size(), 0u);
  // Guards against taking the proof's own registration for an original: it lay in the same models
  // folder, under the parent's file name.
  EXPECT_FALSE(fs::exists(models / "vellox" / "tiny-q8_0" / family.parent.filename()));
  // Nor the folders its registrations made in the user's models folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "vellox")));

  // The originals are gone, each behind a committed journal that proves the archive.
  EXPECT_FALSE(fs::exists(family.parent));
  EXPECT_FALSE(fs::exists(family.child));
  const JsonArray& retirements = record.at("compaction").at("retirements").as_array();
  ASSERT_EQ(retirements.size(), 2u);
  EXPECT_EQ(record.at("compaction").at("cold_cycles"), Json(4));
  EXPECT_EQ(record.at("source_retained"), Json(false));
  expect_both_retired();
  // The released bytes must equal the sum over the single retirements, not an estimate from the
  // file sizes.
  std::int64_t freed = 0;
  for (const Json& retired : retirements) freed += *retired.at("freed_allocated_bytes").to_int64();
  EXPECT_EQ(record.at("physical_bytes_released"), Json(freed));
  const std::int64_t added = *record.at("archive_physical_bytes_added").to_int64();
  EXPECT_GT(added, 0);
  // The net figure takes off what the archive added and stops at zero: with 100 bytes freed and
  // 130 added it would be 0, not -30.
  EXPECT_EQ(record.at("net_space_saved_bytes"), Json(std::max<std::int64_t>(freed - added, 0)));

  // The archive, then one retirement action per original, exactly as the rollback reads them.
  const JsonArray actions = repo.checkpoint(id).at("rollback_actions").as_array();
  // One action for the archive and one for each of the two originals. The archive's stands first,
  // and the other two follow the order of the recorded retirements.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].at("type"), Json("lmstudio_archive"));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(actions[i + 1],
              Json(JsonObject{{"id", Json("lmstudio-retirement:" +
                                          retirements[i].at("transaction_id").as_string())},
                              {"type", Json("lmstudio_retirement")},
                              {"format", Json("gguf")},
                              {"receipt", retirements[i].at("receipt")}}));
  }
  // Only the presence of each stage is checked here, not its position, because the stages of the
  // cycles come round again for every member.
  EXPECT_THAT(stages(id),
              IsSupersetOf({"restoring", "registering", "waiting_for_lmstudio", "loading",
                            "verifying", "unloading", "evicting", "retiring"}));
}

// Both cases run on the same family in the same folders. The second can only work if the first
// really left both originals intact.
TEST_F(ReclaimGguf, AFailedColdCycleRetiresNothingAndLeavesNoCopyBehind) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"the model answers something else",
            [&] {
              // Starts from a correct echo and changes just the text and the instance id, so the
              // answer is well formed and only the binding to the request can fail.
              server.set_answer([](const Json& request) {
                Json wrong =
                    base::parse_json(vellox::testing::FakeLMStudioServer::echo(request).body);
                wrong["output"].as_array()[0]["content"] = "something else";
                wrong["model_instance_id"] = "another-model";
                return base::http::Response::json(wrong);
              });
            },
            "LM Studio generated a response but failed the bound inference check"},
           {"LM Studio cannot load it",
            [&] { lms.set_reply("load", {.stderr_bytes = "out of memory\n", .exit = 1}); },
            "LM Studio CLI exited 1: out of memory"},
       }) {
    SCOPED_TRACE(c.name);
    c.break_it();
    JobWorker worker(db, dir / "catalog", wired_options());
    const Json job = claimed(parameters(JsonArray{tiny()}));
    const std::string message = message_of([&] { worker.local_models_reclaim(job); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(base::sha256_file_hex(family.parent), parent_sha256);
    EXPECT_EQ(base::sha256_file_hex(family.child), child_sha256);
    EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
    EXPECT_EQ(cache_entries().size(), 0u);
    const Json checkpoint = repo.checkpoint(job.at("id").as_string());
    // An action for the archive may be there, since protection comes before the proof. None may
    // exist for a retirement.
    for (const Json& action : checkpoint.at("rollback_actions").as_array()) {
      EXPECT_NE(action.at("type"), Json("lmstudio_retirement"));
    }
    // Neither failure lets the job reach the retiring stage, although one happens at the answer
    // and the other already at the load.
    EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), Json("verifying"));
    // Restores a working server and command line, so the next case meets only its own fault.
    server.set_answer(vellox::testing::FakeLMStudioServer::echo);
    lms.clear_reply("load");
  }
}

// An attempt stopped inside its retirement leaves "prepared" journals, with each original in place
// or already moved to its staging name; its retry finishes the reclaim and leaves no journal that
// a recovery could not settle.
TEST_F(ReclaimGguf, ARetryAfterAStopInsideTheRetirementFinishesIt) {
  struct Case {
    std::string name;
    bool parent_moved;  // the stop fell right after the parent's move to its staging name
    std::string parent_outcome;
  };
  for (const Case& c : std::vector<Case>{{"originals in place", false, "rolled_back"},
                                         {"parent at its staging name", true, "recovered"}}) {
    SCOPED_TRACE(c.name);
    // The fixture is built once but the loop runs twice. The models, archives and receipts of the
    // first case have to go, or its committed journals would be counted in the second.
    for (const fs::path& folder : {models, archive.parent_path(), receipts}) {
      if (fs::exists(folder)) base::testing::clear_folder(folder);
    }
    family = testing::write_lmstudio_family(models);
    JobWorker worker(db, dir / "catalog", wired_options());
    Json job = claimed(parameters(JsonArray{tiny()}));
    // The stop, as a failed first move: nothing the batch rolls back, so its journals stay
    // "prepared" as a killed process leaves them.
    base::inject_fs_fault(
        {.operation = base::FsOperation::Rename,
         .path_contains = ".vellox-retiring-",
         .error = EIO,
         .action = [&](std::string_view) {
           // In the second case the action makes the move itself, using the names in the journal,
           // before the batch is told that its rename failed. The disk then looks like a stop
           // between the move and the next journal entry.
           if (!c.parent_moved) return;
           for (const fs::path& receipt : retirement::journal_files(receipts, "retirement-")) {
             const Json journal = retirement::read_journal_file(receipt);
             if (journal.at("label") != Json("q8_0")) continue;
             fs::rename(journal.at("source").as_string(), journal.at("staging").as_string());
           }
         }});
    EXPECT_THAT(message_of([&] { worker.local_models_reclaim(job); }),
                ::testing::HasSubstr("Input/output error"));
    // Has to come before the retry, whose own moves to a staging name would otherwise meet the
    // same fault.
    base::clear_fs_faults();
    EXPECT_EQ(fs::exists(family.parent), !c.parent_moved);
    std::map<std::string, std::string> stopped;  // transaction id -> label
    for (const fs::path& receipt : retirement::journal_files(receipts, "retirement-")) {
      const Json journal = retirement::read_journal_file(receipt);
      // Both journals exist although not even the first move succeeded: the batch prepares all of
      // them before it touches a file.
      EXPECT_EQ(journal.at("state"), Json("prepared"));
      stopped[journal.at("transaction_id").as_string()] = journal.at("label").as_string();
    }
    ASSERT_EQ(stopped.size(), 2u);

    // On a first attempt a missing source is an error. Only a count above 1 lets the worker settle
    // the old journals and take a finished retirement over.
    job.as_object().insert_or_assign("attempts", Json(2));
    std::optional<JobOutcome> outcome;
    EXPECT_EQ(message_of([&] { outcome = worker.local_models_reclaim(job); }), "no error");
    EXPECT_FALSE(fs::exists(fs::symlink_status(family.parent)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(family.child)));
    expect_both_retired();
    // Every journal is final: the stopped attempt's say it changed nothing (or was undone).
    Json recovery;
    // A further recovery has nothing left to do. An entry in its list would mean the retry had
    // left a journal open.
    EXPECT_EQ(message_of([&] { recovery = retirement::recover_retirements(receipts, {models}); }),
              "no error");
    EXPECT_EQ(recovery.at("recovered").size(), 0u) << base::write_json(recovery);
    for (const fs::path& receipt : retirement::journal_files(receipts, "retirement-")) {
      const Json journal = retirement::read_journal_file(receipt);
      const auto old = stopped.find(journal.at("transaction_id").as_string());
      // Journals unknown to the first attempt belong to the retry and must be committed. Of the
      // two stopped ones, the child's is rolled back in both cases; the parent's is rolled back
      // when the file was still in place, and recovered when it had already been moved.
      if (old == stopped.end()) {
        EXPECT_EQ(journal.at("state"), Json("committed"));
      } else {
        EXPECT_EQ(journal.at("state"),
                  Json(old->second == "q8_0" ? c.parent_outcome : std::string("rolled_back")));
      }
    }
  }
}

// ---- MLX families -------------------------------------------------------------------------------

class ReclaimMlx : public ReclaimLMStudio {
 protected:
  // The two folders differ in bits and in number of shards, so their tree digests can't be mixed
  // up unnoticed, and the proof also covers a member whose weights span several files.
  fs::path q8 = models / "pub" / "Qwen-8bit";
  fs::path q4 = models / "pub" / "Qwen-4bit";
  fs::path archive = state / "gguf-families" / "qwen.mlxfamily.vellox";
  std::map<fs::path, base::testing::TreeSnapshot> originals;

  void SetUp() override {
    // The base class has to run first: it makes the models folder and configures the command line
    // that gets its model list below.
    ReclaimLMStudio::SetUp();
    vellox::testing::write_mlx_model(q8, {.bits = 8, .shards = 1});
    vellox::testing::write_mlx_model(q4, {.bits = 4, .shards = 2});
    for (const fs::path& folder : {q8, q4})
      originals[folder] = base::testing::snapshot_tree(folder);
    // LM Studio indexes the restored folders under the names the proof registers them with.
    JsonArray listed;
    // The names are put together from the family and the label, as in "vellox/qwen-q8", and must
    // match what the worker registers, or the restored folder would not be found in the list.
    for (const char* name : {"vellox/qwen-q8", "vellox/qwen-q4"}) {
      listed.push_back(JsonObject{{"type", Json("llm")},
                                  {"modelKey", Json(name)},
                                  {"path", Json(name)},
                                  {"indexedModelIdentifier", Json(name)},
                                  {"format", Json("mlx")}});
    }
    lms.set_models(Json(std::move(listed)));
  }
  // Lists the parent before the child. This family is not progressive, so its folders are retired
  // in just this order, which the tests below rely on.
  JsonObject qwen() {
    return JsonObject{
        {"name", Json("qwen")},
        {"parent", Json("q8")},
        {"format", Json("mlx")},
        {"codec", Json("generic-v1")},
        {"compact", Json(true)},
        {"members",
         Json(JsonArray{
             JsonObject{{"label", Json("q8")}, {"paths", Json(JsonArray{Json(q8.string())})}},
             JsonObject{{"label", Json("q4")}, {"paths", Json(JsonArray{Json(q4.string())})}}})}};
  }
  // Uses the same manifest function as the worker's last check before a retirement, so the two
  // digests can be compared directly.
  std::string tree_of(const fs::path& folder) {
    return mlx_runtime::directory_manifest(folder).at("tree_sha256").as_string();
  }
};

TEST_F(ReclaimMlx, RetiresEachFolderOnlyAgainstTheTreeBothCyclesRestored) {
  // Taken before the run, because neither folder exists after it.
  const std::string q8_tree = tree_of(q8);
  const std::string q4_tree = tree_of(q4);
  JobWorker worker(db, dir / "catalog", wired_options());
  const std::string id =
      enqueue_job(repo, "local_models_reclaim", "r", parameters(JsonArray{qwen()}), 1 << 30);
  const Json job = run(worker, id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);
  const Json& record = result.at("families").at(0);
  const JsonArray& cycles = record.at("registrations").as_array();
  ASSERT_EQ(cycles.size(), 4u);
  for (const Json& cycle : cycles) {
    EXPECT_EQ(cycle.find("tree_sha256"), nullptr);  // the proof's digests stay out of the result
    EXPECT_EQ(cycle.find("archive_sha256"), nullptr);
  }
  EXPECT_EQ(cycles[0].at("model_key"), Json("vellox/qwen-q8"));
  EXPECT_EQ(cycles[2].at("model_key"), Json("vellox/qwen-q4"));
  EXPECT_FALSE(fs::exists(q8));
  EXPECT_FALSE(fs::exists(q4));
  EXPECT_EQ(cache_entries().size(), 0u);
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));

  const JsonArray& retirements = record.at("compaction").at("retirements").as_array();
  ASSERT_EQ(retirements.size(), 2u);
  // The retirement must name the digest of the original folder as it was before the reclaim. That
  // ties together the folder, the archive and the tree that both cycles restored.
  EXPECT_EQ(retirements[0].at("tree_sha256"), Json(q8_tree));
  EXPECT_EQ(retirements[1].at("tree_sha256"), Json(q4_tree));
  const JsonArray actions = repo.checkpoint(id).at("rollback_actions").as_array();
  ASSERT_EQ(actions.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(actions[i + 1],
              Json(JsonObject{{"id", Json("lmstudio-retirement:" +
                                          retirements[i].at("transaction_id").as_string())},
                              {"type", Json("lmstudio_retirement")},
                              {"format", Json("mlx")},
                              {"receipt", retirements[i].at("receipt")}}));
  }
  // Each journal gives its folder back byte for byte, modes included.
  for (std::size_t i = 0; i < 2; ++i) {
    // Calls the restoration with nothing but the receipt and the approved folder, so the journal
    // alone has to lead back to the original.
    mlx_retirement::restore_committed_mlx_retirement(retirements[i].at("receipt").as_string(),
                                                     {models});
  }
  for (const auto& [folder, snapshot] : originals) {
    EXPECT_EQ(base::testing::snapshot_tree(folder), snapshot) << folder;
  }
}

// Stops a reclaim between its two folders. The family's order makes this possible: q8 has already
// been retired when q4 turns out to be changed.
TEST_F(ReclaimMlx, ARetryPassesOverTheFoldersTheInterruptedAttemptRetired) {
  const std::string q4_config = base::testing::read_file(q4 / "config.json");
  WorkerOptions options = wired_options();
  int attempts = 0;
  // The first attempt finds q4 changed after its protection (q8 goes first); the retry finds it
  // back as it was.
  options.lmstudio.compact_family = [&](JobWorker& runner, LMStudioFamilyCompaction& step) {
    // One added space after the archive was made is enough. The cycles still pass, since they
    // restore from the archive, and only the fresh hash of the live folder notices it.
    if (++attempts == 1) base::testing::write_file(q4 / "config.json", q4_config + " ");
    runner.lmstudio_compact_family(step);
  };
  JobWorker worker(db, dir / "catalog", std::move(options));
  Json job = claimed(parameters(JsonArray{qwen()}));
  EXPECT_EQ(message_of([&] { worker.local_models_reclaim(job); }),
            "live MLX source changed after its archive was verified");
  EXPECT_FALSE(fs::exists(q8));
  EXPECT_TRUE(fs::exists(q4));
  base::testing::write_file(q4 / "config.json", q4_config);

  // The count is raised by hand because the handler is called directly and no queue claims the job
  // a second time.
  job.as_object().insert_or_assign("attempts", Json(2));
  const JobOutcome outcome = worker.local_models_reclaim(job);
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(fs::exists(q4));
  const Json& record = outcome.result.at("families").at(0);
  const JsonArray& retirements = record.at("compaction").at("retirements").as_array();
  ASSERT_EQ(retirements.size(), 2u);  // q8 taken over from its journal, q4 retired now
  EXPECT_EQ(retirements[0].at("label"), Json("q8"));
  EXPECT_EQ(retirements[1].at("label"), Json("q4"));
  EXPECT_EQ(record.at("registrations").size(), 4u);  // both members proven again
  // Every retirement's action once, the archive's too.
  EXPECT_EQ(repo.checkpoint(job.at("id").as_string()).at("rollback_actions").size(), 3u);
}

// ---- Progressive cross-quant families
// ------------------------------------------------------------

class ReclaimCrossQuant : public ReclaimLMStudio {
 protected:
  fs::path q8 = models / "pub" / "Coder-8bit";
  fs::path q4 = models / "pub" / "Coder-4bit";
  fs::path archive = state / "gguf-families" / "coder.mlxcrossquant.vellox";

  void SetUp() override {
    ReclaimLMStudio::SetUp();
    // Both models have the same layers, rows and columns and differ only in bits, as two
    // quantizations of one model do.
    vellox::testing::write_mlx_model(q8, {.bits = 8, .layers = 2, .rows = 8, .cols = 256});
    vellox::testing::write_mlx_model(q4, {.bits = 4, .layers = 2, .rows = 8, .cols = 256});
    // Packed by an earlier protection: the reclaim proves it again and goes on.
    fs::create_directories(archive.parent_path());
    const vellox::testing::FakeArchivePlanner planner(false);
    mlx_cross_quant::PackOptions pack;
    pack.planner = &planner;
    // The child comes first and the parent second, for the folders as well as for the labels.
    // Swapping one pair alone would store each model under the other's label.
    mlx_cross_quant::pack_mlx_cross_quant(q4, q8, archive, "q4", "q8", pack);
    JsonArray listed;
    for (const char* name : {"vellox/coder-q8", "vellox/coder-q4"}) {
      listed.push_back(JsonObject{{"type", Json("llm")},
                                  {"modelKey", Json(name)},
                                  {"path", Json(name)},
                                  {"indexedModelIdentifier", Json(name)},
                                  {"format", Json("mlx")}});
    }
    lms.set_models(Json(std::move(listed)));
  }
  // The members are listed parent first on purpose: the child-first order seen in the results has
  // to come from the worker and not from the request.
  JsonObject coder() {
    return JsonObject{
        {"name", Json("coder")},
        {"parent", Json("q8")},
        {"format", Json("mlx")},
        {"codec", Json("cross-quant-v2")},
        {"compact", Json(true)},
        {"members",
         Json(JsonArray{
             JsonObject{{"label", Json("q8")}, {"paths", Json(JsonArray{Json(q8.string())})}},
             JsonObject{{"label", Json("q4")}, {"paths", Json(JsonArray{Json(q4.string())})}}})}};
  }
  // One byte of the parent archive the cross-quant archive embeds, flipped: the child still
  // rebuilds from the live parent, but the archive alone no longer restores anything.
  void spoil_embedded_parent() {
    std::uint64_t offset = 0;
    {
      // The reader is confined to this block, so it is closed before the file is read whole and
      // written again.
      const base::ZipReader reader(archive);
      const base::ZipEntry* parent = reader.find(mlx_cross_quant::PARENT_ARCHIVE_NAME);
      ASSERT_NE(parent, nullptr);
      // Aims at the middle of the embedded parent's stored bytes: with 1000 bytes stored, 500 past
      // their start. The archive's own directory stays readable, and only the content check can
      // fail.
      offset = reader.stored_data_offset(*parent) + parent->compressed_size / 2;
    }
    std::string bytes = base::testing::read_file(archive);
    // An exclusive or with a value other than zero always changes the byte, whatever it was
    // before.
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
    base::testing::write_file(archive, bytes);
  }
};

// The child can be rebuilt with the live parent only while that parent still exists, so both the
// cycles and the retirements must show q4 before q8.
TEST_F(ReclaimCrossQuant, RetiresTheChildBeforeItsParentAgainstTheLiveParent) {
  JobWorker worker(db, dir / "catalog", wired_options());
  const Json job = claimed(parameters(JsonArray{coder()}));
  const JobOutcome outcome = worker.local_models_reclaim(job);
  const Json& record = outcome.result.at("families").at(0);
  const JsonArray& cycles = record.at("registrations").as_array();
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_EQ(cycles[0].at("model_key"), Json("vellox/coder-q4"));
  EXPECT_EQ(cycles[2].at("model_key"), Json("vellox/coder-q8"));
  const JsonArray& retirements = record.at("compaction").at("retirements").as_array();
  ASSERT_EQ(retirements.size(), 2u);
  EXPECT_EQ(retirements[0].at("label"), Json("q4"));
  EXPECT_EQ(retirements[1].at("label"), Json("q8"));
  EXPECT_FALSE(fs::exists(q4));
  EXPECT_FALSE(fs::exists(q8));
  EXPECT_EQ(cache_entries().size(), 0u);
}

// Separates the two proofs: the cycles pass with the help of the live parent, and the later check
// of the archive alone has to stop the retirement.
TEST_F(ReclaimCrossQuant, KeepsTheChildWhenTheArchiveAloneCannotRebuildIt) {
  WorkerOptions options = wired_options();
  // Spoiled after its protection proved it: the cold cycles, which use the live parent, pass.
  options.lmstudio.compact_family = [&](JobWorker& runner, LMStudioFamilyCompaction& step) {
    spoil_embedded_parent();
    runner.lmstudio_compact_family(step);
  };
  JobWorker worker(db, dir / "catalog", std::move(options));
  const Json job = claimed(parameters(JsonArray{coder()}));
  const std::string message = message_of([&] { worker.local_models_reclaim(job); });
  // The message names the embedded parent archive, which shows that the refusal came from the
  // check without a live parent and not from a failed cycle.
  EXPECT_EQ(message, "parent.vellox: CRC-32 mismatch");
  EXPECT_TRUE(fs::exists(q4));
  // The parent stays as well: the error ends the member loop before q8 has its turn.
  EXPECT_TRUE(fs::exists(q8));
  const Json checkpoint = repo.checkpoint(job.at("id").as_string());
  for (const Json& action : checkpoint.at("rollback_actions").as_array()) {
    EXPECT_NE(action.at("type"), Json("lmstudio_retirement"));
  }
}

// ---- The whole journey: reclaimed, a member restored on demand, the job rolled back -----------

TEST_F(ReclaimGguf, ARolledBackReclaimGivesEveryOriginalBackWithItsMode) {
  ::chmod(family.parent.c_str(), 0640);
  ::chmod(family.child.c_str(), 0444);
  const fs::path folder = family.parent.parent_path();
  // Taken after the two mode changes, so the comparison at the end also covers modes 0640 and 0444
  // and not just the contents.
  const base::testing::TreeSnapshot before = base::testing::snapshot_tree(folder);
  JobWorker worker(db, dir / "catalog", wired_options());

  const Json analysed =
      run(worker, enqueue_job(repo, "lmstudio_analyze", "analyze",
                              JsonObject{{"hash_tensors", Json(true)},
                                         {"members", testing::family_members(family)}}));
  ASSERT_EQ(analysed.at("status"), Json("completed")) << base::write_json(analysed);
  EXPECT_EQ(result_of(analysed).at("format"), Json("vellox-gguf-family-analysis"));

  const std::string reclaim =
      enqueue_job(repo, "local_models_reclaim", "r", parameters(JsonArray{tiny()}), 1 << 30);
  const Json reclaimed = run(worker, reclaim);
  ASSERT_EQ(reclaimed.at("status"), Json("completed")) << base::write_json(reclaimed);
  ASSERT_FALSE(fs::exists(family.parent));
  ASSERT_FALSE(fs::exists(family.child));

  // One member back on demand, from the archive through the materialization cache.
  const Json activated = run(worker, enqueue_job(repo, "lmstudio_activate", "activate",
                                                 JsonObject{{"archive", Json("tiny")},
                                                            {"label", Json("q5_0")},
                                                            {"user_repo", Json("vellox/tiny")}}));
  ASSERT_EQ(activated.at("status"), Json("completed")) << base::write_json(activated);
  // The copy restored on demand is compared with the digest of the original, which no longer
  // exists at this point.
  EXPECT_EQ(base::sha256_file_hex(result_of(activated).at("path").as_string()), child_sha256);
  EXPECT_EQ(result_of(activated).at("available_in_lmstudio"), Json(true));

  const std::string rollback =
      enqueue("local_models_rollback", "rollback", JsonObject{{"source_job_id", Json(reclaim)}},
              "rollback:" + reclaim);
  const Json rolled_back = run(worker, rollback);
  ASSERT_EQ(rolled_back.at("status"), Json("completed")) << base::write_json(rolled_back);
  // Compares the whole folder and not just the two files, so anything the retirement or the
  // rollback left beside them would show up too.
  EXPECT_EQ(base::testing::snapshot_tree(folder), before);
  EXPECT_FALSE(fs::exists(archive));
  // The on-demand copy's registration went with its folders.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "vellox")));
  EXPECT_EQ(repo.checkpoint(reclaim).at("rolled_back_by"), Json(rollback));
  // With both originals back, no retirement may still depend on the archive. An active one would
  // mean that a model had lost its only source.
  EXPECT_TRUE(retirement::active_retirements_for(receipts, archive).empty());
}

// The order of the rollbacks is the point: the first is refused while the second reclaim's
// retirements need the archive, and it succeeds once those have been undone.
TEST_F(ReclaimGguf, RollingBackTheFirstOfTwoReclaimsSharingAnArchiveKeepsTheSecondsModel) {
  JobWorker worker(db, dir / "catalog", wired_options());
  // The first reclaim only makes the archive and retires nothing, so its own originals stay in
  // place during the whole test.
  JsonObject protect_only = tiny();
  protect_only.insert_or_assign("compact", Json(false));
  const std::string first =
      enqueue_job(repo, "local_models_reclaim", "first", parameters(JsonArray{protect_only}));
  ASSERT_EQ(run(worker, first).at("status"), Json("completed"));
  // The same family in a second folder, reclaimed into the archive the first reclaim made.
  const testing::LMStudioFamily copy = testing::write_lmstudio_family(models / "copy");
  JsonObject second_family = tiny();
  second_family.insert_or_assign("members", testing::family_members(copy));
  const std::string second =
      enqueue_job(repo, "local_models_reclaim", "second", parameters(JsonArray{second_family}));
  const Json compacted = run(worker, second);
  ASSERT_EQ(compacted.at("status"), Json("completed")) << base::write_json(compacted);
  ASSERT_FALSE(fs::exists(copy.child));

  const auto roll_back = [&](const std::string& source, const std::string& key) {
    return run(worker, enqueue("local_models_rollback", key,
                               JsonObject{{"source_job_id", Json(source)}}, "rollback:" + source))
        .at("status");
  };
  EXPECT_EQ(roll_back(first, "rollback-first"), Json("failed"));
  ASSERT_TRUE(fs::exists(archive));
  // Still the second reclaim's only copy: its rollback brings the model back from it.
  EXPECT_EQ(roll_back(second, "rollback-second"), Json("completed"));
  EXPECT_EQ(base::sha256_file_hex(copy.parent), parent_sha256);
  EXPECT_EQ(base::sha256_file_hex(copy.child), child_sha256);
  // The same rollback as the refused one, under a new key. Now it may remove the archive, since
  // both copies are back in their folder.
  EXPECT_EQ(roll_back(first, "rollback-first-again"), Json("completed"));
  EXPECT_FALSE(fs::exists(archive));
  // The originals that were only protected have come through all three rollbacks unchanged.
  EXPECT_EQ(base::sha256_file_hex(family.child), child_sha256);
}

// Activates a member between the reclaim and its rollback, so the rollback also has to cope with a
// restored copy that is in use from the archive it is about to remove.
TEST_F(ReclaimMlx, ARolledBackReclaimGivesEveryFolderBackByteForByte) {
  const std::string q4_tree = tree_of(q4);
  JobWorker worker(db, dir / "catalog", wired_options());
  const std::string reclaim =
      enqueue_job(repo, "local_models_reclaim", "r", parameters(JsonArray{qwen()}), 1 << 30);
  ASSERT_EQ(run(worker, reclaim).at("status"), Json("completed"));
  ASSERT_FALSE(fs::exists(q4));
  const Json activated = run(worker, enqueue_job(repo, "lmstudio_activate", "activate",
                                                 JsonObject{{"archive", Json("qwen")},
                                                            {"label", Json("q4")},
                                                            {"format", Json("mlx")}}));
  ASSERT_EQ(activated.at("status"), Json("completed")) << base::write_json(activated);
  // The activated folder must have the tree digest of the retired original, so a copy with the
  // right names but other bytes would not pass.
  EXPECT_EQ(tree_of(result_of(activated).at("path").as_string()), q4_tree);

  const Json rolled_back =
      run(worker, enqueue("local_models_rollback", "rollback",
                          JsonObject{{"source_job_id", Json(reclaim)}}, "rollback:" + reclaim));
  ASSERT_EQ(rolled_back.at("status"), Json("completed")) << base::write_json(rolled_back);
  for (const auto& [folder, snapshot] : originals) {
    EXPECT_EQ(base::testing::snapshot_tree(folder), snapshot) << folder;
  }
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ReclaimCrossQuant, ARollbackRebuildsTheChildFromTheArchiveItsReclaimProved) {
  std::map<fs::path, base::testing::TreeSnapshot> before;
  // This fixture keeps no snapshots of its own, so they are taken here, before the worker can
  // retire either folder.
  for (const fs::path& folder : {q8, q4}) before[folder] = base::testing::snapshot_tree(folder);
  JobWorker worker(db, dir / "catalog", wired_options());
  const std::string reclaim =
      enqueue_job(repo, "local_models_reclaim", "r", parameters(JsonArray{coder()}), 1 << 30);
  ASSERT_EQ(run(worker, reclaim).at("status"), Json("completed"));
  ASSERT_FALSE(fs::exists(q4));
  ASSERT_FALSE(fs::exists(q8));
  const Json rolled_back =
      run(worker, enqueue("local_models_rollback", "rollback",
                          JsonObject{{"source_job_id", Json(reclaim)}}, "rollback:" + reclaim));
  ASSERT_EQ(rolled_back.at("status"), Json("completed")) << base::write_json(rolled_back);
  for (const auto& [folder, snapshot] : before) {
    EXPECT_EQ(base::testing::snapshot_tree(folder), snapshot) << folder;
  }
  // The reclaim found the archive already there: it is not the rollback's to remove.
  EXPECT_TRUE(fs::exists(archive));
  // Just the two retirements. The archive was there before the reclaim and has no action of its
  // own, unlike in the families above, where the checkpoint holds three.
  EXPECT_EQ(result_of(rolled_back).at("actions").size(), 2u);
}

}  // namespace
}  // namespace vellox::console::worker
