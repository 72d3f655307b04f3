// Listing, summaries, rollback queries, artifact activity, savings, and activity clearing.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "base/time.hpp"
#include "vellox/console/jobs/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::jobs {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::Begin;
using detail::Conn;
using detail::ID_BATCH;
using detail::in_session;
using detail::Params;
using detail::parse_stored;
using detail::placeholders;
using detail::Row;

namespace {

// Reads a stored JSON column leniently: SQL NULL and text that does not parse both give nullopt,
// so one bad row is skipped by the reports below instead of failing them whole.
std::optional<Json> parse_or_none(const Row& row, std::string_view column) {
  if (row.is_null(column)) return std::nullopt;
  try {
    return parse_stored(row.text(column));
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

// Only the SQL text is made here. The caller must bind ACTIVE_STATUSES at the matching position,
// or placeholders and values fall out of step. The text starts with the bare column name, so
// list() can put "job." in front of it.
std::string active_in() { return "status IN (" + placeholders(ACTIVE_STATUSES.size()) + ")"; }

// Calls body once per slice of at most ID_BATCH ids, with the ids as bind parameters and the slice
// length for building placeholders. If the batch size were 3, seven ids would come as 3, 3 and 1.
// An empty list never reaches body, so no empty "IN ()" is built.
template <class F>
void for_batches(const std::vector<std::string>& ids, F&& body) {
  for (std::size_t at = 0; at < ids.size(); at += ID_BATCH) {
    const std::size_t end = std::min(ids.size(), at + ID_BATCH);
    Params params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                  ids.begin() + static_cast<std::ptrdiff_t>(end));
    body(params, end - at);
  }
}

// Saturating sum: stored figures are outside input to this report.
std::int64_t add_positive(std::int64_t sum, const Json* value) {
  // A missing figure and one that is not an integer, such as 12.0 or true, leave the sum as it is.
  if (value == nullptr || !value->is_integer()) return sum;
  const std::optional<std::int64_t> v = value->to_int64();
  // Zero and negative figures add nothing, however large the negative one is. A positive integer
  // too big for 64 bits pins the sum at the maximum.
  if (!v || *v <= 0)
    return value->is_big_integer() && !value->integer_text().starts_with('-')
               ? std::numeric_limits<std::int64_t>::max()
               : sum;
  // The room left is compared before adding, because signed overflow is undefined. With 5 left
  // below the maximum, adding 6 gives the maximum. The subtraction itself cannot overflow as long
  // as sum is not negative, which holds when it starts at zero and grows only through this
  // function.
  return *v > std::numeric_limits<std::int64_t>::max() - sum
             ? std::numeric_limits<std::int64_t>::max()
             : sum + *v;
}

}  // namespace

// --- Listing ------------------------------------------------------------------------------------

namespace {

// Orders by the value of created_at, then by id, both descending. The id makes the order of jobs
// created at the same instant repeatable and agrees with the tie-break in the SQL of newest_rows.
bool newer(const Row& a, const Row& b) {
  const std::string ka = detail::value_order_key(a.text("created_at"));
  const std::string kb = detail::value_order_key(b.text("created_at"));
  return ka != kb ? ka > kb : a.text("id") > b.text("id");
}

// A negative limit is no limit, as in SQLite.
void truncate(std::vector<Row>& rows, std::int64_t limit) {
  // A limit of zero empties the list; a limit at or above the row count changes nothing.
  if (limit >= 0 && rows.size() > static_cast<std::size_t>(limit)) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end());
  }
}

