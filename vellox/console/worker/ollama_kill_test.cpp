// The Ollama jobs that change what Ollama holds, killed (SIGKILL) in a child process of their
// own at each step that changes the databases, managed storage or the fake Ollama's store: right
// after each commit reaches the disk, and right after Ollama applied each upload, create or
// delete, before its answer. A restarted worker then puts the job back, runs it again and settles
// the compaction journals. After every stop each model is served by Ollama with its exact blob or
// proven in the archive by its registration, never neither; a restarted hydration finishes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/library/ollama_compaction.hpp"
#include "vellox/library/testing/ollama_fixture.hpp"
#include "vellox/tools/ollama_inventory.hpp"

extern char** environ;

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::enqueue_job;

constexpr const char* CHILD_STATE = "VELLOX_TEST_OLLAMA_KILL_STATE";
constexpr const char* CHILD_SYNC = "VELLOX_TEST_OLLAMA_KILL_SYNC";
constexpr const char* CHILD_STORAGE = "VELLOX_TEST_OLLAMA_KILL_STORAGE";

// The child: one run step of a worker over the state folder it is given, killed by its own fault
// table at the chosen commit or managed-storage change.
TEST(OllamaKillChild, RunsOneJob) {
  const char* state = std::getenv(CHILD_STATE);
  if (state == nullptr) GTEST_SKIP() << "the kill tests run this in their children";
  const auto arm = [](const char* variable, base::FsOperation operation, const char* path) {
    if (const char* nth = std::getenv(variable)) {
      base::inject_fs_fault({.operation = operation,
                             .nth = std::stoull(nth),
                             .path_contains = path,
                             .error = 0,
                             .action = [](std::string_view) { ::raise(SIGKILL); }});
    }
  };
  database::Database db(fs::path(state) / "console.db");
  JobWorker worker(db, fs::path(state).parent_path() / "catalog");
  arm(CHILD_SYNC, base::FsOperation::Fsync, ".db");
  arm(CHILD_STORAGE, base::FsOperation::Change, "gguf-families");
  worker.run_one();
}

struct Stop {
  enum Kind { Commit, Storage, OllamaChange } kind;
  std::uint64_t nth;
};

class OllamaKill : public ::testing::Test {
 protected:
  // Runs the child over `state` with `stop`; true when it was killed.
  static bool killed_child(const fs::path& state, const Stop& stop,
                           vellox::testing::FakeOllamaServer& server) {
    std::vector<std::string> settings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // The child runs its one test whatever shard of the suite its parent runs.
      if (!std::string_view(*entry).starts_with("GTEST_")) settings.emplace_back(*entry);
    }
    settings.push_back(std::string(CHILD_STATE) + "=" + state.string());
    if (stop.kind == Stop::Commit) {
      settings.push_back(std::string(CHILD_SYNC) + "=" + std::to_string(stop.nth));
    }
    if (stop.kind == Stop::Storage) {
      settings.push_back(std::string(CHILD_STORAGE) + "=" + std::to_string(stop.nth));
    }
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=OllamaKillChild.RunsOneJob";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    static std::atomic<pid_t> child{0};
    std::atomic<std::uint64_t> changes{0};
    if (stop.kind == Stop::OllamaChange) {
      server.set_after_change([&changes, nth = stop.nth](const vellox::testing::LoggedRequest&) {
        if (++changes == nth && child.load() > 0) ::kill(child.load(), SIGKILL);
      });
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    }
    child = pid;
    int status = 0;
    ::waitpid(pid, &status, 0);
    child = 0;
    server.set_after_change({});
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // A model is served by Ollama with its exact blob, or proven in the archive by a registration.
  static std::string lost_models(const vellox::testing::OllamaStage& stage) {
    std::string lost;
    const auto repo = stage.repository();
    for (const std::string& name : stage.names) {
      if (stage.serves(name)) continue;
      bool proven = false;
      for (const JsonObject& registration : repo.registrations(std::nullopt, true)) {
        if (registration.find("public_name")->as_string() != name) continue;
        const fs::path archive = registration.find("archive_path")->as_string();
        if (!fs::exists(archive) ||
            base::sha256_file_hex(archive) != registration.find("archive_sha256")->as_string()) {
          continue;
        }
        base::Sha256 digest;
        gguf_family::stream_gguf_member(archive, registration.find("member_label")->as_string(),
                                        [&digest](base::ByteView block) { digest.update(block); });
        proven = digest.finish_hex() == stage.weights.at(name);
      }
      if (!proven) lost += name + " is neither in Ollama nor proven in the archive; ";
    }
    return lost;
  }

  // The leases of a killed process live on until they expire: the restart comes after that.
  static void expire_leases(const vellox::testing::OllamaStage& stage) {
    base::sqlite::Connection session = stage.database.connect();
    session.execute(
        "UPDATE runtime_operation_lease SET expires_at = '2000-01-01T00:00:00.000000Z'");
    session.commit();
  }

  // A restarted worker: the interrupted job again, then a recovery of the compactions.
  static void restart(const vellox::testing::OllamaStage& stage) {
    expire_leases(stage);
    database::Database db(stage.state / "console.db");
    JobWorker worker(db, stage.root / "catalog");
    worker.recover_interrupted();
    while (worker.run_one()) {
    }
    enqueue_job(jobs::JobRepository(db), "ollama_recover_compactions", "recover", JsonObject{});
    while (worker.run_one()) {
    }
  }

