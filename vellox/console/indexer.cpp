/*
 * Rebuilds the console's mirror of a catalog in two phases. First it loads the artifact records,
 * follows each one's base links to a root, which becomes the family id, and measures the objects
 * each record needs. Then one database session empties the mirror tables and refills them from
 * those in-memory maps. The groups hold pointers into the loaded records, so the records must stay
 * unchanged until the session ends. An unavailable catalog follows the same path with no records,
 * leaving only a workspace row that carries the status.
 */
#include "vellox/console/indexer.hpp"

#include <time.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::console::indexer {
namespace {

using base::Json;
using base::JsonObject;
using base::sqlite::Connection;
using base::sqlite::Params;
using base::sqlite::Value;
using errors::VelloxError;

// For required fields. A non-object and an absent key both throw std::out_of_range, which is not a
// VelloxError, so a caller sees it as a distinct kind of failure. The reference points into the
// given object and lives no longer than it does.
const Json& member(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  if (value == nullptr)
    throw std::out_of_range("catalog mirror field is missing: " + std::string(key));
  return *value;
}

// Gives null both for an absent key and for a value that is not an object. A key present with a
// JSON null still returns a pointer, so callers must test is_null() where that matters.
const Json* optional_member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// Both tests must pass: the value has to be an integer in the JSON and also convert to 64 bits.
// Anything else throws instead of being rounded or cut short.
std::int64_t integer(const Json& value) {
  const auto v = value.to_int64();
  if (!value.is_integer() || !v)
    throw std::invalid_argument("catalog mirror value is not an integer");
  return *v;
}

// An absent field and an explicit JSON null both become SQL NULL.
Value text_or_null(const Json* value) {
  if (value == nullptr || value->is_null()) return Value();
  return Value(value->as_string());
}

// Missing relationships, a missing base_artifact and a null one all mean that the record has no
// base, which makes it the root of its family.
std::optional<std::string> base_of(const Json& record) {
  const Json* relationships = optional_member(record, "relationships");
  const Json* base = relationships ? optional_member(*relationships, "base_artifact") : nullptr;
  if (base == nullptr || base->is_null()) return std::nullopt;
  return base->as_string();
}

const base::JsonArray& entries_of(const Json& record) {
  return member(member(record, "content"), "entries").as_array();
}

// Each digest counts once because the input is a set. at() throws for a digest with no recorded
// size, so local_bytes must cover the whole set.
std::int64_t sum_local(const std::set<std::string>& digests,
                       const std::map<std::string, std::int64_t>& local_bytes) {
  std::int64_t total = 0;
  for (const std::string& digest : digests) total += local_bytes.at(digest);
  return total;
}

}  // namespace

namespace detail {

// Entries without a chunks array add nothing, and a chunk used by several entries appears once.
std::set<std::string> record_chunk_digests(const Json& record) {
  std::set<std::string> digests;
  for (const Json& entry : entries_of(record)) {
    const Json* chunks = optional_member(entry, "chunks");
    if (chunks == nullptr || !chunks->is_array()) continue;
    for (const Json& digest : chunks->as_array()) digests.insert(digest.as_string());
  }
  return digests;
}

// Walks base links until a record has none. If c is based on b and b on a, then c, b and a all
// return a, so they share one family. A base that is absent from records throws, even though the
// artifact itself was found.
std::string root_artifact_id(const JsonObject& records, const std::string& artifact_id) {
  std::set<std::string> visited;
  std::string current = artifact_id;
  for (;;) {
    // insert() reports false when an id comes round again. With a based on b and b on a, the third
    // step meets a a second time and throws; without this check the loop would not end.
    if (!visited.insert(current).second) throw VelloxError("catalog family graph contains a cycle");
    const Json* record = records.find(current);
    if (record == nullptr) throw VelloxError("catalog family dependency is missing: " + current);
    const std::optional<std::string> base = base_of(*record);
    if (!base) return current;
    current = *base;
  }
}

// Entries with no tensors array are skipped. The shape is stored as JSON text, and the value order
// must match the positional insert into tensor_entry.
std::vector<Params> tensor_rows(const Json& record) {
  std::vector<Params> rows;
  const std::string& id = member(record, "id").as_string();
  for (const Json& entry : entries_of(record)) {
    const Json* index = optional_member(entry, "tensor_index");
    const Json* tensors = index ? optional_member(*index, "tensors") : nullptr;
    if (tensors == nullptr || !tensors->is_array()) continue;
    const std::string& path = member(entry, "path").as_string();
    for (const Json& tensor : tensors->as_array()) {
      rows.push_back({Value(id), Value(path), Value(member(tensor, "name").as_string()),
                      Value(member(tensor, "dtype").as_string()),
                      Value(base::write_json(member(tensor, "shape"))),
                      Value(integer(member(tensor, "length"))),
                      Value(member(tensor, "sha256").as_string())});
    }
  }
  return rows;
}

}  // namespace detail

