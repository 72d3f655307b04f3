// Artifact records, the artifact closure and the archive manifests built from catalog content.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::catalog::detail {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

// Does not return, and callers rely on that: the code after a call goes on to use pointers and
// values the failed check was guarding.
void malformed_entry() { throw FormatError("catalog artifact contains a malformed entry"); }

namespace {

bool is_one_of(const Json* value, std::initializer_list<std::string_view> options) {
  if (value == nullptr || !value->is_string()) return false;
  return std::find(options.begin(), options.end(), value->as_string()) != options.end();
}

// Number of code points of valid UTF-8 text (the reader guarantees validity).
std::size_t code_points(std::string_view text) {
  // Counts each byte that is not a UTF-8 continuation byte (bit pattern 10xxxxxx), which gives one
  // count per character start. For "é", stored as C3 A9, C3 counts and A9 does not, so the result
  // is 1 where size() gives 2.
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// Gives 0 for a missing value, a non-integer, or an integer that has no int64 form. A negative
// number comes back unchanged, so callers must test for less than 1 rather than for 0.
std::int64_t positive_integer(const Json* value) {
  if (value == nullptr || !value->is_integer()) return 0;
  return value->to_int64().value_or(0);
}

// The caller must have ruled out a null pointer already. The fail lambda always throws, which is
// why later lines can dereference what earlier lines tested.
void validate_codec(const Json* codec) {
  const auto fail = [] { throw FormatError("catalog artifact has invalid codec metadata"); };
  if (!codec->is_object()) fail();
  // Exactly three members, together with the three lookups below, means that an additional key is
  // refused as well as a missing one.
  if (codec->size() != 3) fail();
  const Json* name = codec->find("name");
  const Json* version = codec->find("version");
  const Json* contract = codec->find("contract_sha256");
  if (name == nullptr || version == nullptr || contract == nullptr) fail();
  if (!name->is_string() || name->as_string().empty() || code_points(name->as_string()) > 128) {
    fail();
  }
  if (!version->is_integer() || positive_integer(version) < 1) fail();
  if (!format::is_digest(*contract)) fail();
}

// Checked sums of the manifest totals: a hostile record must not wrap a counter.
void add_checked(std::uint64_t& total, std::uint64_t value) {
  // Compares against the room that is left, because adding first could wrap before the test. With
  // total at the maximum minus 5, a value of 5 still fits and a value of 6 throws.
  if (value > std::numeric_limits<std::uint64_t>::max() - total) {
    malformed_entry();
  }
  total += value;
}

std::uint64_t metadata_count(const Json& metadata, std::string_view key) {
  const Json* value = metadata.find(key);
  // Anything but a non-negative integer is left to the manifest check, which refuses it.
  if (value == nullptr || !value->is_integer()) return 0;
  return value->to_uint64().value_or(0);
}

}  // namespace

// The id is a hash over content and relationships only. The name is left out, so two records that
// differ just in name share one id, and any change to either hashed part yields a different
// artifact.
std::string compute_artifact_id(const Json& content, const Json& relationships) {
  const Json identity(JsonObject{{"content", content}, {"relationships", relationships}});
  return format::sha256_bytes(std::string_view(format::canonical_json(identity)));
}

// Checks run from the outside in: format, id, name, the two objects, the hash, and then the fields
// inside those objects. Later steps dereference what earlier ones established, so the order
// matters. The other functions here that take records use the fields checked here without testing
// them again.
void validate_record(const Json& record) {
  if (!declares_format(record, CATALOG_ARTIFACT_FORMAT, CATALOG_VERSION)) {
    throw FormatError("unsupported catalog artifact manifest");
  }
  const Json* id = record.find("id");
  if (id == nullptr || !format::is_digest(*id)) {
    throw FormatError("catalog artifact has an invalid id");
  }
  const Json* name = record.find("name");
  // The limit is 1 to 256 code points, not bytes. An embedded NUL is refused too, since the string
  // type can hold one without ending there.
  if (name == nullptr || !name->is_string() || name->as_string().empty() ||
      code_points(name->as_string()) > 256 || name->as_string().find('\0') != std::string::npos) {
    throw FormatError("catalog artifact has an invalid name");
  }
  const Json* content = record.find("content");
  const Json* relationships = record.find("relationships");
  if (content == nullptr || relationships == nullptr || !content->is_object() ||
      !relationships->is_object()) {
    throw FormatError("catalog artifact content or relationships are invalid");
  }
  // Recomputes the id from the parsed objects. A mismatch is an IntegrityError, unlike the
  // FormatError used for bad shapes, so callers can tell altered content from an unsupported
  // layout. The name is outside the hash, so a changed name passes this test.
  if (compute_artifact_id(*content, *relationships) != id->as_string()) {
    throw IntegrityError("catalog artifact " + id->as_string() + " fails identity verification");
  }
  if (!is_one_of(content->find("kind"), {"generic", "checkpoint", "adapter", "activations"})) {
    throw FormatError("catalog artifact has an invalid kind");
  }
  if (!is_one_of(content->find("profile"), {"store", "fast", "balanced", "max"})) {
    throw FormatError("catalog artifact has an invalid profile");
  }
  const Json* chunk_size = content->find("chunk_size");
  const Json* entries = content->find("entries");
  const std::int64_t size = positive_integer(chunk_size);
  // A missing or non-integer chunk_size arrives here as 0 and fails the first test. Of the
  // entries, only the array type and the count are checked at this point; merge_bundle_entries
  // later insists on each entry's path.
  if (size < 1 || static_cast<std::uint64_t>(size) > format::MAX_CHUNK_SIZE || entries == nullptr ||
      !entries->is_array() || entries->size() > format::MAX_ENTRIES) {
    throw FormatError("catalog artifact content exceeds format limits");
  }
  const Json* base_artifact = relationships->find("base_artifact");
  // Only the form of the base id is checked. Whether that base exists is tested by
  // write_record_locked when storing and by artifact_closure when walking the chain.
  if (!absent_or_null(base_artifact) && !format::is_digest(*base_artifact)) {
    throw FormatError("catalog artifact has an invalid base relationship");
  }
  const Json* declared = relationships->find("declared_base");
  if (!absent_or_null(declared) &&
      (!declared->is_string() || code_points(declared->as_string()) > 4096)) {
    throw FormatError("catalog artifact has an invalid declared base");
  }
  const Json* peft = relationships->find("peft");
  if (!absent_or_null(peft) && !peft->is_object()) {
    throw FormatError("catalog artifact has invalid PEFT metadata");
  }
  const Json* codec = relationships->find("codec");
  if (!absent_or_null(codec)) validate_codec(codec);
  const Json* recovery = relationships->find("recovery");
  // Returns early when there is no recovery data, so a check that must apply to every record has
  // to be placed above this line.
  if (absent_or_null(recovery)) return;
  // Lookups are made only on an object; for any other type both pointers stay null and the
  // combined test below rejects the record.
  const Json* provider = recovery->is_object() ? recovery->find("provider") : nullptr;
  const Json* provenance = recovery->is_object() ? recovery->find("provenance") : nullptr;
  if (!recovery->is_object() || recovery->size() != 2 || provider == nullptr ||
      provenance == nullptr || !provider->is_string() || provider->as_string() != "huggingface" ||
      !provenance->is_object()) {
    throw FormatError("catalog artifact has invalid recovery metadata");
  }
  huggingface_contract::validate_huggingface_extension(*provenance, *entries,
                                                       content->find("kind")->as_string());
}

fs::path record_path(const fs::path& root, std::string_view artifact_id) {
  // The id has to pass the digest test before it becomes part of a file name, so arbitrary text
  // never reaches the path.
  if (!format::is_digest(artifact_id)) throw FormatError("invalid catalog artifact id");
  return root / "manifests" / (std::string(artifact_id) + ".json");
}

Json read_record(const fs::path& path) {
  Json record = read_json(path);
  validate_record(record);
  // Ties the file name to the verified id. Without this, a copy of a valid record under another
  // name would load, and records() would meet the same id twice.
  if (path.filename().string() != record.find("id")->as_string() + ".json") {
    throw IntegrityError("catalog artifact filename does not match its id");
  }
  return record;
}

// The unnamed lock parameter is not used in the body; it makes callers show that they hold a
// RefLock. The record must already have the shape validate_record demands, as its fields are
// dereferenced untested. Returns true if a file was written and false if one was already there.
bool write_record_locked(const RefLock&, const fs::path& root, const Json& record) {
  const std::string& id = record.find("id")->as_string();
  const fs::path path = record_path(root, id);
  // A set, so a chunk used by several entries is passed to object_closure once. Entries without a
  // chunk array are skipped.
  std::set<std::string> digests;
  for (const Json& entry : record.find("content")->find("entries")->as_array()) {
    const Json* chunks = entry.is_object() ? entry.find("chunks") : nullptr;
    if (chunks == nullptr || !chunks->is_array()) continue;
    for (const Json& digest : chunks->as_array()) {
      if (digest.is_string()) digests.insert(digest.as_string());
    }
  }
  // Reads every metadata file again and fails on an object that has gone since it was counted.
  object_closure(root, digests);
  const Json* base_artifact = record.find("relationships")->find("base_artifact");
  if (!absent_or_null(base_artifact)) {
    const std::string& base_id = base_artifact->as_string();
    // The base must be stored before anything that depends on it, so a chain has to be published
    // from its base upwards. Only the direct base is looked up here.
    if (!base::lstat_path(record_path(root, base_id))) {
      throw IntegrityError("catalog dependency " + base_id + " is missing");
    }
  }
  // Tested last, so the chunk and base checks also run for a record that is already stored. The
  // existing file is left alone: publishing the same content under a new name returns false and
  // keeps the old name.
  if (base::lstat_path(path)) return false;
  write_file(path, format::canonical_json(record));
  return true;
}

bool publish_record(const fs::path& root, const Json& record) {
  // The lock lives until the function returns, so the dependency checks and the write happen under
  // one hold. As an unnamed temporary it would be released at the end of this statement.
  const RefLock lock(root);
  return write_record_locked(lock, root, record);
}

// A missing manifests directory counts as an empty catalog. Otherwise every .json file must load
// and validate: a single bad record makes the whole call throw instead of being left out.
Records records(const fs::path& root) {
  const fs::path manifests = root / "manifests";
  Records result;
  if (!base::lstat_path(manifests)) return result;
  std::vector<std::string> names;
  for (std::string& name : base::list_directory(manifests)) {
    // The length test has to come first, because size() - 5 on a shorter name would wrap to a huge
    // position and compare would throw.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      names.push_back(std::move(name));
    }
  }
  // Sorting makes the load order, and with it which bad file is reported first, independent of the
  // order the directory listing gives.
  std::sort(names.begin(), names.end());
  if (names.size() > format::MAX_ENTRIES) throw FormatError("catalog contains too many artifacts");
  result.reserve(names.size());
  for (const std::string& name : names) {
    const fs::path path = manifests / name;
    // lstat looks at the link itself and not its target, so a symlinked manifest is refused before
    // read_record opens it.
    if (const auto entry = base::lstat_path(path); entry && entry->is_symlink()) {
      throw FormatError("catalog artifact manifest is unsafe: " + path.string());
    }
    Json record = read_record(path);
    // The id is copied out first because the string belongs to the record that is moved on the
    // next line.
    std::string id = record.find("id")->as_string();
    result.insert_or_assign(std::move(id), std::move(record));
  }
  return result;
}

