// Rollback actions of reclaim jobs, the progress of their undo, and the summary on the rollback
// job.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/json_file.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/jobs/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::jobs {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using detail::Begin;
using detail::Conn;
using detail::in_session;
using detail::parse_stored;
using detail::Row;
using detail::write_event;

namespace {

// The cap is tested before an append, so a list of 19999 still takes one more and a list of 20000
// takes none.
constexpr std::size_t MAX_ROLLBACK_ACTIONS = 20000;
// Counted in code points, not bytes: 512 two-byte characters, 1024 bytes in all, still fit.
constexpr std::size_t MAX_ACTION_ID_CHARS = 512;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a character counts once,
// at its lead byte. For C3 A9, C3 & C0 gives C0 and counts, while A9 & C0 gives 80 and does not:
// one code point.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Being a throw, a refusal inside an in_session callback skips the remaining steps, and the writes
// already made in that session are undone.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// The checkpoint of a job row; std::nullopt when there is no row.
std::optional<Json> read_checkpoint(Conn& conn, const std::string& job_id) {
  std::optional<Row> row = conn.first("SELECT checkpoint_json FROM job WHERE id = ?", {job_id});
  if (!row) return std::nullopt;
  // A JsonParseError passes through to the caller. append_rollback_action reads the row itself so
  // that it can turn that error into its own refusal.
  return parse_stored(row->text("checkpoint_json"));
}

// Replaces the whole document, so pass a checkpoint read in the same session, or members stored in
// between are lost. An UPDATE that matches no row changes nothing and raises no error, so callers
// first check that the job exists.
void write_checkpoint(Conn& conn, const std::string& job_id, const Json& checkpoint) {
  conn.exec("UPDATE job SET checkpoint_json = ? WHERE id = ?", {compact_json(checkpoint), job_id});
}

// Gives nullptr both for a missing list and for one that is not an array. The result points into
// the checkpoint and must not outlive it.
const JsonArray* action_list(const Json& checkpoint) {
  const Json* actions = checkpoint.find("rollback_actions");
  return actions != nullptr && actions->is_array() ? &actions->as_array() : nullptr;
}

const Json* find_action(const Json& checkpoint, const std::string& action_id) {
  const JsonArray* actions = action_list(checkpoint);
  if (actions == nullptr) return nullptr;
  for (const Json& action : *actions) {
    const Json* id = action.find("id");
    if (id != nullptr && id->is_string() && id->as_string() == action_id) return &action;
  }
  return nullptr;
}

// Recounts everything from the source checkpoint instead of adjusting earlier numbers, so it can
// be repeated freely. Callers run it in the session that changes the source, so both jobs are
// stored together or not at all.
void record_summary(Conn& conn, const std::string& source_job_id,
                    const std::string& rollback_job_id, const Json& source_checkpoint) {
  const JsonArray* actions = action_list(source_checkpoint);
  if (actions == nullptr) refuse("job checkpoint is malformed");
  // A set of serialized ids: duplicates count once, and the number 1 stays distinct from the
  // string "1".
  std::set<std::string> completed;
  if (const Json* done = source_checkpoint.find("completed_rollback_actions");
      done != nullptr && done->is_array()) {
    for (const Json& id : done->as_array()) completed.insert(base::write_json(id));
  }
  // Adds up registrations over all progress records. Phases prepared, verified and complete give
  // 2. Entries of an unexpected shape are skipped, not refused.
  std::int64_t restored = 0;
  if (const Json* progress = source_checkpoint.find("rollback_action_progress");
      progress != nullptr && progress->is_object()) {
    for (const base::JsonMember& record : progress->as_object()) {
      const Json* registrations = record.value.find("registrations");
      if (registrations == nullptr || !registrations->is_object()) continue;
      for (const base::JsonMember& registration : registrations->as_object()) {
        const Json* phase = registration.value.find("phase");
        if (phase != nullptr && phase->is_string() &&
            (phase->as_string() == "verified" || phase->as_string() == "complete")) {
          ++restored;
        }
      }
    }
  }
  const Json* by = source_checkpoint.find("rolled_back_by");
  const Json summary(JsonObject{{"source_job_id", source_job_id},
                                {"total_actions", static_cast<std::int64_t>(actions->size())},
                                {"completed_actions", static_cast<std::int64_t>(completed.size())},
                                {"source_completed", by != nullptr && base::json_truthy(*by)},
                                {"restored_registrations", restored}});

  std::optional<Row> rollback =
      conn.first("SELECT checkpoint_json FROM job WHERE id = ?", {rollback_job_id});
  if (!rollback) refuse("rollback job is unavailable");
  // When a job is its own rollback job, the summary must join the checkpoint already in hand,
  // which holds the caller's changes. The row lookup above still runs, to prove that the job
  // exists.
  Json target = rollback_job_id == source_job_id ? source_checkpoint
                                                 : parse_stored(rollback->text("checkpoint_json"));
  if (!target.is_object()) refuse("job checkpoint is malformed");
  target["rollback_progress"] = summary;
  write_checkpoint(conn, rollback_job_id, target);
}

// --- Progress rules -----------------------------------------------------------------------------

const std::vector<std::string> COMFYUI_PHASES = {
    "restoring",         "removing_reference", "removing_registration",
    "removing_artifact", "removing_objects",   "complete"};

// The rank is the position in COMFYUI_PHASES: "restoring" is 0, "removing_artifact" 3, "complete"
// 5. Reordering that list changes which moves are accepted. Unknown or non-string phases give -1.
std::ptrdiff_t comfyui_rank(const Json& phase) {
  if (!phase.is_string()) return -1;
  auto it = std::find(COMFYUI_PHASES.begin(), COMFYUI_PHASES.end(), phase.as_string());
  return it == COMFYUI_PHASES.end() ? -1 : it - COMFYUI_PHASES.begin();
}

int registration_rank(const Json& phase) {
  if (!phase.is_string()) return -1;
  const std::string& p = phase.as_string();
  if (p == "prepared") return 0;
  if (p == "creating") return 1;
  if (p == "verified") return 2;
  if (p == "complete") return 3;
  return -1;
}

// Compares a new diffusion report with the stored one. The order of the checks decides which
// message is given when a report breaks several rules at once.
void check_comfyui(const Json& before, const Json& after) {
  if (!after.is_object()) refuse("ComfyUI rollback progress regressed");
  if (member_or_null(after, "identity") != member_or_null(before, "identity")) {
    refuse("ComfyUI rollback progress identity changed");
  }
  const Json& before_phase = member_or_null(before, "phase");
  const bool restoring = before_phase.is_string() && before_phase.as_string() == "restoring";
  // The stored phase decides, not the new one, so the report that leaves "restoring" may still
  // bring a new witness. From then on it is fixed.
  if (!restoring &&
      member_or_null(after, "source_witness") != member_or_null(before, "source_witness")) {
    refuse("ComfyUI rollback restored source identity changed");
  }
  const std::ptrdiff_t after_rank = comfyui_rank(member_or_null(after, "phase"));
  // Phases may be repeated or skipped (0 to 3 passes) but not reversed. The test for a negative
  // rank matters when the stored phase is unknown too, since -1 < -1 would let the report through.
  if (after_rank < 0 || after_rank < comfyui_rank(before_phase)) {
    refuse("ComfyUI rollback progress regressed");
  }
  // An equal rank passes the test above, so a finished record needs this one to freeze all its
  // members.
  if (before_phase.is_string() && before_phase.as_string() == "complete" && after != before) {
    refuse("completed ComfyUI rollback progress changed");
  }
}

void check_registration(const Json& state, const Json& updated) {
  if (!updated.is_object()) refuse("rollback registration progress identity changed");
  // A key absent on both sides compares equal as null; adding, dropping or changing one of these
  // is refused.
  for (const char* key : {"identity", "endpoint", "remove_registration"}) {
    if (member_or_null(updated, key) != member_or_null(state, key)) {
      refuse("rollback registration progress identity changed");
    }
  }
  const Json& phase = member_or_null(state, "phase");
  // Runs before the rank test, so a step back from "complete" is reported as a change to a
  // finished registration.
  if (phase.is_string() && phase.as_string() == "complete" && updated != state) {
    refuse("completed rollback registration changed");
  }
  if (registration_rank(member_or_null(updated, "phase")) < registration_rank(phase)) {
    refuse("rollback registration progress regressed");
  }
  // Once verified, the digest and the stored result members are fixed, but new result members may
  // be added. Going from {"a":1,"registration_removed":false} to
  // {"a":1,"registration_removed":true,"b":2} passes; losing "a" does not.
  if (phase.is_string() && phase.as_string() == "verified") {
    if (member_or_null(updated, "runtime_digest") != member_or_null(state, "runtime_digest")) {
      refuse("verified rollback registration changed");
    }
    const Json& state_result = member_or_null(state, "result");
    const Json& updated_result = member_or_null(updated, "result");
    if (state_result.is_object()) {
      for (const base::JsonMember& member : state_result.as_object()) {
        // This flag may still change between verification and completion, so it is left out of the
        // comparison.
        if (member.key == "registration_removed") continue;
        const Json* other = updated_result.find(member.key);
        if (other == nullptr || *other != member.value) {
          refuse("verified rollback registration changed");
        }
      }
    }
  }
}

}  // namespace

