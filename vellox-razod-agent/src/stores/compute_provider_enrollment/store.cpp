// The enrollment store: private files, the lock, the schema, the verification of the whole history
// at open, and registration, transitions, status and the heartbeat's snapshot.
#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/stores/compute_provider_enrollment/compute_provider_enrollment.hpp"
#include "vellox-razod-agent/src/stores/private_files/private_files.hpp"

namespace vellox_razod_agent::compute_provider_enrollment {
namespace {

using base::sqlite::Connection;
using base::sqlite::Row;
using base::sqlite::Value;
using E = ComputeProviderEnrollmentError;
using State = ComputeProviderEnrollmentState;
using Receipt = ComputeProviderEnrollmentReceipt;

constexpr std::uint64_t MAX_SAFE = 9007199254740991ull;

[[noreturn]] void fail(E error) { throw ComputeProviderEnrollmentFailure(error); }

void check(private_files::Check result) {
  if (result == private_files::Check::Unsafe) fail(E::UnsafeRoot);
  if (result == private_files::Check::Storage) fail(E::Storage);
}

constexpr std::string_view SCHEMA = R"(
CREATE TABLE IF NOT EXISTS compute_provider_meta(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  schema_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS compute_provider_enrollment(
  enrollment_id TEXT PRIMARY KEY,
  product TEXT NOT NULL CHECK(product IN('ai','quarn')),
  adapter_namespace TEXT NOT NULL,
  installation_id_sha256 TEXT NOT NULL,
  device_id_sha256 TEXT NOT NULL,
  consent_generation INTEGER NOT NULL CHECK(consent_generation>0),
  capability_manifest_sha256 TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN('registered','preparing','verified','eligible','revoked')),
  sequence INTEGER NOT NULL CHECK(sequence>=0),
  latest_receipt_id TEXT UNIQUE NOT NULL,
  registered_unix INTEGER NOT NULL CHECK(registered_unix>=0),
  updated_unix INTEGER NOT NULL CHECK(updated_unix>=registered_unix),
  request_json BLOB NOT NULL,
  UNIQUE(product,device_id_sha256,consent_generation));
CREATE TABLE IF NOT EXISTS compute_provider_event(
  event_id TEXT PRIMARY KEY,
  idempotency_key_sha256 TEXT UNIQUE NOT NULL,
  enrollment_id TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK(sequence>=0),
  event_kind TEXT NOT NULL CHECK(event_kind IN('registration','transition')),
  request_json BLOB NOT NULL,
  receipt_id TEXT UNIQUE NOT NULL,
  receipt_json BLOB NOT NULL,
  created_unix INTEGER NOT NULL CHECK(created_unix>=0),
  UNIQUE(enrollment_id,sequence),
  FOREIGN KEY(enrollment_id) REFERENCES compute_provider_enrollment(enrollment_id));
CREATE TRIGGER IF NOT EXISTS compute_provider_event_no_update
  BEFORE UPDATE ON compute_provider_event
  BEGIN SELECT RAISE(ABORT,'compute provider event is immutable'); END;
CREATE TRIGGER IF NOT EXISTS compute_provider_event_no_delete
  BEFORE DELETE ON compute_provider_event
  BEGIN SELECT RAISE(ABORT,'compute provider event is immutable'); END;
CREATE TRIGGER IF NOT EXISTS compute_provider_enrollment_no_delete
  BEFORE DELETE ON compute_provider_enrollment
  BEGIN SELECT RAISE(ABORT,'compute provider enrollment is immutable'); END;
CREATE TRIGGER IF NOT EXISTS compute_provider_revoked_immutable
  BEFORE UPDATE ON compute_provider_enrollment WHEN OLD.state='revoked'
  BEGIN SELECT RAISE(ABORT,'revoked compute provider enrollment is immutable'); END;
)";

std::string bytes_text(const Value& value) {
  if (value.is_blob()) {
    const base::Bytes& blob = value.blob();
    return std::string(blob.begin(), blob.end());
  }
  if (value.is_text()) return value.text();
  throw std::invalid_argument("not bytes");
}

base::Bytes blob(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

std::int64_t signed_integer(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) fail(E::InvalidRequest);
  return static_cast<std::int64_t>(value);
}

std::uint64_t non_negative(std::int64_t value) {
  if (value < 0) fail(E::Corrupt);
  return static_cast<std::uint64_t>(value);
}

// Runs a read; SQLite and column-type failures are Storage, the store's own verdicts pass.
template <class F>
decltype(auto) reading(F&& read) {
  try {
    return read();
  } catch (const ComputeProviderEnrollmentFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(E::Storage);
  }
}

// Runs a write transaction: the failure of any step rolls it back and is Storage (or the step's
// own kind).
template <class F>
void writing(Connection& connection, F&& block) {
  try {
    connection.execute("BEGIN IMMEDIATE");
    block();
    connection.commit();
  } catch (const ComputeProviderEnrollmentFailure&) {
    base::sqlite::rollback_quietly(connection);
    throw;
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(connection);
    fail(E::Storage);
  }
}

void initialize_schema(Connection& connection) {
  writing(connection, [&] {
    connection.execute_statements(SCHEMA);
    const auto row =
        connection.query_one("SELECT schema_version FROM compute_provider_meta WHERE singleton=1");
    if (!row) {
      connection.execute("INSERT INTO compute_provider_meta(singleton,schema_version) VALUES(1,?1)",
                         {1});
    } else if ((*row)[0].integer() != 1) {
      fail(E::UnsupportedSchema);
    }
  });
}

ComputeProviderEnrollmentRequest read_request(const std::string& bytes) {
  std::optional<ComputeProviderEnrollmentRequest> request;
  try {
    request = ComputeProviderEnrollmentRequest::read(base::parse_json(bytes));
  } catch (const std::exception&) {
    fail(E::Corrupt);
  }
  if (!request) fail(E::Corrupt);
  try {
    validate_registration(*request);
  } catch (const ComputeProviderEnrollmentFailure&) {
    fail(E::Corrupt);
  }
  if (canonical_document(*request) != bytes) fail(E::Corrupt);
  return *request;
}

ComputeProviderEnrollmentTransitionRequest read_transition(const std::string& bytes) {
  std::optional<ComputeProviderEnrollmentTransitionRequest> request;
  try {
    request = ComputeProviderEnrollmentTransitionRequest::read(base::parse_json(bytes));
  } catch (const std::exception&) {
    fail(E::Corrupt);
  }
  if (!request) fail(E::Corrupt);
  try {
    validate_transition_request(*request);
  } catch (const ComputeProviderEnrollmentFailure&) {
    fail(E::Corrupt);
  }
  if (canonical_document(*request) != bytes) fail(E::Corrupt);
  return *request;
}

// Every row agrees with its request, its events chain receipt by receipt from a registration,
// and the row points at the last one; no event belongs to a missing enrollment.
void validate_store(Connection& connection) {
  const std::vector<Row> rows = reading([&] {
    return connection.query(
        "SELECT enrollment_id,product,adapter_namespace,installation_id_sha256,\n"
        "  device_id_sha256,consent_generation,capability_manifest_sha256,state,\n"
        "  sequence,latest_receipt_id,registered_unix,updated_unix,request_json\n"
        "  FROM compute_provider_enrollment ORDER BY enrollment_id");
  });
  for (const Row& row : rows) {
    std::string id, product, space, installation, device, capability, state_text, latest;
    std::int64_t generation = 0, sequence = 0, registered = 0, updated = 0;
    std::string request_bytes;
    reading([&] {
      id = row[0].text();
      product = row[1].text();
      space = row[2].text();
      installation = row[3].text();
      device = row[4].text();
      generation = row[5].integer();
      capability = row[6].text();
      state_text = row[7].text();
      sequence = row[8].integer();
      latest = row[9].text();
      registered = row[10].integer();
      updated = row[11].integer();
      request_bytes = bytes_text(row[12]);
    });
    const ComputeProviderEnrollmentRequest request = read_request(request_bytes);
    if (enrollment_id(request) != id || product != name(request.product) ||
        space != request.adapter_namespace || installation != request.installation_id_sha256 ||
        device != request.device_id_sha256 || generation < 0 ||
        static_cast<std::uint64_t>(generation) != request.consent_generation ||
        capability != request.capability_manifest_sha256) {
      fail(E::Corrupt);
    }
    const std::vector<Row> events = reading([&] {
      return connection.query(
          "SELECT event_id,idempotency_key_sha256,sequence,event_kind,request_json,\n"
          "  receipt_id,receipt_json,created_unix\n"
          "  FROM compute_provider_event WHERE enrollment_id=?1 ORDER BY sequence",
          {id});
    });
    if (events.empty() || updated < 0) fail(E::Corrupt);
    std::optional<Receipt> previous;
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::string event_id, key, kind, event_request, receipt_id, receipt_bytes;
      std::int64_t event_sequence = 0, created = 0;
      reading([&] {
        event_id = events[i][0].text();
        key = events[i][1].text();
        event_sequence = events[i][2].integer();
        kind = events[i][3].text();
        event_request = bytes_text(events[i][4]);
        receipt_id = events[i][5].text();
        receipt_bytes = bytes_text(events[i][6]);
        created = events[i][7].integer();
      });
      if (event_sequence != static_cast<std::int64_t>(i) || created < 0 || created > updated) {
        fail(E::Corrupt);
      }
      const Receipt receipt = parse_receipt(receipt_bytes);
      if (receipt.enrollment_id != id || receipt.sequence != i ||
          receipt.receipt_id != receipt_id || registered < 0 ||
          receipt.registered_unix != static_cast<std::uint64_t>(registered) ||
          receipt.product != request.product ||
          receipt.adapter_namespace != request.adapter_namespace ||
          receipt.installation_id_sha256 != request.installation_id_sha256 ||
          receipt.device_id_sha256 != request.device_id_sha256 ||
          receipt.consent_generation != request.consent_generation ||
          receipt.consent_receipt_sha256 != request.consent_receipt_sha256 ||
          receipt.capability_manifest_sha256 != request.capability_manifest_sha256) {
        fail(E::Corrupt);
      }
      if (i == 0) {
        if (kind != "registration" || event_id != id || event_request != request_bytes ||
            key != request.idempotency_key_sha256 || receipt.state != State::Registered ||
            receipt.previous_receipt_id) {
          fail(E::Corrupt);
        }
      } else {
        if (kind != "transition") fail(E::Corrupt);
        const auto step = read_transition(event_request);
        if (transition_id(step) != event_id || step.idempotency_key_sha256 != key ||
            step.enrollment_id != id ||
            !allowed_transition(previous->state, step.target_state, step.evidence_kind) ||
            receipt.state != step.target_state || receipt.evidence_kind != step.evidence_kind ||
            receipt.evidence_receipt_sha256 != step.evidence_receipt_sha256 ||
            receipt.previous_receipt_id != previous->receipt_id) {
          fail(E::Corrupt);
        }
      }
      previous = receipt;
    }
    if (parse_state(state_text) != previous->state || sequence < 0 ||
        static_cast<std::uint64_t>(sequence) != previous->sequence ||
        latest != previous->receipt_id ||
        static_cast<std::uint64_t>(updated) != previous->updated_unix) {
      fail(E::Corrupt);
    }
  }
  const auto orphans = reading([&] {
    return connection
        .query_one(
            "SELECT COUNT(*) FROM compute_provider_event v\n"
            "  LEFT JOIN compute_provider_enrollment e ON e.enrollment_id=v.enrollment_id\n"
            "  WHERE e.enrollment_id IS NULL")
        .value()[0]
        .integer();
  });
  if (orphans != 0) fail(E::Corrupt);
}

