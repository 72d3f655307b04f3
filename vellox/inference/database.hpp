// The store of local inference jobs: one SQLite file holding each job's request and capsule
// digests, state, cancel flag, bounded output and final public result, its ordered state events
// and at most one receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::database {

inline constexpr std::int64_t SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_PERSISTED_OUTPUT_CHARACTERS = 200000;
extern const std::string_view MIGRATION_V1;

// The store's own failures: a newer schema, unreadable stored JSON.
class InferenceDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InferenceJobConflictError : public InferenceDatabaseError {
 public:
  using InferenceDatabaseError::InferenceDatabaseError;
};
class InferenceJobNotFoundError : public InferenceDatabaseError {
 public:
  using InferenceDatabaseError::InferenceDatabaseError;
};
class InferenceOutputStateError : public contracts::InferenceContractError {
 public:
  using contracts::InferenceContractError::InferenceContractError;
};

// One job as stored, a fresh value owned by the caller.
struct JobRecord {
  std::string id;
  std::string idempotency_key;
  std::string request_sha256;
  std::string capsule_id;
  std::string capsule_fingerprint;
  std::string state;
  std::optional<std::string> public_error;
  bool cancel_requested = false;
  std::string output_text;
  bool output_truncated = false;
  std::optional<base::Json> final_public_result;  // an object
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;

  // The record as a JSON object with its 14 keys in the order above.
  base::Json to_json() const;
  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

struct StateEvent {
  std::int64_t sequence = 0;
  std::optional<std::string> previous_state;
  std::string state;
  std::optional<std::string> public_error;
  std::string created_at;
  friend bool operator==(const StateEvent&, const StateEvent&) = default;
};

struct ReceiptRecord {
  std::string job_id;
  base::Json public_result;  // an object
  std::string private_receipt_path;
  std::string private_receipt_sha256;
  std::string created_at;
};

struct CreateJob {
  std::string idempotency_key = {};
  std::string request_sha256 = {};
  std::string capsule_id = {};
  std::string capsule_fingerprint = {};
  std::optional<std::string> job_id = std::nullopt;  // a fresh id when absent or empty
  std::optional<std::string> now = std::nullopt;
};

struct Transition {
  std::optional<std::string> public_error = std::nullopt;
  std::optional<base::Json> final_public_result = std::nullopt;
  std::optional<std::string> now = std::nullopt;
};

struct CommitReceipt {
  base::Json public_result = {};
  std::filesystem::path private_receipt_path = {};
  std::string private_receipt_sha256 = {};
  std::optional<std::string> terminal_state = std::nullopt;
  std::optional<std::string> public_error = std::nullopt;
  std::optional<std::string> now = std::nullopt;
};

struct PruneTerminal {
  std::int64_t keep_newest = 100;
  std::chrono::microseconds maximum_age = std::chrono::days(7);
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> now = std::nullopt;
};

// The current UTC time in the store's fixed form "YYYY-MM-DDTHH:MM:SS.ffffffZ" (27 characters),
// so that text order is time order.
std::string utc_now();
std::string utc_text(std::chrono::sys_time<std::chrono::microseconds> when);

class InferenceDatabase {
 public:
  // Expands a leading "~", makes the path absolute and resolves links as far as it exists.
  // Touches nothing on disk.
  explicit InferenceDatabase(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }

  // A new connection: the folder is created and set to 0700, the file and its "-wal"/"-shm"
  // companions to 0600; foreign keys on, busy timeout 30 s, WAL, synchronous NORMAL.
  base::sqlite::Connection connect() const;

  // Runs `block(connection)` on a fresh connection, commits when it returns, rolls back and
  // rethrows when it or the commit fails, and closes the connection in every case.
  template <class F>
  decltype(auto) session(F&& block) const {
    base::sqlite::Connection connection = connect();
    return base::sqlite::commit_after(connection, std::forward<F>(block));
  }

  void migrate() const;

  // (record, created): created is false when the key was already bound to the same request.
  std::pair<JobRecord, bool> create_job(const CreateJob& job) const;
  JobRecord get_job(const std::string& job_id) const;
  std::optional<JobRecord> get_job_by_idempotency_key(const std::string& idempotency_key) const;

  JobRecord transition(const std::string& job_id, const std::string& target,
                       const Transition& details = {}) const;
  JobRecord request_cancel(const std::string& job_id,
                           const std::optional<std::string>& now = std::nullopt) const;
  JobRecord append_output(const std::string& job_id, const std::string& delta,
                          const std::optional<std::string>& now = std::nullopt) const;
  std::vector<StateEvent> state_events(const std::string& job_id, std::int64_t after = 0) const;
  // Fails every job a restart interrupted with "runtime_restarted"; the ids, oldest first.
  std::vector<std::string> recover_interrupted(
      const std::optional<std::string>& now = std::nullopt) const;
  void commit_receipt(const std::string& job_id, const CommitReceipt& receipt) const;
  std::optional<ReceiptRecord> get_receipt(const std::string& job_id) const;
  // Deletes old terminal jobs; returns how many. A deleted job's private receipt goes with it
  // when it is "<job>.json" in the "receipts" folder beside the database (a stored path is never
  // trusted to name anything else), and so do the temporary receipts of jobs no longer running.
  // Files are removed after the commit and no link is followed.
  std::size_t prune_terminal(const PruneTerminal& options = {}) const;

 private:
  static JobRecord transition_connection(base::sqlite::Connection& connection,
                                         const std::string& job_id, const std::string& target,
                                         const std::optional<std::string>& public_error,
                                         const std::optional<base::Json>& final_public_result,
                                         const std::string& now);

  std::filesystem::path path_;
};

}  // namespace vellox::inference::database
