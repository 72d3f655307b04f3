/*
 * Runs the repository's rollback methods against stored jobs and checks the checkpoints, events
 * and refusal messages that result. Each test uses a source job, which holds the actions and their
 * progress, and a rollback job, which receives the summary. Actions have to be appended, or a
 * checkpoint set directly, before completions or progress can be reported. The tests also check
 * that refused calls leave the stored state as it was.
 */
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"

namespace vellox::console::jobs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Must match the calculation in record_rollback_action_progress, which compares this text with the
// digest of the stored action.
std::string digest(const Json& action) {
  return format::sha256_bytes(format::canonical_json(action));
}

// Members are initialized in order of declaration, and each test gets a fresh fixture, so both
// jobs exist before a test body starts and no progress carries over between tests.
class RollbackTest : public JobsTest {
 protected:
  std::string source = enqueue("local_models_reclaim", "src");
  std::string rollback = enqueue("local_models_rollback", "rb", std::nullopt, "rollback:x");
  Json action = parse(R"({"id":"ollama-compaction:1","type":"ollama_compaction","n":1})");

  // Call it only after a method has written a summary, because the lookup result is dereferenced
  // unchecked. It returns a copy since the checkpoint searched is a temporary.
  Json summary() const { return *repo.checkpoint(rollback).find("rollback_progress"); }
  void report(const Json& progress) const {
    repo.record_rollback_action_progress(source, rollback, "ollama-compaction:1", progress);
  }
  // Takes bare JSON members without the outer braces and adds the digest of the fixture's action,
  // so only the rules about the content of a report can refuse it. Empty text gives a report
  // holding just the digest.
  Json progress(std::string_view extra) const {
    Json p = parse(std::string("{") + std::string(extra) + "}");
    p["action_sha256"] = digest(action);
    return p;
  }
};

TEST_F(RollbackTest, AppendingActions) {
  std::string id512;
  // Builds 512 characters that take two bytes each in UTF-8. A limit counted in bytes would refuse
  // this id, while the one extra "x" below makes 513 and is refused.
  for (int i = 0; i < 512; ++i) id512 += "é";
  for (const char* bad : {R"({"id":"","type":"t"})", R"({"id":"a","type":""})",
                          R"({"id":1,"type":"t"})", R"({"id":"a"})", R"({"type":"t"})"}) {
    // The job does not exist either, so getting this message shows that the action is checked
    // before the job is looked up.
    EXPECT_THAT([&] { repo.append_rollback_action("nobody", parse(bad)); },
                ThrowsMessage<std::invalid_argument>(StrEq("rollback action is malformed")))
        << bad;
  }
  EXPECT_THAT(
      [&] {
        repo.append_rollback_action(source, Json(JsonObject{{"id", id512 + "x"}, {"type", "t"}}));
      },
      ThrowsMessage<std::invalid_argument>(StrEq("rollback action is malformed")));
  repo.append_rollback_action(source, Json(JsonObject{{"id", id512}, {"type", "t"}}));
  const Json after = repo.append_rollback_action(source, action);
  EXPECT_EQ(after.find("rollback_actions")->size(), 2u);
  // A recorded id is never replaced, and a repeat writes no event.
  repo.append_rollback_action(source, parse(R"({"id":"ollama-compaction:1","type":"other"})"));
  // The list keeps the order of appending: the long id is at 0 and the fixture's action at 1,
  // still with its first type.
  EXPECT_EQ(repo.checkpoint(source).find("rollback_actions")->at(1), action);
  // Three accepted appends leave two checkpoint events, because the repeated id wrote none. The
  // "status" event was there before the first append.
  EXPECT_THAT(event_types(source),
              ElementsAre("status", "rollback_checkpoint", "rollback_checkpoint"));
  EXPECT_EQ(compact_json(*repo.events(source).back().find("data")),
            R"({"action_id":"ollama-compaction:1","action_type":"ollama_compaction"})");
  EXPECT_THAT([&] { repo.append_rollback_action("nobody", action); },
              ThrowsMessage<std::invalid_argument>(StrEq("job does not exist")));
  // The first text cannot be parsed, the second parses but has no action list; both must give the
  // same refusal.
  for (const char* bad : {"{nope", R"({"x":1})"}) {
    set_checkpoint(rollback, bad);
    EXPECT_THAT([&] { repo.append_rollback_action(rollback, action); },
                ThrowsMessage<std::invalid_argument>(StrEq("job checkpoint is malformed")));
  }
}

