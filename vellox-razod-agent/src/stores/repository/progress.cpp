// Progress rows of transport assets and origin files: checks, initial rows, reads and the
// generation-guarded replacements, alone or together with the download record.
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::repository {
namespace {

using state::DownloadRecord;

// Texts stand in the order of the AssetProgressState enumerators, because json_text indexes this
// array by the enum value and read_state casts the found index back. "partial" at index 1 is
// Partial; reordering one side alone would give stored rows another meaning.
constexpr std::array<std::string_view, 5> STATE_TEXTS{"pending", "partial", "complete_unverified",
                                                      "verified", "quarantined"};
// The kinds read_kind can recognize. A kind left out of this list could be written by other code
// but would read back as Corrupt.
constexpr std::array<transport::AssetKind, 3> ASSET_KINDS{transport::AssetKind::ArtifactManifest,
                                                          transport::AssetKind::ObjectMetadata,
                                                          transport::AssetKind::ObjectPayload};

// The order is a contract with decode_asset, which reads by position: download_id is column 0 and
// generation column 12. A column added or moved here needs the same change there.
constexpr std::string_view ASSET_COLUMNS =
    "download_id, ordinal, kind, transport_id, path, expected_bytes, expected_sha256, "
    "completed_bytes, state, selected_source, attempts, verified_at, generation";
// Read by position in decode_origin_file, from download_id at 0 to generation at 13. It differs
// from the asset list from column 2 on, so the two decoders are not interchangeable.
constexpr std::string_view ORIGIN_FILE_COLUMNS =
    "download_id, ordinal, artifact_id, path, origin_path, expected_bytes, expected_sha256, "
    "xet_file_id, completed_bytes, state, selected_adapter, attempts, verified_at, generation";

// For data that breaks a rule by itself, whether it came from the database or from a caller.
void corrupt_unless(bool holds) {
  if (!holds) fail(RepositoryError::Corrupt);
}
// For a request that does not fit what is stored: a missing row, a changed identity, a stale
// generation or the wrong closure.
void conflict_unless(bool holds) {
  if (!holds) fail(RepositoryError::Conflict);
}

// Ties the state to the byte count. With 100 bytes expected, Pending needs 0, Partial 1 to 99, and
// the three other states, Quarantined included, exactly 100. A file of 0 or 1 bytes can therefore
// never be Partial.
bool state_rule(AssetProgressState state, std::uint64_t completed, std::uint64_t expected) {
  switch (state) {
    case AssetProgressState::Pending:
      return completed == 0;
    case AssetProgressState::Partial:
      return completed > 0 && completed < expected;
    default:
      return completed == expected;
  }
}

// The rules both row types share; each validator adds its own identifier and path checks. Any
// breach is Corrupt, including in a row a caller is about to write.
void check_common(std::string_view download_id, std::string_view sha256, std::uint64_t completed,
                  std::uint64_t expected, AssetProgressState state,
                  const std::optional<std::string>& selected,
                  const std::optional<std::string>& verified_at) {
  corrupt_unless(state::is_lower_hex(download_id, 32) && state::is_lower_hex(sha256, 64));
  corrupt_unless(completed <= expected && state_rule(state, completed, expected));
  corrupt_unless(!selected || state::is_identifier(*selected));
  corrupt_unless(!verified_at || state::is_timestamp(*verified_at));
  // The timestamp is present exactly when the state is Verified, so a row leaving Verified, for
  // example to Quarantined, must also clear verified_at.
  corrupt_unless(verified_at.has_value() == (state == AssetProgressState::Verified));
}

// SQLite integers are signed 64-bit, so a value above 9223372036854775807 is refused with Storage
// instead of being stored as a negative number that read_u64 would later reject.
base::sqlite::Value u64_value(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(RepositoryError::Storage);
  }
  return base::sqlite::Value(static_cast<std::int64_t>(value));
}

// The counterpart of u64_value: a negative number, a null or a column of another type is Corrupt,
// which keeps the cast to unsigned from producing a huge count.
std::uint64_t read_u64(const base::sqlite::Value& value) {
  corrupt_unless(value.is_integer() && value.integer() >= 0);
  return static_cast<std::uint64_t>(value.integer());
}
std::string read_text(const base::sqlite::Value& value) {
  corrupt_unless(value.is_text());
  return value.text();
}
// Null means absent, while a value of any type other than text is still Corrupt through read_text.
std::optional<std::string> read_optional_text(const base::sqlite::Value& value) {
  if (value.is_null()) return std::nullopt;
  return read_text(value);
}
// Matches the exact text, case included, and turns its index into the enum value; an unknown text
// is Corrupt rather than a default state.
AssetProgressState read_state(const base::sqlite::Value& value) {
  const std::string text = read_text(value);
  for (std::size_t i = 0; i < STATE_TEXTS.size(); ++i) {
    if (STATE_TEXTS[i] == text) return static_cast<AssetProgressState>(i);
  }
  fail(RepositoryError::Corrupt);
}
// Compares against the texts transport::json_text gives, so the spelling of a kind is kept in one
// place.
transport::AssetKind read_kind(const base::sqlite::Value& value) {
  const std::string text = read_text(value);
  for (const transport::AssetKind kind : ASSET_KINDS) {
    if (transport::json_text(kind) == text) return kind;
  }
  fail(RepositoryError::Corrupt);
}

// Expects a row selected with ASSET_COLUMNS. Each column is checked for its type first, then the
// whole row for its rules, so a read does not hand out a row that replace_assets would refuse as
// Corrupt.
AssetProgress decode_asset(const base::sqlite::Row& row) {
  AssetProgress a;
  a.download_id = read_text(row[0]);
  a.ordinal = read_u64(row[1]);
  a.kind = read_kind(row[2]);
  a.transport_id = read_text(row[3]);
  a.path = read_text(row[4]);
  a.expected_bytes = read_u64(row[5]);
  a.expected_sha256 = read_text(row[6]);
  a.completed_bytes = read_u64(row[7]);
  a.state = read_state(row[8]);
  a.selected_source = read_optional_text(row[9]);
  a.attempts = read_u64(row[10]);
  a.verified_at = read_optional_text(row[11]);
  a.generation = read_u64(row[12]);
  validate_asset_progress(a);
  return a;
}

// Expects a row selected with ORIGIN_FILE_COLUMNS. A null xet_file_id, selected_adapter or
// verified_at is accepted here, and the validator then decides whether it fits the state.
OriginFileProgress decode_origin_file(const base::sqlite::Row& row) {
  OriginFileProgress f;
  f.download_id = read_text(row[0]);
  f.ordinal = read_u64(row[1]);
  f.artifact_id = read_text(row[2]);
  f.path = read_text(row[3]);
  f.origin_path = read_text(row[4]);
  f.expected_bytes = read_u64(row[5]);
  f.expected_sha256 = read_text(row[6]);
  f.xet_file_id = read_optional_text(row[7]);
  f.completed_bytes = read_u64(row[8]);
  f.state = read_state(row[9]);
  f.selected_adapter = read_optional_text(row[10]);
  f.attempts = read_u64(row[11]);
  f.verified_at = read_optional_text(row[12]);
  f.generation = read_u64(row[13]);
  validate_origin_file_progress(f);
  return f;
}

// Fetches the whole result before decoding any of it. One row that fails to decode fails the
// entire read, so callers get a complete list or an exception.
template <class Decode>
auto query_rows(base::sqlite::Connection& connection, std::string_view sql,
                const base::sqlite::Params& params, Decode decode) {
  std::vector<base::sqlite::Row> rows;
  try {
    // Only the query sits inside the try. Decoding runs after it, so a Corrupt thrown by a decoder
    // reaches the caller as Corrupt and is not turned into Storage.
    rows = connection.query(sql, params);
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  // The element type is whatever the decoder returns. The call inside decltype is not evaluated,
  // so front() does no harm on an empty result.
  std::vector<decltype(decode(rows.front()))> out;
  out.reserve(rows.size());
  for (const base::sqlite::Row& row : rows) out.push_back(decode(row));
  return out;
}

// The rows of one download in a progress table, in ordinal order.
template <class Decode>
auto download_rows(base::sqlite::Connection& connection, std::string_view columns,
                   std::string_view table, std::string_view download_id, Decode decode) {
  // Only the constant column and table names are joined into the SQL text; the download id is
  // bound as a parameter. An unknown download gives an empty vector, not an error.
  return query_rows(connection,
                    "SELECT " + std::string(columns) + " FROM " + std::string(table) +
                        " WHERE download_id = ?1 ORDER BY ordinal",
                    {base::sqlite::Value(download_id)}, decode);
}

// The row of one ordinal of a download in a progress table.
template <class Decode>
auto download_row(base::sqlite::Connection& connection, std::string_view columns,
                  std::string_view table, std::string_view download_id, std::uint64_t ordinal,
                  Decode decode) {
  // An ordinal above the signed 64-bit range fails in u64_value with Storage before the query
  // runs, rather than coming back as "no row".
  auto rows = query_rows(connection,
                         "SELECT " + std::string(columns) + " FROM " + std::string(table) +
                             " WHERE download_id = ?1 AND ordinal = ?2",
                         {base::sqlite::Value(download_id), u64_value(ordinal)}, decode);
  using Row = typename decltype(rows)::value_type;
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.front()));
}