// A full id wins at once, even if another artifact carries that text as its name. Otherwise id
// prefixes and exact names share one pool, which must end with a single match: "ab" is ambiguous
// if one id starts with "ab" and a different artifact is named "ab". The result refers into
// records, so that container must outlive it.
const Json& select_record(const Records& records, std::string_view selector) {
  if (const Json* exact = records.find(selector)) return *exact;
  std::vector<const Json*> found;
  std::unordered_set<std::string_view> ids;
  for (const auto& member : records) {
    // The insert must stay behind the prefix test. Run first, it would mark every id as seen, and
    // the name loop below would then find nothing. It also keeps an artifact that matches by both
    // prefix and name from counting twice.
    if (member.key.compare(0, selector.size(), selector) == 0 && ids.insert(member.key).second) {
      found.push_back(&member.value);
    }
  }
  for (const auto& member : records) {
    const Json* name = member.value.find("name");
    if (name != nullptr && name->is_string() && name->as_string() == selector &&
        ids.insert(member.key).second) {
      found.push_back(&member.value);
    }
  }
  if (found.empty()) {
    throw VelloxError("catalog contains no artifact matching " + base::quoted(selector));
  }
  if (found.size() > 1) {
    throw VelloxError("catalog selector " + base::quoted(selector) + " is ambiguous");
  }
  return *found.front();
}

