/*
 * Keeps work observations in SQLite as a hash chain, where an event's digest covers the digest
 * before it. Opening checks the private folder and file, creates missing tables, verifies the
 * chain from the checkpoint in one transaction and then moves the checkpoint to the tip. Recording
 * answers a repeated key from its stored receipt, or appends an event, its observation and its key
 * together. One event check serves opening, the whole-chain check and the background pass. Inside,
 * failures travel as a thrown Failure, which the public entry points turn into an error value.
 */
#include "vellox-razod-agent/src/stores/work_provenance/work_provenance_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::work_provenance {
namespace {

using base::Json;
using base::sqlite::Connection;
using base::sqlite::Row;
using E = WorkProvenanceError;

// The largest integer up to which a JSON reader that uses doubles still holds each whole number
// exactly. It bounds the recorded time and the sequence, and is also the checkpoint's own limit.
constexpr std::uint64_t MAX_SAFE = 9007199254740991ull;  // 2^53 - 1
// open answers Corrupt for a ledger that stores another number, so raising this makes existing
// ledgers refuse unless open also learns to migrate them.
constexpr std::int64_t SCHEMA_VERSION = 1;
// How long SQLite waits for another connection's lock before it reports busy; guarded then turns
// that report into Storage.
constexpr int BUSY_TIMEOUT_MS = 5000;
// Rows per read transaction of the background verification: short enough that a writer waiting
// for its commit is held up for milliseconds, long enough that the reads stay cheap.
constexpr std::int64_t VERIFY_CHUNK = 4096;

// Run on the connection before the transaction begins: SQLite ignores foreign_keys inside a
// transaction and cannot change synchronous there. With a rollback journal (DELETE) a reader's
// shared lock holds up a writer's commit, which is why the background pass reads in chunks.
constexpr std::string_view SETTINGS =
    "PRAGMA journal_mode=DELETE;PRAGMA journal_size_limit=0;PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;PRAGMA temp_store=MEMORY;";

// Runs at each open, so each statement must do nothing when its object exists; editing a column
// here does not alter a ledger already on disk. The unique observation index covers the seven
// facts that record_locked looks up before it inserts, and leaves the evidence columns out: the
// same artifact with other evidence is still the same fact.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS work_provenance_meta(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  schema_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS work_provenance_identity(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  contributor_subject_sha256 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS work_provenance_event(
  sequence INTEGER PRIMARY KEY,
  event_kind TEXT NOT NULL,
  receipt_id TEXT UNIQUE NOT NULL,
  previous_event_sha256 TEXT,
  event_sha256 TEXT UNIQUE NOT NULL,
  payload_sha256 TEXT NOT NULL,
  receipt_json BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS work_provenance_observation(
  receipt_id TEXT PRIMARY KEY REFERENCES work_provenance_event(receipt_id),
  contributor_subject_sha256 TEXT NOT NULL,
  product_family TEXT NOT NULL,
  profile_namespace TEXT NOT NULL,
  work_class TEXT NOT NULL,
  subject_sha256 TEXT NOT NULL,
  artifact_sha256 TEXT NOT NULL,
  artifact_bytes INTEGER NOT NULL,
  evidence_kind TEXT,
  evidence_receipt_id TEXT,
  request_json BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS work_provenance_observation_fact ON work_provenance_observation(
  contributor_subject_sha256, product_family, profile_namespace, work_class, subject_sha256,
  artifact_sha256, artifact_bytes);
CREATE TABLE IF NOT EXISTS work_provenance_verification(
  receipt_id TEXT PRIMARY KEY REFERENCES work_provenance_event(receipt_id),
  contribution_receipt_id TEXT NOT NULL REFERENCES work_provenance_observation(receipt_id),
  evidence_kind TEXT NOT NULL,
  evidence_receipt_id TEXT UNIQUE NOT NULL,
  verifier_subject_sha256 TEXT NOT NULL,
  verification_state TEXT NOT NULL,
  local_precedence TEXT NOT NULL,
  qualifying INTEGER NOT NULL CHECK(qualifying IN (0,1)));
CREATE INDEX IF NOT EXISTS work_provenance_verification_scope ON work_provenance_verification(
  contribution_receipt_id, qualifying);
CREATE TABLE IF NOT EXISTS work_provenance_reuse(
  receipt_id TEXT PRIMARY KEY REFERENCES work_provenance_event(receipt_id),
  original_contribution_receipt_id TEXT NOT NULL,
  original_verification_receipt_id TEXT NOT NULL,
  original_contributor_subject_sha256 TEXT NOT NULL,
  reuser_subject_sha256 TEXT NOT NULL,
  evidence_kind TEXT NOT NULL,
  evidence_receipt_id TEXT UNIQUE NOT NULL,
  reuse_kind TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS work_provenance_idempotency(
  operation TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  request_sha256 TEXT NOT NULL,
  receipt_json BLOB NOT NULL,
  PRIMARY KEY(operation, idempotency_key));
)sql";

// Each event with the observation row it names, when it has one.
constexpr std::string_view EVENT_COLUMNS =
    "SELECT e.sequence,e.event_kind,e.receipt_id,e.previous_event_sha256,e.event_sha256,"
    "e.payload_sha256,e.receipt_json,o.request_json,o.contributor_subject_sha256,"
    "o.product_family,o.profile_namespace,o.work_class,o.subject_sha256,o.artifact_sha256,"
    "o.artifact_bytes,o.evidence_kind,o.evidence_receipt_id FROM work_provenance_event e "
    "LEFT JOIN work_provenance_observation o ON o.receipt_id=e.receipt_id";

// A failure that leaves the operation at once with its code.
struct Failure {
  // Not derived from std::exception, so the handlers for std::exception in this code let it pass
  // on its way to the entry point that returns the error.
  E error;
};
[[noreturn]] void fail(E error) { throw Failure{error}; }

bool is_digest(std::string_view text) { return base::is_lower_hex(text, 64); }

// ---- Private folder and file

std::optional<base::FileStatus> examine(const std::filesystem::path& path, E on_error) {
  // The caller picks the code for a path that cannot be examined. An empty answer is not a failure
  // here: each caller decides what it means.
  try {
    return base::lstat_path(path);
  } catch (const std::exception&) {
    fail(on_error);
  }
}

void validate_private_file(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> status = examine(path, E::Storage);
  if (!status) fail(E::Storage);
  // The status is of the path itself, so a symbolic link is not regular and is refused. A link
  // count of 2 means the file has a second name elsewhere. The mask 07777 keeps the set-id and
  // sticky bits in the comparison, so the mode must be 0600 and nothing more.
  if (!status->is_regular() || status->owner != ::geteuid() || status->link_count != 1 ||
      (status->mode & 07777) != 0600) {
    fail(E::UnsafeRoot);
  }
}

void ensure_private_directory(const std::filesystem::path& path) {
  if (path.empty()) fail(E::UnsafeRoot);
  // The walk below climbs by parent_path, which only cuts text: with ".." in the path, the folders
  // it examines would not be the ones the system resolves.
  for (const auto& part : path) {
    if (part == "..") fail(E::UnsafeRoot);
  }
  // Climbs from the folder to the root and refuses a link or a file at any level; levels that do
  // not exist yet pass. For "/a/b" it examines "/a/b", "/a" and "/", whose parent is itself; for
  // the relative "a/b" it ends at "a", whose parent is empty.
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    const std::optional<base::FileStatus> status = examine(at, E::UnsafeRoot);
    if (status && !status->is_directory()) fail(E::UnsafeRoot);  // a link is not a folder
    if (at == at.parent_path() || at.parent_path().empty()) break;
  }
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) {
    try {
      base::make_directories(path, 0700);
    } catch (const std::exception&) {
      fail(E::Storage);
    }
  }
  // Examined again after a possible creation. A folder that was already there with another mode,
  // such as 0755, is refused rather than changed.
  const std::optional<base::FileStatus> status = examine(path, E::Storage);
  if (!status) fail(E::Storage);
  if (!status->is_directory() || status->owner != ::geteuid() || (status->mode & 07777) != 0700) {
    fail(E::UnsafeRoot);
  }
}

