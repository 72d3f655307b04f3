/*
 * Keeps inference jobs in a SQLite database: one row per job with its current state and output,
 * one log row per state change, and at most one receipt row per job. migrate has to run before the
 * other methods, because they query the tables it creates. Arguments are mostly checked first, and
 * the database work then runs as a callback passed to session. Once a job exists, its state
 * changes only through transition_connection, which transition, request_cancel,
 * recover_interrupted and commit_receipt share. Receipt files live outside the database, so
 * prune_terminal has to clean up rows and files in step.
 */
#include "vellox/inference/database.hpp"

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::database {

using base::Json;
using base::sqlite::Connection;
using base::sqlite::Row;
using contracts::InferenceContractError;

// Both child tables reference inference_job with ON DELETE CASCADE, so deleting a job row also
// removes its events and receipt. The UNIQUE idempotency_key backs the lookup in create_job, and
// job_id as primary key of inference_receipt limits a job to one receipt. AUTOINCREMENT keeps
// sequence numbers from being reused after deletions, so a sequence a reader remembers stays
// usable as a cursor.
const std::string_view MIGRATION_V1 =
    "CREATE TABLE IF NOT EXISTS schema_migration ("
    "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS inference_job ("
    "id TEXT PRIMARY KEY, "
    "idempotency_key TEXT NOT NULL UNIQUE, "
    "request_sha256 TEXT NOT NULL, "
    "capsule_id TEXT NOT NULL, "
    "capsule_fingerprint TEXT NOT NULL, "
    "state TEXT NOT NULL, "
    "public_error TEXT, "
    "cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0, 1)), "
    "output_text TEXT NOT NULL DEFAULT '', "
    "output_truncated INTEGER NOT NULL DEFAULT 0 CHECK (output_truncated IN (0, 1)), "
    "final_public_result_json TEXT, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "finished_at TEXT);"
    "CREATE TABLE IF NOT EXISTS inference_state_event ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "job_id TEXT NOT NULL REFERENCES inference_job(id) ON DELETE CASCADE, "
    "previous_state TEXT, "
    "state TEXT NOT NULL, "
    "public_error TEXT, "
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS inference_receipt ("
    "job_id TEXT PRIMARY KEY REFERENCES inference_job(id) ON DELETE CASCADE, "
    "public_result_json TEXT NOT NULL, "
    "private_receipt_path TEXT NOT NULL, "
    "private_receipt_sha256 TEXT NOT NULL, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS inference_job_state_idx ON inference_job(state, created_at);"
    "CREATE INDEX IF NOT EXISTS inference_state_event_job_idx "
    "ON inference_state_event(job_id, sequence);";

namespace {

[[noreturn]] void refuse(const std::string& message) { throw InferenceContractError(message); }

const std::string& require_sha256(const std::string& value, std::string_view name) {
  if (!contracts::matches_sha256_pattern(value)) {
    refuse(std::string(name) + " must be a lowercase SHA-256 digest");
  }
  return value;
}

// Tells three cases apart: SQL NULL gives no value, a JSON object is returned parsed, and anything
// else throws InferenceDatabaseError. A syntax error is nested inside that exception, so the
// parser's own message is still reachable.
std::optional<Json> stored_object(const std::optional<std::string>& value, std::string_view name) {
  if (!value) return std::nullopt;
  Json parsed;
  try {
    parsed = base::parse_json(*value);
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(
        InferenceDatabaseError("stored " + std::string(name) + " is not valid JSON"));
  }
  if (!parsed.is_object()) {
    throw InferenceDatabaseError("stored " + std::string(name) + " is not a JSON object");
  }
  return parsed;
}

// Canonical JSON without its closing newline, as the JSON columns hold it.
std::string json_column(const Json& object) {
  std::string text = format::canonical_json(object);
  // Relies on the text ending in a newline; without one, this would cut off the closing brace and
  // store broken JSON.
  text.pop_back();
  return text;
}

// An empty string counts as no time given. Text from a caller is stored as it stands, so it should
// have the format of utc_text: creation times are later sorted and compared as plain strings.
std::string stamp(const std::optional<std::string>& now) {
  return now && !now->empty() ? *now : utc_now();
}

// Reads columns by name, so the row must come from a query that selects all of inference_job.
// Malformed JSON in final_public_result_json makes the whole read throw instead of returning a job
// without its result.
JobRecord job_from_row(const Row& row) {
  JobRecord job;
  job.id = row["id"].text();
  job.idempotency_key = row["idempotency_key"].text();
  job.request_sha256 = row["request_sha256"].text();
  job.capsule_id = row["capsule_id"].text();
  job.capsule_fingerprint = row["capsule_fingerprint"].text();
  job.state = row["state"].text();
  job.public_error = row["public_error"].optional_text();
  job.cancel_requested = row["cancel_requested"].integer() != 0;
  job.output_text = row["output_text"].text();
  job.output_truncated = row["output_truncated"].integer() != 0;
  job.final_public_result =
      stored_object(row["final_public_result_json"].optional_text(), "final public result");
  job.created_at = row["created_at"].text();
  job.updated_at = row["updated_at"].text();
  job.finished_at = row["finished_at"].optional_text();
  return job;
}

// Turns a missing row into InferenceJobNotFoundError. It runs on the caller's connection, so
// inside a transaction it also sees changes made there but not yet committed, which the writers
// use to return the updated job.
Row required_job(Connection& connection, const std::string& job_id) {
  std::optional<Row> row =
      connection.query_one("SELECT * FROM inference_job WHERE id = ?", {job_id});
  if (!row) {
    throw InferenceJobNotFoundError("local inference job " + base::quoted(job_id) +
                                    " does not exist");
  }
  return std::move(*row);
}

// Mode bits of an existing file, set through a descriptor that never follows a link.
void restrict_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO with no writer.
  base::UniqueFd fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
  base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
}

// Matches by fixed offsets in a 54-character name: dot at 0, job id at 1 to 32, dot at 33, random
// digits at 34 to 49, ".tmp" at 50 to 53. job_id is written only when the name matches in full, so
// callers must not read it after a false result.
bool is_receipt_temporary(std::string_view name, std::string& job_id) {
  // "." + job id + "." + 16 lowercase hexadecimal digits + ".tmp"
  if (name.size() != 1 + 32 + 1 + 16 + 4 || name[0] != '.' || name[33] != '.' ||
      !name.ends_with(".tmp")) {
    return false;
  }
  const std::string_view id = name.substr(1, 32);
  const std::string_view random = name.substr(34, 16);
  const bool random_is_hex = std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!contracts::matches_job_id_pattern(id) || !random_is_hex) return false;
  job_id = std::string(id);
  return true;
}

