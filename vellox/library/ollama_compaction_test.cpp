/*
 * Runs compaction, recovery and rollback against a fake Ollama server and checks what they leave
 * in the journal, the tags and the blobs. Each test protects and registers the stage's models
 * first, then drives an OllamaCompactor on the stage's repository; ids[0] belongs to tiny:q8,
 * ids[1] to tiny:q5_0 and ids[2] to tiny:q5_1. Order is proven from the server's request log, and
 * outcomes from journals read back through the repository. The table of stops interrupts a
 * compaction at four points and then lets a second compactor recover, so both the state left
 * behind and its settlement are checked.
 */
#include "vellox/library/ollama_compaction.hpp"

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/testing/ollama_fixture.hpp"

namespace vellox::ollama_compaction {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Gives "no error" when nothing was thrown, so a comparison with an expected message fails instead
// of passing silently. An exception not derived from std::exception goes through to the test
// runner.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Derives from std::exception directly, so a handler for VelloxError or OllamaError lets it pass
// and message_of still sees the text "stopped".
struct Stopped : std::exception {
  const char* what() const noexcept override { return "stopped"; }
};

class Compaction : public ::testing::Test {
 protected:
  // Must stay declared before ids: members are initialised in declaration order, and the
  // initialiser of ids already uses the stage.
  testing::OllamaStage stage;
  std::vector<std::string> ids = stage.protect_and_register();

  std::string journal_state(const std::string& registration_id) const {
    for (const JsonObject& journal : stage.repository().compactions()) {
      if (*journal.find("registration_id") == Json(registration_id)) {
        return journal.find("state")->as_string();
      }
    }
    // A registration that was never compacted has no journal; the guard test relies on this word
    // for the moment before the work starts.
    return "none";
  }
  JsonObject journal(const std::string& registration_id) const {
    for (const JsonObject& journal : stage.repository().compactions()) {
      if (*journal.find("registration_id") == Json(registration_id)) return journal;
    }
    return {};
  }
  // A cancellation that lets `allowed` calls pass.
  static ollama_hydration::Cancel stop_after(std::shared_ptr<int> allowed) {
    return [allowed] {
      if ((*allowed)-- <= 0) throw Stopped();
    };
  }
};

TEST_F(Compaction, TagsGoOnlyAfterTheProofAndComeBackWithTheirBlobsOnRollback) {
  OllamaCompactor compactor(stage.repository());
  const JsonObject result = compactor.compact(ids);
  EXPECT_EQ(result.find("format")->as_string(), "vellox-ollama-compaction-result");
  std::int64_t freed = 0;
  for (const std::string& name : stage.names) {
    EXPECT_FALSE(stage.server.tag_digest(name).has_value()) << name;
    const fs::path blob = stage.server.blob_path("sha256:" + stage.weights.at(name));
    EXPECT_FALSE(fs::exists(blob)) << name;  // freed once the temporary hydration went
  }
  for (const Json& item : result.find("compacted")->as_array()) {
    EXPECT_EQ(item.at("virtual_registration"), Json(true));
    EXPECT_GT(item.at("physical_bytes_released").to_int64().value(), 0);
    // Summed apart from the result's own total, so the comparison below catches an item that is
    // missing from the total or counted twice.
    freed += item.at("physical_bytes_released").to_int64().value();
  }
  EXPECT_EQ(result.find("physical_bytes_released")->to_int64(), freed);
  EXPECT_EQ(result.find("physical_release_measured")->as_bool(), true);
  for (const std::string& id : ids) EXPECT_EQ(journal_state(id), "committed");
  // No cache model of the proofs is left.
  for (const std::string& name : stage.server.model_names()) {
    EXPECT_FALSE(name.starts_with("vellox-cache/")) << name;
  }
  // Each delete came after a passed inference of the archived member.
  bool proven = false;
  // The log is walked in order, so proven is true at the DELETE only if a generate request
  // carrying the challenge marker was logged before it.
  for (const auto& request : stage.server.log()) {
    if (request.path == "/api/generate" && request.body.find("VELLOX_OK_") != std::string::npos) {
      proven = true;
    }
    if (request.method == "DELETE" && request.body.find("\"tiny:q8\"") != std::string::npos) {
      EXPECT_TRUE(proven);
    }
  }
  // A committed compaction is reported from its journal while the tag is pulled again.
  ollama_hydration::OllamaHydrationManager manager(stage.repository());
  // Hydrates the member again from the archive, which brings its blob back although the original
  // tag stays deleted. The rollback below therefore starts with one live hydration and has to
  // clear it too.
  EXPECT_EQ(manager.verify_inference(ids[1]).find("verified")->as_bool(), true);
  EXPECT_TRUE(fs::exists(stage.server.blob_path("sha256:" + stage.weights.at("tiny:q5_0"))));

  std::map<std::string, JsonObject> checkpoints;
  std::vector<std::string> phases;
  const JsonObject rolled = compactor.rollback(
      ids, {.remove_registrations = false,
            .checkpoints = {},
            .record_checkpoint = [&](const std::string& id, const JsonObject& checkpoint) {
              // Each phase overwrites the one before, so after the run the map holds the last
              // checkpoint of every id, which is what the repeated rollback is given.
              checkpoints[id] = checkpoint;
              if (id == ids[0]) phases.push_back(checkpoint.find("phase")->as_string());
            }});
  // One registration passes through four checkpoints in this order; a caller that stored any of
  // them knows how far the rollback had come.
  EXPECT_EQ(phases, (std::vector<std::string>{"prepared", "creating", "verified", "complete"}));
  const JsonArray& restored = rolled.find("restored")->as_array();
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].at("registration_id"), Json(ids[2]));  // last first
  for (const std::string& name : stage.names) EXPECT_TRUE(stage.serves(name)) << name;
  for (const std::string& id : ids) {
    EXPECT_EQ(journal_state(id), "rolled-back");
    // Also covers the hydration that verify_inference made for ids[1] above: once the original tag
    // is back, no cache record may remain.
    EXPECT_FALSE(stage.repository().hydration_for_registration(id).has_value());
  }
  // Repeating it with the stored checkpoints only checks and reports.
  const std::size_t creates = stage.server.log().size();
  const JsonObject again =
      compactor.rollback(ids, {.remove_registrations = false, .checkpoints = checkpoints});
  // The repeated run must report exactly what the first one did, although this time it did not
  // rebuild anything.
  EXPECT_EQ(again.find("restored")->as_array(), restored);
  // Starts at the log size taken before the repeat, so the creates of the first rollback are not
  // counted.
  for (std::size_t i = creates; i < stage.server.log().size(); ++i) {
    EXPECT_NE(stage.server.log()[i].path, "/api/create");
  }
}

