// A managed GGUF family archive "tiny" (members "q8_0", "q5_0", "q5_1") whose original files lie
// in LM Studio's models root, the fake `lms` in place of LM Studio, an OpenCode home with a fake
// program, and a worker over the test's console database: what the jobs that serve, hand on and
// delete family members run against.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lms.hpp"

namespace vellox::console::worker::testing {

class ServedFamilyTest : public jobs::testing::JobsTest {
 protected:
  base::testing::TempDir elsewhere;
  std::filesystem::path root = std::filesystem::canonical(elsewhere.path());
  std::filesystem::path models = root / "models";
  std::filesystem::path originals = models / "tiny-org" / "tiny-GGUF";
  std::filesystem::path home = root / "home";
  std::filesystem::path opencode_config = home / ".config" / "opencode" / "opencode.jsonc";
  std::filesystem::path opencode_program = root / "bin" / "opencode";
  vellox::testing::FakeLms lms{root};
  base::testing::ScopedEnvironment env{{{"VELLOX_LMSTUDIO_MODELS", models.string()},
                                        {"VELLOX_LMS_BINARY", lms.binary().string()},
                                        {"VELLOX_LMSTUDIO_API_BASE", std::nullopt},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_MODEL_CACHE_BUDGET", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt},
                                        {"VELLOX_OPENCODE_CONFIG", std::nullopt},
                                        {"OPENCODE_CONFIG", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"USERPROFILE", std::nullopt},
                                        {"HOME", home.string()},
                                        {"VELLOX_OPENCODE_BINARY", opencode_program.string()}}};
  std::filesystem::path families = std::filesystem::canonical(dir.path()) / "gguf-families";
  std::filesystem::path cache_root = std::filesystem::canonical(dir.path()) / "model-cache";
  std::filesystem::path receipts = std::filesystem::canonical(dir.path()) / "retirement-receipts";
  std::filesystem::path state_root = std::filesystem::canonical(dir.path());
  app::testing::PackedFamily packed;
  JobWorker worker{db, dir / "catalog", served_options()};

  void SetUp() override {
    std::filesystem::create_directories(families);
    std::filesystem::create_directories(opencode_config.parent_path());
    std::filesystem::create_directories(opencode_program.parent_path());
    base::testing::write_file(opencode_program, "#!/bin/sh\nexit 0\n", 0755);
    lms.set_config(base::JsonObject{{"models_root", base::Json(models.string())}});
    packed = app::testing::pack_managed_gguf_family(originals, families, "tiny");
  }

  // LM Studio's loaded models, for the jobs that must not retire a loaded one, from the fake.
  static WorkerOptions served_options() {
    WorkerOptions options;
    options.lmstudio.loaded_keys = [] {
      lmstudio::LMSClient client;
      return JobWorker::lmstudio_loaded_keys(client);
    };
    return options;
  }

  // An OpenCode configuration whose provider "lms" points at LM Studio.
  void configure_opencode() {
    base::testing::write_file(opencode_config, R"({
  // local models
  "provider": {
    "lms": {
      "name": "LM Studio",
      "options": { "baseURL": "http://localhost:1234/v1" },
    },
  },
}
)");
  }

  Json run(const std::string& id) {
    EXPECT_TRUE(worker.run_one());
    return *repo.get(id);
  }
  Json result_of(const Json& job) {
    return repo.receipt(job.at("receipt").at("id").as_string())->at("result");
  }
  // The claimed record of a new job, for handlers called directly.
  Json record(const std::string& operation, base::JsonObject parameters,
              std::int64_t total_bytes = 0) {
    enqueue_job(repo, operation, "direct-" + std::to_string(++direct_jobs), std::move(parameters),
                total_bytes);
    return *repo.claim_next();
  }
  // The stages the job's status events passed through, repeats folded, the frame's own left out.
  std::vector<std::string> stages(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& event : repo.events(id)) {
      const Json* stage = event.at("data").find("stage");
      if (event.at("event").as_string() != "status" || stage == nullptr) continue;
      const std::string& name = stage->as_string();
      if (name == "queued" || name == "analyzing" || name == "committing" || name == "completed") {
        continue;
      }
      if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
  }
  materialization::MaterializationCache cache() const {
    return materialization::MaterializationCache(cache_root);
  }
  // The intact cache entries, as the cache lists them.
  base::JsonArray cache_entries() const { return cache().status().at("entries").as_array(); }
  int direct_jobs = 0;
};

}  // namespace vellox::console::worker::testing