void insert_event(Connection& connection, std::string_view event_id, std::string_view key,
                  std::string_view enrollment, std::uint64_t sequence, std::string_view kind,
                  std::string_view request_bytes, const Receipt& receipt,
                  std::string_view receipt_bytes, std::uint64_t created) {
  const std::int64_t at = signed_integer(sequence);
  const std::int64_t when = signed_integer(created);
  connection.execute(
      "INSERT INTO compute_provider_event(\n"
      "  event_id,idempotency_key_sha256,enrollment_id,sequence,event_kind,\n"
      "  request_json,receipt_id,receipt_json,created_unix\n"
      ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      {event_id, key, enrollment, at, kind, blob(request_bytes), receipt.receipt_id,
       blob(receipt_bytes), when});
}

}  // namespace

ComputeProviderEnrollmentStore::Opened ComputeProviderEnrollmentStore::open(
    const std::filesystem::path& directory) {
  try {
    check(private_files::ensure_private_directory(directory));
    const std::filesystem::path lock_path = directory / LOCK_FILE;
    check(private_files::create_private_file_if_missing(lock_path));
    base::UniqueFd lock;
    try {
      lock = base::open_file(lock_path, O_RDWR);
    } catch (const std::exception&) {
      fail(E::Storage);
    }
    try {
      base::lock_exclusive_nonblocking(lock.get());
    } catch (const std::system_error& error) {
      if (error.code().value() == EWOULDBLOCK) fail(E::AlreadyOpen);
      fail(E::Storage);
    }
    check(private_files::harden_private_file(lock_path));
    const std::filesystem::path database = directory / DATABASE_FILE;
    check(private_files::create_private_file_if_missing(database));
    Connection connection = [&] {
      try {
        return Connection::open(database, {.create = true,
                                           .busy_timeout_ms = 5000,
                                           .implicit_transactions = false,
                                           .through_fs = true});
      } catch (const std::exception&) {
        fail(E::Storage);
      }
    }();
    check(private_files::harden_private_file(database));
    try {
      connection.execute_script(
          "PRAGMA journal_mode=DELETE;PRAGMA journal_size_limit=0;PRAGMA synchronous=FULL;"
          "PRAGMA foreign_keys=ON;PRAGMA temp_store=MEMORY;");
    } catch (const std::exception&) {
      fail(E::Storage);
    }
    initialize_schema(connection);
    validate_store(connection);
    return ComputeProviderEnrollmentStore(store_health::StoreHealth::healthy(), std::move(lock),
                                          std::move(connection));
  } catch (const ComputeProviderEnrollmentFailure& failure) {
    return failure.error();
  }
}

