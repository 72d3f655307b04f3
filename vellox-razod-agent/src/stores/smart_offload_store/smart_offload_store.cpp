/*
 * Decides smart offload previews and keeps them in SQLite, so that a repeated request gets the
 * stored answer. Opening prepares the path, sets up the connection and checks the schema version
 * in one transaction. Creating classifies the request first, then looks up and inserts under the
 * write lock; fetching decodes the stored row and classifies its request again. Inside a
 * transaction body errors travel as a thrown Failure, which guarded turns into a Result after
 * rolling back. A refusing store has no connection, so both operations ask refusal before they
 * touch the database.
 */
#include "vellox-razod-agent/src/stores/smart_offload_store/smart_offload_store.hpp"

#include <exception>
#include <utility>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::smart_offload {
namespace {

using base::sqlite::Connection;
using E = SmartOffloadError;

// These settings belong to the connection, not the file, so each open applies them. They must run
// outside a transaction: SQLite ignores a change of foreign_keys inside one.
constexpr std::string_view SETTINGS =
    "PRAGMA foreign_keys=ON;PRAGMA synchronous=FULL;PRAGMA trusted_schema=OFF;"
    "PRAGMA secure_delete=ON;";

// Can be run on each open: existing tables are kept, and version 1 is inserted only into an empty
// metadata table. A stored version 2 therefore survives and reaches the check in open_selected.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS smart_offload_metadata(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  schema_version INTEGER NOT NULL CHECK(schema_version>0)) STRICT;
INSERT INTO smart_offload_metadata(singleton,schema_version)
  SELECT 1,1 WHERE NOT EXISTS(SELECT 1 FROM smart_offload_metadata);
CREATE TABLE IF NOT EXISTS smart_offload_preview(
  plan_id TEXT PRIMARY KEY NOT NULL CHECK(length(plan_id)=64),
  product TEXT NOT NULL CHECK(product IN ('ai','quarn')),
  request_id TEXT NOT NULL,
  request_json BLOB NOT NULL,
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64),
  decision_json BLOB NOT NULL,
  decision_sha256 TEXT NOT NULL CHECK(length(decision_sha256)=64),
  created_unix INTEGER NOT NULL CHECK(created_unix>0),
  expires_unix INTEGER NOT NULL CHECK(expires_unix>=created_unix),
  UNIQUE(product,request_id)) STRICT;
)sql";

// Deliberately not derived from std::exception: a handler for that type lets it pass, so the
// chosen code reaches guarded intact.
struct Failure {
  E error;
};
[[noreturn]] void fail(E error) { throw Failure{error}; }

std::string digest_of(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// Bridges the two error styles: a Result holding an error is rethrown as Failure, for use inside a
// guarded body.
template <class T>
T value_or_fail(Result<T> result) {
  if (const E* error = std::get_if<E>(&result)) fail(*error);
  return std::get<T>(std::move(result));
}

// A stored blob, or Corrupt for a value of another type.
std::string stored_bytes(const base::sqlite::Value& value) {
  if (!value.is_blob()) fail(E::Corrupt);
  return std::string(base::as_chars(value.blob()));
}
std::string stored_text(const base::sqlite::Value& value) {
  if (!value.is_text()) fail(E::Corrupt);
  return value.text();
}

// The digest is compared before parsing, so altered bytes never reach the parser. The product
// inside the document must also match the one the row was looked up by, since the column and the
// blob could disagree.
SmartOffloadPreviewRequest decode_request(const std::string& bytes, const std::string& sha256,
                                          std::string_view product) {
  if (digest_of(bytes) != sha256) fail(E::Corrupt);
  Result<SmartOffloadPreviewRequest> parsed = parse_canonical_request(bytes);
  if (!std::holds_alternative<SmartOffloadPreviewRequest>(parsed)) fail(E::Corrupt);
  SmartOffloadPreviewRequest request = std::get<SmartOffloadPreviewRequest>(std::move(parsed));
  if (request.artifact.product != product) fail(E::Corrupt);
  return request;
}

SmartOffloadPreviewDecision decode_decision(const std::string& bytes, const std::string& sha256,
                                            std::string_view product) {
  if (digest_of(bytes) != sha256) fail(E::Corrupt);
  // Stays empty when parsing throws, so unreadable JSON ends as Corrupt instead of escaping as a
  // parser exception.
  std::optional<SmartOffloadPreviewDecision> decision;
  try {
    decision = SmartOffloadPreviewDecision::read(base::parse_json(bytes));
  } catch (const std::exception&) {
  }
  if (!decision) fail(E::Corrupt);
  // Encoding the parsed decision again must give the same bytes. JSON with an extra space would
  // parse to an equal decision, yet it is refused here even if its digest column matches.
  const Result<std::string> canonical = canonical_document(*decision);
  if (!std::holds_alternative<std::string>(canonical) ||
      std::get<std::string>(canonical) != bytes) {
    fail(E::Corrupt);
  }
  // validate_integrity reports a fault by returning a value, so a result that tests true means the
  // decision is damaged.
  if (decision->product != product || decision->validate_integrity()) fail(E::Corrupt);
  return std::move(*decision);
}

// Runs `body` under its own rules: a failure it names keeps its code, every SQLite failure is
// Storage, a stored value of the wrong type Corrupt; an open transaction is rolled back.
template <class F>
auto guarded(Connection& db, F&& body) -> Result<decltype(body())> {
  // Handlers are tried from top to bottom, so the catch for std::exception has to stay last or it
  // would hide the more exact codes. The rollback also runs when the body has already committed,
  // as the conflict path of create_preview does, and then finds no transaction to end.
  try {
    return body();
  } catch (const Failure& failure) {
    base::sqlite::rollback_quietly(db);
    return failure.error;
  } catch (const base::sqlite::Error&) {
    base::sqlite::rollback_quietly(db);
    return E::Storage;
  } catch (const std::invalid_argument&) {
    base::sqlite::rollback_quietly(db);
    return E::Corrupt;
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(db);
    return E::Storage;
  }
}

}  // namespace

