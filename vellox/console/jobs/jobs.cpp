#include "vellox/console/jobs/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/jobs/internal.hpp"

namespace vellox::console::jobs {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using desktop_core::jobs::monotonic_progress;

const StateSet ACTIVE_STATUSES = {
    "queued",    "retrying",   "analyzing", "committing", "deleting",  "evicting",
    "exporting", "extracting", "loading",   "offloading", "packing",   "registering",
    "restoring", "retiring",   "scanning",  "unloading",  "verifying", "waiting_for_lmstudio"};

const StateSet OPERATIONS = {"analyze_import",
                             "import_huggingface",
                             "import_local",
                             "import_sample",
                             "import_public_demo",
                             "delete_family",
                             "export",
                             "restore",
                             "verify",
                             "extract_tensor",
                             "lmstudio_analyze",
                             "lmstudio_protect",
                             "lmstudio_activate",
                             "lmstudio_register",
                             "lmstudio_load",
                             "lmstudio_verify_inference",
                             "lmstudio_unload",
                             "lmstudio_evict",
                             "lmstudio_delete_model",
                             "lmstudio_retire",
                             "lmstudio_recover_retirements",
                             "ollama_analyze",
                             "ollama_protect",
                             "ollama_compact_inventory",
                             "ollama_recover_compactions",
                             "ollama_register",
                             "ollama_hydrate",
                             "ollama_release_hydration",
                             "ollama_load",
                             "ollama_verify_inference",
                             "ollama_unload",
                             "comfyui_acquire",
                             "comfyui_load",
                             "comfyui_release",
                             "comfyui_evict",
                             "comfyui_recover",
                             "opencode_activate",
                             "local_models_full_scan",
                             "local_models_reclaim",
                             "local_models_rollback",
                             "network_model_protect",
                             "smart_offload_apply"};

const StateSet CATALOG_PUBLICATION_OPERATIONS = {"import_huggingface", "import_local",
                                                 "import_sample", "import_public_demo"};

const desktop_core::jobs::JobStatePolicy& state_policy() {
  static const desktop_core::jobs::JobStatePolicy policy = [] {
    StateSet active = ACTIVE_STATUSES;
    active.erase("queued");
    active.erase("retrying");
    return desktop_core::jobs::JobStatePolicy({"queued", "retrying"}, std::move(active));
  }();
  return policy;
}

std::string utc_now_text() { return base::utc_now_timestamp(); }

std::string compact_json(const Json& payload) {
  return base::write_json(payload, {.sort_keys = true});
}

namespace detail {

// --- Statement layer ----------------------------------------------------------------------------

const SqlValue& Row::value(std::string_view column) const {
  const auto& names = *names_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) return values_[i];
  }
  throw std::out_of_range("no column " + std::string(column));
}

bool Row::is_null(std::string_view column) const {
  return std::holds_alternative<std::nullptr_t>(value(column));
}

std::string Row::text(std::string_view column) const {
  return optional_text(column).value_or(std::string());
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
  const SqlValue& v = value(column);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return base::format_float(*d);
  return std::nullopt;
}

std::int64_t Row::integer(std::string_view column) const {
  const SqlValue& v = value(column);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::optional<Row> Conn::first(std::string_view sql, const Params& params) {
  std::vector<Row> rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void bind_statuses(Params& params, const StateSet& statuses) {
  for (const std::string& status : statuses) params.emplace_back(status);  // a sorted set
}

// --- JSON and time ------------------------------------------------------------------------------

Json parse_stored(std::string_view text) {
  return base::parse_json(text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                                 .allow_nonfinite = true});
}

namespace {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

[[noreturn]] void bad_time(std::string_view text) {
  throw std::invalid_argument("invalid UTC time text: " + base::quoted(text));
}

}  // namespace

std::int64_t parse_utc_micros(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    bad_time(text);
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    bad_time(text);
  }
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 6) micros = micros * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) bad_time(text);
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
  }
  const std::string_view zone = text.substr(at);
  if (zone != "Z" && zone != "+00:00") bad_time(text);
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 24 + hour) * 60 + minute) * 60000000LL + second * 1000000LL + micros;
}

