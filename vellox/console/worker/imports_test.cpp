// The import analysis job and the staging capacity plan, with real selections and a real database.
#include "vellox/console/worker/imports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using jobs::testing::JobsTest;
using ::testing::ThrowsMessage;

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1024 * MiB;

TEST(StagingPlan, EachDeviceNeedsItsShareBeyondTheReserve) {
  const Json small = detail::staging_plan({.logical_bytes = 0,
                                           .work_free_bytes = 10 * GiB,
                                           .catalog_free_bytes = 10 * GiB,
                                           .same_device = true,
                                           .reserve_bytes = 2 * GiB});
  EXPECT_EQ(small, base::parse_json(R"({"same_device":true,"required_bytes":67108864,)"
                                    R"("available_bytes":8589934592,"reserve_bytes":2147483648,)"
                                    R"("sufficient":true})"));
  const Json one = detail::staging_plan({.logical_bytes = GiB,
                                         .work_free_bytes = 100 * GiB,
                                         .catalog_free_bytes = 3 * GiB + 64 * MiB + 2 * GiB,
                                         .same_device = true,
                                         .reserve_bytes = 2 * GiB});
  EXPECT_EQ(one.at("required_bytes"), Json(3 * GiB + 64 * MiB));
  EXPECT_EQ(one.at("available_bytes"), one.at("required_bytes"));  // equality suffices
  const Json split = detail::staging_plan({.logical_bytes = GiB,
                                           .work_free_bytes = 10 * GiB,
                                           .catalog_free_bytes = 10 * GiB,
                                           .same_device = false,
                                           .reserve_bytes = 2 * GiB});
  EXPECT_EQ(split.at("required_bytes"), Json(3 * GiB + 128 * MiB));
  EXPECT_EQ(split.at("work_required_bytes"), Json(GiB + 64 * MiB));
  EXPECT_EQ(split.at("catalog_required_bytes"), Json(2 * GiB + 64 * MiB));
  EXPECT_EQ(split.at("available_bytes"), Json(16 * GiB));
  const char* refused = "selected local folder exceeds available staging capacity";
  for (const detail::StagingSpace& space : std::vector<detail::StagingSpace>{
           {.logical_bytes = 0,
         .work_free_bytes = GiB,
         .catalog_free_bytes = GiB,
         .same_device = true,
         .reserve_bytes = 2 * GiB},
           {.logical_bytes = GiB,
           .work_free_bytes = 1024 * GiB,
           .catalog_free_bytes = 2 * GiB + 64 * MiB + 2 * GiB - 1,
           .same_device = false,
           .reserve_bytes = 2 * GiB},
           {.logical_bytes = INT64_MAX / 2,
           .work_free_bytes = INT64_MAX,
           .catalog_free_bytes = INT64_MAX,
           .same_device = true,
           .reserve_bytes = 0},
       }) {
    EXPECT_THAT([&] { detail::staging_plan(space); }, ThrowsMessage<errors::VelloxError>(refused));
  }
}

class AnalysisJob : public JobsTest {
 protected:
  fs::path folder = fs::canonical(dir.path()) / "chosen";
  selections::NativeSelectionStore store{db};
  std::string token;

  void SetUp() override {
    fs::create_directories(folder / "model");
    base::testing::write_file(folder / "model" / "config.json", "{}");
    base::testing::write_file(folder / "model" / "weights.safetensors", std::string(64, 'w'));
    token = store.register_folder(folder.string()).at("selection_token").as_string();
  }
  void TearDown() override { base::clear_fs_faults(); }

  Json claimed(JsonObject parameters, const std::string& key) {
    enqueue("analyze_import", key, std::move(parameters), "import");
    return *repo.claim_next();
  }
  JobWorker worker() { return JobWorker(db, dir.path() / "catalog"); }
};

TEST_F(AnalysisJob, ALocalFolderIsClaimedAnalysedAndPlanned) {
  const Json job = claimed({{"provider", "local"}, {"selection_token", token}}, "a");
  JobWorker w = worker();
  const JobOutcome outcome = w.analyze_import(job);
  EXPECT_EQ(outcome.result.at("format"), Json("vellox-import-analysis"));
  const Json& staging = outcome.result.at("plan").at("staging");
  EXPECT_EQ(staging.at("sufficient"), Json(true));
  EXPECT_EQ(staging.at("same_device"), Json(true));
  EXPECT_EQ(staging.at("reserve_bytes"), Json(w.import_limits().free_space_reserve_bytes));
  EXPECT_EQ(outcome.progress_bytes, 0);
  EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), Json("analyzing"));
  // Claimed by this job: it resolves again for it, and the same job may claim it again.
  EXPECT_EQ(store.resolve(token, job.at("id").as_string()), folder);
  EXPECT_NO_THROW(w.analyze_import(job));
  // Another analysis of the same selection is refused and leaves the claim alone.
  const Json other = claimed({{"provider", "local"}, {"selection_token", token}}, "b");
  EXPECT_THAT([&] { w.analyze_import(other); },
              ThrowsMessage<errors::VelloxError>("native folder selection was already used"));
  EXPECT_EQ(store.resolve(token, job.at("id").as_string()), folder);
}

TEST_F(AnalysisJob, MalformedRequestsAndAFolderThatDoesNotFit) {
  JobWorker w = worker();
  const Json bad_token = claimed({{"provider", "local"}, {"selection_token", 7}}, "t");
  EXPECT_THAT([&] { w.analyze_import(bad_token); },
              ThrowsMessage<std::invalid_argument>("local analysis selection is malformed"));
  const Json no_provider = claimed({{"repository", "a/b"}}, "p");
  EXPECT_THAT([&] { w.analyze_import(no_provider); },
              ThrowsMessage<std::invalid_argument>("unsupported import provider"));
  EXPECT_EQ(repo.get(no_provider.at("id").as_string())->at("stage"), Json("analyzing"));
  EXPECT_NO_THROW(store.public_selection(token));  // nothing claimed or revoked so far

  base::set_free_space_override([](const fs::path&) { return std::optional<std::uint64_t>(0); });
  const Json full = claimed({{"provider", "local"}, {"selection_token", token}}, "f");
  EXPECT_THAT([&] { w.analyze_import(full); },
              ThrowsMessage<errors::VelloxError>(
                  "selected local folder exceeds available staging capacity"));
  EXPECT_THROW(store.public_selection(token), errors::VelloxError);  // revoked
}

}  // namespace
}  // namespace vellox::console::worker