ComputeProviderEnrollmentStore ComputeProviderEnrollmentStore::refusing(
    store_health::StoreFault fault) {
  return ComputeProviderEnrollmentStore(store_health::StoreHealth::refusing(fault),
                                        base::UniqueFd(), std::nullopt);
}

base::sqlite::Connection& ComputeProviderEnrollmentStore::answering() {
  if (const auto fault = health_->fault()) {
    fail(fault->code == code(E::UnsupportedSchema) ? E::UnsupportedSchema : E::Corrupt);
  }
  return *connection_;
}

std::optional<Receipt> ComputeProviderEnrollmentStore::replay_event(
    std::string_view idempotency_key, std::string_view request_bytes) {
  Connection& db = answering();
  const auto row = reading([&] {
    return db.query_one(
        "SELECT request_json,receipt_json FROM compute_provider_event\n"
        "  WHERE idempotency_key_sha256=?1",
        {idempotency_key});
  });
  if (!row) return std::nullopt;
  const std::string stored = reading([&] { return bytes_text((*row)[0]); });
  if (stored != request_bytes) fail(E::IdempotencyConflict);
  return parse_receipt(reading([&] { return bytes_text((*row)[1]); }));
}

Receipt ComputeProviderEnrollmentStore::register_provider(
    const ComputeProviderEnrollmentRequest& request, std::uint64_t now_unix) {
  Connection& db = answering();
  validate_registration(request);
  if (now_unix > MAX_SAFE) fail(E::InvalidRequest);
  const std::string request_bytes = canonical_document(request);
  if (auto replayed = replay_event(request.idempotency_key_sha256, request_bytes)) {
    return *replayed;
  }
  const auto latest = reading([&] {
    return db.query_one(
        "SELECT consent_generation,state FROM compute_provider_enrollment\n"
        "  WHERE product=?1 AND device_id_sha256=?2\n"
        "  ORDER BY consent_generation DESC LIMIT 1",
        {name(request.product), request.device_id_sha256});
  });
  if (!latest) {
    if (request.consent_generation != 1) fail(E::InvalidRequest);
  } else {
    const State state = parse_state(reading([&] { return (*latest)[1].text(); }));
    if (state != State::Revoked) fail(E::ActiveEnrollment);
    const std::uint64_t generation = non_negative(reading([&] { return (*latest)[0].integer(); }));
    if (request.consent_generation != generation + 1) fail(E::InvalidRequest);
  }
  const std::string id = enrollment_id(request);
  Receipt receipt;
  receipt.adapter_namespace = request.adapter_namespace;
  receipt.capability_manifest_sha256 = request.capability_manifest_sha256;
  receipt.consent_generation = request.consent_generation;
  receipt.consent_receipt_sha256 = request.consent_receipt_sha256;
  receipt.device_id_sha256 = request.device_id_sha256;
  receipt.enrollment_id = id;
  receipt.format = std::string(RECEIPT_FORMAT);
  receipt.installation_id_sha256 = request.installation_id_sha256;
  receipt.opt_in_active = true;
  receipt.product = request.product;
  receipt.registered_unix = now_unix;
  receipt.state = State::Registered;
  receipt.updated_unix = now_unix;
  receipt.version = 1;
  receipt.receipt_id = derive_receipt_id(receipt);
  validate_receipt(receipt);
  const std::string receipt_bytes = canonical_compute_provider_enrollment_receipt(receipt);
  const std::int64_t now = signed_integer(now_unix);
  writing(db, [&] {
    db.execute(
        "INSERT INTO compute_provider_enrollment(\n"
        "  enrollment_id,product,adapter_namespace,installation_id_sha256,\n"
        "  device_id_sha256,consent_generation,capability_manifest_sha256,\n"
        "  state,sequence,latest_receipt_id,registered_unix,updated_unix,request_json\n"
        ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0,?9,?10,?10,?11)",
        {id, name(request.product), request.adapter_namespace, request.installation_id_sha256,
         request.device_id_sha256, signed_integer(request.consent_generation),
         request.capability_manifest_sha256, "registered", receipt.receipt_id, now,
         blob(request_bytes)});
    insert_event(db, id, request.idempotency_key_sha256, id, 0, "registration", request_bytes,
                 receipt, receipt_bytes, now_unix);
  });
  return receipt;
}