// ---- Closures -----------------------------------------------------------------------------------

std::vector<Json> artifact_closure(const Records& records, std::string_view root_id) {
  // Returns the root and all its bases, deepest base first. If C is based on B and B on A, asking
  // for C yields A, B, C, so each record follows the one it depends on. The result holds copies.
  std::vector<Json> result;
  std::unordered_set<std::string> on_path;
  std::unordered_set<std::string> finished;
  // The chain has at most one base per record, so the walk is a loop down and a list back up.
  std::vector<std::string> path;
  std::string id(root_id);
  for (std::size_t depth = 0;; ++depth) {
    // Depth 0 is the root itself, so up to MAX_RELATION_DEPTH bases beneath it are accepted.
    if (depth > MAX_RELATION_DEPTH) {
      throw FormatError("catalog relationship graph exceeds its safety limit");
    }
    // With A based on B and B on A, the third turn meets A again and throws here rather than
    // walking on to the depth limit.
    if (on_path.count(id) != 0) throw FormatError("catalog relationship graph contains a cycle");
    const Json* record = records.find(id);
    if (record == nullptr) throw IntegrityError("catalog dependency " + id + " is missing");
    on_path.insert(id);
    path.push_back(id);
    const Json* base_artifact = record->find("relationships")->find("base_artifact");
    if (absent_or_null(base_artifact)) break;
    id = base_artifact->as_string();
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (finished.insert(*it).second) result.push_back(*records.find(*it));
  }
  return result;
}