TEST_F(Compaction, TheGuardCoversTheDeleteAndItsRecord) {
  std::vector<std::string> seen;
  OllamaCompactor compactor(stage.repository(),
                            {.cancel = {},
                             .retirement_guard =
                                 [&] {
                                   // The held value is a dummy. What matters is on_exit, which
                                   // notes, at the moment the guard closes, whether a DELETE was
                                   // logged and which state the journal of ids[0] has.
                                   return retirement::GuardScope{
                                       .held = std::make_shared<int>(0),
                                       .on_exit = [&](std::exception_ptr) {
                                         bool deleted = false;
                                         for (const auto& request : stage.server.log()) {
                                           deleted = deleted || request.method == "DELETE";
                                         }
                                         seen.push_back(std::string(deleted ? "deleted" : "kept") +
                                                        " " + journal_state(ids[0]));
                                       }};
                                 },
                             .client_factory = {}});
  compactor.compact({ids[0]});
  // The empty entry before the work, then the one held from the request to its record.
  EXPECT_EQ(seen, (std::vector<std::string>{"kept none", "deleted original-deleted"}));
  // A guard that refuses (consent switched off) deletes nothing.
  OllamaCompactor refused(stage.repository(), {.cancel = {},
                                               .retirement_guard =
                                                   [count = std::make_shared<int>(0)] {
                                                     // The first entry passes because count is 0, and the
                                                     // second throws because it is 1. The refusal thus
                                                     // hits the guard around the delete, not the empty
                                                     // one before the work.
                                                     if ((*count)++ > 0) throw Stopped();
                                                     return retirement::GuardScope{};
                                                   },
                                               .client_factory = {}});
  EXPECT_EQ(message_of([&] { refused.compact({ids[1]}); }), "stopped");
  EXPECT_TRUE(stage.serves("tiny:q5_0"));
  // The journal had already advanced to the last state before the delete when the guard refused,
  // and the tag is still served.
  EXPECT_EQ(journal_state(ids[1]), "ready-to-compact");
}

