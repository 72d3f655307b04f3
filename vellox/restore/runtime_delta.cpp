/*
 * Rebuilds a chunk from a delta payload and a base of the same length. decode_delta picks the
 * inverse by transform name: a plain XOR, an XOR after a bit transpose, wrapping word addition, or
 * ZigZag differences whose bytes were split into planes and, in some forms, reordered by the
 * base's own words. Operand lengths are checked before any output is written, because the inner
 * loops index without bounds checks, and a failed check throws IntegrityError. Words are
 * little-endian throughout, and no state is kept between calls.
 */
#include "vellox/restore/runtime_delta.hpp"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vellox/archive/errors.hpp"

namespace vellox::runtime_delta {
namespace {

using errors::IntegrityError;

// Assembles the word low byte first, so the result does not depend on the host's byte order and
// `bytes` needs no alignment. The bytes 34 12 (hex) give 0x1234.
template <typename W>
W load_word(const std::uint8_t* bytes) {
  W value = 0;
  for (std::size_t i = 0; i < sizeof(W); ++i) {
    value = static_cast<W>(value | static_cast<W>(static_cast<W>(bytes[i]) << (8 * i)));
  }
  return value;
}

// Inverse of load_word: writes exactly sizeof(W) bytes, lowest first, and the caller must provide
// the room.
template <typename W>
void store_word(std::uint8_t* bytes, W value) {
  for (std::size_t i = 0; i < sizeof(W); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// out[i] = left[i] ^ right[i], a word at a time (the compiler vectorizes the word loop); `out` may
// be `left` itself.
void xor_bytes(std::uint8_t* out, const std::uint8_t* left, const std::uint8_t* right,
               std::size_t size) {
  constexpr std::size_t WORDS = 4;
  constexpr std::size_t BLOCK = WORDS * sizeof(std::uint64_t);
  std::size_t at = 0;
  // Whole 32-byte blocks go here and the rest byte by byte: for 70 bytes, two blocks cover 64 and
  // the tail loop does 6.
  for (; at + BLOCK <= size; at += BLOCK) {
    std::uint64_t a[WORDS];
    std::uint64_t b[WORDS];
    // Both inputs are copied to locals before the block is written, which is what allows `out` to
    // be `left`. memcpy also accepts unaligned pointers.
    std::memcpy(a, left + at, BLOCK);
    std::memcpy(b, right + at, BLOCK);
    for (std::size_t k = 0; k < WORDS; ++k) a[k] ^= b[k];
    std::memcpy(out + at, a, BLOCK);
  }
  for (; at < size; ++at) out[at] = static_cast<std::uint8_t>(left[at] ^ right[at]);
}

// The signed difference a ZigZag code stands for, as its two's complement in the same width, so
// that adding it modulo 2^bits applies the difference.
template <typename W>
W zigzag_difference(W code) {
  // The low bit becomes a mask of all zeros or all ones, which inverts the halved code for
  // negative differences. In 16 bits, code 4 gives 2, and code 3 gives 1 ^ 0xFFFF = 0xFFFE, which
  // is -2.
  return static_cast<W>((code >> 1) ^ static_cast<W>(W{0} - (code & 1)));
}

// Equal lengths that are a whole number of words. A zero word size counts as aligned so that the
// word-size check, not a division, refuses it; a negative one aligns like its magnitude.
bool words_align(std::size_t left, std::size_t right, std::int64_t word_bytes) {
  if (left != right) return false;
  if (word_bytes == 0) return true;
  // Adding one before negating keeps the lowest int64 value from overflowing: it becomes 2^63 - 1,
  // and the final + 1 is done unsigned.
  const std::uint64_t magnitude = word_bytes < 0 ? static_cast<std::uint64_t>(-(word_bytes + 1)) + 1
                                                 : static_cast<std::uint64_t>(word_bytes);
  return left % magnitude == 0;
}

// Needs operands of equal length, a multiple of sizeof(W), and `out` at least as long. 16-bit
// operands are promoted to int inside `op`, so the cast back to W does the wrapping: 1 - 2 becomes
// 0xFFFF.
template <typename W, typename Op>
void combine_words(base::ByteView left, base::ByteView right, base::Bytes& out, Op op) {
  for (std::size_t at = 0; at < left.size(); at += sizeof(W)) {
    store_word<W>(out.data() + at, static_cast<W>(op(load_word<W>(left.data() + at),
                                                     load_word<W>(right.data() + at))));
  }
}

template <typename Op>
base::Bytes word_arithmetic(base::ByteView left, base::ByteView right, std::int64_t word_bytes,
                            const char* misaligned, const char* bad_size, Op op) {
  // Alignment is tested before the word size, which decides the message: with a word size of 3,
  // operands of 10 bytes are misaligned, while operands of 9 bytes have an invalid size.
  if (!words_align(left.size(), right.size(), word_bytes)) throw IntegrityError(misaligned);
  if (word_bytes != 2 && word_bytes != 4 && word_bytes != 8) throw IntegrityError(bad_size);
  base::Bytes out(left.size());
  switch (word_bytes) {
    case 2:
      combine_words<std::uint16_t>(left, right, out, op);
      break;
    case 4:
      combine_words<std::uint32_t>(left, right, out, op);
      break;
    // Only 8 can arrive here, since other sizes were refused above.
    default:
      combine_words<std::uint64_t>(left, right, out, op);
      break;
  }
  return out;
}

// Context of a base word read as a half-precision value; the sign bit never takes part.
struct ExpLow4 {
  // Five exponent bits times 16 plus the low four mantissa bits covers 0 to 511. For 0x3C05 that
  // is 15 * 16 + 5 = 245.
  static constexpr std::size_t count = 512;
  std::size_t operator()(std::uint16_t w) const { return ((w >> 10) & 31) * 16 + (w & 15); }
};
// Groups words by the exponent alone, giving contexts 0 to 31.
struct Exponent {
  static constexpr std::size_t count = 32;
  std::size_t operator()(std::uint16_t w) const { return (w >> 10) & 31; }
};
// Takes bits 8 to 14, the exponent and the top two mantissa bits, as one number: 0x3E00 gives 62,
// that is 15 * 4 + 2.
struct ExponentMantissa2 {
  static constexpr std::size_t count = 128;
  std::size_t operator()(std::uint16_t w) const { return (w >> 8) & 127; }
};

// The codes are stored in the order of the base words sorted stably by context. A counting sort
// gives each word its stored position directly, without materialising the permutation.
template <typename Context>
base::Bytes decode_context_shuffle(base::ByteView payload, base::ByteView base,
                                   const char* misaligned) {
  if (payload.size() != base.size() || payload.size() % 2 != 0) throw IntegrityError(misaligned);
  // Returns before any indexing, as an empty view has no first element.
  if (payload.empty()) return {};
  const Context context;
  const std::size_t words = payload.size() / 2;
  // Holds the number of words per context at first, then the next stored index of each context.
  // `count` must exceed every value the context can return, as the index is not checked.
  std::vector<std::size_t> position(Context::count, 0);
  for (std::size_t i = 0; i < words; ++i)
    ++position[context(load_word<std::uint16_t>(&base[2 * i]))];
  std::size_t start = 0;
  // Turns counts into starting positions by a running sum: counts 2, 0, 3 become 0, 2, 2.
  for (std::size_t& slot : position) {
    const std::size_t count = slot;
    slot = start;
    start += count;
  }
  base::Bytes out(payload.size());
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = load_word<std::uint16_t>(&base[2 * i]);
    // The increment gives words of one context successive positions in base order, which keeps the
    // sort stable. Base words with contexts 1, 0, 1 read stored positions 1, 0, 2.
    const std::size_t stored = position[context(word)]++;
    // All low bytes come first and all high bytes follow, both in sorted order, so one stored
    // index serves both halves.
    const auto code = static_cast<std::uint16_t>(payload[stored] | payload[words + stored] << 8);
    store_word<std::uint16_t>(&out[2 * i],
                              static_cast<std::uint16_t>(word + zigzag_difference(code)));
  }
  return out;
}

// Word width in bits from the text after "sub-u": plain decimal digits, saturating when too large
// (such a width fails the word checks all the same).
std::uint64_t modular_width(std::string_view digits) {
  try {
    std::uint64_t value = 0;
    // Parsing stops at the first character that is not a digit, so "16x" leaves `end` short and is
    // refused. A number too large for 64 bits still has all its digits consumed, which separates
    // it from malformed text.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        error == std::errc::invalid_argument) {
      // Thrown only to be caught just below, so that the IntegrityError carries the parse failure
      // as its nested cause.
      throw std::invalid_argument("invalid literal for a base-10 integer: '" + std::string(digits) +
                                  "'");
    }
    return error == std::errc::result_out_of_range ? UINT64_MAX : value;
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(IntegrityError("delta declares an invalid modular transform"));
  }
}

}  // namespace

// xor_bytes takes a single length for both inputs, so they must be compared here first.
base::Bytes exclusive_or(base::ByteView left, base::ByteView right) {
  if (left.size() != right.size()) throw IntegrityError("delta operands have different lengths");
  base::Bytes out(left.size());
  xor_bytes(out.data(), left.data(), right.data(), left.size());
  return out;
}

// Treats each 8 bytes as an 8 by 8 bit matrix and swaps rows with columns. Doing it twice restores
// the input, so the same function serves both directions. A tile of 0xFF followed by seven zeros
// becomes eight bytes of 0x01. Up to 7 trailing bytes that fill no tile keep their values from the
// initial copy.
base::Bytes transpose_bit_tiles(base::ByteView data) {
  base::Bytes out(data.begin(), data.end());
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t start = 0; start < full; start += 8) {
    // Bit 8p + b of the tile word is bit b of byte p; three rounds of block swaps move it to 8b +
    // p.
    std::uint64_t x = load_word<std::uint64_t>(&data[start]);
    // `t` marks the pairs of bits, 7 places apart, that differ; flipping both members of such a
    // pair swaps them. The next rounds do the same for 2 by 2 blocks at distance 14 and 4 by 4
    // blocks at distance 28.
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    store_word<std::uint64_t>(&out[start], x);
  }
  return out;
}

