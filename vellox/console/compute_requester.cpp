/*
 * Drives compute jobs at an agent from the requesting side and keeps each job's progress in a
 * SQLite row, so that work can resume from what was stored. After registration, repeated steps
 * read the row and carry out one stage: cancel, retire, prepare, fetch the result's description or
 * advance. A finished result is consumed separately: it is downloaded to unlinked files, handed to
 * the caller's callback and marked consumed, after which the next step retires it at the agent.
 * Agent traffic passes through one method that checks permission and validates replies. A
 * withdrawn permission becomes a stored cancel request.
 */
#include "vellox/console/compute_requester.hpp"

#include <cxxabi.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::inference::compute_requester {

namespace razod = console::razod;
using base::Json;
using base::sqlite::Connection;
using base::sqlite::Row;

// The nullable columns record how far a job has come. The execution spec is filled once the agent
// has sealed the job, the result info once a result has been described, and the consumed manifest
// once the result was delivered. A step chooses its stage largely by which of them are filled. Of
// the idempotency key only the hash is kept, and its UNIQUE constraint ties one key to one job.
const std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS ai_compute_request ("
    "job_id TEXT PRIMARY KEY, "
    "idempotency_key_sha256 TEXT NOT NULL UNIQUE, "
    "begin_json TEXT NOT NULL, "
    "execution_spec_json TEXT, "
    "execution_spec_sha256 TEXT, "
    "state TEXT NOT NULL, "
    "cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0, 1)), "
    "result_info_json TEXT, "
    "consumed_manifest_sha256 TEXT)";

namespace {

// Values of a reply's "format" member. They decide which model validates the reply and which kind
// of answer a caller accepts.
constexpr const char* STATUS_FORMAT = "vellox-common-compute-requester-status";
constexpr const char* RESULT_FORMAT = "vellox-common-compute-requester-result";
constexpr const char* CHUNK_FORMAT = "vellox-common-compute-requester-result-chunk";
constexpr const char* RETIREMENT_FORMAT = "vellox-common-compute-requester-result-retirement";

// Being noreturn, it lets callers use a value right after a failed check without another branch.
[[noreturn]] void fail(const char* code) { throw ComputeRequesterError(code); }

// Throws when the member is not an integer, so a malformed size cannot pass as zero.
std::int64_t number(const Json& object, std::string_view name) {
  return object.at(name).to_int64().value();
}

// In these states a step returns the row as it is and asks nothing of the agent. The state
// "consumed" is not among them, because the result still has to be retired.
bool is_final(const std::string& state) {
  return state == "retired" || state == "cancelled" || state == "released" ||
         state == "not_retained";
}

// The states accepted as an answer to "advance". A reply of "prepared" or "cancelled" is not in
// the set and makes the step fail. "released" is also a final state, so a job that reaches it here
// is finished.
bool is_adopted(const std::string& state) {
  static const std::set<std::string, std::less<>> adopted = {"registration_pending",
                                                             "inputs_dispatched",
                                                             "uploading",
                                                             "queued",
                                                             "computing",
                                                             "result_pending_consumption",
                                                             "downloading_result",
                                                             "result_available",
                                                             "released"};
  return adopted.contains(state);
}

// A text column that holds something: NULL and "" both count as empty.
std::optional<std::string> filled(const Row& row, std::string_view column) {
  const base::sqlite::Value& value = row[column];
  if (value.is_null()) return std::nullopt;
  const std::string& text = value.text();
  if (text.empty()) return std::nullopt;
  return text;
}

// Answers false for a reply that is no object or has no text format, instead of throwing, so that
// each caller can raise its own error code.
bool is_kind(const Record& reply, const char* format) {
  const Json* value = reply.raw().is_object() ? reply.raw().find("format") : nullptr;
  return value != nullptr && value->is_string() && value->as_string() == format;
}

// Fails for an unknown job. It is also used to read a row again after an UPDATE, so that callers
// get the progress as it was stored.
Row row_of(Connection& connection, const std::string& job_id) {
  std::optional<Row> row =
      connection.query_one("SELECT * FROM ai_compute_request WHERE job_id = ?", {job_id});
  if (!row) fail("compute_requester_unknown_job");
  return std::move(*row);
}

Record parse_result_info(const std::string& text) {
  return razod::common_requester_result_info().validate(base::parse_json(text));
}

// The manifest digest has no column of its own before consumption; it is taken out of the stored
// result info and stays empty until that exists.
RequesterProgress progress_of(const Row& row) {
  RequesterProgress progress;
  progress.job_id = row["job_id"].text();
  progress.state = row["state"].text();
  progress.execution_spec_sha256 = row["execution_spec_sha256"].optional_text();
  if (const std::optional<std::string> info = filled(row, "result_info_json")) {
    progress.result_manifest_sha256 = parse_result_info(*info).text("result_manifest_sha256");
  }
  progress.cancel_requested = row["cancel_requested"].integer() != 0;
  return progress;
}

void lock(Connection& connection) {
  // SQLite does not change the synchronous level inside a transaction, so this has to come before
  // BEGIN.
  connection.execute("PRAGMA synchronous = FULL");
  // IMMEDIATE takes the write lock at once. Between reading a row and updating it no other writer
  // can step in, as it could with a plain BEGIN, which locks on first use.
  connection.execute("BEGIN IMMEDIATE");
}

Record job_command(const char* operation, const std::string& job_id) {
  Json command(base::JsonObject{});
  command["operation"] = operation;
  command["job_id"] = job_id;
  return razod::common_requester_job_command().validate(command);
}

// Object id to plaintext size, from declarations or from the agent's progress entries.
std::map<std::string, std::int64_t> sizes_of(const base::JsonArray& entries) {
  // A map makes the comparison independent of the order in which the agent lists the objects.
  std::map<std::string, std::int64_t> sizes;
  for (const Json& entry : entries) {
    sizes[entry.at("object_id").as_string()] = number(entry, "plaintext_bytes");
  }
  return sizes;
}

// Looks up a required member of the sealed document and names the missing one in the error. The
// document is the agent's text and was not checked by a model, so its shape is tested here.
const Json& member(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    throw std::invalid_argument("sealed execution specification is not an object");
  }
  const Json* value = object.find(name);
  if (value == nullptr) {
    throw std::invalid_argument("sealed execution specification lacks " + std::string(name));
  }
  return *value;
}

// Checks the sealed execution spec of a prepared status against the job's own proposal and
// declarations, then stores it exactly as the agent sent it.
void store_prepared(Connection& connection, const Record& begin, const Record& reply) {
  const std::optional<std::string> document = reply.optional_text("execution_spec_document");
  const std::optional<std::string> digest = reply.optional_text("execution_spec_sha256");
  // Empty text is refused like a missing value. The row would otherwise be stored as prepared
  // while filled() still reads it as having no spec.
  if (reply.text("state") != "prepared" || !document || document->empty() || !digest ||
      digest->empty()) {
    fail("compute_requester_prepared_binding_missing");
  }
  const Json sealed = base::parse_json(*document);
  using Triple = std::tuple<Json, Json, Json>;
  // Object id to role, media type and size, as the job declared them. The same map is built from
  // the sealed manifest, and the two must be equal: a missing, additional or altered object makes
  // them differ.
  std::map<std::string, Triple> expected;
  for (const Json& input : begin.list("inputs")) {
    expected[input.at("object_id").as_string()] =
        Triple(input.at("role"), input.at("media_type"), input.at("plaintext_bytes"));
  }
  std::map<std::string, Triple> actual;
  const Json& objects = member(member(sealed, "input_manifest"), "objects");
  if (!objects.is_array()) throw std::invalid_argument("sealed input manifest has no objects");
  for (const Json& entry : objects.as_array()) {
    const Json& id = member(entry, "object_id");
    // An id that is not text is keyed by its JSON form, so it takes part in the comparison instead
    // of ending it with a type error.
    actual[id.is_string() ? id.as_string() : base::write_json(id)] = Triple(
        member(entry, "role"), member(entry, "media_type"), member(entry, "plaintext_bytes"));
  }
  // The agent adds these three members when it seals the job. Once they are taken off, the rest
  // must equal the specification the job proposed. The input manifest is not lost by this, since
  // its objects are compared separately.
  Json proposal = sealed;
  for (const char* added :
       {"requester_transport", "requester_device_key_fingerprint", "input_manifest"}) {
    proposal.as_object().erase(added);
  }
  if (!(proposal == begin.get("specification")) || actual != expected) {
    fail("compute_requester_prepared_binding_mismatch");
  }
  // State, document and digest are written by one statement, so a row does not hold a digest
  // without its document.
  connection.execute(
      "UPDATE ai_compute_request SET state = 'prepared', execution_spec_json = ?, "
      "execution_spec_sha256 = ? WHERE job_id = ?",
      {*document, *digest, begin.text("job_id")});
}

// A file of the store's private folder, unlinked right after it was made: a result's bytes
// outlive neither its delivery nor a crash.
base::UniqueFd spill_file(const std::filesystem::path& folder) {
  const std::filesystem::path name = base::temporary_name(folder, "compute-result", ".part");
  // O_EXCL makes the call fail if the name already exists, O_NOFOLLOW refuses a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  base::UniqueFd fd = base::open_file(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
  // The open descriptor keeps the content reachable without a name. The system frees the space
  // when the descriptor is closed, also when the process dies.
  base::remove_file(name);
  return fd;
}

}  // namespace

