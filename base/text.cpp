/*
 * Checks, decodes, encodes, repairs, quotes, folds and trims UTF-8 text held in plain byte
 * strings, and also reads decimal integers and turns UTF-16 or UTF-32 JSON documents into UTF-8.
 * The functions share no mutable state, so a result depends on the arguments and the Unicode
 * tables of ICU. Decoding, quoting and trimming go through one helper, while the validator and the
 * repair routine repeat its lead and second-byte ranges, so a change to those ranges belongs in
 * all three places. Case conversion handles pure ASCII by itself and passes other text to ICU.
 * Malformed input leads to an empty optional, an exception, an escape or a replacement character,
 * depending on the function.
 */
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/hex.hpp"

namespace base {
namespace {

// Decodes the well-formed sequence starting at `pos` into `code_point` and returns its length, or
// 0 when the bytes there are not well-formed UTF-8. The second byte's range excludes overlong
// forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
std::size_t decode_at(std::string_view bytes, std::size_t pos, char32_t& code_point) {
  // The caller must pass a `pos` inside `bytes`, since the lead is read before any length check.
  // On failure `code_point` may hold a partial value, so it counts only when the result is not 0.
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong two-byte forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Written as a subtraction from the size, which cannot wrap because `pos` is within the text.
  if (bytes.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    code_point = code_point << 6 | (byte & 0x3F);
  }
  return length;
}

// Writes exactly `digits` hex digits, highest first and padded with zeros, so 7 with two digits
// gives \x07. Higher bits of `value` are dropped, so the caller picks a width that holds it.
void append_hex_escape(std::string& out, char marker, std::uint32_t value, int digits) {
  out += '\\';
  out += marker;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += HEX_DIGITS[(value >> shift) & 0xF];
}

}  // namespace

// Returns the offset where the first malformed sequence starts, not that of the byte that breaks
// it: for "ab" followed by E2 82 and the end of the text the result is 2. Well-formed text gives
// its own size.
std::size_t utf8_error_offset(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time.
    if (size - i >= 8) {
      std::uint64_t word;
      // The copy makes an unaligned read legal. The mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // This check must come before the reads of the following bytes, as a sequence cut off by the
    // end of the text would otherwise be read past it.
    if (size - i < length) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return size;
}

// Empty text is valid, as both sides are then 0.
bool is_valid_utf8(std::string_view bytes) noexcept {
  return utf8_error_offset(bytes) == bytes.size();
}

// One malformed sequence rejects the whole input. Empty input gives an empty vector, which differs
// from no value.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  // An upper bound: a code point takes at least one byte.
  out.reserve(bytes.size());
  char32_t code_point = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = decode_at(bytes, pos, code_point);
    if (length == 0) return std::nullopt;
    out.push_back(code_point);
    pos += length;
  }
  return out;
}

// Throws before `out` is touched, so a rejected code point leaves it unchanged. Shifts bind
// tighter than the masks and ors here: U+1F600 yields F0 9F 98 80.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    throw std::invalid_argument("not a Unicode scalar value");
  }
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Among the space separators only U+0020 counts as printable, so a no-break space is escaped by
// `quoted`. The range check keeps the conversion to ICU's signed type within valid code points.
bool is_printable(char32_t code_point) noexcept {
  if (code_point == U' ') return true;
  if (code_point > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Renders text on one line for display. Malformed bytes are escaped one by one, so this accepts
// any input without throwing for its encoding.
std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they save escaping: it's becomes "it's", while text holding
  // both kinds gets single quotes with the inner single ones escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  char32_t c = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = decode_at(text, pos, c);
    if (length == 0) {
      // A stray byte 0x85 and the code point U+0085 both appear as \x85, so the output does not
      // tell them apart.
      append_hex_escape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c < 0x80 || is_printable(c)) {
      // Copies the original bytes of the sequence instead of encoding the code point again.
      out.append(text.substr(pos, length));
    } else if (c <= 0xFF) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
    pos += length;
  }
  out += quote;
  return out;
}

// Makes a key under which texts differing only in case or in composed versus decomposed accents
// are equal: É as one code point and e with a combining acute give the same result. The key is in
// decomposed form, so it is for comparing rather than showing.
std::string fold_for_comparison(std::string_view text) {
  // ASCII text is its own decomposition, and folds to lower case.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Checked first because ICU's conversion would replace malformed bytes with U+FFFD, and
  // different broken texts could then compare equal.
  if (!is_valid_utf8(text)) throw std::invalid_argument("text is not well-formed UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalization data is unavailable");
  const auto size = static_cast<std::int32_t>(text.size());
  // ICU lengths are 32-bit signed. Converting back exposes a loss: a size of 2^32 + 5 would become
  // 5 and no longer match.
  if (static_cast<std::size_t>(size) != text.size()) {
    throw std::invalid_argument("text is too long to fold");
  }
  // Folding can yield text that is no longer fully decomposed, so decompose once more after it.
  icu::UnicodeString folded =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size)), status);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  folded = nfd->normalize(folded, status);
  // ICU calls do nothing once `status` holds a failure, so this one check covers both
  // normalizations.
  if (U_FAILURE(status) || folded.isBogus()) throw std::runtime_error("cannot fold text");
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// Folds case without normalizing, so composed and decomposed accents stay different. Folding can
// change the length, as ß becomes ss. Malformed bytes do not throw here; ICU turns them into
// U+FFFD.
std::string case_fold(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return ascii_lower(text);
  }
  const auto size = static_cast<std::int32_t>(text.size());
  if (static_cast<std::size_t>(size) != text.size()) {
    throw std::invalid_argument("text is too long to fold");
  }
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  if (folded.isBogus()) throw std::runtime_error("cannot fold text");
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// Lower-cases for output rather than comparison: ß stays as it is, unlike in `case_fold`.
std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return ascii_lower(text);
  }
  const auto size = static_cast<std::int32_t>(text.size());
  if (static_cast<std::size_t>(size) != text.size()) {
    throw std::invalid_argument("text is too long to lower-case");
  }
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size));
  lowered.toLower(icu::Locale::getRoot());
  if (lowered.isBogus()) throw std::runtime_error("cannot lower-case text");
  std::string out;
  lowered.toUTF8String(out);
  return out;
}