Receipt ComputeProviderEnrollmentStore::transition(
    const ComputeProviderEnrollmentTransitionRequest& request, std::uint64_t now_unix) {
  Connection& db = answering();
  validate_transition_request(request);
  if (now_unix > MAX_SAFE) fail(E::InvalidRequest);
  const std::string request_bytes = canonical_document(request);
  if (auto replayed = replay_event(request.idempotency_key_sha256, request_bytes)) {
    return *replayed;
  }
  const Receipt current = status(request.enrollment_id);
  if (now_unix < current.updated_unix ||
      !allowed_transition(current.state, request.target_state, request.evidence_kind) ||
      current.sequence > MAX_SAFE - 1) {
    fail(E::InvalidTransition);
  }
  Receipt next = current;
  next.evidence_kind = request.evidence_kind;
  next.evidence_receipt_sha256 = request.evidence_receipt_sha256;
  next.previous_receipt_id = current.receipt_id;
  next.opt_in_active = request.target_state != State::Revoked;
  next.sequence = current.sequence + 1;
  next.updated_unix = now_unix;
  next.state = request.target_state;
  next.receipt_id = derive_receipt_id(next);
  validate_receipt(next);
  const std::string receipt_bytes = canonical_compute_provider_enrollment_receipt(next);
  const std::string event_id = transition_id(request);
  writing(db, [&] {
    const std::int64_t changed = db.execute(
        "UPDATE compute_provider_enrollment\n"
        "  SET state=?1,sequence=?2,latest_receipt_id=?3,updated_unix=?4\n"
        "  WHERE enrollment_id=?5 AND state=?6 AND sequence=?7 AND latest_receipt_id=?8",
        {name(next.state), signed_integer(next.sequence), next.receipt_id, signed_integer(now_unix),
         request.enrollment_id, name(current.state), signed_integer(current.sequence),
         current.receipt_id});
    if (changed != 1) fail(E::Corrupt);
    insert_event(db, event_id, request.idempotency_key_sha256, request.enrollment_id, next.sequence,
                 "transition", request_bytes, next, receipt_bytes, now_unix);
  });
  return next;
}