// Loads the whole object into memory. It reads from position 0 regardless of the file offset, so
// it can be called repeatedly.
base::Bytes SpilledObject::read() const {
  base::Bytes bytes(static_cast<std::size_t>(size_));
  if (!base::read_exact_at(fd_.get(), bytes, 0)) {
    throw std::runtime_error("a spilled result object is shorter than it was");
  }
  return bytes;
}

Record AgentRequesterClient::compute_requester_command(
    const Record& command, std::optional<std::string> execution_spec_sha256) {
  return agent_.compute_requester_command(command, std::move(execution_spec_sha256));
}

// Opens the store and creates its table if needed, but refuses a database with another schema
// version or with tables of something else.
CommonInferenceRequester::CommonInferenceRequester(const std::filesystem::path& path,
                                                   RequesterClient& client, Permission permitted,
                                                   Clock clock)
    : store_(path), client_(client), permitted_(std::move(permitted)), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      // Seconds since the Unix epoch, the unit in which a specification states its expiry.
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  store_.session([](Connection& connection) {
    // The check and the creation happen under one write lock, so two processes opening a new store
    // do not run them at the same time.
    connection.execute("BEGIN IMMEDIATE");
    const std::optional<Row> version = connection.query_one("PRAGMA user_version");
    // SQLite reports version 0 for a database that has not set one, which is why 0 is accepted
    // below along with the current version.
    const std::int64_t number = version ? (*version)[0].integer() : 0;
    bool foreign = false;
    for (const Row& table :
         connection.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      // One table of another name is enough to treat the file as foreign, even when its version
      // number fits.
      foreign = foreign || table[0].text() != "ai_compute_request";
    }
    if ((number != 0 && number != SCHEMA_VERSION) || foreign) {
      fail("compute_requester_store_incompatible");
    }
    connection.execute(SCHEMA);
    connection.execute("PRAGMA user_version = 1");
  });
}

