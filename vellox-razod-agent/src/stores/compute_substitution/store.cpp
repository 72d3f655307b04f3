// The substitution store: files, schema and identity, the event chain with its checkpoint, the
// acceptance of signed documents, and the sessions.
#include <algorithm>
#include <climits>
#include <set>

#include "base/json.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"
#include "vellox-razod-agent/src/stores/private_files/private_files.hpp"

namespace vellox_razod_agent::compute_substitution {
namespace {

using base::Json;
using base::JsonObject;
using base::sqlite::Connection;
using base::sqlite::Row;
using base::sqlite::Value;
using E = ComputeSubstitutionError;
namespace wpf = work_product_family;

// Thirty days of 86400 seconds. The estimate is cut off here, so a very slow rate gives this
// figure and not an enormous one.
constexpr std::uint64_t MAX_ETA_SECONDS = 2592000;
// Exactly 64 shards are still accepted; a request with 65 fails as InvalidSchema before its
// signatures are looked at.
constexpr std::size_t MAX_DEMAND_SHARDS = 64;

[[noreturn]] void fail(E error) { throw ComputeSubstitutionFailure(error); }

// Results other than these two pass through, so a caller can go on directly after the call.
void check(private_files::Check result) {
  if (result == private_files::Check::Unsafe) fail(E::UnsafeRoot);
  if (result == private_files::Check::Storage) fail(E::Storage);
}

// The script runs on each open, and IF NOT EXISTS makes the repeat harmless. The singleton checks
// hold meta, identity and binding to one row each. The partial index lets a demand have only one
// assignment in state reserved, while assignments in other states do not count against it.
constexpr std::string_view SCHEMA = R"(
CREATE TABLE IF NOT EXISTS compute_meta(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  schema_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS compute_identity(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  subject_sha256 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS compute_subject_binding(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  binding_revision INTEGER NOT NULL,
  reciprocity_subject_sha256 TEXT NOT NULL,
  signed_json BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS compute_event(
  sequence INTEGER PRIMARY KEY,
  event_kind TEXT NOT NULL,
  previous_event_sha256 TEXT,
  payload_sha256 TEXT NOT NULL,
  event_sha256 TEXT UNIQUE NOT NULL,
  payload_json BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS compute_cost_manifest(
  manifest_id TEXT PRIMARY KEY,
  artifact_sha256 TEXT NOT NULL,
  artifact_bytes INTEGER NOT NULL,
  source_receipt_id TEXT NOT NULL,
  product_family TEXT NOT NULL,
  profile_namespace TEXT NOT NULL,
  normalized_units INTEGER NOT NULL,
  signed_json BLOB NOT NULL,
  UNIQUE(artifact_sha256, source_receipt_id, product_family, profile_namespace));
CREATE TABLE IF NOT EXISTS compute_demand(
  demand_id TEXT PRIMARY KEY,
  product_family TEXT NOT NULL,
  profile_namespace TEXT NOT NULL,
  kernel_id TEXT NOT NULL,
  kernel_revision TEXT NOT NULL,
  input_root_sha256 TEXT NOT NULL,
  output_contract_sha256 TEXT NOT NULL,
  requester_subject_sha256 TEXT NOT NULL,
  normalized_units INTEGER NOT NULL,
  expires_unix INTEGER NOT NULL,
  state TEXT NOT NULL,
  signed_json BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS compute_session(
  session_id TEXT PRIMARY KEY,
  subject_sha256 TEXT NOT NULL,
  product_family TEXT NOT NULL,
  profile_namespace TEXT NOT NULL,
  artifact_sha256 TEXT NOT NULL,
  artifact_bytes INTEGER NOT NULL,
  source_receipt_id TEXT NOT NULL,
  cost_manifest_id TEXT NOT NULL,
  required_units INTEGER NOT NULL,
  reserved_units INTEGER NOT NULL,
  gate_units INTEGER NOT NULL,
  completed_units INTEGER NOT NULL,
  materialized_bytes INTEGER NOT NULL,
  artifact_verified INTEGER NOT NULL,
  conservative_units_per_second INTEGER NOT NULL,
  transfer_bytes_per_second INTEGER NOT NULL,
  verify_p95_seconds INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  request_sha256 TEXT NOT NULL,
  resolution_idempotency_sha256 TEXT UNIQUE NOT NULL,
  FOREIGN KEY(cost_manifest_id) REFERENCES compute_cost_manifest(manifest_id));
CREATE TABLE IF NOT EXISTS compute_assignment(
  session_id TEXT NOT NULL,
  demand_id TEXT NOT NULL,
  normalized_units INTEGER NOT NULL,
  blocks_release INTEGER NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY(session_id,demand_id),
  FOREIGN KEY(session_id) REFERENCES compute_session(session_id),
  FOREIGN KEY(demand_id) REFERENCES compute_demand(demand_id));
CREATE UNIQUE INDEX IF NOT EXISTS compute_assignment_active_demand
  ON compute_assignment(demand_id) WHERE state='reserved';
CREATE TABLE IF NOT EXISTS compute_settlement(
  demand_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  normalized_units INTEGER NOT NULL,
  signed_json BLOB NOT NULL,
  FOREIGN KEY(session_id,demand_id) REFERENCES compute_assignment(session_id,demand_id));
CREATE TABLE IF NOT EXISTS compute_release(
  session_id TEXT PRIMARY KEY,
  receipt_json BLOB NOT NULL,
  FOREIGN KEY(session_id) REFERENCES compute_session(session_id));
CREATE TABLE IF NOT EXISTS compute_balance(
  subject_sha256 TEXT PRIMARY KEY,
  outstanding_units INTEGER NOT NULL);
)";

base::sqlite::OpenOptions connection_options(bool read_only) {
  // A read-only connection does not create the file. Implicit transactions are off because writing
  // issues its own BEGIN, and a locked database is waited for up to five seconds.
  return {.read_only = read_only,
          .create = !read_only,
          .busy_timeout_ms = 5000,
          .implicit_transactions = false,
          .through_fs = true};
}

// Accepts a blob or a text column. Another type, NULL included, throws a plain exception, which
// the surrounding reading or writing turns into Storage.
std::string bytes_text(const Value& value) {
  if (value.is_blob()) return std::string(value.blob().begin(), value.blob().end());
  if (value.is_text()) return value.text();
  throw std::invalid_argument("not bytes");
}
// Documents are bound as blobs, so SQLite keeps their bytes as they are and later comparisons and
// hashes see exactly what was written.
base::Bytes blob(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// SQLite integers are signed 64-bit. Without this check a value of 2^63 would turn negative in the
// cast and later be read as corruption.
std::int64_t fit(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) fail(E::InvalidSchema);
  return static_cast<std::int64_t>(value);
}

// Reads: an SQLite or column-type failure is Storage; the store's own verdicts pass.
template <class F>
decltype(auto) reading(F&& read) {
  try {
    // The store's own failure derives from std::runtime_error, so its handler has to come first.
    // The other way round, a Corrupt raised inside would reach the caller as Storage.
    return read();
  } catch (const ComputeSubstitutionFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(E::Storage);
  }
}

// One immediate transaction: any failure rolls it back, SQLite's as Storage.
template <class F>
decltype(auto) writing(Connection& connection, F&& block) {
  try {
    // IMMEDIATE takes the write lock at once, so what the block reads cannot be changed by another
    // writer before it writes. SQLite has no nested BEGIN, so a block must not call writing again.
    connection.execute("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  try {
    // A block without a result cannot be stored in a variable, hence the two branches. In the
    // other one the result is held back until the commit has succeeded, so a caller does not see a
    // value whose rows were lost.
    if constexpr (std::is_void_v<decltype(block())>) {
      block();
      connection.commit();
    } else {
      auto result = block();
      connection.commit();
      return result;
    }
  } catch (const ComputeSubstitutionFailure&) {
    base::sqlite::rollback_quietly(connection);
    throw;
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(connection);
    fail(E::Storage);
  }
}

std::string event_digest(std::string_view kind, std::string_view payload_sha256,
                         const std::optional<std::string>& previous, std::uint64_t sequence) {
  // The digest covers the payload through its hash, and the past through the previous digest, so
  // changing an old event breaks the links after it. The first event has null as its predecessor.
  return sha256_hex(canonical_document(
      Json(JsonObject{{"event_kind", kind},
                      {"payload_sha256", payload_sha256},
                      {"previous_event_sha256", previous ? Json(*previous) : Json(nullptr)},
                      {"sequence", sequence}})));
}

// Rounds up without computing a + b - 1, which could overflow: 10 by 4 gives 2 + 1 = 3, and 8 by 4
// gives 2. The divisor must not be zero, so callers raise it to at least 1.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

std::optional<ChainTip> last_event(Connection& connection) {
  const auto row = reading([&] {
    return connection.query_one(
        "SELECT sequence,event_sha256 FROM compute_event ORDER BY sequence DESC LIMIT 1");
  });
  // An empty result means that there are no events yet; append_event then starts at sequence 1.
  if (!row) return std::nullopt;
  return reading([&] {
    return ChainTip{static_cast<std::uint64_t>((*row)[0].integer()), (*row)[1].text()};
  });
}

}  // namespace

// ---- The event chain

std::string append_event(Connection& connection, std::string_view kind, const Json& payload) {
  // Call this inside the transaction that writes the rows the event describes. The tip is read and
  // the next number is inserted in two steps, and only the held write lock keeps another writer
  // from taking the same number; it also makes rows and event appear or vanish together.
  const std::string payload_json = canonical_document(payload);
  const std::string payload_sha256 = sha256_hex(payload_json);
  const std::optional<ChainTip> last = last_event(connection);
  const std::uint64_t sequence = last ? last->sequence + 1 : 1;
  const std::optional<std::string> previous =
      last ? std::optional<std::string>(last->event_sha256) : std::nullopt;
  // The digest is made from the same four values that validation reads back. With a tip at
  // sequence 7, the new event gets 8 and links to the digest of 7.
  const std::string digest = event_digest(kind, payload_sha256, previous, sequence);
  try {
    connection.execute(
        "INSERT INTO compute_event(sequence,event_kind,previous_event_sha256,payload_sha256,"
        "event_sha256,payload_json) VALUES(?1,?2,?3,?4,?5,?6)",
        {fit(sequence), kind, previous ? Value(*previous) : Value(nullptr), payload_sha256, digest,
         blob(payload_json)});
  } catch (const ComputeSubstitutionFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  return digest;
}

std::optional<ChainTip> validate_event_chain(Connection& connection,
                                             const std::optional<ChainTip>& from) {
  // Checking starts after the given tip, which the caller must have verified itself. Without one
  // it starts at event 1, which must have no predecessor.
  std::uint64_t expected = from ? from->sequence + 1 : 1;
  std::optional<std::string> previous =
      from ? std::optional<std::string>(from->event_sha256) : std::nullopt;
  // In slices, so that a long chain holds no read transaction open for long.
  constexpr std::int64_t SLICE = 4096;
  for (;;) {
    const std::vector<Row> rows = reading([&] {
      return connection.query(
          "SELECT sequence,event_kind,previous_event_sha256,payload_sha256,event_sha256,"
          "payload_json FROM compute_event WHERE sequence>=?1 ORDER BY sequence LIMIT ?2",
          {fit(expected), SLICE});
    });
    for (const Row& row : rows) {
      // The variables are filled inside reading, so a column of the wrong type ends as Storage,
      // while a readable row with wrong content ends as Corrupt below.
      std::int64_t sequence = 0;
      std::string kind, payload_sha256, digest, payload;
      std::optional<std::string> stored_previous;
      reading([&] {
        sequence = row[0].integer();
        kind = row[1].text();
        stored_previous = row[2].is_null() ? std::nullopt : std::optional(row[2].text());
        payload_sha256 = row[3].text();
        digest = row[4].text();
        payload = bytes_text(row[5]);
      });
      // The sign is tested before the cast, because a negative number would become a huge positive
      // one. Numbers must run without a gap: if 5 is expected and 6 is found, the chain is
      // corrupt. Both the payload hash and the event digest are computed afresh and compared with
      // the stored ones.
      if (sequence < 0 || static_cast<std::uint64_t>(sequence) != expected ||
          stored_previous != previous || sha256_hex(payload) != payload_sha256 ||
          event_digest(kind, payload_sha256, stored_previous, expected) != digest) {
        fail(E::Corrupt);
      }
      // The event just checked becomes the predecessor that the next one has to name, across the
      // border between two slices as well.
      previous = digest;
      ++expected;
    }
    // A slice that is not full is the last one. A chain of exactly 4096 events takes a second
    // query, which returns nothing and ends the loop.
    if (static_cast<std::int64_t>(rows.size()) < SLICE) break;
  }
  // Empty only when there was neither a starting tip nor an event.
  if (!previous) return std::nullopt;
  // The counter stands one past the last event checked: after three events it is 4 and the tip is
  // 3. With a starting tip and nothing after it, that same tip comes back.
  return ChainTip{expected - 1, *previous};
}

// ---- Opening

ComputeSubstitutionStore::Opened ComputeSubstitutionStore::open(
    const std::filesystem::path& directory, ComputeAuthorityKeyring keyring) {
  // The steps build on each other: private directory and file, connection, settings, schema and
  // identity, event chain, subject binding, and last the checkpoint. The store's own failures are
  // caught at the end and returned as an error value.
  try {
    check(private_files::ensure_private_directory(directory));
    const std::filesystem::path database = directory / DATABASE_FILE;
    // The file is made here, before SQLite opens it, so that SQLite does not create it with
    // permissions of its own choosing.
    check(private_files::create_private_file_if_missing(database));
    Connection connection = [&] {
      try {
        return Connection::open(database, connection_options(false));
      } catch (const std::exception&) {
        fail(E::Storage);
      }
    }();
    check(private_files::harden_private_file(database));
    try {
      // These settings come before the first transaction because SQLite ignores a change of
      // foreign_keys inside one. Foreign keys belong to the connection and not to the file, so
      // they have to be switched on at each open.
      connection.execute_script(
          "PRAGMA journal_mode=DELETE;PRAGMA journal_size_limit=0;PRAGMA synchronous=FULL;"
          "PRAGMA foreign_keys=ON;PRAGMA temp_store=MEMORY;");
    } catch (const std::exception&) {
      fail(E::Storage);
    }
    // Schema, version and identity are settled in one transaction. If two processes open a new
    // store together, the second waits for the lock and then finds the identity of the first, so
    // they do not end up with two.
    const std::string identity = writing(connection, [&] {
      connection.execute_statements(SCHEMA);
      const auto version =
          connection.query_one("SELECT schema_version FROM compute_meta WHERE singleton=1");
      // A new database is stamped with version 1. A different version is refused as Corrupt, since
      // there is no migration step here.
      if (!version) {
        connection.execute("INSERT INTO compute_meta(singleton,schema_version) VALUES(1,?1)", {1});
      } else if (!(*version)[0].is_integer() || (*version)[0].integer() != 1) {
        fail(E::Corrupt);
      }
      const auto subject =
          connection.query_one("SELECT subject_sha256 FROM compute_identity WHERE singleton=1");
      // The identity is drawn once and reused on later opens. Subject bindings are issued for it,
      // so a changed identity would make a stored binding fail its check.
      if (subject) {
        if (!(*subject)[0].is_text() || !valid_sha256((*subject)[0].text())) fail(E::Corrupt);
        return (*subject)[0].text();
      }
      std::string fresh = random_sha256();
      connection.execute("INSERT INTO compute_identity(singleton,subject_sha256) VALUES(1,?1)",
                         {fresh});
      return fresh;
    });
    // The chain: from a checkpoint whose event is stored with its digest, else whole.
    std::optional<ChainTip> from;
    // Without a readable checkpoint, from stays empty and the whole chain is checked. With one,
    // only the events after it are walked, which keeps opening quick on a long chain.
    if (const auto checkpoint =
            store_health::read_checkpoint(store_health::checkpoint_path(database))) {
      const auto row = reading([&] {
        return connection.query_one(
            "SELECT sequence,event_kind,previous_event_sha256,payload_sha256,event_sha256,"
            "payload_json FROM compute_event WHERE sequence=?1",
            {fit(checkpoint->sequence)});
      });
      // Events are only appended, so one that a checkpoint names must still be there. Its absence
      // means that the database no longer matches its own past.
      if (!row) fail(E::Corrupt);
      std::string kind, payload_sha256, digest, payload;
      std::optional<std::string> previous;
      reading([&] {
        kind = (*row)[1].text();
        previous = (*row)[2].is_null() ? std::nullopt : std::optional((*row)[2].text());
        payload_sha256 = (*row)[3].text();
        digest = (*row)[4].text();
        payload = bytes_text((*row)[5]);
      });
      // The tip itself is verified, as far as it reaches without its predecessors.
      if (digest != checkpoint->tip_sha256 || sha256_hex(payload) != payload_sha256 ||
          event_digest(kind, payload_sha256, previous, checkpoint->sequence) != digest ||
          (checkpoint->sequence == 1) != !previous) {
        // The last condition ties the start of the chain to its number: event 1 must have no
        // predecessor and a later one must have one. So event 1 with a previous digest lands here,
        // and so does event 9 without.
        fail(E::Corrupt);
      }
      from = ChainTip{checkpoint->sequence, digest};
    }
    // The returned tip is not needed; what counts is that a broken chain throws and ends the
    // opening.
    validate_event_chain(connection, from);
    // Until a signed binding has been stored, the installation's own identity stands in as the
    // reciprocity subject.
    std::string reciprocity = identity;
    const auto binding = reading([&] {
      return connection.query_one(
          "SELECT signed_json FROM compute_subject_binding WHERE singleton=1");
    });
    // A stored binding is not taken on trust: it is parsed, matched to this identity and verified
    // against the keyring on each open. If its key is no longer in the keyring, opening fails with
    // UnknownAuthority.
    if (binding) {
      const auto signed_binding =
          signed_subject_binding_from_json(reading([&] { return bytes_text((*binding)[0]); }));
      if (!signed_binding) fail(E::Corrupt);
      validate_subject_binding(*signed_binding, identity);
      keyring.verify(*signed_binding);
      reciprocity = signed_binding->payload.reciprocity_subject_sha256;
    }
    // The connection and keyring are moved into the store, so the checks that use them have to
    // come before this line.
    ComputeSubstitutionStore store(store_health::StoreHealth::healthy(), database, identity,
                                   reciprocity, std::move(connection), std::move(keyring));
    // Everything up to the tip has just been checked, so the next open may begin from here.
    store.note_checkpoint();
    return store;
  } catch (const ComputeSubstitutionFailure& failure) {
    return failure.error();
  }
}

ComputeSubstitutionStore ComputeSubstitutionStore::refusing(store_health::StoreFault fault) {
  // Such a store has neither connection nor keyring. That is why the accepting, starting and
  // status methods go through answering before they touch either.
  return ComputeSubstitutionStore(store_health::StoreHealth::refusing(fault), {}, {}, {},
                                  std::nullopt, std::nullopt);
}

Connection& ComputeSubstitutionStore::answering() {
  // Testing the fault first keeps the next line from dereferencing an empty connection. The caller
  // sees Corrupt whatever the fault was.
  if (health_->fault()) fail(E::Corrupt);
  return *connection_;
}

// The chain only grows, so a checkpoint that fails to be written stays true as an older one.
void ComputeSubstitutionStore::note_checkpoint() {
  // Call this only after the commit. A checkpoint written earlier could name an event that is then
  // rolled back, and the next open would report a missing event as corruption.
  try {
    if (const auto tip = last_event(*connection_)) {
      store_health::write_checkpoint(store_health::checkpoint_path(database_),
                                     {tip->sequence, tip->event_sha256});
    }
  } catch (const std::exception&) {
  }
}

store_health::FullVerification ComputeSubstitutionStore::full_verification() const {
  // The path is copied into the returned function, so that it does not depend on this store still
  // existing when it runs.
  const std::filesystem::path database = database_;
  return [database](const base::StopEvent&) -> std::optional<store_health::StoreFault> {
    // The check has a read-only connection of its own and does not share the store's. It walks
    // from event 1, and so covers the part that an open with a checkpoint skips.
    Connection connection = Connection::open(database, connection_options(true));
    try {
      validate_event_chain(connection);
    } catch (const ComputeSubstitutionFailure& failure) {
      // Only proven corruption is returned as a fault. A busy or unreadable database is rethrown,
      // so a passing trouble does not condemn the data.
      if (failure.error() == E::Corrupt) return data_fault(E::Corrupt);
      throw;
    }
    return std::nullopt;
  };
}

// ---- Accepting signed documents

void ComputeSubstitutionStore::accept_cost_manifest(const SignedComputeCostManifest& manifest) {
  // The cheap rules run first, then the signature, and only then is the write lock taken, so a bad
  // document does not hold up other writers.
  Connection& db = answering();
  validate_cost_manifest(manifest);
  keyring_->verify(manifest);
  const std::string signed_bytes = canonical_document(manifest.to_json());
  const ComputeCostManifest& p = manifest.payload;
  const bool wrote = writing(db, [&] {
    const auto stored = db.query_one(
        "SELECT signed_json FROM compute_cost_manifest WHERE manifest_id=?1", {p.manifest_id});
    if (stored) {
      // The same id with the same bytes is a harmless repeat; with other bytes it is a conflict.
      // The bytes include key id and signature, so the same payload signed with another key also
      // conflicts.
      if (bytes_text((*stored)[0]) != signed_bytes) fail(E::IdempotencyConflict);
      return false;
    }
    // The table also demands that artifact, receipt, family and profile are unique together. The
    // session start relies on this when it looks a manifest up by those four columns.
    db.execute(
        "INSERT INTO compute_cost_manifest(manifest_id,artifact_sha256,artifact_bytes,"
        "source_receipt_id,product_family,profile_namespace,normalized_units,signed_json)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
        {p.manifest_id, p.artifact_sha256, fit(p.artifact_bytes), p.source_receipt_id,
         wpf::wire_value(p.product_family), p.profile_namespace, fit(p.normalized_units),
         blob(signed_bytes)});
    // Row and event share one transaction, so neither can exist without the other. The event holds
    // the payload alone; the signature stays in the row.
    append_event(db, "cost_manifest_accepted", p.to_json());
    return true;
  });
  // A repeat added no event, so the tip has not moved and there is nothing to note.
  if (wrote) note_checkpoint();
}

void ComputeSubstitutionStore::accept_demand_shard(const SignedComputeDemandShard& shard,
                                                   std::uint64_t now) {
  Connection& db = answering();
  // The expiry is tested before the lookup, so sending a known shard again after its expiry gives
  // Expired and not a silent success.
  validate_demand(shard, now);
  keyring_->verify(shard);
  const std::string signed_bytes = canonical_document(shard.to_json());
  const ComputeDemandShard& p = shard.payload;
  const bool wrote = writing(db, [&] {
    const auto stored =
        db.query_one("SELECT signed_json FROM compute_demand WHERE demand_id=?1", {p.demand_id});
    if (stored) {
      if (bytes_text((*stored)[0]) != signed_bytes) fail(E::IdempotencyConflict);
      // A repeat leaves the row untouched. A demand that a session has already reserved therefore
      // stays reserved and does not return to the queue.
      return false;
    }
    // A new demand starts as queued, the one state from which the session start picks its work.
    db.execute(
        "INSERT INTO compute_demand(demand_id,product_family,profile_namespace,kernel_id,"
        "kernel_revision,input_root_sha256,output_contract_sha256,requester_subject_sha256,"
        "normalized_units,expires_unix,state,signed_json)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'queued',?11)",
        {p.demand_id, wpf::wire_value(p.product_family), p.profile_namespace, p.kernel_id,
         p.kernel_revision, p.input_root_sha256, p.output_contract_sha256,
         p.requester_subject_sha256, fit(p.normalized_units), fit(p.expires_unix),
         blob(signed_bytes)});
    append_event(db, "demand_accepted", p.to_json());
    return true;
  });
  if (wrote) note_checkpoint();
}

// ---- Sessions

ComputeSubstitutionStatus session_status(Connection& connection, std::string_view session_id) {
  // Beyond reading the row, this function checks its numbers against each other. It is also used
  // inside the transaction that starts a session, where a failure rolls the new row back.
  const auto first = reading([&] {
    return connection.query_one(
        "SELECT required_units,reserved_units,gate_units,completed_units,artifact_bytes,"
        "materialized_bytes,artifact_verified,conservative_units_per_second,state"
        " FROM compute_session WHERE session_id=?1",
        {session_id});
  });
  if (!first) fail(E::NotFound);
  const auto second = reading([&] {
    return connection.query_one(
        "SELECT transfer_bytes_per_second,verify_p95_seconds FROM compute_session"
        " WHERE session_id=?1",
        {session_id});
  });
  if (!second) fail(E::NotFound);
  std::int64_t values[10] = {};
  std::string stored_state;
  reading([&] {
    // The positions follow the column order of the first query, with 8 and 9 filled from the
    // second. A changed column list has to be matched here and in the names taken from u below.
    for (int i = 0; i < 8; ++i) values[i] = (*first)[static_cast<std::size_t>(i)].integer();
    stored_state = (*first)[8].text();
    values[8] = (*second)[0].integer();
    values[9] = (*second)[1].integer();
  });
  for (int i = 0; i < 10; ++i) {
    // Index 6 is the verified flag and not a quantity, so it is left out of this test; below, only
    // the value 1 counts as verified.
    if (i != 6 && values[i] < 0) fail(E::Corrupt);
  }
  const auto u = [&](int i) { return static_cast<std::uint64_t>(values[i]); };
  const std::uint64_t required = u(0), reserved = u(1), gate = u(2), completed = u(3),
                      artifact = u(4), materialized = u(5), rate = u(7), transfer = u(8),
                      verify = u(9);
  const bool verified = values[6] == 1;
  // Besides catching damaged rows, these limits keep the unsigned subtractions below from wrapping
  // around: reserved - completed and artifact - materialized cannot go below zero once they hold.
  if (reserved != gate || gate > required || completed > reserved || materialized > artifact) {
    fail(E::Corrupt);
  }
  ComputeSubstitutionStatus status;
  // Both parts are needed: the reserved units are back and the artifact is verified. If nothing
  // was reserved, the first part holds from the start and the artifact alone decides.
  const bool returned = completed >= reserved && verified;
  // The stored word counts only for the two final states. For the rest the state follows from the
  // counters, so it is right even if the column still says returning_compute after the last unit
  // came in.
  if (stored_state == "cancelled") {
    status.state = ComputeSubstitutionState::Cancelled;
  } else if (stored_state == "released") {
    status.state = ComputeSubstitutionState::Released;
    status.release_allowed = returned;
  } else if (returned) {
    status.state = ComputeSubstitutionState::Ready;
    status.release_allowed = true;
  } else if (completed < reserved) {
    status.state = ComputeSubstitutionState::ReturningCompute;
  } else {
    // What remains is a session whose units are complete and whose artifact is not yet verified.
    status.state = ComputeSubstitutionState::WaitingForArtifact;
  }
  // Transfer and compute are taken to run side by side, so the longer one sets the estimate. With
  // 1000 bytes left at 300 a second and 50 units left at 20 a second plus 2 seconds to verify,
  // that is 4 against 3 + 2, so 5.
  const std::uint64_t transfer_seconds =
      ceil_div(artifact - materialized, std::max<std::uint64_t>(1, transfer));
  std::uint64_t compute_seconds = ceil_div(reserved - completed, std::max<std::uint64_t>(1, rate));
  // Verification time counts only while units are outstanding; with none left the estimate is the
  // transfer alone.
  if (completed < reserved) compute_seconds += verify;
  status.unified_eta_seconds =
      std::min(std::max(transfer_seconds, compute_seconds), MAX_ETA_SECONDS);
  status.completed_units = completed;
  // Measured against the required units and not the reserved ones: with 100 required, 70 reserved
  // and 20 completed, a release now would defer 80.
  status.deferred_units_if_released_now = required > completed ? required - completed : 0;
  status.gate_units = reserved;
  status.required_units = required;
  status.reserved_units = reserved;
  status.session_id = std::string(session_id);
  return status;
}

std::optional<ComputeSubstitutionStatus> ComputeSubstitutionStore::idempotent_session(
    std::string_view key, std::string_view request_digest) {
  // The connection is used without a check, so a caller must have been through answering first.
  // This runs both outside and inside a write transaction, and therefore opens none itself.
  Connection& db = *connection_;
  const auto row = reading([&] {
    return db.query_one(
        "SELECT session_id,request_sha256 FROM compute_session"
        " WHERE resolution_idempotency_sha256=?1",
        {key});
  });
  if (!row) return std::nullopt;
  std::string session, digest;
  reading([&] {
    session = (*row)[0].text();
    digest = (*row)[1].text();
  });
  // One idempotency key stands for one request. The same key with another digest is refused, so a
  // caller is not given a session for something it did not ask for.
  if (digest != request_digest) fail(E::IdempotencyConflict);
  // A repeat gets the state of the session as it is now, not as it was when it started.
  return session_status(db, session);
}

ComputeSubstitutionStatus ComputeSubstitutionStore::start_authorized_session(
    const AuthorizedComputeSessionRequest& request, std::uint64_t now) {
  answering();
  const ComputeReuseBinding& binding = request.binding;
  const ComputeCostManifest& manifest = request.cost_manifest.payload;
  validate_reuse_binding(binding, now);
  // The binding carries no signature of its own, so its artifact, size, receipt and profile must
  // equal those of the signed manifest. Although the profile table knows other families, this
  // entry point accepts Ai alone.
  if (request.format != REQUEST_FORMAT || request.version != 1 ||
      request.demand_shards.size() > MAX_DEMAND_SHARDS ||
      binding.product_family != WorkProductFamily::Ai ||
      manifest.product_family != WorkProductFamily::Ai ||
      binding.profile_namespace != manifest.profile_namespace ||
      binding.artifact_sha256 != manifest.artifact_sha256 ||
      binding.artifact_bytes != manifest.artifact_bytes ||
      binding.source_receipt_id != manifest.source_receipt_id) {
    fail(E::InvalidSchema);
  }
  // The digest covers the whole request, including signatures and the order of the shards, so a
  // repeat has to be identical to be recognised.
  const std::string digest = sha256_hex(canonical_document(request.to_json()));
  // Asked before the expiry checks, so a client that repeats its request after a shard has expired
  // still gets its session and not Expired.
  if (auto earlier = idempotent_session(binding.resolution_idempotency_sha256, digest)) {
    return *earlier;
  }
  validate_cost_manifest(request.cost_manifest);
  keyring_->verify(request.cost_manifest);
  // The shards are all checked before the first is stored. Otherwise a bad third shard would leave
  // the first two in the queue of a refused request.
  for (const SignedComputeDemandShard& shard : request.demand_shards) {
    validate_demand(shard, now);
    keyring_->verify(shard);
  }
  // Each acceptance commits on its own. If a later step fails, the documents stay stored, and a
  // repeated request passes over them as identical.
  accept_cost_manifest(request.cost_manifest);
  for (const SignedComputeDemandShard& shard : request.demand_shards) {
    accept_demand_shard(shard, now);
  }
  return start_reuse_session_with_digest(request, now, digest);
}

ComputeSubstitutionStatus ComputeSubstitutionStore::start_reuse_session_with_digest(
    const AuthorizedComputeSessionRequest& request, std::uint64_t now,
    const std::string& request_digest) {
  if (!valid_sha256(request_digest)) fail(E::InvalidSchema);
  Connection& db = answering();
  const ComputeReuseBinding& binding = request.binding;
  bool started = false;
  const ComputeSubstitutionStatus status = writing(db, [&]() -> ComputeSubstitutionStatus {
    // Asked again under the write lock, since another connection may have started the same request
    // after the first look. Without this, the unique key would reject the insert as Storage.
    if (auto earlier = idempotent_session(binding.resolution_idempotency_sha256, request_digest)) {
      return *earlier;
    }
    const auto manifest = db.query_one(
        "SELECT manifest_id,artifact_bytes,normalized_units FROM compute_cost_manifest"
        " WHERE artifact_sha256=?1 AND source_receipt_id=?2 AND product_family=?3"
        " AND profile_namespace=?4",
        {binding.artifact_sha256, binding.source_receipt_id,
         wpf::wire_value(binding.product_family), binding.profile_namespace});
    if (!manifest) fail(E::NotFound);
    const std::string manifest_id = (*manifest)[0].text();
    const std::int64_t manifest_bytes = (*manifest)[1].integer();
    const std::int64_t units = (*manifest)[2].integer();
    if (manifest_bytes < 0) fail(E::Corrupt);
    // The stored size is compared once more with the binding, because the lookup above does not
    // include it.
    if (static_cast<std::uint64_t>(manifest_bytes) != binding.artifact_bytes) {
      fail(E::EvidenceMismatch);
    }
    if (units < 0) fail(E::Corrupt);
    const std::uint64_t required = static_cast<std::uint64_t>(units);
    // The id is derived and not random: the same subject, key, manifest and request give the same
    // session id.
    const std::string session_id =
        sha256_hex(reciprocity_subject_ + ":" + binding.resolution_idempotency_sha256 + ":" +
                   manifest_id + ":" + request_digest);
    const auto balance_row =
        db.query_one("SELECT outstanding_units FROM compute_balance WHERE subject_sha256=?1",
                     {reciprocity_subject_});
    // No row means that nothing is owed, which skips the second pass below.
    const std::int64_t balance = balance_row ? (*balance_row)[0].integer() : 0;
    if (balance < 0) fail(E::Corrupt);
    // The choice is made from the whole queue, not just the shards of this request. The soonest to
    // expire goes first and the id breaks ties, so the same queue gives the same selection.
    const std::vector<Row> queued = db.query(
        "SELECT demand_id,normalized_units FROM compute_demand"
        " WHERE state='queued' AND expires_unix>?1 ORDER BY expires_unix ASC,demand_id ASC",
        {fit(now)});
    struct Candidate {
      std::string id;
      std::uint64_t units;
    };
    std::vector<Candidate> candidates;
    for (const Row& row : queued) {
      const std::int64_t demand_units = row[1].integer();
      if (demand_units < 0) fail(E::Corrupt);
      candidates.push_back({row[0].text(), static_cast<std::uint64_t>(demand_units)});
    }
    std::vector<std::pair<std::size_t, bool>> taken;  // candidate, blocks release
    std::vector<bool> used(candidates.size(), false);
    std::uint64_t remaining = required;
    // Demands are taken whole, and one that is too large is skipped while later ones are still
    // tried. With 100 required and 60, 50 and 30 queued, 60 and 30 are taken, 10 remain and 90 are
    // reserved.
    for (std::size_t i = 0; i < candidates.size() && remaining > 0; ++i) {
      if (candidates[i].units <= remaining) {
        taken.emplace_back(i, true);
        used[i] = true;
        remaining -= candidates[i].units;
      }
    }
    // Units owed from before are served from what is left over, within the balance. In the
    // example, a balance of 50 takes the skipped 50. These demands do not block the release and
    // are not counted in the reserved units.
    if (balance > 0) {
      std::uint64_t budget = static_cast<std::uint64_t>(balance);
      for (std::size_t i = 0; i < candidates.size() && budget > 0; ++i) {
        if (used[i] || candidates[i].units > budget) continue;
        taken.emplace_back(i, false);
        used[i] = true;
        budget -= candidates[i].units;
      }
    }
    const std::uint64_t reserved = required - remaining;
    // Parameter 10 is used twice, so reserved and gate start out equal, as session_status
    // requires. The counters and the verified flag start at zero.
    db.execute(
        "INSERT INTO compute_session(session_id,subject_sha256,product_family,profile_namespace,"
        "artifact_sha256,artifact_bytes,source_receipt_id,cost_manifest_id,required_units,"
        "reserved_units,gate_units,completed_units,materialized_bytes,artifact_verified,"
        "conservative_units_per_second,transfer_bytes_per_second,verify_p95_seconds,state,"
        "created_unix,request_sha256,resolution_idempotency_sha256)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10,0,0,0,?11,?12,?13,?14,?15,?16,?17)",
        {session_id, reciprocity_subject_, wpf::wire_value(binding.product_family),
         binding.profile_namespace, binding.artifact_sha256, manifest_bytes,
         binding.source_receipt_id, manifest_id, fit(required), fit(reserved),
         fit(binding.conservative_units_per_second), fit(binding.transfer_bytes_per_second),
         fit(binding.verify_p95_seconds),
         reserved == 0 ? "waiting_for_artifact" : "returning_compute", fit(now), request_digest,
         binding.resolution_idempotency_sha256});
    for (const auto& [index, blocks] : taken) {
      const Candidate& demand = candidates[index];
      // The condition on the state makes this a claim: exactly one row must change. If none does,
      // the demand is no longer queued, and the failure rolls back the session together with
      // earlier claims.
      if (db.execute("UPDATE compute_demand SET state='reserved' WHERE demand_id=?1 AND "
                     "state='queued'",
                     {demand.id}) != 1) {
        fail(E::Replay);
      }
      // The units are copied into the assignment, along with whether the demand came from the
      // first pass, 1, or from the balance pass, 0.
      db.execute(
          "INSERT INTO compute_assignment(session_id,demand_id,normalized_units,blocks_release,"
          "state) VALUES(?1,?2,?3,?4,'reserved')",
          {session_id, demand.id, fit(demand.units), blocks ? 1 : 0});
    }
    // Read back from the new row before the commit, so a session that broke the rules of
    // session_status would not be kept.
    ComputeSubstitutionStatus fresh = session_status(db, session_id);
    append_event(db, "session_started", fresh.to_json());
    // Set only on this path. An earlier session returned from the top leaves it false, and no
    // checkpoint is written for it.
    started = true;
    return fresh;
  });
  if (started) note_checkpoint();
  return status;
}

ComputeSubstitutionStatus ComputeSubstitutionStore::status_for_product(std::string_view session_id,
                                                                       WorkProductFamily family) {
  Connection& db = answering();
  if (!valid_sha256(session_id)) fail(E::InvalidSchema);
  const auto exists = reading([&] {
    return db.query_one(
        "SELECT EXISTS(SELECT 1 FROM compute_session WHERE session_id=?1 AND product_family=?2)",
        {session_id, wpf::wire_value(family)});
  });
  // EXISTS yields a row holding 0 or 1, so the value has to be read; the presence of a row alone
  // proves nothing.
  if (!exists || reading([&] { return (*exists)[0].integer(); }) == 0) fail(E::NotFound);
  return session_status(db, session_id);
}

}  // namespace vellox_razod_agent::compute_substitution