// An empty result marks an error that must not be softened into a refusing store, for example
// Storage.
std::optional<store_health::StoreFault> data_fault(SmartOffloadError error) {
  if (error == E::FutureSchema || error == E::Corrupt) {
    return store_health::StoreFault{http_status(error), code(error)};
  }
  return std::nullopt;
}

SqliteSmartOffloadStore SqliteSmartOffloadStore::refusing(store_health::StoreFault fault) {
  return SqliteSmartOffloadStore(std::nullopt, store_health::StoreHealth::refusing(fault));
}

// Translates the fault's code back into an error. Any code other than the future schema one counts
// as Corrupt.
std::optional<SmartOffloadError> SqliteSmartOffloadStore::refusal() const {
  const std::optional<store_health::StoreFault> fault = health_->fault();
  if (!fault) return std::nullopt;
  return fault->code == code(E::FutureSchema) ? E::FutureSchema : E::Corrupt;
}

Result<SqliteSmartOffloadStore> SqliteSmartOffloadStore::open_selected(
    const std::filesystem::path& path) {
  std::filesystem::path canonical;
  try {
    canonical = repository::prepare_database_path(path);
  } catch (const std::exception&) {
    return E::Storage;
  }
  std::optional<Connection> db;
  try {
    db.emplace(Connection::open(
        canonical,
        {.create = true, .uri = false, .busy_timeout_ms = 5000, .implicit_transactions = false}));
    db->execute_statements(SETTINGS);
    db->query_one("PRAGMA journal_mode=WAL;");
  } catch (const std::exception&) {
    return E::Storage;
  }
  Result<bool> opened = guarded(*db, [&] {
    // Takes the write lock at once, so two processes opening a new database create the tables one
    // after the other; the second waits up to the 5000 ms busy timeout.
    db->execute_statements("BEGIN IMMEDIATE");
    db->execute_statements(SCHEMA);
    std::optional<base::sqlite::Row> row;
    // A metadata table of another shape, such as one lacking schema_version, makes the query
    // itself fail. That means damaged data, so it is named Corrupt before guarded can call it
    // Storage.
    try {
      row = db->query_one("SELECT schema_version FROM smart_offload_metadata WHERE singleton=1");
    } catch (const base::sqlite::Error&) {
      fail(E::Corrupt);
    }
    // Version 0 or a missing row is Corrupt, 1 goes on, 2 is FutureSchema. Both failures roll
    // back, so tables just created in this transaction vanish again.
    if (!row || !(*row)[0].is_integer() || (*row)[0].integer() < 1) fail(E::Corrupt);
    if ((*row)[0].integer() > 1) fail(E::FutureSchema);
    db->execute_statements("COMMIT");
    return true;
  });
  if (const E* error = std::get_if<E>(&opened)) return *error;
  return SqliteSmartOffloadStore(std::move(db), store_health::StoreHealth::healthy());
}

