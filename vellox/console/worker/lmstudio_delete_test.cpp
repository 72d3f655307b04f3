// Deleting members of a real managed family archive through the real worker: restored copies
// evicted (a loaded one unloaded through the fake `lms`), the OpenCode entry the service added
// taken out of a real configuration, the archive removed with the last member, and refusals when
// what the user confirmed has changed or a retirement still holds the archive as its only copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/served_family_fixture.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::enqueue_job;
namespace oc = opencode_integration;

// Runs deletion jobs against a packed family named tiny, whose members are q8_0, q5_0 and q5_1,
// and checks the results, the files left behind and the members still active. deletion() builds
// its parameters from the archive's status at the moment of the call, so it has to be called after
// any change the test wants accepted. Jobs that are queued and run come back as records with a
// status, while direct calls to the worker let exceptions reach the test. Two tests inject a file
// system fault to stop a run midway and then repeat the same job.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object().members()) keys.emplace_back(member.key);
  return keys;
}

class LMStudioDeletion : public testing::ServedFamilyTest {
 protected:
  fs::path archive() const { return packed.archive; }
  // The deletion of `label` as confirmed against the archive as it is now.
  JsonObject deletion(const std::string& label, std::int64_t active_members) const {
    // The archive has to exist here, because its status is read straight away; deletions are
    // therefore built before the archive goes.
    const auto status = base::lstat_path(archive());
    // The member count comes from the caller so that a test can pass a wrong one. A
    // reclaimable_bytes of 0 is enough, since the worker only checks that it is a non-negative
    // integer.
    return JsonObject{{"archive", Json("tiny")},
                      {"label", Json(label)},
                      {"format", Json("gguf")},
                      {"codec", Json("generic-v1")},
                      {"expected_archive_bytes", Json(static_cast<std::int64_t>(status->size))},
                      {"expected_archive_mtime_ns", Json(status->modification_ns)},
                      {"expected_active_members", Json(active_members)},
                      {"reclaimable_bytes", Json(0)}};
  }
  // Gathers labels over all families in the directory, so the set is empty once the only archive
  // is gone.
  std::set<std::string> active_labels() const {
    std::set<std::string> labels;
    const Json inventory = lmstudio_service::protected_family_inventory(families);
    for (const Json& family : inventory.at("families").as_array()) {
      for (const Json& member : family.at("members").as_array()) {
        labels.insert(member.at("label").as_string());
      }
    }
    return labels;
  }
  // Calls execute directly so that the exception arrives here and its text can be compared. A run
  // that does not throw gives a text no expected message matches.
  std::string failure_of(const Json& job) {
    try {
      worker.execute(job);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }
};

// Takes one family to its end: q5_0 with a loaded copy, a repeat of that deletion, q8_0 without a
// copy, and q5_1 with the archive. The confirmed counts go 3, 2, 1; the repeat passes 99.
TEST_F(LMStudioDeletion, MembersGoWithTheirCopiesAndTheArchiveWithTheLast) {
  configure_opencode();
  // q5_0 is handed to OpenCode and loaded; q5_1 is only restored.
  const Json handed = run(enqueue_job(repo, "opencode_activate", "hand",
                                      JsonObject{{"archive", Json("tiny")},
                                                 {"label", Json("q5_0")},
                                                 {"user_repo", Json("vellox/tiny")},
                                                 {"provider_id", Json("lms")}}));
  ASSERT_EQ(handed.at("status"), Json("completed")) << base::write_json(handed);
  const std::string model_key = result_of(handed).at("model_id").as_string();
  ASSERT_EQ(
      run(enqueue_job(repo, "lmstudio_load", "load", JsonObject{{"model_key", Json(model_key)}}))
          .at("status"),
      Json("completed"));
  ASSERT_EQ(run(enqueue_job(repo, "lmstudio_activate", "other",
                            JsonObject{{"archive", Json("tiny")}, {"label", Json("q5_1")}}))
                .at("status"),
            Json("completed"));
  // Two copies are needed to show that deleting q5_0 leaves the copy of q5_1 alone.
  ASSERT_EQ(cache_entries().size(), 2u);
  // The cache's order is not relied on. The entry is kept now because its size is compared after
  // the eviction has removed it.
  const Json q5_0_entry = cache_entries().at(0).at("label") == Json("q5_0") ? cache_entries().at(0)
                                                                            : cache_entries().at(1);

  // The last argument is the job's total, which has to come back as progress_bytes once the job
  // completes.
  const std::string first =
      enqueue_job(repo, "lmstudio_delete_model", "delete-q5_0", deletion("q5_0", 3), 4321);
  const Json deleted_job = run(first);
  ASSERT_EQ(deleted_job.at("status"), Json("completed")) << base::write_json(deleted_job);
  const Json deleted = result_of(deleted_job);
  // Eleven fields come from result_head and five are added by the full run. Their order does not
  // matter here.
  EXPECT_THAT(keys_of(deleted),
              ::testing::UnorderedElementsAreArray(std::vector<std::string>{
                  "format", "version", "archive", "label", "deleted", "family_removed",
                  "archive_freed_bytes", "materialization_freed_bytes", "reclaimed_bytes",
                  "external_sources_preserved", "opencode_cleanup", "shared_archive_preserved",
                  "remaining_members", "materialization_allocated_freed_bytes",
                  "archive_identity_validated", "full_archive_verification_performed"}));
  EXPECT_EQ(deleted.at("format"), Json("vellox-lmstudio-delete-result"));
  EXPECT_EQ(deleted.at("family_removed"), Json(false));
  EXPECT_EQ(deleted.at("shared_archive_preserved"), Json(true));
  EXPECT_EQ(deleted.at("remaining_members"), Json(2));
  EXPECT_EQ(deleted.at("archive_freed_bytes"), Json(0));
  // This is the copy's length in bytes; the reclaimed figure below counts allocated space instead,
  // and the two may differ.
  EXPECT_EQ(deleted.at("materialization_freed_bytes"), q5_0_entry.at("bytes"));
  // The archive stays and frees 0, so what is reclaimed is exactly the allocated space of the
  // evicted copy.
  EXPECT_EQ(deleted.at("reclaimed_bytes"), deleted.at("materialization_allocated_freed_bytes"));
  EXPECT_GT(*deleted.at("reclaimed_bytes").to_int64(), 0);
  EXPECT_EQ(deleted.at("opencode_cleanup"),
            Json(JsonObject{
                {"removed", Json(1)}, {"pending", Json(JsonArray{})}, {"converged", Json(true)}}));
  EXPECT_EQ(deleted_job.at("progress_bytes"), Json(4321));
  // The first two stages come from the eviction run inside the deletion: q5_0 was loaded, so it is
  // unloaded first. The worker sets the last stage itself once the evictions are done.
  EXPECT_EQ(stages(first), (std::vector<std::string>{"unloading", "evicting", "deleting"}));
  EXPECT_EQ(lms.loaded(), Json(JsonArray{}));
  ASSERT_EQ(cache_entries().size(), 1u);
  EXPECT_EQ(cache_entries().at(0).at("label"), Json("q5_1"));
  // Only the model entry is taken out; the provider stays with an empty model list.
  EXPECT_EQ(oc::parse_jsonc(base::testing::read_file(opencode_config))
                .value.at("provider")
                .at("lms")
                .at("models"),
            Json::object());
  EXPECT_EQ(active_labels(), (std::set<std::string>{"q8_0", "q5_1"}));
  EXPECT_TRUE(fs::exists(archive()));

  // Recorded already: answered without comparing the (now stale) confirmation.
  const Json again =
      run(enqueue_job(repo, "lmstudio_delete_model", "again", deletion("q5_0", 99), 7));
  ASSERT_EQ(again.at("status"), Json("completed")) << base::write_json(again);
  const Json already = result_of(again);
  // The eleven fields of result_head and already_deleted; nothing from the full run is present.
  EXPECT_EQ(already.size(), 12u);
  EXPECT_EQ(already.at("already_deleted"), Json(true));
  EXPECT_EQ(already.at("family_removed"), Json(false));
  EXPECT_EQ(already.at("reclaimed_bytes"), Json(0));

  // q8_0 was never restored, so there is no copy to evict, and q5_1 still keeps the archive in
  // place.
  ASSERT_EQ(run(enqueue_job(repo, "lmstudio_delete_model", "delete-q8_0", deletion("q8_0", 2)))
                .at("status"),
            Json("completed"));
  // Measured before the deletion, in the same 512-byte blocks the worker counts.
  const std::int64_t allocated =
      static_cast<std::int64_t>(base::lstat_path(archive())->allocated_blocks * 512);
  const Json last_job =
      run(enqueue_job(repo, "lmstudio_delete_model", "delete-q5_1", deletion("q5_1", 1)));
  ASSERT_EQ(last_job.at("status"), Json("completed")) << base::write_json(last_job);
  const Json last = result_of(last_job);
  EXPECT_EQ(last.at("family_removed"), Json(true));
  EXPECT_EQ(last.at("shared_archive_preserved"), Json(false));
  EXPECT_EQ(last.at("remaining_members"), Json(0));
  EXPECT_EQ(last.at("archive_freed_bytes"), Json(allocated));
  // Both parts are freed this time: the archive's blocks and the restored copy of q5_1.
  EXPECT_EQ(*last.at("reclaimed_bytes").to_int64(),
            allocated + *last.at("materialization_allocated_freed_bytes").to_int64());
  // q5_1 was restored but not handed to OpenCode, so there is no entry to remove.
  EXPECT_EQ(last.at("opencode_cleanup").at("removed"), Json(0));
  // symlink_status does not follow links, so even a dangling link left at the archive's name would
  // fail this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive())));
  EXPECT_TRUE(cache_entries().empty());
  // The deletion registry is the one file left, which also shows that no quarantine file remains.
  EXPECT_EQ(base::list_directory(families),
            std::vector<std::string>{std::string(lmstudio_service::DELETED_MEMBERS_REGISTRY)});
  EXPECT_EQ(lmstudio_service::protected_family_inventory(families).at("families").size(), 0u);
  // The user's own model files are untouched, and OpenCode's file is as the user wrote it.
  for (const char* name : {"q8_0.gguf", "q5_0.gguf", "q5_1.gguf"}) {
    EXPECT_TRUE(fs::is_regular_file(originals / name)) << name;
  }
  // The comment line is still there, so the entry was removed without losing the text around it.
  EXPECT_THAT(base::testing::read_file(opencode_config), ::testing::StartsWith("{\n  // local"));
}

// Covers malformed parameters, a confirmation that no longer fits, and a link at the quarantine
// name. The archive's bytes and its members are compared at the end, after all the refusals.
TEST_F(LMStudioDeletion, RefusesWhatChangedSinceTheConfirmation) {
  const std::string archive_bytes = base::testing::read_file(archive());
  // Takes the object by value, so good stays as it was for the next case. An empty value removes
  // the key instead of replacing it.
  const auto with = [](JsonObject object, const std::string& key, std::optional<Json> value) {
    if (value) {
      object.insert_or_assign(key, *value);
    } else {
      object.erase(key);
    }
    return object;
  };
  const JsonObject good = deletion("q5_0", 3);
  // Each case breaks one rule of read_request: a count of 0, a boolean for a number, a negative
  // time, a missing key, unusable names, and an unknown format or codec.
  for (const JsonObject& parameters :
       {with(good, "expected_active_members", Json(0)),
        with(good, "expected_archive_bytes", Json(true)),
        with(good, "expected_archive_mtime_ns", Json(-1)),
        with(good, "reclaimable_bytes", std::nullopt), with(good, "archive", Json(".tiny")),
        with(good, "archive", Json(std::string(129, 't'))), with(good, "label", Json("")),
        with(good, "format", Json("onnx")), with(good, "codec", Json("other-v1"))}) {
    SCOPED_TRACE(base::write_json(Json(parameters)));
    const Json job = record("lmstudio_delete_model", parameters);
    // The kind of exception matters as well as its text: malformed parameters must give
    // std::invalid_argument, so a service error counts as a failure.
    try {
      worker.execute(job);
      ADD_FAILURE() << "accepted";
    } catch (const errors::VelloxError& error) {
      ADD_FAILURE() << "a service error: " << error.what();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "LM Studio model deletion parameters are malformed");
    }
    // The refusal comes before the worker advances the job, so its stage has not moved on to
    // evicting or deleting.
    EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), Json("analyzing"));
  }

  // Well-formed parameters that do not fit the family on disk, with the message the worker must
  // give.
  struct Case {
    const char* name;
    JsonObject parameters;
    const char* message;
  };
  const auto status = base::lstat_path(archive());
  // The first two cases stop at the size and time comparison, where one nanosecond is enough. The
  // next two pass it and stop at the membership check. The last names a codec whose archive path
  // does not exist, so it stops before any comparison.
  const std::vector<Case> cases = {
      {"touched after the confirmation",
       with(good, "expected_archive_mtime_ns", Json(status->modification_ns - 1)),
       "model family archive changed after deletion confirmation"},
      {"another size", with(good, "expected_archive_bytes", Json(1)),
       "model family archive changed after deletion confirmation"},
      {"member count changed", deletion("q5_0", 2),
       "model family membership changed after deletion confirmation"},
      {"not a member", deletion("q4", 3),
       "model family membership changed after deletion confirmation"},
      {"no archive for that codec", with(good, "codec", Json("zediduradi-v1")),
       "model family archive is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(record("lmstudio_delete_model", c.parameters)), c.message);
  }

  // A link at the job's quarantine name stops it before anything else is looked at.
  const Json job = record("lmstudio_delete_model", good);
  // Spelled out to match the name the worker forms from the archive's file name and the job's id;
  // with another name the link would go unnoticed.
  const fs::path quarantine =
      families / (".tiny.gguffamily.vellox." + job.at("id").as_string() + ".deleting");
  // The link leads to a regular file and is refused all the same, because the worker looks at the
  // link itself and not at its target.
  fs::create_symlink(archive(), quarantine);
  EXPECT_EQ(failure_of(job), "model deletion quarantine is unsafe");
  fs::remove(quarantine);

  EXPECT_EQ(base::testing::read_file(archive()), archive_bytes);
  EXPECT_EQ(active_labels(), (std::set<std::string>{"q8_0", "q5_0", "q5_1"}));
}

