#include "codec_kernels/grouping.hpp"

#include <algorithm>
#include <array>

namespace codec_kernels {
namespace {

// A run of one symbol waits on its own counter and cursor at every step, so the stream is taken
// as four quarters side by side, each with its own counts and cursors: the quarters' updates
// overlap. Quarter k of symbol s starts where quarter k - 1 of it ends. `put(i, symbol, byte)`
// receives the byte of element i.
template <typename Put>
bool ungroup(const std::uint8_t* raw, std::span<const std::uint8_t> symbols, std::int64_t alphabet,
             Put put) {
  constexpr std::size_t LANES = 4;
  const std::size_t n = symbols.size();
  const std::size_t quarter = n / LANES;
  const std::uint8_t* s0 = symbols.data();
  const std::uint8_t* s1 = s0 + quarter;
  const std::uint8_t* s2 = s0 + 2 * quarter;
  const std::uint8_t* s3 = s0 + 3 * quarter;
  std::array<std::array<std::size_t, 256>, LANES> cursor{};
  std::size_t* c0 = cursor[0].data();
  std::size_t* c1 = cursor[1].data();
  std::size_t* c2 = cursor[2].data();
  std::size_t* c3 = cursor[3].data();
  for (std::size_t j = 0; j < quarter; ++j) {
    ++c0[s0[j]];
    ++c1[s1[j]];
    ++c2[s2[j]];
    ++c3[s3[j]];
  }
  for (std::size_t i = LANES * quarter; i < n; ++i) ++c3[s0[i]];
  const auto groups = static_cast<std::size_t>(std::clamp<std::int64_t>(alphabet, 0, 256));
  std::size_t start = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    for (std::size_t k = 0; k < LANES; ++k) {
      const std::size_t count = cursor[k][v];
      cursor[k][v] = start;
      if (v < groups) start += count;
    }
  }
  // Every symbol lies below the alphabet exactly when the groups cover the stream.
  if (start != n) return false;
  for (std::size_t j = 0; j < quarter; ++j) {
    put(j, s0[j], raw[c0[s0[j]]++]);
    put(quarter + j, s1[j], raw[c1[s1[j]]++]);
    put(2 * quarter + j, s2[j], raw[c2[s2[j]]++]);
    put(3 * quarter + j, s3[j], raw[c3[s3[j]]++]);
  }
  for (std::size_t i = LANES * quarter; i < n; ++i) put(i, s0[i], raw[c3[s0[i]]++]);
  return true;
}

}  // namespace

bool ungroup_bytes(const std::uint8_t* grouped, std::span<const std::uint8_t> symbols,
                   std::int64_t alphabet, std::uint8_t* out) {
  return ungroup(grouped, symbols, alphabet,
                 [out](std::size_t i, std::uint8_t, std::uint8_t byte) { out[i] = byte; });
}

bool join_bf16_grouped(const std::uint8_t* grouped, std::span<const std::uint8_t> exponent,
                       std::int64_t alphabet, std::uint8_t* out) {
  return ungroup(grouped, exponent, alphabet, [out](std::size_t i, std::uint8_t e, std::uint8_t r) {
    const auto w =
        static_cast<std::uint16_t>((std::uint32_t{e} << 7) | (r & 127u) | ((r & 128u) << 8));
    out[2 * i] = static_cast<std::uint8_t>(w);
    out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
  });
}

}  // namespace codec_kernels
