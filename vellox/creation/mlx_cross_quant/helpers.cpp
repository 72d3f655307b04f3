// The module's file and document helpers: digests, the atomic canonical write, member paths under
// a folder, the strict JSON reading and the two manifest digests.
#include <stdexcept>

#include "base/fs.hpp"
#include "base/sha256_read_ahead.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using base::JsonObject;

// Combines path checks, strict parsing, atomic writing and hashing for the cross-quant manifests
// and files. Both manifest digests follow one path: without copies the top-level members except
// the named digest fields, canonical_json turns the copy into text, and that text is hashed. A
// digest can therefore sit in the same document it describes. The contract digest covers the
// stored recipe digest, so the recipe digest has to be final before the contract digest is
// computed.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    // Whole components are compared, not characters: /a/bc is not inside /a/b, while a path equal
    // to the root counts as inside.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Only top-level keys are dropped; a nested member with the same name stays in the copy and so in
// the digest.
JsonObject without(const Json& manifest, std::initializer_list<std::string_view> keys) {
  JsonObject out;
  for (const base::JsonMember& member : manifest.as_object()) {
    if (std::find(keys.begin(), keys.end(), member.key) == keys.end()) {
      out.insert_or_assign(member.key, member.value);
    }
  }
  return out;
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  // The restore proves every file it wrote by reading it back: the reads overlap the hashing.
  return base::sha256_file_read_ahead(path, base::Links::Follow, chunk_size);
}

void write_json_atomic(const std::filesystem::path& path, const Json& payload) {
  const std::string bytes = format::canonical_json(payload);
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) base::make_directories(path.parent_path());
  // Synced before the rename and the folder after it: a published document survives a crash.
  base::atomic_write_file(path, base::as_bytes(bytes), {.mode = 0600, .overwrite = true});
}

std::filesystem::path member_path(const std::filesystem::path& root, std::string_view value) {
  const std::filesystem::path relative = format::validate_member_path(value);
  const std::filesystem::path target = root / relative;
  // The textual check cannot see links. Both sides are resolved because the root may itself be
  // reached through a link, and comparing a resolved path with an unresolved one would refuse
  // valid members.
  if (!inside(base::real_path(target), base::real_path(root))) {
    throw errors::VelloxError("MLX cross-quant path escapes its root: " + base::quoted(value));
  }
  // The joined path is returned, not the resolved one, so links that stay within the root remain
  // in it.
  return target;
}

Json parse_json_strict(std::string_view text) {
  base::JsonReadOptions options;
  // Strictness here concerns repeated keys and size; non-finite numbers are let through.
  options.allow_nonfinite = true;
  options.max_bytes = format::MAX_MANIFEST_SIZE;
  try {
    return base::parse_json(text, options);
  } catch (const base::JsonParseError& error) {
    if (error.reason() != base::JsonParseError::Reason::DuplicateKey) throw;
    throw errors::FormatError("MLX cross-quant JSON repeats key " +
                              base::quoted(error.duplicate_key()));
  }
}

std::string contract_sha256(const Json& manifest) {
  return format::sha256_bytes(format::canonical_json(without(manifest, {"contract_sha256"})));
}

// Reduces parent.archive to its path before hashing: {"path": "p", "size": 5} hashes as {"path":
// "p"}, so changes to the other archive fields leave this digest alone. The edit is made on the
// copy, never on the caller's manifest.
std::string recipe_sha256(const Json& manifest) {
  JsonObject copy = without(manifest, {"contract_sha256", "recipe_sha256"});
  Json* parent = copy.find("parent");
  Json* archive = parent != nullptr && parent->is_object() ? parent->find("archive") : nullptr;
  const Json* path = archive != nullptr && archive->is_object() ? archive->find("path") : nullptr;
  // An archive object without a path is refused as well. The pointer leads into the archive
  // object, whose replacement copies the path value before the old object goes.
  if (path == nullptr) {
    throw errors::FormatError("MLX cross-quant parent archive contract is malformed");
  }
  *archive = JsonObject{{"path", *path}};
  return format::sha256_bytes(format::canonical_json(copy));
}

}  // namespace vellox::mlx_cross_quant::detail