// The stored row of each of `rows`; a conflict when one is missing.
std::vector<AssetProgress> stored_assets(SqliteStateRepository& repository,
                                         const std::vector<AssetProgress>& rows) {
  // The result is parallel to the input: stored[i] belongs to rows[i], and the callers rely on
  // that when they pair them. These reads happen before the write transaction opens, so the
  // generation guard in the UPDATE must catch a change made in between.
  std::vector<AssetProgress> stored;
  stored.reserve(rows.size());
  for (const AssetProgress& row : rows) {
    std::optional<AssetProgress> was = repository.asset(row.download_id, row.ordinal);
    conflict_unless(was.has_value());
    stored.push_back(std::move(*was));
  }
  return stored;
}

// The replacement rule: identity kept, generation raised by exactly one, the row valid.
void check_replacement(const AssetProgress& stored, const AssetProgress& row) {
  // These fields say which asset the row is about and what its bytes must be. The UPDATE does not
  // write them, so a difference accepted here would be silently dropped.
  conflict_unless(row.download_id == stored.download_id && row.ordinal == stored.ordinal &&
                  row.kind == stored.kind && row.transport_id == stored.transport_id &&
                  row.path == stored.path && row.expected_bytes == stored.expected_bytes &&
                  row.expected_sha256 == stored.expected_sha256);
  // Without this check the addition below would wrap to 0 and accept a generation that goes
  // backwards.
  if (stored.generation == std::numeric_limits<std::uint64_t>::max()) {
    fail(RepositoryError::Storage);
  }
  // The caller must have built the row from the current one: with generation 4 stored, only 5
  // passes. A row built earlier from generation 3 carries 4 and conflicts.
  conflict_unless(row.generation == stored.generation + 1);
  validate_asset_progress(row);
}