void create_private_file_if_missing(const std::filesystem::path& path) {
  // stat follows links, so an existing file behind a link skips the creation and is then refused
  // by validate_private_file, which does not follow them.
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) {
    try {
      // Exclusive: anything at the path, a dangling link included, fails the creation.
      base::UniqueFd created = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      base::sync_fd(created.get());
      // The process umask can take bits away from the mode given at creation; setting it on the
      // descriptor makes it 0600 exactly.
      base::set_permissions_fd(created.get(), 0600);
      created.close();
    } catch (const std::exception&) {
      fail(E::Storage);
    }
  }
  validate_private_file(path);
}

// Called once SQLite has opened the database: sets the mode on the file again and repeats the
// checks on type, owner, links and mode.
void harden_private_file(const std::filesystem::path& path) {
  try {
    base::UniqueFd file = base::open_file(path, O_RDONLY);
    base::set_permissions_fd(file.get(), 0600);
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  validate_private_file(path);
}

// Draws the identity of a new ledger. It is drawn once and kept, since receipt ids are computed
// from it: another value would make the stored observations fail check_observation. The result
// must pass is_digest, or the next read of the identity is Corrupt.
std::string random_sha256() {
  std::array<std::uint8_t, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) fail(E::Storage);
  return hex_digest(bytes);
}