  struct Scenario {
    // Builds the state before the job and enqueues it; returns the job's id.
    std::function<std::string(vellox::testing::OllamaStage&)> setup;
    // After the restart: further checks (empty when they hold).
    std::function<std::string(vellox::testing::OllamaStage&, const std::string& job)> check = {};
    std::vector<Stop::Kind> kinds = {Stop::Commit, Stop::OllamaChange};
    // Every how many commits a stop falls (the other kinds stop at every step).
    std::uint64_t commit_stride = 1;
  };

  // Every stop of every kind until the child runs to its end; the failures found.
  static std::vector<std::string> run_stops(const Scenario& scenario, std::uint64_t* stops) {
    std::vector<std::string> failures;
    for (const Stop::Kind kind : scenario.kinds) {
      const std::uint64_t stride = kind == Stop::Commit ? scenario.commit_stride : 1;
      for (std::uint64_t nth = 1; nth < 400; nth += stride) {
        vellox::testing::OllamaStage stage;
        const std::string job = scenario.setup(stage);
        if (!killed_child(stage.state, {kind, nth}, stage.server)) break;
        ++*stops;
        const std::string where = "stop " + std::to_string(kind) + "/" + std::to_string(nth) + ": ";
        try {
          restart(stage);
          std::string found = lost_models(stage);
          if (scenario.check) found += scenario.check(stage, job);
          if (!found.empty()) failures.push_back(where + found);
        } catch (const std::exception& error) {
          failures.push_back(where + "the restart failed: " + error.what());
        }
      }
    }
    return failures;
  }

  static std::string enqueue(const vellox::testing::OllamaStage& stage,
                             const std::string& operation, JsonObject parameters) {
    database::Database db(stage.state / "console.db");
    return enqueue_job(jobs::JobRepository(db), operation, operation, std::move(parameters));
  }
  static std::string status_of(const vellox::testing::OllamaStage& stage, const std::string& job) {
    database::Database db(stage.state / "console.db");
    return jobs::JobRepository(db).get(job)->at("status").as_string();
  }
};

TEST_F(OllamaKill, AStoppedCompactionLeavesEveryModelInOllamaOrProvenInItsArchive) {
  std::uint64_t stops = 0;
  const std::vector<std::string> failures =
      run_stops({.setup =
                     [](vellox::testing::OllamaStage& stage) {
                       const std::vector<std::string> ids = stage.protect_and_register();
                       return enqueue(stage, "ollama_compact_inventory",
                                      JsonObject{{"registration_ids", JsonArray{Json(ids[0])}}});
                     }},
                &stops);
  EXPECT_GT(stops, 5u);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(OllamaKill, AStoppedHydrationLeavesTheModelProvenAndARestartServesIt) {
  std::uint64_t stops = 0;
  const std::vector<std::string> failures = run_stops(
      {.setup =
           [](vellox::testing::OllamaStage& stage) {
             const std::vector<std::string> ids = stage.protect_and_register();
             ollama_compaction::OllamaCompactor(stage.repository()).compact({ids[1]});
             return enqueue(stage, "ollama_hydrate", JsonObject{{"registration_id", ids[1]}});
           },
       .check = [](vellox::testing::OllamaStage& stage, const std::string& job) -> std::string {
         return status_of(stage, job) == "completed" ? ""
                                                     : "the restarted hydration did not finish; ";
       }},
      &stops);
  EXPECT_GT(stops, 3u);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(OllamaKill, AStoppedRollbackLeavesEveryModelInOllamaOrProvenAndARestartFinishesIt) {
  std::uint64_t stops = 0;
  const std::vector<std::string> failures = run_stops(
      {.setup =
           [](vellox::testing::OllamaStage& stage) {
             std::map<std::string, std::string> labels;
             JsonArray members;
             JsonArray names;
             for (const JsonObject& model :
                  ollama_inventory::selected_ollama_models(stage.client(), stage.names)) {
               members.push_back(Json(JsonObject{{"source_name", *model.find("name")},
                                                 {"label", *model.find("label")}}));
               names.push_back(*model.find("name"));
             }
             database::Database db(stage.state / "console.db");
             const jobs::JobRepository repo(db);
             const std::string reclaim = enqueue_job(
                 repo, "local_models_reclaim", "reclaim",
                 JsonObject{
                     {"trigger", "manual"},
                     {"pipeline_version", 2},
                     {"verification_policy", "archive-restore-runtime-inference-journal-v1"},
                     {"base_url", stage.server.url()},
                     {"ollama_families", JsonArray{Json(JsonObject{{"name", "tiny"},
                                                                   {"parent_model", "tiny:q8"},
                                                                   {"models", names},
                                                                   {"members", members}})}}});
             JobWorker worker(db, stage.root / "catalog");
             worker.run_one();
             jobs::EnqueueRequest request;
             request.operation = "local_models_rollback";
             request.artifact_id = "rollback:" + reclaim;
             request.idempotency_key = "rollback";
             request.parameters = JsonObject{{"source_job_id", reclaim}};
             return repo.enqueue(request).job.at("id").as_string();
           },
       .check = [](vellox::testing::OllamaStage& stage, const std::string& job) -> std::string {
         std::string found;
         if (status_of(stage, job) != "completed")
           found += "the restarted rollback did not finish; ";
         for (const std::string& name : stage.names) {
           if (!stage.serves(name)) found += name + " was not put back; ";
         }
         return found;
       },
       .kinds = {Stop::Commit, Stop::Storage, Stop::OllamaChange},
       .commit_stride = 2},
      &stops);
  EXPECT_GT(stops, 10u);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace vellox::console::worker
