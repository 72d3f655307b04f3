// The smart-offload apply job's own checks, through the real run step; the whole path from the
// route through the job is in the storage route's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;

class SmartOffloadJob : public JobsTest {};

// Each case goes through the queue and the run step. `run_one` returns true for a failed job too,
// so the status and the recorded failure are what prove the refusal.
TEST_F(SmartOffloadJob, MalformedParametersFailTheJobBeforeAnythingStarts) {
  const std::string a(64, 'a'), b(64, 'b');
  const auto ids = [](std::vector<Json> values) { return Json(JsonArray(std::move(values))); };
  JsonArray many;
  // Zero-padded counting gives valid, strictly ascending ids, so nothing but the size limit of
  // 100000 can refuse this list.
  for (int i = 0; i < 100001; ++i) {
    // 64 digits and the terminating null character.
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i);
    many.push_back(Json(std::string(text)));
  }
  // Each entry breaks one rule. The ids come first: empty, repeated, descending, upper case, not a
  // string, too many. Then the target: a boolean, negative, fractional, a string. Last come a
  // missing member and an extra one.
  const std::vector<JsonObject> cases = {
      {{"family_ids", ids({})}, {"target_bytes", Json(0)}},
      {{"family_ids", ids({Json(a), Json(a)})}, {"target_bytes", Json(0)}},
      {{"family_ids", ids({Json(b), Json(a)})}, {"target_bytes", Json(0)}},
      {{"family_ids", ids({Json(std::string(64, 'A'))})}, {"target_bytes", Json(0)}},
      {{"family_ids", ids({Json(7)})}, {"target_bytes", Json(0)}},
      {{"family_ids", Json(std::move(many))}, {"target_bytes", Json(0)}},
      {{"family_ids", ids({Json(a)})}, {"target_bytes", Json(true)}},
      {{"family_ids", ids({Json(a)})}, {"target_bytes", Json(-1)}},
      {{"family_ids", ids({Json(a)})}, {"target_bytes", Json(1.5)}},
      {{"family_ids", ids({Json(a)})}, {"target_bytes", Json("10")}},
      {{"family_ids", ids({Json(a)})}},
      {{"family_ids", ids({Json(a)})}, {"target_bytes", Json(0)}, {"extra", Json(1)}},
  };
  JobWorker worker(db, dir / "catalog");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string id =
        enqueue("smart_offload_apply", "malformed-" + std::to_string(i), cases[i], "smart-offload");
    EXPECT_TRUE(worker.run_one());
    EXPECT_EQ(doc(id).at("status"), Json("failed"));
    // The status alone would also fit an error from a later step; the exception type ties the
    // failure to the parameter check.
    const Json failure = repo.checkpoint(id).at("failure");
    EXPECT_EQ(failure.at("support").at("exception_type"), Json("invalid_argument"));
  }
}

}  // namespace
}  // namespace vellox::console::worker
