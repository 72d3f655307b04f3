/*
 * Answers console queries by reading the SQLite catalog, one on-disk snapshot and local model
 * folders, and returning the results as JSON. Most queries follow one path: a session copies out
 * rows, row_dict turns columns into members, and savings adds derived figures where byte counts
 * exist. An unknown family or artifact id gives nullopt, which callers can tell from an empty
 * list. The league metrics join three sources: catalog rows, a hashed walk of the given folders,
 * and the protected inventory, which is accepted whole or not at all. Content is keyed by SHA-256
 * there, so a file found in several places counts once in the unique bytes.
 */
#include "vellox/console/repository.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::console::repository {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::sqlite::Connection;
using base::sqlite::Row;

// SQL NULL becomes JSON null. The last case is a blob, whose bytes are copied unchanged into a
// JSON string.
Json value_json(const base::sqlite::Value& value) {
  if (value.is_null()) return Json();
  if (value.is_integer()) return Json(static_cast<long long>(value.integer()));
  if (value.is_real()) return Json(value.real());
  if (value.is_text()) return Json(value.text());
  const base::Bytes& blob = value.blob();
  return Json(std::string(blob.begin(), blob.end()));
}

// On a shared key the value in from replaces the one in into; other members of into stay.
void merge(JsonObject& into, const JsonObject& from) {
  for (const auto& member : from) into.insert_or_assign(member.key, member.value);
}

// A missing, non-integer or over-wide member reads as 0, so callers cannot tell these from a
// stored zero.
std::int64_t integer_member(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || !value->is_integer() || !value->to_int64()) return 0;
  return *value->to_int64();
}