// ---- The chain

std::string text_column(const base::sqlite::Value& value) {
  if (!value.is_text()) fail(E::Corrupt);
  return value.text();
}
std::optional<std::string> optional_column(const base::sqlite::Value& value) {
  if (value.is_null()) return std::nullopt;
  return text_column(value);
}

// Where a verification stands: the sequence the next event must carry and the digest it must
// name as its previous one (empty before the first event).
struct ChainCursor {
  std::uint64_t expected = 1;
  std::string last;
  std::string contributor;  // the ledger's identity, which every observation names
};

// A missing row is Storage and a malformed value Corrupt. The difference matters at start-up: only
// Corrupt is a data fault that leaves the store attached and refusing.
std::string read_contributor(Connection& db) {
  const auto identity = db.query_one(
      "SELECT contributor_subject_sha256 FROM work_provenance_identity WHERE singleton=1");
  if (!identity) fail(E::Storage);
  if (!(*identity)[0].is_text() || !is_digest((*identity)[0].text())) fail(E::Corrupt);
  return (*identity)[0].text();
}

std::optional<std::string> optional_column(const base::sqlite::Value& value);

// The receipt of an observation event is a function of its request and its place in the chain,
// but for the time it was recorded: it is built again from the stored request and must be the
// stored bytes, and the observation row must carry the request's own facts. So no byte of a
// receipt, a request or a fact can change unseen, although the event digest covers only the
// request's digest.
void check_observation(const Row& row, std::uint64_t sequence,
                       const std::optional<std::string>& previous, const std::string& receipt,
                       const std::string& event, const std::string& payload,
                       const std::string& contributor, const Json& stored_receipt,
                       std::string_view stored_bytes) {
  // Row indexes follow the order of EVENT_COLUMNS: 0 to 6 come from the event, 7 to 16 from the
  // observation. The left join gives nulls for an event without an observation row, so that case
  // fails here.
  if (!row[7].is_blob()) fail(E::Corrupt);
  const std::string_view request_json = base::as_chars(row[7].blob());
  // The request is tied to the chain first: its bytes must hash to the payload digest, which the
  // event digest covers. Only then is it parsed and used as the measure for the row and the
  // receipt.
  if (base::sha256_hex(base::as_bytes(request_json)) != payload) fail(E::Corrupt);
  if (receipt_id(contributor, payload) != receipt) fail(E::Corrupt);
  Result<WorkObservationRequest> parsed = parse_canonical(request_json);
  if (!std::holds_alternative<WorkObservationRequest>(parsed)) fail(E::Corrupt);
  const WorkObservationRequest& request = std::get<WorkObservationRequest>(parsed);
  // The sign is tested before the cast, since a stored -1 would otherwise become 2^64 - 1. Absent
  // evidence must be a null column: an empty string is a value and does not equal an absent one.
  if (!row[14].is_integer() || row[14].integer() < 0 || text_column(row[8]) != contributor ||
      text_column(row[9]) != work_product_family::wire_value(request.product_family) ||
      text_column(row[10]) != request.profile_namespace ||
      text_column(row[11]) != request.work_class ||
      text_column(row[12]) != request.subject_sha256 ||
      text_column(row[13]) != request.artifact_sha256 ||
      static_cast<std::uint64_t>(row[14].integer()) != request.artifact_bytes ||
      optional_column(row[15]) != request.evidence_kind ||
      optional_column(row[16]) != request.evidence_receipt_id) {
    fail(E::Corrupt);
  }
  // The recording time is the one input taken from the stored receipt; the request, the identity
  // and the place in the chain supply the rest of the rebuilt document.
  const Json* observed = stored_receipt.find("observed_unix");
  const auto observed_unix =
      observed && observed->is_integer() ? observed->to_uint64() : std::nullopt;
  if (!observed_unix) fail(E::Corrupt);
  const Result<std::string> rebuilt = canonical_document(observation_receipt(
      request, contributor, receipt, sequence, previous, event, *observed_unix));
  if (!std::holds_alternative<std::string>(rebuilt) ||
      std::get<std::string>(rebuilt) != stored_bytes) {
    fail(E::Corrupt);
  }
}

