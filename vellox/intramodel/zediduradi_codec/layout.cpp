// Byte layouts: code packing, byte shuffle, nibbles, bit planes and grouping of bytes by symbol.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "base/compress.hpp"
#include "codec_kernels/grouping.hpp"
#include "codec_kernels/layout.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;

// Group starts by a counting pass, so both directions are two linear passes with no per-group
// search. Symbols outside [0, alphabet) fall into no group.
template <typename S>
std::vector<std::size_t> group_starts(std::span<const S> symbols, std::int64_t alphabet,
                                      std::size_t& covered) {
  // Groups past the largest symbol are empty, so a huge alphabet never sizes the table.
  std::int64_t largest = -1;
  // With no symbols, or only negative ones, largest stays -1 and there are no groups.
  for (const S s : symbols) largest = std::max(largest, static_cast<std::int64_t>(s));
  // The smaller limit wins: alphabet 256 with largest symbol 5 gives 6 groups, and alphabet 3 with
  // largest symbol 7 gives 3.
  const std::size_t groups = static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min<std::int64_t>(alphabet, largest + 1)));
  std::vector<std::size_t> starts(groups + 1, 0);
  for (const S s : symbols) {
    const std::int64_t v = static_cast<std::int64_t>(s);
    // Counts go one slot above their symbol, so the running sum below turns them into starts in
    // place. For the symbols 2 0 2 1 0 the table is 0 2 1 2 and then becomes 0 2 3 5.
    if (v >= 0 && static_cast<std::uint64_t>(v) < groups) ++starts[static_cast<std::size_t>(v) + 1];
  }
  for (std::size_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  // The last entry is the number of symbols that fell into a group. It is then removed, so the
  // size of the table equals the number of groups.
  covered = starts[groups];
  starts.pop_back();
  return starts;
}

// Writes the bytes in order of ascending symbol and keeps their input order within a group. Bytes
// whose symbol has no group are left out, so the result may be shorter than the input;
// ungroup_impl refuses such symbols.
template <typename S>
Bytes group_impl(ByteView raw, std::span<const S> symbols, std::int64_t alphabet) {
  if (raw.size() != symbols.size()) {
    throw std::invalid_argument("conditional byte grouping requires one byte per symbol");
  }
  std::size_t covered = 0;
  std::vector<std::size_t> cursor = group_starts(symbols, alphabet, covered);
  Bytes out(covered);
  const std::uint64_t groups = cursor.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::int64_t v = static_cast<std::int64_t>(symbols[i]);
    if (v >= 0 && static_cast<std::uint64_t>(v) < groups)
      out[cursor[static_cast<std::size_t>(v)]++] = raw[i];
  }
  return out;
}

// Rebuilds the same starts from the symbols and walks them in the same order as group_impl, so
// each cursor meets its group's bytes in the order they were written.
template <typename S>
Bytes ungroup_impl(ByteView raw, std::span<const S> symbols, std::int64_t alphabet) {
  if (raw.size() != symbols.size()) throw FormatError("conditional byte stream has the wrong size");
  std::size_t covered = 0;
  std::vector<std::size_t> cursor = group_starts(symbols, alphabet, covered);
  // This test also protects the loop below, which indexes the table without a range check: the
  // counts agree only if each symbol has a group.
  if (covered != raw.size())
    throw IntegrityError("conditional byte stream was not consumed exactly");
  Bytes out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out[i] = raw[cursor[static_cast<std::size_t>(symbols[i])]++];
  }
  return out;
}

}  // namespace

namespace {

// Byte symbols, the decoder's common case, through the shared kernel.
Bytes ungroup_bytes(ByteView raw, std::span<const std::uint8_t> symbols, std::int64_t alphabet) {
  // The kernel is given no length for the grouped bytes, so the sizes must be compared here first.
  if (raw.size() != symbols.size()) throw FormatError("conditional byte stream has the wrong size");
  Bytes out(raw.size());
  if (!codec_kernels::ungroup_bytes(raw.data(), symbols, alphabet, out.data())) {
    throw IntegrityError("conditional byte stream was not consumed exactly");
  }
  return out;
}

}  // namespace

// The returned buffer has n bytes, but a reused one may still hold data from its previous use, so
// the caller must overwrite it and not count on zeros.
Bytes SpareBytes::take(std::size_t n) {
  // The kept buffer with the least room that holds n bytes (of those, the longest: the fewest
  // bytes to zero-fill), else the one with the most room.
  std::size_t best = kept_.size();
  // Tells whether b is a better choice than a. With rooms of 80, 120 and 500 bytes, a request for
  // 100 takes the 120, and a request for 1000 takes the 500.
  const auto better = [n](const Bytes& b, const Bytes& a) {
    const bool b_fits = b.capacity() >= n;
    const bool a_fits = a.capacity() >= n;
    if (b_fits != a_fits) return b_fits;
    if (!b_fits) return b.capacity() > a.capacity();
    if (b.capacity() != a.capacity()) return b.capacity() < a.capacity();
    return b.size() > a.size();
  };
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    if (best == kept_.size() || better(kept_[k], kept_[best])) best = k;
  }
  Bytes out;
  if (best != kept_.size()) {
    // held_ is the sum of the kept capacities. It is lowered before the move, because afterwards
    // the entry no longer shows its old room.
    held_ -= kept_[best].capacity();
    out = std::move(kept_[best]);
    // The last entry fills the gap, so removal does not shift the others. The order of the kept
    // buffers has no meaning.
    kept_[best] = std::move(kept_.back());
    kept_.pop_back();
  }
  // Grown past its room, a buffer is reallocated without its old bytes being copied.
  if (out.capacity() < n) out.clear();
  out.resize(n);
  return out;
}

