/*
 * Pins down the byte-level behaviour of the delta primitives and of decode_delta: exact outputs,
 * wrap-around, and the text of each refusal. Small hand-worked vectors fix the byte layouts, while
 * seeded random buffers check the same functions against a bit-by-bit or byte-by-byte definition,
 * or against an encoder from the testing library. ALL_TRANSFORMS ties the later tests together,
 * since the round-trip and refusal tests loop over it and so treat the transforms alike. Error
 * messages are compared whole, which makes both their wording and the order of the checks behind
 * them part of the contract.
 */
#include "vellox/restore/runtime_delta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::runtime_delta {
namespace {

using base::Bytes;
using errors::IntegrityError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// "0F 3C 00" -> bytes.
Bytes hex(std::string text) {
  std::erase(text, ' ');
  return base::hex_decode(text);
}

// The generator is taken by reference, so successive calls continue one sequence and give
// different operands. Callers seed it with constants, which makes a failing buffer reproducible.
Bytes random_bytes(std::size_t size, std::mt19937& generator) {
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

// A name added here also needs an entry in the message map of RefusesShapesThatDoNotFit, where
// at() throws for an unknown key, and a word size that EveryTransformRoundTripsWithItsEncoder can
// derive from its prefix.
const std::vector<std::string> ALL_TRANSFORMS = {
    "xor",
    "xor-bitplane",
    "sub-u16",
    "sub-u32",
    "sub-u64",
    "sub-u16-zigzag-shuffle",
    "sub-u16-zigzag-context-exp-low4-shuffle",
    "sub-u16-zigzag-context-exponent-shuffle",
    "sub-u16-zigzag-context-exponent-mantissa2-shuffle",
    "sub-u32-zigzag-shuffle",
};

TEST(DeltaPrimitives, ExclusiveOr) {
  EXPECT_EQ(exclusive_or(hex("01 02 03"), hex("03 02 01")), hex("02 00 02"));
  EXPECT_TRUE(exclusive_or({}, {}).empty());
  EXPECT_THAT([] { exclusive_or({}, hex("00")); },
              ThrowsMessage<IntegrityError>(StrEq("delta operands have different lengths")));
}

// Lengths around the word blocks the xor works in: every byte of the head, the blocks and the
// tail is combined, into a new buffer and in place.
TEST(DeltaPrimitives, ExclusiveOrCoversEveryLengthAroundItsWordBlocks) {
  std::mt19937 generator(11);
  for (const std::size_t size : {1u, 7u, 8u, 31u, 32u, 33u, 63u, 65u, 1000u, 4099u}) {
    SCOPED_TRACE(size);
    const Bytes left = random_bytes(size, generator);
    const Bytes right = random_bytes(size, generator);
    Bytes expected(size);
    for (std::size_t i = 0; i < size; ++i) expected[i] = left[i] ^ right[i];
    EXPECT_EQ(exclusive_or(left, right), expected);
    // The in-place form takes an rvalue and may reuse its buffer, so it gets a copy; left is still
    // needed for the next check.
    EXPECT_EQ(decode_delta_in_place("xor", Bytes(left), right), expected);
    EXPECT_EQ(decode_delta("xor", left, right), expected);
  }
}

TEST(DeltaPrimitives, TransposeBitTilesFollowsTheBitDefinition) {
  // In the fourth case bit 0 is set in bytes 1 and 7, so output byte 0 is 0x02 | 0x80 = 0x82. Bits
  // 1 to 3 are set only in byte 1, giving 02, and bits 4 to 7 only in byte 0, giving 01. The AB
  // after the first tile and the three-byte input stay as they are.
  for (const auto& [input, output] : std::vector<std::pair<std::string, std::string>>{
           {"FF 00 00 00 00 00 00 00 AB", "01 01 01 01 01 01 01 01 AB"},
           {"80 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 01"},
           {"00 80 00 00 00 00 00 00", "00 00 00 00 00 00 00 02"},
           {"F0 0F 00 00 00 00 00 01", "82 02 02 02 01 01 01 01"},
           {"12 34 56", "12 34 56"},
           {"", ""},
       }) {
    SCOPED_TRACE(input);
    EXPECT_EQ(transpose_bit_tiles(hex(input)), hex(output));
  }
  // Against the definition bit by bit, on every length around a few tiles.
  std::mt19937 generator(7);
  // Sizes up to 41 reach five whole tiles and leave every possible tail of 0 to 7 bytes.
  for (std::size_t size = 0; size <= 41; ++size) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, generator);
    // Starting from a copy leaves the tail already correct; the loop below overwrites whole tiles
    // only.
    Bytes expected = data;
    for (std::size_t s = 0; s + 8 <= size; s += 8) {
      for (int b = 0; b < 8; ++b) {
        int value = 0;
        // Bit b of input byte p becomes bit p of output byte b.
        for (int p = 0; p < 8; ++p) value |= ((data[s + p] >> b) & 1) << p;
        expected[s + b] = static_cast<std::uint8_t>(value);
      }
    }
    const Bytes transposed = transpose_bit_tiles(data);
    EXPECT_EQ(transposed, expected);
    EXPECT_EQ(transpose_bit_tiles(transposed), data);
  }
}

