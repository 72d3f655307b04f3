/*
 * Checks the verification job against a real catalog that holds one small archive, built anew for
 * each test. The first two tests claim a job themselves and call `detail::verify_catalog_artifact`
 * directly, which shows its result and exceptions unchanged. The last one goes through
 * `JobWorker::run_one` and looks at the job document and receipt instead. Damage is made by
 * changing the stored payload of the object whose digest `SetUp` kept, so it has to come after any
 * check that expects an intact catalog.
 */
#include "vellox/console/worker/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using jobs::testing::JobsTest;

class VerifyJob : public JobsTest {
 protected:
  fs::path catalog_path = dir / "catalog";
  // The first digest the builder returned for the file; the tests use it to find the payload they
  // damage.
  std::string raw_digest;
  std::string artifact_id;

  void SetUp() override {
    vellox::testing::ArchiveBuilder builder(
        {.kind = "checkpoint", .profile = "balanced", .chunk_size = 65536});
    builder.add_directory("model");
    // 70000 bytes are 4464 more than one chunk of 65536, and they are the total the progress check
    // expects.
    base::Bytes bytes(70000);
    // The cast keeps the low eight bits: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    raw_digest = builder.add_file("model/a.bin", bytes).front();
    builder.write(dir / "m.vellox");
    artifact_id =
        catalog::catalog_add(catalog_path, dir / "m.vellox").at("artifact_id").as_string();
  }
  // Claims the job as the run step would, but leaves running it to the test. No other job may be
  // waiting, since the repository could hand out that one instead.
  Json claimed(const std::string& artifact) {
    enqueue("verify", "verify-" + artifact, std::nullopt, artifact);
    return *repo.claim_next();
  }
};

TEST_F(VerifyJob, ReportsTheCatalogsCountersAsItsResult) {
  const Json job = claimed(artifact_id);
  const JobOutcome outcome = detail::verify_catalog_artifact(catalog_path, repo, job);
  // The expected counters come from a direct call to the catalog, so the test holds no figures
  // that depend on the archive format.
  const Json verified = catalog::catalog_verify(catalog_path, artifact_id);
  std::vector<std::string> keys;
  // Comparing the keys as a list pins their order as well as their names.
  for (const auto& member : outcome.result.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"valid", "verified_artifacts", "verified_objects",
                                            "verified_bytes", "verified_tensors"}));
  EXPECT_EQ(outcome.result.at("valid"), Json(true));
  for (const char* key :
       {"verified_artifacts", "verified_objects", "verified_bytes", "verified_tensors"}) {
    EXPECT_EQ(outcome.result.at(key), verified.at(key)) << key;
  }
  EXPECT_EQ(outcome.progress_bytes, *verified.at("verified_bytes").to_int64());
  EXPECT_GT(outcome.progress_bytes, 0);
  EXPECT_FALSE(outcome.private_result_path.has_value());
  // The stage stays at "verifying" because only `run_one` moves a job on to "committing".
  EXPECT_EQ(doc(job.at("id").as_string()).at("stage"), Json("verifying"));

  // The bytes proved go to the caller's progress as they are proved.
  std::vector<std::uint64_t> done;
  detail::verify_catalog_artifact(catalog_path, repo, job,
                                  [&](std::uint64_t bytes, std::uint64_t total) {
                                    EXPECT_EQ(total, 70000u);
                                    done.push_back(bytes);
                                  });
  // The exact list means that a further callback between start and end would fail the test too.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 70000}));
}

TEST_F(VerifyJob, DamageAndMissingArtifactsFailInsteadOfReportingInvalid) {
  const Json missing = claimed("0000000000000000000000000000000000000000000000000000000000000000");
  // EXPECT_THROW with the base class would also accept an IntegrityError, so the exception is
  // caught and its dynamic type examined.
  try {
    detail::verify_catalog_artifact(catalog_path, repo, missing);
    ADD_FAILURE() << "a missing artifact verified";
  } catch (const errors::VelloxError& error) {
    // A selector that matches nothing is no integrity fault of the catalog.
    EXPECT_EQ(dynamic_cast<const errors::IntegrityError*>(&error), nullptr) << error.what();
  }

  const fs::path payload =
      catalog::detail::object_dir(catalog::catalog_root(catalog_path), raw_digest) / "payload";
  std::string bytes = base::testing::read_file(payload);
  // Flipping one bit keeps the length, so the damage shows in the content and not in the size.
  bytes[0] ^= 1;
  base::testing::write_file(payload, bytes);
  const Json job = claimed(artifact_id);
  EXPECT_THROW(detail::verify_catalog_artifact(catalog_path, repo, job), errors::IntegrityError);
}

// Jobs are enqueued and run one at a time, so each `run_one` can only take the job just added. The
// two failures must carry different public codes: a missing artifact gets the general one, a
// damaged payload the verification one.
TEST_F(VerifyJob, RunsThroughTheWorkersRunStepToItsReceiptOrPublicFailure) {
  JobWorker worker(db, catalog_path);
  const std::string intact = enqueue("verify", "intact", std::nullopt, artifact_id);
  ASSERT_TRUE(worker.run_one());
  const Json done = doc(intact);
  ASSERT_EQ(done.at("status"), Json("completed")) << base::write_json(done);
  const Json receipt = *repo.receipt(done.at("receipt").at("id").as_string());
  EXPECT_EQ(receipt.at("result").at("valid"), Json(true));
  EXPECT_EQ(done.at("progress_bytes"), receipt.at("result").at("verified_bytes"));
  EXPECT_EQ(repo.private_result_path(intact), std::nullopt);

  const std::string missing = enqueue("verify", "missing", std::nullopt, std::string(64, '0'));
  ASSERT_TRUE(worker.run_one());
  EXPECT_EQ(doc(missing).at("error"), Json("operation_failed"));

  // The damage waits until the intact run is over, because both jobs verify the same artifact.
  const fs::path payload =
      catalog::detail::object_dir(catalog::catalog_root(catalog_path), raw_digest) / "payload";
  std::string bytes = base::testing::read_file(payload);
  bytes[0] ^= 1;
  base::testing::write_file(payload, bytes);
  const std::string damaged = enqueue("verify", "damaged", std::nullopt, artifact_id);
  ASSERT_TRUE(worker.run_one());
  const Json failed = doc(damaged);
  EXPECT_EQ(failed.at("status"), Json("failed"));
  EXPECT_EQ(failed.at("error"), Json("archive_verification_failed"));
  EXPECT_TRUE(failed.at("receipt").is_null());
}

}  // namespace
}  // namespace vellox::console::worker
