// Delta chunks: the byte-level primitives shared by the archive writer and the restore runtime,
// and the decoding of the ten delta transforms.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace vellox::runtime_delta {

// Every function here is pure and thread-safe, returns a new buffer and throws
// errors::IntegrityError when its inputs do not fit together.

// left[i] XOR right[i]; the operands must be equally long.
base::Bytes exclusive_or(base::ByteView left, base::ByteView right);

// Transposes every whole 8-byte tile as an 8 x 8 bit matrix (row p = byte p, column b = bit b) and
// copies the 0 to 7 bytes after the last tile. Its own inverse.
base::Bytes transpose_bit_tiles(base::ByteView data);

// Little-endian words of `word_bytes` (2, 4 or 8) bytes, modulo 2^(8 * word_bytes): the writer's
// target - base, and the reader's delta + base. Operands must be equally long and word-aligned.
base::Bytes subtract_words(base::ByteView target, base::ByteView base, std::int64_t word_bytes);
base::Bytes add_words(base::ByteView delta, base::ByteView base, std::int64_t word_bytes);

// Rebuilds u16 words from ZigZag-coded differences stored as a plane of low bytes followed by a
// plane of high bytes, in word order.
base::Bytes decode_u16_zigzag_shuffle(base::ByteView payload, base::ByteView base);

// Rebuilds a chunk from its decoded delta `payload` and its base's raw bytes under the transform
// named `transform` ("xor", "xor-bitplane", "sub-u16", "sub-u32", "sub-u64" and the five ZigZag
// transforms). Checks names, lengths and alignment only; the caller checks the digest.
base::Bytes decode_delta(std::string_view transform, base::ByteView payload, base::ByteView base);
// decode_delta, reusing `payload`'s buffer for the result where the transform allows it.
base::Bytes decode_delta_in_place(std::string_view transform, base::Bytes&& payload,
                                  base::ByteView base);

namespace detail {
// The transforms only decode_delta dispatches to.
base::Bytes decode_u16_zigzag_context_exp_low4_shuffle(base::ByteView payload, base::ByteView base);
base::Bytes decode_u16_zigzag_context_exponent_shuffle(base::ByteView payload, base::ByteView base);
base::Bytes decode_u16_zigzag_context_exponent_mantissa2_shuffle(base::ByteView payload,
                                                                 base::ByteView base);
base::Bytes decode_u32_zigzag_shuffle(base::ByteView payload, base::ByteView base);
}  // namespace detail

}  // namespace vellox::runtime_delta
