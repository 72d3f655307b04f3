// The durable job queue of the local service: one row of the console database per job, enqueued by
// the console's routes under an idempotency key, claimed and advanced by the single worker thread,
// and paused, cancelled, resumed, listed and cleared by the routes.
//
// A JobRepository holds nothing but its database handle: every operation opens its own connection,
// and the operations that decide on what they read begin with "BEGIN IMMEDIATE", so the database's
// write lock orders every writer in this process and in others. Any number of repositories may be
// used from any threads.
//
// Refusals are std::invalid_argument with a fixed lower-case message; conflicts with an existing
// job are JobConflictError, a kind of it. Database errors pass through unchanged after a rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/database.hpp"
#include "vellox/desktop_core/jobs.hpp"

namespace vellox::console::jobs {

using desktop_core::jobs::StateSet;
using desktop_core::jobs::TERMINAL_STATUSES;

inline constexpr int ACTIVITY_RETENTION_DAYS = 90;
extern const StateSet ACTIVE_STATUSES;
extern const StateSet OPERATIONS;
extern const StateSet CATALOG_PUBLICATION_OPERATIONS;
// queued = {"queued", "retrying"}, active = the other sixteen of ACTIVE_STATUSES.
const desktop_core::jobs::JobStatePolicy& state_policy();

class JobConflictError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The current UTC time as "2026-01-31T08:15:02.104233Z"; without the point and fraction when the
// microseconds are zero ("2026-01-31T08:15:02Z").
std::string utc_now_text();
// Keys of every object sorted, no white space, non-ASCII written as itself, no trailing newline.
std::string compact_json(const base::Json& payload);

struct EnqueueRequest {
  std::string operation;
  std::string artifact_id;
  std::string idempotency_key;
  std::optional<base::JsonObject> parameters;
  std::int64_t total_bytes = 0;
  std::string workspace_id = "local";
  bool exclusive_operation = false;
};

struct EnqueueResult {
  base::Json job;  // the public job document
  bool created = false;
};

struct ListOptions {
  std::int64_t limit = 50;
  std::optional<std::string> artifact_id;
  bool active_only = false;
};

// `progress_bytes` is required: a completion without it is refused as outside the storage contract.
struct CompleteOptions {
  std::optional<std::int64_t> progress_bytes;
  std::optional<std::string> private_result_path = std::nullopt;
};

struct ControlState {
  bool cancel_requested = false;
  bool pause_requested = false;
  bool paused = false;
};

struct RollbackableReclaim {
  std::string id;
  std::string status;
  std::int64_t total_bytes = 0;
  std::int64_t action_count = 0;
};

struct LocalModelSavings {
  std::int64_t space_saved_bytes = 0;
  std::int64_t physical_bytes_released = 0;
};

struct PrivateResult {
  std::string job_id;
  std::string path;
};

struct ActivityClearing {
  std::int64_t cleared_jobs = 0;
  std::int64_t retained_outputs = 0;
  std::int64_t active_jobs = 0;
};

struct CatalogPublicationProgress {
  std::optional<base::Json> received;  // a mapping
  std::optional<bool> staging_retained;
};

struct RollbackCompletion {
  std::optional<base::Json> result;  // a mapping
  std::optional<std::string> rollback_job_id;
};

// Whether `record` is a catalog publication document that the worker can finish for the job of
// `operation` and `artifact_id`: "version" 1, the job's "operation" and "job_artifact_id", a
// digest "incoming_witness", a non-empty list of digest "artifact_ids" that all have a digest in
// the non-empty "manifests" map, an "objects" count, non-empty "references" naming only those
// artifacts, a "summary" map and "progress_bytes". The one check of admission, of the restart
// recovery and of the worker's resume: a record it refuses is never made a job's commit point.
bool catalog_publication_valid(const base::Json& record, const base::Json& operation,
                               const base::Json& artifact_id);

class JobRepository {
 public:
  // Brings the database's schema up to date; over an up-to-date file this changes nothing.
  explicit JobRepository(database::Database database);

  const database::Database& database() const noexcept { return database_; }