TEST(DeltaPrimitives, WordArithmeticWrapsAndInverts) {
  // The first word is 1 - 2 = 0xFFFF and the second stays 0, so the borrow must not leave its
  // word. With 4-byte words the same operands borrow through all four bytes, as the check two
  // lines down expects.
  EXPECT_EQ(subtract_words(hex("01 00 00 00"), hex("02 00 00 00"), 2), hex("FF FF 00 00"));
  EXPECT_EQ(add_words(hex("FF FF 00 00"), hex("02 00 00 00"), 2), hex("01 00 00 00"));
  EXPECT_EQ(subtract_words(hex("01 00 00 00"), hex("02 00 00 00"), 4), hex("FF FF FF FF"));
  EXPECT_EQ(subtract_words(hex("01 00 00 00 00 00 00 00"), hex("02 00 00 00 00 00 00 00"), 8),
            Bytes(8, 0xFF));
  // Little-endian words with carries across bytes: 0x01FF + 0x0001 = 0x0200.
  EXPECT_EQ(add_words(hex("FF 01"), hex("01 00"), 2), hex("00 02"));
  std::mt19937 generator(11);
  for (const int width : {2, 4, 8}) {
    SCOPED_TRACE(width);
    EXPECT_TRUE(add_words({}, {}, width).empty());
    EXPECT_TRUE(subtract_words({}, {}, width).empty());
    // 64 bytes is a multiple of each width tried, so no alignment check can interfere.
    const Bytes target = random_bytes(64, generator);
    const Bytes base = random_bytes(64, generator);
    EXPECT_EQ(add_words(subtract_words(target, base, width), base, width), target);
  }
}

TEST(DeltaPrimitives, WordArithmeticChecksAlignmentBeforeWordSize) {
  struct Case {
    std::size_t left, right;
    std::int64_t width;
    bool aligned_fault;  // else the word size is at fault
  };
  // Unequal lengths or a length that is no multiple of the width are reported first: 7 % 3 = 1 is
  // an alignment fault, while 6 % 3 = 0 gets as far as the invalid size 3. Width 0 must not be
  // used as a divisor; with equal lengths it is a size fault, with 4 and 6 an alignment fault.
  // Empty operands do not excuse a bad width.
  for (const Case& c : std::vector<Case>{
           {4, 4, 1, false},
           {7, 7, 3, true},
           {6, 6, 3, false},
           {4, 4, 0, false},
           {4, 6, 2, true},
           {4, 6, 0, true},
           {0, 0, 16, false},
       }) {
    SCOPED_TRACE(std::to_string(c.left) + "/" + std::to_string(c.right) + " w" +
                 std::to_string(c.width));
    const Bytes left(c.left), right(c.right);
    EXPECT_THAT([&] { add_words(left, right, c.width); },
                ThrowsMessage<IntegrityError>(
                    StrEq(c.aligned_fault ? "modular delta payload is not word-aligned"
                                          : "modular delta declares an invalid word size")));
    EXPECT_THAT([&] { subtract_words(left, right, c.width); },
                ThrowsMessage<IntegrityError>(
                    StrEq(c.aligned_fault ? "word-subtraction operands are not aligned"
                                          : "word subtraction declares an invalid word size")));
  }
}