// Appends are idempotent by id: the first action recorded under an id stays, and a repeat writes
// neither checkpoint nor event. The shape is checked before the database is opened, so a malformed
// action is refused as such even for an unknown job.
Json JobRepository::append_rollback_action(const std::string& job_id, const Json& action) const {
  const Json* id = action.find("id");
  const Json* type = action.find("type");
  if (id == nullptr || !id->is_string() || id->as_string().empty() ||
      code_points(id->as_string()) > MAX_ACTION_ID_CHARS || type == nullptr || !type->is_string() ||
      type->as_string().empty()) {
    refuse("rollback action is malformed");
  }
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row = conn.first("SELECT checkpoint_json FROM job WHERE id = ?", {job_id});
    if (!row) refuse("job does not exist");
    Json checkpoint;
    try {
      checkpoint = parse_stored(row->text("checkpoint_json"));
    } catch (const base::JsonParseError&) {
      refuse("job checkpoint is malformed");
    }
    Json* actions = checkpoint.find("rollback_actions");
    if (actions == nullptr || !actions->is_array()) refuse("job checkpoint is malformed");
    // Comes before the size check so that a repeat still succeeds when the list is full.
    if (find_action(checkpoint, id->as_string()) != nullptr) return;
    if (actions->size() >= MAX_ROLLBACK_ACTIONS) refuse("job checkpoint is too large");
    actions->as_array().push_back(action);
    write_checkpoint(conn, job_id, checkpoint);
    write_event(conn, job_id, "rollback_checkpoint",
                Json(JsonObject{{"action_id", *id}, {"action_type", *type}}));
  });
  // Outside the callback this name is the repository method, not the local variable, so the result
  // is read afresh after the session.
  return checkpoint(job_id);
}

