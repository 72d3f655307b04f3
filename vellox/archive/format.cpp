/*
 * Validates manifests and reads them, and the stored chunks, out of a ZIP container. read_manifest
 * checks the member names, parses the manifest, has validate_manifest judge it and then compares
 * the chunk table with the members present. validate_manifest works from the chunk table to the
 * delta graph, the entries, the totals, the extensions and the catalog; later steps use at() and
 * as_string() on members that earlier ones accepted, so their order matters. The chunk table holds
 * views and pointers into the manifest, which must stay unchanged meanwhile. read_encoded_chunk
 * fetches the stored bytes of one chunk, given its record.
 */
#include "vellox/archive/format.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/hex.hpp"
#include "base/json_checks.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/codec_bundle_contract.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/archive/zediduradi_mlx_contract.hpp"

namespace vellox::format {
namespace {

using base::is_one_of;
using base::Json;
using errors::FormatError;
using errors::IntegrityError;
using errors::UnsafePathError;

constexpr std::string_view KINDS[] = {"generic", "checkpoint", "adapter", "activations"};
constexpr std::string_view PROFILES[] = {"store", "fast", "balanced", "max"};
constexpr std::string_view CODECS[] = {"raw", "zlib", "lzma", "zstd", "delta"};
constexpr std::string_view PAYLOAD_CODECS[] = {"raw", "zlib", "lzma", "zstd"};
constexpr std::string_view TRANSFORMS[] = {
    "xor",
    "xor-bitplane",
    "sub-u16",
    "sub-u32",
    "sub-u64",
    "sub-u16-zigzag-shuffle",
    "sub-u32-zigzag-shuffle",
    "sub-u16-zigzag-context-exponent-shuffle",
    "sub-u16-zigzag-context-exp-low4-shuffle",
    "sub-u16-zigzag-context-exponent-mantissa2-shuffle",
};

// A missing member and an explicit null count as the same thing.
bool is_absent(const Json* value) { return value == nullptr || value->is_null(); }

// Integers that passed the integer check but lie beyond 64 bits are larger than every limit here.
std::uint64_t saturated(const Json& integer) { return integer.to_uint64().value_or(UINT64_MAX); }

// A wrapped sum could look small and pass a limit; UINT64_MAX + 1 stays at UINT64_MAX here instead
// of becoming 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return base::add_overflows(a, b, sum) ? UINT64_MAX : sum;
}

// Does not saturate: a number with no unsigned 64-bit form equals nothing, whereas a saturated one
// would match an expected UINT64_MAX.
bool integer_equals(const Json& integer, std::uint64_t expected) {
  const auto value = integer.to_uint64();
  return value.has_value() && *value == expected;
}

// What the later passes need of a chunk, keyed by digest in the table. The record pointer refers
// to the manifest's own JSON and is valid only while that is left alone.
struct ChunkInfo {
  const Json* record;
  std::uint64_t raw_size;
  bool delta;
};

// Delta depths, resolved once per chunk by following bases in a loop so that a chain as long as
// the chunk table cannot exhaust the stack.
void check_delta_depths(const base::JsonObject& chunks,
                        const std::unordered_map<std::string_view, ChunkInfo>& table) {
  // Filled as chains are finished, so a later chain stops at the first link already known and each
  // chunk is put on a path only once.
  std::unordered_map<std::string_view, std::uint64_t> resolved_depths;
  resolved_depths.reserve(table.size());
  std::vector<std::string_view> path;
  // Same members as path, kept as a set so that the cycle test need not search a long chain.
  std::unordered_set<std::string_view> on_path;
  for (const auto& member : chunks) {
    const std::string_view start = member.key;
    if (resolved_depths.count(start) != 0) continue;
    path.clear();
    on_path.clear();
    std::string_view current = start;
    std::uint64_t depth = 0;
    for (;;) {
      // The walk ends at a chunk of known depth or at one that is not a delta; a broken link or a
      // cycle throws.
      if (const auto found = resolved_depths.find(current); found != resolved_depths.end()) {
        depth = found->second;
        break;
      }
      // Catches loops such as A on B on A. A chunk that names itself was already refused by
      // validate_manifest.
      if (on_path.count(current) != 0) throw FormatError("delta chunk graph contains a cycle");
      const ChunkInfo& info = table.at(current);
      if (!info.delta) {
        resolved_depths.emplace(current, 0);
        depth = 0;
        break;
      }
      // Needs no check here: validate_manifest refuses a delta chunk whose base is not a digest
      // before this runs.
      const std::string& base_digest = info.record->at("base").as_string();
      const auto base_info = table.find(base_digest);
      if (base_info == table.end()) {
        throw FormatError("delta chunk " + std::string(current) + " references an unknown base");
      }
      // Tested link by link, which gives every chunk of a chain the same raw size.
      if (base_info->second.raw_size != info.raw_size) {
        throw FormatError("delta chunk " + std::string(current) + " and its base differ in size");
      }
      path.push_back(current);
      on_path.insert(current);
      current = base_info->first;
    }
    // Goes back from the base end, so depth grows by one per link. With C on B on A and A not a
    // delta, path is C, B; A has depth 0, B must declare 1 and C must declare 2.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      ++depth;
      const Json& declared = table.at(*it).record->at("delta_depth");
      if (!integer_equals(declared, depth) || depth > MAX_DELTA_DEPTH) {
        throw FormatError("delta chunk " + std::string(*it) + " declares an inconsistent depth");
      }
      resolved_depths.emplace(*it, depth);
    }
  }
}