// Letters count, and so does any code point with a numeric type, which takes in fractions such as
// ½ as well as decimal digits. Combining marks are not letters, so an accent standing alone fails.
bool is_alphanumeric(char32_t code_point) noexcept {
  const auto c = static_cast<UChar32>(code_point);
  if (u_isalpha(c) && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Changes only A to Z and leaves bytes of 0x80 and above alone, so multi-byte sequences pass
// through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The separators 0x1C to 0x1F count as space here, while the zero-width space U+200B does not.
bool is_unicode_space(char32_t c) noexcept {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's bytes, valid only as long as they are. A malformed sequence at
// either end stops the trimming there, and text made of spaces alone gives an empty view.
std::string_view strip_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  char32_t c = 0;
  while (begin < text.size()) {
    const std::size_t n = decode_at(text, begin, c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // A sequence is at most four bytes long: try the shortest one that ends at `end`.
    std::size_t n = 0;
    for (std::size_t length = 1; length <= 4 && length <= end - begin; ++length) {
      // The decoded length must equal the distance to `end`. For U+3000, stored as E3 80 80, the
      // one- and two-byte tries start on a continuation byte and fail, and the third succeeds.
      if (decode_at(text, end - length, c) == length) {
        n = length;
        break;
      }
    }
    if (n == 0 || !is_unicode_space(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// Accepts ASCII space around the number, one optional sign and then digits only. A space after the
// sign, a lone sign, empty text and a value outside int64 all give no value.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) noexcept {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the int64 minimum fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. Division rounds toward zero, so
    // with `value` at -922337203685477580 the digit 8 passes and reaches the minimum exactly,
    // while 9 is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart in int64, so 9223372036854775808 without a minus
    // sign is refused.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Puts one U+FFFD in place of each maximal broken piece: E2 82 followed by A gives one replacement
// and then A, while ED A0 80 gives three, because A0 may not follow ED.
std::string replace_invalid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range depends on the lead
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest prefix that could still begin a well-formed sequence is one maximal subpart.
    std::size_t taken = 1;
    while (taken < length && i + taken < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char from = taken == 1 ? low : 0x80;
      const unsigned char to = taken == 1 ? high : 0xBF;
      if (next < from || next > to) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips only the bytes that were accepted, so the byte that broke the sequence is examined
    // again as a possible lead.
    i += taken;
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only in
// well-formed text; é, stored as C3 A9, counts once.
std::size_t utf8_code_points(std::string_view text) noexcept {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
  }));
}

// Finds the encoding from a byte order mark or, without one, from where zero bytes fall in the
// first four. Input taken as UTF-8 loses its mark but is not validated, so the result may still be
// malformed in that case.
std::string json_document_text(std::string_view bytes) {
  const auto at = [&](std::size_t i) -> std::uint32_t {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0xFFu;
  };
  if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    return std::string(bytes.substr(3));
  }
  int width = 1;
  bool big_endian = false;
  std::size_t skip = 0;
  // The four-byte marks are tested before the two-byte ones because FF FE 00 00 also begins with
  // the UTF-16 mark FF FE.
  if (bytes.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
    width = 4, big_endian = true, skip = 4;
  } else if (bytes.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
    width = 4, skip = 4;
  } else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    width = 2, big_endian = true, skip = 2;
  } else if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    width = 2, skip = 2;
  } else if (bytes.size() >= 4) {
    // A JSON text begins with ASCII characters, so the zeros show width and order: 00 7B 00 22 is
    // big-endian UTF-16 and 7B 00 00 00 little-endian UTF-32. The patterns with three zeros are
    // tested before the looser two-zero pattern of the same byte order.
    if (at(0) == 0 && at(1) == 0 && at(2) == 0)
      width = 4, big_endian = true;
    else if (at(0) == 0 && at(2) == 0)
      width = 2, big_endian = true;
    else if (at(1) == 0 && at(2) == 0 && at(3) == 0)
      width = 4;
    else if (at(1) == 0 && at(3) == 0)
      width = 2;
  }
  if (width == 1) return std::string(bytes);
  // The mark is not counted: five bytes that start with FF FE leave three, which is no whole
  // number of two-byte units.
  if ((bytes.size() - skip) % static_cast<std::size_t>(width) != 0) {
    throw std::invalid_argument("truncated code unit");
  }
  std::vector<std::uint32_t> units;
  for (std::size_t i = skip; i < bytes.size(); i += static_cast<std::size_t>(width)) {
    std::uint32_t unit = 0;
    for (int k = 0; k < width; ++k) {
      // Bytes are taken most significant first in either order, so little-endian 7B 00 is read as
      // 00, then 7B, giving 0x7B.
      const std::uint32_t byte = at(i + static_cast<std::size_t>(big_endian ? k : width - 1 - k));
      unit = (unit << 8) | byte;
    }
    units.push_back(unit);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t code = units[i];
    if (width == 2 && code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    // A surrogate still present here had no partner or came from UTF-32, where pairs are not
    // allowed, so the whole document is refused.
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      throw std::invalid_argument("invalid code unit");
    }
    append_utf8(out, code);
  }
  return out;
}

}  // namespace base
