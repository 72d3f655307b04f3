// Download rows: canonical documents with their digests, the full-row read with every consistency
// rule, and the generation-guarded writes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/stores/repository/native_memory.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::repository {
namespace {

using state::DownloadRecord;
using state::DownloadStatus;
using state::PullCommand;
using state::ResolvedPull;

struct ErrorName {
  std::string_view code;
  std::string_view name;
};
// Indexed by the numeric value of RepositoryError in code() and debug_name(), so the entries must
// stay in the order of the enum, and a new error needs its entry here.
constexpr std::array<ErrorName, 5> ERROR_NAMES{{{"repository_storage", "Storage"},
                                                {"repository_corrupt", "Corrupt"},
                                                {"repository_conflict", "Conflict"},
                                                {"repository_future_schema", "FutureSchema"},
                                                {"repository_unsafe_path", "UnsafePath"}}};

// decode_row and screened_sizes read these columns by position: the key is 0, six pairs of
// document and digest fill 1 to 12, the closure is 13 and the generation 14. Moving a column means
// changing both readers and the two listings below.
constexpr std::string_view SELECT_BY_ID =
    "SELECT idempotency_key, command_json, command_sha256, record_json, record_sha256, "
    "resolution_json, resolution_sha256, transport_plan_json, transport_plan_sha256, "
    "origin_plan_json, origin_plan_sha256, signed_resolution_json, signed_resolution_sha256, "
    "active_closure, generation FROM download_state WHERE id = ?1";
// The id breaks ties between downloads created at the same time, so the order of a listing is the
// same on each read.
constexpr std::string_view SELECT_ALL =
    "SELECT idempotency_key, command_json, command_sha256, record_json, record_sha256, "
    "resolution_json, resolution_sha256, transport_plan_json, transport_plan_sha256, "
    "origin_plan_json, origin_plan_sha256, signed_resolution_json, signed_resolution_sha256, "
    "active_closure, generation FROM download_state ORDER BY created_at, id";
// The same columns, then the row's own id and creation time (15 and 16).
constexpr std::string_view SELECT_ALL_ROWS =
    "SELECT idempotency_key, command_json, command_sha256, record_json, record_sha256, "
    "resolution_json, resolution_sha256, transport_plan_json, transport_plan_sha256, "
    "origin_plan_json, origin_plan_sha256, signed_resolution_json, signed_resolution_sha256, "
    "active_closure, generation, id, created_at FROM download_state ORDER BY created_at, id";

// A new row starts at generation 0, and ?7 is used twice so that updated_at begins equal to
// created_at. The document columns left out here stay NULL until a resolution is stored.
constexpr std::string_view INSERT_DOWNLOAD = R"sql(INSERT INTO download_state (
                    id, idempotency_key, command_json, command_sha256,
                    record_json, record_sha256, generation, created_at, updated_at
                 ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7))sql";
// The generation in the WHERE clause is the one the caller read. If another writer has raised it
// since, no row matches and the changed-row count of 0 tells the caller so.
constexpr std::string_view UPDATE_RECORD_AND_RESOLUTION = R"sql(UPDATE download_state
                 SET record_json = ?1, record_sha256 = ?2,
                     resolution_json = ?3, resolution_sha256 = ?4,
                     generation = ?5, updated_at = ?6
                 WHERE id = ?7 AND generation = ?8)sql";
// The closure that was read is compared along with the generation, so a switch applies only to the
// row state it was checked against.
constexpr std::string_view UPDATE_RECORD_AND_CLOSURE = R"sql(UPDATE download_state
                 SET record_json = ?1, record_sha256 = ?2,
                     active_closure = ?3, generation = ?4, updated_at = ?5
                 WHERE id = ?6 AND generation = ?7
                   AND active_closure = ?8)sql";
// The NULL conditions make this a one-time write: once a resolution or plan is stored, the
// statement matches no row, whatever the caller checked before.
constexpr std::string_view UPDATE_SIGNED_RESOLUTION = R"sql(UPDATE download_state
                 SET record_json = ?1, record_sha256 = ?2,
                     resolution_json = ?3, resolution_sha256 = ?4,
                     transport_plan_json = ?5, transport_plan_sha256 = ?6,
                     origin_plan_json = ?7, origin_plan_sha256 = ?8,
                     signed_resolution_json = ?9, signed_resolution_sha256 = ?10,
                     generation = ?11, updated_at = ?12
                 WHERE id = ?13 AND generation = ?14
                   AND resolution_json IS NULL
                   AND transport_plan_json IS NULL
                   AND origin_plan_json IS NULL
                   AND signed_resolution_json IS NULL)sql";
// A fresh asset row has no chosen source, no attempts, no verification time and generation 0.
// Completed bytes and state are bound, because an empty asset starts as complete.
constexpr std::string_view INSERT_ASSET = R"sql(INSERT INTO asset_progress (
                        download_id, ordinal, kind, transport_id, path,
                        expected_bytes, expected_sha256, completed_bytes,
                        state, selected_source, attempts, verified_at, generation
                     ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, 0, NULL, 0))sql";
constexpr std::string_view INSERT_ORIGIN_FILE = R"sql(INSERT INTO origin_file_progress (
                        download_id, ordinal, artifact_id, path, origin_path,
                        expected_bytes, expected_sha256, xet_file_id,
                        completed_bytes, state, selected_adapter, attempts,
                        verified_at, generation
                     ) VALUES (
                        ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,
                        NULL, 0, NULL, 0
                     ))sql";

// Corrupt is for data that breaks a rule by itself or contradicts its own row. Conflict, below, is
// for a write that does not fit what is stored. decode_row turns the second into the first, since
// a row that was only read has no writer to blame.
void corrupt_unless(bool holds) {
  if (!holds) fail(RepositoryError::Corrupt);
}
void conflict_unless(bool holds) {
  if (!holds) fail(RepositoryError::Conflict);
}