// The same rule for origin files, whose identity also covers artifact_id, origin_path and
// xet_file_id. A xet_file_id that was absent must stay absent.
void check_replacement(const OriginFileProgress& stored, const OriginFileProgress& row) {
  conflict_unless(
      row.download_id == stored.download_id && row.ordinal == stored.ordinal &&
      row.artifact_id == stored.artifact_id && row.path == stored.path &&
      row.origin_path == stored.origin_path && row.expected_bytes == stored.expected_bytes &&
      row.expected_sha256 == stored.expected_sha256 && row.xet_file_id == stored.xet_file_id);
  if (stored.generation == std::numeric_limits<std::uint64_t>::max()) {
    fail(RepositoryError::Storage);
  }
  conflict_unless(row.generation == stored.generation + 1);
  validate_origin_file_progress(row);
}

// A batch must be non-empty, belong to one download and name each ordinal once. Two rows for one
// ordinal would both be compared with the same stored generation, and the second UPDATE would then
// match nothing.
void check_asset_set(const std::vector<AssetProgress>& rows) {
  conflict_unless(!rows.empty());
  std::set<std::uint64_t> ordinals;
  for (const AssetProgress& row : rows) {
    conflict_unless(row.download_id == rows.front().download_id &&
                    ordinals.insert(row.ordinal).second);
  }
}