CatalogIndexResult sync_catalog(const database::Database& database,
                                const std::filesystem::path& catalog, SyncOptions options) {
  const std::string synced_at = base::utc_now_timestamp();
  // If the user prefix cannot be expanded, the path is used as given.
  const std::filesystem::path normalised =
      base::real_path(base::expand_user(catalog).value_or(catalog));

  std::filesystem::path root = normalised;
  JsonObject records;
  std::string status = "metadata_validated";
  std::optional<std::string> problem;
  try {
    root = vellox::catalog::catalog_root(normalised);
    records = vellox::catalog::detail::records(root);
  } catch (const VelloxError& error) {
    // catalog_root may already have replaced root when loading the records fails, so both are
    // reset. The workspace row then shows the requested path, and the empty records make the loops
    // below do nothing.
    root = normalised;
    records = JsonObject();
    status = "catalog_unavailable";
    problem = error.what();
  }

  // Everything the rows need is read before the database is touched.
  std::map<std::string, std::vector<const Json*>> grouped;
  std::map<std::string, std::set<std::string>> record_objects;
  std::map<std::string, Json> object_metadata;
  std::map<std::string, std::int64_t> object_local_bytes;
  for (const auto& entry : records) {
    const std::string id(entry.key);
    const Json& record = entry.value;
    // Stores a pointer into records, not a copy. The root walk is outside the try block above, so
    // a cycle or missing base ends the sync instead of being reported as an unavailable catalog.
    grouped[detail::root_artifact_id(records, id)].push_back(&record);
    const JsonObject closure =
        vellox::catalog::detail::object_closure(root, detail::record_chunk_digests(record));
    // Indexing creates the set even when the closure is empty, so the later at() lookups succeed
    // for every record.
    std::set<std::string>& digests = record_objects[id];
    for (const auto& object : closure) {
      const std::string digest(object.key);
      const Json& metadata = object.value;
      digests.insert(digest);
      // An object shared between records is measured once, but its digest has already been added
      // to this record's set.
      if (object_metadata.contains(digest)) continue;
      object_metadata.emplace(digest, metadata);
      const auto payload =
          base::lstat_path(vellox::catalog::detail::object_dir(root, digest) / "payload");
      // Local bytes are the stored size only when the payload is a regular file. lstat does not
      // follow links, so a symbolic link counts as 0, as does a missing payload.
      object_local_bytes[digest] =
          payload && payload->is_regular() ? integer(member(metadata, "stored_size")) : 0;
    }
  }

  database.migrate();
  database.session([&](Connection& c) {
    // Rows that carry another table's id go first: tensor and file entries before artifacts,
    // artifacts before families, families before the workspace.
    for (const char* table : {"tensor_entry", "file_entry", "family_edge", "artifact", "family",
                              "catalog_object", "workspace"}) {
      c.execute(std::string("DELETE FROM ") + table);
    }
    // The inserts name no columns, so each value list depends on the table's column order and
    // count. A schema change must be matched here.
    c.execute("INSERT INTO workspace VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {Value(options.workspace_id), Value(options.workspace_name), Value(root.string()),
               Value("Local filesystem"), Value(), Value("Local CAS"), Value(),
               Value("This device"), Value(status), Value(synced_at)});
    base::sqlite::Statement insert_object =
        c.prepare("INSERT INTO catalog_object VALUES (?, ?, ?, ?)");
    for (const auto& [digest, metadata] : object_metadata) {
      insert_object.bind({Value(digest), Value(integer(member(metadata, "raw_size"))),
                          Value(object_local_bytes.at(digest)),
                          Value(member(metadata, "codec").as_string())});
      while (insert_object.step()) {
      }
    }
    base::sqlite::Statement insert_family =
        c.prepare("INSERT INTO family VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    base::sqlite::Statement insert_artifact =
        c.prepare("INSERT INTO artifact VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    base::sqlite::Statement insert_edge =
        c.prepare("INSERT INTO family_edge VALUES (?, ?, ?, 'base')");
    base::sqlite::Statement insert_file =
        c.prepare("INSERT INTO file_entry VALUES (?, ?, ?, ?, ?, ?, ?)");
    base::sqlite::Statement insert_tensor =
        c.prepare("INSERT INTO tensor_entry VALUES (?, ?, ?, ?, ?, ?, ?)");
    auto run = [](base::sqlite::Statement& statement, const Params& params) {
      statement.bind(params);
      while (statement.step()) {
      }
    };
    const std::set<std::string> no_objects;

    for (auto& [family_id, members] : grouped) {
      // Name order with the id as tie-breaker gives the same row order on each run, even when
      // names repeat.
      std::sort(members.begin(), members.end(), [](const Json* a, const Json* b) {
        const std::string& an = member(*a, "name").as_string();
        const std::string& bn = member(*b, "name").as_string();
        if (an != bn) return an < bn;
        return member(*a, "id").as_string() < member(*b, "id").as_string();
      });
      // Holds per-artifact results from the first pass, because the family row needs the totals of
      // all its members and is written before their rows.
      struct Member {
        const Json* record;
        std::int64_t logical = 0;
        std::int64_t file_count = 0;
        std::vector<Params> tensors;
      };
      std::vector<Member> prepared;
      std::set<std::string> family_objects;
      std::int64_t family_logical = 0;
      std::int64_t tensor_count = 0;
      std::int64_t checkpoints = 0;
      std::int64_t adapters = 0;
      for (const Json* record : members) {
        Member m{.record = record, .logical = 0, .file_count = 0, .tensors = {}};
        for (const Json& entry : entries_of(*record)) {
          // Only entries of type "file" count here, while file_entry gets a row for every entry.
          // Two files and one entry of another type give a count of 2 and three rows.
          if (member(entry, "type").as_string() != "file") continue;
          ++m.file_count;
          if (const Json* size = optional_member(entry, "size")) m.logical += integer(*size);
        }
        m.tensors = detail::tensor_rows(*record);
        const std::set<std::string>& objects = record_objects.at(member(*record, "id").as_string());
        // The union counts shared objects once. Two members that share a 40-byte object and each
        // have 10 bytes of their own take 60 bytes, not 100.
        family_objects.insert(objects.begin(), objects.end());
        family_logical += m.logical;
        tensor_count += static_cast<std::int64_t>(m.tensors.size());
        const std::string& kind = member(member(*record, "content"), "kind").as_string();
        // Other kinds raise neither counter, so the two may add up to less than the member count.
        checkpoints += kind == "checkpoint" ? 1 : 0;
        adapters += kind == "adapter" ? 1 : 0;
        prepared.push_back(std::move(m));
      }
      const std::int64_t family_physical = sum_local(family_objects, object_local_bytes);
      // Logical 300 and physical 120 save 180. Logical 100 and physical 150 would give -50, which
      // is stored as 0.
      const std::int64_t savings = std::max<std::int64_t>(family_logical - family_physical, 0);
      // find() does not return null here, since root_artifact_id returns only ids it has found in
      // records.
      const Json& root_record = *records.find(family_id);
      run(insert_family,
          {Value(family_id), Value(options.workspace_id),
           Value(member(root_record, "name").as_string()), Value(family_id), Value(family_logical),
           Value(family_physical), Value(savings), Value(static_cast<std::int64_t>(members.size())),
           Value(checkpoints), Value(adapters), Value(tensor_count), Value("indexed")});

      for (const Member& m : prepared) {
        const Json& record = *m.record;
        const std::string& id = member(record, "id").as_string();
        const std::set<std::string>& objects = record_objects.at(id);
        const std::optional<std::string> base = base_of(record);
        // Compares with the direct base, not the family root. A root artifact gets the empty set,
        // so its incremental size equals its full local size.
        const std::set<std::string>& base_objects =
            base && record_objects.contains(*base) ? record_objects.at(*base) : no_objects;
        std::int64_t incremental = 0;
        for (const std::string& digest : objects) {
          // With objects of 10, 20 and 30 bytes where the base already has the first two, the
          // incremental size is 30.
          if (!base_objects.contains(digest)) incremental += object_local_bytes.at(digest);
        }
        const Json& content = member(record, "content");
        const Json* relationships = optional_member(record, "relationships");
        run(insert_artifact,
            {Value(id), Value(family_id), Value(member(record, "name").as_string()),
             Value(member(content, "kind").as_string()),
             Value(member(content, "profile").as_string()), Value(m.logical),
             Value(sum_local(objects, object_local_bytes)), Value(incremental), Value(m.file_count),
             Value(static_cast<std::int64_t>(m.tensors.size())), base ? Value(*base) : Value(),
             text_or_null(relationships ? optional_member(*relationships, "declared_base")
                                        : nullptr)});
        // The edge runs from the base to the artifact built on it; roots write none.
        if (base) run(insert_edge, {Value(family_id), Value(*base), Value(id)});
        for (const Json& entry : entries_of(record)) {
          const Json* size = optional_member(entry, "size");
          const Json* index = optional_member(entry, "tensor_index");
          const Json* tensors = index ? optional_member(*index, "tensors") : nullptr;
          run(insert_file,
              {Value(id), Value(member(entry, "path").as_string()),
               Value(member(entry, "type").as_string()), Value(size ? integer(*size) : 0),
               text_or_null(optional_member(entry, "sha256")),
               Value(integer(member(entry, "mode"))),
               Value(tensors && tensors->is_array()
                         ? static_cast<std::int64_t>(tensors->as_array().size())
                         : 0)});
        }
        for (const Params& row : m.tensors) run(insert_tensor, row);
      }
    }
  });
  // The object count is of distinct digests across the catalog, including those with no local
  // payload. All three counts are 0 when the catalog is unavailable.
  return {.status = status,
          .families = static_cast<std::int64_t>(grouped.size()),
          .artifacts = static_cast<std::int64_t>(records.size()),
          .objects = static_cast<std::int64_t>(object_metadata.size()),
          .problem = std::move(problem)};
}

}  // namespace vellox::console::indexer