TEST_F(LMStudioDeletion, ARunStoppedInQuarantineIsFinishedByTheNextRun) {
  // Recording two members directly leaves q5_1 as the last active one without running their
  // deletions.
  lmstudio_service::record_deleted_lmstudio_member(families, archive(), "q8_0");
  lmstudio_service::record_deleted_lmstudio_member(families, archive(), "q5_0");
  const Json job = record("lmstudio_delete_model", deletion("q5_1", 1), 99);
  const std::int64_t allocated =
      static_cast<std::int64_t>(base::lstat_path(archive())->allocated_blocks * 512);
  // The fault strikes the removal, not the rename before it, so the archive is left under its
  // quarantine name.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Remove, .path_contains = ".deleting", .error = EIO});
  // The same job object is used for both runs: the quarantine name contains its id, so another job
  // would not find the file.
  EXPECT_THROW(worker.lmstudio_delete_model(job), std::system_error);
  // The second run removes the same path and would fail again if the fault were still set.
  base::clear_fs_faults();
  EXPECT_FALSE(fs::exists(archive()));

  const JobOutcome finished = worker.lmstudio_delete_model(job);
  // Here the order is compared too: the fields of result_head as built, then recovered added at
  // the end.
  EXPECT_EQ(keys_of(finished.result),
            (std::vector<std::string>{
                "format", "version", "archive", "label", "deleted", "family_removed",
                "archive_freed_bytes", "materialization_freed_bytes", "reclaimed_bytes",
                "external_sources_preserved", "opencode_cleanup", "recovered"}));
  EXPECT_EQ(finished.result.at("recovered"), Json(true));
  EXPECT_EQ(finished.result.at("family_removed"), Json(true));
  // The rename does not change the file's blocks, so the size measured in quarantine equals the
  // one taken before the first run.
  EXPECT_EQ(finished.result.at("archive_freed_bytes"), Json(allocated));
  EXPECT_EQ(finished.result.at("reclaimed_bytes"), Json(allocated));
  EXPECT_EQ(finished.result.at("materialization_freed_bytes"), Json(0));
  EXPECT_EQ(finished.progress_bytes, 99);
  EXPECT_EQ(base::list_directory(families),
            std::vector<std::string>{std::string(lmstudio_service::DELETED_MEMBERS_REGISTRY)});
}