// Returns the count of changed rows, which the callers compare with 1. An error from SQLite itself
// becomes Conflict, and other standard exceptions become Storage.
std::int64_t run_write(base::sqlite::Connection& connection, std::string_view sql,
                       const base::sqlite::Params& params) {
  try {
    return connection.execute(sql, params);
  } catch (const base::sqlite::Error&) {
    // The order of the handlers matters: RepositoryFailure is itself a std::exception, so it needs
    // its own handler ahead of the general one to keep its error.
    fail(RepositoryError::Conflict);
  } catch (const RepositoryFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
}

// Runs the block as one unit: it commits when the block returns and rolls back when it throws. The
// block must not open a transaction of its own, since SQLite does not nest BEGIN.
template <class Block>
void in_write_transaction(base::sqlite::Connection& connection, Block&& block) {
  try {
    // IMMEDIATE takes the write lock at once, so a competing writer is met here, before the block
    // has changed anything, and not at its first UPDATE.
    connection.execute_statements("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    fail(RepositoryError::Storage);
  }
  try {
    block();
  } catch (...) {
    // Rethrowing keeps the block's own error, so a Conflict from a failed guard reaches the caller
    // unchanged.
    base::sqlite::rollback_quietly(connection);
    throw;
  }
  try {
    connection.execute_statements("COMMIT");
  } catch (const std::exception&) {
    // SQLite can leave the transaction open when COMMIT fails, for example when the database is
    // busy; without the rollback the next BEGIN on this connection would fail.
    base::sqlite::rollback_quietly(connection);
    fail(RepositoryError::Storage);
  }
}

// Writes just the columns that may change; the identity columns serve only to find the row. It
// must run inside in_write_transaction when it accompanies another write.
void update_origin_file(base::sqlite::Connection& connection, const OriginFileProgress& row,
                        std::uint64_t stored_generation) {
  // The WHERE clause compares with the generation read earlier, while SET stores the new one. If 4
  // was read and another writer has since moved the row to 5, no row matches, the count is 0 and
  // the result is Conflict.
  const std::int64_t changed = run_write(
      connection,
      "UPDATE origin_file_progress SET completed_bytes = ?1, state = ?2, selected_adapter = ?3, "
      "attempts = ?4, verified_at = ?5, generation = ?6 "
      "WHERE download_id = ?7 AND ordinal = ?8 AND generation = ?9",
      {u64_value(row.completed_bytes), base::sqlite::Value(json_text(row.state)),
       base::sqlite::Value(row.selected_adapter), u64_value(row.attempts),
       base::sqlite::Value(row.verified_at), u64_value(row.generation),
       base::sqlite::Value(row.download_id), u64_value(row.ordinal), u64_value(stored_generation)});
  conflict_unless(changed == 1);
}

}  // namespace

// The state must be one of the declared enumerators, because its value indexes the array without a
// bounds check.
std::string_view json_text(AssetProgressState state) noexcept {
  return STATE_TEXTS[static_cast<std::size_t>(state)];
}

// Gives completed_bytes while a transfer is under way and the full size once all bytes are there,
// so nothing is left to fetch. For a 100-byte asset, Partial at 40 resumes at 40 and
// CompleteUnverified at 100.
std::uint64_t AssetProgress::resume_offset() const noexcept {
  switch (state) {
    case AssetProgressState::Pending:
    case AssetProgressState::Partial:
      return completed_bytes;
    case AssetProgressState::CompleteUnverified:
    case AssetProgressState::Verified:
      return expected_bytes;
    case AssetProgressState::Quarantined:
      break;
  }
  // A quarantined row counts all its bytes as completed, yet its transfer starts again from the
  // first byte.
  return 0;
}

// Follows the same mapping as for assets, so a quarantined origin file also restarts at 0.
std::uint64_t OriginFileProgress::resume_offset() const noexcept {
  switch (state) {
    case AssetProgressState::Pending:
    case AssetProgressState::Partial:
      return completed_bytes;
    case AssetProgressState::CompleteUnverified:
    case AssetProgressState::Verified:
      return expected_bytes;
    case AssetProgressState::Quarantined:
      break;
  }
  return 0;
}

// Used both on rows read from the database and on rows about to be written, so tightening a rule
// here also makes existing rows that break it unreadable.
void validate_asset_progress(const AssetProgress& row) {
  check_common(row.download_id, row.expected_sha256, row.completed_bytes, row.expected_bytes,
               row.state, row.selected_source, row.verified_at);
  // The path limit is 512 bytes, not characters, since size() counts bytes.
  corrupt_unless(state::is_lower_hex(row.transport_id, 64) && !row.path.empty() &&
                 row.path.size() <= 512);
}

// Both paths go through the shared safe-path check instead of the plain length check used for
// assets. xet_file_id may be absent, but when present it must be 64 lowercase hex digits.
void validate_origin_file_progress(const OriginFileProgress& row) {
  check_common(row.download_id, row.expected_sha256, row.completed_bytes, row.expected_bytes,
               row.state, row.selected_adapter, row.verified_at);
  corrupt_unless(state::is_lower_hex(row.artifact_id, 64) &&
                 (!row.xet_file_id || state::is_lower_hex(*row.xet_file_id, 64)) &&
                 state::is_safe_progress_path(row.path) &&
                 state::is_safe_progress_path(row.origin_path));
}

// Builds rows in memory and writes nothing. One invalid asset throws, so the caller never receives
// a partial list.
std::vector<AssetProgress> initial_asset_progress(
    std::string_view download_id, const std::vector<transport::TransportAsset>& assets) {
  std::vector<AssetProgress> rows;
  rows.reserve(assets.size());
  for (const transport::TransportAsset& asset : assets) {
    // An empty asset has no bytes to transfer, so it starts as CompleteUnverified, which the state
    // rule allows because 0 equals 0. It still has to be verified.
    AssetProgress row{.download_id = std::string(download_id),
                      .ordinal = asset.ordinal,
                      .kind = asset.kind,
                      .transport_id = asset.transport_id,
                      .path = asset.path,
                      .expected_bytes = asset.bytes,
                      .expected_sha256 = asset.sha256,
                      .completed_bytes = 0,
                      .state = asset.bytes == 0 ? AssetProgressState::CompleteUnverified
                                                : AssetProgressState::Pending,
                      .selected_source = std::nullopt,
                      .attempts = 0,
                      .verified_at = std::nullopt,
                      .generation = 0};
    validate_asset_progress(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<OriginFileProgress> initial_origin_file_progress(
    std::string_view download_id, const std::vector<origin::OriginFile>& files) {
  std::vector<OriginFileProgress> rows;
  rows.reserve(files.size());
  for (const origin::OriginFile& file : files) {
    // Unlike an asset, an origin file starts as Pending even when it has 0 bytes; the state rule
    // accepts that too.
    OriginFileProgress row{.download_id = std::string(download_id),
                           .ordinal = file.ordinal,
                           .artifact_id = file.artifact_id,
                           .path = file.path,
                           .origin_path = file.origin_path,
                           .expected_bytes = file.bytes,
                           .expected_sha256 = file.sha256,
                           .xet_file_id = file.xet_file_id,
                           .completed_bytes = 0,
                           .state = AssetProgressState::Pending,
                           .selected_adapter = std::nullopt,
                           .attempts = 0,
                           .verified_at = std::nullopt,
                           .generation = 0};
    validate_origin_file_progress(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Reads ----

std::optional<AssetProgress> SqliteStateRepository::asset(std::string_view download_id,
                                                          std::uint64_t ordinal) {
  // The custody check comes before the database is touched, so a refusal is reported as UnsafePath
  // and no row is read.
  revalidate_or(RepositoryError::UnsafePath);
  return download_row(connection_, ASSET_COLUMNS, "asset_progress", download_id, ordinal,
                      decode_asset);
}

std::vector<AssetProgress> SqliteStateRepository::assets(std::string_view download_id) {
  revalidate_or(RepositoryError::UnsafePath);
  return download_rows(connection_, ASSET_COLUMNS, "asset_progress", download_id, decode_asset);
}

std::optional<OriginFileProgress> SqliteStateRepository::origin_file(std::string_view download_id,
                                                                     std::uint64_t ordinal) {
  revalidate_or(RepositoryError::UnsafePath);
  return download_row(connection_, ORIGIN_FILE_COLUMNS, "origin_file_progress", download_id,
                      ordinal, decode_origin_file);
}

std::vector<OriginFileProgress> SqliteStateRepository::origin_files(std::string_view download_id) {
  revalidate_or(RepositoryError::UnsafePath);
  return download_rows(connection_, ORIGIN_FILE_COLUMNS, "origin_file_progress", download_id,
                       decode_origin_file);
}

// ---- Writes ----

void SqliteStateRepository::update_asset_in(const AssetProgress& row,
                                            std::uint64_t stored_generation) {
  // The guard uses the generation stored_assets read, not the one in the row. With several rows in
  // one transaction, a single miss throws and undoes the rows already updated.
  const std::int64_t changed = run_write(
      connection_,
      "UPDATE asset_progress SET completed_bytes = ?1, state = ?2, selected_source = ?3, "
      "attempts = ?4, verified_at = ?5, generation = ?6 "
      "WHERE download_id = ?7 AND ordinal = ?8 AND generation = ?9",
      {u64_value(row.completed_bytes), base::sqlite::Value(json_text(row.state)),
       base::sqlite::Value(row.selected_source), u64_value(row.attempts),
       base::sqlite::Value(row.verified_at), u64_value(row.generation),
       base::sqlite::Value(row.download_id), u64_value(row.ordinal), u64_value(stored_generation)});
  conflict_unless(changed == 1);
}

// Goes through the batch path, so a single row gets the same checks and transaction.
void SqliteStateRepository::replace_asset(const AssetProgress& row) { replace_assets({row}); }

void SqliteStateRepository::replace_assets(const std::vector<AssetProgress>& rows) {
  revalidate_or(RepositoryError::UnsafePath);
  // Checked before any lookup, so a malformed row is Corrupt even when no stored row exists for
  // it.
  for (const AssetProgress& row : rows) validate_asset_progress(row);
  const std::vector<AssetProgress> stored = stored_assets(*this, rows);
  // An empty batch gets this far without reading anything and is refused here as Conflict.
  check_asset_set(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) check_replacement(stored[i], rows[i]);
  in_write_transaction(connection_, [&] {
    for (std::size_t i = 0; i < rows.size(); ++i) update_asset_in(rows[i], stored[i].generation);
  });
  revalidate_or(RepositoryError::UnsafePath);  // the committed write stands
}

void SqliteStateRepository::replace_origin_file(const OriginFileProgress& row) {
  revalidate_or(RepositoryError::UnsafePath);
  validate_origin_file_progress(row);
  const std::optional<OriginFileProgress> stored = origin_file(row.download_id, row.ordinal);
  conflict_unless(stored.has_value());
  check_replacement(*stored, row);
  in_write_transaction(connection_,
                       [&] { update_origin_file(connection_, row, stored->generation); });
  // A refusal at this point throws although the row is already committed. Retrying with the same
  // row then conflicts, because the stored generation already equals the row's; the caller has to
  // read the row again.
  revalidate_or(RepositoryError::UnsafePath);
}

void SqliteStateRepository::replace_record_and_asset(const DownloadRecord& record,
                                                     const AssetProgress& row) {
  replace_record_and_assets(record, {row});
}

void SqliteStateRepository::replace_record_and_assets(const DownloadRecord& record,
                                                      const std::vector<AssetProgress>& rows) {
  revalidate_or(RepositoryError::UnsafePath);
  // Throws Conflict when the download does not exist, so progress cannot be written for an unknown
  // record.
  const StoredDownload download = load(record.id);
  const std::vector<AssetProgress> stored = stored_assets(*this, rows);
  validate_immutable_record(download.record, record);
  // Asset rows may move only while the stored download has a transport plan and Transport is its
  // active closure.
  conflict_unless(download.transport_plan && download.active_closure == DownloadClosure::Transport);
  check_asset_set(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // check_asset_set only proves that the rows agree with each other; this ties them to the
    // record being replaced.
    conflict_unless(rows[i].download_id == record.id);
    check_replacement(stored[i], rows[i]);
  }
  in_write_transaction(connection_, [&] {
    // Record and assets share one transaction, so a stale asset generation also undoes the record
    // update and the two cannot drift apart.
    update_record_in(record, download);
    for (std::size_t i = 0; i < rows.size(); ++i) update_asset_in(rows[i], stored[i].generation);
  });
  revalidate_or(RepositoryError::UnsafePath);
}

void SqliteStateRepository::replace_record_and_origin_file(const DownloadRecord& record,
                                                           const OriginFileProgress& row) {
  revalidate_or(RepositoryError::UnsafePath);
  const StoredDownload download = load(record.id);
  const std::optional<OriginFileProgress> stored = origin_file(row.download_id, row.ordinal);
  conflict_unless(stored.has_value());
  validate_immutable_record(download.record, record);
  // The mirror of the transport condition: the row must belong to this record, and the download
  // must have an origin plan with Origin as its active closure.
  conflict_unless(row.download_id == record.id && download.origin_plan &&
                  download.active_closure == DownloadClosure::Origin);
  check_replacement(*stored, row);
  // Both updates compare with what was read before the transaction began; if the origin file's
  // guard misses, the record update is rolled back with it.
  in_write_transaction(connection_, [&] {
    update_record_in(record, download);
    update_origin_file(connection_, row, stored->generation);
  });
  revalidate_or(RepositoryError::UnsafePath);
}

}  // namespace vellox_razod_agent::repository