std::string value_order_key(std::string_view text) {
  if (text.size() == 20 && text[19] == 'Z') return std::string(text.substr(0, 19)) + ".000000Z";
  return std::string(text);
}

std::string value_order_sql(std::string_view column) {
  const std::string c(column);
  return "(CASE WHEN length(" + c + ") = 20 THEN substr(" + c + ", 1, 19) || '.000000Z' ELSE " + c +
         " END)";
}

// --- Events and the public view -----------------------------------------------------------------

void write_event(Conn& conn, const std::string& job_id, std::string_view event_type,
                 const Json& data) {
  conn.exec("INSERT INTO job_event (job_id, event_type, data_json, created_at) VALUES (?, ?, ?, ?)",
            {job_id, std::string(event_type), compact_json(data), utc_now_text()});
}

double active_seconds(Conn& conn, const Row& row) {
  const std::string started = row.text("started_at");
  const std::string finished = row.text("finished_at");
  const std::int64_t start = parse_utc_micros(started.empty() ? row.text("created_at") : started);
  const std::int64_t end = parse_utc_micros(finished.empty() ? utc_now_text() : finished);
  std::int64_t active = std::max<std::int64_t>(end - start, 0);

  struct PauseEvent {
    std::int64_t at;
    std::int64_t sequence;
    bool paused;
  };
  std::vector<PauseEvent> pauses;
  for (const Row& event :
       conn.query("SELECT sequence, event_type, created_at FROM job_event WHERE job_id = ? AND "
                  "event_type IN ('paused', 'resumed') ORDER BY created_at, rowid",
                  {row.text("id")})) {
    pauses.push_back({parse_utc_micros(event.text("created_at")), event.integer("sequence"),
                      event.text("event_type") == "paused"});
  }
  // Times of one second order by value, not by their text ("...:02Z" is before "...:02.5Z").
  std::stable_sort(pauses.begin(), pauses.end(), [](const PauseEvent& a, const PauseEvent& b) {
    return a.at != b.at ? a.at < b.at : a.sequence < b.sequence;
  });
  std::optional<std::int64_t> pause_started;
  for (const PauseEvent& event : pauses) {
    const std::int64_t observed = std::min(std::max(event.at, start), end);
    if (event.paused) {
      if (!pause_started) pause_started = observed;
    } else if (pause_started) {
      active -= std::max<std::int64_t>(observed - *pause_started, 0);
      pause_started.reset();
    }
  }
  if (pause_started) active -= std::max<std::int64_t>(end - *pause_started, 0);
  return std::max<double>(static_cast<double>(active) / 1e6, 0.0);
}

namespace {

Json optional_text_json(const Row& row, std::string_view column) {
  std::optional<std::string> v = row.optional_text(column);
  return v ? Json(*v) : Json();
}

bool is_plain_integer(const Json& value) { return value.is_integer(); }

Json failure_detail(const Json& checkpoint) {
  const Json* failure = checkpoint.find("failure");
  if (failure == nullptr || !failure->is_object()) return Json();
  JsonObject detail = failure->as_object();
  struct Canonical {
    const char* key;
    const char* older[2];
  };
  for (const Canonical& c : {Canonical{"required_free_bytes", {"required_bytes", "required"}},
                             Canonical{"available_free_bytes", {"available_bytes", "available"}},
                             Canonical{"missing_free_bytes", {"missing_bytes", "missing"}}}) {
    if (detail.contains(c.key)) continue;
    for (const char* older : c.older) {
      const Json* value = detail.find(older);
      if (value == nullptr || !is_plain_integer(*value)) continue;
      Json filled = *value;
      if (value->is_big_integer() ? value->integer_text().starts_with('-')
                                  : value->to_int64().value_or(0) < 0) {
        filled = Json(0);
      }
      detail.insert_or_assign(c.key, std::move(filled));
      break;
    }
  }
  const Json* stage_value = detail.find("failure_stage");
  const Json* stage = detail.find("stage");
  if ((stage_value == nullptr || !stage_value->is_string()) && stage != nullptr &&
      stage->is_string()) {
    detail.insert_or_assign("failure_stage", Json(*stage));
  }
  return Json(std::move(detail));
}

}  // namespace