// Produces the delta that add_words undoes. Both wrap at the word width: for 2-byte words 1 - 2 is
// stored as 0xFFFF, and adding 2 gives 1 again.
base::Bytes subtract_words(base::ByteView target, base::ByteView base, std::int64_t word_bytes) {
  return word_arithmetic(target, base, word_bytes, "word-subtraction operands are not aligned",
                         "word subtraction declares an invalid word size",
                         [](auto a, auto b) { return a - b; });
}

base::Bytes add_words(base::ByteView delta, base::ByteView base, std::int64_t word_bytes) {
  return word_arithmetic(delta, base, word_bytes, "modular delta payload is not word-aligned",
                         "modular delta declares an invalid word size",
                         [](auto a, auto b) { return a + b; });
}

// The payload holds the low bytes of all codes, then the high bytes. With two words, payload 3, 4,
// 0, 0 gives codes 3 and 4, or differences -2 and +2, so base words 10 and 10 become 8 and 12.
base::Bytes decode_u16_zigzag_shuffle(base::ByteView payload, base::ByteView base) {
  if (payload.size() != base.size() || payload.size() % 2 != 0) {
    throw IntegrityError("u16 ZigZag-shuffled delta is not word-aligned");
  }
  const std::size_t words = payload.size() / 2;
  base::Bytes out(payload.size());
  for (std::size_t i = 0; i < words; ++i) {
    const auto code = static_cast<std::uint16_t>(payload[i] | payload[words + i] << 8);
    const auto word = load_word<std::uint16_t>(&base[2 * i]);
    store_word<std::uint16_t>(&out[2 * i],
                              static_cast<std::uint16_t>(word + zigzag_difference(code)));
  }
  return out;
}

