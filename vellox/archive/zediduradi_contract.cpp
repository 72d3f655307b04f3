/*
 * Validates the JSON metadata of an envelope that carries one payload, and ties it to the
 * container's list of entries. Validation runs from the outside in: the exact key set first, then
 * the fixed contract values, the label, the source and payload descriptors, the match with the
 * real file entry, and last the digest that seals the extension. The order matters, because later
 * steps look up keys that earlier ones have proved present. The first failed check throws, so a
 * normal return means that they all passed.
 */
#include "vellox/archive/zediduradi_contract.hpp"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "base/json_checks.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::zediduradi_contract {
namespace {

using base::has_exactly_keys;
using base::is_integer_at_least;
using base::is_text;
using base::Json;
using base::number_equals;
using errors::FormatError;

// The ASCII ranges are spelled out, so the result does not depend on the locale and the bytes of a
// multi-byte UTF-8 character are refused.
bool is_label_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void check_shape(const Json& extension) {
  if (!has_exactly_keys(
          extension, {"format", "version", "method", "self_contained", "required_parents", "label",
                      "source", "archive", "contract_sha256"})) {
    throw FormatError("zediduradi envelope metadata is malformed");
  }
}

// Relies on check_shape for the presence of the keys. The flag must be the boolean true, not
// merely a truthy value, and the parent list must be an array with no elements.
void check_contract(const Json& extension) {
  const Json& self_contained = extension.at("self_contained");
  const Json& parents = extension.at("required_parents");
  if (!is_text(extension.find("format"), ZEDIDURADI_ENVELOPE_FORMAT) ||
      !number_equals(extension.find("version"), ZEDIDURADI_ENVELOPE_VERSION) ||
      !is_text(extension.find("method"), ZEDIDURADI_METHOD) ||
      !(self_contained.is_bool() && self_contained.as_bool()) ||
      !(parents.is_array() && parents.size() == 0)) {
    throw FormatError("zediduradi envelope contract is unsupported");
  }
}

void check_label(const Json& label) {
  if (!label.is_string() || !is_safe_label(label.as_string_view())) {
    throw FormatError("zediduradi envelope label is unsafe");
  }
}

void check_source(const Json& source) {
  const auto malformed = [] { return FormatError("zediduradi source descriptor is malformed"); };
  if (!has_exactly_keys(source, {"container", "filename", "bytes", "sha256"})) throw malformed();
  const Json* container = source.find("container");
  if (!is_text(container, "gguf") && !is_text(container, "safetensors")) throw malformed();
  const Json& filename = source.at("filename");
  if (!filename.is_string() || filename.as_string_view().empty()) throw malformed();
  // An unsafe name is refused by the member-path rules with their own error.
  format::validate_member_path(filename.as_string_view());
  // The source must be a bare file name, so "dir/model.gguf" is refused here even if the path
  // rules accept it.
  if (filename.as_string_view().find('/') != std::string::npos) throw malformed();
  // Zero is accepted for the source size, whereas the payload descriptor needs at least 1.
  if (!is_integer_at_least(source.find("bytes"), 0)) throw malformed();
  if (!format::is_digest(source.at("sha256"))) throw malformed();
}

void check_payload(const Json& archive) {
  const auto malformed = [] { return FormatError("zediduradi payload descriptor is malformed"); };
  // The key check must stay first: short-circuiting keeps the at() call at the end from running on
  // a descriptor that lacks the key.
  if (!has_exactly_keys(archive, {"entry", "format", "version", "magic", "bytes", "sha256"}) ||
      !is_text(archive.find("entry"), ZEDIDURADI_ENTRY) ||
      !is_text(archive.find("format"), ZEDIDURADI_SUBFORMAT) ||
      !is_text(archive.find("magic"), ZEDIDURADI_MAGIC) ||
      !number_equals(archive.find("version"), ZEDIDURADI_SUBFORMAT_VERSION) ||
      // An empty payload cannot hold even the magic.
      !is_integer_at_least(archive.find("bytes"), 1) || !format::is_digest(archive.at("sha256"))) {
    throw malformed();
  }
}

bool equals(const Json* value, const Json& expected) {
  return value != nullptr && *value == expected;
}

// The payload must be the container's one and only file, with the size and digest the descriptor
// names; folders do not matter.
void check_binding(const Json& archive, const Json& entries) {
  // Points into entries and stays null until a file is found.
  const Json* file = nullptr;
  std::size_t files = 0;
  if (entries.is_array()) {
    for (const Json& entry : entries.as_array()) {
      if (!is_text(entry.find("type"), "file")) continue;
      // Keeps the first file but goes on counting, so one folder and two files give 2 and are
      // refused below.
      if (++files == 1) file = &entry;
    }
  }
  // The count is tested first because file is null when entries is not an array or holds no file.
  if (files != 1 || !is_text(file->find("path"), ZEDIDURADI_ENTRY) ||
      !equals(file->find("size"), archive.at("bytes")) ||
      !equals(file->find("sha256"), archive.at("sha256"))) {
    throw FormatError("zediduradi envelope does not bind its payload entry");
  }
}

}  // namespace

// Accepts 1 to 128 characters, starting with a letter or digit. "v1.0_a" passes, while ".." and
// "-x" fail on their first character. The empty test also protects front() and substr(1).
bool is_safe_label(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128 || !is_label_start(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!is_label_start(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The seal cannot cover itself, so its own key is left out before hashing. The result is therefore
// the same whether contract_sha256 is absent, stale or correct, and the input is not changed.
std::string zediduradi_contract_sha256(const base::Json& extension) {
  if (!extension.is_object()) throw std::invalid_argument("zediduradi extension must be an object");
  base::JsonObject sealed;
  sealed.reserve(extension.size());
  for (const base::JsonMember& member : extension.as_object()) {
    if (member.key != "contract_sha256") sealed.insert_or_assign(member.key, member.value);
  }
  return format::sha256_bytes(format::canonical_json(Json(std::move(sealed))));
}

void validate_zediduradi_extension(const base::Json& extension, const base::Json& entries) {
  check_shape(extension);
  check_contract(extension);
  check_label(extension.at("label"));
  check_source(extension.at("source"));
  const Json& archive = extension.at("archive");
  // Must precede check_binding, which reads the payload's size and digest without checking them
  // again.
  check_payload(archive);
  check_binding(archive, entries);
  // Last, so that an extension with a wrong field and a stale seal reports the field.
  if (!is_text(extension.find("contract_sha256"), zediduradi_contract_sha256(extension))) {
    throw FormatError("zediduradi envelope contract digest is inconsistent");
  }
}

}  // namespace vellox::zediduradi_contract