Json public_job(const Row& row, double active) {
  const Json parameters = parse_stored(row.text("parameters_json"));
  const Json checkpoint = parse_stored(row.text("checkpoint_json"));
  const std::string operation = row.text("operation");
  const std::string status = row.text("status");
  const Json* rollback_actions = checkpoint.find("rollback_actions");
  const Json* rolled_back_by = checkpoint.find("rolled_back_by");
  const bool rolled_back = rolled_back_by != nullptr && base::json_truthy(*rolled_back_by);

  Json smart_offload_result;
  if (operation == "smart_offload_apply") {
    if (const Json* entry = checkpoint.find("smart_offload"); entry != nullptr) {
      if (const Json* result = entry->find("result"); result != nullptr)
        smart_offload_result = *result;
    }
  }
  Json rollback_progress;
  if (operation == "local_models_rollback") {
    if (const Json* entry = checkpoint.find("rollback_progress"); entry != nullptr) {
      rollback_progress = *entry;
    }
  }
  const std::optional<std::string> pause_acknowledged = row.optional_text("pause_acknowledged_at");
  const bool pause_requested = row.integer("pause_requested") != 0;
  const std::optional<std::string> receipt_id = row.optional_text("receipt_id");
  const std::optional<std::string> private_path = row.optional_text("private_result_path");
  const bool completed = status == "completed";

  JsonObject doc;
  doc.reserve(27);
  doc.insert_or_assign("id", row.text("id"));
  doc.insert_or_assign("workspace_id", row.text("workspace_id"));
  doc.insert_or_assign("operation", operation);
  doc.insert_or_assign("artifact_id", row.text("artifact_id"));
  doc.insert_or_assign("status", status);
  doc.insert_or_assign("stage", row.text("stage"));
  doc.insert_or_assign("progress_bytes", row.integer("progress_bytes"));
  doc.insert_or_assign("total_bytes", row.integer("total_bytes"));
  doc.insert_or_assign("parameters", parameters);
  doc.insert_or_assign("error", optional_text_json(row, "public_error"));
  doc.insert_or_assign("error_detail", failure_detail(checkpoint));
  doc.insert_or_assign("smart_offload_result", std::move(smart_offload_result));
  doc.insert_or_assign("rollback_progress", std::move(rollback_progress));
  doc.insert_or_assign("cancel_requested", row.integer("cancel_requested") != 0);
  doc.insert_or_assign("pause_requested", pause_requested);
  doc.insert_or_assign("pause_requested_at", optional_text_json(row, "pause_requested_at"));
  doc.insert_or_assign("active_seconds", active);
  doc.insert_or_assign("paused",
                       pause_requested && pause_acknowledged && !pause_acknowledged->empty());
  doc.insert_or_assign("rollback_available", operation == "local_models_reclaim" &&
                                                 rollback_actions != nullptr &&
                                                 rollback_actions->is_array() &&
                                                 rollback_actions->size() != 0 && !rolled_back);
  doc.insert_or_assign("rolled_back", rolled_back);
  doc.insert_or_assign("attempts", row.integer("attempts"));
  doc.insert_or_assign("created_at", row.text("created_at"));
  doc.insert_or_assign("started_at", optional_text_json(row, "started_at"));
  doc.insert_or_assign("finished_at", optional_text_json(row, "finished_at"));
  if (receipt_id && !receipt_id->empty()) {
    doc.insert_or_assign(
        "receipt",
        JsonObject{{"id", *receipt_id}, {"sha256", optional_text_json(row, "receipt_sha256")}});
  } else {
    doc.insert_or_assign("receipt", Json());
  }
  doc.insert_or_assign("restore_destination", operation == "restore" && completed && private_path
                                                  ? Json(*private_path)
                                                  : Json());
  doc.insert_or_assign("download_available",
                       private_path && !private_path->empty() && completed &&
                           (operation == "extract_tensor" || operation == "export"));
  return Json(std::move(doc));
}

}  // namespace detail

using detail::Begin;
using detail::Conn;
using detail::in_session;
using detail::Params;
using detail::parse_stored;
using detail::Row;
using detail::write_event;

