// Pause, cancel and resume controls, and publication admission and job checkpoints.
#include <algorithm>
#include <stdexcept>

#include "base/json_file.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/jobs/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::jobs {

using base::Json;
using base::JsonObject;
using base::member_or_null;
using desktop_core::jobs::Cancellation;
using detail::Begin;
using detail::Conn;
using detail::in_session;
using detail::parse_stored;
using detail::Row;
using detail::write_event;

namespace {

// request_pause and resume throw for any operation not named here.
bool pausable(const std::string& operation) {
  return operation == "local_models_reclaim" || operation == "local_models_full_scan";
}

}  // namespace

// Ends the job at once or only flags it for its worker, as the state policy decides. The immediate
// transaction takes the write lock before the read, so the status cannot change between decision
// and update. Returns nullopt for an unknown job, otherwise the job as read again after the
// transaction.
std::optional<Json> JobRepository::request_cancel(const std::string& job_id) const {
  bool found = false;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row =
        conn.first("SELECT operation, status, checkpoint_json FROM job WHERE id = ?", {job_id});
    if (!row) return;
    found = true;
    const std::string operation = row->text("operation");
    const std::string status = row->text("status");
    bool publication_pending = false;
    // A queued job can still carry a publication or rollback that an earlier run recorded in its
    // checkpoint. The policy is told so, because such a job may need its worker to settle that
    // work before it counts as cancelled. For example, a queued "restore" with an
    // "output_publication" entry sets the flag, while a queued "restore" with an empty checkpoint
    // does not.
    if (state_policy().queued().contains(status)) {
      const Json checkpoint = parse_stored(row->text("checkpoint_json"));
      const auto has = [&](std::string_view key) {
        return checkpoint.is_object() && checkpoint.find(key) != nullptr;
      };
      publication_pending =
          ((operation == "restore" || operation == "export") && has("output_publication")) ||
          (CATALOG_PUBLICATION_OPERATIONS.contains(operation) && has("catalog_publication")) ||
          (operation == "local_models_rollback" && has("rollback_progress"));
    }
    const Cancellation decision =
        state_policy().cancellation(status, {.requires_acknowledgement = publication_pending});
    // A finished job is left as it is and gets no event, but the caller still receives it because
    // found is already true.
    if (decision == Cancellation::TERMINAL) return;
    if (decision == Cancellation::CANCEL) {
      // Clears the pause columns along with the status change, so that a cancelled job never reads
      // as paused.
      conn.exec(
          "UPDATE job SET status = 'cancelled', stage = 'cancelled', cancel_requested = 1, "
          "pause_requested = 0, pause_requested_at = NULL, pause_acknowledged_at = NULL, "
          "finished_at = ? WHERE id = ?",
          {utc_now_text(), job_id});
      write_event(conn, job_id, "cancelled",
                  Json(JsonObject{{"status", "cancelled"}, {"stage", "cancelled"}}));
      return;
    }
    // The status stays as it was and the worker is left to act on the flag. Dropping the pause in
    // the same update means control_state reports the cancel without a pause that would hold the
    // worker back.
    conn.exec(
        "UPDATE job SET cancel_requested = 1, pause_requested = 0, pause_requested_at = NULL, "
        "pause_acknowledged_at = NULL WHERE id = ?",
        {job_id});
    write_event(conn, job_id, "cancel_requested", Json(JsonObject{{"status", status}}));
  });
  if (!found) return std::nullopt;
  return get(job_id);
}

