// The canonical JSON reader and writer, strict base64url and the small rules beside them.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "device-signer/src/broker/messages.hpp"

namespace device_signer::broker {
namespace {

// One growing buffer that refuses any piece that would take it past its bound.
class BoundedText {
 public:
  explicit BoundedText(std::size_t maximum_bytes) : maximum_(maximum_bytes) {}
  // Text abandoned halfway, after a refused piece, is wiped here.
  ~BoundedText() { wipe(); }
  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  bool append(std::string_view piece) {
    // The piece is compared first so that the subtraction cannot wrap. With a bound of 10 and 8
    // bytes held, a piece of 2 fits and one of 3 is refused, leaving the text as it was.
    if (piece.size() > maximum_ || text_.size() > maximum_ - piece.size()) return false;
    if (text_.capacity() - text_.size() < piece.size()) {
      // Grown by hand so that no reallocation leaves an unwiped copy of the text behind.
      std::string larger;
      // Doubling keeps the number of copies low for long texts, and the bound caps it. The check
      // above has shown that size plus piece is within the bound, so this reserve leaves enough
      // room for the append below.
      larger.reserve(
          std::min(maximum_, std::max(text_.size() + piece.size(), 2 * text_.capacity())));
      larger.append(text_);
      // Must come before the swap: afterwards the old buffer belongs to larger, which frees it
      // without wiping.
      wipe();
      text_.swap(larger);
    }
    text_.append(piece);
    return true;
  }
  bool append(char c) { return append(std::string_view(&c, 1)); }
  // The duty to wipe passes to the caller along with the text; canonical_json_object does so for
  // both strings it takes.
  std::string take() { return std::move(text_); }

 private:
  void wipe() noexcept {
    base::crypto::secure_zero(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()));
  }
  std::size_t maximum_;
  std::string text_;
};

// Escapes the quote, the backslash and bytes below 0x20, with the short form where there is one. A
// slash and bytes from 0x7F up are copied as they are, so UTF-8 goes through unchanged.
bool write_string(BoundedText& out, std::string_view text) {
  if (!out.append('"')) return false;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and would pass for a control
    // character in the test below.
    const auto byte = static_cast<unsigned char>(c);
    bool ok = true;
    switch (byte) {
      case 0x08:
        ok = out.append("\\b");
        break;
      case 0x09:
        ok = out.append("\\t");
        break;
      case 0x0A:
        ok = out.append("\\n");
        break;
      case 0x0C:
        ok = out.append("\\f");
        break;
      case 0x0D:
        ok = out.append("\\r");
        break;
      case 0x22:
        ok = out.append("\\\"");
        break;
      case 0x5C:
        ok = out.append("\\\\");
        break;
      default:
        if (byte < 0x20) {
          // Byte 0x12 becomes a backslash and u0012: the shift gives 1 and the mask gives 2. The
          // array has no terminator, so its length is passed along.
          const char escape[] = {
              '\\', 'u', '0', '0', base::HEX_DIGITS[byte >> 4], base::HEX_DIGITS[byte & 0x0F]};
          ok = out.append(std::string_view(escape, sizeof escape));
        } else {
          ok = out.append(c);
        }
    }
    if (!ok) return false;
  }
  return out.append('"');
}

// Stops at the first piece that fails. False means either that the bound was reached or that a
// number is not canonical; the caller cannot tell which. Recursion goes as deep as the value is
// nested.
bool write_value(BoundedText& out, const base::Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Null:
      return out.append("null");
    case base::JsonKind::Bool:
      return out.append(value.as_bool() ? "true" : "false");
    case base::JsonKind::Integer:
    case base::JsonKind::Float: {
      // Numbers of both kinds take the same test, so one that is negative, fractional or too large
      // makes the whole writing fail.
      const std::optional<std::uint64_t> number = canonical_unsigned_integer(&value);
      return number && out.append(std::to_string(*number));
    }
    case base::JsonKind::String:
      return write_string(out, value.as_string_view());
    case base::JsonKind::Array: {
      if (!out.append('[')) return false;
      bool first = true;
      for (const base::Json& element : value.as_array()) {
        if (!first && !out.append(',')) return false;
        first = false;
        if (!write_value(out, element)) return false;
      }
      return out.append(']');
    }
    case base::JsonKind::Object: {
      // Pointers are sorted, which leaves the value untouched and copies no member.
      std::vector<const base::JsonMember*> members;
      members.reserve(value.as_object().size());
      for (const base::JsonMember& member : value.as_object().members()) {
        members.push_back(&member);
      }
      // Byte order of the UTF-8 keys: char_traits<char> compares as unsigned char.
      std::sort(
          members.begin(), members.end(),
          [](const base::JsonMember* a, const base::JsonMember* b) { return a->key < b->key; });
      if (!out.append('{')) return false;
      bool first = true;
      for (const base::JsonMember* member : members) {
        if (!first && !out.append(',')) return false;
        first = false;
        if (!write_string(out, member->key) || !out.append(':') ||
            !write_value(out, member->value)) {
          return false;
        }
      }
      return out.append('}');
    }
  }
  return false;
}

}  // namespace