// Runs a block under the write lock. If the permission turns out to be withdrawn, the cancel
// request is stored after that session has ended: request_cancel takes the write lock itself and
// could not get it while the block's transaction is open. The error still reaches the caller.
template <class F>
decltype(auto) CommonInferenceRequester::operation(const std::string& job_id, F&& block) const {
  try {
    return store_.session([&](Connection& connection) {
      lock(connection);
      return block(connection);
    });
  } catch (const ComputeRequesterError& error) {
    if (error.code() == "compute_requester_permission_withdrawn") request_cancel(job_id);
    throw;
  }
}

// Registers a job once. Repeating the call with the same key and the same request answers the
// existing job's progress, whatever state it has reached; any other reuse of the key or the job id
// is a conflict.
RequesterProgress CommonInferenceRequester::register_job(std::string_view idempotency_key,
                                                         const Record& begin) const {
  // The limit counts bytes, not characters: 1 to 200 bytes of valid UTF-8.
  if (idempotency_key.empty() || idempotency_key.size() > 200 ||
      !base::is_valid_utf8(idempotency_key)) {
    fail("compute_requester_invalid_idempotency_key");
  }
  const Record fresh = razod::common_requester_begin().validate(begin.raw());
  // The canonical form makes two requests with the same content compare equal as text, whatever
  // their member order was.
  const std::string begin_json = format::canonical_json(fresh.raw());
  const std::string key_sha256 = format::sha256_bytes(idempotency_key);
  const std::string& job_id = fresh.text("job_id");
  return store_.session([&](Connection& connection) {
    lock(connection);
    const std::vector<Row> rows = connection.query(
        "SELECT * FROM ai_compute_request WHERE idempotency_key_sha256 = ? OR job_id = ?",
        {key_sha256, job_id});
    if (!rows.empty()) {
      // Key and job id are each unique, so at most two rows match. Two rows mean they belong to
      // different jobs: with K1 stored for job A and K2 for job B, registering B under K1 finds
      // both.
      if (rows.size() > 1 || rows[0]["idempotency_key_sha256"].text() != key_sha256 ||
          rows[0]["begin_json"].text() != begin_json) {
        fail("compute_requester_idempotency_conflict");
      }
      return progress_of(rows[0]);
    }
    connection.execute(
        "INSERT INTO ai_compute_request(job_id, idempotency_key_sha256, begin_json, state) "
        "VALUES (?, ?, ?, 'new')",
        {job_id, key_sha256, begin_json});
    return progress_of(row_of(connection, job_id));
  });
}

