// Document bases, shared field types and the shared checks of requester documents.
#include <cmath>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::Extra;
using base::model::Field;
using base::model::Model;
using base::model::RuleError;

namespace detail {

// Undeclared keys are dropped during validation, so a document with additional keys still passes
// and the record holds only declared ones.
Model contract_model(std::string name) { return Model(std::move(name), Extra::Ignore); }
// An undeclared key is an error here, so adding a key to such a document breaks a reader whose
// model does not declare it yet.
Model private_contract_model(std::string name) { return Model(std::move(name), Extra::Forbid); }

Field requester_uuid() { return base::model::text().pattern(std::string(REQUESTER_UUID_PATTERN)); }
Field requester_sha() { return base::model::text().pattern(std::string(REQUESTER_SHA_PATTERN)); }
Field requester_media() {
  return base::model::text().pattern(std::string(REQUESTER_MEDIA_PATTERN));
}

// Searches arrays and objects to any depth and stops at the first NaN or infinity. Only floats can
// be non-finite, so integers, strings, booleans and null give false.
bool holds_nonfinite(const Json& value) {
  if (value.is_float()) {
    return !std::isfinite(value.number_as_double());
  }
  if (value.is_array()) {
    for (const Json& item : value.as_array()) {
      if (holds_nonfinite(item)) return true;
    }
  }
  if (value.is_object()) {
    for (const base::JsonMember& member : value.as_object()) {
      if (holds_nonfinite(member.value)) return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

// Valid UTF-8 is assumed (JSON strings always are): code points are the non-continuation bytes.
std::size_t code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and add nothing. "é" is the bytes C3 A9: the first
  // counts, the second does not, giving 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

constexpr std::string_view BASE64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The digit's value from 0 to 63, or -1 for a character outside the alphabet, which includes "="
// as well as the "+" and "/" of ordinary base64.
int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Encodes three bytes as four characters and adds no padding. decode_requester_chunk uses it to
// get the one canonical spelling of what it decoded.
std::string base64url_unpadded(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(BASE64URL[(n >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three. The unused low bits stay zero, so
    // "a" becomes "YQ" and never "YR", which is what the canonical comparison depends on.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(BASE64URL[(n >> 18) & 63]);
    out.push_back(BASE64URL[(n >> 12) & 63]);
    if (rest == 2) out.push_back(BASE64URL[(n >> 6) & 63]);
  }
  return out;
}

}  // namespace

// Accepts relative paths with "/" between segments. The limit of 512 is in code points, not bytes,
// so a path of two-byte characters may take 1024 bytes.
bool is_safe_repository_path(std::string_view value) noexcept {
  if (value.empty() || code_points(value) > 512 || value.front() == '/') return false;
  if (value.find('\\') != std::string_view::npos) return false;
  if (value.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('/', start);
    const std::string_view segment =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The empty check also catches a doubled and a trailing slash: for "a/" the second round
    // starts at the end of the text and finds an empty segment.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string decode_requester_chunk(std::string_view value, std::int64_t maximum) {
  // 4 * floor((maximum + 2) / 3), floored like integer division of non-negative values.
  std::uint64_t bound = 0;
  // A negative maximum leaves the bound at 0, so every value is refused just below and the later
  // cast of maximum to unsigned is not reached with a negative number.
  if (maximum >= 0) {
    // The bound is in whole groups of four and so can let through slightly too much. A maximum of
    // 2 gives 4 characters, which "YWJj" meets although it decodes to 3 bytes; the size check
    // after decoding refuses it.
    bound = (static_cast<std::uint64_t>(maximum) + 2) / 3 * 4;
  }
  if (value.empty() || value.size() > bound) throw RuleError("requester chunk encoding is invalid");
  // Every character is checked before decoding, so the loop below never sees the -1 of
  // base64url_value.
  for (char c : value) {
    if (base64url_value(c) < 0) throw RuleError("requester chunk encoding is invalid");
  }
  // One character beyond a whole group carries only 6 bits, too few for a byte.
  if (value.size() % 4 == 1) {
    throw RuleError("requester chunk encoding has a length that base64 cannot decode");
  }
  std::string out;
  out.reserve(value.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : value) {
    // Bits already written out are shifted off the top, which is well defined for an unsigned
    // value. At most 12 pending bits matter at once, so long input does no harm.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(base64url_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // Encoding the result again exposes leftover bits that decoding ignores. "YR" decodes to "a"
  // just like "YQ", but "a" encodes to "YQ", so "YR" is refused.
  if (out.size() > static_cast<std::uint64_t>(maximum) || base64url_unpadded(out) != value) {
    throw RuleError("requester chunk encoding is noncanonical");
  }
  return out;
}

Json parse_requester_document(std::string_view document, std::string_view digest) {
  // Size is compared first, so an oversized document is neither hashed nor parsed. The digest must
  // match as exact text, so the same hash in capitals is refused.
  if (document.size() > MAX_REQUESTER_PROFILE_RESPONSE_BYTES ||
      format::sha256_bytes(document) != digest) {
    throw RuleError("requester document hash or size differs");
  }
  Json parsed;
  try {
    // The lenient reader lets some input through, such as NaN and duplicate keys, that the
    // canonical comparison below then refuses. What it cannot read at all is reported with the
    // reader's own message.
    parsed = base::parse_json(document, base::JsonReadOptions::lenient());
  } catch (const base::JsonParseError& e) {
    throw RuleError(e.what());
  }
  // The order matters: canonical_json is reached only for an object with finite numbers. Comparing
  // its output with the input byte by byte refuses other spacing, key order or escapes, and a
  // missing final newline.
  if (!parsed.is_object() || detail::holds_nonfinite(parsed) ||
      format::canonical_json(parsed) != document) {
    throw RuleError("requester document is noncanonical");
  }
  return parsed;
}

}  // namespace vellox::console::razod