// Checks one stored event against the cursor and moves the cursor past it.
void check_event(const Row& row, ChainCursor& cursor) {
  const base::sqlite::Value& sequence_value = row[0];
  // Equality with the cursor finds gaps as well as disorder: if event 5 was deleted, the cursor
  // expects 5, meets 6 and fails.
  if (!sequence_value.is_integer() || sequence_value.integer() < 1 ||
      static_cast<std::uint64_t>(sequence_value.integer()) != cursor.expected) {
    fail(E::Corrupt);
  }
  const std::uint64_t sequence = cursor.expected;
  const std::string kind = text_column(row[1]);
  const std::string receipt = text_column(row[2]);
  const std::optional<std::string> previous =
      row[3].is_null() ? std::nullopt : std::optional<std::string>(text_column(row[3]));
  const std::string event = text_column(row[4]);
  const std::string payload = text_column(row[5]);
  // The first event must name no previous digest, and a later one must name exactly the digest of
  // the event just checked. This is the link that makes a replaced event show up at its successor.
  if (sequence == 1 ? previous.has_value()
                    : (!previous || previous->size() != 64 || *previous != cursor.last)) {
    fail(E::Corrupt);
  }
  if (kind != "observation" && kind != "verification" && kind != "reuse") fail(E::Corrupt);
  if (!is_digest(receipt) || !is_digest(event) || !is_digest(payload)) fail(E::Corrupt);
  // The digest is computed from the previous digest (empty for the first event), the sequence, the
  // kind, the receipt id and the payload digest. The receipt's JSON is not among them, so it needs
  // the checks that follow.
  if (event_sha256(previous.value_or(""), sequence, kind, receipt, payload) != event) {
    fail(E::Corrupt);
  }
  if (!row[6].is_blob()) fail(E::Corrupt);
  const std::string_view stored = base::as_chars(row[6].blob());
  Json document;
  try {
    document = base::parse_json(stored);
  } catch (const std::exception&) {
    fail(E::Corrupt);
  }
  // Writing the parsed document again must give the stored bytes, so a change of spacing or key
  // order fails even when the values are the same.
  const Result<std::string> canonical = canonical_document(document);
  if (!std::holds_alternative<std::string>(canonical) ||
      std::get<std::string>(canonical) != stored) {
    fail(E::Corrupt);
  }
  // find is asked only of an object; for an array or a scalar the pointers stay null and the next
  // test fails.
  const Json* id = document.is_object() ? document.find("receipt_id") : nullptr;
  const Json* digest = document.is_object() ? document.find("event_sha256") : nullptr;
  const Json* position = document.is_object() ? document.find("sequence") : nullptr;
  const Json* before = document.is_object() ? document.find("previous_event_sha256") : nullptr;
  if (!id || !id->is_string() || id->as_string() != receipt || !digest || !digest->is_string() ||
      digest->as_string() != event || !position || !position->is_integer() ||
      position->to_uint64() != std::optional<std::uint64_t>(sequence)) {
    fail(E::Corrupt);
  }
  // The first event's receipt may leave the field out or hold null; a later one must hold the same
  // digest as the column.
  if (previous ? (!before || !before->is_string() || before->as_string() != *previous)
               : (before && !before->is_null())) {
    fail(E::Corrupt);
  }
  if (kind == "observation") {
    check_observation(row, sequence, previous, receipt, event, payload, cursor.contributor,
                      document, stored);
  }
  // Moved only after the checks have passed, so when one throws, the cursor still stands at the
  // last event that held.
  cursor.last = event;
  cursor.expected = sequence + 1;
}