RequesterProgress CommonInferenceRequester::status(const std::string& job_id) const {
  return store_.session(
      [&](Connection& connection) { return progress_of(row_of(connection, job_id)); });
}

// Stores the wish to cancel without contacting the agent; the next step sends it. For a job in a
// final state the flag has no further effect, as a step returns before reading it.
RequesterProgress CommonInferenceRequester::request_cancel(const std::string& job_id) const {
  return store_.session([&](Connection& connection) {
    lock(connection);
    // Fails for an unknown job, where the UPDATE alone would silently change nothing.
    row_of(connection, job_id);
    connection.execute("UPDATE ai_compute_request SET cancel_requested = 1 WHERE job_id = ?",
                       {job_id});
    return progress_of(row_of(connection, job_id));
  });
}

bool CommonInferenceRequester::allowed() const {
  try {
    // Without a permission function nothing is allowed.
    return permitted_ && permitted_();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception in glibc. Swallowing it in the
    // catch-all below would abort the process, so it is passed on.
    throw;
  } catch (...) {
    // A check that cannot answer withdraws the permission.
    return false;
  }
}

// Sends one command and answers the validated reply. The reply may be of any known kind; whether
// it suits the command is for the caller to check.
Record CommonInferenceRequester::command(const Record& command,
                                         std::optional<std::string> execution_spec_sha256) const {
  // Cancelling is exempt, because it is what has to reach the agent after the permission is gone.
  if (command.text("operation") != "cancel" && !allowed()) {
    fail("compute_requester_permission_withdrawn");
  }
  const Record reply = client_.compute_requester_command(command, std::move(execution_spec_sha256));
  const base::model::Model* model = nullptr;
  if (is_kind(reply, STATUS_FORMAT)) {
    model = &razod::common_requester_status();
  } else if (is_kind(reply, RESULT_FORMAT)) {
    model = &razod::common_requester_result_info();
  } else if (is_kind(reply, CHUNK_FORMAT)) {
    model = &razod::common_requester_result_chunk();
  } else if (is_kind(reply, RETIREMENT_FORMAT)) {
    model = &razod::common_requester_result_retirement();
  } else {
    fail("compute_requester_reply_invalid");
  }
  std::optional<Record> fresh;
  try {
    // Validated anew against the model of its format, and whatever goes wrong there is reported
    // under a single code.
    fresh = model->validate(reply.raw());
  } catch (const std::exception&) {
    fail("compute_requester_reply_invalid");
  }
  // An answer about another job must not change this job's row.
  if (fresh->text("job_id") != command.text("job_id")) {
    fail("compute_requester_reply_identity_mismatch");
  }
  return std::move(*fresh);
}

