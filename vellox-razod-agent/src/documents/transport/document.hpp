// What every signed or planned transfer document shares: its canonical text under a size bound of
// its own, the one-value JSON read that precedes the canonical comparison, and the typed reading
// of records (object form, or the positional array form that never survives that comparison) and
// of enumeration values (string form, or an object naming the value), and the Ed25519 envelope
// that signed documents share. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"

namespace vellox_razod_agent::transport::document {

enum class WriteStatus : std::uint8_t { Written, TooLarge, Unwritable };

// Writes the compact text of `value` (members in ascending byte order of their keys, only the
// mandatory escapes, integers in full) followed by one line feed into `out`. TooLarge when the
// text before the line feed would be longer than `max_text_bytes`; Unwritable for a value no
// document can hold (a text that is not UTF-8). `out` is meaningful only after Written.
WriteStatus write_canonical(const base::Json& value, std::size_t max_text_bytes, std::string& out);

// The text write_canonical writes, or a `Failure` thrown: of `too_large` beyond `max_text_bytes`,
// of `unwritable` for a value no document can hold.
template <class Failure, class Error>
std::string canonical_text(const base::Json& value, std::size_t max_text_bytes, Error too_large,
                           Error unwritable) {
  std::string out;
  switch (write_canonical(value, max_text_bytes, out)) {
    case WriteStatus::Written:
      return out;
    case WriteStatus::TooLarge:
      throw Failure(too_large);
    case WriteStatus::Unwritable:
      break;
  }
  throw Failure(unwritable);
}

// One JSON value, white space allowed around it, a member given twice kept once (so that the
// canonical comparison that follows refuses the input). Nothing for anything else.
std::optional<base::Json> read_one_value(std::string_view bytes);

struct Field {
  std::string_view name;
  bool optional = false;  // may be missing from the object form
};

// The members of one record, by position in its field list.
class Record {
 public:
  // An object holding no member outside `fields` and every required one, or an array of exactly
  // as many values as there are fields, taken in field order.
  static std::optional<Record> open(const base::Json& value, std::initializer_list<Field> fields);
  // The value of field `index`; null pointer when an optional member is missing.
  const base::Json* get(std::size_t index) const { return values_[index]; }

 private:
  std::vector<const base::Json*> values_;
};

std::optional<std::string> read_string(const base::Json* value);
// A string, or nothing for a missing member or null; `ok` false for any other kind.
std::optional<std::string> read_optional_string(const base::Json* value, bool& ok);
std::optional<std::uint64_t> read_u64(const base::Json* value);
std::optional<bool> read_bool(const base::Json* value);
// The position of the value among `names`: its string, or an object whose only member is one of
// the names with null as its value.
std::optional<std::size_t> read_enum(const base::Json* value,
                                     std::span<const std::string_view> names);
// An array of strings.
std::optional<std::vector<std::string>> read_strings(const base::Json* value);

base::Json string_array(const std::vector<std::string>& items);

// A record of required string fields only (object or array form, as Record::open reads them), its
// texts in field order.
std::optional<std::vector<std::string>> read_string_record(const base::Json& value,
                                                           std::initializer_list<Field> fields);
// An object of string members, one per pair.
base::Json string_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// Exactly n characters of 0-9 and a-f.
using base::is_lower_hex;
// 1 to `max_bytes` bytes, the first an ASCII letter or digit, each an ASCII letter, digit, ".",
// "_", ":" or "-".
bool is_identifier(std::string_view text, std::size_t max_bytes) noexcept;
// Each text strictly below the next in byte order.
bool strictly_ordered(std::span<const std::string> texts) noexcept;

// ---- Signed envelopes: {format, version, key_id, algorithm, payload, signature}

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// Trusted Ed25519 public keys by key id, in ascending byte order of the ids.
class Keyring {
 public:
  // Nothing for no pair, a key id that is no identifier of at most 100 bytes or comes twice, more
  // than `max_keys` pairs, or bytes that are no curve point.
  static std::optional<Keyring> create(
      std::span<const std::pair<std::string, Ed25519PublicKey>> keys, std::size_t max_keys);

  const Ed25519PublicKey* find(std::string_view key_id) const;
  const std::map<std::string, Ed25519PublicKey, std::less<>>& keys() const { return keys_; }

 private:
  std::map<std::string, Ed25519PublicKey, std::less<>> keys_;
};

enum class SignatureCheck : std::uint8_t { Verified, InvalidSignature, UnknownKey };

// The signature of an envelope over `message`, in this order: InvalidSignature for a text that is
// no unpadded base64url of 64 bytes, UnknownKey for a key id the keyring lacks, then the strict
// Ed25519 verification.
SignatureCheck check_signature(const Keyring& keyring, std::string_view key_id,
                               std::string_view signature_text, std::string_view message);

// The members of an envelope as Record::open reads them; the algorithm and the payload are left to
// the document's own readers.
struct EnvelopeMembers {
  std::optional<std::string> format;
  std::optional<std::uint64_t> version;
  std::optional<std::string> key_id;
  const base::Json* algorithm = nullptr;
  const base::Json* payload = nullptr;
  std::optional<std::string> signature;
  // Every member of the envelope's own read well.
  bool read() const { return format && version && key_id && signature; }
};
std::optional<EnvelopeMembers> open_envelope(const base::Json& value);

base::Json envelope_json(std::string_view format, std::uint64_t version, std::string_view key_id,
                         std::string_view algorithm, base::Json payload,
                         std::string_view signature);

}  // namespace vellox_razod_agent::transport::document