namespace detail {

// The base must be the one the codes were sorted by, since their order is rebuilt from its words.
base::Bytes decode_u16_zigzag_context_exp_low4_shuffle(base::ByteView payload,
                                                       base::ByteView base) {
  return decode_context_shuffle<ExpLow4>(payload, base,
                                         "contextual u16 ZigZag payload is not word aligned");
}

base::Bytes decode_u16_zigzag_context_exponent_shuffle(base::ByteView payload,
                                                       base::ByteView base) {
  return decode_context_shuffle<Exponent>(payload, base,
                                          "exponent u16 ZigZag payload is not word aligned");
}

base::Bytes decode_u16_zigzag_context_exponent_mantissa2_shuffle(base::ByteView payload,
                                                                 base::ByteView base) {
  return decode_context_shuffle<ExponentMantissa2>(
      payload, base, "exponent-mantissa u16 ZigZag payload is not word aligned");
}

base::Bytes decode_u32_zigzag_shuffle(base::ByteView payload, base::ByteView base) {
  if (payload.size() != base.size() || payload.size() % 4 != 0) {
    throw IntegrityError("u32 ZigZag-shuffled delta is not word-aligned");
  }
  const std::size_t words = payload.size() / 4;
  base::Bytes out(payload.size());
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t code = 0;
    // Byte `plane` of word i lies at plane * words + i: with two words, word 1 is gathered from
    // offsets 1, 3, 5 and 7.
    for (std::size_t plane = 0; plane < 4; ++plane) {
      code |= static_cast<std::uint32_t>(payload[plane * words + i]) << (8 * plane);
    }
    const auto word = load_word<std::uint32_t>(&base[4 * i]);
    store_word<std::uint32_t>(&out[4 * i], word + zigzag_difference(code));
  }
  return out;
}

}  // namespace detail