// Figures recomputed from the manifest's records, to be compared with its "totals" member. The
// chunk loop fills the unique, stored and delta figures, check_entries the others.
struct Totals {
  std::uint64_t raw_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t unique_raw_bytes = 0;
  std::uint64_t stored_payload_bytes = 0;
  std::uint64_t unique_chunks = 0;
  std::uint64_t chunk_references = 0;
  std::uint64_t delta_chunks = 0;
  std::uint64_t delta_stored_bytes = 0;
  std::uint64_t tensor_files = 0;
  std::uint64_t tensors = 0;
};

// Expects a table whose chunks have been checked. Throws at the first bad entry, so the totals are
// meaningful only when it returns.
void check_entries(const Json& entries, const Json& chunks,
                   const std::unordered_map<std::string_view, ChunkInfo>& table, Totals& totals) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  std::uint64_t total_size = 0;
  for (const Json& entry : entries.as_array()) {
    if (!entry.is_object()) throw FormatError("manifest entry must be an object");
    const Json* path_value = entry.find("path");
    static const std::string EMPTY;
    if (path_value != nullptr && !path_value->is_string()) {
      throw FormatError("manifest entry path must be a string");
    }
    // A missing path is treated as an empty one, which validate_member_path refuses, so both cases
    // give the same error.
    const std::string& path = path_value == nullptr ? EMPTY : path_value->as_string();
    validate_member_path(path);
    // Comparing the text is enough to find duplicates, because validate_member_path has just
    // refused any second spelling such as "a//b" for "a/b".
    if (!seen.insert(path).second) throw FormatError("duplicate archive path: " + path);
    detail::integer(entry.find("mode"), "mode");
    const std::uint64_t size = saturated(detail::integer(entry.find("size"), "size"));

    const Json* type = entry.find("type");
    const Json* entry_chunks = entry.find("chunks");
    const Json* tensor_index = entry.find("tensor_index");
    // Counted before the type is known, so the shape is tested first; an entry that turns out
    // wrong throws further down and its count is never used.
    if (entry_chunks != nullptr && entry_chunks->is_array()) {
      totals.chunk_references += entry_chunks->size();
    }
    if (tensor_index != nullptr) {
      ++totals.tensor_files;
      if (tensor_index->is_object()) {
        if (const Json* tensors = tensor_index->find("tensors"); tensors && tensors->is_array()) {
          totals.tensors += tensors->size();
        }
      }
    }

    // A directory may leave "chunks" out, set it to null or give an empty list, but its size must
    // be 0.
    if (type != nullptr && type->is_string() && type->as_string_view() == "directory") {
      const bool no_chunks =
          is_absent(entry_chunks) || (entry_chunks->is_array() && entry_chunks->size() == 0);
      if (size != 0 || !no_chunks) {
        throw FormatError("directory " + path + " unexpectedly contains bytes");
      }
      // A folder has no content to index; a tensor index on it can only be a writer's fault.
      if (!is_absent(tensor_index)) {
        throw FormatError("directory " + path + " unexpectedly declares a tensor index");
      }
      ++totals.directories;
      continue;
    }
    if (type == nullptr || !type->is_string() || type->as_string_view() != "file") {
      throw FormatError("entry " + path + " has an unsupported type");
    }
    if (!is_digest(entry.find("sha256") ? entry.at("sha256") : Json())) {
      throw FormatError("file " + path + " has an invalid digest");
    }
    // Unlike a directory, a file must have the list even when it is empty; an empty file has size
    // 0 and no chunks.
    if (entry_chunks == nullptr || !entry_chunks->is_array()) {
      throw FormatError("file " + path + " references unknown chunks");
    }
    std::uint64_t chunk_total = 0;
    for (const Json& digest : entry_chunks->as_array()) {
      if (!digest.is_string()) throw FormatError("file " + path + " references unknown chunks");
      const auto info = table.find(digest.as_string());
      if (info == table.end()) throw FormatError("file " + path + " references unknown chunks");
      // A digest listed twice counts twice: two references to a chunk of 4 bytes make a file of 8.
      chunk_total = saturating_add(chunk_total, info->second.raw_size);
    }
    if (chunk_total != size) {
      throw FormatError("file " + path + " chunk sizes do not match its declared size");
    }
    // The index is checked only after the entry's size, digest and chunks have passed, since its
    // validator receives both the entry and the chunk table.
    if (!is_absent(tensor_index)) {
      if (!tensor_index->is_object()) throw FormatError("entry tensor index must be an object");
      const Json* index_format = tensor_index->find("format");
      const std::string_view name = index_format != nullptr && index_format->is_string()
                                        ? index_format->as_string_view()
                                        : std::string_view();
      if (name == "safetensors") {
        safetensors::validate_tensor_index(*tensor_index, entry, chunks);
      } else if (name == "gguf") {
        gguf::validate_tensor_index(*tensor_index, entry, chunks);
      } else {
        throw FormatError("entry contains an unsupported tensor index");
      }
    }
    total_size = saturating_add(total_size, size);
    // Chunks may be shared, so a few stored bytes can declare a huge expansion. The sum is tested
    // after each file and ends the loop as soon as it passes the limit.
    if (total_size > MAX_TOTAL_RAW_SIZE) {
      throw FormatError("archive expands beyond the total safety limit");
    }
    ++totals.files;
    totals.raw_bytes = total_size;
  }
}