// Accepts 0 to MAX_CANONICAL_INTEGER; null is treated as no number. The sign is tested before the
// cast because -1 would turn into 18446744073709551615.
std::optional<std::uint64_t> canonical_unsigned_integer(const base::Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> signed_value = value->to_int64();
  if (!signed_value || *signed_value < 0) return std::nullopt;
  const auto unsigned_value = static_cast<std::uint64_t>(*signed_value);
  if (unsigned_value > MAX_CANONICAL_INTEGER) return std::nullopt;
  return unsigned_value;
}

// Numbers are the one kind that can fail; arrays and objects are walked to find them, so empty
// ones pass.
bool valid_canonical_json_value(const base::Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Null:
    case base::JsonKind::String:
    case base::JsonKind::Bool:
      return true;
    case base::JsonKind::Integer:
    case base::JsonKind::Float:
      return canonical_unsigned_integer(&value).has_value();
    case base::JsonKind::Array:
      return std::all_of(
          value.as_array().begin(), value.as_array().end(),
          [](const base::Json& element) { return valid_canonical_json_value(element); });
    case base::JsonKind::Object:
      for (const base::JsonMember& member : value.as_object().members()) {
        if (!valid_canonical_json_value(member.value)) return false;
      }
      return true;
  }
  return false;
}

std::optional<std::string> canonical_json_bytes(const base::Json& value,
                                                std::size_t maximum_bytes) {
  BoundedText out(maximum_bytes);
  if (!write_value(out, value)) return std::nullopt;
  return out.take();
}

std::optional<base::Json> canonical_json_object(base::ByteView bytes, std::size_t maximum_bytes) {
  // Size and line feed are checked before the costlier parse. Text that is not JSON at all leaves
  // by the parser's exception, not as nullopt.
  if (bytes.empty() || bytes.size() > maximum_bytes) return std::nullopt;
  if (bytes.back() != '\n') return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Repeated keys are not a parse error here: the last one wins and the comparison with the
  // canonical writing refuses the text.
  base::Json value =
      base::parse_json(text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                              .max_bytes = std::max<std::size_t>(bytes.size(), 1)});
  if (!valid_canonical_json_value(value)) return std::nullopt;
  BoundedText out(maximum_bytes);
  std::optional<std::string> written = canonical_json_bytes(value, maximum_bytes);
  if (!written) return std::nullopt;
  // The line feed counts towards the bound as well: a value that fills the bound by itself is
  // refused here.
  const bool fits = out.append(*written) && out.append('\n');
  base::crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(written->data()), written->size()));
  std::string canonical = out.take();
  // One comparison refuses spaces, other escapes, other key orders and repeated keys. For example
  // {"b":1,"a":2} is written back as {"a":2,"b":1}, and {"a":1,"a":2} as {"a":2}; both differ from
  // what was read.
  const bool same = fits && canonical == text;
  base::crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(canonical.data()), canonical.size()));
  if (!same) return std::nullopt;
  return value;
}

std::optional<base::Bytes> decode_base64url(std::string_view text, std::size_t maximum_bytes,
                                            bool require_nonzero) {
  if (text.empty()) return std::nullopt;
  // More than (maximum + 2) / 3 * 4 characters, counted without overflow for any bound, is
  // refused before anything is decoded.
  const std::size_t groups = maximum_bytes / 3 + (maximum_bytes % 3 != 0 ? 1 : 0);
  // For a bound of 32 there are 11 groups, so 44 characters pass and 45 give (45 + 3) / 4 = 12 and
  // are refused. 44 characters can still hold 33 bytes, hence the second size check after
  // decoding.
  if ((text.size() + 3) / 4 > groups) return std::nullopt;
  base::Bytes bytes;
  try {
    bytes = base::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  const bool all_zero =
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  if (bytes.size() > maximum_bytes || (require_nonzero && all_zero)) {
    // The refused bytes may be part of a secret, so they are wiped before being dropped.
    base::crypto::secure_zero(bytes);
    return std::nullopt;
  }
  return bytes;
}

// Capitals are refused, so an id has a single spelling and the key tag built from it cannot vary
// by case. Position 14 holds the version digit and position 19 the variant digit.
bool valid_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '5') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace device_signer::broker
