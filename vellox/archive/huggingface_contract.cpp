/*
 * Validates the provenance block of an archive manifest and computes its tree digest. Both jobs
 * share build_tree, which walks the entries once and yields file count, byte total and digest;
 * validation has it throw on a file outside the root, while tree_sha256 has it skip such files.
 * Validation goes from the block's format and fields to the entry paths and compares the
 * recomputed figures last, so later steps can rely on earlier ones.
 */
#include "vellox/archive/huggingface_contract.hpp"

#include <array>
#include <cmath>
#include <set>

#include "base/hex.hpp"
#include "base/json_checks.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::huggingface_contract {
namespace {

using base::has_exactly_keys;
using base::is_text;
using base::Json;
using base::number_equals;
using errors::FormatError;

const std::string& entry_path(const Json& entry) { return entry.at("path").as_string(); }

// A missing or non-string type counts as not a file.
bool is_file(const Json& entry) {
  const Json* type = entry.find("type");
  return type != nullptr && type->is_string() && type->as_string_view() == "file";
}

struct Tree {
  std::uint64_t files = 0;
  std::uint64_t raw_bytes = 0;
  std::string digest;
};

// Step 10's walk: every file entry must lie under the prefix; builds the tree list on the way.
Tree build_tree(const Json& entries, std::string_view root, bool check) {
  // The slash matters: root "tiny" gives "tiny/", which matches neither "tinyX/a" nor a file named
  // just "tiny".
  const std::string prefix = std::string(root) + "/";
  base::JsonArray list;
  Tree tree;
  for (const Json& entry : entries.as_array()) {
    if (!is_file(entry)) continue;
    const std::string& path = entry_path(entry);
    if (path.compare(0, prefix.size(), prefix) != 0) {
      if (check) throw FormatError("Hugging Face archive file is outside its root");
      continue;
    }
    const Json& size = entry.at("size");
    base::JsonObject item;
    // The path is stored relative to the root, so "tiny/sub/a" becomes "sub/a" and renaming the
    // root leaves the digest unchanged.
    item.insert_or_assign("path", Json(path.substr(prefix.size())));
    item.insert_or_assign("bytes", size);
    item.insert_or_assign("sha256", entry.at("sha256"));
    list.emplace_back(std::move(item));
    ++tree.files;
    // A size that does not convert counts as UINT64_MAX, and an overflowing sum is pinned there
    // too, so the total cannot wrap round to a small number.
    const std::uint64_t bytes = size.to_uint64().value_or(UINT64_MAX);
    if (base::add_overflows(tree.raw_bytes, bytes, tree.raw_bytes)) tree.raw_bytes = UINT64_MAX;
  }
  base::JsonObject document;
  document.insert_or_assign("files", Json(std::move(list)));
  // The list keeps manifest order, so the same files in another order give another digest.
  tree.digest = format::sha256_bytes(format::canonical_json(Json(std::move(document))));
  return tree;
}

}  // namespace

bool is_commit(std::string_view text) noexcept { return base::is_lower_hex(text, 40); }

// ARCHIVE_ROOT states the same rule but is not evaluated here, so the two have to be changed
// together.
bool is_archive_root(std::string_view text) noexcept {
  // Empty text has to be turned away first: front needs a character, and substr(1) would throw
  // inside a noexcept function.
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string tree_sha256(const base::Json& entries, std::string_view root) {
  return build_tree(entries, root, false).digest;
}

void validate_huggingface_extension(const base::Json& value, const base::Json& entries,
                                    std::string_view manifest_kind) {
  if (!value.is_object()) throw FormatError("Hugging Face provenance must be an object");
  // Format and version are tested before the key set, so a block of another version with extra
  // keys is reported as unsupported, not as malformed.
  if (!is_text(value.find("format"), HUGGINGFACE_FORMAT) ||
      !number_equals(value.find("version"), HUGGINGFACE_VERSION)) {
    throw FormatError("unsupported Hugging Face provenance format");
  }
  // Past this check each expected key is present, so the find results below are dereferenced
  // without a null test.
  if (!has_exactly_keys(value, {"format", "version", "kind", "source", "root", "files", "raw_bytes",
                                "tree_sha256"})) {
    throw FormatError("Hugging Face provenance fields are malformed");
  }
  const Json* kind = value.find("kind");
  // is_text runs first, so as_string_view is reached only when kind is one of the two strings.
  if (!(is_text(kind, "checkpoint") || is_text(kind, "adapter")) ||
      kind->as_string_view() != manifest_kind) {
    throw FormatError("Hugging Face provenance kind does not match the archive");
  }
  const Json* root = value.find("root");
  if (!root->is_string() || !is_archive_root(root->as_string_view())) {
    throw FormatError("Hugging Face provenance root is invalid");
  }
  const Json* source = value.find("source");
  if (!source->is_object() || !has_exactly_keys(*source, {"type", "identifier", "revision"})) {
    throw FormatError("Hugging Face provenance source is malformed");
  }
  const Json* type = source->find("type");
  const Json* identifier = source->find("identifier");
  const bool hub = is_text(type, "hub");
  if (!(hub || is_text(type, "local")) || !identifier->is_string() ||
      identifier->as_string_view().empty()) {
    throw FormatError("Hugging Face provenance source is invalid");
  }
  const Json* revision = source->find("revision");
  if (hub) {
    if (!revision->is_string() || !is_commit(revision->as_string_view())) {
      throw FormatError("Hugging Face Hub source is not commit-pinned");
    }
  } else if (!revision->is_null()) {
    throw FormatError("local Hugging Face provenance unexpectedly declares a revision");
  }
  const std::string& root_text = root->as_string();
  const std::string prefix = root_text + "/";
  // This loop covers directories too, and the root folder itself is allowed. A file whose path
  // equals the root passes here and is refused by build_tree.
  for (const Json& entry : entries.as_array()) {
    const std::string& path = entry_path(entry);
    if (path != root_text && path.compare(0, prefix.size(), prefix) != 0) {
      throw FormatError("Hugging Face archive contains paths outside its root");
    }
  }
  const Tree tree = build_tree(entries, root_text, true);
  if (!number_equals(value.find("files"), tree.files)) {
    throw FormatError("Hugging Face provenance files is inconsistent");
  }
  if (!number_equals(value.find("raw_bytes"), tree.raw_bytes)) {
    throw FormatError("Hugging Face provenance raw_bytes is inconsistent");
  }
  if (!is_text(value.find("tree_sha256"), tree.digest)) {
    throw FormatError("Hugging Face provenance tree_sha256 is inconsistent");
  }
}

}  // namespace vellox::huggingface_contract