// Compares the declared figures with the computed ones, so it has to run after the chunk loop and
// check_entries.
void check_totals(const Json* value, const Totals& computed) {
  if (value == nullptr || !value->is_object()) throw FormatError("manifest totals are missing");
  struct Row {
    const char* key;
    bool required;
    std::uint64_t expected;
    const char* message;
  };
  const Row rows[] = {
      {"raw_bytes", true, computed.raw_bytes, "manifest total raw size is inconsistent"},
      {"files", true, computed.files, "manifest file count is inconsistent"},
      {"directories", true, computed.directories, "manifest directory count is inconsistent"},
      {"unique_raw_bytes", true, computed.unique_raw_bytes,
       "manifest unique raw size is inconsistent"},
      {"stored_payload_bytes", true, computed.stored_payload_bytes,
       "manifest stored payload size is inconsistent"},
      {"unique_chunks", true, computed.unique_chunks,
       "manifest unique chunk count is inconsistent"},
      {"chunk_references", true, computed.chunk_references,
       "manifest chunk reference count is inconsistent"},
      {"delta_chunks", false, computed.delta_chunks, "manifest delta chunk count is inconsistent"},
      {"delta_stored_bytes", false, computed.delta_stored_bytes,
       "manifest delta payload size is inconsistent"},
      {"tensor_files", false, computed.tensor_files, "manifest tensor file count is inconsistent"},
      {"tensors", false, computed.tensors, "manifest tensor count is inconsistent"},
  };
  for (const Row& row : rows) {
    const Json* member = value->find(row.key);
    // The delta and tensor figures may be left out, but once given they must match like the
    // others.
    if (member == nullptr && !row.required) continue;
    const Json& integer = detail::integer(member, std::string("totals.") + row.key);
    if (!integer_equals(integer, row.expected)) throw FormatError(row.message);
  }
}

