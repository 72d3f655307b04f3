/*
 * Turns transfer documents into canonical text and reads them back into typed values. A reader
 * parses bytes with read_one_value, lays out a record by field position with Record::open, then
 * hands the slots to the read functions, which give nothing for a missing slot or a wrong kind.
 * Records and EnvelopeMembers hold pointers into the parsed value, so that value must outlive
 * them. Reading tolerates repeated keys and array-form records; refusing them is left to the
 * caller, who writes the result again and compares it with the input.
 */
#include "vellox-razod-agent/src/documents/transport/document.hpp"

#include <stdexcept>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

namespace vellox_razod_agent::transport::document {
namespace {

// Transfer documents nest a few levels at most; a deeper input is no document of theirs.
constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

WriteStatus write_canonical(const base::Json& value, std::size_t max_text_bytes, std::string& out) {
  // The compact writer with sorted keys is the canonical form: its escapes are the mandatory ones
  // (lower-case \u00xx for other control characters, everything else as itself) and it writes
  // integers of any size exactly.
  try {
    // Sorting makes the text independent of insertion order, so functions that build objects may
    // add members in whatever order reads best.
    out = base::write_json(value, {.sort_keys = true});
  } catch (const std::invalid_argument&) {
    return WriteStatus::Unwritable;
  }
  // The limit is tested before the line feed is added, so a Written text can be max_text_bytes + 1
  // bytes long. Callers with a limit on the whole text pass one byte less.
  if (out.size() > max_text_bytes) return WriteStatus::TooLarge;
  out.push_back('\n');
  return WriteStatus::Written;
}

std::optional<base::Json> read_one_value(std::string_view bytes) {
  try {
    // With the last value winning, {"a":1,"a":2} is read as {"a":2}, whose text differs from the
    // input. The byte limit is the input's own size, so a real bound has to be applied before the
    // call.
    return base::parse_json(bytes,
                            {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                             .max_bytes = bytes.size(),
                             .max_depth = MAX_DEPTH});
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

// Slot i belongs to the i-th field in both forms, so the indexes a caller passes to get must
// follow the order of its own field list.
std::optional<Record> Record::open(const base::Json& value, std::initializer_list<Field> fields) {
  Record record;
  // Slots start as null so that a missing optional member can be told apart later, and so that
  // each field has a slot even when nothing was found for it.
  record.values_.assign(fields.size(), nullptr);
  if (value.is_array()) {
    const base::JsonArray& items = value.as_array();
    // The array form has no way to leave out an optional field: its place must be filled, with
    // null for instance, or the count is wrong.
    if (items.size() != fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) record.values_[i] = &items[i];
    return record;
  }
  if (!value.is_object()) return std::nullopt;
  // Counting matches finds unknown members without a second lookup: for the fields id and name, an
  // object with id, name and extra gives 2 found against a size of 3. This needs distinct names in
  // the field list.
  std::size_t found = 0;
  std::size_t index = 0;
  for (const Field& field : fields) {
    if (const base::Json* member = value.find(field.name)) {
      record.values_[index] = member;
      ++found;
    } else if (!field.optional) {
      return std::nullopt;
    }
    ++index;
  }
  if (found != value.as_object().size()) return std::nullopt;  // a member no field names
  return record;
}

std::optional<std::string> read_string(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Nothing is a valid answer here, so the caller has to test `ok` as well; the result alone does
// not separate null from a number.
std::optional<std::string> read_optional_string(const base::Json* value, bool& ok) {
  ok = true;
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value->as_string();
}

std::optional<std::uint64_t> read_u64(const base::Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_uint64();
}

std::optional<bool> read_bool(const base::Json* value) {
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

// Both "adapter" and {"adapter": null} give the position of "adapter" in `names`. Callers cast
// that position to an enumeration, so the order of `names` must match the enumerators.
std::optional<std::size_t> read_enum(const base::Json* value,
                                     std::span<const std::string_view> names) {
  if (value == nullptr) return std::nullopt;
  std::string_view text;
  if (value->is_string()) {
    text = value->as_string_view();
  } else if (value->is_object() && value->as_object().size() == 1) {
    const base::JsonMember& member = value->as_object().members()[0];
    if (!member.value.is_null()) return std::nullopt;
    text = member.key;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// One item of another kind discards the whole list. An empty array gives an empty vector, which
// differs from nothing.
std::optional<std::vector<std::string>> read_strings(const base::Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value->as_array().size());
  for (const base::Json& item : value->as_array()) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.as_string());
  }
  return texts;
}

std::optional<std::vector<std::string>> read_string_record(const base::Json& value,
                                                           std::initializer_list<Field> fields) {
  const std::optional<Record> record = Record::open(value, fields);
  if (!record) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (std::size_t index = 0; index < fields.size(); ++index) {
    // A field marked optional gains nothing here: if it is missing, its slot is null and the whole
    // record is refused.
    std::optional<std::string> text = read_string(record->get(index));
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

base::Json string_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  base::Json value = base::Json::object();
  for (const auto& [name, text] : members) value[std::string(name)] = std::string(text);
  return value;
}

base::Json string_array(const std::vector<std::string>& items) {
  base::JsonArray array;
  array.reserve(items.size());
  for (const std::string& item : items) array.emplace_back(item);
  return base::Json(std::move(array));
}

bool is_identifier(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return false;
  // Explicit ASCII ranges keep the answer independent of the locale and refuse bytes of 0x80 and
  // above.
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(text.front())) return false;
  for (const char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Equal neighbours fail, so a pass also proves there are no duplicates. Lists of no or one text
// pass.
bool strictly_ordered(std::span<const std::string> texts) noexcept {
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (!(texts[i - 1] < texts[i])) return false;
  }
  return true;
}

std::optional<Keyring> Keyring::create(
    std::span<const std::pair<std::string, Ed25519PublicKey>> keys, std::size_t max_keys) {
  if (keys.empty()) return std::nullopt;
  Keyring keyring;
  for (const auto& [key_id, key] : keys) {
    // The count is tested before each insertion, so with max_keys 2 the third pair fails. One bad
    // pair refuses the whole keyring.
    if (!is_identifier(key_id, 100) || keyring.keys_.size() >= max_keys ||
        keyring.keys_.contains(key_id) || !base::crypto::ed25519_point_decodes(key)) {
      return std::nullopt;
    }
    keyring.keys_.emplace(key_id, key);
  }
  return keyring;
}

// The pointer leads into the map, so it is valid only while the keyring exists unchanged.
const Ed25519PublicKey* Keyring::find(std::string_view key_id) const {
  const auto found = keys_.find(key_id);
  return found == keys_.end() ? nullptr : &found->second;
}

SignatureCheck check_signature(const Keyring& keyring, std::string_view key_id,
                               std::string_view signature_text, std::string_view message) {
  base::Bytes signature;
  try {
    signature = base::base64url_decode(signature_text);
  } catch (const std::invalid_argument&) {
    return SignatureCheck::InvalidSignature;
  }
  // The length must be settled before the verification below, because decoding accepts text of
  // other lengths.
  if (signature.size() != base::crypto::ED25519_SIGNATURE_BYTES) {
    return SignatureCheck::InvalidSignature;
  }
  const Ed25519PublicKey* key = keyring.find(key_id);
  if (key == nullptr) return SignatureCheck::UnknownKey;
  if (!base::crypto::ed25519_verify_strict(*key, base::as_bytes(message), signature)) {
    return SignatureCheck::InvalidSignature;
  }
  return SignatureCheck::Verified;
}

std::optional<EnvelopeMembers> open_envelope(const base::Json& value) {
  const auto record = Record::open(
      value, {{"format"}, {"version"}, {"key_id"}, {"algorithm"}, {"payload"}, {"signature"}});
  if (!record) return std::nullopt;
  // A member of the wrong kind does not fail the call: it is left empty, and the caller learns of
  // it through read().
  return EnvelopeMembers{.format = read_string(record->get(0)),
                         .version = read_u64(record->get(1)),
                         .key_id = read_string(record->get(2)),
                         .algorithm = record->get(3),
                         .payload = record->get(4),
                         .signature = read_string(record->get(5))};
}

// The signature is stored as given; nothing is signed or checked here.
base::Json envelope_json(std::string_view format, std::uint64_t version, std::string_view key_id,
                         std::string_view algorithm, base::Json payload,
                         std::string_view signature) {
  base::Json value = base::Json::object();
  value["format"] = std::string(format);
  value["version"] = version;
  value["key_id"] = std::string(key_id);
  value["algorithm"] = std::string(algorithm);
  value["payload"] = std::move(payload);
  value["signature"] = std::string(signature);
  return value;
}

}  // namespace vellox_razod_agent::transport::document