// Pause, resume and acknowledgement read without the write lock; their UPDATE changes the row only
// while it still holds what was read, and the event is written only when a row changed, so a
// concurrent resume is never followed by a stale "paused" event.
std::optional<Json> JobRepository::request_pause(const std::string& job_id) const {
  bool found = false;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    std::optional<Row> row =
        conn.first("SELECT operation, status, pause_requested FROM job WHERE id = ?", {job_id});
    if (!row) return;
    found = true;
    const std::string status = row->text("status");
    if (!pausable(row->text("operation")) || TERMINAL_STATUSES.contains(status)) {
      throw std::invalid_argument("job cannot be paused");
    }
    // A repeated request keeps the first request time and logs nothing.
    if (row->integer("pause_requested") != 0) return;
    const std::string requested_at = utc_now_text();
    // Clearing the acknowledgement makes each new pause wait for its own. The WHERE clause repeats
    // the status and flag read above, so if another caller paused the job or moved it on
    // meanwhile, no row changes and no event is written.
    if (conn.exec("UPDATE job SET pause_requested = 1, pause_requested_at = ?, "
                  "pause_acknowledged_at = NULL WHERE id = ? AND status = ? AND "
                  "pause_requested = 0",
                  {requested_at, job_id, status}) == 0) {
      return;
    }
    write_event(conn, job_id, "pause_requested",
                Json(JsonObject{{"status", status}, {"pause_requested_at", requested_at}}));
  });
  if (!found) return std::nullopt;
  return get(job_id);
}

// Undoes request_pause under the same conditions and with the same guarded update. Resuming a job
// with no pause requested changes nothing and logs nothing.
std::optional<Json> JobRepository::resume(const std::string& job_id) const {
  bool found = false;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    std::optional<Row> row =
        conn.first("SELECT operation, status, pause_requested FROM job WHERE id = ?", {job_id});
    if (!row) return;
    found = true;
    const std::string status = row->text("status");
    if (!pausable(row->text("operation")) || TERMINAL_STATUSES.contains(status)) {
      throw std::invalid_argument("job cannot be resumed");
    }
    if (row->integer("pause_requested") == 0) return;
    // All three pause columns are reset together, so an old acknowledgement cannot carry over to
    // the next pause.
    if (conn.exec("UPDATE job SET pause_requested = 0, pause_requested_at = NULL, "
                  "pause_acknowledged_at = NULL WHERE id = ? AND status = ? AND "
                  "pause_requested != 0",
                  {job_id, status}) == 0) {
      return;
    }
    write_event(conn, job_id, "resumed", Json(JsonObject{{"status", status}}));
  });
  if (!found) return std::nullopt;
  return get(job_id);
}

// Records that the requested pause has taken effect. Unlike request_pause and resume it does not
// throw for a finished job or one without a pause request: it returns the job unchanged, since a
// resume or cancel may have come first.
std::optional<Json> JobRepository::acknowledge_pause(const std::string& job_id) const {
  bool found = false;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    std::optional<Row> row = conn.first(
        "SELECT status, pause_requested, pause_acknowledged_at FROM job WHERE id = ?", {job_id});
    if (!row) return;
    found = true;
    const std::string status = row->text("status");
    if (TERMINAL_STATUSES.contains(status) || row->integer("pause_requested") == 0 ||
        !row->is_null("pause_acknowledged_at")) {
      return;
    }
    const std::string acknowledged_at = utc_now_text();
    // When two callers acknowledge the same pause, the first sets the time and the second matches
    // no row, so one "paused" event is written per request.
    if (conn.exec("UPDATE job SET pause_acknowledged_at = ? WHERE id = ? AND status = ? AND "
                  "pause_requested != 0 AND pause_acknowledged_at IS NULL",
                  {acknowledged_at, job_id, status}) == 0) {
      return;
    }
    write_event(conn, job_id, "paused",
                Json(JsonObject{{"status", status}, {"paused_at", acknowledged_at}}));
  });
  if (!found) return std::nullopt;
  return get(job_id);
}

