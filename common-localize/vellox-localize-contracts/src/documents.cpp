/*
 * Reads and writes JSON documents in one exact text form and supplies the checks their record
 * readers share. read_exact bounds and scans the text, parses it, then compares it with what
 * write_canonical makes of the result, reporting the step that failed. Record readers then wrap
 * the parsed value in Fields and pass its members to the read functions, which throw RecordRefused
 * on a mismatch. Fields keeps pointers into that value, so the value must outlive it and stay
 * unchanged. The remaining helpers check labels and handle tagged digests, base64url and
 * signatures.
 */
#include "common-localize/vellox-localize-contracts/src/documents.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "common-localize/vellox-localize-contracts/src/json_bounds.hpp"

namespace vellox_localize_contracts::detail {

namespace {

// Whether the value holds only what the localize value model writes back as it was read.
bool writable(const Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Float:
      // JSON has no spelling for NaN or infinity.
      return std::isfinite(value.as_float());
    case base::JsonKind::Integer:
      // A big integer passes only if it fits 64 unsigned bits: 2^64 - 1 does, 2^64 does not.
      return !value.is_big_integer() || value.to_uint64().has_value();
    case base::JsonKind::Array:
      return std::all_of(value.as_array().begin(), value.as_array().end(), writable);
    case base::JsonKind::Object:
      for (const base::JsonMember& member : value.as_object()) {
        if (!writable(member.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::optional<std::string> write_canonical(const Json& value) {
  // The newline added below belongs to the canonical form, so text without it fails read_exact.
  if (!writable(value)) return std::nullopt;
  std::string out = base::write_json(value, {.sort_keys = true});
  out.push_back('\n');
  return out;
}

ExactStep read_exact(std::string_view text, std::size_t bound, Json& value) {
  // Empty text is reported as TooLarge too.
  if (text.empty() || text.size() > bound) return ExactStep::TooLarge;
  // The scan runs before the parser builds any values from the text.
  const json_bounds::JsonBoundsReport scan = json_bounds::inspect_localize_json(text, bound);
  if (!scan.ok) {
    return scan.failure == json_bounds::JsonBoundsFailure::Syntax ? ExactStep::Syntax
                                                                  : ExactStep::Limits;
  }
  base::JsonReadOptions options = base::JsonReadOptions{};
  // A repeated key that gets past the scan is caught by the comparison: {"a":1,"a":2} is rewritten
  // as {"a":2}, which differs from the input.
  options.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins;
  options.max_bytes = bound;
  try {
    value = base::parse_json(text, options);
  } catch (const base::JsonParseError&) {
    return ExactStep::InvalidJson;
  }
  // The caller's value is already set here, so it may be used only when the result is Ok.
  const std::optional<std::string> canonical = write_canonical(value);
  if (!canonical || *canonical != text) return ExactStep::Noncanonical;
  return ExactStep::Ok;
}

Fields::Fields(const Json& value, std::initializer_list<std::string_view> names, bool positional,
               std::initializer_list<std::string_view> optional, bool trailing_optional)
    : names_(names), optional_(optional), values_(names.size(), nullptr) {
  if (value.is_object()) {
    const base::JsonObject& object = value.as_object();
    for (const base::JsonMember& member : object) {
      const auto at = std::find(names_.begin(), names_.end(), member.key);
      if (at == names_.end()) throw RecordRefused{};
      values_[static_cast<std::size_t>(at - names_.begin())] = &member.value;
    }
  } else if (positional && value.is_array()) {
    const base::JsonArray& array = value.as_array();
    // With three names, an array of two is accepted as well. The last slot then stays null, and
    // the loop below still refuses it unless that name is listed as optional.
    const bool short_form = trailing_optional && array.size() + 1 == names_.size();
    if (array.size() != names_.size() && !short_form) throw RecordRefused{};
    for (std::size_t i = 0; i < array.size(); ++i) values_[i] = &array[i];
  } else {
    throw RecordRefused{};
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const bool is_optional =
        std::find(optional_.begin(), optional_.end(), names_[i]) != optional_.end();
    if (values_[i] == nullptr && !is_optional) throw RecordRefused{};
    // An explicit null in an optional member counts as absent. In a required member it is kept,
    // and refusing it is left to the member's reader.
    if (is_optional && values_[i] != nullptr && values_[i]->is_null()) values_[i] = nullptr;
  }
}

const Json* Fields::get(std::string_view name) const {
  const auto at = std::find(names_.begin(), names_.end(), name);
  // An undeclared name is a mistake in the calling code, not in the document, hence a different
  // exception.
  if (at == names_.end()) throw std::logic_error("record member not declared");
  return values_[static_cast<std::size_t>(at - names_.begin())];
}

const Json& Fields::need(std::string_view name) const {
  const Json* value = get(name);
  if (value == nullptr) throw RecordRefused{};
  return *value;
}

std::uint64_t read_u64(const Json& value) {
  const std::optional<std::uint64_t> number = value.to_uint64();
  if (!number) throw RecordRefused{};
  return *number;
}

std::uint64_t read_bounded(const Json& value, std::uint64_t maximum) {
  const std::uint64_t number = read_u64(value);
  // The maximum is inclusive: with 65535, a caller can narrow the result to 16 bits without loss.
  if (number > maximum) throw RecordRefused{};
  return number;
}

std::string read_text(const Json& value) {
  if (!value.is_string()) throw RecordRefused{};
  return std::string(value.as_string_view());
}

bool read_bool(const Json& value) {
  if (!value.is_bool()) throw RecordRefused{};
  return value.as_bool();
}

std::optional<std::string> read_optional_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return read_text(*value);
}

std::optional<bool> read_optional_bool(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return read_bool(*value);
}

std::vector<std::string> read_texts(const Json& value) {
  return read_list<std::string>(value, read_text);
}

std::size_t read_enum(const Json& value, std::initializer_list<std::string_view> names,
                      bool object_form) {
  // The result is a position in names, so their order is part of the caller's contract. With names
  // a and b, "b" gives 1, and so does {"b":null} when object_form is set.
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string_view();
  } else if (object_form && value.is_object() && value.size() == 1) {
    const base::JsonMember& member = value.as_object().members()[0];
    if (!member.value.is_null()) throw RecordRefused{};
    name = member.key;
  } else {
    throw RecordRefused{};
  }
  std::size_t index = 0;
  for (const std::string_view candidate : names) {
    if (candidate == name) return index;
    ++index;
  }
  throw RecordRefused{};
}

Json texts_json(const std::vector<std::string>& texts) {
  base::JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return Json(std::move(array));
}

Json optional_text_json(const std::optional<std::string>& text) {
  // Absence is written as null, not by dropping the key; Fields turns it back into absence for
  // optional members.
  return text ? Json(*text) : Json(nullptr);
}

Json optional_bool_json(const std::optional<bool>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool hex64(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

bool pipeline_label(std::string_view text, std::size_t maximum) noexcept {
  // Capitals are allowed here but not a slash; product_label is the reverse.
  if (text.empty() || text.size() > maximum) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

bool product_label(std::string_view text, std::size_t maximum) noexcept {
  if (text.empty() || text.size() > maximum) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == '_';
  });
}

bool language_tag(std::string_view text) noexcept {
  // Lowercase tags such as zh-hans pass; EN, -en and en--us do not.
  if (text.size() < 2 || text.size() > 35) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  char previous = '\0';
  for (const char c : text) {
    if (c == '-') {
      if (previous == '-') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
    previous = c;
  }
  return true;
}

std::string tagged_message(std::string_view tag, std::string_view bytes) {
  std::string message;
  message.reserve(tag.size() + 1 + bytes.size());
  message.append(tag);
  // The zero byte marks where the tag ends, so tag ab with c and tag a with bc give different
  // messages.
  message.push_back('\0');
  message.append(bytes);
  return message;
}

std::string tagged_sha256(std::string_view tag, std::string_view bytes) {
  // Hashes the same bytes tagged_message would build, without copying them.
  base::Sha256 digest;
  digest.update(base::as_bytes(tag));
  const std::uint8_t zero = 0;
  digest.update(base::ByteView(&zero, 1));
  digest.update(base::as_bytes(bytes));
  const base::Sha256Digest sum = digest.finish();
  return base::hex_encode(sum);
}

std::optional<base::Bytes> exact_base64url_decode(std::string_view text) {
  try {
    base::Bytes bytes = base::base64url_decode(text);
    // Encoding again refuses other spellings of the same bytes: Zh carries stray low bits, while
    // the byte it stands for is written Zg.
    if (base::base64url_encode(bytes) != text) return std::nullopt;
    return bytes;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string base64url(std::string_view bytes) {
  return base::base64url_encode(base::as_bytes(bytes));
}
std::string base64url(base::ByteView bytes) { return base::base64url_encode(bytes); }

std::string sign_base64url(base::ByteView seed, std::string_view message) {
  // Signs the message as given; a caller that needs a tag must put it in first.
  const std::array<std::uint8_t, 64> signature =
      base::crypto::ed25519_sign(seed, base::as_bytes(message));
  return base::base64url_encode(signature);
}

}  // namespace vellox_localize_contracts::detail