TEST_F(LMStudioDeletion, ARunStoppedBeforeTheQuarantineLeavesTheArchiveToTheRecord) {
  lmstudio_service::record_deleted_lmstudio_member(families, archive(), "q8_0");
  lmstudio_service::record_deleted_lmstudio_member(families, archive(), "q5_0");
  const Json job = record("lmstudio_delete_model", deletion("q5_1", 1));
  // With the rename failing, the run stops after the member is recorded but while the archive
  // still has its own name.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Rename, .path_contains = ".deleting", .error = EIO});
  EXPECT_THROW(worker.lmstudio_delete_model(job), std::system_error);
  base::clear_fs_faults();
  // The member is recorded: the next run answers with that and removes nothing further.
  const JobOutcome again = worker.lmstudio_delete_model(job);
  // The archive exists, so the recovery branch is passed over and the deletion record answers
  // before any comparison is made.
  EXPECT_EQ(again.result.at("already_deleted"), Json(true));
  EXPECT_EQ(again.result.at("family_removed"), Json(false));
  EXPECT_TRUE(fs::is_regular_file(archive()));
}

// Retiring q5_0 removes the user's file, and from then on the archive may not go with its last
// member until that file is restored.
TEST_F(LMStudioDeletion, AnArchiveHoldingARetiredOriginalIsKept) {
  // Kept from before the retirement so that the restored file can be compared byte for byte.
  const std::string original = base::testing::read_file(originals / "q5_0.gguf");
  const Json retired = run(enqueue_job(
      repo, "lmstudio_retire", "retire",
      testing::retire_parameters(originals / "q5_0.gguf", "q5_0", "tiny-org/tiny-GGUF")));
  ASSERT_EQ(retired.at("status"), Json("completed")) << base::write_json(retired);
  ASSERT_FALSE(fs::exists(originals / "q5_0.gguf"));

  // Other members may go: the archive stays.
  for (const char* label : {"q8_0", "q5_1"}) {
    // The count is read anew for each deletion, 3 and then 2. Neither is the last member, so the
    // worker does not look for retirements.
    const Json job =
        run(enqueue_job(repo, "lmstudio_delete_model", std::string("delete-") + label,
                        deletion(label, static_cast<std::int64_t>(active_labels().size()))));
    ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  }
  // The last member's archive is the retired model's only copy.
  const std::string archive_bytes = base::testing::read_file(archive());
  // A count of 1 makes this the removal of the whole family, which is when open retirements are
  // looked up.
  EXPECT_EQ(failure_of(record("lmstudio_delete_model", deletion("q5_0", 1))),
            "model family archive holds the only copy of a retired model");
  EXPECT_EQ(base::testing::read_file(archive()), archive_bytes);
  // The refusal comes before the evictions and the record, so q5_0 is still active and can be
  // deleted later.
  EXPECT_EQ(active_labels(), std::set<std::string>{"q5_0"});

  // Once the original is back the archive may go.
  retirement::restore_committed_retirement(result_of(retired).at("receipt").as_string(), {models});
  EXPECT_EQ(base::testing::read_file(originals / "q5_0.gguf"), original);
  // The same label and count as in the refused request; only the settled retirement makes the
  // difference.
  const Json job =
      run(enqueue_job(repo, "lmstudio_delete_model", "delete-last", deletion("q5_0", 1)));
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  EXPECT_EQ(result_of(job).at("family_removed"), Json(true));
  EXPECT_FALSE(fs::exists(archive()));
}

}  // namespace
}  // namespace vellox::console::worker