// Only "xor" reuses the payload's buffer, because each output byte depends on the payload byte at
// the same place. The other transforms are decoded into a new buffer.
base::Bytes decode_delta_in_place(std::string_view transform, base::Bytes&& payload,
                                  base::ByteView base) {
  if (transform != "xor") return decode_delta(transform, base::ByteView(payload), base);
  if (payload.size() != base.size()) {
    throw IntegrityError("delta operands have different lengths");
  }
  xor_bytes(payload.data(), payload.data(), base.data(), payload.size());
  return std::move(payload);
}

base::Bytes decode_delta(std::string_view transform, base::ByteView payload, base::ByteView base) {
  if (transform == "xor") return exclusive_or(payload, base);
  // The transpose applies to the payload alone and must come before the XOR, because the base is
  // in normal byte order.
  if (transform == "xor-bitplane") return exclusive_or(transpose_bit_tiles(payload), base);
  if (transform == "sub-u16-zigzag-shuffle") return decode_u16_zigzag_shuffle(payload, base);
  if (transform == "sub-u16-zigzag-context-exp-low4-shuffle") {
    return detail::decode_u16_zigzag_context_exp_low4_shuffle(payload, base);
  }
  if (transform == "sub-u16-zigzag-context-exponent-shuffle") {
    return detail::decode_u16_zigzag_context_exponent_shuffle(payload, base);
  }
  if (transform == "sub-u16-zigzag-context-exponent-mantissa2-shuffle") {
    return detail::decode_u16_zigzag_context_exponent_mantissa2_shuffle(payload, base);
  }
  if (transform == "sub-u32-zigzag-shuffle")
    return detail::decode_u32_zigzag_shuffle(payload, base);
  constexpr std::string_view modular = "sub-u";
  // Must stay after the exact names above: "sub-u16-zigzag-shuffle" has this prefix too and would
  // fail as a malformed width.
  if (transform.starts_with(modular)) {
    // The name gives bits and add_words takes bytes: "sub-u16" becomes 2. A saturated width
    // becomes 2^61 - 1 and "sub-u0" becomes 0, and add_words refuses both.
    const std::uint64_t bits = modular_width(transform.substr(modular.size()));
    const std::uint64_t word_bytes = bits / 8;
    return add_words(payload, base,
                     word_bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(word_bytes));
  }
  throw IntegrityError("delta declares unsupported transform: " + std::string(transform));
}

}  // namespace vellox::runtime_delta