// Runs `body`, turning a SQLite failure into Storage and a value of the wrong type read from a
// row into Corrupt.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (const Failure&) {
    // A chosen code passes through unchanged. Handlers are tried in order, so the one for
    // std::exception must stay last or it would take the cases above it.
    throw;
  } catch (const base::sqlite::Error&) {
    fail(E::Storage);
  } catch (const std::invalid_argument&) {
    fail(E::Corrupt);
  } catch (const std::out_of_range&) {
    fail(E::Corrupt);
  } catch (const std::exception&) {
    fail(E::Storage);
  }
}

// Steps through the rows one at a time instead of loading the chain into memory. No row at or
// after the cursor leaves it where it stood, which is how an empty ledger passes.
void check_all_after(Connection& db, ChainCursor& cursor) {
  guarded([&] {
    auto statement =
        db.prepare(std::string(EVENT_COLUMNS) + " WHERE sequence>=?1 ORDER BY sequence");
    statement.bind({static_cast<std::int64_t>(cursor.expected)});
    while (statement.step()) check_event(statement.row(), cursor);
  });
}

// The open's verification: from the checkpoint when it names a stored event with its digest,
// else from the first event. Returns the tip reached.
std::uint64_t verify_at_open(Connection& db, const std::filesystem::path& checkpoint_file) {
  ChainCursor cursor;
  guarded([&] { cursor.contributor = read_contributor(db); });
  if (const auto checkpoint = store_health::read_checkpoint(checkpoint_file)) {
    guarded([&] {
      // The sequence fits the signed column because a readable checkpoint never exceeds 2^53 - 1.
      const auto row = db.query_one(std::string(EVENT_COLUMNS) + " WHERE e.sequence=?1",
                                    {static_cast<std::int64_t>(checkpoint->sequence)});
      // A verified event gone or changed: the ledger has lost history it had.
      if (!row || !(*row)[4].is_text() || (*row)[4].text() != checkpoint->tip_sha256) {
        fail(E::Corrupt);
      }
      // The cursor is placed as if the event before had just been checked: it expects this
      // sequence and takes the previous digest from the row itself. So the event is checked
      // against its own content, and the link to its predecessor is left to the full verification.
      // With a checkpoint at 7, event 7 is checked here and check_all_after goes on from 8.
      ChainCursor at{checkpoint->sequence, (*row)[3].is_text() ? (*row)[3].text() : std::string(),
                     cursor.contributor};
      check_event(*row, at);
      cursor = std::move(at);
    });
  }
  check_all_after(db, cursor);
  // The cursor names the next sequence, so the tip is one less: 8 gives 7, and an empty ledger
  // gives 0.
  return cursor.expected - 1;
}

}  // namespace

// Only Corrupt lets the owner start with this store refusing. UnsafeRoot and Storage yield nothing
// and are handed back to the owner as errors.
std::optional<store_health::StoreFault> data_fault(WorkProvenanceError error) {
  if (error == E::Corrupt) return store_health::StoreFault{http_status(error), code(error)};
  return std::nullopt;
}

// Checks from the first event and ignores the checkpoint. An empty answer means that the chain
// holds, as it does with no events.
std::optional<WorkProvenanceError> validate_event_chain(Connection& db) {
  try {
    ChainCursor cursor;
    guarded([&] { cursor.contributor = read_contributor(db); });
    check_all_after(db, cursor);
    return std::nullopt;
  } catch (const Failure& failure) {
    return failure.error;
  }
}

WorkProvenanceStore::WorkProvenanceStore(std::filesystem::path database,
                                         std::optional<Connection> db,
                                         std::shared_ptr<store_health::StoreHealth> health,
                                         std::uint64_t tip)
    : database_(std::move(database)),
      db_(std::move(db)),
      health_(std::move(health)),
      opened_tip_(tip) {}

// Such a store has no connection and no path. record_observation must therefore ask the health
// before record_locked dereferences db_, and the tip of 0 makes full_verification end before it
// opens anything.
WorkProvenanceStore WorkProvenanceStore::refusing(store_health::StoreFault fault) {
  return WorkProvenanceStore({}, std::nullopt, store_health::StoreHealth::refusing(fault), 0);
}