TEST(DeltaPrimitives, U16ZigZagShuffle) {
  // The planes 03 04 and 00 00 join into the words 3 and 4. ZigZag maps odd n to -(n + 1) / 2 and
  // even n to n / 2, so the differences are -2 and +2: 0x10 becomes 0x0E and 0x20 becomes 0x22.
  EXPECT_EQ(decode_u16_zigzag_shuffle(hex("03 04 00 00"), hex("10 00 20 00")), hex("0E 00 22 00"));
  EXPECT_EQ(decode_u16_zigzag_shuffle(hex("01 FE 00 FF"), hex("00 00 00 00")), hex("FF FF FF 7F"));
  // The largest code, 0xFFFF, stands for -32768, which is 0x8000 modulo 2^16.
  EXPECT_EQ(decode_u16_zigzag_shuffle(hex("FF FF"), hex("00 00")), hex("00 80"));
  EXPECT_EQ(decode_u16_zigzag_shuffle(hex("01 00"), hex("00 00")), hex("FF FF"));
  EXPECT_TRUE(decode_u16_zigzag_shuffle({}, {}).empty());
  // The first pair differs in length only, the second is equally long but odd; both give the same
  // message.
  for (const auto& [payload, base] :
       std::vector<std::pair<Bytes, Bytes>>{{{}, Bytes(2)}, {Bytes(3), Bytes(3)}}) {
    EXPECT_THAT(
        [&] { decode_u16_zigzag_shuffle(payload, base); },
        ThrowsMessage<IntegrityError>(StrEq("u16 ZigZag-shuffled delta is not word-aligned")));
  }
}

TEST(DecodeDelta, WorkedExamples) {
  // The base words are 3C0F, 3D00, 3C00 and the target words 3C11, 3C38, 3C00. The differences +2,
  // -200 and 0 have the ZigZag codes 0004, 018F and 0000.
  const Bytes base = hex("0F 3C 00 3D 00 3C");
  const Bytes target = hex("11 3C 38 3C 00 3C");
  // The payloads hold the same three codes in different orders, chosen by bits of the base words.
  // Low four bits F, 0, 0 put the first word last. The exponents are all equal, so word order
  // stays. The top two mantissa bits 0, 1, 0 move the middle word to the end. Words that tie keep
  // their order.
  for (const auto& [transform, payload] : std::vector<std::pair<std::string, std::string>>{
           {"sub-u16-zigzag-context-exp-low4-shuffle", "8F 00 04 01 00 00"},
           {"sub-u16-zigzag-context-exponent-shuffle", "04 8F 00 00 01 00"},
           {"sub-u16-zigzag-context-exponent-mantissa2-shuffle", "04 00 8F 00 00 01"},
           {"sub-u16-zigzag-shuffle", "04 8F 00 00 01 00"},
       }) {
    SCOPED_TRACE(transform);
    EXPECT_EQ(decode_delta(transform, hex(payload), base), target);
    // A single word has only one possible order, so all four transforms must agree here.
    EXPECT_EQ(decode_delta(transform, hex("FF FF"), hex("00 00")), hex("00 80"));
    EXPECT_EQ(decode_delta(transform, hex("01 00"), hex("00 00")), hex("FF FF"));
  }
  // Four byte planes of two bytes each give the codes 0x258 = 600 and 0x222DF = 139999, that is
  // +300 and -70000. The second word wraps: 65536 - 70000 = -4464 = 0xFFFFEE90.
  EXPECT_EQ(decode_delta("sub-u32-zigzag-shuffle", hex("58 DF 02 22 00 02 00 00"),
                         hex("00 00 80 3F 00 00 01 00")),
            hex("2C 01 80 3F 90 EE FF FF"));
  EXPECT_EQ(decode_delta("sub-u32-zigzag-shuffle", hex("FF FF FF FF"), hex("00 00 00 00")),
            hex("00 00 00 80"));
  EXPECT_EQ(decode_delta("sub-u64", hex("FF FF FF FF FF FF FF FF"), hex("02 00 00 00 00 00 00 00")),
            hex("01 00 00 00 00 00 00 00"));
  // Shorter than a tile, the bit-plane form is plain exclusive-or.
  EXPECT_EQ(decode_delta("xor-bitplane", hex("01 02 03"), hex("03 02 01")), hex("02 00 02"));
}