// Relies on "kind" and "entries" having been accepted. A manifest may carry several extensions as
// long as its one kind suits them all: a codec bundle needs "generic" and an activation archive
// "activations", so those two cannot occur together.
void check_extensions(const Json& manifest) {
  const std::string& kind = manifest.at("kind").as_string();
  const Json& entries = manifest.at("entries");
  auto present = [&](const char* key) -> const Json* {
    const Json* value = manifest.find(key);
    return is_absent(value) ? nullptr : value;
  };
  if (const Json* value = present("activation_archive")) {
    if (kind != "activations") throw FormatError("activation metadata requires kind=activations");
    activation_format::validate_activation_archive(*value, entries);
  }
  if (const Json* value = present("codec_bundle")) {
    if (kind != "generic") throw FormatError("codec bundle metadata requires kind=generic");
    codec_bundle_contract::validate_codec_bundle(*value, entries);
  }
  if (const Json* value = present("zediduradi_archive")) {
    if (kind != "generic") throw FormatError("zediduradi metadata requires kind=generic");
    zediduradi_contract::validate_zediduradi_extension(*value, entries);
  }
  if (const Json* value = present("zediduradi_mlx_archive")) {
    if (kind != "generic") throw FormatError("zediduradi MLX metadata requires kind=generic");
    zediduradi_mlx_bundle::validate_zediduradi_mlx_extension(*value, entries);
  }
  if (const Json* value = present("zediduradi_safetensors_archive")) {
    if (kind != "generic") {
      throw FormatError("zediduradi SafeTensors metadata requires kind=generic");
    }
    zediduradi_mlx_bundle::validate_zediduradi_safetensors_extension(*value, entries);
  }
  if (const Json* value = present("huggingface")) {
    if (kind != "checkpoint" && kind != "adapter") {
      throw FormatError("Hugging Face provenance requires kind=checkpoint or kind=adapter");
    }
    huggingface_contract::validate_huggingface_extension(*value, entries, kind);
  }
}

// The catalog is optional. Its checks go from the shape of the whole to each artifact, then to the
// root, the bases and finally the graph.
void check_catalog(const Json* catalog) {
  if (is_absent(catalog)) return;
  if (!catalog->is_object()) throw FormatError("manifest catalog metadata must be an object");
  const Json* root = catalog->find("root_artifact");
  const Json* artifacts = catalog->find("artifacts");
  const Json* included = catalog->find("dependencies_included");
  if (root == nullptr || !is_digest(*root) || artifacts == nullptr || !artifacts->is_array() ||
      artifacts->size() == 0 || artifacts->size() > MAX_ENTRIES || included == nullptr ||
      !included->is_bool()) {
    throw FormatError("manifest catalog metadata is malformed");
  }
  // Artifacts in document order, each with its base (nullptr for none).
  std::vector<std::pair<std::string_view, const std::string*>> order;
  std::unordered_map<std::string_view, const std::string*> artifact_bases;
  order.reserve(artifacts->size());
  artifact_bases.reserve(artifacts->size());
  for (const Json& artifact : artifacts->as_array()) {
    if (!artifact.is_object()) throw FormatError("manifest catalog artifact must be an object");
    const Json* id = artifact.find("id");
    const Json* name = artifact.find("name");
    const Json* base_artifact = artifact.find("base_artifact");
    // Ids must be unique, since the map holds one base per id; a repeated id is reported as
    // malformed. A missing or null base means the artifact stands alone.
    if (id == nullptr || !is_digest(*id) || artifact_bases.count(id->as_string()) != 0 ||
        name == nullptr || !name->is_string() || name->as_string_view().empty() ||
        !is_one_of(artifact.find("kind"), KINDS) ||
        (!is_absent(base_artifact) && !is_digest(*base_artifact))) {
      throw FormatError("manifest catalog artifact metadata is malformed");
    }
    const std::string* base = is_absent(base_artifact) ? nullptr : &base_artifact->as_string();
    // The map answers lookups by id, the vector keeps document order; both hold views into the
    // catalog.
    artifact_bases.emplace(id->as_string(), base);
    order.emplace_back(id->as_string(), base);
  }
  // Possible only now, as the root may stand anywhere in the list.
  if (artifact_bases.count(root->as_string()) == 0) {
    throw FormatError("manifest catalog root artifact is not declared");
  }
  // Only a catalog that claims to include its dependencies must declare each base. Otherwise a
  // base may be unknown, and the walk below ends there.
  if (included->as_bool()) {
    for (const auto& [id, base] : order) {
      if (base != nullptr && artifact_bases.count(*base) == 0) {
        throw FormatError("manifest catalog dependency closure is incomplete");
      }
    }
  }
  // Walk every artifact in document order, so that the verdict on long chains never depends on
  // hashing order.
  std::unordered_set<std::string_view> resolved;
  std::vector<std::string_view> path;
  for (const auto& [start, start_base] : order) {
    path.clear();
    std::string_view current = start;
    for (;;) {
      // An artifact is marked resolved only after its chain has ended without an error, so nothing
      // beyond it needs another look and shared bases are walked once.
      if (resolved.count(current) != 0) break;
      // Counts the artifacts newly walked from this start. Being tested before the cycle, it
      // reports a loop longer than the limit as too deep.
      if (path.size() >= MAX_CATALOG_DEPTH) {
        throw FormatError("manifest catalog relationship graph is too deep");
      }
      // A plain search is affordable because the depth test keeps path below MAX_CATALOG_DEPTH
      // here.
      if (std::find(path.begin(), path.end(), current) != path.end()) {
        throw FormatError("manifest catalog relationship graph contains a cycle");
      }
      path.push_back(current);
      const std::string* base = artifact_bases.at(current);
      // The chain ends at an artifact without a base or with one the catalog does not declare.
      if (base == nullptr || artifact_bases.count(*base) == 0) break;
      current = *base;
    }
    resolved.insert(path.begin(), path.end());
  }
}

}  // namespace