// The order matters: the folder is checked before a file is made in it, and the file is created
// private before SQLite opens it, so SQLite does not create it with a mode of its own.
Result<WorkProvenanceStore> WorkProvenanceStore::open(const std::filesystem::path& directory) {
  try {
    ensure_private_directory(directory);
    const std::filesystem::path database = directory / DATABASE_FILE;
    create_private_file_if_missing(database);
    std::optional<Connection> db;
    guarded([&] {
      db.emplace(Connection::open(database, {.create = true,
                                             .uri = false,
                                             .busy_timeout_ms = BUSY_TIMEOUT_MS,
                                             .implicit_transactions = false}));
    });
    harden_private_file(database);
    std::uint64_t tip = 0;
    guarded([&] {
      db->execute_statements(SETTINGS);
      // Schema, version, identity and verification share one transaction, and its commit is
      // reached only when the chain has passed.
      base::sqlite::Transaction transaction(*db);
      db->execute_statements(SCHEMA);
      const auto version =
          db->query_one("SELECT schema_version FROM work_provenance_meta WHERE singleton=1");
      if (!version) {
        db->execute("INSERT INTO work_provenance_meta(singleton,schema_version) VALUES(1,?1)",
                    {SCHEMA_VERSION});
      } else if (!(*version)[0].is_integer() || (*version)[0].integer() != SCHEMA_VERSION) {
        fail(E::Corrupt);
      }
      // SELECT EXISTS yields a row in either case, 0 or 1, so the result needs no test for a
      // missing row.
      const auto identity =
          db->query_one("SELECT EXISTS(SELECT 1 FROM work_provenance_identity WHERE singleton=1)");
      if ((*identity)[0].integer() == 0) {
        db->execute(
            "INSERT INTO work_provenance_identity(singleton,contributor_subject_sha256) "
            "VALUES(1,?1)",
            {random_sha256()});
      }
      tip = verify_at_open(*db, store_health::checkpoint_path(database));
      transaction.commit();
    });
    // The next open starts from here; a checkpoint that cannot be written only means more to
    // verify then.
    if (tip > 0) {
      // Reached only with a tip of at least 1: an empty ledger has no event to name, and
      // write_checkpoint refuses sequence 0. The handler also covers the query for the digest, so
      // a failure of either leaves the open successful.
      try {
        store_health::write_checkpoint(
            store_health::checkpoint_path(database),
            {tip, db->query_one("SELECT event_sha256 FROM "
                                "work_provenance_event WHERE sequence=?1",
                                {static_cast<std::int64_t>(tip)})
                      ->
                      operator[](0)
                      .text()});
      } catch (const std::exception&) {
      }
    }
    return WorkProvenanceStore(database, std::move(db), store_health::StoreHealth::healthy(), tip);
  } catch (const Failure& failure) {
    return failure.error;
  }
}

Result<WorkObservationReceipt> WorkProvenanceStore::record_observation(
    std::string_view body, std::string_view idempotency_key, std::uint64_t now) {
  if (const auto refused = health_->fault()) {
    // The one fault a refusing ledger has: its data.
    return E::Corrupt;
  }
  // The key, the time and the body are judged before the ledger is touched, so a malformed request
  // never begins a transaction.
  if (!valid_idempotency_key(idempotency_key)) return E::InvalidIdempotencyKey;
  if (now > MAX_SAFE) return E::InvalidSchema;
  Result<WorkObservationRequest> parsed = parse_work_observation(body);
  if (const E* error = std::get_if<E>(&parsed)) return *error;
  // Taken from the body's own bytes, which are also what is stored as request_json.
  // check_observation hashes those bytes again, so a digest of any other form of the request would
  // make the event fail verification.
  const std::string digest = base::sha256_hex(base::as_bytes(body));
  try {
    return record_locked(body, idempotency_key, now, digest,
                         std::get<WorkObservationRequest>(parsed));
  } catch (const Failure& failure) {
    return failure.error;
  }
}