// ---- Export manifests ---------------------------------------------------------------------------

JsonArray merge_bundle_entries(const std::vector<Json>& records) {
  // Collects entries by path, so a file listed in the same way by several records appears once in
  // the bundle.
  JsonObject by_path;
  for (const Json& record : records) {
    const Json* content = record.find("content");
    const Json* entries = content == nullptr ? nullptr : content->find("entries");
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : entries->as_array()) {
      const Json* path = entry.find("path");
      if (!entry.is_object() || path == nullptr || !path->is_string()) {
        malformed_entry();
      }
      if (Json* earlier = by_path.find(path->as_string())) {
        // Compares the canonical text of the two entries. A base and its dependent may both list
        // the same path if the entries agree; if they differ, for example in their chunks, the
        // bundle cannot hold both and the merge stops.
        if (format::canonical_json(*earlier) != format::canonical_json(entry)) {
          throw VelloxError("catalog bundle has conflicting archive path " +
                            base::quoted(path->as_string()));
        }
        *earlier = entry;
      } else {
        by_path.insert_or_assign(path->as_string(), entry);
      }
    }
  }
  // Holds views and pointers into by_path, which therefore must not change until the entries have
  // been copied into the result.
  std::vector<std::pair<std::string_view, const Json*>> sorted;
  sorted.reserve(by_path.size());
  for (const auto& member : by_path) sorted.emplace_back(member.key, &member.value);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonArray result;
  result.reserve(sorted.size());
  for (const auto& item : sorted) result.push_back(*item.second);
  return result;
}