// Carries a job forward by one stage and answers its stored progress. An error leaves the stage to
// be tried again by the next call.
RequesterProgress CommonInferenceRequester::step(const std::string& job_id,
                                                 const RequesterInputs* inputs) const {
  // Comes before the transaction, because request_cancel opens its own. The block below then finds
  // the flag set and sends the cancel command.
  if (!allowed()) request_cancel(job_id);
  return operation(job_id, [&](Connection& connection) {
    const Row row = row_of(connection, job_id);
    if (is_final(row["state"].text())) return progress_of(row);
    const Record begin =
        razod::common_requester_begin().validate(base::parse_json(row["begin_json"].text()));
    // Cancellation comes first among the stages, ahead of a retirement or preparation still to be
    // done.
    if (row["cancel_requested"].integer() != 0) {
      const Record reply = command(job_command("cancel", job_id));
      // Only a status of "cancelled" ends the job. Anything else throws, and since the flag was
      // stored earlier, the next step asks again.
      if (!is_kind(reply, STATUS_FORMAT) || reply.text("state") != "cancelled") {
        fail("compute_requester_cancel_unconfirmed");
      }
      connection.execute("UPDATE ai_compute_request SET state = 'cancelled' WHERE job_id = ?",
                         {job_id});
    } else if (filled(row, "consumed_manifest_sha256")) {
      retire(connection, job_id, row);
    } else if (!filled(row, "execution_spec_sha256")) {
      prepare(connection, begin, inputs);
    } else if (row["state"].text() == "result_available") {
      // Once the description is stored there is nothing left to do here: further steps leave the
      // row alone until the result is consumed.
      if (!filled(row, "result_info_json")) {
        const std::string spec_sha256 = row["execution_spec_sha256"].text();
        const Record reply = command(job_command("result_info", job_id), spec_sha256);
        // The description must name the execution spec this job was sealed with, or it would
        // describe the result of other work.
        if (!is_kind(reply, RESULT_FORMAT) || reply.text("execution_spec_sha256") != spec_sha256) {
          fail("compute_requester_result_binding_mismatch");
        }
        const Record proposal = begin.nested("specification");
        std::int64_t total = 0;  // 32 objects of at most 2^26 bytes: no overflow
        std::set<std::string> roles;
        for (const Json& object : reply.list("objects")) {
          total += number(object, "plaintext_bytes");
          roles.insert(object.at("role").as_string());
        }
        // The roles are compared as sets. With "text" and "log" required, two "text" objects and
        // one "log" are accepted, while a missing or an unasked role is refused.
        std::set<std::string> required;
        const Record contract = proposal.nested("output_contract");
        for (const Json& role : contract.list("required_roles")) {
          required.insert(role.as_string());
        }
        if (total > proposal.nested("limits").integer("maximum_output_bytes") ||
            roles != required) {
          fail("compute_requester_result_binding_mismatch");
        }
        // This text is also what consume_result compares before it delivers, so it is stored in
        // canonical form.
        connection.execute("UPDATE ai_compute_request SET result_info_json = ? WHERE job_id = ?",
                           {format::canonical_json(reply.raw()), job_id});
      }
    } else {
      const Record reply = command(job_command("advance", job_id));
      if (!is_kind(reply, STATUS_FORMAT) || !is_adopted(reply.text("state"))) {
        fail("compute_requester_sealed_job_unavailable");
      }
      // The agent's state is taken over as it is. When it becomes "result_available", the next
      // step goes on to ask for the result's description.
      connection.execute("UPDATE ai_compute_request SET state = ? WHERE job_id = ?",
                         {reply.text("state"), job_id});
    }
    return progress_of(row_of(connection, job_id));
  });
}