// The view points into the given bytes, so it must not outlive them; column_bytes copies it into a
// string for that reason.
std::string_view as_text(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// Document text is bound through this copy so that SQLite stores a blob. screened_sizes accepts
// documents only in that type.
base::Bytes as_blob(std::string_view text) {
  return base::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                     reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

std::string sha256_text(std::string_view bytes) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The canonical bytes of a value, or nothing when it has no canonical form.
std::optional<std::string> canonical_text(const base::Json& value) {
  // Sorted members and one closing line feed give equal values equal bytes, for example
  // {"b":1,"a":2} becomes {"a":2,"b":1} and a line feed. Digests and the comparisons on reading
  // rest on that.
  try {
    std::string text = base::write_json(value, {.sort_keys = true});
    text.push_back('\n');
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Steps 1 to 4 of reading a stored document: size, digest, parse, canonical form.
base::Json open_document(std::string_view bytes, std::string_view sha256) {
  // The length comes first, so an oversized column is neither hashed nor parsed.
  corrupt_unless(bytes.size() <= MAX_STORED_DOCUMENT_BYTES);
  corrupt_unless(sha256_text(bytes) == sha256);
  base::Json value;
  try {
    value = base::parse_json(bytes);
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
  // The parsed value is written again and compared with the stored bytes. Extra spaces, another
  // member order or a missing final line feed are therefore refused even when the digest matches.
  const std::optional<std::string> canonical = canonical_text(value);
  corrupt_unless(canonical && *canonical == bytes);
  return value;
}

// Adds a second round trip to open_document, this time through the typed value. If reading the
// type drops or changes something in the JSON, encoding it again gives other bytes and the
// document is refused instead of being accepted with a loss.
template <class T>
T decode_typed(std::string_view bytes, std::string_view sha256) {
  const base::Json value = open_document(bytes, sha256);
  std::optional<T> typed = T::read(value);
  corrupt_unless(typed.has_value());
  // encode_document reports a value it cannot encode as Storage. Here the value came from a stored
  // row, so the error is changed to Corrupt.
  try {
    corrupt_unless(encode_document(typed->to_json()).bytes == bytes);
  } catch (const RepositoryFailure&) {
    fail(RepositoryError::Corrupt);
  }
  return std::move(*typed);
}

// A column read as the text or blob it must be; NULL gives nothing.
std::optional<std::string> column_bytes(const base::sqlite::Value& value) {
  // Text and blob are both accepted, and the stricter blob rule is left to screened_sizes. A
  // number in such a column is refused.
  if (value.is_null()) return std::nullopt;
  if (value.is_blob()) return std::string(as_text(value.blob()));
  if (value.is_text()) return value.text();
  fail(RepositoryError::Corrupt);
}

std::string required_text(const base::sqlite::Value& value) {
  if (!value.is_text()) fail(RepositoryError::Corrupt);
  return value.text();
}

// Both columns of a pair NULL, or both present.
std::optional<std::pair<std::string, std::string>> column_pair(const base::sqlite::Value& bytes,
                                                               const base::sqlite::Value& sha) {
  const std::optional<std::string> document = column_bytes(bytes);
  const std::optional<std::string> digest = column_bytes(sha);
  // A document without its digest, or a digest without its document, is damage and not an absent
  // document. Only two NULLs mean that nothing was stored.
  corrupt_unless(document.has_value() == digest.has_value());
  if (!document) return std::nullopt;
  return std::pair{*document, *digest};
}

bool same_command(const PullCommand& a, const PullCommand& b) { return a == b; }

// The time is taken from the record and not from a clock: finished, else started, else created. A
// write that changes only byte counts while a download runs therefore leaves the column at the
// start time.
std::string updated_at(const DownloadRecord& record) {
  if (record.finished_at) return *record.finished_at;
  if (record.started_at) return *record.started_at;
  return record.created_at;
}

// SQLite integers are signed 64-bit, so the largest such value is refused before one is added.
// Without the check the stored number would turn negative, and decode_row would then refuse the
// row.
std::int64_t next_generation(std::uint64_t generation) {
  if (generation >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(RepositoryError::Storage);
  }
  return static_cast<std::int64_t>(generation + 1);
}

// IMMEDIATE takes the write lock at once. A lock held by another writer shows up here as Storage,
// before any statement has run, and not in the middle of the block.
void begin_immediate(base::sqlite::Connection& connection) {
  try {
    connection.execute_statements("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
}

// A COMMIT that fails can leave the transaction open, so it is rolled back here; otherwise the
// next BEGIN on this connection would fail.
void commit(base::sqlite::Connection& connection) {
  try {
    connection.execute_statements("COMMIT");
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(connection);
    fail(RepositoryError::Storage);
  }
}

// Runs one write statement inside the open transaction: an engine error is Conflict, a binding
// failure Storage; returns the changed-row count.
std::int64_t run_write(base::sqlite::Connection& connection, std::string_view sql,
                       const base::sqlite::Params& params) {
  // Constraint violations arrive as engine errors, which is how a second insert with a used
  // idempotency key becomes Conflict. A statement that runs but matches no row is not an error, so
  // callers check the count themselves.
  try {
    return connection.execute(sql, params);
  } catch (const base::sqlite::Error&) {
    fail(RepositoryError::Conflict);
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
}

// Runs `block` inside BEGIN IMMEDIATE ... COMMIT; every failure rolls back.
template <class Block>
void in_write_transaction(base::sqlite::Connection& connection, Block&& block) {
  // This stays outside the try block because there is nothing to roll back when it fails. The
  // commit at the end is outside as well, since it does its own rollback.
  begin_immediate(connection);
  try {
    block();
  } catch (...) {
    base::sqlite::rollback_quietly(connection);
    // The original exception goes on unchanged, so a Conflict raised inside the block reaches the
    // caller as Conflict.
    throw;
  }
  commit(connection);
}

// A value above the signed 64-bit maximum would be stored as a negative number, so it is refused
// instead of cast.
base::sqlite::Value u64_value(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(RepositoryError::Storage);
  }
  return base::sqlite::Value(static_cast<std::int64_t>(value));
}

// Builds the typed download from the 15 selected columns and applies the consistency rules to the
// result. The order matters: the origin plan is parsed against the transport plan, and the binding
// checks at the end need the resolution and both plans in place.
StoredDownload decode_row(const base::sqlite::Row& row) {
  StoredDownload stored;
  stored.idempotency_key = required_text(row[0]);
  const std::optional<std::string> command_json = column_bytes(row[1]);
  const std::optional<std::string> record_json = column_bytes(row[3]);
  // Command and record belong to each row; the four later documents may be absent, since they come
  // only with a resolution.
  corrupt_unless(command_json && record_json);
  stored.command = decode_command(*command_json, required_text(row[2]));
  stored.record = decode_record(*record_json, required_text(row[4]));
  corrupt_unless(stored.command.validate());
  // The digest shows only that the bytes are the ones that were written. This checks that the
  // fields make sense together, and changes the agent's own failure type into the repository's.
  try {
    stored.record.validate_observable();
  } catch (const state::AgentFailure&) {
    fail(RepositoryError::Corrupt);
  }
  if (const auto pair = column_pair(row[5], row[6])) {
    stored.resolution = decode_resolution(pair->first, pair->second);
  }
  if (const auto pair = column_pair(row[7], row[8])) {
    // Plans are read by their own parser and skip open_document, so the digest has to be compared
    // here.
    corrupt_unless(sha256_text(pair->first) == pair->second);
    try {
      stored.transport_plan = transport::parse_transport_plan(pair->first);
    } catch (const std::exception&) {
      fail(RepositoryError::Corrupt);
    }
  }
  if (const auto pair = column_pair(row[9], row[10])) {
    // An origin plan without a transport plan is refused, which also guards the dereference in the
    // parse call below.
    corrupt_unless(sha256_text(pair->first) == pair->second && stored.transport_plan);
    try {
      stored.origin_plan = origin::parse_origin_plan(pair->first, *stored.transport_plan);
    } catch (const std::exception&) {
      fail(RepositoryError::Corrupt);
    }
  }
  if (const auto pair = column_pair(row[11], row[12])) {
    stored.signed_resolution = decode_envelope(pair->first, pair->second);
  }
  // The record repeats these three fields of the command, so a difference means that the two
  // documents do not belong together even if each is valid alone.
  corrupt_unless(stored.command.source == stored.record.source &&
                 stored.command.mode == stored.record.mode &&
                 stored.command.target == stored.record.target);
  const std::string closure = required_text(row[13]);
  if (closure == "transport") {
    stored.active_closure = DownloadClosure::Transport;
  } else if (closure == "origin") {
    stored.active_closure = DownloadClosure::Origin;
  } else {
    fail(RepositoryError::Corrupt);
  }
  // Checked before the cast, because a negative number would turn into a huge unsigned generation.
  corrupt_unless(row[14].is_integer() && row[14].integer() >= 0);
  stored.generation = static_cast<std::uint64_t>(row[14].integer());
  // The binding checks raise Conflict for a mismatch, as suits a proposed write. On a stored row
  // the same mismatch is damage, so each failure from this block leaves as Corrupt.
  try {
    if (stored.transport_plan) {
      stored.transport_plan->validate();
      validate_plan_binding(stored, *stored.transport_plan);
    }
    if (stored.origin_plan) validate_origin_plan_binding(stored, *stored.origin_plan);
    if (stored.signed_resolution) {
      // The next call dereferences the resolution, so a signed envelope stored without one has to
      // be refused first.
      corrupt_unless(stored.resolution.has_value());
      validate_signed_resolution_binding(stored, *stored.resolution, *stored.signed_resolution);
    }
    // Runs for rows without any plan too, which is how a row marked origin but lacking an origin
    // plan is caught.
    validate_active_closure(stored);
  } catch (const RepositoryFailure&) {
    fail(RepositoryError::Corrupt);
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
  return stored;
}

}  // namespace

// ---- Errors ----

std::string_view code(RepositoryError error) noexcept {
  return ERROR_NAMES[static_cast<std::size_t>(error)].code;
}
std::string_view debug_name(RepositoryError error) noexcept {
  return ERROR_NAMES[static_cast<std::size_t>(error)].name;
}
// The message of the exception is the machine-readable code, such as repository_conflict, and
// error() keeps the enum value for callers that branch on it.
RepositoryFailure::RepositoryFailure(RepositoryError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}
void fail(RepositoryError error) { throw RepositoryFailure(error); }

// Storage and UnsafePath both come out as RepositoryStorage, so a caller that sees only the agent
// error cannot tell a refused path from a failed query.
state::AgentError agent_error(RepositoryError error) noexcept {
  switch (error) {
    case RepositoryError::Corrupt:
      return state::AgentError::StateCorrupt;
    case RepositoryError::Conflict:
      return state::AgentError::StateConflict;
    case RepositoryError::FutureSchema:
      return state::AgentError::FutureSchema;
    case RepositoryError::Storage:
    case RepositoryError::UnsafePath:
      break;
  }
  return state::AgentError::RepositoryStorage;
}

// These two words are what decode_row and screened_sizes accept in the closure column; a new
// closure has to be added in all three places.
std::string_view closure_text(DownloadClosure closure) noexcept {
  return closure == DownloadClosure::Origin ? "origin" : "transport";
}

// ---- Documents ----

EncodedDocument encode_document(const base::Json& value) {
  std::optional<std::string> bytes = canonical_text(value);
  // The limit applies to the JSON without its closing line feed, hence the minus one. The text
  // holds at least that line feed, so the subtraction cannot wrap.
  if (!bytes || bytes->size() - 1 > MAX_DOCUMENT_BYTES) fail(RepositoryError::Storage);
  EncodedDocument document{.bytes = std::move(*bytes), .sha256 = {}};
  // Hashed after the bytes are in place, so the digest covers the closing line feed, just as
  // open_document hashes the whole column.
  document.sha256 = sha256_text(document.bytes);
  return document;
}

PullCommand decode_command(std::string_view bytes, std::string_view sha256) {
  return decode_typed<PullCommand>(bytes, sha256);
}
DownloadRecord decode_record(std::string_view bytes, std::string_view sha256) {
  return decode_typed<DownloadRecord>(bytes, sha256);
}
// A resolution is also validated here, which decode_typed does not do, so both row reading and
// direct callers get one that keeps its own rules.
ResolvedPull decode_resolution(std::string_view bytes, std::string_view sha256) {
  ResolvedPull resolution = decode_typed<ResolvedPull>(bytes, sha256);
  try {
    resolution.validate();
  } catch (const state::AgentFailure&) {
    fail(RepositoryError::Corrupt);
  }
  return resolution;
}
resolution::ResolutionEnvelope decode_envelope(std::string_view bytes, std::string_view sha256) {
  return decode_typed<resolution::ResolutionEnvelope>(bytes, sha256);
}

// ---- Consistency rules ----

void validate_plan_binding(const StoredDownload& stored, const transport::TransportPlan& plan) {
  // A plan makes sense only beside the resolution that chose it. With none present the check stops
  // here, before the dereference.
  conflict_unless(stored.resolution.has_value());
  const ResolvedPull& resolution = *stored.resolution;
  // Revision, asset count and physical size must agree between plan and resolution, and the record
  // must name the same resolved revision. A plan for another revision fails even if its totals
  // happen to match.
  conflict_unless(resolution.transport_revision == plan.revision_id &&
                  resolution.assets == plan.totals.assets &&
                  resolution.physical_bytes == plan.totals.physical_bytes &&
                  stored.record.resolved_revision == resolution.resolved_revision);
}

// Checks the plan against the transport plan first and then both revisions against the resolution.
// A failure inside the plan's own check becomes Conflict too, so callers get one kind of error for
// a mismatch.
void validate_origin_plan_binding(const StoredDownload& stored, const origin::OriginPlan& plan) {
  conflict_unless(stored.resolution && stored.transport_plan);
  try {
    plan.validate_against(*stored.transport_plan);
  } catch (const std::exception&) {
    fail(RepositoryError::Conflict);
  }
  const ResolvedPull& resolution = *stored.resolution;
  conflict_unless(resolution.transport_revision == plan.transport_revision_id &&
                  resolution.resolved_revision == plan.resolved_commit &&
                  stored.record.resolved_revision == resolution.resolved_revision);
}

// The record's byte counts must match the closure in use. With 100 physical bytes of which 30 are
// held locally, the transport closure needs 70 required and 30 reused, while the origin closure
// needs reused 0 and the origin plan's full size, whatever the status.
void validate_active_closure(const StoredDownload& stored) {
  const DownloadRecord& record = stored.record;
  if (stored.active_closure == DownloadClosure::Origin) {
    corrupt_unless(stored.origin_plan && record.local_reused_bytes == 0 &&
                   record.required_transport_bytes == stored.origin_plan->totals.physical_bytes);
    return;
  }
  // For the transport closure the counts are compared only while downloading; a queued or
  // resolving record has no resolution to compare with.
  if (record.status != DownloadStatus::Downloading) return;
  corrupt_unless(stored.resolution.has_value());
  const ResolvedPull& resolution = *stored.resolution;
  // The first comparison keeps the subtraction in the next one from going below zero.
  corrupt_unless(resolution.physical_bytes >= resolution.local_reused_bytes &&
                 record.required_transport_bytes ==
                     resolution.physical_bytes - resolution.local_reused_bytes &&
                 record.local_reused_bytes == resolution.local_reused_bytes);
}

// The separate columns repeat what the envelope contains, so request, resolution and both plans
// must equal its parts. A row in which one column was exchanged for another valid document is
// refused here.
void validate_signed_resolution_binding(const StoredDownload& stored,
                                        const ResolvedPull& resolution,
                                        const resolution::ResolutionEnvelope& envelope) {
  corrupt_unless(same_command(envelope.payload.request, stored.command));
  corrupt_unless(envelope.resolved_pull() == resolution);
  corrupt_unless(stored.transport_plan && *stored.transport_plan == envelope.payload.transport);
  corrupt_unless(stored.origin_plan && *stored.origin_plan == envelope.payload.origin);
  // The bytes are thrown away; the call is made because it throws when the envelope has no
  // canonical form.
  try {
    (void)envelope.canonical_bytes();
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
}

// Identity, format, version, source, mode, target and creation time are fixed at insertion.
// Listings sort by the creation time and the command must keep matching the record, so a
// replacement may change progress but none of these. Which status may follow which is left to the
// caller.
void validate_immutable_record(const DownloadRecord& stored, const DownloadRecord& record) {
  conflict_unless(record.id == stored.id && record.format == stored.format &&
                  record.version == stored.version && record.source == stored.source &&
                  record.mode == stored.mode && record.target == stored.target &&
                  record.created_at == stored.created_at);
  try {
    record.validate_observable();
  } catch (const state::AgentFailure&) {
    fail(RepositoryError::Corrupt);
  }
}

// Applied before anything is encoded or written. It holds a new row to the agreement between
// command and record that decode_row demands later, so an insert cannot leave a row that fails on
// its first read.
void validate_new_record(std::string_view idempotency_key, const PullCommand& command,
                         const DownloadRecord& record) {
  corrupt_unless(command.validate());
  try {
    record.validate_observable();
  } catch (const state::AgentFailure&) {
    fail(RepositoryError::Corrupt);
  }
  corrupt_unless(state::is_identifier(idempotency_key) && command.source == record.source &&
                 command.mode == record.mode && command.target == record.target);
}

// ---- Reads ----

std::optional<StoredDownload> SqliteStateRepository::get(std::string_view id) {
  // With a custody the file is checked again and the row goes through the native reader; otherwise
  // one query and decode_row do the work.
  if (custody_) {
    revalidate_or(RepositoryError::UnsafePath);
    return native_work_record(id);
  }
  std::optional<base::sqlite::Row> row;
  try {
    row = connection_.query_one(SELECT_BY_ID, {base::sqlite::Value(id)});
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  // A missing row is an ordinary empty result here. Writers go through load(), which turns it into
  // Conflict.
  if (!row) return std::nullopt;
  return decode_row(*row);
}

std::vector<StoredDownload> SqliteStateRepository::list() {
  if (custody_) {
    revalidate_or(RepositoryError::UnsafePath);
    // The control records are listed first and each full row is then fetched by id. A row can
    // therefore vanish between the two steps, which the plain query below cannot show.
    const std::vector<RepositoryControlRecord> controls = native_control_records();
    std::vector<StoredDownload> downloads;
    downloads.reserve(controls.size());
    for (const RepositoryControlRecord& control : controls) {
      std::optional<StoredDownload> stored = native_work_record(control.record.id);
      if (!stored) fail(RepositoryError::Conflict);  // gone since the listing
      downloads.push_back(std::move(*stored));
    }
    return downloads;
  }
  std::vector<base::sqlite::Row> rows;
  try {
    rows = connection_.query(SELECT_ALL);
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  std::vector<StoredDownload> downloads;
  downloads.reserve(rows.size());
  // One damaged row makes the whole listing fail with Corrupt. Start-up uses list_rows() to get
  // past such a row.
  for (const base::sqlite::Row& row : rows) downloads.push_back(decode_row(row));
  return downloads;
}

// Gives one entry for each row even when its documents are damaged. A row that decodes fully has
// stored set; otherwise stored stays empty and the command and record are filled in only as far as
// each can be read alone.
std::vector<LoadedRow> SqliteStateRepository::list_rows() {
  std::vector<base::sqlite::Row> rows;
  try {
    rows = connection_.query(SELECT_ALL_ROWS);
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  std::vector<LoadedRow> loaded;
  loaded.reserve(rows.size());
  for (const base::sqlite::Row& row : rows) {
    LoadedRow out;
    // The id and key columns are guarded by the table's own checks; the rest may be damaged.
    out.id = required_text(row[15]);
    out.idempotency_key = required_text(row[0]);
    if (row[16].is_text()) out.created_at = row[16].text();
    try {
      StoredDownload stored = decode_row(row);
      // decode_row never sees the id column, so the id inside the record is compared with it here.
      corrupt_unless(stored.record.id == out.id);
      out.command = stored.command;
      out.record = stored.record;
      out.stored = std::move(stored);
      loaded.push_back(std::move(out));
      continue;
    } catch (const RepositoryFailure& failure) {
      // Only damage leads to the piecewise reading below; any other repository error ends the
      // listing.
      if (failure.error() != RepositoryError::Corrupt) throw;
    } catch (const state::AgentFailure&) {
    }
    // What of a damaged row still reads on its own.
    try {
      // Command and record are tried in separate blocks, so a broken record does not cost the
      // command. The digest must be text, because decode_command needs it to check the bytes.
      const std::optional<std::string> bytes = column_bytes(row[1]);
      if (bytes && row[2].is_text()) {
        PullCommand command = decode_command(*bytes, row[2].text());
        if (command.validate()) out.command = std::move(command);
      }
    } catch (const RepositoryFailure&) {
    }
    try {
      const std::optional<std::string> bytes = column_bytes(row[3]);
      if (bytes && row[4].is_text()) {
        DownloadRecord record = decode_record(*bytes, row[4].text());
        record.validate_observable();
        // A valid record that belongs to another download is dropped, not shown under this row's
        // id.
        if (record.id == out.id) out.record = std::move(record);
      }
    } catch (const RepositoryFailure&) {
    } catch (const state::AgentFailure&) {
    }
    loaded.push_back(std::move(out));
  }
  return loaded;
}

namespace {

// The document sizes of a raw row, every column screened before any document is parsed.
DocumentSizes screened_sizes(const base::sqlite::Row& row) {
  // The key must keep the same identifier rule that validate_new_record applied on insertion.
  corrupt_unless(row[0].is_text() && state::is_identifier(row[0].text()));
  corrupt_unless(row[13].is_text() &&
                 (row[13].text() == "origin" || row[13].text() == "transport"));
  corrupt_unless(row[14].is_integer() && row[14].integer() >= 0);
  DocumentSizes sizes{};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Document i sits in column 1 + 2i with its digest right after it: the command (0) in 1 and 2,
    // the resolution (2) in 5 and 6, the signed resolution (5) in 11 and 12.
    const base::sqlite::Value& document = row[1 + 2 * i];
    const base::sqlite::Value& digest = row[2 + 2 * i];
    // Only documents from index 2 on may be absent, and they keep size 0. With one NULL and one
    // value the loop goes on to the type check, which fails.
    if (document.is_null() && digest.is_null() && i >= 2) continue;
    corrupt_unless(document.is_blob() && digest.is_text());
    const std::string_view bytes = as_text(document.blob());
    // The cap is checked before the digest, so a column that is too long is never hashed. An empty
    // blob is refused too, which leaves size 0 to mean absent.
    corrupt_unless(!bytes.empty() && bytes.size() <= DOCUMENT_SIZE_CAPS[i]);
    corrupt_unless(state::is_lower_hex(digest.text(), 64) && sha256_text(bytes) == digest.text());
    sizes[i] = bytes.size();
  }
  return sizes;
}

// An empty result from the admission means go on; an error value is thrown as it is.
void admit_or_throw(const Admission& admit, const DocumentSizes& sizes) {
  if (const std::optional<RepositoryError> refused = admit(sizes)) fail(*refused);
}

}  // namespace

// Reads the raw row, screens its columns, asks the admission and only then parses. The caller can
// thus refuse by size before the documents are decoded.
std::optional<StoredDownload> SqliteStateRepository::get_admitted(std::string_view id,
                                                                  const Admission& admit) {
  revalidate_or(RepositoryError::UnsafePath);
  std::optional<base::sqlite::Row> row;
  try {
    row = connection_.query_one(SELECT_BY_ID, {base::sqlite::Value(id)});
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  if (!row) return std::nullopt;
  const DocumentSizes sizes = screened_sizes(*row);
  admit_or_throw(admit, sizes);
  StoredDownload stored = decode_row(*row);
  // The same sizes are offered again once the row is decoded, so an admission whose answer has
  // changed meanwhile can still stop the result from being returned.
  admit_or_throw(admit, sizes);
  return stored;
}

// A writer needs an existing row to compare with, so an id without one is a Conflict here, not an
// empty result.
StoredDownload SqliteStateRepository::load(std::string_view id) {
  std::optional<StoredDownload> stored = get(id);
  if (!stored) fail(RepositoryError::Conflict);
  return std::move(*stored);
}

// ---- Writes ----

void SqliteStateRepository::insert(std::string_view idempotency_key, const PullCommand& command,
                                   const DownloadRecord& record) {
  // The path is checked before the work and again after the commit. When the second check fails
  // the row is already stored, so an error from this call does not prove that nothing was written.
  revalidate_or(RepositoryError::UnsafePath);
  validate_new_record(idempotency_key, command, record);
  admit_new_control_row(idempotency_key, command, record, 1);
  // Encoding happens before the transaction opens. A document that is too large fails without
  // taking the write lock.
  const EncodedDocument command_document = encode_document(command.to_json());
  const EncodedDocument record_document = encode_document(record.to_json());
  in_write_transaction(
      connection_, [&] { insert_in(idempotency_key, record, command_document, record_document); });
  revalidate_or(RepositoryError::UnsafePath);
}

void SqliteStateRepository::admit_new_control_row(std::string_view idempotency_key,
                                                  const PullCommand& command,
                                                  const DownloadRecord& record,
                                                  std::uint64_t added_rows) {
  // Budgets apply only to a store opened with a custody; others skip the size work entirely.
  if (!custody_) return;
  require_native_control_memory();
  const std::uint64_t command_size = admitted::serialized_size(command);
  const std::uint64_t record_size = admitted::serialized_size(record);
  std::uint64_t bytes = 0;
  // Adds command, record and key lengths with an overflow check at each step. With 300, 500 and 5
  // bytes the budget is asked for 805 bytes in total and for 500 as the largest single document.
  if (__builtin_add_overflow(command_size, record_size, &bytes) ||
      __builtin_add_overflow(bytes, idempotency_key.size(), &bytes)) {
    fail(RepositoryError::Corrupt);
  }
  check_control_budget(added_rows, bytes, std::max(command_size, record_size));
}

// Replaces one download by another in a single transaction, so a reader sees either the old row or
// the new one and a failed insert brings the old one back. The pruned generation protects a row
// that has changed since it was chosen for removal.
void SqliteStateRepository::insert_pruning(std::string_view idempotency_key,
                                           const PullCommand& command, const DownloadRecord& record,
                                           std::string_view pruned,
                                           std::uint64_t pruned_generation) {
  revalidate_or(RepositoryError::UnsafePath);
  validate_new_record(idempotency_key, command, record);
  // The pruned row makes room: the count stays, and its bytes are still counted (an overestimate).
  admit_new_control_row(idempotency_key, command, record, 0);
  const EncodedDocument command_document = encode_document(command.to_json());
  const EncodedDocument record_document = encode_document(record.to_json());
  in_write_transaction(connection_, [&] {
    // The progress rows go with their download (ON DELETE CASCADE).
    const std::int64_t removed =
        run_write(connection_, "DELETE FROM download_state WHERE id = ?1 AND generation = ?2",
                  {base::sqlite::Value(pruned), u64_value(pruned_generation)});
    // Zero rows removed means that the row is gone or has moved to another generation. The throw
    // rolls back before the new row is inserted.
    conflict_unless(removed == 1);
    insert_in(idempotency_key, record, command_document, record_document);
  });
  revalidate_or(RepositoryError::UnsafePath);
}

// Opens no transaction of its own: insert() and insert_pruning() call it inside theirs. The values
// follow ?1 to ?7 of the statement, which sets generation 0 itself.
void SqliteStateRepository::insert_in(std::string_view idempotency_key,
                                      const DownloadRecord& record,
                                      const EncodedDocument& command_document,
                                      const EncodedDocument& record_document) {
  const std::int64_t changed = run_write(
      connection_, INSERT_DOWNLOAD,
      {base::sqlite::Value(record.id), base::sqlite::Value(idempotency_key),
       base::sqlite::Value(as_blob(command_document.bytes)),
       base::sqlite::Value(command_document.sha256),
       base::sqlite::Value(as_blob(record_document.bytes)),
       base::sqlite::Value(record_document.sha256), base::sqlite::Value(record.created_at)});
  if (changed != 1) fail(RepositoryError::Storage);
}

void SqliteStateRepository::replace(const DownloadRecord& record,
                                    const std::optional<ResolvedPull>& resolution) {
  // With a custody, a change of the record alone takes the lighter path, which does not load the
  // plans and the envelope.
  if (custody_ && !resolution) {
    replace_control(record);
    return;
  }
  const StoredDownload stored = load(record.id);
  validate_immutable_record(stored.record, record);
  // A resolution can be set once or repeated unchanged; a different one is refused.
  if (resolution && stored.resolution) conflict_unless(*resolution == *stored.resolution);
  const EncodedDocument record_document = encode_document(record.to_json());
  // The statement always writes the resolution columns, so without a new resolution the stored one
  // is written back. Passing the empty argument through would erase it.
  const std::optional<ResolvedPull>& kept = resolution ? resolution : stored.resolution;
  std::optional<EncodedDocument> resolution_document;
  if (kept) resolution_document = encode_document(kept->to_json());
  const std::int64_t generation = next_generation(stored.generation);
  in_write_transaction(connection_, [&] {
    // Both values start as SQL NULL and stay so when the download has no resolution yet, which
    // keeps the columns open for commit_signed_resolution.
    base::sqlite::Value resolution_bytes;
    base::sqlite::Value resolution_sha;
    if (resolution_document) {
      resolution_bytes = base::sqlite::Value(as_blob(resolution_document->bytes));
      resolution_sha = base::sqlite::Value(resolution_document->sha256);
    }
    const std::int64_t changed =
        run_write(connection_, UPDATE_RECORD_AND_RESOLUTION,
                  {base::sqlite::Value(as_blob(record_document.bytes)),
                   base::sqlite::Value(record_document.sha256), resolution_bytes, resolution_sha,
                   base::sqlite::Value(generation), base::sqlite::Value(updated_at(record)),
                   base::sqlite::Value(record.id), u64_value(stored.generation)});
    // The row was loaded before the write lock was taken. If two callers both read generation 3,
    // the first writes 4 and the second matches no row, so it fails here and must read again.
    conflict_unless(changed == 1);
  });
  revalidate_or(RepositoryError::UnsafePath);
}

// The record alone, read and budgeted as a control record: the documents of the row stay unread.
void SqliteStateRepository::replace_control(const DownloadRecord& record) {
  const std::optional<RepositoryControlRecord> stored = native_control_row(record.id);
  conflict_unless(stored.has_value());
  validate_immutable_record(stored->record, record);
  const std::uint64_t record_size = admitted::serialized_size(record);
  // No row is added, so only the size of the new record counts against the budget, both as the
  // total and as the largest document.
  check_control_budget(0, record_size, record_size);
  const EncodedDocument record_document = encode_document(record.to_json());
  const std::int64_t generation = next_generation(stored->generation);
  // The resolution and plan columns are not named in this statement, so they keep their contents
  // although they were never read.
  in_write_transaction(connection_, [&] {
    const std::int64_t changed = run_write(
        connection_,
        "UPDATE download_state SET record_json=?1,record_sha256=?2,generation=?3,updated_at=?4 "
        "WHERE id=?5 AND generation=?6",
        {base::sqlite::Value(as_blob(record_document.bytes)),
         base::sqlite::Value(record_document.sha256), base::sqlite::Value(generation),
         base::sqlite::Value(updated_at(record)), base::sqlite::Value(record.id),
         u64_value(stored->generation)});
    conflict_unless(changed == 1);
  });
  // Memory use is checked once more after the commit, so a failure here leaves the new record in
  // place.
  require_native_control_memory();
}

void SqliteStateRepository::replace_record_and_closure(const DownloadRecord& record,
                                                       DownloadClosure closure) {
  const StoredDownload stored = load(record.id);
  validate_immutable_record(stored.record, record);
  // The stored status decides, not the new one, so a record that claims to be downloading cannot
  // bring about an early switch.
  conflict_unless(stored.record.status == DownloadStatus::Downloading);
  // Only the step from origin back to transport is refused. Keeping the current closure is
  // allowed, and the call then just replaces the record.
  conflict_unless(
      !(stored.active_closure == DownloadClosure::Origin && closure == DownloadClosure::Transport));
  if (closure == DownloadClosure::Origin) {
    const state::SourceAccounting& was = stored.record.sources;
    const state::SourceAccounting& now = record.sources;
    // The switch must count what was fetched so far as discarded and change no other byte counter.
    // With 40 bytes downloaded, the new record still shows 40 downloaded and the same amount per
    // source, with 40 discarded, none reused and the origin plan's full size required.
    conflict_unless(
        stored.origin_plan && record.downloaded_bytes == stored.record.downloaded_bytes &&
        now.peer_bytes == was.peer_bytes && now.lan_bytes == was.lan_bytes &&
        now.organization_seed_bytes == was.organization_seed_bytes &&
        now.managed_seed_bytes == was.managed_seed_bytes && now.origin_bytes == was.origin_bytes &&
        now.relay_bytes == was.relay_bytes &&
        now.discarded_bytes == stored.record.downloaded_bytes && record.local_reused_bytes == 0 &&
        record.required_transport_bytes == stored.origin_plan->totals.physical_bytes);
  }
  const EncodedDocument record_document = encode_document(record.to_json());
  const std::int64_t generation = next_generation(stored.generation);
  // The last parameter is the closure that was read, so the update also fails if the row's closure
  // is no longer the one these rules were applied to.
  in_write_transaction(connection_, [&] {
    const std::int64_t changed = run_write(
        connection_, UPDATE_RECORD_AND_CLOSURE,
        {base::sqlite::Value(as_blob(record_document.bytes)),
         base::sqlite::Value(record_document.sha256), base::sqlite::Value(closure_text(closure)),
         base::sqlite::Value(generation), base::sqlite::Value(updated_at(record)),
         base::sqlite::Value(record.id), u64_value(stored.generation),
         base::sqlite::Value(closure_text(stored.active_closure))});
    conflict_unless(changed == 1);
  });
  revalidate_or(RepositoryError::UnsafePath);
}

void SqliteStateRepository::commit_signed_resolution(
    const DownloadRecord& record, const ResolvedPull& resolution,
    const resolution::ResolutionEnvelope& envelope) {
  const StoredDownload stored = load(record.id);
  // The transition, in order: immutable fields, the documents' own rules, the status change and
  // the binding of the envelope to this download.
  validate_immutable_record(stored.record, record);
  const resolution::ResolutionPayload& payload = envelope.payload;
  // The documents are checked on their own before they are compared with the row, so an invalid
  // one is reported as Corrupt and a valid one that does not fit as Conflict.
  try {
    resolution.validate();
    payload.transport.validate();
    payload.origin.validate_against(payload.transport);
    (void)envelope.canonical_bytes();
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
  // The one accepted step is from resolving to downloading on the transport closure, and the
  // signed request must be the command that was stored at insertion.
  conflict_unless(stored.record.status == DownloadStatus::Resolving &&
                  record.status == DownloadStatus::Downloading &&
                  stored.active_closure == DownloadClosure::Transport &&
                  same_command(payload.request, stored.command));
  conflict_unless(envelope.resolved_pull() == resolution);
  conflict_unless(record.resolved_revision == resolution.resolved_revision &&
                  record.logical_bytes == resolution.logical_bytes);
  corrupt_unless(resolution.physical_bytes >= resolution.local_reused_bytes);
  // The same arithmetic that validate_active_closure applies on each later read, so a record with
  // other counts cannot be stored and then fail to load.
  conflict_unless(record.required_transport_bytes ==
                      resolution.physical_bytes - resolution.local_reused_bytes &&
                  record.local_reused_bytes == resolution.local_reused_bytes);
  // Neither documents nor progress rows may exist yet. The update repeats the part about the
  // documents in its WHERE clause, which covers a change made after this read.
  conflict_unless(!stored.resolution && !stored.transport_plan && !stored.origin_plan &&
                  !stored.signed_resolution);
  conflict_unless(assets(record.id).empty() && origin_files(record.id).empty());

  const EncodedDocument record_document = encode_document(record.to_json());
  const EncodedDocument resolution_document = encode_document(resolution.to_json());
  std::string transport_bytes;
  std::string origin_bytes;
  std::string envelope_bytes;
  try {
    // Plans and envelope bring their own canonical bytes and do not pass through encode_document,
    // so their size limit is checked separately below.
    transport_bytes = payload.transport.canonical_bytes();
    origin_bytes = payload.origin.canonical_bytes();
    envelope_bytes = envelope.canonical_bytes();
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
  for (const std::string* bytes : {&transport_bytes, &origin_bytes, &envelope_bytes}) {
    if (bytes->size() > MAX_STORED_DOCUMENT_BYTES) fail(RepositoryError::Storage);
  }
  // Built before the transaction, because an invalid path among the files throws here, when
  // nothing has to be undone.
  const std::vector<AssetProgress> asset_rows =
      initial_asset_progress(record.id, payload.transport.assets);
  const std::vector<OriginFileProgress> file_rows =
      initial_origin_file_progress(record.id, payload.origin.files);
  const std::int64_t generation = next_generation(stored.generation);

  // The updated row and its progress rows are committed together. If the last insert fails, the
  // record goes back to resolving with no resolution stored, and the whole call can be made again.
  in_write_transaction(connection_, [&] {
    const std::int64_t changed = run_write(
        connection_, UPDATE_SIGNED_RESOLUTION,
        {base::sqlite::Value(as_blob(record_document.bytes)),
         base::sqlite::Value(record_document.sha256),
         base::sqlite::Value(as_blob(resolution_document.bytes)),
         base::sqlite::Value(resolution_document.sha256),
         base::sqlite::Value(as_blob(transport_bytes)),
         base::sqlite::Value(sha256_text(transport_bytes)),
         base::sqlite::Value(as_blob(origin_bytes)), base::sqlite::Value(sha256_text(origin_bytes)),
         base::sqlite::Value(as_blob(envelope_bytes)),
         base::sqlite::Value(sha256_text(envelope_bytes)), base::sqlite::Value(generation),
         base::sqlite::Value(updated_at(record)), base::sqlite::Value(record.id),
         u64_value(stored.generation)});
    conflict_unless(changed == 1);
    // Attempts, source and generation are constants in the statement, so only the identity, the
    // expected values, the completed bytes and the starting state are bound.
    for (const AssetProgress& row : asset_rows) {
      const std::int64_t inserted =
          run_write(connection_, INSERT_ASSET,
                    {base::sqlite::Value(row.download_id), u64_value(row.ordinal),
                     base::sqlite::Value(transport::json_text(row.kind)),
                     base::sqlite::Value(row.transport_id), base::sqlite::Value(row.path),
                     u64_value(row.expected_bytes), base::sqlite::Value(row.expected_sha256),
                     u64_value(row.completed_bytes), base::sqlite::Value(json_text(row.state))});
      if (inserted != 1) fail(RepositoryError::Storage);
    }
    // The optional file id is bound as it is, and the order of these ten values must match ?1 to
    // ?10 in the statement.
    for (const OriginFileProgress& row : file_rows) {
      const std::int64_t inserted =
          run_write(connection_, INSERT_ORIGIN_FILE,
                    {base::sqlite::Value(row.download_id), u64_value(row.ordinal),
                     base::sqlite::Value(row.artifact_id), base::sqlite::Value(row.path),
                     base::sqlite::Value(row.origin_path), u64_value(row.expected_bytes),
                     base::sqlite::Value(row.expected_sha256), base::sqlite::Value(row.xet_file_id),
                     u64_value(row.completed_bytes), base::sqlite::Value(json_text(row.state))});
      if (inserted != 1) fail(RepositoryError::Storage);
    }
  });
  revalidate_or(RepositoryError::UnsafePath);
}

// The record update shared by the record-and-progress writes; runs inside their transaction.
void SqliteStateRepository::update_record_in(const DownloadRecord& record,
                                             const StoredDownload& stored) {
  // Encoding and the generation limit can both throw here, and the caller's transaction then rolls
  // back its progress change too.
  const EncodedDocument record_document = encode_document(record.to_json());
  const std::int64_t generation = next_generation(stored.generation);
  const std::int64_t changed = run_write(
      connection_,
      "UPDATE download_state SET record_json=?1,record_sha256=?2,generation=?3,updated_at=?4 "
      "WHERE id=?5 AND generation=?6",
      {base::sqlite::Value(as_blob(record_document.bytes)),
       base::sqlite::Value(record_document.sha256), base::sqlite::Value(generation),
       base::sqlite::Value(updated_at(record)), base::sqlite::Value(record.id),
       u64_value(stored.generation)});
  // Without this check a stale generation would let the progress part commit while the record
  // stayed as it was.
  conflict_unless(changed == 1);
}

}  // namespace vellox_razod_agent::repository
