// The originals a failed reclaim retired and whose rollback has not finished: away from LM Studio
// with nothing under way to bring them back, until the next start finishes the rollback or the
// user asks for it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::local_models {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Follows each failed reclaim from its checkpoint to the retirement receipts and on to their
// journals. A record with a missing or mistyped field is skipped, so one bad entry does not hide
// the others.
JsonArray originals_away(const jobs::JobRepository& jobs) {
  JsonArray away;
  for (const jobs::RollbackableReclaim& reclaim : jobs.rollbackable_reclaims()) {
    if (reclaim.status != "failed") continue;
    const Json checkpoint = jobs.checkpoint(reclaim.id);
    const Json* actions = checkpoint.find("rollback_actions");
    if (actions == nullptr || !actions->is_array()) continue;
    for (const Json& action : actions->as_array()) {
      const Json* type = action.is_object() ? action.find("type") : nullptr;
      const Json* receipt = action.is_object() ? action.find("receipt") : nullptr;
      // A checkpoint can list other kinds of rollback action; only LM Studio retirements with a
      // receipt path lead to a journal read here.
      if (type == nullptr || *type != Json("lmstudio_retirement") || receipt == nullptr ||
          !receipt->is_string()) {
        continue;
      }
      const std::optional<Json> journal = retirement::read_journal_bounded(receipt->as_string());
      const Json* state = journal && journal->is_object() ? journal->find("state") : nullptr;
      const Json* source = journal && journal->is_object() ? journal->find("source") : nullptr;
      if (state == nullptr || !state->is_string() || source == nullptr || !source->is_string()) {
        continue;
      }
      const std::string_view phase = state->as_string_view();
      // A journal still in "committing" counts too, because the original may already be gone by
      // then; the path check that follows decides.
      if (phase != "committing" && phase != "committed") continue;
      // Anything found at the source path means the original is not away, so it is not reported.
      if (base::lstat_path(fs::path(source->as_string()))) continue;
      // The format comes from the checkpoint's action, not from the journal, and is null when the
      // action has none.
      const Json* format = action.find("format");
      away.push_back(
          JsonObject{{"source", *source},
                     {"format", format != nullptr ? *format : Json()},
                     {"reclaim_job_id", Json(reclaim.id)},
                     {"bring_back", Json("POST /api/v1/jobs/" + reclaim.id + "/rollback")}});
    }
  }
  return away;
}

}  // namespace vellox::console::local_models
