// Byte layouts of symbol and byte streams: conditional grouping, ...
#include <array>
#include <stdexcept>

#include "base/compress.hpp"
#include "vellox/errors.hpp"
#include "vellox/zediduradi_codec_streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;

// Group starts by a counting pass, so both directions are two linear passes with no per-group
// search. Symbols outside [0, alphabet) fall into no group.
template <typename S>
std::vector<std::size_t> group_starts(std::span<const S> symbols, int alphabet,
                                      std::size_t& covered) {
  // A zero or negative alphabet gives no groups: the result is empty and `covered` is 0.
  const std::size_t groups = alphabet > 0 ? static_cast<std::size_t>(alphabet) : 0;
  std::vector<std::size_t> starts(groups + 1, 0);
  for (const S s : symbols) {
    const std::int64_t v = static_cast<std::int64_t>(s);
    // Counting symbol v in slot v + 1 lets the running sum below turn counts into starts. For
    // symbols {2, 0, 2, 1, 0} and alphabet 3 the slots are {0, 2, 1, 2}, then {0, 2, 3, 5}: 5
    // bytes covered, with groups starting at 0, 2 and 3 once the last slot is dropped.
    if (v >= 0 && static_cast<std::uint64_t>(v) < groups) ++starts[static_cast<std::size_t>(v) + 1];
  }
  for (std::size_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  covered = starts[groups];
  starts.pop_back();
  return starts;
}

template <typename S>
Bytes group_impl(ByteView raw, std::span<const S> symbols, int alphabet) {
  if (raw.size() != symbols.size()) {
    throw std::invalid_argument("conditional byte grouping requires one byte per symbol");
  }
  std::size_t covered = 0;
  std::vector<std::size_t> cursor = group_starts(symbols, alphabet, covered);
  // Sized by the covered symbols, not by `raw`: a byte whose symbol is outside the alphabet is
  // dropped and the output gets shorter.
  Bytes out(covered);
  const std::uint64_t groups = cursor.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::int64_t v = static_cast<std::int64_t>(symbols[i]);
    if (v >= 0 && static_cast<std::uint64_t>(v) < groups)
      out[cursor[static_cast<std::size_t>(v)]++] = raw[i];
  }
  return out;
}

template <typename S>
Bytes ungroup_impl(ByteView raw, std::span<const S> symbols, int alphabet) {
  if (raw.size() != symbols.size()) throw FormatError("conditional byte stream has the wrong size");
  std::size_t covered = 0;
  std::vector<std::size_t> cursor = group_starts(symbols, alphabet, covered);
  // Full coverage means every symbol lies in [0, alphabet), which lets the loop below index
  // `cursor` without a range check.
  if (covered != raw.size())
    throw IntegrityError("conditional byte stream was not consumed exactly");
  Bytes out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Repeats the cursor steps of group_impl, reading where it wrote: for symbols {2, 0, 2, 1, 0},
    // position 0 reads index 3 and position 2 reads index 4.
    out[i] = raw[cursor[static_cast<std::size_t>(symbols[i])]++];
  }
  return out;
}

}  // namespace

Bytes ZstdCompressor::compress(ByteView data) const {
  return base::zstd_compress(data, {.level = level_});
}

// The frame must be strictly shorter than the input, so a tie or an empty input stays raw.
CodedBytes zstd_or_raw(ByteView raw, const ZstdCompressor& compressor) {
  Bytes frame = compressor.compress(raw);
  if (frame.size() < raw.size()) return {"zstd", std::move(frame)};
  return {"raw", Bytes(raw.begin(), raw.end())};
}

Bytes group_bytes_by_symbol(ByteView raw, std::span<const std::uint8_t> symbols, int alphabet) {
  return group_impl(raw, symbols, alphabet);
}
Bytes group_bytes_by_symbol(ByteView raw, SymbolView symbols, int alphabet) {
  return group_impl(raw, symbols, alphabet);
}
Bytes ungroup_bytes_by_symbol(ByteView raw, std::span<const std::uint8_t> symbols, int alphabet) {
  return ungroup_impl(raw, symbols, alphabet);
}
Bytes ungroup_bytes_by_symbol(ByteView raw, SymbolView symbols, int alphabet) {
  return ungroup_impl(raw, symbols, alphabet);
}

}  // namespace vellox::zediduradi_codec