// Two decimals from the exact binary value, ties to even: what printf's correct rounding gives.
double round_two_decimals(double value) {
  char text[64];
  // Formatting and parsing back avoids the extra error of multiplying by 100 and rounding. For
  // instance 33.3333 gives 33.33, and 0.125, an exact tie, gives 0.12.
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

// When the user part cannot be expanded, the path is resolved as written.
std::filesystem::path resolve_folder(const std::filesystem::path& path) {
  return base::real_path(base::expand_user(path).value_or(path));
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

// Column names become the JSON keys, so an AS alias in a query is part of the output format. If
// two columns share a name, the later value wins.
JsonObject row_dict(const Row& row) {
  JsonObject object;
  object.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    object.insert_or_assign(row.columns()[i], value_json(row[i]));
  }
  return object;
}

// Storage larger than the logical size counts as no saving, not as a negative one. An empty
// catalog gives 0 percent without dividing by zero. With 300 logical and 200 physical bytes the
// result is 100 saved and 33.33 percent.
JsonObject savings(std::int64_t logical_bytes, std::int64_t physical_bytes) {
  const std::int64_t saved = logical_bytes > physical_bytes ? logical_bytes - physical_bytes : 0;
  const double percent = logical_bytes == 0
                             ? 0.0
                             : round_two_decimals(static_cast<double>(saved) * 100.0 /
                                                  static_cast<double>(logical_bytes));
  return JsonObject{{"savings_bytes", Json(static_cast<long long>(saved))},
                    {"savings_percent", Json(percent)}};
}

// The fallback folder is read from the database_ member because the parameter has already been
// moved from. This needs database_ to be declared before state_root_, since members are
// initialized in declaration order.
ConsoleRepository::ConsoleRepository(database::Database database,
                                     const std::optional<std::filesystem::path>& state_root)
    : database_(std::move(database)),
      state_root_(resolve_folder(state_root ? *state_root : database_.path().parent_path())) {}

JsonObject ConsoleRepository::artifact_object(const Row& row) { return row_dict(row); }

// Keeps every column of the row and adds the two savings members, computed from its logical_bytes
// and physical_bytes columns. If either is absent it counts as 0.
JsonObject ConsoleRepository::family_summary(const Row& row) {
  JsonObject summary = row_dict(row);
  merge(summary, savings(integer_member(summary, "logical_bytes"),
                         integer_member(summary, "physical_bytes")));
  return summary;
}

Json ConsoleRepository::overview() const {
  return database_.session([](Connection& c) {
    const std::optional<Row> workspace = c.query_one("SELECT * FROM workspace LIMIT 1");
    // SUM over an empty table is NULL, hence the COALESCE to 0. Logical bytes are summed per
    // artifact and physical bytes per catalog object, so the difference between them is what
    // savings reports.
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
    // These defaults stand when the workspace table is empty: workspace is null and the status is
    // "catalog_unavailable". The totals are still reported.
    Json workspace_json;
    Json status("catalog_unavailable");
    if (workspace) {
      JsonObject w = row_dict(*workspace);
      // The catalog's path is left out of the reply. The status below is read from the row itself,
      // not from this trimmed copy.
      w.erase("catalog_path");
      status = value_json((*workspace)["catalog_status"]);
      workspace_json = Json(std::move(w));
    }
    // The scope, payload_verification and jobs values are constants. This query reads catalog rows
    // only and checks no payload, which is what "not_run" tells the caller.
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

// Builds the WHERE clause from the filters that are present; an absent or empty filter adds
// nothing. Placeholders bind by position, so every clause must push its parameters in the order of
// its question marks. Search "llama" with kind "adapter" gives two clauses joined by AND and the
// parameters %llama%, %llama%, adapter.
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
    // EXISTS keeps one row per family, where a join would repeat a family for every matching
    // artifact.
    clauses.emplace_back(
        "EXISTS (SELECT 1 FROM artifact WHERE artifact.family_id = family.id AND artifact.kind = "
        "?)");
    params.emplace_back(*kind);
  }
  std::string where;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    where += (i == 0 ? "WHERE " : " AND ") + clauses[i];
  }
  // Only fixed clause text is joined into the statement; the filter values travel as parameters.
  // The id settles the order of families whose names are equal without regard to case.
  const std::string sql =
      "SELECT family.* FROM family " + where + " ORDER BY family.name COLLATE NOCASE, family.id";
  const std::vector<Row> rows =
      database_.session([&](Connection& c) { return c.query(sql, params); });
  JsonArray out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.emplace_back(family_summary(row));
  return out;
}

// All reads share one session and are copied into Read, so the JSON is built after the session has
// ended.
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
    // An unknown family skips the remaining queries; the empty member then becomes nullopt below.
    if (!r.family) return r;
    // The IS NOT NULL test yields 0 or 1, so artifacts without a base sort ahead of those derived
    // from one.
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
  // The location comes from the single workspace row, not from the family, and is null when there
  // is no such row.
  detail.insert_or_assign("location", location_of(read.workspace).value_or(Json()));
  return Json(std::move(detail));
}

// Takes nodes and edges from family(), so they keep its order. Both find results are dereferenced
// unchecked because family() sets these members on every object it returns; renaming them there
// breaks this method.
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
  // The lookup separates an unknown artifact, which gives nullopt, from a known one without file
  // rows, which gives an empty array.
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

// Follows the same pattern as files(), then replaces the stored shape text of each tensor with
// parsed JSON: a shape_json of "[2,3]" becomes a shape member holding the array [2,3].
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
    // This must be a copy: the erase on the next line removes the member that find points to. The
    // query always selects the column, so find cannot return null.
    const Json shape_text = *tensor.find("shape_json");
    tensor.erase("shape_json");
    tensor.insert_or_assign("shape",
                            base::parse_json(shape_text.is_string() ? shape_text.as_string() : ""));
    out.emplace_back(std::move(tensor));
  }
  return out;
}