Result<WorkObservationReceipt> WorkProvenanceStore::record_locked(
    std::string_view body, std::string_view key, std::uint64_t now, const std::string& digest,
    const WorkObservationRequest& request) {
  Connection& db = *db_;
  std::optional<WorkObservationReceipt> answer;
  guarded([&] {
    // The lookups and the three inserts share one transaction, so an event never lands without its
    // observation and its key, and a failure before the commit leaves the chain as it was.
    base::sqlite::Transaction transaction(db);
    // An earlier answer to the same key.
    const auto earlier = db.query_one(
        "SELECT request_sha256,receipt_json FROM work_provenance_idempotency\n"
        "    WHERE operation=?1 AND idempotency_key=?2",
        {"observation", std::string(key)});
    // Must come before the fact lookup: a retry with the same key and body would otherwise find
    // its own first recording and answer Replay. The retry gets the first receipt, with the time
    // recorded then and not the present one. The same key with another body is a conflict.
    if (earlier) {
      if (!(*earlier)[0].is_text() || (*earlier)[0].text() != digest) {
        fail(E::IdempotencyConflict);
      }
      if (!(*earlier)[1].is_blob()) fail(E::Corrupt);
      std::optional<WorkObservationReceipt> stored;
      try {
        stored =
            WorkObservationReceipt::read(base::parse_json(base::as_chars((*earlier)[1].blob())));
      } catch (const std::exception&) {
      }
      if (!stored) fail(E::Corrupt);
      // The answer given then is the receipt its event keeps.
      const auto kept =
          db.query_one("SELECT receipt_json FROM work_provenance_event WHERE receipt_id=?1",
                       {stored->receipt_id});
      if (!kept || !(*kept)[0].is_blob() || (*kept)[0].blob() != (*earlier)[1].blob()) {
        fail(E::Corrupt);
      }
      transaction.commit();
      answer = std::move(*stored);
      return;
    }
    const auto identity = db.query_one(
        "SELECT contributor_subject_sha256 FROM work_provenance_identity WHERE singleton=1");
    if (!identity) fail(E::Storage);
    if (!(*identity)[0].is_text() || !is_digest((*identity)[0].text())) fail(E::Corrupt);
    const std::string contributor = (*identity)[0].text();
    // SQLite integers are signed 64-bit. A larger size would turn negative in the cast, and
    // check_observation rejects a negative size.
    if (request.artifact_bytes > static_cast<std::uint64_t>(INT64_MAX)) fail(E::InvalidSchema);
    const std::string family(work_product_family::wire_value(request.product_family));
    const auto fact = db.query_one(
        "SELECT EXISTS(SELECT 1 FROM work_provenance_observation WHERE "
        "contributor_subject_sha256=?1 AND product_family=?2 AND profile_namespace=?3 AND "
        "work_class=?4 AND subject_sha256=?5 AND artifact_sha256=?6 AND artifact_bytes=?7)",
        {contributor, family, request.profile_namespace, request.work_class, request.subject_sha256,
         request.artifact_sha256, static_cast<std::int64_t>(request.artifact_bytes)});
    // The same facts under another key. The unique index would also stop the insert, but as a
    // SQLite error, which guarded reports as Storage instead of Replay.
    if ((*fact)[0].integer() != 0) fail(E::Replay);
    const std::string receipt = receipt_id(contributor, digest);
    // The anchor: the tip's digest and the next sequence.
    std::optional<std::string> previous;
    std::uint64_t sequence = 1;
    const auto tip = db.query_one(
        "SELECT sequence,event_sha256 FROM work_provenance_event ORDER BY sequence DESC LIMIT 1");
    if (tip) {
      // The tip is tested before it is built upon. The limit MAX_SAFE - 1 leaves room for one
      // more, so the new sequence is at most MAX_SAFE; a tip of 41 gives 42.
      if (!(*tip)[1].is_text() || !is_digest((*tip)[1].text()) || !(*tip)[0].is_integer() ||
          (*tip)[0].integer() < 1 ||
          static_cast<std::uint64_t>((*tip)[0].integer()) > MAX_SAFE - 1) {
        fail(E::Corrupt);
      }
      previous = (*tip)[1].text();
      sequence = static_cast<std::uint64_t>((*tip)[0].integer()) + 1;
    }
    const std::string event =
        event_sha256(previous.value_or(""), sequence, "observation", receipt, digest);
    WorkObservationReceipt built =
        observation_receipt(request, contributor, receipt, sequence, previous, event, now);
    const Result<std::string> written = canonical_document(built);
    if (!std::holds_alternative<std::string>(written)) fail(E::InvalidSchema);
    // The same bytes go into the event and the idempotency row, because a later retry compares the
    // two and answers Corrupt if they differ.
    const base::Bytes receipt_bytes = base::to_bytes(std::get<std::string>(written));
    // The event goes first: the observation row refers to its receipt_id, and foreign keys are
    // enforced at the statement.
    db.execute(
        "INSERT INTO work_provenance_event(sequence,event_kind,receipt_id,previous_event_sha256,"
        "event_sha256,payload_sha256,receipt_json) VALUES(?1,?2,?3,?4,?5,?6,?7)",
        {static_cast<std::int64_t>(sequence), "observation", receipt, previous, event, digest,
         receipt_bytes});
    db.execute(
        "INSERT INTO work_provenance_observation(receipt_id,contributor_subject_sha256,"
        "product_family,profile_namespace,work_class,subject_sha256,artifact_sha256,"
        "artifact_bytes,evidence_kind,evidence_receipt_id,request_json) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
        {receipt, contributor, family, request.profile_namespace, request.work_class,
         request.subject_sha256, request.artifact_sha256,
         static_cast<std::int64_t>(request.artifact_bytes), request.evidence_kind,
         request.evidence_receipt_id, base::to_bytes(body)});
    db.execute(
        "INSERT INTO work_provenance_idempotency(operation,idempotency_key,request_sha256,"
        "receipt_json) VALUES(?1,?2,?3,?4)",
        {"observation", std::string(key), digest, receipt_bytes});
    transaction.commit();
    // Set only after the commit, so no receipt is answered, and no checkpoint written, for an
    // event that was not stored.
    answer = std::move(built);
  });
  // A retry can answer an event from before this open. With an opening tip of 10, a repeated
  // receipt of event 4 leaves the checkpoint alone, while a new event 11 moves it.
  if (answer && answer->sequence > opened_tip_) {
    // The chain only grows, so the checkpoint may always move to the newest event; a failed
    // write leaves an older one, which still holds.
    try {
      store_health::write_checkpoint(store_health::checkpoint_path(database_),
                                     {answer->sequence, answer->event_sha256});
    } catch (const std::exception&) {
    }
  }
  // Holds a value here: the body of guarded sets it on both ways out, and a failure has already
  // left as an exception.
  return std::move(*answer);
}