// Reads the three control columns in a single query, so the flags belong to the same moment.
// Returns nullopt when the job does not exist.
std::optional<ControlState> JobRepository::control_state(const std::string& job_id) const {
  std::optional<ControlState> state;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    std::optional<Row> row = conn.first(
        "SELECT cancel_requested, pause_requested, pause_acknowledged_at FROM job WHERE id = ?",
        {job_id});
    if (!row) return;
    const bool pause_requested = row->integer("pause_requested") != 0;
    // Paused needs both a live request and an acknowledgement time. A request with no time yet
    // gives pause_requested true and paused false, and a time without a request does not count.
    state = ControlState{.cancel_requested = row->integer("cancel_requested") != 0,
                         .pause_requested = pause_requested,
                         .paused = pause_requested && !row->text("pause_acknowledged_at").empty()};
  });
  return state;
}

// Moves the job to cancelled from the worker's side. It throws for an unknown job, but when the
// policy refuses the step from the current status it returns without an update or an event.
void JobRepository::mark_cancelled(const std::string& job_id) const {
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row = conn.first("SELECT status FROM job WHERE id = ?", {job_id});
    if (!row) throw std::invalid_argument("job does not exist");
    if (!state_policy().worker_update_allowed(row->text("status"), "cancelled")) return;
    conn.exec(
        "UPDATE job SET status = 'cancelled', stage = 'cancelled', finished_at = ? WHERE id = ?",
        {utc_now_text(), job_id});
    write_event(conn, job_id, "cancelled",
                Json(JsonObject{{"status", "cancelled"}, {"stage", "cancelled"}}));
  });
}

// --- Publication admission and checkpoints ------------------------------------------------------