// Whether the fake has been asked for `method` with a body holding `text`.
bool asked(const testing::OllamaStage& stage, const std::string& method, const std::string& text) {
  // Scans the whole log so far, so once a request matched the answer stays true. The cancel
  // callbacks below use that to stop at the first check after the request.
  for (const auto& request : stage.server.log()) {
    if (request.method == method && request.body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CompactionStops, EachStopLeavesTheJournalWhereRecoveryTakesOver) {
  using Arrange = std::function<void(testing::OllamaStage&)>;
  using MakeCancel = std::function<ollama_hydration::Cancel(const testing::OllamaStage&)>;
  // One interruption: arrange prepares the fake server, cancel builds the stop (empty: none), and
  // the remaining fields are the message thrown, the journal state left behind and whether the
  // original tag survived.
  struct Case {
    const char* name;
    Arrange arrange;
    MakeCancel cancel;
    const char* message;
    const char* state;
    // Also selects the expected end of recovery: with the tag kept the journal must become
    // rolled-back, with the tag gone it must become committed.
    bool tag_kept;
  };
  // Builds an arrange step that answers matching requests with the raw reply. For the others it
  // returns nullopt, which leaves them to the fake's normal handling.
  const auto override_with = [](std::function<bool(const vellox::testing::LoggedRequest&)> when,
                                std::string raw) {
    return [when, raw](testing::OllamaStage& stage) {
      stage.server.set_override(
          [when, raw](const vellox::testing::LoggedRequest& request) -> std::optional<std::string> {
            if (when(request)) return raw;
            return std::nullopt;
          });
    };
  };
  // Names the original tag in the body, so deletes of temporary cache models are still carried
  // out.
  const auto original_delete = [](const vellox::testing::LoggedRequest& request) {
    return request.method == "DELETE" && request.body.find("\"tiny:q8\"") != std::string::npos;
  };
  const std::vector<Case> cases = {
      {"stopped once the inference answered", [](testing::OllamaStage&) {},
       [](const testing::OllamaStage& stage) -> ollama_hydration::Cancel {
         // Holds the stage by reference, so the stage has to outlive the compactor; in the loop
         // below it is declared first and therefore destroyed last.
         return [&stage] {
           if (asked(stage, "POST", "VELLOX_OK_")) throw Stopped();
         };
       },
       "stopped", "archive-verified", true},
      {"original stays loaded",
       [&](testing::OllamaStage& stage) {
         // The tag is listed as running, and the unload request (keep_alive 0) is answered without
         // changing that list, so the wait for the model to leave memory cannot succeed.
         stage.server.set_running(JsonArray{Json(JsonObject{{"name", "tiny:q8"}})});
         override_with(
             [](const vellox::testing::LoggedRequest& request) {
               return request.path == "/api/generate" &&
                      request.body.find("\"keep_alive\":0") != std::string::npos;
             },
             vellox::testing::FakeOllamaServer::reply(200, "{\"done\":true}"))(stage);
       },
       {},
       "Ollama original tag remained loaded before compaction",
       "recovery-required",
       true},
      {"delete refused",
       override_with(original_delete,
                     vellox::testing::FakeOllamaServer::reply(500, "{\"error\":\"busy\"}")),
       {},
       "Ollama API returned HTTP 500: busy",
       "rollback-requested",
       true},
      {"stopped after the delete", [](testing::OllamaStage&) {},
       [](const testing::OllamaStage& stage) -> ollama_hydration::Cancel {
         // Here the DELETE went through and the stop came at the next check, so the tag is gone
         // while the journal is not committed yet. This is the one case that recovery must finish
         // forwards.
         return [&stage] {
           if (asked(stage, "DELETE", "\"tiny:q8\"")) throw Stopped();
         };
       },
       "stopped", "recovery-required", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stage for each case keeps the request log empty at the start; an old DELETE or
    // challenge would trigger the stops at once.
    testing::OllamaStage stage;
    const std::vector<std::string> ids = stage.protect_and_register();
    c.arrange(stage);
    OllamaCompactor compactor(stage.repository(),
                              {.cancel = c.cancel ? c.cancel(stage) : ollama_hydration::Cancel{},
                               .retirement_guard = {},
                               .client_factory = {}});
    EXPECT_EQ(message_of([&] { compactor.compact({ids[0]}); }), c.message);
    const std::vector<JsonObject> journals = stage.repository().compactions();
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(journals[0].find("state")->as_string(), c.state);
    EXPECT_EQ(stage.serves("tiny:q8"), c.tag_kept);
    // Without clearing the overrides and the running list, recovery would meet the same refused
    // delete or loaded model as the compaction did.
    stage.server.set_override({});
    stage.server.set_running({});
    // Recovery settles it: back where the tag still is, committed once the archive answers.
    OllamaCompactor recovery(stage.repository());
    const JsonObject settled = recovery.recover();
    const JsonObject after = stage.repository().compactions().front();
    EXPECT_EQ(after.find("state")->as_string(), c.tag_kept ? "rolled-back" : "committed");
    // Where the tag is gone, the archive is what the model is rebuilt from, so it has to exist
    // after recovery.
    EXPECT_TRUE(c.tag_kept || fs::exists(stage.archive));
  }
}

TEST(CompactionRecovery, MissingMetadataAndForeignTagsWaitForAPerson) {
  testing::OllamaStage stage;
  const std::vector<std::string> ids = stage.protect_and_register();
  const auto repo = stage.repository();
  const std::string endpoint = repo.registration(ids[0])->find("endpoint_id")->as_string();
  // A journal whose registration is gone, and one whose tag was pulled again at another digest.
  repo.begin_compaction(endpoint, ids[2], "tiny:q5_1", JsonObject{{"original_digest", "x"}});
  // Removed after its journal was opened, which leaves a journal that points to a registration
  // nobody can look up.
  repo.delete_registration(ids[2]);
  // The recorded digest "other" cannot equal that of the tag the server lists, so recovery must
  // not treat the tag as the original.
  repo.begin_compaction(endpoint, ids[1], "tiny:q5_0", JsonObject{{"original_digest", "other"}});
  OllamaCompactor compactor(repo);
  const JsonObject result = compactor.recover();
  // The orphaned journal is reported with a reason, while the mismatched one appears under
  // recovered with the state recovery-required.
  EXPECT_EQ(result.find("unchanged")->as_array().size(), 1u);
  EXPECT_EQ(result.find("unchanged")->as_array()[0].at("reason"), Json("metadata_unavailable"));
  ASSERT_EQ(result.find("recovered")->as_array().size(), 1u);
  EXPECT_EQ(result.find("recovered")->as_array()[0].at("state"), Json("recovery-required"));
  EXPECT_EQ(compactor.recover().find("recovered")->as_array().size(), 1u);  // visited again
}

TEST(CompactionRollback, RemovesTheRegistrationsItWasAskedToAndRefusesChangedCheckpoints) {
  testing::OllamaStage stage;
  const std::vector<std::string> ids = stage.protect_and_register();
  OllamaCompactor compactor(stage.repository());
  // Only this tag is really deleted, so its rollback has to rebuild the model; ids[0] keeps its
  // tag for the reuse check further down.
  compactor.compact({ids[2]});
  std::map<std::string, JsonObject> checkpoints;
  const JsonObject result = compactor.rollback(
      {ids[2]}, {.remove_registrations = true,
                 .checkpoints = {},
                 .record_checkpoint = [&](const std::string& id, const JsonObject& checkpoint) {
                   checkpoints[id] = checkpoint;
                 }});
  EXPECT_EQ(result.find("restored")->as_array()[0].at("registration_removed"), Json(true));
  // False because the tag had been deleted and was created anew from the archive.
  EXPECT_EQ(result.find("restored")->as_array()[0].at("reused"), Json(false));
  EXPECT_FALSE(stage.repository().registration(ids[2]).has_value());
  EXPECT_TRUE(stage.serves("tiny:q5_1"));
  // The complete checkpoint answers again without the registration; replayed without removal it
  // is refused.
  EXPECT_EQ(compactor.rollback({ids[2]}, {.remove_registrations = true, .checkpoints = checkpoints})
                .find("restored")
                ->as_array()[0]
                .at("registration_removed"),
            Json(true));
  // The stored checkpoint was completed with removal, and this request asks for none. The mismatch
  // is refused rather than reported as a success.
  EXPECT_EQ(message_of([&] {
              compactor.rollback({ids[2]},
                                 {.remove_registrations = false, .checkpoints = checkpoints});
            }),
            "Ollama rollback checkpoint is malformed");
  // An original that was never deleted is reused as it is.
  const JsonObject reused = compactor.rollback({ids[0]}, {.remove_registrations = false});
  EXPECT_EQ(reused.find("restored")->as_array()[0].at("reused"), Json(true));
  // The same id twice is rejected as a selection, so one registration cannot be rolled back twice
  // in a single call.
  EXPECT_EQ(message_of([&] {
              compactor.rollback({ids[0], ids[0]}, {});
            }),
            "Ollama rollback selection is invalid");
}

}  // namespace
}  // namespace vellox::ollama_compaction