// The `limit` newest rows matching `conditions`, newest first by the value of created_at. The
// text order of the index puts a whole second ("...:05Z") after its fractions ("...:05.5Z"); so
// when the limit cuts into a second, every row of that second takes part in the order.
std::vector<Row> newest_rows(Conn& conn, const std::string& conditions, const Params& filters,
                             std::int64_t limit) {
  // The limit is bound after the filters because its placeholder stands last in the statement.
  Params params = filters;
  params.emplace_back(limit);
  std::vector<Row> rows =
      conn.query(std::string(detail::JOB_WITH_RECEIPT) + " WHERE " + conditions +
                     " ORDER BY job.created_at DESC, job.id DESC LIMIT ?",
                 params);
  // Only a full page can have been cut inside a second; a shorter one already holds every match.
  // The test for a positive limit also keeps rows.back() away from an empty list.
  if (limit > 0 && rows.size() == static_cast<std::size_t>(limit)) {
    // The first 19 characters are the date and time down to the second, as in
    // "2026-01-01T00:00:05".
    const std::string second = rows.back().text("created_at").substr(0, 19);
    // Rows of the boundary second are dropped and then read again without a limit, so none appears
    // twice. Take times 06Z, 05Z, 05.5Z and limit 2: the first query returns 06Z and 05Z, the
    // second brings back 05Z and 05.5Z, and sorting and cutting leave 06Z and 05.5Z.
    std::erase_if(
        rows, [&](const Row& row) { return row.text("created_at").compare(0, 19, second) == 0; });
    Params boundary = filters;
    boundary.emplace_back(second);
    // '.' sorts before 'Z', so the range from "...:05" to "...:05Z" takes in "...:05.5Z" as well
    // as the whole second itself.
    boundary.emplace_back(second + "Z");
    for (Row& row : conn.query(std::string(detail::JOB_WITH_RECEIPT) + " WHERE " + conditions +
                                   " AND job.created_at >= ? AND job.created_at <= ?",
                               boundary)) {
      rows.push_back(std::move(row));
    }
  }
  // The rows read again were appended in no particular order and may exceed the limit, so the sort
  // has to come before the cut.
  std::stable_sort(rows.begin(), rows.end(), newer);
  truncate(rows, limit);
  return rows;
}

}  // namespace

std::vector<Json> JobRepository::list(const ListOptions& options) const {
  std::vector<Row> rows;
  std::map<std::string, double> active;
  // One snapshot session covers all the queries. If a job changed status between two of the
  // per-status queries, it could otherwise be listed twice or missed.
  in_session(database_, Begin::Snapshot, [&](Conn& conn) {
    // An empty artifact id is treated like an absent one and filters nothing.
    if (options.artifact_id && !options.artifact_id->empty()) {
      // Served by the index on (artifact_id, created_at).
      std::string conditions = "job.activity_visible = 1 AND job.artifact_id = ?";
      // Values are added in the order of their placeholders: the artifact id first, then the
      // statuses.
      Params filters{*options.artifact_id};
      if (options.active_only) {
        conditions += " AND job." + active_in();
        detail::bind_statuses(filters, ACTIVE_STATUSES);
      }
      rows = newest_rows(conn, conditions, filters, options.limit);
    } else {
      // The index on (activity_visible, status, created_at) orders the jobs of one status; the
      // newest of each status are merged here, so a long history is never sorted whole.
      for (const std::string& status :
           options.active_only ? ACTIVE_STATUSES : state_policy().states()) {
        // Each status is asked for the full limit, since the newest jobs may all have the same
        // status. With limit 8, every status can supply up to 8 rows, and the merge below cuts
        // them to 8 in total.
        std::vector<Row> some = newest_rows(conn, "job.activity_visible = 1 AND job.status = ?",
                                            {status}, options.limit);
        for (Row& row : some) rows.push_back(std::move(row));
      }
      std::stable_sort(rows.begin(), rows.end(), newer);
      truncate(rows, options.limit);
    }
    // active_seconds needs the open connection, so its results are stored by job id here and
    // joined to the rows after the session has ended.
    for (const Row& row : rows) active[row.text("id")] = detail::active_seconds(conn, row);
  });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(detail::public_job(row, active[row.text("id")]));
  return out;
}

// The recent list and the active count are read in two sessions, one after the other. The list
// leaves out hidden jobs, while the count includes them, so the count can exceed the number of
// active jobs a listing shows.
Json JobRepository::summary() const {
  ListOptions newest;
  newest.limit = 8;
  std::vector<Json> recent = list(newest);
  std::int64_t count = 0;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    Params params;
    detail::bind_statuses(params, ACTIVE_STATUSES);
    // COUNT(*) without grouping returns exactly one row, so the result of first() can be
    // dereferenced even when no job matches.
    count = conn.first("SELECT COUNT(*) AS count FROM job WHERE " + active_in(), params)
                ->integer("count");
  });
  return Json(JsonObject{{"active", count}, {"recent", JsonArray(std::move(recent))}});
}

