/*
 * Drives the retry decision through a real job repository, building up reclaim jobs one after
 * another in a single test. The order matters: each new job replaces the one before it as the
 * latest, so every answer depends on the most recently added job alone.
 */
#include <gtest/gtest.h>

#include "vellox/console/local_models/local_models.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::local_models {
namespace {

using base::Json;

class RetryBlocker : public jobs::testing::JobsTest {
 protected:
  // Queues a reclaim job and then forces its status, error and checkpoint directly, without
  // running it. The "failure" object in the checkpoint is where the required free space is read
  // back from.
  std::string reclaim(const std::string& key, const std::string& status,
                      std::optional<std::string> error, std::string checkpoint = "{}") {
    const std::string id = enqueue("local_models_reclaim", key);
    set_status(id, status);
    if (error) sql("UPDATE job SET public_error = ? WHERE id = ?", {*error, id});
    set_checkpoint(id, checkpoint);
    return id;
  }
};

TEST_F(RetryBlocker, OnlyTheLatestReclaimJobCounts) {
  EXPECT_TRUE(reclaim_retry_blocker(repo, 0).is_null());
  const std::string failed =
      reclaim("a", "failed", "storage_unavailable", R"({"failure":{"required_free_bytes":700}})");
  EXPECT_EQ(
      base::write_json(reclaim_retry_blocker(repo, 400)),
      R"({"code":"automatic_model_reclaim_waiting_for_space","message":"Automatic organization is waiting for the exact free-space requirement recorded by the preserved job.","required_free_bytes":700,"available_free_bytes":400,"missing_free_bytes":300,"source_job_id":")" +
          failed + R"("})");
  EXPECT_TRUE(reclaim_retry_blocker(repo, 700).is_null());
  const Json negative = reclaim_retry_blocker(repo, -50);
  EXPECT_EQ(negative.at("available_free_bytes"), Json(0));
  EXPECT_EQ(negative.at("missing_free_bytes"), Json(750));

  const std::string cancelled = reclaim("b", "cancelled", std::nullopt);
  EXPECT_EQ(reclaim_retry_blocker(repo, 0).at("code"),
            Json("automatic_model_reclaim_requires_manual_retry"));
  EXPECT_EQ(reclaim_retry_blocker(repo, 0).at("source_job_id"), Json(cancelled));
  // The requirement is a boolean here, so even a gigabyte of free space does not lift the block.
  reclaim("c", "failed", "storage_unavailable", R"({"failure":{"required_free_bytes":true}})");
  EXPECT_EQ(reclaim_retry_blocker(repo, 1 << 30).at("code"),
            Json("automatic_model_reclaim_requires_manual_retry"));
  // A queued attempt supersedes the failures before it, and the block disappears.
  reclaim("d", "queued", std::nullopt);
  EXPECT_TRUE(reclaim_retry_blocker(repo, 0).is_null());
}

}  // namespace
}  // namespace vellox::console::local_models