namespace {

std::string new_job_id() {
  std::string id = base::random_hex(16);
  id[12] = '4';
  static constexpr char VARIANT[] = "89ab";
  id[16] = VARIANT[(id[16] >= 'a' ? id[16] - 'a' + 10 : id[16] - '0') & 3];
  return id;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

Json status_data(std::string_view status) {
  return Json(JsonObject{{"status", std::string(status)}, {"stage", std::string(status)}});
}

// The claimed job record: every column, with "parameters" decoded in place of parameters_json.
Json claimed_record(const Row& row) {
  JsonObject record;
  for (std::size_t i = 0; i < row.names().size(); ++i) {
    const std::string& name = row.names()[i];
    const detail::SqlValue& v = row.values()[i];
    if (name == "parameters_json") {
      record.insert_or_assign("parameters", parse_stored(row.text(name)));
      continue;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      record.insert_or_assign(name, *s);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      record.insert_or_assign(name, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      record.insert_or_assign(name, *d);
    } else {
      record.insert_or_assign(name, Json());
    }
  }
  return Json(std::move(record));
}

Json receipt_view(const Row& row) {
  const Json payload = parse_stored(row.text("payload_json"));
  JsonObject view{{"id", row.text("id")}, {"sha256", row.text("sha256")}};
  if (payload.is_object()) {
    for (const base::JsonMember& member : payload.as_object()) {
      view.insert_or_assign(member.key, member.value);
    }
  }
  return Json(std::move(view));
}

bool has_object_member(const Json& checkpoint, std::string_view key) {
  const Json* entry = checkpoint.find(key);
  return entry != nullptr && entry->is_object();
}

// The member of the checkpoint whose presence lets a failed job of this operation resume.
std::optional<std::string_view> resumable_record(const std::string& operation) {
  if (operation == "restore" || operation == "export") return "output_publication";
  if (CATALOG_PUBLICATION_OPERATIONS.contains(operation)) return "catalog_publication";
  if (operation == "local_models_rollback") return "rollback_progress";
  return std::nullopt;
}

}  // namespace

JobRepository::JobRepository(database::Database database) : database_(std::move(database)) {
  database_.migrate();
}

// --- Enqueue and read ---------------------------------------------------------------------------

EnqueueResult JobRepository::enqueue(const EnqueueRequest& request) const {
  if (!OPERATIONS.contains(request.operation)) {
    throw std::invalid_argument("unsupported job operation");
  }
  if (request.idempotency_key.empty() || code_points(request.idempotency_key) > 200) {
    throw std::invalid_argument("invalid idempotency key");
  }
  const std::string parameters_json =
      request.parameters ? compact_json(Json(*request.parameters)) : std::string("{}");

  std::string job_id;
  bool created = false;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> found =
        conn.first("SELECT * FROM job WHERE workspace_id = ? AND idempotency_key = ?",
                   {request.workspace_id, request.idempotency_key});
    if (!found && request.operation == "local_models_rollback") {
      Params params{request.workspace_id, request.artifact_id};
      detail::bind_statuses(params, ACTIVE_STATUSES);
      found = conn.first(
          "SELECT * FROM job WHERE workspace_id = ? AND operation = 'local_models_rollback' AND "
          "artifact_id = ? AND status IN (" +
              detail::placeholders(ACTIVE_STATUSES.size()) + ") ORDER BY created_at, id LIMIT 1",
          params);
    }
    if (found) {
      if (found->text("idempotency_key") == request.idempotency_key &&
          (found->text("operation") != request.operation ||
           found->text("artifact_id") != request.artifact_id ||
           found->text("parameters_json") != parameters_json)) {
        throw JobConflictError("idempotency key was already used for another job");
      }
      job_id = found->text("id");
      return;
    }
    if (request.exclusive_operation) {
      Params params{request.workspace_id, request.operation};
      detail::bind_statuses(params, ACTIVE_STATUSES);
      if (conn.first("SELECT id FROM job WHERE workspace_id = ? AND operation = ? AND status IN (" +
                         detail::placeholders(ACTIVE_STATUSES.size()) +
                         ") ORDER BY created_at, id LIMIT 1",
                     params)) {
        throw JobConflictError("operation already has an active job");
      }
    }
    job_id = new_job_id();
    conn.exec(
        "INSERT INTO job (id, workspace_id, idempotency_key, operation, artifact_id, status, "
        "stage, "
        "total_bytes, parameters_json, created_at) VALUES (?, ?, ?, ?, ?, 'queued', 'queued', ?, "
        "?, "
        "?)",
        {job_id, request.workspace_id, request.idempotency_key, request.operation,
         request.artifact_id, std::max<std::int64_t>(request.total_bytes, 0), parameters_json,
         utc_now_text()});
    write_event(conn, job_id, "status",
                Json(JsonObject{{"progress_bytes", 0}, {"stage", "queued"}, {"status", "queued"}}));
    created = true;
  });
  std::optional<Json> job = get(job_id);
  if (!job) throw std::runtime_error("enqueued job could not be read back");
  return {std::move(*job), created};
}