// Lower case only, because digests are compared as text and form ZIP member names; an upper-case
// spelling would be a different key.
bool is_digest(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

bool is_digest(const base::Json& value) noexcept {
  return value.is_string() && is_digest(value.as_string_view());
}

std::string sha256_bytes(base::ByteView data) { return base::sha256_hex(data); }

std::string sha256_bytes(std::string_view data) { return base::sha256_hex(base::as_bytes(data)); }

// Sorted keys and the closing newline give equal payloads the same bytes whatever order their
// members were added in, which a digest over the text depends on.
std::string canonical_json(const base::Json& payload) {
  std::string text = base::write_json(payload, {.sort_keys = true});
  text.push_back('\n');
  return text;
}

// Takes nothing from the clock or the host, so equal names and modes give equal headers.
base::ZipMemberHeader zip_info(std::string name, std::uint32_t mode) {
  base::ZipMemberHeader header;
  header.name = std::move(name);
  // In the DOS layout this is day 1, month 1 and year offset 0, the earliest valid date; a plain 0
  // would have no valid day or month.
  header.dos_date = 0x0021;
  header.dos_time = 0;
  header.method = 0;
  header.create_system = 3;
  // With create_system 3 (Unix) the high half of the attributes holds the file mode: octal 100644
  // is 0x81A4 and becomes 0x81A40000. The mask drops bits that do not fit.
  header.external_attr = (mode & 0xFFFFu) << 16;
  return header;
}

// Accepts only a relative path already in its simplest form and returns it unchanged; it never
// repairs one. Purely textual, it does not look at the disk, so links are not resolved here.
std::filesystem::path validate_member_path(std::string_view value) {
  const auto unsafe = [&] {
    return UnsafePathError("unsafe archive path: " + base::quoted(value));
  };
  // A NUL would cut the path short at the operating system.
  if (value.empty() || value.find('\\') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    throw unsafe();
  }
  const bool absolute = value.front() == '/';
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    const std::string_view piece = value.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty pieces and "." are dropped but ".." is kept, so that the test below can refuse it
    // instead of resolving it: "a/../b" fails although it stays inside the folder.
    if (!piece.empty() && piece != ".") components.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (absolute || value == "." ||
      std::find(components.begin(), components.end(), "..") != components.end()) {
    throw unsafe();
  }
  std::string joined;
  for (const std::string_view component : components) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(component);
  }
  if (joined.empty()) joined = ".";
  // Rebuilding the path exposes other spellings: "a//b" and "a/./b" both join to "a/b", and "a/"
  // to "a", so each differs from its input and is refused.
  if (joined != value) {
    throw UnsafePathError("non-canonical archive path: " + base::quoted(value));
  }
  return std::filesystem::path(std::string(value));
}