// Keeps at most count_ buffers with a joint capacity of at most total_, none above bytes_. As
// held_ never exceeds total_, the difference total_ - held_ cannot wrap. A buffer that is turned
// down is not moved from and remains with the caller.
void SpareBytes::keep(Bytes&& buffer) noexcept {
  const std::size_t room = buffer.capacity();
  if (room == 0 || room > bytes_ || room > total_ || count_ == 0) return;
  if (kept_.size() < count_ && room <= total_ - held_) {
    held_ += room;
    kept_.push_back(std::move(buffer));
    return;
  }
  // Full: the buffer takes the place of the one with the least room, when it has more and the
  // whole still fits.
  if (kept_.empty()) return;
  const auto least =
      std::min_element(kept_.begin(), kept_.end(),
                       [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
  // Only the growth has to fit. With total_ 100, held_ 80 and a least room of 20, a buffer of 35
  // is accepted, since it adds 15, and held_ becomes 95.
  if (least->capacity() < room && room - least->capacity() <= total_ - held_) {
    held_ += room - least->capacity();
    *least = std::move(buffer);
  }
}

Bytes ZstdCompressor::compress(ByteView data) const {
  return base::zstd_compress(data, {.level = level_});
}

CodedBytes zstd_or_raw(ByteView raw, const ZstdCompressor& compressor) {
  Bytes frame = compressor.compress(raw);
  // A tie keeps the raw bytes, and so does empty input, since no frame is shorter than nothing.
  if (frame.size() < raw.size()) return {"zstd", std::move(frame)};
  return {"raw", Bytes(raw.begin(), raw.end())};
}

Bytes group_bytes_by_symbol(ByteView raw, AnySymbols symbols, std::int64_t alphabet) {
  return symbols.visit([&](auto view) { return group_impl(raw, view, alphabet); });
}

Bytes ungroup_bytes_by_symbol(ByteView raw, AnySymbols symbols, std::int64_t alphabet) {
  return symbols.visit([&](auto view) {
    // The choice is made at compile time from the symbol type. Both paths throw the same errors
    // for the same faults.
    if constexpr (std::is_same_v<typename decltype(view)::element_type, const std::uint8_t>) {
      return ungroup_bytes(raw, view, alphabet);
    } else {
      return ungroup_impl(raw, view, alphabet);
    }
  });
}

// Gives the same bytes as ungrouping and then joining BF16 fields, without the buffer in between.
// Each symbol yields two output bytes.
Bytes join_bf16_grouped(ByteView grouped, std::span<const std::uint8_t> exponent,
                        std::int64_t alphabet) {
  if (grouped.size() != exponent.size()) {
    throw FormatError("conditional byte stream has the wrong size");
  }
  Bytes out(2 * grouped.size());
  if (!codec_kernels::join_bf16_grouped(grouped.data(), exponent, alphabet, out.data())) {
    throw IntegrityError("conditional byte stream was not consumed exactly");
  }
  return out;
}

Bytes ZstdDecompressor::decompress(ByteView frame, std::size_t limit) const {
  return base::zstd_decompress_frame(frame, limit);
}

Bytes ZstdDecompressor::decompress(ByteView frame, std::size_t limit, Bytes&& spare) const {
  return base::zstd_decompress_frame(frame, limit, std::move(spare));
}

namespace detail {

// Packs the codes from the lowest bit up with no gaps: 1, 2, 3 at 3 bits give 1 + 16 + 192 = 0xD1,
// and the ninth bit goes into a second byte.
Bytes pack_codes(std::span<const std::uint32_t> values, int bits) {
  if (bits < 0 || bits > 32) throw std::invalid_argument("code width must be 0 to 32 bits");
  const std::uint64_t total_bits = static_cast<std::uint64_t>(values.size()) * bits;
  Bytes out((total_bits + 7) / 8, 0);
  if (bits == 0) return out;
  // The shift is done in 64 bits, because a width of 32 would be undefined on a 32-bit value.
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t accumulator = 0;  // pending bits, lowest first
  int pending = 0;
  std::size_t at = 0;
  for (const std::uint32_t value : values) {
    // At most 7 bits are pending here, so with a 32-bit code the accumulator holds at most 39.
    // Bits above the code width are cut off without an error: 9 at 3 bits is stored as 1.
    accumulator |= (value & mask) << pending;
    pending += bits;
    while (pending >= 8) {
      out[at++] = static_cast<std::uint8_t>(accumulator);
      accumulator >>= 8;
      pending -= 8;
    }
  }
  if (pending > 0) out[at] = static_cast<std::uint8_t>(accumulator);
  return out;
}

std::vector<std::uint64_t> unpack_codes(ByteView raw, int bits, std::uint64_t count) {
  if (bits < 0 || bits > 32) throw std::invalid_argument("code width must be 0 to 32 bits");
  std::uint64_t total_bits = 0;
  // The stream must have exactly the size pack_codes would produce. The overflow tests keep a huge
  // count from wrapping to a small total that happens to match.
  if (base::mul_overflows(count, static_cast<std::uint64_t>(bits), total_bits) ||
      total_bits > UINT64_MAX - 7 || (total_bits + 7) / 8 != raw.size()) {
    throw FormatError("zediduradi packed-code stream has the wrong size");
  }
  // With bits > 0 the size check bounds count by the stream; with bits = 0 the caller bounds it.
  std::vector<std::uint64_t> out(count, 0);
  if (bits == 0) return out;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t accumulator = 0;
  int pending = 0;
  std::size_t at = 0;
  for (std::uint64_t& value : out) {
    // The size check above ensures that these reads stay inside raw. Padding bits after the last
    // code are not looked at.
    while (pending < bits) {
      accumulator |= static_cast<std::uint64_t>(raw[at++]) << pending;
      pending += 8;
    }
    value = accumulator & mask;
    accumulator >>= bits;
    pending -= bits;
  }
  return out;
}

}  // namespace detail

// Only elements of two, four or eight bytes get a size; for other widths and unknown dtypes the
// result is empty.
std::optional<int> shuffle_element_size(std::string_view dtype) {
  const std::optional<std::uint32_t> bits = safetensors::dtype_bits(dtype);
  if (bits && (*bits == 16 || *bits == 32 || *bits == 64)) return static_cast<int>(*bits / 8);
  return std::nullopt;
}

// Gathers byte k of the elements into plane k, which starts at k * n. With two-byte elements, 0 1
// 2 3 4 5 becomes 0 2 4 1 3 5.
Bytes byte_shuffle(ByteView raw, std::size_t element_size) {
  if (element_size == 0 || raw.size() % element_size != 0) {
    throw std::invalid_argument("byte shuffle requires complete elements");
  }
  const std::size_t n = raw.size() / element_size;
  Bytes out(raw.size());
  for (std::size_t k = 0; k < element_size; ++k) {
    std::uint8_t* plane = out.data() + k * n;
    const std::uint8_t* in = raw.data() + k;
    for (std::size_t i = 0; i < n; ++i) plane[i] = in[i * element_size];
  }
  return out;
}

Bytes byte_unshuffle(ByteView raw, std::size_t element_size) {
  // Zero is tested first, as the remainder would otherwise divide by it.
  if (element_size == 0 || raw.size() % element_size != 0) {
    throw FormatError("byte-shuffled payload has an invalid size");
  }
  Bytes out(raw.size());
  codec_kernels::unshuffle_bytes(raw.data(), raw.size(), element_size, out.data());
  return out;
}

// The first half of the output holds the low nibbles and the second half the high ones: AB CD
// becomes 0B 0D 0A 0C.
Bytes split_nibbles(ByteView raw) {
  const std::size_t n = raw.size();
  Bytes out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = raw[i] & 0x0F;
    out[n + i] = raw[i] >> 4;
  }
  return out;
}

Bytes join_nibbles(ByteView raw, std::uint64_t original_size) {
  // The first comparison keeps 2 * original_size from wrapping; the second then refuses odd and
  // overlong payloads.
  if (original_size > raw.size() / 2 || raw.size() != 2 * original_size) {
    throw FormatError("nibble payload has an invalid size");
  }
  const std::size_t n = static_cast<std::size_t>(original_size);
  Bytes out(n);
  // A symbol beyond a nibble is joined as it is: the record's digest judges the result.
  codec_kernels::join_nibbles(raw.data(), n, out.data());
  return out;
}

// Bit j of byte i goes to bit j * n + i of the output. The planes follow each other without
// padding, so for a length that is not a multiple of 8 they start in the middle of a byte.
Bytes split_bitplanes(ByteView raw) {
  const std::size_t n = raw.size();
  Bytes out(n, 0);
  for (int j = 0; j < 8; ++j) {
    const std::size_t plane = static_cast<std::size_t>(j) * n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t t = plane + i;
      // Each bit is set by OR, which is why the output has to start zeroed.
      out[t >> 3] |= static_cast<std::uint8_t>(((raw[i] >> j) & 1u) << (t & 7));
    }
  }
  return out;
}

Bytes join_bitplanes(ByteView raw) {
  Bytes out(raw.size());
  codec_kernels::join_bitplanes(raw.data(), raw.size(), out.data());
  return out;
}

}  // namespace vellox::zediduradi_codec