// The path and the tip are copied into the lambda rather than reached through this, so the
// verification does not depend on the store object staying in place. The range ends at the tip
// seen at open; events appended later are outside it.
store_health::FullVerification WorkProvenanceStore::full_verification() const {
  return [database = database_, until = opened_tip_](
             const base::StopEvent& stop) -> std::optional<store_health::StoreFault> {
    // An empty ledger, or a refusing store, which has no path to open.
    if (until == 0) return std::nullopt;
    Connection db = Connection::open(
        database,
        {.read_only = true, .busy_timeout_ms = BUSY_TIMEOUT_MS, .implicit_transactions = false});
    ChainCursor cursor;
    try {
      guarded([&] { cursor.contributor = read_contributor(db); });
      // One chunk per turn: with a tip of 10000 the turns cover 1 to 4096, 4097 to 8192 and 8193
      // to 10000. A gap inside a chunk fails in check_event; a missing end shows as an empty
      // chunk. If 9 and 10 of ten events are gone, the first turn ends expecting 9 and the second
      // finds no row.
      while (cursor.expected <= until) {
        // Asked between chunks, so a stop waits for at most the chunk in hand. The empty answer
        // then means given up, not verified.
        if (stop.is_set()) return std::nullopt;
        std::vector<Row> rows;
        // The rows are copied out before any is checked, so the hashing and parsing below run
        // without the read lock that would hold up a writer.
        guarded([&] {
          rows = db.query(std::string(EVENT_COLUMNS) +
                              " WHERE e.sequence>=?1 AND e.sequence<=?2 ORDER BY e.sequence "
                              "LIMIT ?3",
                          {static_cast<std::int64_t>(cursor.expected),
                           static_cast<std::int64_t>(until), VERIFY_CHUNK});
        });
        // Events this open saw are gone.
        if (rows.empty()) fail(E::Corrupt);
        guarded([&] {
          for (const Row& row : rows) check_event(row, cursor);
        });
      }
    } catch (const Failure& failure) {
      if (failure.error == E::Corrupt) {
        return store_health::StoreFault{http_status(E::Corrupt), code(E::Corrupt)};
      }
      // A ledger that could not be read is no proof of bad data, so it leaves as an exception and
      // not as a fault that would make the store refuse.
      throw std::runtime_error("work provenance verification could not read the ledger");
    }
    return std::nullopt;
  };
}

}  // namespace vellox_razod_agent::work_provenance
