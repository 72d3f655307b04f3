/*
 * Checks the metadata of a codec bundle against the list of entries in its archive, and computes
 * the digest that seals that metadata. Validation runs from the outside in: format and version,
 * codec, dictionary and model, then each resource against the file entry it names, and last the
 * digest over the whole object. The first mismatch throws FormatError, and a normal return means
 * that every check passed. No file content is read here; sizes and digests are compared only as
 * the two JSON sides state them.
 */
#include "vellox/archive/codec_bundle_contract.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::codec_bundle_contract {
namespace {

using base::is_text;
using base::Json;
using errors::FormatError;

// A field missing on both sides counts as a mismatch, so two absent digests cannot pass as equal.
bool same(const Json* a, const Json* b) { return a != nullptr && b != nullptr && *a == *b; }

// The digest cannot cover itself, so its field is dropped from a copy and the caller's object
// stays unchanged. The argument must already be an object.
Json codec_bundle_payload(const Json& extension) {
  base::JsonObject payload = extension.as_object();
  payload.erase("bundle_sha256");
  return payload;
}

void validate_model(const Json* model) {
  if (model == nullptr || !model->is_object()) {
    throw FormatError("codec bundle model contract must be an object");
  }
  activation_format::detail::identifier(model->find("id"), "codec_bundle.model.id");
  // The revision is optional: absent and null are both accepted, but a value that is present must
  // pass the identifier check.
  if (const Json* revision = model->find("revision"); revision != nullptr && !revision->is_null()) {
    activation_format::detail::identifier(revision, "codec_bundle.model.revision");
  }
  const Json* sha256 = model->find("sha256");
  if (sha256 == nullptr || !format::is_digest(*sha256)) {
    throw FormatError("codec bundle model digest is malformed");
  }
  for (const char* key : {"layer", "hidden_size"}) {
    const Json* value = model->find(key);
    // The sign is read from the integer's text, which avoids converting the number to a
    // fixed-width type.
    const bool negative =
        value != nullptr && value->is_integer() && value->integer_text().front() == '-';
    if (value == nullptr || !value->is_integer() || negative) {
      throw FormatError(std::string("codec bundle model ") + key + " is malformed");
    }
  }
  // Zero is refused for the hidden size alone, as layer 0 is valid. The loop above has already
  // shown that the key exists.
  if (model->at("hidden_size") == Json(0)) {
    throw FormatError("codec bundle hidden size must be positive");
  }
}

// The lower-cased suffix of a member path's last component; empty when its last dot is the first
// or the last character of the name.
std::string suffix_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // With "a/weights.tar.GZ" the last dot gives ".gz", while "a/.json" and "a/weights." give an
  // empty suffix.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  // ASCII folding suffices: no non-ASCII character folds onto the letters of a known suffix.
  return base::ascii_lower(name.substr(dot));
}

}  // namespace

// The extension must prove to be an object before its fields are looked up. The caller must keep
// both arguments alive and unchanged during the call, because the lookup tables below hold views
// and pointers into them.
void validate_codec_bundle(const Json& extension, const Json& entries) {
  if (!extension.is_object()) throw FormatError("codec bundle metadata must be an object");
  const Json* version = extension.find("version");
  if (!is_text(extension.find("format"), CODEC_BUNDLE_FORMAT) || version == nullptr ||
      *version != Json(CODEC_BUNDLE_VERSION)) {
    throw FormatError("codec bundle uses an unsupported format");
  }
  activation_format::detail::validate_codec(extension.find("codec"));
  activation_format::detail::identifier(extension.find("dictionary_id"),
                                        "codec_bundle.dictionary_id");
  validate_model(extension.find("model"));
  const Json* resources = extension.find("resources");
  if (resources == nullptr || !resources->is_array() || resources->size() == 0 ||
      resources->size() > MAX_CODEC_RESOURCES) {
    throw FormatError("codec bundle resources are missing or exceed the safety limit");
  }

  // Keyed by path, so a repeated path keeps its last entry and counts once in the size comparison
  // further down. If entries is not an array the map stays empty, and the first resource fails as
  // absent.
  std::unordered_map<std::string_view, const Json*> files;
  if (entries.is_array()) {
    for (const Json& entry : entries.as_array()) {
      const Json* path = entry.find("path");
      if (is_text(entry.find("type"), "file") && path != nullptr && path->is_string()) {
        files.insert_or_assign(path->as_string(), &entry);
      }
    }
  }
  std::unordered_set<std::string_view> seen_roles;
  std::unordered_set<std::string_view> seen_entries;
  for (const Json& resource : resources->as_array()) {
    if (!resource.is_object()) throw FormatError("codec bundle resource must be an object");
    const Json* role = resource.find("role");
    // A missing or non-string role becomes the end iterator, so the next test stops before it
    // dereferences role.
    const auto media_type = role != nullptr && role->is_string()
                                ? RESOURCE_MEDIA_TYPES.find(role->as_string())
                                : RESOURCE_MEDIA_TYPES.end();
    if (media_type == RESOURCE_MEDIA_TYPES.end() || seen_roles.count(role->as_string()) != 0) {
      throw FormatError("codec bundle resource role is unsupported or repeated");
    }
    if (!is_text(resource.find("media_type"), media_type->second)) {
      throw FormatError("codec bundle resource media type is inconsistent");
    }
    const Json* entry = resource.find("entry");
    if (entry == nullptr || !entry->is_string() || seen_entries.count(entry->as_string()) != 0) {
      throw FormatError("codec bundle resource entry is missing or repeated");
    }
    const auto file = files.find(entry->as_string());
    if (file == files.end()) throw FormatError("codec bundle resource entry is absent");
    // Ties the declaration to the archive's own entry: a resource stating 10 bytes for a file
    // listed with 12 is refused.
    if (!same(resource.find("bytes"), file->second->find("size")) ||
        !same(resource.find("sha256"), file->second->find("sha256"))) {
      throw FormatError("codec bundle resource size or digest is inconsistent");
    }
    // The lookup result is dereferenced directly, so a role added to RESOURCE_MEDIA_TYPES needs a
    // suffix in RESOURCE_SUFFIXES as well.
    if (suffix_of(entry->as_string_view()) != RESOURCE_SUFFIXES.find(role->as_string())->second) {
      throw FormatError("codec bundle resource uses an unsafe or inconsistent suffix");
    }
    seen_roles.insert(role->as_string());
    seen_entries.insert(entry->as_string());
  }
  for (const std::string& required : REQUIRED_RESOURCES) {
    if (seen_roles.count(required) == 0) {
      throw FormatError("codec bundle omits a required safe resource");
    }
  }
  // Every declared entry is a distinct file of the map, so equal sizes mean equal sets.
  if (seen_entries.size() != files.size()) {
    throw FormatError("codec bundle contains an undeclared file resource");
  }
  const Json* declared = extension.find("bundle_sha256");
  // The digest covers the whole extension except its own field, so even a key that no check above
  // looks at changes the result.
  if (!is_text(declared, codec_bundle_sha256(extension))) {
    throw FormatError("codec bundle logical digest is inconsistent");
  }
}

// Gives the same result whether or not bundle_sha256 is already set, so it serves both to fill in
// the field and to verify it.
std::string codec_bundle_sha256(const Json& extension) {
  return format::sha256_bytes(format::canonical_json(codec_bundle_payload(extension)));
}

}  // namespace vellox::codec_bundle_contract
