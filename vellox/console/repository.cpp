#include "vellox/console/repository.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/fs.hpp"

namespace vellox::console::repository {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::sqlite::Connection;
using base::sqlite::Row;

Json value_json(const base::sqlite::Value& value) {
  if (value.is_null()) return Json();
  if (value.is_integer()) return Json(static_cast<long long>(value.integer()));
  if (value.is_real()) return Json(value.real());
  if (value.is_text()) return Json(value.text());
  const base::Bytes& blob = value.blob();
  return Json(std::string(blob.begin(), blob.end()));
}

void merge(JsonObject& into, const JsonObject& from) {
  for (const auto& member : from) into.insert_or_assign(member.key, member.value);
}

std::int64_t integer_member(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || !value->is_integer() || !value->to_int64()) return 0;
  return *value->to_int64();
}

// Two decimals from the exact binary value, ties to even: what printf's correct rounding gives.
double round_two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

std::filesystem::path resolve_folder(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(
      std::filesystem::absolute(base::expand_user(path).value_or(path)));
}

std::optional<Json> location_of(const std::optional<Row>& workspace) {
  if (!workspace) return std::nullopt;
  const Row& w = *workspace;
  return Json(JsonObject{{"source", value_json(w["source_provider"])},
                         {"source_region", value_json(w["source_region"])},
                         {"processing", value_json(w["processing_location"])},
                         {"storage", value_json(w["storage_provider"])},
                         {"storage_region", value_json(w["storage_region"])}});
}

}  // namespace

JsonObject row_dict(const Row& row) {
  JsonObject object;
  object.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    object.insert_or_assign(row.columns()[i], value_json(row[i]));
  }
  return object;
}

JsonObject savings(std::int64_t logical_bytes, std::int64_t physical_bytes) {
  const std::int64_t saved = logical_bytes > physical_bytes ? logical_bytes - physical_bytes : 0;
  const double percent = logical_bytes == 0
                             ? 0.0
                             : round_two_decimals(static_cast<double>(saved) * 100.0 /
                                                  static_cast<double>(logical_bytes));
  return JsonObject{{"savings_bytes", Json(static_cast<long long>(saved))},
                    {"savings_percent", Json(percent)}};
}

ConsoleRepository::ConsoleRepository(database::Database database,
                                     const std::optional<std::filesystem::path>& state_root)
    : database_(std::move(database)),
      state_root_(resolve_folder(state_root ? *state_root : database_.path().parent_path())) {}

JsonObject ConsoleRepository::artifact_object(const Row& row) { return row_dict(row); }

JsonObject ConsoleRepository::family_summary(const Row& row) {
  JsonObject summary = row_dict(row);
  merge(summary, savings(integer_member(summary, "logical_bytes"),
                         integer_member(summary, "physical_bytes")));
  return summary;
}

Json ConsoleRepository::overview() const {
  return database_.session([](Connection& c) {
    const std::optional<Row> workspace = c.query_one("SELECT * FROM workspace LIMIT 1");
    const std::optional<Row> totals_row = c.query_one(
        "SELECT COALESCE((SELECT SUM(logical_bytes) FROM artifact), 0) AS logical_bytes, "
        "COALESCE((SELECT SUM(stored_bytes) FROM catalog_object), 0) AS physical_bytes, "
        "(SELECT COUNT(*) FROM family) AS families, "
        "(SELECT COUNT(*) FROM artifact) AS artifacts, "
        "(SELECT COUNT(*) FROM artifact WHERE kind = 'checkpoint') AS checkpoints, "
        "(SELECT COUNT(*) FROM artifact WHERE kind = 'adapter') AS adapters, "
        "(SELECT COUNT(*) FROM tensor_entry) AS tensors");
    if (!totals_row) throw std::logic_error("console totals query returned no row");
    JsonObject totals = row_dict(*totals_row);
    merge(totals, savings(integer_member(totals, "logical_bytes"),
                          integer_member(totals, "physical_bytes")));
    Json workspace_json;
    Json status("catalog_unavailable");
    if (workspace) {
      JsonObject w = row_dict(*workspace);
      w.erase("catalog_path");
      status = value_json((*workspace)["catalog_status"]);
      workspace_json = Json(std::move(w));
    }
    return Json(JsonObject{
        {"workspace", std::move(workspace_json)},
        {"totals", Json(std::move(totals))},
        {"integrity", Json(JsonObject{{"status", std::move(status)},
                                      {"scope", Json("catalog metadata and content identities")},
                                      {"payload_verification", Json("not_run")}})},
        {"jobs", Json(JsonObject{{"active", Json(0)}, {"recent", Json(JsonArray{})}})},
    });
  });
}