namespace {

// Writes one code point as one to four bytes, the lead byte carrying the length and each later
// byte six bits. U+20AC becomes E2 82 AC. The caller must already have ruled out surrogates and
// values above 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// JSON text in UTF-8, UTF-16 or UTF-32, told apart by a byte-order mark or by the zero bytes of
// its first four bytes; nullopt for a malformed sequence.
std::optional<std::string> json_text(const base::Bytes& bytes) {
  const std::size_t n = bytes.size();
  // Positions past the end read as 0xFF, so a missing byte cannot be taken for one of the zero
  // bytes the detection looks for.
  auto at = [&](std::size_t i) { return i < n ? bytes[i] : std::uint8_t{0xFF}; };
  int width = 1;
  bool big_endian = false;
  std::size_t skip = 0;
  // The four-byte marks must be tested first, because the little-endian UTF-32 mark FF FE 00 00
  // begins with the UTF-16 mark FF FE.
  if (n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
    width = 4, big_endian = true, skip = 4;
  } else if (n >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
    width = 4, skip = 4;
  } else if (n >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    width = 2, big_endian = true, skip = 2;
  } else if (n >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    width = 2, skip = 2;
  } else if (n >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    skip = 3;
  } else if (n >= 4 && at(0) == 0) {
    // Without a mark the zero bytes decide, as JSON text starts with an ASCII character. 00 7B 00
    // 22 is big-endian UTF-16, while 00 00 00 7B is big-endian UTF-32.
    width = at(1) != 0 ? 2 : 4, big_endian = true;
  } else if (n >= 4 && at(1) == 0) {
    // The little-endian mirror: 7B 00 22 00 has a nonzero third byte and is UTF-16, while 7B 00 00
    // 00 is UTF-32. Input shorter than four bytes without a mark stays at width 1.
    width = at(2) != 0 || at(3) != 0 ? 2 : 4;
  }
  // One-byte text is passed on without its mark and is not checked for valid UTF-8 here.
  if (width == 1)
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
  // A trailing partial unit is refused. This also keeps unit() within the buffer, as it reads
  // width bytes without a bounds check.
  if ((n - skip) % static_cast<std::size_t>(width) != 0) return std::nullopt;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    std::uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
      // Bytes are taken from most to least significant, so little-endian input is read from the
      // unit's last byte backwards.
      const std::uint32_t b = bytes[i + static_cast<std::size_t>(big_endian ? k : width - 1 - k)];
      v = (v << 8) | b;
    }
    return v;
  };
  std::string out;
  for (std::size_t i = skip; i < n; i += static_cast<std::size_t>(width)) {
    std::uint32_t c = unit(i);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= n) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of 2 below skips the low half, which would otherwise be refused as a lone
      // surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      // Reached by a low surrogate without its high half, by any surrogate in UTF-32, and by
      // values past the Unicode range.
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

// A JSON integer of 0 or more that fits 64 bits; booleans, floats and text never qualify.
std::optional<std::int64_t> non_negative_integer(const Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  const auto v = value->to_int64();
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// Returns false on overflow. The sum then holds a wrapped value, so the caller must give up and
// not use it.
bool add(std::int64_t& sum, std::int64_t value) {
  return !__builtin_add_overflow(sum, value, &sum);
}

}  // namespace