namespace detail {

// Returns the member itself, not a number, so that the caller decides how to treat values beyond
// 64 bits. A missing member arrives as a null pointer and is to be refused like a wrong type.
const base::Json& integer(const base::Json* value, std::string_view name, std::int64_t minimum) {
  if (!base::is_integer_at_least(value, minimum)) {
    throw FormatError("manifest field " + base::quoted(name) +
                      " must be an integer >= " + std::to_string(minimum));
  }
  return *value;
}

}  // namespace detail

void validate_manifest(const base::Json& manifest) {
  if (!manifest.is_object()) throw FormatError("Vellox manifest must be a JSON object");
  const Json* format_name = manifest.find("format");
  const Json* version = manifest.find("version");
  // The null and type tests come before the values are used. A version without a signed 64-bit
  // form compares unequal and is refused as well.
  if (format_name == nullptr || !format_name->is_string() ||
      format_name->as_string_view() != FORMAT_NAME || version == nullptr ||
      version->to_int64() != FORMAT_VERSION) {
    throw FormatError("unsupported Vellox format or version");
  }
  if (!is_one_of(manifest.find("kind"), KINDS)) {
    throw FormatError("manifest declares an unsupported archive kind");
  }
  if (!is_one_of(manifest.find("profile"), PROFILES)) {
    throw FormatError("manifest declares an unsupported compression profile");
  }
  // Saturating matters here: a number beyond 64 bits turns into UINT64_MAX and fails the upper
  // limit instead of being cut down to something acceptable.
  const std::uint64_t chunk_size = saturated(detail::integer(
      manifest.find("chunk_size"), "chunk_size", static_cast<std::int64_t>(MIN_CHUNK_SIZE)));
  if (chunk_size > MAX_CHUNK_SIZE) {
    throw FormatError("manifest chunk size exceeds the safety limit");
  }
  const Json* entries = manifest.find("entries");
  // Entry and chunk counts are limited before anything is reserved or looped over.
  if (entries == nullptr || !entries->is_array() || entries->size() > MAX_ENTRIES) {
    throw FormatError("manifest entries are missing or exceed the safety limit");
  }
  const Json* chunks = manifest.find("chunks");
  if (chunks == nullptr || !chunks->is_object() || chunks->size() > MAX_ENTRIES) {
    throw FormatError("manifest chunks are missing or exceed the safety limit");
  }

  Totals totals;
  std::unordered_map<std::string_view, ChunkInfo> table;
  table.reserve(chunks->size());
  for (const auto& [digest, record] : chunks->as_object()) {
    if (!is_digest(std::string_view(digest))) {
      throw FormatError("manifest contains an invalid chunk digest");
    }
    if (!record.is_object())
      throw FormatError("chunk " + std::string(digest) + " metadata must be an object");
    const std::uint64_t raw_size = saturated(detail::integer(record.find("raw_size"), "raw_size"));
    const std::uint64_t stored_size =
        saturated(detail::integer(record.find("stored_size"), "stored_size"));
    // The raw size is held to the chunk size this manifest declares, the stored size only to the
    // fixed maximum, so a stored chunk may be larger than chunk_size.
    if (raw_size > chunk_size || stored_size > MAX_CHUNK_SIZE) {
      throw FormatError("chunk " + std::string(digest) + " exceeds the declared limits");
    }
    if (!is_one_of(record.find("codec"), CODECS)) {
      throw FormatError("chunk " + std::string(digest) + " uses an unsupported codec");
    }
    // at() and the string access cannot fail, because the codec was just found among the accepted
    // names.
    const bool delta = record.at("codec").as_string_view() == "delta";
    if (delta) {
      if (!is_one_of(record.find("delta_codec"), PAYLOAD_CODECS)) {
        throw FormatError("delta chunk " + std::string(digest) +
                          " uses an unsupported payload codec");
      }
      if (!is_one_of(record.find("delta_transform"), TRANSFORMS)) {
        throw FormatError("delta chunk " + std::string(digest) + " uses an unsupported transform");
      }
      const Json* base = record.find("base");
      // Only the form of the base is judged here. Whether it exists has to wait until the table is
      // complete, as a base may come later in the document.
      if (base == nullptr || !is_digest(*base) || base->as_string_view() == digest) {
        throw FormatError("delta chunk " + std::string(digest) + " has an invalid base");
      }
      const std::uint64_t depth =
          saturated(detail::integer(record.find("delta_depth"), "delta_depth", 1));
      // Bounds the declared number alone; check_delta_depths compares it with the real length of
      // the chain.
      if (depth > MAX_DELTA_DEPTH) {
        throw FormatError("delta chunk " + std::string(digest) +
                          " exceeds maximum dependency depth");
      }
      ++totals.delta_chunks;
      totals.delta_stored_bytes += stored_size;
    }
    // The key is a view of the manifest's own member name and the record a pointer to its value;
    // neither is copied.
    table.emplace(digest, ChunkInfo{&record, raw_size, delta});
    totals.unique_raw_bytes += raw_size;
    totals.stored_payload_bytes += stored_size;
    ++totals.unique_chunks;
  }
  // The order is needed: depths want the full table, totals want the figures from the entries, and
  // the extension validators are given entries that have already passed.
  check_delta_depths(chunks->as_object(), table);
  check_entries(*entries, *chunks, table, totals);
  check_totals(manifest.find("totals"), totals);
  check_extensions(manifest);
  check_catalog(manifest.find("catalog"));
}

