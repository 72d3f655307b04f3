// Extracting one tensor of an artifact into a file outside the catalog.
#include <chrono>

#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// A tensor index that is not the shape verification and export accept is refused, never read
// as one without tensors.
const base::JsonArray& tensors_of(const Json& entry) {
  // Static because the function returns a reference, which must outlive the call.
  static const base::JsonArray none;
  // Dereferenced unchecked below: callers pass only entries that have this member.
  const Json* index = entry.find("tensor_index");
  if (!index->is_object()) detail::malformed_entry();
  const Json* tensors = index->find("tensors");
  // An index without a tensor list counts as empty, while a list of another type is refused.
  if (tensors == nullptr) return none;
  if (!tensors->is_array()) detail::malformed_entry();
  for (const Json& tensor : tensors->as_array()) {
    if (!tensor.is_object()) detail::malformed_entry();
  }
  return tensors->as_array();
}

}  // namespace

// Narrows the indexed entries by file, requires exactly one tensor of the given name, then joins
// its decoded chunks in a temporary file that is published only once length and digest match.
Json catalog_extract_tensor(const fs::path& catalog, std::string_view selector,
                            std::string_view name, const fs::path& output,
                            const ExtractOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  const Json& record = detail::resolve_selector(root, records, selector);
  std::vector<const Json*> candidates;
  for (const Json& entry : record.find("content")->find("entries")->as_array()) {
    if (!entry.is_object()) detail::malformed_entry();
    if (entry.find("tensor_index") != nullptr) {
      // Called for its checks alone. A malformed index in any entry stops the extraction, even if
      // the file option would have excluded that entry.
      tensors_of(entry);
      candidates.push_back(&entry);
    }
  }
  if (options.file) {
    std::vector<const Json*> exact, by_name;
    for (const Json* entry : candidates) {
      const std::string path(base::text_member_or(*entry, "path"));
      const std::size_t slash = path.rfind('/');
      if (path == *options.file) exact.push_back(entry);
      // Compares the part after the last slash: "weights/part1.bin" has its slash at 7, so the
      // name starts at 8. A path without a slash is compared whole.
      if (path.substr(slash == std::string::npos ? 0 : slash + 1) == *options.file) {
        by_name.push_back(entry);
      }
    }
    // A full path wins over basenames: "model.bin" picks the entry of that path even when
    // "sub/model.bin" exists. With only "a/model.bin" and "b/model.bin" it is ambiguous.
    if (!exact.empty()) {
      candidates = exact;
    } else if (by_name.size() == 1) {
      candidates = by_name;
    } else if (by_name.empty()) {
      throw VelloxError("artifact contains no indexed tensor file " + base::quoted(*options.file));
    } else {
      throw VelloxError("tensor file basename " + base::quoted(*options.file) + " is ambiguous");
    }
  }
  const Json* found_entry = nullptr;
  const Json* found = nullptr;
  // Counts across all remaining candidates, so a name repeated within one file is ambiguous just
  // like one found in two files.
  std::size_t matches = 0;
  for (const Json* entry : candidates) {
    for (const Json& tensor : tensors_of(*entry)) {
      if (base::text_member_or(tensor, "name") == name && tensor.find("name")->is_string()) {
        found_entry = entry;
        found = &tensor;
        ++matches;
      }
    }
  }
  if (matches == 0) throw VelloxError("artifact contains no tensor " + base::quoted(name));
  if (matches > 1) {
    throw VelloxError("tensor " + base::quoted(name) + " is ambiguous; select its file");
  }
  std::set<std::string> digests;
  const Json* chunk_list = found->find("chunks");
  if (chunk_list != nullptr && chunk_list->is_array()) {
    for (const Json& digest : chunk_list->as_array()) {
      // The set only gathers what the closure must cover, so repeats collapse and non-text digests
      // are passed over; the write loop refuses those.
      if (digest.is_string()) digests.insert(digest.as_string());
    }
  }
  // Includes the metadata of delta bases, which the cache needs to decode a chunk stored against
  // another object.
  const JsonObject closure = detail::object_closure(root, digests);
  detail::CatalogChunkCache cache(root);
  const fs::path destination = detail::external_output(root, output);
  base::make_directories(destination.parent_path());
  // Tested before any chunk is decoded.
  if (!options.overwrite && fs::exists(fs::status(destination))) {
    throw VelloxError("tensor output already exists: " + destination.string());
  }
  std::uint64_t count = 0;
  {
    base::FilePublication publication(destination, {.sync_folder = false});
    base::Sha256 hash;
    if (chunk_list != nullptr && chunk_list->is_array()) {
      // Walks the list and not the set, because the tensor's bytes depend on list order and a
      // repeated digest must be written each time.
      for (const Json& digest : chunk_list->as_array()) {
        if (!digest.is_string()) detail::malformed_entry();
        // The reference is valid only until the next call on the cache, so writing, hashing and
        // counting all finish within this iteration.
        const base::Bytes& bytes = cache.get(digest.as_string(), closure);
        publication.write(bytes);
        hash.update(bytes);
        count += bytes.size();
      }
    }
    const Json* length = found->find("length");
    // Both the length and the digest must match: chunks of 4096 and 1000 bytes need a declared
    // length of 5096. A tensor without a chunk list yields zero bytes and passes only if its
    // record declares length 0 and the digest of empty input.
    if (length == nullptr || !length->is_integer() || length->to_uint64() != count ||
        hash.finish_hex() != base::text_member_or(*found, "sha256")) {
      throw IntegrityError("tensor " + base::quoted(name) + " fails SHA-256 verification");
    }
    // Reached only after the check above, so bytes that fail it never appear under the destination
    // name.
    publication.commit();
  }
  // Optional members that the tensor lacks are reported as null.
  const auto member = [&](std::string_view key) {
    const Json* value = found->find(key);
    return value == nullptr ? Json() : *value;
  };
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"artifact_id", *record.find("id")},
                         {"file", *found_entry->find("path")},
                         {"tensor", *found->find("name")},
                         {"dtype", member("dtype")},
                         {"shape", member("shape")},
                         {"output", Json(destination.string())},
                         {"written_bytes", Json(count)},
                         {"sha256", member("sha256")},
                         {"verified", Json(true)},
                         {"seconds", Json(seconds)}});
}

}  // namespace vellox::catalog