Receipt ComputeProviderEnrollmentStore::status(std::string_view id) {
  Connection& db = answering();
  if (!base::is_lower_hex(id, 64)) fail(E::InvalidRequest);
  const auto row = reading([&] {
    return db.query_one(
        "SELECT e.state,e.sequence,e.latest_receipt_id,v.receipt_json\n"
        "  FROM compute_provider_enrollment e\n"
        "  JOIN compute_provider_event v ON v.receipt_id=e.latest_receipt_id\n"
        "  WHERE e.enrollment_id=?1",
        {id});
  });
  if (!row) fail(E::NotFound);
  std::string state_text, latest, bytes;
  std::int64_t sequence = 0;
  reading([&] {
    state_text = (*row)[0].text();
    sequence = (*row)[1].integer();
    latest = (*row)[2].text();
    bytes = bytes_text((*row)[3]);
  });
  const Receipt receipt = parse_receipt(bytes);
  if (receipt.enrollment_id != id || receipt.state != parse_state(state_text) || sequence < 0 ||
      receipt.sequence != static_cast<std::uint64_t>(sequence) || receipt.receipt_id != latest) {
    fail(E::Corrupt);
  }
  return receipt;
}

std::optional<ComputeObservabilitySnapshot> ComputeProviderEnrollmentStore::observability_snapshot(
    ComputeProviderProduct product) {
  Connection& db = answering();
  const std::vector<Row> rows = reading([&] {
    return db.query(
        "SELECT v.receipt_json\n"
        "  FROM compute_provider_enrollment e\n"
        "  JOIN compute_provider_event v ON v.receipt_id=e.latest_receipt_id\n"
        "  WHERE e.product=?1\n"
        "  ORDER BY e.updated_unix DESC,e.consent_generation DESC,e.enrollment_id ASC",
        {name(product)});
  });
  std::optional<Receipt> active, revoked;
  for (const Row& row : rows) {
    Receipt receipt = parse_receipt(reading([&] { return bytes_text(row[0]); }));
    if (receipt.product != product) fail(E::Corrupt);
    if (receipt.state == State::Revoked) {
      if (!revoked) revoked = std::move(receipt);
    } else {
      if (active) fail(E::Corrupt);
      active = std::move(receipt);
    }
  }
  const std::optional<Receipt>& chosen = active ? active : revoked;
  if (!chosen) return std::nullopt;
  return ComputeObservabilitySnapshot{
      .adapter_namespace = chosen->adapter_namespace,
      .capability_manifest_sha256 = chosen->capability_manifest_sha256,
      .receipt_id = chosen->receipt_id,
      .consent_generation = chosen->consent_generation,
      .updated_unix = chosen->updated_unix,
      .opt_in_active = chosen->opt_in_active,
      .product = chosen->product,
      .state = chosen->state,
      .evidence_kind = chosen->evidence_kind};
}

}  // namespace vellox_razod_agent::compute_provider_enrollment