// Brings the job towards its sealed spec. A call sends at most one chunk of input, so a large
// input takes many steps, and the agent's own count of received bytes says where to continue.
void CommonInferenceRequester::prepare(Connection& connection, const Record& begin,
                                       const RequesterInputs* inputs) const {
  const std::string& job_id = begin.text("job_id");
  const bool expired =
      clock_() >= static_cast<double>(begin.nested("specification").integer("expires_unix"));
  // The opening command is repeated on each call, and its reply carries the current progress.
  // After expiry the job is no longer opened but asked to seal, which still recovers a spec that
  // was sealed earlier.
  const Record opening = command(expired ? job_command("seal", job_id) : begin);
  if (!is_kind(opening, STATUS_FORMAT)) fail("compute_requester_preparation_reply_invalid");
  if (opening.text("state") == "prepared") {
    store_prepared(connection, begin, opening);
    return;
  }
  const std::map<std::string, std::int64_t> declared = sizes_of(begin.list("inputs"));
  // An expired job that did not come back as prepared ends here, and so does one whose objects or
  // sizes are not the declared ones.
  if (expired || opening.text("state") != "receiving" ||
      sizes_of(opening.list("inputs")) != declared) {
    fail("compute_requester_input_progress_mismatch");
  }
  const auto& entries = opening.list("inputs");
  const auto pending = std::find_if(entries.begin(), entries.end(), [](const Json& entry) {
    // Finds the first incomplete object. With 10 bytes declared, 4 received means pending and 10
    // means done; an empty object is done from the start.
    return number(entry, "received_bytes") < number(entry, "plaintext_bytes");
  });
  // All inputs have arrived, or there were none, so the job can be sealed in the same step.
  if (pending == entries.end()) {
    const Record sealed = command(job_command("seal", job_id));
    if (!is_kind(sealed, STATUS_FORMAT)) fail("compute_requester_preparation_reply_invalid");
    store_prepared(connection, begin, sealed);
    return;
  }
  const std::string& object_id = pending->at("object_id").as_string();
  // The caller may pass no inputs, or not the one needed now. In that case no chunk is sent, and
  // the row just records that the agent is receiving.
  const auto supplied = inputs ? inputs->find(object_id) : RequesterInputs::const_iterator{};
  if (inputs && supplied != inputs->end()) {
    const base::Bytes& value = supplied->second;
    // The search finds a declaration, because the sizes compared above already proved that both
    // sides list the same object ids.
    const auto declaration =
        std::find_if(begin.list("inputs").begin(), begin.list("inputs").end(),
                     [&](const Json& d) { return d.at("object_id").as_string() == object_id; });
    // The whole value is checked before each chunk, not just once. An input that changed between
    // two steps would otherwise be put together from two versions.
    if (static_cast<std::int64_t>(value.size()) != number(*declaration, "plaintext_bytes") ||
        format::sha256_bytes(base::ByteView(value)) !=
            declaration->at("plaintext_sha256").as_string()) {
      fail("compute_requester_input_changed");
    }
    const std::int64_t received = number(*pending, "received_bytes");
    // The last chunk is shorter: a value of CHUNK_BYTES + 5 bytes goes out as CHUNK_BYTES at
    // offset 0, then as 5 bytes at offset CHUNK_BYTES.
    const std::int64_t length =
        std::min<std::int64_t>(CHUNK_BYTES, static_cast<std::int64_t>(value.size()) - received);
    Json chunk(base::JsonObject{});
    chunk["operation"] = "chunk";
    chunk["job_id"] = job_id;
    chunk["object_id"] = object_id;
    chunk["offset"] = received;
    chunk["data_base64url"] = base::base64url_encode(base::ByteView(value).subspan(
        static_cast<std::size_t>(received), static_cast<std::size_t>(length)));
    const Record reply = command(razod::common_requester_chunk().validate(chunk));
    // The chunk counts as delivered when the agent still lists the declared objects and its count
    // for this one has reached the chunk's end. After the last chunk the state is still
    // "receiving"; a later step does the sealing.
    const bool confirmed = [&] {
      if (!is_kind(reply, STATUS_FORMAT) || reply.text("state") != "receiving" ||
          sizes_of(reply.list("inputs")) != declared) {
        return false;
      }
      return std::any_of(reply.list("inputs").begin(), reply.list("inputs").end(),
                         [&](const Json& entry) {
                           return entry.at("object_id").as_string() == object_id &&
                                  number(entry, "received_bytes") >= received + length;
                         });
    }();
    if (!confirmed) fail("compute_requester_chunk_unconfirmed");
  }
  connection.execute("UPDATE ai_compute_request SET state = 'receiving' WHERE job_id = ?",
                     {job_id});
}