// Stores a new decision or replays the old one for the same product and request id. The request is
// classified even for a replay, because the fresh plan id is what the stored decision is checked
// against.
Result<SmartOffloadPreviewDecision> SqliteSmartOffloadStore::create_preview(
    const SmartOffloadPreviewRequest& request) {
  if (const auto refused = refusal()) return *refused;
  // Everything the row holds is computed before the write lock is taken.
  Result<std::string> request_bytes = canonical_document(request);
  if (const E* error = std::get_if<E>(&request_bytes)) return *error;
  const std::string request_json = std::get<std::string>(std::move(request_bytes));
  const std::string request_sha256 = digest_of(request_json);
  Result<SmartOffloadPreviewDecision> classified = classify_smart_offload_preview(request);
  if (const E* error = std::get_if<E>(&classified)) return *error;
  SmartOffloadPreviewDecision decision =
      std::get<SmartOffloadPreviewDecision>(std::move(classified));
  Result<std::string> decision_bytes = canonical_document(decision);
  if (const E* error = std::get_if<E>(&decision_bytes)) return *error;
  const std::string decision_json = std::get<std::string>(std::move(decision_bytes));
  const std::string decision_sha256 = digest_of(decision_json);
  const std::string& product = request.artifact.product;

  Connection& db = *db_;
  return guarded(db, [&]() -> SmartOffloadPreviewDecision {
    try {
      // The lock is taken before the lookup, so no other connection can insert the same request id
      // between the SELECT and the INSERT.
      db.execute_statements("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      fail(E::Storage);
    }
    const auto row = db.query_one(
        "SELECT request_json,request_sha256,decision_json,decision_sha256 FROM "
        "smart_offload_preview WHERE product=?1 AND request_id=?2",
        {product, request.request_id});
    if (!row) {
      try {
        db.execute(
            "INSERT INTO smart_offload_preview(plan_id,product,request_id,request_json,"
            "request_sha256,decision_json,decision_sha256,created_unix,expires_unix) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
            {decision.plan_id, product, request.request_id, base::to_bytes(request_json),
             request_sha256, base::to_bytes(decision_json), decision_sha256,
             static_cast<std::int64_t>(request.now_unix),
             static_cast<std::int64_t>(decision.expires_unix)});
      } catch (const std::exception&) {
        fail(E::Conflict);
      }
      db.execute_statements("COMMIT");
      return decision;
    }
    // A different digest means the id was used for another request. Nothing was written, so the
    // COMMIT merely releases the lock before the conflict is reported.
    if (stored_text((*row)[1]) != request_sha256) {
      db.execute_statements("COMMIT");
      fail(E::Conflict);
    }
    // A replay: the stored request must be this one, and its decision this plan's.
    const SmartOffloadPreviewRequest stored_request =
        decode_request(stored_bytes((*row)[0]), stored_text((*row)[1]), product);
    if (!(stored_request == request)) fail(E::Corrupt);
    SmartOffloadPreviewDecision stored =
        decode_decision(stored_bytes((*row)[2]), stored_text((*row)[3]), product);
    if (stored.plan_id != decision.plan_id) fail(E::Corrupt);
    db.execute_statements("COMMIT");
    return stored;
  });
}

// Checks run from cheap to costly: refusal, the form of the plan id, the product name, and only
// then the database. A malformed id with an unknown product is therefore InvalidRequest, not
// Unauthorized.
Result<SmartOffloadPreviewDecision> SqliteSmartOffloadStore::get_preview(std::string_view product,
                                                                         std::string_view plan_id) {
  if (const auto refused = refusal()) return *refused;
  if (!base::is_lower_hex(plan_id, 64)) return E::InvalidRequest;
  if (product != "ai" && product != "quarn") return E::Unauthorized;
  Connection& db = *db_;
  return guarded(db, [&]() -> SmartOffloadPreviewDecision {
    const auto row = db.query_one(
        "SELECT request_json,request_sha256,decision_json,decision_sha256 FROM "
        "smart_offload_preview WHERE product=?1 AND plan_id=?2",
        {std::string(product), std::string(plan_id)});
    // Also the answer when the plan exists under the other product, since the query matches both
    // columns.
    if (!row) fail(E::NotFound);
    const SmartOffloadPreviewRequest request =
        decode_request(stored_bytes((*row)[0]), stored_text((*row)[1]), product);
    SmartOffloadPreviewDecision stored =
        decode_decision(stored_bytes((*row)[2]), stored_text((*row)[3]), product);
    if (stored.plan_id != plan_id) fail(E::Corrupt);
    // Classification takes its time from the stored request's now_unix, not from a clock, so an
    // old preview gives the same result today. This finds a decision whose digests all agree but
    // which the policy would not produce; a classification error keeps its own code.
    const SmartOffloadPreviewDecision fresh =
        value_or_fail(classify_smart_offload_preview(request));
    if (!(fresh == stored)) fail(E::Corrupt);
    return stored;
  });
}

}  // namespace vellox_razod_agent::smart_offload