JsonArray ConsoleRepository::families(const std::optional<std::string>& search,
                                      const std::optional<std::string>& kind) const {
  std::vector<std::string> clauses;
  base::sqlite::Params params;
  if (search && !search->empty()) {
    clauses.emplace_back("(family.name LIKE ? OR family.id LIKE ?)");
    params.emplace_back("%" + *search + "%");
    params.emplace_back("%" + *search + "%");
  }
  if (kind && !kind->empty()) {
    clauses.emplace_back(
        "EXISTS (SELECT 1 FROM artifact WHERE artifact.family_id = family.id AND artifact.kind = "
        "?)");
    params.emplace_back(*kind);
  }
  std::string where;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    where += (i == 0 ? "WHERE " : " AND ") + clauses[i];
  }
  const std::string sql =
      "SELECT family.* FROM family " + where + " ORDER BY family.name COLLATE NOCASE, family.id";
  const std::vector<Row> rows =
      database_.session([&](Connection& c) { return c.query(sql, params); });
  JsonArray out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.emplace_back(family_summary(row));
  return out;
}

std::optional<Json> ConsoleRepository::family(const std::string& family_id) const {
  struct Read {
    std::optional<Row> family;
    std::vector<Row> artifacts;
    std::vector<Row> edges;
    std::optional<Row> workspace;
  };
  Read read = database_.session([&](Connection& c) {
    Read r;
    r.family = c.query_one("SELECT * FROM family WHERE id = ?", {family_id});
    if (!r.family) return r;
    r.artifacts = c.query(
        "SELECT * FROM artifact WHERE family_id = ? "
        "ORDER BY (base_artifact_id IS NOT NULL), name COLLATE NOCASE, id",
        {family_id});
    r.edges = c.query(
        "SELECT source_artifact_id AS source, target_artifact_id AS target, relation "
        "FROM family_edge WHERE family_id = ? ORDER BY source, target",
        {family_id});
    r.workspace = c.query_one("SELECT * FROM workspace LIMIT 1");
    return r;
  });
  if (!read.family) return std::nullopt;
  JsonObject detail = family_summary(*read.family);
  JsonArray artifacts;
  artifacts.reserve(read.artifacts.size());
  for (const Row& row : read.artifacts) artifacts.emplace_back(artifact_object(row));
  JsonArray edges;
  edges.reserve(read.edges.size());
  for (const Row& row : read.edges) edges.emplace_back(row_dict(row));
  detail.insert_or_assign("artifacts", Json(std::move(artifacts)));
  detail.insert_or_assign("edges", Json(std::move(edges)));
  detail.insert_or_assign("location", location_of(read.workspace).value_or(Json()));
  return Json(std::move(detail));
}

std::optional<Json> ConsoleRepository::graph(const std::string& family_id) const {
  std::optional<Json> detail = family(family_id);
  if (!detail) return std::nullopt;
  return Json(JsonObject{{"family_id", Json(family_id)},
                         {"nodes", *detail->find("artifacts")},
                         {"edges", *detail->find("edges")}});
}

std::optional<Json> ConsoleRepository::artifact(const std::string& artifact_id) const {
  const std::optional<Row> row = database_.session([&](Connection& c) {
    return c.query_one("SELECT * FROM artifact WHERE id = ?", {artifact_id});
  });
  if (!row) return std::nullopt;
  return Json(artifact_object(*row));
}

std::optional<JsonArray> ConsoleRepository::files(const std::string& artifact_id) const {
  if (!artifact(artifact_id)) return std::nullopt;
  const std::vector<Row> rows = database_.session([&](Connection& c) {
    return c.query(
        "SELECT path, entry_type AS type, size, sha256, mode, tensor_count "
        "FROM file_entry WHERE artifact_id = ? ORDER BY path",
        {artifact_id});
  });
  JsonArray out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.emplace_back(row_dict(row));
  return out;
}

std::optional<JsonArray> ConsoleRepository::tensors(const std::string& artifact_id) const {
  if (!artifact(artifact_id)) return std::nullopt;
  const std::vector<Row> rows = database_.session([&](Connection& c) {
    return c.query(
        "SELECT file_path AS file, name, dtype, shape_json, bytes, sha256 "
        "FROM tensor_entry WHERE artifact_id = ? ORDER BY file_path, name",
        {artifact_id});
  });
  JsonArray out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    JsonObject tensor = row_dict(row);
    const Json shape_text = *tensor.find("shape_json");
    tensor.erase("shape_json");
    tensor.insert_or_assign("shape",
                            base::parse_json(shape_text.is_string() ? shape_text.as_string() : ""));
    out.emplace_back(std::move(tensor));
  }
  return out;
}

}  // namespace vellox::console::repository