// Tells the agent that the result was delivered and may be dropped. The reply has to repeat both
// digests, so that a different result is not marked as retired.
void CommonInferenceRequester::retire(Connection& connection, const std::string& job_id,
                                      const Row& row) const {
  const std::string spec_sha256 = row["execution_spec_sha256"].text();
  const std::string manifest_sha256 = row["consumed_manifest_sha256"].text();
  Json retire(base::JsonObject{});
  retire["operation"] = "result_retire";
  retire["job_id"] = job_id;
  retire["execution_spec_sha256"] = spec_sha256;
  retire["result_manifest_sha256"] = manifest_sha256;
  const Record reply = command(razod::common_requester_result_retire().validate(retire));
  if (!is_kind(reply, RETIREMENT_FORMAT) || reply.text("execution_spec_sha256") != spec_sha256 ||
      reply.text("result_manifest_sha256") != manifest_sha256) {
    fail("compute_requester_retirement_mismatch");
  }
  const std::string& state = reply.text("state");
  // While the agent's acceptance is pending, the row stays "consumed", which is not final, so the
  // next step sends the command again. Other states are stored as received.
  connection.execute("UPDATE ai_compute_request SET state = ? WHERE job_id = ?",
                     {state == "acceptance_pending" ? std::string("consumed") : state, job_id});
}