// Removes `path` when it is a regular file (not a link), ignoring one that is already gone.
void remove_regular_file(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (status && status->is_regular()) base::remove_file(path);
}

}  // namespace

// The constant width makes string order equal time order, which ORDER BY created_at and the cutoff
// comparison in prune_terminal depend on. A text of 20 characters has no fraction, and inserting
// at index 19 puts the zeros just before its last character.
std::string utc_text(std::chrono::sys_time<std::chrono::microseconds> when) {
  std::string text = base::utc_timestamp(when);
  // base leaves the fraction out when it is zero; the store always writes six digits.
  if (text.size() == 20) text.insert(19, ".000000");
  return text;
}

std::string utc_now() {
  return utc_text(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// Absent optional values are written as JSON null, so the object has the same keys for every job,
// finished or not.
Json JobRecord::to_json() const {
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return base::JsonObject{{"id", id},
                          {"idempotency_key", idempotency_key},
                          {"request_sha256", request_sha256},
                          {"capsule_id", capsule_id},
                          {"capsule_fingerprint", capsule_fingerprint},
                          {"state", state},
                          {"public_error", optional_text(public_error)},
                          {"cancel_requested", cancel_requested},
                          {"output_text", output_text},
                          {"output_truncated", output_truncated},
                          {"final_public_result", final_public_result.value_or(Json())},
                          {"created_at", created_at},
                          {"updated_at", updated_at},
                          {"finished_at", optional_text(finished_at)}};
}

// The path is made absolute and resolved once, so a later change of working directory does not
// move the store. If expand_user yields nothing, the path is used as given. prune_terminal
// compares stored receipt paths with the folder derived from path_, so both have to be resolved
// alike.
InferenceDatabase::InferenceDatabase(const std::filesystem::path& path)
    : path_(base::real_path(std::filesystem::absolute(base::expand_user(path).value_or(path)))) {}

// Creates the folder and database file when needed and sets up the connection. The permissions
// apply to the whole parent folder, so the database should not be placed in a directory that other
// users need to reach.
Connection InferenceDatabase::connect() const {
  const std::filesystem::path folder = path_.parent_path();
  base::make_directories(folder);
  // Owner only, on every connect: the jobs hold prompts and outputs.
  base::set_directory_permissions(folder, base::PRIVATE_DIRECTORY_MODE);
  Connection connection =
      Connection::open(path_, {.create = true, .busy_timeout_ms = 30000, .through_fs = true});
  // SQLite keeps this setting per connection and normally starts with it off. Without it the ON
  // DELETE CASCADE clauses do nothing, and pruning would leave orphaned events and receipts.
  connection.execute("PRAGMA foreign_keys = ON");
  connection.execute("PRAGMA busy_timeout = 30000");
  // WAL mode is recorded in the database file, so usually only the first connection has to switch.
  // Asking first avoids a mode change, which needs exclusive access, on later connects.
  const std::optional<Row> mode = connection.query_one("PRAGMA journal_mode");
  if (!mode || !(*mode)[0].is_text() || base::ascii_lower((*mode)[0].text()) != "wal") {
    connection.query("PRAGMA journal_mode = WAL");
  }
  connection.execute("PRAGMA synchronous = NORMAL");
  // Has to follow the open, which may have just created the file. The -wal and -shm companions
  // hold database content too, but exist only at times, hence the check before each one.
  restrict_file(path_);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path companion = path_.string() + suffix;
    if (base::lstat_path(companion)) restrict_file(companion);
  }
  return connection;
}

void InferenceDatabase::migrate() const {
  session([](Connection& connection) {
    // Created ahead of the full script so that the version query below also works on an empty
    // database.
    connection.execute(
        "CREATE TABLE IF NOT EXISTS schema_migration ("
        "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
    std::set<std::int64_t> applied;
    for (const Row& row : connection.query("SELECT version FROM schema_migration")) {
      applied.insert(row[0].integer());
    }
    // The set is ordered, so rbegin is the highest version applied. A database written by a newer
    // schema is refused before anything in it is changed.
    if (!applied.empty() && *applied.rbegin() > SCHEMA_VERSION) {
      throw InferenceDatabaseError("inference database schema is newer than this runtime");
    }
    // This return leaves the whole callback, so a step for a later version placed after it would
    // not run on databases that already have version 1. The script uses IF NOT EXISTS throughout,
    // so a run that stopped before the version row was written can be repeated.
    if (applied.contains(1)) return;
    connection.execute_script(MIGRATION_V1);
    connection.execute("INSERT INTO schema_migration(version, applied_at) VALUES (?, ?)",
                       {std::int64_t{1}, utc_now()});
  });
}

// Creates a job, or finds the one already bound to the idempotency key; the bool is true only for
// a new job. On a repeat, the id and time passed in are ignored and the stored job is returned in
// whatever state it has reached.
std::pair<JobRecord, bool> InferenceDatabase::create_job(const CreateJob& job) const {
  const std::string key = contracts::validate_idempotency_key(Json(job.idempotency_key));
  require_sha256(job.request_sha256, "request_sha256");
  require_sha256(job.capsule_id, "capsule_id");
  require_sha256(job.capsule_fingerprint, "capsule_fingerprint");
  std::string id;
  if (job.job_id && !job.job_id->empty()) {
    id = *job.job_id;
  } else {
    // Dropping the four hyphens from a 36-character UUID leaves 32 characters, the id length
    // is_receipt_temporary expects in file names.
    id = base::crypto::random_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  }
  contracts::validate_job_id(Json(id));
  const std::string now = stamp(job.now);
  return session([&](Connection& connection) -> std::pair<JobRecord, bool> {
    // Takes the write lock before the lookup. With a plain BEGIN, two callers with the same new
    // key could both find no row, and one would then fail instead of getting the existing job.
    connection.execute("BEGIN IMMEDIATE");
    if (std::optional<Row> row =
            connection.query_one("SELECT * FROM inference_job WHERE idempotency_key = ?", {key})) {
      // A key stands for one exact request. All three digests must match, otherwise the caller
      // would receive the job of a different request.
      if ((*row)["request_sha256"].text() != job.request_sha256 ||
          (*row)["capsule_id"].text() != job.capsule_id ||
          (*row)["capsule_fingerprint"].text() != job.capsule_fingerprint) {
        throw InferenceJobConflictError(
            "idempotency key is already bound to a different inference request");
      }
      return {job_from_row(*row), false};
    }
    connection.execute(
        "INSERT INTO inference_job(id, idempotency_key, request_sha256, capsule_id, "
        "capsule_fingerprint, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, key, job.request_sha256, job.capsule_id, job.capsule_fingerprint, "accepted", now,
         now});
    // The first event has no previous state, so the log of a job starts with its creation.
    connection.execute(
        "INSERT INTO inference_state_event(job_id, previous_state, state, public_error, "
        "created_at) VALUES (?, ?, ?, ?, ?)",
        {id, nullptr, "accepted", nullptr, now});
    return {job_from_row(required_job(connection, id)), true};
  });
}

JobRecord InferenceDatabase::get_job(const std::string& job_id) const {
  contracts::validate_job_id(Json(job_id));
  return session(
      [&](Connection& connection) { return job_from_row(required_job(connection, job_id)); });
}

// Unlike get_job, an unknown key is an ordinary result here and gives no value instead of an
// exception.
std::optional<JobRecord> InferenceDatabase::get_job_by_idempotency_key(
    const std::string& idempotency_key) const {
  const std::string key = contracts::validate_idempotency_key(Json(idempotency_key));
  const std::optional<Row> row = session([&](Connection& connection) {
    return connection.query_one("SELECT * FROM inference_job WHERE idempotency_key = ?", {key});
  });
  if (!row) return std::nullopt;
  return job_from_row(*row);
}

// Moves a job to target and logs the change. The caller must already hold a write transaction,
// since the row is read, checked, updated and logged in separate statements. public_error and the
// result JSON are overwritten with what is passed, null included, and finished_at is set only for
// terminal states.
JobRecord InferenceDatabase::transition_connection(Connection& connection,
                                                   const std::string& job_id,
                                                   const std::string& target,
                                                   const std::optional<std::string>& public_error,
                                                   const std::optional<Json>& final_public_result,
                                                   const std::string& now) {
  const Row row = required_job(connection, job_id);
  const std::string current = row["state"].text();
  // Repeating a transition is harmless: nothing is written, no event is added, and any error or
  // result passed along is ignored in favour of what is stored.
  if (current == target) return job_from_row(row);
  contracts::validate_transition(current, target);
  const bool terminal = contracts::TERMINAL_STATES.contains(target);
  // Only "completed" may end a job without a public error.
  if (terminal && target != "completed" && !public_error) {
    refuse("terminal state " + target + " requires a public error");
  }
  if (!terminal && (public_error || final_public_result)) {
    refuse("non-terminal transitions cannot contain final result data");
  }
  std::optional<std::string> result_text;
  if (final_public_result) {
    if (!final_public_result->is_object()) refuse("final_public_result must be an object");
    result_text = json_column(*final_public_result);
  }
  const std::optional<std::string> finished_at =
      terminal ? std::optional<std::string>(now) : std::nullopt;
  connection.execute(
      "UPDATE inference_job SET state = ?, public_error = ?, final_public_result_json = ?, "
      "updated_at = ?, finished_at = ? WHERE id = ?",
      {target, public_error, result_text, now, finished_at, job_id});
  connection.execute(
      "INSERT INTO inference_state_event(job_id, previous_state, state, public_error, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {job_id, current, target, public_error, now});
  return job_from_row(required_job(connection, job_id));
}

JobRecord InferenceDatabase::transition(const std::string& job_id, const std::string& target,
                                        const Transition& details) const {
  contracts::validate_job_id(Json(job_id));
  contracts::validate_state(Json(target));
  // Checked against the target state before a transaction is opened, so bad input takes no lock.
  const std::optional<std::string> public_error =
      contracts::validate_public_error(details.public_error, target);
  const std::string now = stamp(details.now);
  return session([&](Connection& connection) {
    connection.execute("BEGIN IMMEDIATE");
    return transition_connection(connection, job_id, target, public_error,
                                 details.final_public_result, now);
  });
}

JobRecord InferenceDatabase::request_cancel(const std::string& job_id,
                                            const std::optional<std::string>& now) const {
  contracts::validate_job_id(Json(job_id));
  const std::string timestamp = stamp(now);
  return session([&](Connection& connection) {
    connection.execute("BEGIN IMMEDIATE");
    const Row row = required_job(connection, job_id);
    const std::string& state = row["state"].text();
    // Cancelling twice, or after the job has ended, returns the job unchanged rather than failing.
    // That matters because a job can finish just before the request gets the lock.
    if (contracts::TERMINAL_STATES.contains(state) || state == "cancelling") {
      return job_from_row(row);
    }
    // Set in the same transaction as the move to "cancelling", so readers do not see one without
    // the other. updated_at is left to the transition.
    connection.execute("UPDATE inference_job SET cancel_requested = 1 WHERE id = ?", {job_id});
    return transition_connection(connection, job_id, "cancelling", std::nullopt, std::nullopt,
                                 timestamp);
  });
}

// Adds text to the output of a generating job and cuts the total at the limit. Deltas arriving
// after that are still accepted, but they leave the text as it is.
JobRecord InferenceDatabase::append_output(const std::string& job_id, const std::string& delta,
                                           const std::optional<std::string>& now) const {
  contracts::validate_job_id(Json(job_id));
  if (delta.empty() || delta.find('\0') != std::string::npos) {
    refuse("output delta must be non-empty text without NUL");
  }
  if (!base::is_valid_utf8(delta)) refuse("output delta must contain valid Unicode");
  const std::string timestamp = stamp(now);
  return session([&](Connection& connection) {
    connection.execute("BEGIN IMMEDIATE");
    const Row row = required_job(connection, job_id);
    if (row["state"].text() != "generating") {
      throw InferenceOutputStateError("output can only be appended while generating");
    }
    std::string combined = row["output_text"].text() + delta;
    // Cut at the first MAX_PERSISTED_OUTPUT_CHARACTERS code points: count lead bytes.
    std::size_t characters = 0;
    // Continuation bytes are skipped before the limit is checked, so a cut falls only where a new
    // character starts. With a limit of 2, "aéb" has bytes a, two for é, then b: the count reaches
    // 2 at é, and b at index 3 sets the cut. Text of exactly the limit never reaches the cut and
    // is not marked truncated.
    std::size_t cut = combined.size();
    for (std::size_t i = 0; i < combined.size(); ++i) {
      if ((static_cast<unsigned char>(combined[i]) & 0xC0) == 0x80) continue;
      if (characters == MAX_PERSISTED_OUTPUT_CHARACTERS) {
        cut = i;
        break;
      }
      ++characters;
    }
    const bool truncated = cut < combined.size();
    combined.resize(cut);
    // Once set, the flag stays set, even if a later delta causes no cut itself.
    const bool flag = row["output_truncated"].integer() != 0 || truncated;
    connection.execute(
        "UPDATE inference_job SET output_text = ?, output_truncated = ?, updated_at = ? "
        "WHERE id = ?",
        {combined, flag, timestamp, job_id});
    return job_from_row(required_job(connection, job_id));
  });
}

// Returns events with a sequence greater than after, oldest first, so passing the last sequence
// seen fetches only newer ones. Numbers are shared by all jobs, so gaps within one job are normal.
std::vector<StateEvent> InferenceDatabase::state_events(const std::string& job_id,
                                                        std::int64_t after) const {
  contracts::validate_job_id(Json(job_id));
  if (after < 0) refuse("after must be a non-negative integer");
  return session([&](Connection& connection) {
    // Called only for its exception: an unknown job must not look like a job without new events.
    required_job(connection, job_id);
    std::vector<StateEvent> events;
    for (const Row& row : connection.query(
             "SELECT sequence, previous_state, state, public_error, created_at "
             "FROM inference_state_event WHERE job_id = ? AND sequence > ? ORDER BY sequence ASC",
             {job_id, after})) {
      events.push_back({row["sequence"].integer(), row["previous_state"].optional_text(),
                        row["state"].text(), row["public_error"].optional_text(),
                        row["created_at"].text()});
    }
    return events;
  });
}

// Fails every job in a non-terminal state and returns their ids, oldest first. It cannot tell an
// abandoned job from one being worked on, so it has to run before any job processing starts.
std::vector<std::string> InferenceDatabase::recover_interrupted(
    const std::optional<std::string>& now) const {
  const std::string timestamp = stamp(now);
  return session([&](Connection& connection) {
    connection.execute("BEGIN IMMEDIATE");
    std::vector<std::string> failed;
    for (const Row& row :
         connection.query("SELECT id, state FROM inference_job ORDER BY created_at ASC")) {
      if (!contracts::NONTERMINAL_STATES.contains(row["state"].text())) continue;
      const std::string id = row["id"].text();
      transition_connection(connection, id, "failed", std::string("runtime_restarted"),
                            std::nullopt, timestamp);
      failed.push_back(id);
    }
    return failed;
  });
}

// Stores the receipt row, replacing an earlier one for the same job. With terminal_state it also
// ends the job in the same transaction, so neither is saved alone; without it, the job must
// already be terminal.
void InferenceDatabase::commit_receipt(const std::string& job_id,
                                       const CommitReceipt& receipt) const {
  contracts::validate_job_id(Json(job_id));
  require_sha256(receipt.private_receipt_sha256, "private_receipt_sha256");
  if (!receipt.public_result.is_object()) refuse("public_result must be an object");
  std::optional<std::string> public_error;
  if (receipt.terminal_state) {
    contracts::validate_state(Json(*receipt.terminal_state));
    // The state is held both in the job row and inside the public result, so the two must agree
    // before either is written.
    const Json* state = receipt.public_result.find("state");
    if (!contracts::TERMINAL_STATES.contains(*receipt.terminal_state) || state == nullptr ||
        !state->is_string() || state->as_string() != *receipt.terminal_state) {
      refuse("receipt terminal state must match the public result");
    }
    public_error = contracts::validate_public_error(receipt.public_error, receipt.terminal_state);
  } else if (receipt.public_error) {
    // Without a transition there is no job update to carry the error, so it is refused rather than
    // silently dropped.
    refuse("public_error requires an atomic terminal transition");
  }
  const std::filesystem::path given = receipt.private_receipt_path;
  const std::string receipt_path =
      base::real_path(std::filesystem::absolute(base::expand_user(given).value_or(given)))
          .lexically_normal()
          .string();
  const std::string timestamp = stamp(receipt.now);
  const std::string public_json = json_column(receipt.public_result);
  session([&](Connection& connection) {
    connection.execute("BEGIN IMMEDIATE");
    // Has to come before the terminal check below, which then sees the new state. If the job is
    // already in that state, its row stays as it was and only the receipt is written.
    if (receipt.terminal_state) {
      transition_connection(connection, job_id, *receipt.terminal_state, public_error,
                            receipt.public_result, timestamp);
    }
    const Row row = required_job(connection, job_id);
    if (!contracts::TERMINAL_STATES.contains(row["state"].text())) {
      refuse("a receipt can only be committed for a terminal job");
    }
    connection.execute(
        "INSERT INTO inference_receipt(job_id, public_result_json, private_receipt_path, "
        "private_receipt_sha256, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(job_id) DO UPDATE SET public_result_json = excluded.public_result_json, "
        "private_receipt_path = excluded.private_receipt_path, "
        "private_receipt_sha256 = excluded.private_receipt_sha256, "
        "created_at = excluded.created_at",
        {job_id, public_json, receipt_path, receipt.private_receipt_sha256, timestamp});
  });
}

std::optional<ReceiptRecord> InferenceDatabase::get_receipt(const std::string& job_id) const {
  contracts::validate_job_id(Json(job_id));
  const std::optional<Row> row = session([&](Connection& connection) {
    required_job(connection, job_id);
    return connection.query_one("SELECT * FROM inference_receipt WHERE job_id = ?", {job_id});
  });
  if (!row) return std::nullopt;
  // stored_object returns no value only for a missing input, and text is always passed here, so
  // the dereference is valid.
  return ReceiptRecord{(*row)["job_id"].text(),
                       *stored_object((*row)["public_result_json"].text(), "public result"),
                       (*row)["private_receipt_path"].text(),
                       (*row)["private_receipt_sha256"].text(), (*row)["created_at"].text()};
}

// Deletes terminal jobs and returns how many, not counting files. A job survives only if it is
// among the keep_newest latest and not older than maximum_age. With now at 10 January, an age of 5
// days and keep_newest 2, jobs from 9, 4 and 3 January leave one: the third is outside the newest
// two, and the second is before the cutoff of 5 January.
std::size_t InferenceDatabase::prune_terminal(const PruneTerminal& options) const {
  // SQLite reads a negative LIMIT as no limit, which would protect every job. Zero is allowed and
  // protects none.
  if (options.keep_newest < 0) refuse("keep_newest must be a non-negative integer");
  const auto now = options.now.value_or(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  const std::string cutoff = utc_text(now - options.maximum_age);
  const std::filesystem::path receipts = path_.parent_path() / "receipts";
  std::vector<std::filesystem::path> receipt_files;
  std::vector<std::filesystem::path> stale_temporaries;
  const std::size_t deleted = session([&](Connection& connection) {
    connection.execute("BEGIN IMMEDIATE");
    base::sqlite::Params states;
    // The four states fill the four placeholders in both queries below, so a change to this list
    // needs the same change there.
    for (const char* state : {"cancelled", "completed", "failed", "rejected"}) {
      states.emplace_back(std::string(state));
    }
    base::sqlite::Params protected_params = states;
    protected_params.emplace_back(options.keep_newest);
    std::set<std::string> protected_ids;
    for (const Row& row : connection.query("SELECT id FROM inference_job WHERE state IN (?,?,?,?) "
                                           "ORDER BY created_at DESC, id DESC LIMIT ?",
                                           protected_params)) {
      protected_ids.insert(row["id"].text());
    }
    std::vector<std::string> doomed;
    for (const Row& row : connection.query(
             "SELECT id, created_at FROM inference_job WHERE state IN (?,?,?,?)", states)) {
      // The comparison is strict, so a protected job created exactly at the cutoff is kept.
      if (!protected_ids.contains(row["id"].text()) || row["created_at"].text() < cutoff) {
        doomed.push_back(row["id"].text());
      }
    }
    for (const std::string& id : doomed) {
      // Must be read before the DELETE, which removes the receipt row by cascade and the path with
      // it.
      if (std::optional<Row> receipt = connection.query_one(
              "SELECT private_receipt_path FROM inference_receipt WHERE job_id = ?", {id})) {
        const std::filesystem::path file = (*receipt)["private_receipt_path"].text();
        // Only the job's own file in the store's receipts folder: a stored path is never
        // trusted to name anything else.
        if (file.parent_path() == receipts && file.filename() == id + ".json") {
          receipt_files.push_back(file);
        }
      }
      connection.execute("DELETE FROM inference_job WHERE id = ?", {id});
    }
    // A temporary receipt is stale once its job is no longer running (or no longer exists).
    const std::optional<base::FileStatus> folder = base::lstat_path(receipts);
    if (folder && folder->is_directory()) {
      // Runs after the deletions, so temporary files of jobs just removed are found stale in the
      // same pass. Names that do not match the pattern are left alone.
      for (const std::string& name : base::list_directory(receipts)) {
        std::string job_id;
        if (!is_receipt_temporary(name, job_id)) continue;
        const std::optional<Row> job =
            connection.query_one("SELECT state FROM inference_job WHERE id = ?", {job_id});
        if (!job || !contracts::NONTERMINAL_STATES.contains((*job)["state"].text())) {
          stale_temporaries.push_back(receipts / name);
        }
      }
    }
    return doomed.size();
  });
  // After the commit: a file removed before a rollback would leave a receipt row without its file.
  for (const auto& file : receipt_files) remove_regular_file(file);
  for (const auto& file : stale_temporaries) remove_regular_file(file);
  return deleted;
}

}  // namespace vellox::inference::database