// May be repeated with the same rollback job, which renews the time and writes another event. A
// different rollback job is refused.
Json JobRepository::mark_rolled_back(const std::string& job_id,
                                     const std::string& rollback_job_id) const {
  Json checkpoint;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Json> stored = read_checkpoint(conn, job_id);
    if (!stored) refuse("job does not exist");
    checkpoint = std::move(*stored);
    if (!checkpoint.is_object() || action_list(checkpoint) == nullptr) {
      refuse("job checkpoint is malformed");
    }
    const Json* by = checkpoint.find("rolled_back_by");
    if (by != nullptr && !by->is_null() &&
        !(by->is_string() && by->as_string() == rollback_job_id)) {
      refuse("job was already rolled back");
    }
    checkpoint["rolled_back_by"] = rollback_job_id;
    checkpoint["rolled_back_at"] = utc_now_text();
    write_checkpoint(conn, job_id, checkpoint);
    write_event(conn, job_id, "rolled_back",
                Json(JsonObject{{"rollback_job_id", rollback_job_id}}));
    record_summary(conn, job_id, rollback_job_id, checkpoint);
  });
  return checkpoint;
}

// The first completion wins: a repeat keeps the stored result and writes no event, but still
// refreshes the summary when a rollback job is given.
Json JobRepository::mark_rollback_action_completed(const std::string& job_id,
                                                   const std::string& action_id,
                                                   const RollbackCompletion& completion) const {
  Json checkpoint;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Json> stored = read_checkpoint(conn, job_id);
    if (!stored) refuse("job does not exist");
    checkpoint = std::move(*stored);
    if (find_action(checkpoint, action_id) == nullptr) refuse("rollback action is unavailable");
    Json& done = checkpoint["completed_rollback_actions"];
    // operator[] yields null for a key that was not there, so null means that no action is
    // completed yet.
    if (done.is_null()) done = Json::array();
    if (!done.is_array()) refuse("job checkpoint is malformed");
    const bool already =
        std::any_of(done.as_array().begin(), done.as_array().end(),
                    [&](const Json& id) { return id.is_string() && id.as_string() == action_id; });
    if (!already) {
      done.as_array().emplace_back(action_id);
      if (completion.result) {
        Json& progress = checkpoint["rollback_action_progress"];
        if (progress.is_null()) progress = Json::object();
        if (!progress.is_object()) refuse("job checkpoint is malformed");
        Json& record = progress[action_id];
        if (record.is_null()) record = Json::object();
        if (!record.is_object()) refuse("job checkpoint is malformed");
        // Sets only this member, so progress reported earlier for the action is kept.
        record["result"] = *completion.result;
      }
      write_checkpoint(conn, job_id, checkpoint);
      write_event(conn, job_id, "rollback_action_completed",
                  Json(JsonObject{{"action_id", action_id}}));
    }
    if (completion.rollback_job_id) {
      record_summary(conn, job_id, *completion.rollback_job_id, checkpoint);
    }
  });
  return checkpoint;
}

