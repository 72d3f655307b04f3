// The local model library routes on the real console application over loopback HTTP, with real
// discovery on an empty machine (a home folder of the test's own), a real job queue and the real
// policy file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/library/local_model_policy.hpp"

namespace vellox::console::local_models {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;

class LocalModelsRoutes : public ::testing::Test {
 protected:
  base::testing::TempDir home;
  AppHarness harness{AppHarnessOptions{.environment = {{"HOME", home.path().string()},
                                                       {"VELLOX_LMSTUDIO_MODELS", std::nullopt},
                                                       {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                                       {"VELLOX_MODEL_CACHE", std::nullopt},
                                                       {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt},
                                                       {"VELLOX_RAZOD_MODEL_ROOT", std::nullopt}}}};

  Json listing() {
    const HttpAnswer answer = harness.call("GET", "/api/v1/local-models");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  std::string queue(const std::string& operation, const std::string& key) {
    return app::testing::queue_job(harness, operation, "local-models", key).at("id").as_string();
  }
  static std::vector<std::string> blocker_codes(const Json& document) {
    std::vector<std::string> codes;
    for (const Json& blocker : document.at("action").at("blockers").as_array()) {
      codes.push_back(blocker.at("code").as_string());
    }
    return codes;
  }
};

TEST_F(LocalModelsRoutes, ListingAnswersTheDocumentWithTheLiveConsent) {
  const Json first = listing();
  EXPECT_THAT(
      app::testing::keys_of(first),
      ::testing::ElementsAre("format", "version", "automatic", "read_only", "automation", "disk",
                             "totals", "runtimes", "models", "full_scan", "families",
                             "protected_families", "action", "residency", "rejected"));
  EXPECT_EQ(first.at("format").as_string(), "vellox-local-model-discovery");
  EXPECT_EQ(first.at("automation").at("enabled"), Json(false));
  EXPECT_TRUE(first.at("automation").at("retry_blocker").is_null());
  EXPECT_EQ(first.at("full_scan").at("running"), Json(false));
  EXPECT_TRUE(fs::is_regular_file(harness.state_folder() / std::string(detail::SNAPSHOT_NAME)));

  // Consent changes show at once, though the document comes from the cache.
  local_model_policy::LocalModelPolicyStore(harness.state_folder())
      .set_automatic_protection(Json(true));
  const Json second = listing();
  EXPECT_EQ(second.at("automation").at("enabled"), Json(true));
  EXPECT_TRUE(second.at("automation").at("enabled_at").is_string());
  EXPECT_EQ(second.at("totals"), first.at("totals"));  // savings added to each copy only

  // The session layer covers these routes like every console route.
  EXPECT_EQ(harness.call("GET", "/api/v1/local-models", "", {}, false).status, 401);
}

TEST_F(LocalModelsRoutes, ActiveJobsHoldTheOrganizationBack) {
  struct Case {
    std::vector<std::string> operations;
    std::vector<std::string> codes;
    bool full_scan_running;
  };
  const std::vector<Case> cases = {
      {{"local_models_rollback"}, {}, false},
      {{"network_model_protect"}, {"automatic_model_protection_running"}, false},
      {{"local_models_reclaim", "local_models_full_scan"},
       {"full_model_scan_running", "automatic_model_protection_running"},
       true},
  };
  int key = 0;
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const std::string& operation : c.operations) {
      ids.push_back(queue(operation, "key-" + std::to_string(++key)));
    }
    const Json document = listing();
    std::vector<std::string> codes = blocker_codes(document);
    codes.resize(std::min(codes.size(), c.codes.size()));
    EXPECT_EQ(codes, c.codes) << c.operations.front();
    if (!c.codes.empty()) {
      EXPECT_EQ(document.at("action").at("can_start"), Json(false));
      EXPECT_TRUE(document.at("action").at("blockers").as_array().front().at("runtime").is_null());
    }
    EXPECT_EQ(document.at("full_scan").at("running"), Json(c.full_scan_running));
    for (const std::string& id : ids) harness.state().jobs->request_cancel(id);
  }
}

TEST_F(LocalModelsRoutes, FailedReclaimAsksForAManualRetry) {
  const std::string id = queue("local_models_reclaim", "reclaim");
  harness.state().jobs->claim_next();
  harness.state().jobs->fail(id, "operation_failed");
  const Json retry = listing().at("automation").at("retry_blocker");
  EXPECT_EQ(retry.at("code").as_string(), "automatic_model_reclaim_requires_manual_retry");
  EXPECT_EQ(retry.at("source_job_id").as_string(), id);
}

TEST_F(LocalModelsRoutes, DamagedPolicyRefusesTheListing) {
  listing();  // a good cache does not help
  base::testing::write_file(harness.state_folder() / "local-model-policy.json", "{not json");
  const HttpAnswer answer = harness.call("GET", "/api/v1/local-models");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"detail":"local_model_discovery_failed"})");
}

}  // namespace
}  // namespace vellox::console::local_models