  // Enqueue and read back.
  EnqueueResult enqueue(const EnqueueRequest& request) const;
  std::optional<base::Json> get(const std::string& job_id, bool include_cleared = true) const;

  // Listing, summaries and rollback queries.
  std::vector<base::Json> list(const ListOptions& options = {}) const;
  base::Json summary() const;  // {"active": count, "recent": [8 newest visible jobs]}
  std::vector<RollbackableReclaim> rollbackable_reclaims() const;
  std::vector<base::Json> rollback_jobs_for_batch(const std::string& batch_id) const;
  std::int64_t active_local_model_rollback_count() const;

  // Artifact activity and savings.
  LocalModelSavings local_model_savings(bool exclude_lmstudio = false) const;
  bool has_active_for_artifacts(const std::vector<std::string>& artifact_ids) const;
  std::vector<PrivateResult> private_results_for_artifacts(
      const std::vector<std::string>& artifact_ids) const;
  void clear_private_result(const std::string& job_id) const;

  // Clearing and retention.
  ActivityClearing clear_activity() const;
  ActivityClearing clear_expired_activity() const;
  // Clears the visible finished jobs, or with a cutoff only those finished (or, never finished,
  // created) before it.
  ActivityClearing clear_activity_before(const std::optional<std::string>& cutoff) const;

  // Events of a job after a sequence number, at most 200.
  std::vector<base::Json> events(const std::string& job_id, std::int64_t after = 0) const;

  // The worker's side.
  std::optional<base::Json> claim_next() const;
  std::int64_t recover_interrupted() const;
  void advance(const std::string& job_id, const std::string& stage,
               std::optional<std::int64_t> progress_bytes = std::nullopt) const;
  // The same, with more members in its status event: what long work has looked at so far (a
  // member named like one of the event's own is left out).
  void advance(const std::string& job_id, const std::string& stage,
               std::optional<std::int64_t> progress_bytes,
               const base::JsonObject& event_details) const;
  base::Json complete(const std::string& job_id, const base::Json& result,
                      const CompleteOptions& options) const;
  void fail(const std::string& job_id, const std::string& public_error = "operation_failed",
            const std::optional<base::Json>& context = std::nullopt) const;

  // Pause, cancel and resume.
  std::optional<base::Json> request_cancel(const std::string& job_id) const;
  std::optional<base::Json> request_pause(const std::string& job_id) const;
  std::optional<base::Json> resume(const std::string& job_id) const;
  std::optional<base::Json> acknowledge_pause(const std::string& job_id) const;
  std::optional<ControlState> control_state(const std::string& job_id) const;
  void mark_cancelled(const std::string& job_id) const;

  // Rollback actions and summaries.
  base::Json append_rollback_action(const std::string& job_id, const base::Json& action) const;
  base::Json mark_rolled_back(const std::string& job_id, const std::string& rollback_job_id) const;
  base::Json mark_rollback_action_completed(const std::string& job_id, const std::string& action_id,
                                            const RollbackCompletion& completion = {}) const;
  void refresh_rollback_summary(const std::string& source_job_id,
                                const std::string& rollback_job_id) const;
  void record_rollback_action_progress(const std::string& source_job_id,
                                       const std::string& rollback_job_id,
                                       const std::string& action_id,
                                       const base::Json& progress) const;

  // Publication admission and checkpoints. A catalog publication is admitted, and resumed after
  // a restart, only when `catalog_publication_valid` holds for it.
  bool admit_output_publication(const std::string& job_id, const base::Json& publication) const;
  bool admit_catalog_publication(const std::string& job_id, const base::Json& publication) const;
  void record_catalog_publication_progress(const std::string& job_id,
                                           const CatalogPublicationProgress& progress) const;
  void record_smart_offload_checkpoint(const std::string& job_id, const base::Json& state) const;
  base::Json checkpoint(const std::string& job_id) const;

  // Receipts and private results.
  std::optional<base::Json> receipt(const std::string& receipt_id) const;
  std::optional<std::string> private_result_path(const std::string& job_id) const;

 private:
  bool admit_publication(const std::string& job_id, const base::Json& publication,
                         std::string_view key, const StateSet& operations) const;

  database::Database database_;
};

}  // namespace vellox::console::jobs