void JobRepository::refresh_rollback_summary(const std::string& source_job_id,
                                             const std::string& rollback_job_id) const {
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Json> source = read_checkpoint(conn, source_job_id);
    if (!source) refuse("rollback source job is unavailable");
    record_summary(conn, source_job_id, rollback_job_id, *source);
  });
}

// Stores a progress report after checking it against the action and the previous report. The first
// report for an action has nothing to compare with, so only its digest is checked.
void JobRepository::record_rollback_action_progress(const std::string& source_job_id,
                                                    const std::string& rollback_job_id,
                                                    const std::string& action_id,
                                                    const Json& progress) const {
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Json> stored = read_checkpoint(conn, source_job_id);
    if (!stored) refuse("rollback source job is unavailable");
    Json checkpoint = std::move(*stored);
    if (action_list(checkpoint) == nullptr) refuse("job checkpoint is malformed");
    const Json* action = find_action(checkpoint, action_id);
    if (!progress.is_object()) refuse("rollback action identity changed");
    // The digest ties the report to the exact content of the stored action, so a report made for a
    // different action under the same id is refused.
    const Json& digest = member_or_null(progress, "action_sha256");
    if (action == nullptr || !digest.is_string() ||
        digest.as_string() != format::sha256_bytes(format::canonical_json(*action))) {
      refuse("rollback action identity changed");
    }
    Json& records = checkpoint["rollback_action_progress"];
    if (records.is_null()) records = Json::object();
    if (!records.is_object()) refuse("job checkpoint is malformed");
    if (const Json* earlier = records.find(action_id); earlier != nullptr) {
      // A record made by a completion alone has no digest, so it reads as null here and differs
      // from the string just checked.
      if (member_or_null(*earlier, "action_sha256") != digest) {
        refuse("rollback progress identity changed");
      }
      if (const Json& before = member_or_null(*earlier, "diffusion"); before.is_object()) {
        const Json* after = progress.find("diffusion");
        // An empty object stands in for a dropped section. Its phase ranks -1, so the section
        // cannot vanish once recorded.
        check_comfyui(before, after == nullptr ? Json(JsonObject{}) : *after);
      }
      if (const Json& registrations = member_or_null(*earlier, "registrations");
          registrations.is_object()) {
        const Json& updated_all = member_or_null(progress, "registrations");
        // Walks the earlier registrations, so new ones are accepted unchecked, while a dropped one
        // is compared as an empty object.
        for (const base::JsonMember& state : registrations.as_object()) {
          const Json* updated = updated_all.find(state.key);
          check_registration(state.value, updated == nullptr ? Json(JsonObject{}) : *updated);
        }
      }
    }
    // Replaces the record without merging, so a report must carry everything that is to be kept.
    records[action_id] = progress;
    write_checkpoint(conn, source_job_id, checkpoint);
    record_summary(conn, source_job_id, rollback_job_id, checkpoint);
  });
}

}  // namespace vellox::console::jobs