namespace detail {

namespace {

// Accepts 0 and up within the int64 range. A missing member, a big integer or a value that does
// not convert, which falls back to -1, is refused.
bool non_negative_integer(const Json* value) {
  return value != nullptr && value->is_integer() && !value->is_big_integer() &&
         value->to_int64().value_or(-1) >= 0;
}

bool text_equal(const Json* value, const std::string& expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

}  // namespace

// Checks the fields both record kinds share, then those of the given kind. An output record must
// name the job's artifact and hold a result object and a digest as witness. Any other key is
// judged by the catalog rules.
bool publication_record_valid(std::string_view key, const Json& record,
                              const std::string& operation, const std::string& artifact_id) {
  if (!record.is_object()) return false;
  const Json* version = record.find("version");
  if (version == nullptr || !version->is_integer() || version->to_int64() != 1) return false;
  if (!text_equal(record.find("operation"), operation)) return false;
  if (!non_negative_integer(record.find("progress_bytes"))) return false;
  if (key == "output_publication") {
    const Json* result = record.find("result");
    const Json* witness = record.find("witness");
    return text_equal(record.find("artifact_id"), artifact_id) && result != nullptr &&
           result->is_object() && witness != nullptr && format::is_digest(*witness);
  }
  return catalog_publication_valid(record, Json(operation), Json(artifact_id));
}

}  // namespace detail

namespace {

bool contains(const base::JsonArray& values, const Json& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Checks the shape of a catalog record and then that its parts agree. With artifact_ids A and B,
// manifests for A, B and C pass, manifests for A alone fail, and a reference to C fails because C
// is not a listed id. A missing member reads as null and so fails its type test.
bool catalog_publication_valid(const Json& record, const Json& operation, const Json& artifact_id) {
  if (!record.is_object()) return false;
  const Json& version = member_or_null(record, "version");
  if (!version.is_integer() || version.to_int64() != std::int64_t{1}) return false;
  if (!operation.is_string() || member_or_null(record, "operation") != operation) return false;
  if (member_or_null(record, "job_artifact_id") != artifact_id) return false;
  if (!format::is_digest(member_or_null(record, "incoming_witness"))) return false;
  const Json& ids = member_or_null(record, "artifact_ids");
  // An empty list is refused here, as the loops below would otherwise accept it without checking
  // anything.
  if (!ids.is_array() || ids.as_array().empty()) return false;
  for (const Json& id : ids.as_array()) {
    if (!format::is_digest(id)) return false;
  }
  const Json& manifests = member_or_null(record, "manifests");
  if (!manifests.is_object() || manifests.as_object().empty()) return false;
  for (const auto& [key, digest] : manifests.as_object()) {
    if (!format::is_digest(key) || !format::is_digest(digest)) return false;
  }
  // Runs after the digest checks, so each id is known to be a string when it is used as a lookup
  // key.
  for (const Json& id : ids.as_array()) {
    if (!manifests.as_object().contains(id.as_string_view())) return false;
  }
  if (!detail::non_negative_integer(record.find("objects"))) return false;
  const Json& references = member_or_null(record, "references");
  if (!references.is_object() || references.as_object().empty()) return false;
  for (const auto& [name, id] : references.as_object()) {
    if (!contains(ids.as_array(), id)) return false;
  }
  if (!member_or_null(record, "summary").is_object()) return false;
  return detail::non_negative_integer(record.find("progress_bytes"));
}

// These two operations are also the ones for which request_cancel looks for an
// "output_publication" entry.
bool JobRepository::admit_output_publication(const std::string& job_id,
                                             const Json& publication) const {
  static const StateSet OUTPUT_OPERATIONS = {"export", "restore"};
  return admit_publication(job_id, publication, "output_publication", OUTPUT_OPERATIONS);
}

bool JobRepository::admit_catalog_publication(const std::string& job_id,
                                              const Json& publication) const {
  return admit_publication(job_id, publication, "catalog_publication",
                           CATALOG_PUBLICATION_OPERATIONS);
}

// Stores the publication record in the checkpoint and moves the job to committing in one
// transaction. Returns true when the record is stored now or was stored before, and false when a
// cancel or pause request came first, in which case the caller must not publish. A wrong
// operation, a finished job, a malformed record or a changed one throws.
bool JobRepository::admit_publication(const std::string& job_id, const Json& publication,
                                      std::string_view key, const StateSet& operations) const {
  bool admitted = false;
  // The admission is the commit point that the publication's rename follows: with the log's
  // usual NORMAL level a power cut could keep the rename and lose the record.
  in_session(database_, Begin::ImmediateDurable, [&](Conn& conn) {
    std::optional<Row> row = conn.first("SELECT * FROM job WHERE id = ?", {job_id});
    if (!row || !operations.contains(row->text("operation"))) {
      throw std::invalid_argument("publication job is unavailable");
    }
    Json checkpoint = parse_stored(row->text("checkpoint_json"));
    // Looked up before the cancel and pause flags, so a worker that restarts after admission may
    // finish its publication even if a cancel arrived since. The whole stored entry is compared,
    // including fields that record_catalog_publication_progress has added.
    if (const Json* entry = checkpoint.find(key); entry != nullptr) {
      if (*entry != publication) throw std::invalid_argument("publication identity changed");
      admitted = true;
      return;
    }
    // Tested before the terminal check, so a job that request_cancel has already ended gives false
    // here and not an exception.
    if (row->integer("cancel_requested") != 0 || row->integer("pause_requested") != 0) return;
    if (TERMINAL_STATUSES.contains(row->text("status"))) {
      throw std::invalid_argument("publication job is already terminal");
    }
    // A record the worker could not finish after a restart is refused before it becomes the
    // job's commit point.
    if (!detail::publication_record_valid(key, publication, row->text("operation"),
                                          row->text("artifact_id"))) {
      throw std::invalid_argument(std::string(key == "output_publication" ? "output" : "catalog") +
                                  " publication checkpoint is malformed");
    }
    // Only this key is set, so other checkpoint entries survive.
    checkpoint[key] = publication;
    conn.exec(
        "UPDATE job SET checkpoint_json = ?, status = 'committing', stage = 'committing' WHERE "
        "id = ?",
        {compact_json(checkpoint), job_id});
    // The event name follows the key, for example "output_publication_admitted".
    write_event(conn, job_id, std::string(key) + "_admitted", Json(JsonObject{}));
    admitted = true;
  });
  return admitted;
}

// Adds progress to a catalog publication that was admitted earlier, and throws if there is none.
// The checkpoint is read, changed and written back whole, so the write lock is taken first to keep
// a concurrent update from being lost. Status and event log stay untouched.
void JobRepository::record_catalog_publication_progress(
    const std::string& job_id, const CatalogPublicationProgress& progress) const {
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row = conn.first("SELECT checkpoint_json FROM job WHERE id = ?", {job_id});
    if (!row) throw std::invalid_argument("catalog publication job is unavailable");
    Json checkpoint = parse_stored(row->text("checkpoint_json"));
    Json* entry = checkpoint.find("catalog_publication");
    if (entry == nullptr || !entry->is_object()) {
      throw std::invalid_argument("catalog publication has not been admitted");
    }
    // The first received value stands and later ones are ignored, whereas staging_retained is
    // replaced whenever the caller supplies it.
    if (progress.received && entry->find("received") == nullptr) {
      (*entry)["received"] = *progress.received;
    }
    if (progress.staging_retained) (*entry)["staging_retained"] = *progress.staging_retained;
    conn.exec("UPDATE job SET checkpoint_json = ? WHERE id = ?",
              {compact_json(checkpoint), job_id});
  });
}

// Stores a state of exactly two members: initial_objects, which must be an object, and result,
// which may be null while none is known.
void JobRepository::record_smart_offload_checkpoint(const std::string& job_id,
                                                    const Json& state) const {
  const Json* initial = state.find("initial_objects");
  if (!state.is_object() || state.size() != 2 || initial == nullptr ||
      state.find("result") == nullptr || !initial->is_object()) {
    throw std::invalid_argument("invalid Smart Offload checkpoint");
  }
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row =
        conn.first("SELECT operation, checkpoint_json FROM job WHERE id = ?", {job_id});
    if (!row || row->text("operation") != "smart_offload_apply") {
      throw std::invalid_argument("Smart Offload job is unavailable");
    }
    Json checkpoint = parse_stored(row->text("checkpoint_json"));
    // The first stored initial_objects identifies the work, and a later call with different ones
    // throws.
    if (const Json* stored = checkpoint.find("smart_offload"); stored != nullptr) {
      const Json* stored_initial = stored->find("initial_objects");
      if (stored_initial == nullptr || *stored_initial != *initial) {
        throw std::invalid_argument("Smart Offload checkpoint identity changed");
      }
      // A null result never overwrites what is stored. After {A, null} and then {A, R}, a rerun
      // that sends {A, null} again leaves R in place, while a further non-null result would
      // replace it.
      if (state.find("result")->is_null()) return;
    }
    checkpoint["smart_offload"] = state;
    conn.exec("UPDATE job SET checkpoint_json = ? WHERE id = ?",
              {compact_json(checkpoint), job_id});
  });
}

// Returns the checkpoint of a rollback job: it must be an object with a "rollback_actions" array,
// so other checkpoints are refused as malformed. The row is copied out of the session and checked
// after the transaction has ended.
Json JobRepository::checkpoint(const std::string& job_id) const {
  std::optional<Row> row;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    row = conn.first("SELECT checkpoint_json FROM job WHERE id = ?", {job_id});
  });
  if (!row) throw std::invalid_argument("job does not exist");
  if (row->is_null("checkpoint_json")) throw std::invalid_argument("job checkpoint is malformed");
  Json checkpoint;
  try {
    checkpoint = parse_stored(row->text("checkpoint_json"));
  } catch (const base::JsonParseError&) {
    // Keeps the parse error nested inside, so callers can catch the same exception type for each
    // malformed case and still reach the cause.
    std::throw_with_nested(std::invalid_argument("job checkpoint is malformed"));
  }
  const Json* actions = checkpoint.find("rollback_actions");
  if (!checkpoint.is_object() || actions == nullptr || !actions->is_array()) {
    throw std::invalid_argument("job checkpoint is malformed");
  }
  return checkpoint;
}

}  // namespace vellox::console::jobs
