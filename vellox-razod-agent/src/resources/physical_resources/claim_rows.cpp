/*
 * Reads resource claims from SQLite, refuses rows whose columns contradict each other, and works
 * out what the live claims leave of a capacity. Single reads and walks over many claims both go
 * through load_claim, so they apply the same rules. A damaged row stops a walk with a Storage
 * error instead of being skipped, since skipping it would make resources look free. Only the
 * schema batch function begins a transaction here; a caller who needs several reads to agree must
 * hold one around them.
 */
#include "vellox-razod-agent/src/resources/physical_resources/claim_rows.hpp"

#include <exception>

#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::physical_resources {
namespace {

using common_compute_runtime::is_digest_text;
using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;

// One more than allowed, so that an overfull table can be told from a full one. Were the maximum
// 100, 101 rows would be asked for: 100 are accepted and 101 are refused.
constexpr std::int64_t LISTING_LIMIT = MAX_LIVE_CLAIMS + 1;

// The bound counts bytes, not characters. Empty text passes; a wrong type, too many bytes or
// broken UTF-8 read as absent.
std::optional<std::string> text_column(const base::sqlite::Value& value, std::size_t bound) {
  if (!value.is_text()) return std::nullopt;
  const std::string& text = value.text();
  if (text.size() > bound || !base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Null reads as absent; `ok` is cleared for anything but null or sound text.
std::optional<std::string> optional_text_column(const base::sqlite::Value& value, std::size_t bound,
                                                bool& ok) {
  if (value.is_null()) return std::nullopt;
  std::optional<std::string> text = text_column(value, bound);
  // The flag is cleared but not set again, so one flag can gather the outcome of several columns
  // and be tested once.
  if (!text) ok = false;
  return text;
}

std::optional<std::string> digest_column(const base::sqlite::Value& value) {
  std::optional<std::string> text = text_column(value, 64);
  if (!text || !is_digest_text(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> optional_digest_column(const base::sqlite::Value& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  std::optional<std::string> text = digest_column(value);
  if (!text) ok = false;
  return text;
}

std::optional<std::uint64_t> bounded_integer(const base::sqlite::Value& value, std::int64_t low) {
  if (!value.is_integer()) return std::nullopt;
  const std::int64_t number = value.integer();
  // With a low of 0, the value -1 stops at the first test, before the cast could turn it into a
  // huge number.
  if (number < low || static_cast<std::uint64_t>(number) > SAFE_LIMIT) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// Turns exceptions from parsing or conversion into an absent value, so a damaged column is refused
// like other bad data.
template <class Record>
std::optional<Record> read_object(const std::string& text) {
  try {
    return Record::from_json(base::parse_json(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The query must take the row limit as its first parameter and give the id as its first column.
// One id that is not text fails the whole listing.
std::optional<std::vector<std::string>> live_claim_ids(base::sqlite::Connection& connection,
                                                       std::string_view sql) {
  std::vector<std::string> ids;
  for (const base::sqlite::Row& row : connection.query(sql, {LISTING_LIMIT})) {
    if (!row[0].is_text()) return std::nullopt;
    ids.push_back(row[0].text());
  }
  if (ids.size() >= static_cast<std::size_t>(LISTING_LIMIT)) return std::nullopt;
  return ids;
}

// The result is a view into the caller's text and lasts no longer than that text.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ResourceReleaseProof::accepts(const ResourceClaim& claim) const {
  const bool held = claim.lifecycle == ResourceLifecycle::Active ||
                    claim.lifecycle == ResourceLifecycle::RecoveryRequired;
  switch (kind) {
    case Kind::Reserved:
      return claim.lifecycle == ResourceLifecycle::Reserved;
    case Kind::Starting:
      return claim.lifecycle == ResourceLifecycle::Starting;
    case Kind::Custody:
      // The scope itself must be present, not just its digest. A recovery row that load_claim
      // accepted with a digest alone can't be released by this kind of proof.
      return held && claim.custody_scope && claim.custody_sha256 == custody_sha256;
    case Kind::InProcessMemory:
      // Leaves the switch for the last return, where the claim must also be held and in_process
      // decides the match.
      break;
  }
  return held && in_process.matches(claim);
}

std::optional<ResourceError> verify_ordinary_open_not_frozen(base::sqlite::Connection& connection) {
  try {
    // Looks at the names of tables, indexes, views and triggers alike, ignoring ASCII case, so
    // "VX_B140_x" counts. The numbers 8 and 15 are the lengths of the two prefixes and must change
    // with them. substr compares underscores literally, where LIKE would treat them as wildcards.
    const auto row = connection.query_one(
        "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE substr(name,1,?1)=?2 COLLATE NOCASE OR "
        "substr(name,1,15)='vx_native_pool_' COLLATE NOCASE)",
        {8, "vx_b140_"});
    if (!row || !(*row)[0].is_integer()) return ResourceError::Storage;
    if ((*row)[0].integer() != 0) return ResourceError::InvalidTransition;
    return std::nullopt;
  } catch (const std::exception&) {
    return ResourceError::Storage;
  }
}

// The batch must bring its own BEGIN and COMMIT. They are cut off and issued separately so that
// the frozen check can run inside the transaction, before the first statement of the batch.
bool execute_ordinary_schema_batch(base::sqlite::Connection& connection, std::string_view batch) {
  const std::string_view trimmed = trim(batch);
  constexpr std::string_view BEGIN = "BEGIN IMMEDIATE;";
  constexpr std::string_view COMMIT = "COMMIT;";
  // The markers have 16 and 7 characters, so text shorter than 23 is refused. This keeps them from
  // overlapping and the length computed below from wrapping around.
  if (trimmed.size() < BEGIN.size() + COMMIT.size() || !trimmed.starts_with(BEGIN) ||
      !trimmed.ends_with(COMMIT)) {
    return false;
  }
  try {
    // Kept apart from the next block because no rollback may follow a failure here: SQLite refuses
    // BEGIN inside an open transaction, and rolling back would undo the caller's work.
    connection.execute("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    return false;
  }
  try {
    // The write lock is already held, so another connection can't add a frozen marker between this
    // check and the schema change. An unreadable schema refuses the batch too.
    if (verify_ordinary_open_not_frozen(connection)) {
      base::sqlite::rollback_quietly(connection);
      return false;
    }
    connection.execute_statements(
        trimmed.substr(BEGIN.size(), trimmed.size() - BEGIN.size() - COMMIT.size()));
    connection.execute("COMMIT");
    return true;
  } catch (const std::exception&) {
    // Also covers a failed COMMIT, which can leave the transaction open.
    base::sqlite::rollback_quietly(connection);
    return false;
  }
}

// The index condition repeats the one in the live claim listings. SQLite uses a partial index only
// when the query's condition implies the index's, so the two must be changed together. Repeated
// calls leave an existing index as it is.
bool ensure_ordinary_active_claim_index(base::sqlite::Connection& connection) {
  return execute_ordinary_schema_batch(
      connection,
      "BEGIN IMMEDIATE;\n"
      "CREATE INDEX IF NOT EXISTS physical_resource_active_claims_by_id\n"
      "         ON physical_resource_claims(reservation_id)\n"
      "         WHERE lifecycle<>'RELEASED';\n"
      "COMMIT;");
}

std::optional<ResourceError> verify_owner(base::sqlite::Connection& connection,
                                          std::string_view owner_epoch) {
  try {
    const auto row =
        connection.query_one("SELECT epoch FROM physical_resource_owner WHERE singleton=1");
    // A missing owner row counts as a changed owner, like a different epoch; a value that is not
    // sound text is a Storage error instead.
    if (!row) return ResourceError::OwnerChanged;
    if (!(*row)[0].is_text() || !base::is_valid_utf8((*row)[0].text())) {
      return ResourceError::Storage;
    }
    if ((*row)[0].text() != owner_epoch) return ResourceError::OwnerChanged;
    return std::nullopt;
  } catch (const std::exception&) {
    return ResourceError::Storage;
  }
}

std::optional<ResourceError> verify_sql_resource_authority(base::sqlite::Connection& connection,
                                                           std::string_view owner_epoch) {
  // The frozen check comes first, so a frozen database gives InvalidTransition even when the owner
  // has changed as well.
  if (const auto frozen = verify_ordinary_open_not_frozen(connection)) return frozen;
  return verify_owner(connection, owner_epoch);
}

namespace {

// load_claim reads these columns by position, 0 to 8, so a change in the order here needs the same
// change there.
constexpr std::string_view LOAD_CLAIM =
    "SELECT request_json,owner_epoch,lifecycle,held_json,custody_sha256,revision,updated_unix,"
    "boot_sha256,custody_json\n         FROM physical_resource_claims WHERE reservation_id=?1";

// One claim through a prepared load statement, so that a walk over every held claim prepares it
// once.
std::optional<ResourceClaim> load_claim(base::sqlite::Statement& load,
                                        std::string_view reservation_id, ResourceError& error) {
  // Set in advance so that the plain returns below report Storage; only a missing row replaces it
  // with NotFound.
  error = ResourceError::Storage;
  std::optional<base::sqlite::Row> row;
  try {
    // SQLite won't bind to a statement that is still part way through its rows, so it is reset
    // before reuse. The reset after the row is taken ends the read, which would otherwise stay
    // open.
    load.reset();
    load.bind({reservation_id});
    if (load.step()) row = load.row();
    load.reset();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row) {
    error = ResourceError::NotFound;
    return std::nullopt;
  }
  bool ok = true;
  const auto request_text = text_column((*row)[0], MAX_REQUEST_JSON);
  const auto epoch = digest_column((*row)[1]);
  const auto lifecycle_name = text_column((*row)[2], 17);
  const auto held_text = text_column((*row)[3], MAX_HELD_JSON);
  const auto custody = optional_digest_column((*row)[4], ok);
  const auto revision = bounded_integer((*row)[5], 1);
  const auto updated = bounded_integer((*row)[6], 0);
  const auto boot = optional_digest_column((*row)[7], ok);
  const auto custody_text = optional_text_column((*row)[8], MAX_CUSTODY_JSON, ok);
  // Null is refused in the required columns, while the digests and custody text may be null and
  // fail through the flag only when present and malformed.
  if (!ok || !request_text || !epoch || !lifecycle_name || !held_text || !revision || !updated) {
    return std::nullopt;
  }
  std::optional<ResourceClaimRequest> request = read_object<ResourceClaimRequest>(*request_text);
  std::optional<PhysicalResources> held = read_object<PhysicalResources>(*held_text);
  const std::optional<ResourceLifecycle> lifecycle = lifecycle_from_text(*lifecycle_name);
  if (!request || !held || !lifecycle || request->cpu_envelope_parent || !request->validate() ||
      !held->validate()) {
    return std::nullopt;
  }
  ResourceClaim claim;
  if (custody_text) {
    std::optional<NativeProcessScope> scope = NativeProcessScope::read(*custody_text);
    if (!scope) return std::nullopt;
    if (request->in_process_memory &&
        scope->scope != native_process_scope::NativeScopeKind::Process) {
      return std::nullopt;
    }
    NativeScopeError scope_error{};
    const auto digest = scope->sha256(scope_error);
    const auto canonical = scope->canonical_bytes(scope_error);
    // The stored text must equal the canonical form byte for byte, so the same JSON with an extra
    // space is refused. Its digest must also match the digest column, which therefore can't be
    // null when custody text is present.
    if (!digest || !custody || *digest != *custody || !canonical || *canonical != *custody_text) {
      return std::nullopt;
    }
    claim.custody_scope = std::move(*scope);
  }
  // The id inside the JSON must agree with the row's key, and a claim can't hold more than it
  // requested.
  if (request->reservation_id != reservation_id || !held->fits(request->resources)) {
    return std::nullopt;
  }
  // Custody per state, and RELEASED exactly when nothing is held. A recovery row written before
  // scopes were stored may carry a digest without its scope.
  if ((*lifecycle == ResourceLifecycle::Reserved || *lifecycle == ResourceLifecycle::Starting) &&
      custody) {
    return std::nullopt;
  }
  // Custody text was shown above to come with a matching digest, so an active claim that passes
  // has both.
  if (*lifecycle == ResourceLifecycle::Active && !custody_text) return std::nullopt;
  // Compares two truth values, so it refuses both mistakes: a released claim that still holds
  // something, and a live claim that holds nothing.
  if ((*lifecycle == ResourceLifecycle::Released) != held->is_zero()) return std::nullopt;
  claim.request = std::move(*request);
  claim.owner_epoch = *epoch;
  claim.boot_sha256 = boot;
  claim.lifecycle = *lifecycle;
  claim.held = std::move(*held);
  claim.custody_sha256 = custody;
  claim.revision = *revision;
  claim.updated_unix = *updated;
  return claim;
}

}  // namespace

// Prepares the statement on each call, which suits a single lookup; available_resources_except
// shares one statement across its walk.
std::optional<ResourceClaim> read_claim_row(base::sqlite::Connection& connection,
                                            std::string_view reservation_id, ResourceError& error) {
  error = ResourceError::Storage;
  try {
    base::sqlite::Statement load = connection.prepare(LOAD_CLAIM);
    return load_claim(load, reservation_id, error);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Availability> available_resources_except(base::sqlite::Connection& connection,
                                                       const PhysicalResources& capacity,
                                                       const std::optional<std::string>& except,
                                                       ResourceError& error) {
  error = ResourceError::Storage;
  std::optional<std::vector<std::string>> ids;
  try {
    ids = live_claim_ids(connection,
                         "SELECT reservation_id FROM physical_resource_claims WHERE "
                         "lifecycle<>'RELEASED'\n         ORDER BY reservation_id LIMIT ?1");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ids) return std::nullopt;
  // The count includes the excepted claim, although its resources are not subtracted. With a
  // capacity of 10 and claims holding 3 and 4, excepting the second leaves 7 available and a count
  // of 2.
  Availability result{.available = capacity, .live_claims = ids->size()};
  std::optional<base::sqlite::Statement> load;
  try {
    load.emplace(connection.prepare(LOAD_CLAIM));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const std::string& id : *ids) {
    ResourceError row_error{};
    const std::optional<ResourceClaim> claim = load_claim(*load, id, row_error);
    if (!claim) {
      // The id was just listed, so even NotFound is turned into Storage here: the table no longer
      // agrees with the listing.
      error = ResourceError::Storage;
      return std::nullopt;
    }
    // Tested after loading, so a damaged row fails the call even when it is the one to be left
    // out.
    if (except && *except == id) continue;
    result.available = PhysicalResources::subtract_claim(result.available, claim->held);
  }
  return result;
}

std::optional<ResourceError> verify_no_held_localize_claims(base::sqlite::Connection& connection,
                                                            std::string_view job_sha256) {
  std::optional<std::vector<std::string>> ids;
  try {
    ids = live_claim_ids(connection,
                         "SELECT reservation_id FROM physical_resource_claims\n         WHERE "
                         "lifecycle<>'RELEASED' ORDER BY reservation_id LIMIT ?1");
  } catch (const std::exception&) {
    return ResourceError::Storage;
  }
  if (!ids) return ResourceError::Storage;
  for (const std::string& id : *ids) {
    ResourceError error{};
    const std::optional<ResourceClaim> claim = read_claim_row(connection, id, error);
    // Ids are walked in order and the first unreadable claim ends the search, even if a later one
    // would have matched. The caller gets Storage, not an answer that the job holds nothing.
    if (!claim) return ResourceError::Storage;
    if (claim->request.localize_job_sha256 == job_sha256) return ResourceError::RecoveryRequired;
  }
  return std::nullopt;
}

std::string held_json(const PhysicalResources& held) { return write_record(held.to_json()); }

}  // namespace vellox_razod_agent::physical_resources