// Finds the reclaims that can still be undone: they have rollback actions, carry no mark of a
// finished rollback, and are not the source of a rollback that is still active. The reclaim's own
// status and visibility are not tested, so a failed one is offered too.
std::vector<RollbackableReclaim> JobRepository::rollbackable_reclaims() const {
  std::vector<Row> reclaims;
  std::vector<Row> rollbacks;
  // Both reads belong to the same snapshot, so the reclaims and the rollbacks that block them are
  // seen at one moment.
  in_session(database_, Begin::Snapshot, [&](Conn& conn) {
    reclaims = conn.query(
        "SELECT id, status, total_bytes, checkpoint_json, created_at FROM job WHERE operation = "
        "'local_models_reclaim' ORDER BY created_at, id");
    Params params;
    detail::bind_statuses(params, ACTIVE_STATUSES);
    rollbacks = conn.query(
        "SELECT parameters_json FROM job WHERE operation = 'local_models_rollback' AND " +
            active_in(),
        params);
  });
  // Ids of reclaims that an active rollback names as its source. A rollback whose parameters are
  // unreadable or hold no string source blocks nothing.
  std::set<std::string> pending;
  for (const Row& row : rollbacks) {
    const std::optional<Json> parameters = parse_or_none(row, "parameters_json");
    if (!parameters) continue;
    const Json* source = parameters->find("source_job_id");
    if (source != nullptr && source->is_string()) pending.insert(source->as_string());
  }
  // Oldest first by value. The SQL order is by text, which would put "...:05.5Z" before the older
  // "...:05Z".
  std::stable_sort(reclaims.begin(), reclaims.end(), [](const Row& a, const Row& b) {
    const std::string ka = detail::value_order_key(a.text("created_at"));
    const std::string kb = detail::value_order_key(b.text("created_at"));
    return ka != kb ? ka < kb : a.text("id") < b.text("id");
  });
  std::vector<RollbackableReclaim> out;
  for (const Row& row : reclaims) {
    if (pending.contains(row.text("id"))) continue;
    const Json checkpoint = parse_stored(row.text("checkpoint_json"));
    const Json* actions = checkpoint.find("rollback_actions");
    const Json* by = checkpoint.find("rolled_back_by");
    // Without at least one action there is nothing to roll back.
    if (actions == nullptr || !actions->is_array() || actions->size() == 0) continue;
    if (by != nullptr && base::json_truthy(*by)) continue;
    // A negative stored total is reported as zero, so -4 becomes 0.
    out.push_back({.id = row.text("id"),
                   .status = row.text("status"),
                   .total_bytes = std::max<std::int64_t>(row.integer("total_bytes"), 0),
                   .action_count = static_cast<std::int64_t>(actions->size())});
  }
  return out;
}

// The batch id lies inside the JSON parameters, so rollback jobs of every status are read and
// matched here rather than in SQL. Finished jobs are therefore returned as well, oldest first.
std::vector<Json> JobRepository::rollback_jobs_for_batch(const std::string& batch_id) const {
  std::vector<Row> rows;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    rows = conn.query(
        "SELECT id, parameters_json, created_at FROM job WHERE operation = "
        "'local_models_rollback' ORDER BY created_at, id");
  });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const std::string ka = detail::value_order_key(a.text("created_at"));
    const std::string kb = detail::value_order_key(b.text("created_at"));
    return ka != kb ? ka < kb : a.text("id") < b.text("id");
  });
  std::vector<Json> out;
  for (const Row& row : rows) {
    const std::optional<Json> parameters = parse_or_none(row, "parameters_json");
    if (!parameters) continue;
    const Json* batch = parameters->find("bulk_request_id");
    if (batch == nullptr || !batch->is_string() || batch->as_string() != batch_id) continue;
    // get() is called after the session above has ended; a job deleted in the meantime yields no
    // value and is left out.
    if (std::optional<Json> job = get(row.text("id"))) out.push_back(std::move(*job));
  }
  return out;
}

// Visibility is not part of the condition, so hidden rollbacks that are still active count.
std::int64_t JobRepository::active_local_model_rollback_count() const {
  std::int64_t count = 0;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    Params params;
    detail::bind_statuses(params, ACTIVE_STATUSES);
    count = conn.first(
                    "SELECT COUNT(*) AS count FROM job WHERE operation = "
                    "'local_models_rollback' AND " +
                        active_in(),
                    params)
                ->integer("count");
  });
  return count;
}

// --- Artifact activity and savings --------------------------------------------------------------