// Returns a manifest only if it is valid and the container holds exactly the manifest and its
// declared chunks. Chunk contents are not read here.
base::Json read_manifest(const base::ZipReader& archive) {
  const auto& members = archive.entries();
  std::unordered_set<std::string_view> names;
  names.reserve(members.size());
  for (const base::ZipEntry& member : members) {
    // Comes first because all later lookups go by name, and with duplicates a name would not say
    // which member is meant.
    if (!names.insert(member.name).second) {
      throw FormatError("archive contains duplicate ZIP members");
    }
  }
  const base::ZipEntry* manifest_member = archive.find(MANIFEST_NAME);
  if (manifest_member == nullptr) {
    try {
      // Thrown and caught at once only to have an active exception, so that the FormatError
      // carries the missing name as its nested cause.
      throw std::out_of_range(std::string(MANIFEST_NAME));
    } catch (const std::out_of_range&) {
      std::throw_with_nested(FormatError("Vellox manifest is missing"));
    }
  }
  // The size given in the directory is tested before any byte is read, and the same limit is
  // passed to read() again below.
  if (manifest_member->uncompressed_size > MAX_MANIFEST_SIZE || manifest_member->method != 0) {
    throw FormatError("Vellox manifest violates format limits");
  }
  base::Json manifest;
  try {
    const base::Bytes bytes = archive.read(*manifest_member, MAX_MANIFEST_SIZE);
    const std::string_view text = base::as_chars(bytes);
    // The exception type is chosen to land in the last handler below, which reports bad encoding
    // as corruption like the other read and parse failures.
    if (!base::is_valid_utf8(text)) throw std::invalid_argument("manifest is not valid UTF-8");
    manifest = base::parse_json(text, MANIFEST_JSON_READING);
  } catch (const base::ZipError&) {
    std::throw_with_nested(FormatError("Vellox manifest is corrupt"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(FormatError("Vellox manifest is corrupt"));
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(FormatError("Vellox manifest is corrupt"));
  }
  validate_manifest(manifest);

  const base::JsonObject& chunks = manifest.at("chunks").as_object();
  // Equal counts plus the presence of each chunk leave no room for extras: 3 chunks need 4
  // distinct names, the fourth being the manifest. The count also spares the lookups when it is
  // already wrong.
  bool same_set = names.size() == chunks.size() + 1;
  if (same_set) {
    for (const auto& member : chunks) {
      if (names.count(std::string(CHUNK_PREFIX).append(member.key)) == 0) {
        same_set = false;
        break;
      }
    }
  }
  if (!same_set) throw FormatError("archive contains missing or undeclared ZIP members");
  for (const base::ZipEntry& member : members) {
    // Chunks carry their own codec, so the ZIP method has to be 0 (stored) throughout. A wrong
    // method is reported only after the set of names has been found right.
    if (member.method != 0) throw FormatError("ZIP-level compression is forbidden inside Vellox");
  }
  return manifest;
}

namespace {

// The member of a declared chunk, once its size agrees with the chunk record.
const base::ZipEntry& encoded_chunk_member(const base::ZipReader& archive, std::string_view digest,
                                           const base::Json& metadata, const std::string& label) {
  const std::string name = std::string(CHUNK_PREFIX) + std::string(digest);
  const base::ZipEntry* member = archive.find(name);
  if (member == nullptr) {
    // As for the manifest, this gives the error a nested cause naming the missing member.
    try {
      throw std::out_of_range(name);
    } catch (const std::out_of_range&) {
      std::throw_with_nested(IntegrityError(label + " is missing or corrupt"));
    }
  }
  const Json* stored = metadata.find("stored_size");
  const std::optional<std::uint64_t> stored_size =
      stored != nullptr ? stored->to_uint64() : std::nullopt;
  // A record with a missing or unusable size is refused like a differing one, so callers can rely
  // on the member's size matching the record.
  if (!stored_size || member->uncompressed_size != *stored_size) {
    throw IntegrityError(label + " has an inconsistent ZIP size");
  }
  return *member;
}

}  // namespace

// Returns the bytes as stored, still encoded. The digest only forms the member name and the error
// label; it is not compared with the bytes here.
base::Bytes read_encoded_chunk(const base::ZipReader& archive, std::string_view digest,
                               const base::Json& metadata) {
  const std::string label = "stored chunk " + std::string(digest);
  const base::ZipEntry& member = encoded_chunk_member(archive, digest, metadata, label);
  base::Bytes bytes;
  try {
    bytes = archive.read(member, member.uncompressed_size);
  } catch (const base::ZipError&) {
    std::throw_with_nested(IntegrityError(label + " is corrupt"));
  }
  // read() is given the size as an upper bound, so a shorter result has to be caught separately.
  if (bytes.size() != member.uncompressed_size) {
    throw IntegrityError(label + " has an inconsistent size");
  }
  return bytes;
}

// Reads into a buffer the caller can reuse from chunk to chunk. The result is a view, to be used
// before the next call or any other change to that buffer.
base::ByteView read_encoded_chunk(const base::ZipReader& archive, std::string_view digest,
                                  const base::Json& metadata, base::Bytes& buffer) {
  const std::string label = "stored chunk " + std::string(digest);
  const base::ZipEntry& member = encoded_chunk_member(archive, digest, metadata, label);
  // Only a stored member no larger than the container is read in place, so that the buffer is
  // bounded by the file as read() bounds it; any other goes through read().
  constexpr std::uint16_t STORED = 0;
  // The last test matters where size_t is narrower than 64 bits: the cast below would otherwise
  // cut the size.
  if (member.method != STORED || member.compressed_size != member.uncompressed_size ||
      member.uncompressed_size > archive.file_size() ||
      member.uncompressed_size > std::numeric_limits<std::size_t>::max()) {
    buffer = read_encoded_chunk(archive, digest, metadata);
    return buffer;
  }
  // Grown only: a buffer already as large is reused without being cleared again.
  const auto size = static_cast<std::size_t>(member.uncompressed_size);
  if (buffer.size() < size) {
    // Emptied before growing, so that the old bytes are not copied and the old storage can be
    // released before the larger block is requested.
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.resize(size);
  }
  try {
    // Returns the reader's view and not the whole buffer, which may be longer: after a chunk of
    // 100 bytes, one of 40 leaves 60 old bytes at the end.
    return archive.read_into(member, buffer);
  } catch (const base::ZipError&) {
    std::throw_with_nested(IntegrityError(label + " is corrupt"));
  }
}

}  // namespace vellox::format