std::optional<Json> JobRepository::get(const std::string& job_id, bool include_cleared) const {
  std::optional<Row> row;
  double active = 0.0;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    row = conn.first(std::string(detail::JOB_WITH_RECEIPT) + " WHERE job.id = ?" +
                         (include_cleared ? "" : " AND job.activity_visible = 1"),
                     {job_id});
    if (row) active = detail::active_seconds(conn, *row);
  });
  if (!row) return std::nullopt;
  return detail::public_job(*row, active);
}

// --- Events -------------------------------------------------------------------------------------

std::vector<Json> JobRepository::events(const std::string& job_id, std::int64_t after) const {
  std::vector<Json> out;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    for (const Row& row : conn.query(
             "SELECT sequence, event_type, data_json, created_at FROM job_event WHERE job_id = ? "
             "AND sequence > ? ORDER BY sequence LIMIT 200",
             {job_id, std::max<std::int64_t>(after, 0)})) {
      out.emplace_back(JsonObject{{"sequence", row.integer("sequence")},
                                  {"event", row.text("event_type")},
                                  {"data", parse_stored(row.text("data_json"))},
                                  {"created_at", row.text("created_at")}});
    }
  });
  return out;
}

// --- Claim, progress, completion, failure -------------------------------------------------------

std::optional<Json> JobRepository::claim_next() const {
  std::optional<Json> claimed;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    // One indexed seek per waiting status: a single IN over both would sort the whole queue.
    std::optional<Row> first;
    for (const char* status : {"queued", "retrying"}) {
      std::optional<Row> oldest = conn.first(
          "SELECT id, created_at FROM job WHERE status = ? ORDER BY created_at, id LIMIT 1",
          {std::string(status)});
      if (oldest && (!first || std::make_pair(oldest->text("created_at"), oldest->text("id")) <
                                   std::make_pair(first->text("created_at"), first->text("id")))) {
        first = std::move(oldest);
      }
    }
    if (!first) return;
    // A time without a fraction sorts after the fractional times of its second although it is
    // the earliest of them: the oldest job lies within the first row's second, chosen by value.
    const std::string second = first->text("created_at").substr(0, 19);
    std::string chosen = first->text("id");
    std::string chosen_key = detail::value_order_key(first->text("created_at"));
    for (const char* status : {"queued", "retrying"}) {
      for (const Row& row :
           conn.query("SELECT id, created_at FROM job WHERE status = ? AND created_at >= ? AND "
                      "created_at <= ?",
                      {std::string(status), second, second + "Z"})) {
        const std::string key = detail::value_order_key(row.text("created_at"));
        if (key < chosen_key || (key == chosen_key && row.text("id") < chosen)) {
          chosen = row.text("id");
          chosen_key = key;
        }
      }
    }
    conn.exec(
        "UPDATE job SET status = 'analyzing', stage = 'analyzing', started_at = "
        "COALESCE(started_at, ?), attempts = attempts + 1 WHERE id = ?",
        {utc_now_text(), chosen});
    write_event(conn, chosen, "status", status_data("analyzing"));
    std::optional<Row> row = conn.first("SELECT * FROM job WHERE id = ?", {chosen});
    claimed = claimed_record(*row);
  });
  return claimed;
}