// Reads the discovery snapshot in the state folder and checks its shape, ranges and sums. Nearly
// every failure, including a missing file, gives nullopt, and one bad family discards the whole
// inventory, so callers never see partial figures.
std::optional<ProtectedLeagueInventory> ConsoleRepository::protected_league_inventory() const {
  const std::filesystem::path path = state_root_ / DISCOVERY_SNAPSHOT_NAME;
  Json document;
  try {
    const auto status = base::lstat_path(path);
    if (!status || status->is_symlink()) return std::nullopt;
    // Links are refused again at opening, since the path could change after the check above. Type
    // and size are then taken from the opened file rather than from the path.
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    if (!file.status.is_regular() || file.status.size > MAX_DISCOVERY_SNAPSHOT_BYTES) {
      return std::nullopt;
    }
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), MAX_DISCOVERY_SNAPSHOT_BYTES);
    if (!bytes) return std::nullopt;  // it grew past the bound after the status
    const std::optional<std::string> text = json_text(*bytes);
    if (!text) return std::nullopt;
    // A repeated key takes its last value. The limit applies to the decoded text, which can be
    // larger than the file: a two-byte UTF-16 unit may need three bytes in UTF-8, so the file's
    // own bound would be too tight.
    document =
        base::parse_json(*text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                                 .allow_nonfinite = true,
                                 .max_bytes = MAX_DISCOVERY_SNAPSHOT_BYTES * 4});
  } catch (const base::JsonParseError& e) {
    // Excessive nesting is passed to the caller as an exception; other parse errors count as no
    // inventory.
    if (e.reason() == base::JsonParseError::Reason::TooDeep) throw;
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }

  if (!document.is_object()) return std::nullopt;
  const Json* format = document.find("format");
  const Json* version = document.find("version");
  const Json* discovery = document.find("discovery");
  // The version may be written as 1, 1.0 or true; all three are accepted as version one.
  const bool version_one =
      version != nullptr && ((version->is_bool() && version->as_bool()) ||
                             (version->is_number() && version->number_as_double() == 1.0));
  if (format == nullptr || !format->is_string() ||
      format->as_string() != "vellox-local-model-snapshot" || !version_one ||
      discovery == nullptr || !discovery->is_object()) {
    return std::nullopt;
  }
  const Json* totals = discovery->find("totals");
  const Json* families = discovery->find("protected_families");
  if (totals == nullptr || !totals->is_object() || families == nullptr || !families->is_array()) {
    return std::nullopt;
  }
  const auto logical = non_negative_integer(totals->find("protected_logical_bytes"));
  const auto physical = non_negative_integer(totals->find("protected_physical_bytes"));
  const auto saved = non_negative_integer(totals->find("space_saved_bytes"));
  // Missing, negative or non-integer totals are refused, as is a saving larger than the logical
  // size.
  if (!logical || !physical || !saved || *saved > *logical) return std::nullopt;

  ProtectedLeagueInventory inventory{.logical_bytes = *logical,
                                     .physical_bytes = *physical,
                                     .saved_bytes = *saved,
                                     .family_count = 0,
                                     .artifact_count = 0,
                                     .families = {}};
  // Running sums over the families, compared with the declared totals after the loop.
  std::int64_t sum_logical = 0, sum_physical = 0, sum_saved = 0;
  for (const Json& family : families->as_array()) {
    if (!family.is_object()) return std::nullopt;
    const auto original = non_negative_integer(family.find("original_bytes"));
    const auto archive = non_negative_integer(family.find("archive_bytes"));
    const auto net = non_negative_integer(family.find("net_space_saved_bytes"));
    const auto members = non_negative_integer(family.find("members"));
    const Json* bucket = family.find("format");
    // A family needs at least one member, and neither its archive size nor its net saving may
    // exceed its original size. The net saving need not equal original minus archive.
    if (!original || !archive || !net || !members || *members == 0 || bucket == nullptr ||
        !bucket->is_string() || *archive > *original || *net > *original) {
      return std::nullopt;
    }
    static constexpr std::string_view BUCKETS[] = {"gguf", "safetensors", "mlx", "adapters",
                                                   "other"};
    const std::string& name = bucket->as_string();
    const bool known = std::find(std::begin(BUCKETS), std::end(BUCKETS), name) != std::end(BUCKETS);
    // An unknown format name is filed under "other" instead of refusing the snapshot.
    // league_metrics relies on this, as it reports only these five buckets.
    inventory.families.push_back({.format = known ? name : "other",
                                  .logical_bytes = *original,
                                  .physical_bytes = *archive,
                                  .saved_bytes = *net,
                                  .members = *members});
    // Sums that do not fit 64 bits cannot match the totals: the snapshot is refused.
    if (!add(sum_logical, *original) || !add(sum_physical, *archive) || !add(sum_saved, *net) ||
        !add(inventory.artifact_count, *members)) {
      return std::nullopt;
    }
  }
  // The sums must match exactly: families of 60 and 40 bytes fit a declared 100 but not 99. An
  // empty family list passes only when all three totals are 0.
  if (sum_logical != *logical || sum_physical != *physical || sum_saved != *saved) {
    return std::nullopt;
  }
  inventory.family_count = static_cast<std::int64_t>(inventory.families.size());
  return inventory;
}