namespace {

// The delta figures are a subset: delta chunks are also included in unique_chunks, and their bytes
// in stored_payload_bytes.
struct ChunkTotals {
  std::uint64_t unique_raw_bytes = 0;
  std::uint64_t stored_payload_bytes = 0;
  std::uint64_t unique_chunks = 0;
  std::uint64_t delta_chunks = 0;
  std::uint64_t delta_stored_bytes = 0;
};

ChunkTotals chunk_totals(const JsonObject& chunks) {
  ChunkTotals totals;
  for (const auto& member : chunks) {
    // Two chunks of raw size 100, one stored in 60 bytes and one a delta stored in 10, give 200
    // raw bytes, 70 stored bytes, 2 chunks, 1 delta chunk and 10 delta bytes.
    const std::uint64_t stored = metadata_count(member.value, "stored_size");
    add_checked(totals.unique_raw_bytes, metadata_count(member.value, "raw_size"));
    add_checked(totals.stored_payload_bytes, stored);
    ++totals.unique_chunks;
    const Json* codec = member.value.find("codec");
    if (codec != nullptr && codec->is_string() && codec->as_string() == "delta") {
      ++totals.delta_chunks;
      add_checked(totals.delta_stored_bytes, stored);
    }
  }
  return totals;
}

// Adds the chunk figures to totals the caller has begun, so both manifest builders write them
// under the same keys.
void put_chunk_totals(JsonObject& totals, const ChunkTotals& chunk) {
  totals.insert_or_assign("unique_raw_bytes", Json(chunk.unique_raw_bytes));
  totals.insert_or_assign("stored_payload_bytes", Json(chunk.stored_payload_bytes));
  totals.insert_or_assign("unique_chunks", Json(chunk.unique_chunks));
  totals.insert_or_assign("delta_chunks", Json(chunk.delta_chunks));
  totals.insert_or_assign("delta_stored_bytes", Json(chunk.delta_stored_bytes));
}

}  // namespace