void JobRepository::advance(const std::string& job_id, const std::string& stage,
                            std::optional<std::int64_t> progress_bytes) const {
  advance(job_id, stage, progress_bytes, base::JsonObject());
}

void JobRepository::advance(const std::string& job_id, const std::string& stage,
                            std::optional<std::int64_t> progress_bytes,
                            const base::JsonObject& event_details) const {
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row =
        conn.first("SELECT status, progress_bytes FROM job WHERE id = ?", {job_id});
    if (!row) throw std::invalid_argument("job does not exist");
    if (!state_policy().worker_update_allowed(row->text("status"), stage)) return;
    if (!state_policy().active().contains(stage)) {
      throw std::invalid_argument("worker progress stage is not active");
    }
    const std::int64_t stored = row->integer("progress_bytes");
    const std::int64_t progress = monotonic_progress(stored, progress_bytes.value_or(stored));
    conn.exec("UPDATE job SET status = ?, stage = ?, progress_bytes = ? WHERE id = ?",
              {stage, stage, progress, job_id});
    Json data = status_data(stage);
    if (progress_bytes) data["progress_bytes"] = progress;
    for (const auto& member : event_details) {
      if (data.find(member.key) == nullptr) data[std::string(member.key)] = member.value;
    }
    write_event(conn, job_id, "status", data);
  });
}

Json JobRepository::complete(const std::string& job_id, const Json& result,
                             const CompleteOptions& options) const {
  const std::string completed_at = utc_now_text();
  std::string receipt_id;
  std::optional<Json> existing;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row = conn.first("SELECT * FROM job WHERE id = ?", {job_id});
    if (!row) throw std::invalid_argument("job does not exist");
    const std::string status = row->text("status");
    if (!state_policy().worker_update_allowed(status, "completed")) {
      if (status != "completed") {
        throw JobConflictError("terminal job cannot publish a completion receipt");
      }
      std::optional<Row> stored = conn.first("SELECT * FROM receipt WHERE job_id = ?", {job_id});
      if (!stored) throw JobConflictError("completed job has no durable receipt");
      existing = receipt_view(*stored);
      return;
    }
    if (!options.progress_bytes) {
      throw std::invalid_argument("job progress is outside the storage contract");
    }
    const std::int64_t progress =
        monotonic_progress(row->integer("progress_bytes"), *options.progress_bytes);
    const Json payload(JsonObject{{"format", "vellox-console-receipt"},
                                  {"version", 1},
                                  {"job_id", row->text("id")},
                                  {"operation", row->text("operation")},
                                  {"artifact_id", row->text("artifact_id")},
                                  {"completed_at", completed_at},
                                  {"result", result}});
    receipt_id = format::sha256_bytes(format::canonical_json(payload));
    conn.exec(
        "INSERT INTO receipt (id, job_id, operation, artifact_id, payload_json, sha256, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {receipt_id, row->text("id"), row->text("operation"), row->text("artifact_id"),
         compact_json(payload), receipt_id, completed_at});
    detail::SqlValue path = nullptr;
    if (options.private_result_path) path = *options.private_result_path;
    conn.exec(
        "UPDATE job SET status = 'completed', stage = 'completed', progress_bytes = ?, "
        "private_result_path = ?, finished_at = ? WHERE id = ?",
        {progress, path, completed_at, job_id});
    Json data = status_data("completed");
    data["progress_bytes"] = progress;
    data["receipt_id"] = receipt_id;
    write_event(conn, job_id, "completed", data);
  });
  if (existing) return std::move(*existing);
  std::optional<Json> view = receipt(receipt_id);
  if (!view) throw std::runtime_error("completion receipt could not be read back");
  return std::move(*view);
}

void JobRepository::fail(const std::string& job_id, const std::string& public_error,
                         const std::optional<Json>& context) const {
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    std::optional<Row> row =
        conn.first("SELECT status, checkpoint_json FROM job WHERE id = ?", {job_id});
    if (!row) throw std::invalid_argument("job does not exist");
    if (!state_policy().worker_update_allowed(row->text("status"), "failed")) return;
    if (context) {
      Json checkpoint = parse_stored(row->text("checkpoint_json"));
      if (!checkpoint.is_object()) throw std::invalid_argument("job checkpoint is malformed");
      checkpoint["failure"] = *context;
      conn.exec("UPDATE job SET checkpoint_json = ? WHERE id = ?",
                {compact_json(checkpoint), job_id});
    }
    conn.exec(
        "UPDATE job SET status = 'failed', stage = 'failed', public_error = ?, finished_at = ? "
        "WHERE id = ?",
        {public_error, utc_now_text(), job_id});
    Json data = status_data("failed");
    data["error"] = public_error;
    write_event(conn, job_id, "failed", data);
  });
}