RequesterProgress CommonInferenceRequester::consume_result(const std::string& job_id,
                                                           const Persist& persist) const {
  // What the download needs, read without the write lock: the lock is taken only for the
  // delivery and its commit, after the row was found unchanged.
  struct Stored {
    std::optional<RequesterProgress> done;
    std::string info_json;
  };
  // Checks the row before the download. A job consumed earlier answers its progress, and the
  // callback is not run a second time.
  const auto look = [&](Connection& connection) {
    const Row row = row_of(connection, job_id);
    if (row["cancel_requested"].integer() != 0 || !allowed()) {
      fail("compute_requester_permission_withdrawn");
    }
    if (filled(row, "consumed_manifest_sha256")) return Stored{progress_of(row), {}};
    const std::optional<std::string> info = filled(row, "result_info_json");
    if (row["state"].text() != "result_available" || !info) {
      fail("compute_requester_result_unavailable");
    }
    return Stored{std::nullopt, *info};
  };
  Stored stored;
  try {
    stored = store_.session(look);
  } catch (const ComputeRequesterError& error) {
    // The session has ended by now, so request_cancel can take the write lock.
    if (error.code() == "compute_requester_permission_withdrawn") request_cancel(job_id);
    throw;
  }
  if (stored.done) return *stored.done;
  const Record info = parse_result_info(stored.info_json);
  const std::string& manifest_sha256 = info.text("result_manifest_sha256");

  // Owns the spill files. Leaving the function early closes them, and with that their content is
  // gone.
  std::map<std::string, SpilledObject> objects;
  try {
    const std::filesystem::path folder = store_.path().parent_path();
    for (const Json& object : info.list("objects")) {
      const std::string& object_id = object.at("object_id").as_string();
      const std::int64_t size = number(object, "plaintext_bytes");
      // The files go into the store's own folder rather than a general temporary one.
      base::UniqueFd fd = spill_file(folder);
      base::Sha256 digest;
      std::int64_t have = 0;
      while (have < size) {
        const std::int64_t length = std::min(CHUNK_BYTES, size - have);
        Json read(base::JsonObject{});
        read["operation"] = "result_read";
        read["job_id"] = job_id;
        read["result_manifest_sha256"] = manifest_sha256;
        read["object_id"] = object_id;
        read["offset"] = have;
        read["length"] = length;
        const Record reply = command(razod::common_requester_result_read().validate(read));
        // The reply must repeat the manifest, object, offset and length that were asked for, so a
        // late or misplaced chunk is not written.
        if (!is_kind(reply, CHUNK_FORMAT) ||
            reply.text("result_manifest_sha256") != manifest_sha256 ||
            reply.text("object_id") != object_id || reply.integer("offset") != have ||
            reply.integer("length") != length) {
          fail("compute_requester_result_range_mismatch");
        }
        const base::Bytes bytes = base::base64url_decode(reply.text("data_base64url"));
        base::write_all_at(fd.get(), bytes, static_cast<std::uint64_t>(have));
        // Hashing while the bytes arrive avoids reading the file again at the end.
        digest.update(bytes);
        // Advances by the bytes actually decoded. If a chunk decodes to more than was asked, the
        // count overshoots the size and the check after the loop refuses the object: 12 bytes
        // received for a size of 10 do not match.
        have += static_cast<std::int64_t>(bytes.size());
      }
      const std::string sha256 = digest.finish_hex();
      if (have != size || sha256 != object.at("plaintext_sha256").as_string()) {
        fail("compute_requester_result_digest_mismatch");
      }
      objects.emplace(object_id, SpilledObject(std::move(fd), size, sha256));
    }
  } catch (const ComputeRequesterError& error) {
    if (error.code() == "compute_requester_permission_withdrawn") request_cancel(job_id);
    throw;
  }

  // The lock was free during the download, so everything that could have changed since is checked
  // again before the delivery.
  return operation(job_id, [&](Connection& connection) {
    const Row row = row_of(connection, job_id);
    if (row["cancel_requested"].integer() != 0) fail("compute_requester_permission_withdrawn");
    // Another consumption committed while this one downloaded: it delivered already.
    if (filled(row, "consumed_manifest_sha256")) return progress_of(row);
    // Comparing the stored text makes sure that the downloaded objects belong to the result the
    // row describes now.
    if (row["state"].text() != "result_available" ||
        filled(row, "result_info_json") != stored.info_json) {
      fail("compute_requester_result_unavailable");
    }
    // Asked once more right before the delivery, as the download may have taken long.
    if (!allowed()) fail("compute_requester_permission_withdrawn");
    RequesterDelivery delivery{.job_id = job_id,
                               .execution_spec_sha256 = row["execution_spec_sha256"].text(),
                               .result_manifest_sha256 = manifest_sha256,
                               .metadata = info,
                               .objects = std::move(objects)};
    // The callback runs before the row is marked. If it throws, the result stays unconsumed and
    // can be delivered again. If the commit fails after it succeeded, it will see the same result
    // twice, so it has to tolerate a repeat. Other writers of the store wait while it runs.
    persist(delivery);
    // The filled manifest column is what sends the next step to retirement and keeps a later
    // consumption from delivering again.
    connection.execute(
        "UPDATE ai_compute_request SET consumed_manifest_sha256 = ?, state = 'consumed' "
        "WHERE job_id = ?",
        {manifest_sha256, job_id});
    return progress_of(row_of(connection, job_id));
  });
}

}  // namespace vellox::inference::compute_requester