LocalModelSavings JobRepository::local_model_savings(bool exclude_lmstudio) const {
  std::vector<Row> rows;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    // The receipt holds the measured result, while the job's checkpoint tells whether the reclaim
    // was rolled back. The inner join drops a receipt whose job row is gone.
    rows = conn.query(
        "SELECT receipt.payload_json AS payload_json, job.checkpoint_json AS checkpoint_json FROM "
        "receipt JOIN job ON receipt.job_id = job.id WHERE receipt.operation = "
        "'local_models_reclaim' ORDER BY receipt.created_at, receipt.id");
  });
  LocalModelSavings savings;
  for (const Row& row : rows) {
    const std::optional<Json> payload = parse_or_none(row, "payload_json");
    const std::optional<Json> checkpoint = parse_or_none(row, "checkpoint_json");
    if (!payload || !checkpoint) continue;
    // Any string marks a rollback here, even an empty one, whereas a number such as 3 does not.
    if (const Json* by = checkpoint->find("rolled_back_by"); by != nullptr && by->is_string()) {
      continue;
    }
    const Json* result = payload->find("result");
    if (result == nullptr || !result->is_object()) continue;
    // Only a JSON true is accepted; 1 and "true" do not count as verified.
    const Json* verified = result->find("verified");
    if (verified == nullptr || !verified->is_bool() || !verified->as_bool()) continue;
    // Leaving out one runtime needs the figures per family, which are read from version 3 results.
    // A result of another version adds nothing in this mode, even if it has totals.
    if (exclude_lmstudio) {
      const Json* version = result->find("version");
      const Json* families = result->find("families");
      if (version == nullptr || !version->is_integer() || version->to_int64() != 3 ||
          families == nullptr || !families->is_array()) {
        continue;
      }
      for (const Json& family : families->as_array()) {
        if (!family.is_object()) continue;
        const Json* runtime = family.find("runtime");
        if (runtime != nullptr && runtime->is_string() && runtime->as_string() == "lmstudio") {
          continue;
        }
        // The sum is built from the families, not from the result's own total: with 10 bytes for
        // lmstudio and 7 for another runtime, 7 are added.
        savings.space_saved_bytes =
            add_positive(savings.space_saved_bytes, family.find("net_space_saved_bytes"));
        savings.physical_bytes_released =
            add_positive(savings.physical_bytes_released, family.find("physical_bytes_released"));
      }
    } else {
      savings.space_saved_bytes =
          add_positive(savings.space_saved_bytes, result->find("net_space_saved_bytes"));
      savings.physical_bytes_released =
          add_positive(savings.physical_bytes_released, result->find("physical_bytes_released"));
    }
  }
  return savings;
}

bool JobRepository::has_active_for_artifacts(const std::vector<std::string>& artifact_ids) const {
  if (artifact_ids.empty()) return false;
  bool found = false;
  in_session(database_, Begin::Snapshot, [&](Conn& conn) {
    for_batches(artifact_ids, [&](Params params, std::size_t count) {
      // for_batches cannot be stopped early, so once a match is found the remaining batches return
      // without a query.
      if (found) return;
      // The parameters are taken by value because the statuses are appended after the ids, in the
      // order of the statement. Hidden jobs count here too, since visibility is not tested.
      detail::bind_statuses(params, ACTIVE_STATUSES);
      found = conn.first("SELECT 1 FROM job WHERE artifact_id IN (" + placeholders(count) +
                             ") AND " + active_in() + " LIMIT 1",
                         params)
                  .has_value();
    });
  });
  return found;
}

std::vector<PrivateResult> JobRepository::private_results_for_artifacts(
    const std::vector<std::string>& artifact_ids) const {
  std::vector<PrivateResult> out;
  if (artifact_ids.empty()) return out;
  in_session(database_, Begin::Snapshot, [&](Conn& conn) {
    for_batches(artifact_ids, [&](const Params& params, std::size_t count) {
      for (const Row& row :
           conn.query("SELECT id, private_result_path FROM job WHERE artifact_id IN (" +
                          placeholders(count) + ") AND private_result_path IS NOT NULL ORDER BY id",
                      params)) {
        out.push_back({row.text("id"), row.text("private_result_path")});
      }
    });
  });
  // Batches each come in id order; a job matches one artifact id, so merging is a sort.
  std::stable_sort(out.begin(), out.end(), [](const PrivateResult& a, const PrivateResult& b) {
    return a.job_id < b.job_id;
  });
  // An artifact id given twice can fall into two batches and return the same job from both. The
  // sort puts such copies side by side, which unique needs in order to remove them.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const PrivateResult& a, const PrivateResult& b) {
                          return a.job_id == b.job_id;
                        }),
            out.end());
  return out;
}