TEST_F(RollbackTest, ActionListIsCapped) {
  // The list is stored directly, as 19999 appends would each read and rewrite the whole
  // checkpoint. One append then brings it to exactly 20000.
  JsonArray actions;
  for (int i = 0; i < 19999; ++i) {
    actions.emplace_back(JsonObject{{"id", "a" + std::to_string(i)}, {"type", "t"}});
  }
  set_checkpoint(source, compact_json(Json(JsonObject{{"rollback_actions", actions}})));
  repo.append_rollback_action(source, parse(R"({"id":"last","type":"t"})"));
  EXPECT_THAT([&] { repo.append_rollback_action(source, parse(R"({"id":"more","type":"t"})")); },
              ThrowsMessage<std::invalid_argument>(StrEq("job checkpoint is too large")));
  // "a5" is already recorded, so the call returns before the size check even though the list is
  // full.
  EXPECT_NO_THROW(repo.append_rollback_action(source, parse(R"({"id":"a5","type":"x"})")));
}

TEST_F(RollbackTest, CompletionMarksAndSummary) {
  repo.append_rollback_action(source, action);
  // A refresh needs no completed action: it creates the summary with one action in total and none
  // completed.
  repo.refresh_rollback_summary(source, rollback);
  EXPECT_EQ(
      summary(),
      parse(
          R"({"source_job_id":")" + source +
          R"(","total_actions":1,"completed_actions":0,"source_completed":false,"restored_registrations":0})"));
  EXPECT_THAT([&] { repo.mark_rollback_action_completed(source, "missing"); },
              ThrowsMessage<std::invalid_argument>(StrEq("rollback action is unavailable")));
  repo.mark_rollback_action_completed(
      source, "ollama-compaction:1", {.result = parse(R"({"ok":1})"), .rollback_job_id = rollback});
  // The repeat offers a different result, but the id is already in the completed list, so {"ok":1}
  // stays and the list does not grow.
  repo.mark_rollback_action_completed(
      source, "ollama-compaction:1", {.result = parse(R"({"ok":2})"), .rollback_job_id = rollback});
  const Json checkpoint = repo.checkpoint(source);
  EXPECT_EQ(*checkpoint.find("completed_rollback_actions"), parse(R"(["ollama-compaction:1"])"));
  EXPECT_EQ(*checkpoint.find("rollback_action_progress"),
            parse(R"({"ollama-compaction:1":{"result":{"ok":1}}})"));
  EXPECT_EQ(*summary().find("completed_actions"), Json(1));
  // A record holding only a result is bound to no digest: later reports are refused.
  EXPECT_THAT([&] { report(progress("")); },
              ThrowsMessage<std::invalid_argument>(StrEq("rollback progress identity changed")));

  const Json marked = repo.mark_rolled_back(source, rollback);
  const std::string first_at = marked.find("rolled_back_at")->as_string();
  EXPECT_TRUE(summary().find("source_completed")->as_bool());
  // The same rollback job may mark the source again. The comparison below allows equal times
  // because both calls can fall on the same clock reading.
  repo.mark_rolled_back(source, rollback);
  EXPECT_GE(detail::value_order_key(repo.checkpoint(source).find("rolled_back_at")->as_string()),
            detail::value_order_key(first_at));
  EXPECT_THAT([&] { repo.mark_rolled_back(source, "another"); },
              ThrowsMessage<std::invalid_argument>(StrEq("job was already rolled back")));
  // Two completion calls give one event, while the two accepted marks give one each. The refused
  // calls add nothing.
  EXPECT_THAT(event_types(source),
              ElementsAre("status", "rollback_checkpoint", "rollback_action_completed",
                          "rolled_back", "rolled_back"));
  // The two refusals differ by which job is missing; the source is looked up first.
  EXPECT_THAT([&] { repo.refresh_rollback_summary("nobody", rollback); },
              ThrowsMessage<std::invalid_argument>(StrEq("rollback source job is unavailable")));
  EXPECT_THAT([&] { repo.refresh_rollback_summary(source, "nobody"); },
              ThrowsMessage<std::invalid_argument>(StrEq("rollback job is unavailable")));
}