TEST(DecodeDelta, EveryTransformRoundTripsWithItsEncoder) {
  std::mt19937 generator(3);
  // Base words drawn from a few half-precision exponents and low mantissa patterns, so that the
  // context sorts see many ties and long runs; sizes cover partial tiles and odd word counts.
  for (const std::size_t size : {0u, 6u, 8u, 24u, 36u, 1003u, 4096u}) {
    Bytes base(size), target(size);
    // For the odd size 1003 the loop stops before the last byte, which no word covers.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      const std::uint16_t word = static_cast<std::uint16_t>(
          ((generator() % 4 + 13) << 10) | (generator() % 8) | (generator() & 0x8000));
      base[i] = static_cast<std::uint8_t>(word);
      base[i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    for (std::size_t i = 0; i < size; ++i) {
      // About two thirds of the bytes are the base byte plus one, with 0xFF wrapping to 0; the
      // rest are random, so both small and large differences occur.
      target[i] = static_cast<std::uint8_t>(generator() % 3 == 0 ? generator() : base[i] + 1);
    }
    for (const std::string& transform : ALL_TRANSFORMS) {
      SCOPED_TRACE(transform + " size " + std::to_string(size));
      const std::size_t word = transform.starts_with("xor")       ? 1
                               : transform == "sub-u64"           ? 8
                               : transform.starts_with("sub-u32") ? 4
                                                                  : 2;
      // Size 1003 is left to the two xor transforms, 36 is skipped for sub-u64, and 6 for the 4-
      // and 8-byte words.
      if (size % word != 0) continue;
      const Bytes payload = testing::encode_delta(transform, target, base);
      // Delta transforms only rearrange or recode bytes, so a payload is exactly as long as its
      // target.
      EXPECT_EQ(payload.size(), size);
      EXPECT_EQ(decode_delta(transform, payload, base), target);
      // The form that may reuse the payload's buffer rebuilds the same bytes.
      EXPECT_EQ(decode_delta_in_place(transform, Bytes(payload), base), target);
    }
  }
}