// The order of the two statements matters: the update clears the path, and the delete then matches
// a hidden job because that path is now NULL. A visible job only loses its path, and an unknown id
// matches neither statement.
void JobRepository::clear_private_result(const std::string& job_id) const {
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    conn.exec("UPDATE job SET private_result_path = NULL WHERE id = ?", {job_id});
    conn.exec(
        "DELETE FROM job WHERE id = ? AND activity_visible = 0 AND private_result_path IS NULL",
        {job_id});
  });
}

// --- Clearing and retention ---------------------------------------------------------------------

ActivityClearing JobRepository::clear_activity() const {
  return clear_activity_before(std::nullopt);
}

ActivityClearing JobRepository::clear_expired_activity() const {
  // Rounding the cutoff down to a whole second can only keep a job slightly longer. A cutoff of
  // 12:00:00.7 becomes 12:00:00, so a job finished at 12:00:00.3 stays until a later sweep.
  const auto cutoff =
      std::chrono::system_clock::now() - std::chrono::hours(24 * ACTIVITY_RETENTION_DAYS);
  return clear_activity_before(
      base::utc_timestamp(std::chrono::floor<std::chrono::seconds>(cutoff)));
}

namespace {

// Tells whether a finished job's checkpoint describes work that is still open, in which case
// clearing must keep the checkpoint. One that cannot be read or is not an object counts as holding
// no such work.
bool stateful(Conn& conn, const Row& row) {
  std::optional<Json> checkpoint = parse_or_none(row, "checkpoint_json");
  if (!checkpoint || !checkpoint->is_object()) return false;
  const std::string operation = row.text("operation");
  const bool completed = row.text("status") == "completed";
  if (operation == "restore" || operation == "export") {
    // The presence of the key is enough: a publication stored as null still counts.
    return !completed && checkpoint->find("output_publication") != nullptr;
  }
  if (operation == "local_models_reclaim") {
    const Json* actions = checkpoint->find("rollback_actions");
    if (actions == nullptr || !actions->is_array() || actions->size() == 0) return false;
    const Json* by = checkpoint->find("rolled_back_by");
    if (by == nullptr || !base::json_truthy(*by)) return true;
    // The id is bound with the type it has in the checkpoint, text or integer. Any other truthy
    // value names no job, and the reclaim is not kept for it.
    detail::SqlValue id;
    if (by->is_string()) {
      id = by->as_string();
    } else if (by->is_integer() && by->to_int64()) {
      id = *by->to_int64();
    } else {
      return false;
    }
    // The reclaim is kept while the job that rolled it back exists without having completed. If
    // that job completed or its row is gone, no row matches.
    return conn.first("SELECT 1 FROM job WHERE id = ? AND status != 'completed'", {id}).has_value();
  }
  if (operation == "local_models_rollback") {
    const Json* progress = checkpoint->find("rollback_progress");
    // Even an empty progress object counts, as long as the rollback did not complete.
    return !completed && progress != nullptr && progress->is_object();
  }
  if (CATALOG_PUBLICATION_OPERATIONS.contains(operation)) {
    const Json* publication = checkpoint->find("catalog_publication");
    if (publication == nullptr || !publication->is_object()) return false;
    const Json* retained = publication->find("staging_retained");
    // An unfinished job counts with any publication object, even an empty one; a completed job
    // counts only if its staging was retained.
    return !completed || (retained != nullptr && base::json_truthy(*retained));
  }
  return false;
}

}  // namespace