namespace {

constexpr std::uint64_t MAX_CLASSIFIED_FILES = 1000000;
constexpr std::size_t HASH_PIECE = 8388608;

// Text the folding function rejects with invalid_argument is lowered as ASCII instead, so a family
// key can still be formed.
std::string fold_text(std::string_view text) {
  try {
    return base::fold_for_comparison(text);
  } catch (const std::invalid_argument&) {
    return base::ascii_lower(text);
  }
}

// Upper-case digits fail, so callers must lower a digest first.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Compares whole components, so /models2/a is not inside /models although the text starts alike.
// The root itself counts as inside. Nothing is normalized or resolved here; both paths must
// already be in the same form.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// SHA-256 of a resolved regular file, read in 8 MiB pieces; nullopt when it cannot be read.
std::optional<std::string> file_digest(const std::filesystem::path& resolved) {
  try {
    return base::sha256_file(resolved, base::Links::Refuse, HASH_PIECE);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// NULL and other non-text values read as an empty string.
std::string text_or_empty(const base::sqlite::Value& v) { return v.is_text() ? v.text() : ""; }

}  // namespace

// Collects catalog files first, then walks each root, then adds the protected inventory, and
// derives the totals from all three. The order matters: the first entry for a digest fixes its
// size and bucket.
Json ConsoleRepository::league_metrics(const std::vector<league::ModelRoot>& roots) const {
  struct CatalogRead {
    std::optional<Row> totals;
    std::vector<Row> files;
  };
  // The rows are copied out and the session ends before the walk, so it is not held open while
  // large files are hashed.
  const CatalogRead read = database_.read_session([](Connection& c) {
    CatalogRead r;
    r.totals = c.query_one(
        "SELECT COALESCE((SELECT SUM(logical_bytes) FROM artifact), 0) AS logical_bytes, "
        "COALESCE((SELECT SUM(stored_bytes) FROM catalog_object), 0) AS managed_bytes, "
        "(SELECT COUNT(*) FROM family) AS family_count, "
        "(SELECT COUNT(*) FROM artifact) AS artifact_count");
    r.files = c.query(
        "SELECT f.sha256, f.size, f.path, a.kind, a.profile FROM file_entry f "
        "JOIN artifact a ON a.id = f.artifact_id "
        "WHERE f.entry_type = 'file' AND f.sha256 IS NOT NULL ORDER BY f.sha256, f.path");
    return r;
  });
  if (!read.totals) throw std::logic_error("League totals query returned no row");
  const std::optional<ProtectedLeagueInventory> protected_inventory = protected_league_inventory();

  // Maps a digest to its size and format bucket. Being an ordered map, it also gives the inventory
  // hash below a fixed order.
  std::map<std::string, std::pair<std::int64_t, std::string>> unique_files;
  std::set<std::string> family_keys;
  std::set<std::string> external_digests;
  for (const Row& row : read.files) {
    const std::string digest = base::ascii_lower(text_or_empty(row["sha256"]));
    std::string path = text_or_empty(row["path"]);
    if (path.empty()) path = "model";
    const std::string bucket =
        league::model_format(path, text_or_empty(row["kind"]), text_or_empty(row["profile"]), "")
            .value_or("other");
    // A row without a usable digest adds nothing to the unique files, though its artifact still
    // counts in the catalog totals.
    if (!is_lower_hex_digest(digest)) continue;
    const std::int64_t size =
        row["size"].is_integer() ? std::max<std::int64_t>(row["size"].integer(), 0) : 0;
    // Rows arrive sorted by digest and path, so among equal stored digests the first path decides
    // the bucket.
    unique_files.try_emplace(digest, size, bucket);
  }

  // Shared by all roots, so the limit holds for the whole call and not for each folder.
  std::uint64_t visited_files = 0;
  JsonArray sources;
  for (const league::ModelRoot& root : roots) {
    std::int64_t source_files = 0;
    std::int64_t source_bytes = 0;
    std::vector<std::filesystem::path> pending = {root.path};
    while (!pending.empty()) {
      const std::filesystem::path dir = std::move(pending.back());
      pending.pop_back();
      std::vector<std::string> names;
      try {
        names = base::list_directory(dir);
      } catch (const std::system_error&) {
        continue;  // unlistable, missing or not a folder
      }
      std::vector<std::filesystem::path> subdirectories;
      for (const std::string& name : names) {
        const std::filesystem::path candidate = dir / name;
        const auto status = base::lstat_path(candidate);
        // The status describes the entry itself, so a link to a folder is not entered and cannot
        // lead the walk into a loop.
        if (status && status->is_directory()) {
          subdirectories.push_back(candidate);
          continue;
        }
        const std::filesystem::path relative = candidate.lexically_relative(root.path);
        std::vector<std::string> parts;
        for (const auto& part : relative) parts.push_back(part.string());
        // Each manifest names one family, counted before the format test so that it needs no model
        // format. For manifests/a/b/latest the key is "ollama:manifests/a/b:latest".
        if (root.provider == "ollama" && !parts.empty() && parts[0] == "manifests") {
          family_keys.insert("ollama:" + fold_text(relative.parent_path().generic_string()) + ":" +
                             fold_text(candidate.filename().string()));
        }
        const std::optional<std::string> bucket =
            league::model_format(candidate, "", "", root.provider);
        if (!bucket) continue;
        // Every classified file counts, even one that a later check skips. Passing the limit ends
        // the whole call with an exception instead of returning partial figures.
        if (++visited_files > MAX_CLASSIFIED_FILES) {
          throw errors::VelloxError("model discovery exceeds the supported file limit");
        }
        std::error_code error;
        const std::filesystem::path resolved = base::real_path_strict(candidate, error);
        // A link may point elsewhere within the root, but a target outside it is skipped.
        // root.path is compared as given, so it must already be resolved for its files to match.
        if (error || !inside(resolved, root.path)) continue;
        const auto target = std::filesystem::status(resolved, error);
        if (error || !std::filesystem::is_regular_file(target)) continue;
        const std::uintmax_t size = std::filesystem::file_size(resolved, error);
        if (error || size == 0) continue;
        // Hashing reads the file's content, so it comes after the cheaper checks. A file that
        // cannot be read is skipped without failing the scan.
        const std::optional<std::string> digest = file_digest(resolved);
        if (!digest) continue;
        const auto bytes = static_cast<std::int64_t>(size);
        // A digest already known from the catalog or an earlier file keeps its first entry. The
        // source counters below still grow, so copies count per source but only once in the unique
        // bytes.
        unique_files.try_emplace(*digest, bytes, *bucket);
        external_digests.insert(*digest);
        ++source_files;
        source_bytes += bytes;
        // The family is the first path component below the root, or the first two for lmstudio.
        // There, pub/model/x.gguf belongs to "pub/model", so all files in that folder share one
        // key.
        std::string family = parts.empty() ? candidate.filename().string() : parts[0];
        if (root.provider == "lmstudio" && parts.size() > 1) family = parts[0] + "/" + parts[1];
        family_keys.insert(root.provider + ":" + fold_text(family));
      }
      // Folders are walked in listing order, each after its parent's own entries.
      for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it)
        pending.push_back(*it);
    }
    // A root that yielded no readable model file is left out of the sources.
    if (source_files != 0) {
      sources.emplace_back(JsonObject{{"provider", Json(root.provider)},
                                      {"label", Json(root.label)},
                                      {"model_files", Json(static_cast<long long>(source_files))},
                                      {"model_bytes", Json(static_cast<long long>(source_bytes))}});
    }
  }

  std::map<std::string, std::int64_t> buckets = {
      {"gguf", 0}, {"safetensors", 0}, {"mlx", 0}, {"adapters", 0}, {"other", 0}};
  JsonArray inventory;
  std::int64_t scanned_unique = 0;
  // Digest order makes this part of the inventory independent of the order in which files were
  // found.
  for (const auto& [digest, entry] : unique_files) {
    inventory.emplace_back(
        JsonObject{{"sha256", Json(digest)}, {"bytes", Json(static_cast<long long>(entry.first))}});
    buckets[entry.second] += entry.first;
    scanned_unique += entry.first;
  }
  std::int64_t protected_logical = 0, protected_saved = 0, protected_families = 0,
               protected_artifacts = 0;
  if (protected_inventory) {
    // Protected families carry no digest, so they are listed by their position in the snapshot and
    // are not matched against the scanned files.
    for (std::size_t i = 0; i < protected_inventory->families.size(); ++i) {
      const ProtectedLeagueFamily& f = protected_inventory->families[i];
      buckets[f.format] += f.logical_bytes;
      inventory.emplace_back(
          JsonObject{{"protected", Json(static_cast<long long>(i))},
                     {"format", Json(f.format)},
                     {"logical_bytes", Json(static_cast<long long>(f.logical_bytes))},
                     {"physical_bytes", Json(static_cast<long long>(f.physical_bytes))},
                     {"members", Json(static_cast<long long>(f.members))}});
    }
    // The protected inventory goes ahead of the scanned roots in the list.
    sources.insert(
        sources.begin(),
        Json(JsonObject{
            {"provider", Json("vellox")},
            {"label", Json("Vellox")},
            {"model_files", Json(static_cast<long long>(protected_inventory->artifact_count))},
            {"model_bytes", Json(static_cast<long long>(protected_inventory->logical_bytes))}}));
    protected_logical = protected_inventory->logical_bytes;
    protected_saved = protected_inventory->saved_bytes;
    protected_families = protected_inventory->family_count;
    protected_artifacts = protected_inventory->artifact_count;
  }

  const Row& totals = *read.totals;
  const std::int64_t legacy_logical = std::max<std::int64_t>(totals["logical_bytes"].integer(), 0);
  // Stored bytes are capped at the logical size, so the legacy saving cannot be negative.
  const std::int64_t legacy_payload =
      std::min(std::max<std::int64_t>(totals["managed_bytes"].integer(), 0), legacy_logical);
  const std::int64_t unique_bytes = scanned_unique + protected_logical;
  const std::int64_t reclaimable = legacy_logical + protected_logical;
  const std::int64_t legacy_saved = std::max<std::int64_t>(legacy_logical - legacy_payload, 0);
  // With 100 legacy bytes stored in 40, 50 protected bytes saving 20, and 200 scanned unique
  // bytes: unique is 250, reclaimable 150, reclaimed 60 + 20 = 80, logical max(150, 250) = 250 and
  // managed 250 - 80 = 170. The cap keeps the saving within what could be reclaimed.
  const std::int64_t reclaimed = std::min(legacy_saved + protected_saved, reclaimable);
  const std::int64_t logical = std::max(reclaimable, unique_bytes);
  const std::int64_t managed = std::max<std::int64_t>(logical - reclaimed, 0);
  const auto keys = static_cast<std::int64_t>(family_keys.size());
  // Reports at least one family once there are any unique bytes, even if no source named one.
  const std::int64_t family_count = std::max<std::int64_t>(
      totals["family_count"].integer() + keys + protected_families, unique_bytes != 0 ? 1 : 0);
  // Never lower than the family keys or the family count, so the reply cannot show more families
  // than artifacts.
  const std::int64_t artifact_count =
      std::max({totals["artifact_count"].integer() +
                    static_cast<std::int64_t>(external_digests.size()) + protected_artifacts,
                keys, family_count});

  // Hashes the canonical JSON of the list, so the same entries in the same order give the same
  // root. Reordering the snapshot's families changes it, as their positions are part of the
  // entries.
  const std::string root_text = format::canonical_json(Json(inventory));
  const std::string inventory_root = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(root_text.data()), root_text.size()));
  JsonObject format_bytes;
  // The fixed list puts all five formats in the reply, with 0 for those that hold nothing.
  for (const char* name : {"gguf", "safetensors", "mlx", "adapters", "other"}) {
    format_bytes.insert_or_assign(name, Json(static_cast<long long>(buckets[name])));
  }
  auto integer = [](std::int64_t v) { return Json(static_cast<long long>(v)); };
  return Json(JsonObject{{"unique_model_bytes", integer(unique_bytes)},
                         {"logical_model_bytes", integer(logical)},
                         {"managed_model_bytes", integer(managed)},
                         {"reclaimed_bytes", integer(reclaimed)},
                         {"reclaimable_logical_bytes", integer(reclaimable)},
                         {"family_count", integer(family_count)},
                         {"artifact_count", integer(artifact_count)},
                         {"format_bytes", Json(std::move(format_bytes))},
                         {"inventory_root", Json(inventory_root)},
                         {"sources", Json(std::move(sources))}});
}

}  // namespace vellox::console::repository