// --- Restart recovery ---------------------------------------------------------------------------

std::int64_t JobRepository::recover_interrupted() const {
  std::int64_t count = 0;
  in_session(database_, Begin::Immediate, [&](Conn& conn) {
    const std::vector<Row> rows = conn.query(
        "SELECT id, operation, artifact_id, status, public_error, cancel_requested, "
        "checkpoint_json FROM job WHERE "
        "status NOT IN ('queued', "
        "'retrying', 'completed', 'cancelled')");
    for (const Row& row : rows) {
      const std::string id = row.text("id");
      const std::string operation = row.text("operation");
      const std::string status = row.text("status");
      if (status == "failed") {
        const std::optional<std::string_view> record = resumable_record(operation);
        if (!record || row.is_null("checkpoint_json")) continue;
        Json checkpoint;
        try {
          checkpoint = parse_stored(row.text("checkpoint_json"));
        } catch (const base::JsonParseError&) {
          continue;
        }
        if (!has_object_member(checkpoint, *record)) continue;
        if (*record != "rollback_progress") {
          // A publication the worker cannot finish would fail again at every start: a record it
          // cannot read, or one whose staged and published identities conflict.
          if (!detail::publication_record_valid(*record, *checkpoint.find(*record), operation,
                                                row.text("artifact_id")) ||
              row.text("public_error") == "archive_verification_failed") {
            continue;
          }
          // The user asked to stop the job before it failed: publishing it after a restart would
          // override that request, so it stays failed.
          if (row.integer("cancel_requested") != 0) continue;
        }
        if (operation == "local_models_rollback") {
          const Json* source_id = checkpoint.find(*record)->find("source_job_id");
          if (source_id == nullptr || !source_id->is_string()) continue;
          std::optional<Row> source =
              conn.first("SELECT checkpoint_json FROM job WHERE id = ?", {source_id->as_string()});
          if (!source) continue;
          Json source_checkpoint;
          try {
            source_checkpoint = parse_stored(source->text("checkpoint_json"));
          } catch (const base::JsonParseError&) {
            continue;
          }
          const Json* by = source_checkpoint.find("rolled_back_by");
          if (by != nullptr && !by->is_null() && !(by->is_string() && by->as_string() == id)) {
            continue;
          }
          if (conn.first("SELECT 1 FROM job WHERE operation = 'local_models_rollback' AND id != ? "
                         "AND artifact_id = ? AND status NOT IN ('completed', 'failed', "
                         "'cancelled') LIMIT 1",
                         {id, "rollback:" + source_id->as_string()})) {
            continue;
          }
        }
      } else if (!state_policy().interrupted(status)) {
        continue;
      }
      conn.exec("UPDATE job SET status = 'retrying', stage = 'retrying' WHERE id = ?", {id});
      write_event(conn, id, "status", status_data("retrying"));
      ++count;
    }
  });
  return count;
}

// --- Receipts -----------------------------------------------------------------------------------

std::optional<Json> JobRepository::receipt(const std::string& receipt_id) const {
  std::optional<Json> view;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    if (std::optional<Row> row = conn.first("SELECT * FROM receipt WHERE id = ?", {receipt_id})) {
      view = receipt_view(*row);
    }
  });
  return view;
}

std::optional<std::string> JobRepository::private_result_path(const std::string& job_id) const {
  std::optional<std::string> path;
  in_session(database_, Begin::Deferred, [&](Conn& conn) {
    if (std::optional<Row> row =
            conn.first("SELECT private_result_path FROM job WHERE id = ?", {job_id})) {
      path = row->optional_text("private_result_path");
    }
  });
  return path;
}

}  // namespace vellox::console::jobs