Json manifest_for_records(const fs::path& root, const std::vector<Json>& records,
                          std::string_view root_id) {
  // File, byte and tensor counts are taken from the merged entries rather than from the records,
  // so an entry shared by several records is counted once.
  const JsonArray entries = merge_bundle_entries(records);
  const auto malformed = [] { malformed_entry(); };
  std::set<std::string> roots;
  std::uint64_t files = 0, directories = 0, raw_bytes = 0, references = 0, tensor_files = 0,
                tensors = 0;
  for (const Json& entry : entries) {
    const Json* type = entry.find("type");
    if (type != nullptr && type->is_string()) {
      // The comparison adds 0 or 1; an entry of another type raises neither counter.
      files += type->as_string() == "file";
      directories += type->as_string() == "directory";
    }
    if (const Json* size = entry.find("size")) {
      if (!size->is_integer() || !size->to_uint64()) malformed();
      add_checked(raw_bytes, *size->to_uint64());
    }
    if (const Json* chunks = entry.find("chunks")) {
      if (!chunks->is_array()) malformed();
      // Counts each use of a chunk, while roots keeps distinct digests. A chunk list of x, x, y
      // adds 3 references but only 2 roots.
      add_checked(references, chunks->size());
      for (const Json& chunk : chunks->as_array()) {
        if (chunk.is_string()) roots.insert(chunk.as_string());
      }
    }
    if (const Json* index = entry.find("tensor_index")) {
      if (!index->is_object()) malformed();
      // Counts an entry as soon as it has an index object, even if that object lists no tensors.
      ++tensor_files;
      if (const Json* list = index->find("tensors")) {
        if (!list->is_array()) malformed();
        add_checked(tensors, list->size());
      }
    }
  }
  JsonObject chunks = object_closure(root, roots);
  const Json* root_record = nullptr;
  std::unordered_set<std::string> ids;
  std::uint64_t chunk_size = 0;
  for (const Json& record : records) {
    const std::string& id = record.find("id")->as_string();
    ids.insert(id);
    if (root_record == nullptr && id == root_id) root_record = &record;
    // The bundle declares the largest chunk size among its records, so records with sizes of 1 MiB
    // and 4 MiB give 4 MiB.
    chunk_size = std::max<std::uint64_t>(
        chunk_size, record.find("content")->find("chunk_size")->to_uint64().value_or(0));
  }
  if (root_record == nullptr) {
    // A root_id that is not in the list is a mistake in the call rather than in stored data, hence
    // a different exception type from the checks above.
    throw std::invalid_argument("the root artifact is not among the bundle's records");
  }
  // Has to run before the manifest is built, since chunks is moved into it there.
  const ChunkTotals chunk = chunk_totals(chunks);
  JsonObject totals{{"files", Json(files)},
                    {"directories", Json(directories)},
                    {"raw_bytes", Json(raw_bytes)},
                    {"chunk_references", Json(references)},
                    {"tensor_files", Json(tensor_files)},
                    {"tensors", Json(tensors)}};
  put_chunk_totals(totals, chunk);
  bool included = true;
  JsonArray artifacts;
  for (const Json& record : records) {
    const Json* base_artifact = record.find("relationships")->find("base_artifact");
    // An absent base and an explicit null both become null, so each listed artifact has a
    // base_artifact member.
    const Json base_value = absent_or_null(base_artifact) ? Json() : *base_artifact;
    // One record whose base is outside the list is enough to clear the flag for the whole bundle.
    // A list from artifact_closure keeps it true, as that walk takes in every base.
    if (!base_value.is_null() && ids.count(base_value.as_string()) == 0) included = false;
    artifacts.push_back(Json(JsonObject{{"id", *record.find("id")},
                                        {"name", *record.find("name")},
                                        {"kind", *record.find("content")->find("kind")},
                                        {"base_artifact", base_value}}));
  }
  const Json* root_content = root_record->find("content");
  Json manifest(
      JsonObject{{"format", Json(std::string(format::FORMAT_NAME))},
                 {"version", Json(format::FORMAT_VERSION)},
                 {"kind", records.size() == 1 ? *root_content->find("kind") : Json("generic")},
                 {"profile", *root_content->find("profile")},
                 {"features", Json(JsonObject{{"tensor_index", Json(tensor_files > 0)},
                                              {"tensor_delta", Json(chunk.delta_chunks > 0)},
                                              {"catalog_bundle", Json(true)}})},
                 {"chunk_size", Json(chunk_size)},
                 {"entries", Json(entries)},
                 {"chunks", Json(std::move(chunks))},
                 {"totals", Json(std::move(totals))},
                 {"catalog", Json(JsonObject{{"root_artifact", Json(root_id)},
                                             {"dependencies_included", Json(included)},
                                             {"artifacts", Json(std::move(artifacts))}})}});
  // Has to stay ahead of the return: metadata_count turned unusable chunk sizes into 0 and relies
  // on this check to refuse them.
  format::validate_manifest(manifest);
  return manifest;
}

// Describes bare chunks that belong to no file. The entry list is empty and the file, directory,
// raw byte and reference totals are 0, while the chunk totals still reflect the chunks given. No
// root, features or catalog section is written.
Json manifest_for_chunks(const JsonObject& chunks) {
  JsonObject totals{{"files", Json(0)},
                    {"directories", Json(0)},
                    {"raw_bytes", Json(0)},
                    {"chunk_references", Json(0)}};
  put_chunk_totals(totals, chunk_totals(chunks));
  Json manifest(JsonObject{{"format", Json(std::string(format::FORMAT_NAME))},
                           {"version", Json(format::FORMAT_VERSION)},
                           {"kind", Json("generic")},
                           {"profile", Json("store")},
                           {"chunk_size", Json(format::MAX_CHUNK_SIZE)},
                           {"entries", Json(JsonArray{})},
                           {"chunks", Json(chunks)},
                           {"totals", Json(std::move(totals))}});
  format::validate_manifest(manifest);
  return manifest;
}

}  // namespace vellox::catalog::detail