TEST(DecodeDelta, RefusesShapesThatDoNotFit) {
  const std::map<std::string, std::string> messages = {
      {"xor", "delta operands have different lengths"},
      {"xor-bitplane", "delta operands have different lengths"},
      {"sub-u16", "modular delta payload is not word-aligned"},
      {"sub-u32", "modular delta payload is not word-aligned"},
      {"sub-u64", "modular delta payload is not word-aligned"},
      {"sub-u16-zigzag-shuffle", "u16 ZigZag-shuffled delta is not word-aligned"},
      {"sub-u16-zigzag-context-exp-low4-shuffle",
       "contextual u16 ZigZag payload is not word aligned"},
      {"sub-u16-zigzag-context-exponent-shuffle",
       "exponent u16 ZigZag payload is not word aligned"},
      {"sub-u16-zigzag-context-exponent-mantissa2-shuffle",
       "exponent-mantissa u16 ZigZag payload is not word aligned"},
      {"sub-u32-zigzag-shuffle", "u32 ZigZag-shuffled delta is not word-aligned"},
  };
  for (const std::string& transform : ALL_TRANSFORMS) {
    SCOPED_TRACE(transform);
    EXPECT_TRUE(decode_delta(transform, {}, {}).empty());
    // Both lengths are even, so for the u16 transforms the mismatch alone has to trigger the
    // refusal.
    EXPECT_THAT([&] { decode_delta(transform, Bytes(2), Bytes(4)); },
                ThrowsMessage<IntegrityError>(StrEq(messages.at(transform))));
  }
  EXPECT_THAT([] { decode_delta("xor", Bytes(5), Bytes(6)); },
              ThrowsMessage<IntegrityError>(StrEq("delta operands have different lengths")));
  EXPECT_THAT(
      [] { decode_delta("sub-u16-zigzag-context-exp-low4-shuffle", Bytes(3), Bytes(3)); },
      ThrowsMessage<IntegrityError>(StrEq("contextual u16 ZigZag payload is not word aligned")));
  // Six bytes are whole u16 words but not whole u32 words.
  EXPECT_THAT(
      [] { decode_delta("sub-u32-zigzag-shuffle", Bytes(6), Bytes(6)); },
      ThrowsMessage<IntegrityError>(StrEq("u32 ZigZag-shuffled delta is not word-aligned")));
}

TEST(DecodeDelta, ReadsTheModularWidthFromTheName) {
  const Bytes four(4);
  // The digits count bits, so these names mean 1, 0 and 3 bytes, and a number beyond 64 bits. Even
  // that last one is an invalid word size rather than a parse failure. Empty operands keep the
  // alignment check from firing first.
  for (const std::string name : {"sub-u8", "sub-u0", "sub-u24", "sub-u99999999999999999999999"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(
        [&] { decode_delta(name, Bytes(0), Bytes(0)); },
        ThrowsMessage<IntegrityError>(StrEq("modular delta declares an invalid word size")));
  }
  EXPECT_THAT([&] { decode_delta("sub-u8", four, four); },
              ThrowsMessage<IntegrityError>(StrEq("modular delta declares an invalid word size")));
  // 4 % 3 = 1, so alignment is reported before the unsupported width, unlike sub-u8, where 4 % 1 =
  // 0.
  EXPECT_THAT([&] { decode_delta("sub-u24", four, four); },
              ThrowsMessage<IntegrityError>(StrEq("modular delta payload is not word-aligned")));
  // Leading zeros still name the width.
  EXPECT_EQ(decode_delta("sub-u016", hex("FF FF"), hex("02 00")), hex("01 00"));
  // Text that is not purely digits after the prefix is refused, including near misses of real
  // names such as a trailing space.
  for (const std::string name :
       {"sub-ux", "sub-u", "sub-u16-zigzag", "sub-u16-zigzag-shuffle ", "sub-u-16", "sub-u16 "}) {
    SCOPED_TRACE(name);
    // A plain try block is used because the dynamic type matters as well as the message. The catch
    // must be by reference: a copy would be sliced and lose the nested_exception part.
    try {
      decode_delta(name, four, four);
      ADD_FAILURE() << "accepted";
    } catch (const IntegrityError& error) {
      EXPECT_STREQ(error.what(), "delta declares an invalid modular transform");
      EXPECT_NE(dynamic_cast<const std::nested_exception*>(&error), nullptr);  // parse failure
    }
  }
  // Names match by exact case and spacing, and the message repeats the name unchanged, even when
  // it is empty.
  for (const std::string name : {"XOR", "xor ", "", "add-u16"}) {
    EXPECT_THAT(
        [&] { decode_delta(name, four, four); },
        ThrowsMessage<IntegrityError>(StrEq("delta declares unsupported transform: " + name)));
  }
}

}  // namespace
}  // namespace vellox::runtime_delta