ActivityClearing JobRepository::clear_activity_before(
    const std::optional<std::string>& cutoff) const {
  // Values follow the placeholders: the terminal statuses first, then the cutoff.
  Params selection;
  detail::bind_statuses(selection, TERMINAL_STATUSES);
  std::string condition;
  if (cutoff) {
    // By value: a job finished within the cutoff's second but after it is not older.
    condition = " AND " + detail::value_order_sql("COALESCE(finished_at, created_at)") + " < ?";
    // The comparison is strict, so a job finished exactly at the cutoff stays. A job without a
    // finish time is judged by its creation time.
    selection.emplace_back(detail::value_order_key(*cutoff));
  }
  const std::string cleared_at = utc_now_text();
  ActivityClearing answer;
  // Immediate takes SQLite's write lock before the candidates are read, so no other connection can
  // change them between the sorting into groups and the writes.
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    const std::vector<Row> candidates = conn.query(
        "SELECT id, operation, status, private_result_path, checkpoint_json FROM job WHERE "
        "activity_visible = 1 AND status IN (" +
            placeholders(TERMINAL_STATUSES.size()) + ")" + condition + " ORDER BY id",
        selection);
    answer.cleared_jobs = static_cast<std::int64_t>(candidates.size());
    std::vector<std::string> all, deleted, outputs, kept;
    for (const Row& row : candidates) {
      all.push_back(row.text("id"));
      const bool has_output = !row.is_null("private_result_path");
      // Counted before the job is sorted into a group, so a stateful job with an output is
      // included.
      if (has_output) ++answer.retained_outputs;
      // State takes precedence over output: a job with both keeps its checkpoint and its path.
      // Nothing is deleted until this loop ends, so stateful() can still find a rollback job that
      // this same call is about to clear.
      if (stateful(conn, row)) {
        kept.push_back(row.text("id"));
      } else if (has_output) {
        outputs.push_back(row.text("id"));
      } else {
        deleted.push_back(row.text("id"));
      }
    }
    // One parameter per id; the lists are cut below the database's limit on bound parameters,
    // all within this one transaction.
    for_batches(all, [&](const Params& params, std::size_t count) {
      // Events go for all three groups, including jobs whose rows stay.
      conn.exec("DELETE FROM job_event WHERE job_id IN (" + placeholders(count) + ")", params);
    });
    // Kept jobs are left out, so their receipts survive and a kept reclaim still counts in
    // local_model_savings().
    std::vector<std::string> receipts = deleted;
    receipts.insert(receipts.end(), outputs.begin(), outputs.end());
    for_batches(receipts, [&](const Params& params, std::size_t count) {
      conn.exec("DELETE FROM receipt WHERE job_id IN (" + placeholders(count) + ")", params);
    });
    for_batches(deleted, [&](const Params& params, std::size_t count) {
      conn.exec("DELETE FROM job WHERE id IN (" + placeholders(count) + ")", params);
    });
    for_batches(outputs, [&](Params params, std::size_t count) {
      // The two times fill activity_cleared_at and created_at, whose placeholders precede the ids;
      // two ids give time, time, id, id.
      params.insert(params.begin(), {cleared_at, cleared_at});
      // The row is reduced to little more than a pointer to its output. The new idempotency key is
      // distinct for each job and releases the key of the original request.
      conn.exec(
          "UPDATE job SET activity_visible = 0, activity_cleared_at = ?, idempotency_key = "
          "'cleared:' || id, parameters_json = '{}', public_error = NULL, cancel_requested = 0, "
          "pause_requested = 0, pause_requested_at = NULL, pause_acknowledged_at = NULL, "
          "checkpoint_json = '{\"rollback_actions\":[]}', progress_bytes = 0, total_bytes = 0, "
          "attempts = 0, created_at = ?, started_at = NULL, finished_at = NULL WHERE id IN (" +
              placeholders(count) + ")",
          params);
    });
    for_batches(kept, [&](Params params, std::size_t count) {
      params.insert(params.begin(), detail::SqlValue(cleared_at));
      // Checkpoint, progress, attempts and times stay untouched here, because the open work may
      // need them. A rollback also keeps its cancel request; other operations lose it.
      conn.exec(
          "UPDATE job SET activity_visible = 0, activity_cleared_at = ?, idempotency_key = "
          "'cleared:' || id, parameters_json = '{}', public_error = NULL, cancel_requested = CASE "
          "WHEN operation = 'local_models_rollback' THEN cancel_requested ELSE 0 END, "
          "pause_requested = 0, pause_requested_at = NULL, pause_acknowledged_at = NULL WHERE id "
          "IN (" +
              placeholders(count) + ")",
          params);
    });
    Params terminal;
    detail::bind_statuses(terminal, TERMINAL_STATUSES);
    // Counts by what is not terminal, hidden jobs included, and after the clearing within the same
    // transaction.
    answer.active_jobs = conn.first("SELECT COUNT(*) AS count FROM job WHERE status NOT IN (" +
                                        placeholders(TERMINAL_STATUSES.size()) + ")",
                                    terminal)
                             ->integer("count");
  });
  return answer;
}

}  // namespace vellox::console::jobs