// The completion is written before the summary step looks for the rollback job, so this holds only
// while both run in one session that is undone by the exception.
TEST_F(RollbackTest, FailedSummaryStepUndoesTheCompletion) {
  repo.append_rollback_action(source, action);
  EXPECT_THAT(
      [&] {
        repo.mark_rollback_action_completed(source, "ollama-compaction:1",
                                            {.result = std::nullopt, .rollback_job_id = "nobody"});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("rollback job is unavailable")));
  // The key itself must be absent, not merely empty, because the whole checkpoint goes back to its
  // earlier text.
  EXPECT_EQ(repo.checkpoint(source).find("completed_rollback_actions"), nullptr);
  // The rollback job may be its own source: the summary joins the checkpoint being written.
  repo.mark_rollback_action_completed(source, "ollama-compaction:1",
                                      {.result = std::nullopt, .rollback_job_id = source});
  const Json own = repo.checkpoint(source);
  EXPECT_EQ(*own.find("completed_rollback_actions"), parse(R"(["ollama-compaction:1"])"));
  EXPECT_EQ(*own.find("rollback_progress")->find("completed_actions"), Json(1));
  // Without a result, completing an action does not create a progress record.
  EXPECT_EQ(own.find("rollback_action_progress"), nullptr);
}

TEST_F(RollbackTest, ProgressReportsMoveForwardOnly) {
  repo.append_rollback_action(source, action);
  EXPECT_THAT([&] { report(parse(R"({"action_sha256":"00"})")); },
              ThrowsMessage<std::invalid_argument>(StrEq("rollback action identity changed")));
  // Same id, different content: only the digest can tell this action from the stored one.
  Json other = action;
  other["n"] = 2;
  EXPECT_THAT(
      [&] {
        report(Json(JsonObject{{"action_sha256", digest(other)}}));
      },
      ThrowsMessage<std::invalid_argument>(StrEq("rollback action identity changed")));

  // One report and its expected outcome. Steps build on each other: a refused report is not
  // stored, so the next one is compared with the last accepted report.
  struct Step {
    std::string report;
    const char* refusal;  // nullptr: accepted
  };
  // A sequence of steps that starts from a source without any progress.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Some rows break two rules and so fix the order of checks: "removing_reference" after
  // "removing_artifact" is rank 1 after 3, a step back, but changing the witness or identity is
  // reported under its own message. In the registrations case, leaving out "q" compares an empty
  // object with "prepared", and -1 < 0 is refused. The last case adds "new" directly as
  // "complete", which passes because it has no earlier state.
  for (
      const Case& c : std::vector<Case>{
          {"comfyui",
           {{R"("diffusion":{"identity":1,"phase":"restoring","source_witness":"a"})", nullptr},
            {R"("diffusion":{"identity":1,"phase":"restoring","source_witness":"b"})", nullptr},
            {R"("diffusion":{"identity":1,"phase":"removing_artifact","source_witness":"b"})",
             nullptr},
            {R"("diffusion":{"identity":1,"phase":"removing_artifact","source_witness":"b"})",
             nullptr},
            {R"("diffusion":{"identity":1,"phase":"removing_reference","source_witness":"b"})",
             "ComfyUI rollback progress regressed"},
            {R"("diffusion":{"identity":1,"phase":"removing_objects","source_witness":"c"})",
             "ComfyUI rollback restored source identity changed"},
            {R"("diffusion":{"identity":2,"phase":"complete","source_witness":"b"})",
             "ComfyUI rollback progress identity changed"},
            {R"("diffusion":{"identity":1,"phase":"later","source_witness":"b"})",
             "ComfyUI rollback progress regressed"},
            {R"("other":1)", "ComfyUI rollback progress identity changed"},
            {R"("diffusion":{"identity":1,"phase":"complete","source_witness":"b"})", nullptr},
            {R"("diffusion":{"identity":1,"phase":"complete","source_witness":"b","x":1})",
             "completed ComfyUI rollback progress changed"}}},
          {"registrations",
           {{R"("registrations":{"r":{"identity":"i","phase":"creating"},"q":{"phase":"prepared"}})",
             nullptr},
            {R"("registrations":{"r":{"identity":"i","phase":"prepared"},"q":{"phase":"prepared"}})",
             "rollback registration progress regressed"},
            {R"("registrations":{"r":{"identity":"j","phase":"verified"},"q":{"phase":"prepared"}})",
             "rollback registration progress identity changed"},
            {R"("registrations":{"r":{"identity":"i","phase":"verified","runtime_digest":"d","result":{"a":1,"registration_removed":false}},"q":{"phase":"prepared"}})",
             nullptr},
            {R"("registrations":{"r":{"identity":"i","phase":"complete","runtime_digest":"d","result":{"a":1,"registration_removed":true,"b":2}},"q":{"phase":"prepared"}})",
             nullptr},
            {R"("registrations":{"r":{"identity":"i","phase":"complete","runtime_digest":"e","result":{"a":1,"registration_removed":true,"b":2}},"q":{"phase":"prepared"}})",
             "completed rollback registration changed"},
            {R"("registrations":{"r":{"identity":"i","phase":"complete","runtime_digest":"d","result":{"a":1,"registration_removed":true,"b":2}}})",
             "rollback registration progress regressed"}}},
          {"verified registration",
           {{R"("registrations":{"r":{"phase":"verified","runtime_digest":"d","result":{"a":1}}})",
             nullptr},
            {R"("registrations":{"r":{"phase":"complete","runtime_digest":"x","result":{"a":1}}})",
             "verified rollback registration changed"},
            {R"("registrations":{"r":{"phase":"complete","runtime_digest":"d","result":{}}})",
             "verified rollback registration changed"},
            {R"("registrations":{"r":{"phase":"unknown"}})",
             "rollback registration progress regressed"},
            {R"("registrations":{"r":{"phase":"verified","runtime_digest":"d","result":{"a":1}},"new":{"phase":"complete"}})",
             nullptr}}},
      }) {
    SCOPED_TRACE(c.name);
    // Resets the checkpoint, dropping the progress of the previous case. The final summary
    // therefore counts just the last case: "r" verified and "new" complete, which makes 2.
    set_checkpoint(source, R"({"rollback_actions":[)" + compact_json(action) + "]}");
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.report);
      // The raw stored text is kept, so the check after a refusal notices even a rewrite that only
      // changes the formatting.
      const std::string before = job_row(source).text("checkpoint_json");
      const Json p = progress(step.report);
      if (step.refusal == nullptr) {
        EXPECT_NO_THROW(report(p));
        // The stored record equals the report as a whole, which shows that reports replace the
        // earlier record and are not merged into it.
        EXPECT_EQ(
            *repo.checkpoint(source).find("rollback_action_progress")->find("ollama-compaction:1"),
            p);
      } else {
        EXPECT_THAT([&] { report(p); }, ThrowsMessage<std::invalid_argument>(StrEq(step.refusal)));
        EXPECT_EQ(job_row(source).text("checkpoint_json"), before);
      }
    }
  }
  // Summary counts verified and complete registrations over every action.
  EXPECT_EQ(*summary().find("restored_registrations"), Json(2));
  EXPECT_TRUE(repo.events(rollback).size() == 1u);  // progress and summaries write no event
}

}  // namespace
}  // namespace vellox::console::jobs::testing
