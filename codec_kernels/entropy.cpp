#include "codec_kernels/entropy.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace codec_kernels {
namespace {

constexpr std::uint32_t QUANTILE_MASK = PRECISION_TOTAL - 1;

std::uint32_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A single state is serial by format, so the loop keeps its dependency chain short: one table
// load and one multiply. The refill is a branch on purpose: it is taken about once in several
// symbols, and a predicted branch lets the next symbol start before the compare is known, where a
// conditional move would put the compare on the chain.
template <typename T>
AnsEnd ans_decode_into(std::span<const std::uint8_t> compressed, const SymbolLookup& lookup,
                       std::span<T> out) {
  const std::uint8_t* words = compressed.data();
  std::size_t top = compressed.size() / 4;
  std::uint64_t x = 0;
  if (top != 0) {
    x = word_at(words + 4 * --top);
    if (top != 0) x = (x << 32) | word_at(words + 4 * --top);
  }
  for (T& symbol : out) {
    const auto q = static_cast<std::uint32_t>(x & QUANTILE_MASK);
    const Step step = lookup(q);
    x = (x >> PRECISION_BITS) * step.f + (q - step.c);
    if (x < (std::uint64_t{1} << 32) && top != 0) x = (x << 32) | word_at(words + 4 * --top);
    symbol = static_cast<T>(step.symbol);
  }
  return {x, top};
}

// The ANS loop of ans_decode_into with the grouped join beside it: the join's own chain (a cursor
// read, bumped and written back) runs under the state's longer one, so it costs next to nothing.
AnsEnd ans_decode_bf16_grouped_into(std::span<const std::uint8_t> compressed,
                                    const SymbolLookup& lookup, std::span<std::uint8_t> out,
                                    const std::uint8_t* grouped,
                                    std::span<const std::size_t, 257> starts, std::uint8_t* joined,
                                    bool& consistent) {
  const std::uint8_t* words = compressed.data();
  std::size_t top = compressed.size() / 4;
  std::uint64_t x = 0;
  if (top != 0) {
    x = word_at(words + 4 * --top);
    if (top != 0) x = (x << 32) | word_at(words + 4 * --top);
  }
  std::array<std::size_t, 256> cursor;
  std::copy(starts.begin(), starts.begin() + 256, cursor.begin());
  bool overrun = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto q = static_cast<std::uint32_t>(x & QUANTILE_MASK);
    const Step step = lookup(q);
    x = (x >> PRECISION_BITS) * step.f + (q - step.c);
    if (x < (std::uint64_t{1} << 32) && top != 0) x = (x << 32) | word_at(words + 4 * --top);
    const auto e = static_cast<std::uint8_t>(step.symbol);
    out[i] = e;
    const std::size_t at = cursor[e];
    if (at < starts[e + 1]) [[likely]] {
      const std::uint32_t r = grouped[at];
      const auto w =
          static_cast<std::uint16_t>((std::uint32_t{e} << 7) | (r & 127u) | ((r & 128u) << 8));
      joined[2 * i] = static_cast<std::uint8_t>(w);
      joined[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
      cursor[e] = at + 1;
    } else {
      overrun = true;
    }
  }
  consistent = !overrun;
  for (std::size_t s = 0; s < 256 && consistent; ++s) consistent = cursor[s] == starts[s + 1];
  return {x, top};
}

template <typename T>
RangeEnd range_decode_into(std::span<const std::uint8_t> compressed, const SymbolLookup& lookup,
                           std::span<T> out) {
  const std::uint8_t* words = compressed.data();
  const std::size_t count = compressed.size() / 4;
  RangeEnd end;
  std::uint64_t point = 0;
  std::size_t next = 0;
  if (count >= 2) {
    point = (static_cast<std::uint64_t>(word_at(words)) << 32) | word_at(words + 4);
    next = 2;
  } else if (count == 1) {
    point = static_cast<std::uint64_t>(word_at(words)) << 32;
    next = 1;
  }
  std::uint64_t lower = 0;
  std::uint64_t range = ~std::uint64_t{0};
  std::size_t i = 0;
  for (; i < out.size(); ++i) {
    const std::uint64_t scale = range >> PRECISION_BITS;
    const std::uint64_t q = (point - lower) / scale;
    if (q >= PRECISION_TOTAL) {
      end.quantile_in_range = false;
      break;
    }
    const Step step = lookup(static_cast<std::uint32_t>(q));
    lower += scale * step.c;
    range = scale * step.f;
    if (range < (std::uint64_t{1} << 32)) {
      lower <<= 32;
      range <<= 32;
      point <<= 32;
      if (next < count) point |= word_at(words + 4 * next++);
    }
    out[i] = static_cast<T>(step.symbol);
  }
  end.decoded = i;
  end.next_word = next;
  end.lower = lower;
  end.range = range;
  end.point = point;
  return end;
}

}  // namespace

std::vector<std::uint32_t> cdf_from_weights(std::span<const float> weights) {
  const std::size_t n = weights.size();
  float total = 0.0f;
  for (const float w : weights) total = total + w;
  if (!std::isnormal(total) || std::signbit(total)) return {};
  const float scale = static_cast<float>(PRECISION_TOTAL - n) / total;
  std::vector<std::uint32_t> cdf(n + 1);
  float cum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    const float product = scale * cum;
    cdf[k] = static_cast<std::uint32_t>(k) + static_cast<std::uint32_t>(product);
    cum = cum + weights[k];
  }
  cdf[n] = PRECISION_TOTAL;
  return cdf;
}

SymbolLookup::SymbolLookup(std::span<const std::uint32_t> cdf)
    : cdf_(cdf),
      n_(static_cast<std::uint32_t>(cdf.size() - 1)),
      first_(BUCKETS + 1),
      fast_(BUCKETS, 0) {
  std::uint32_t s = 0;
  for (std::uint32_t b = 0; b <= BUCKETS; ++b) {
    const std::uint32_t q = b << BUCKET_SHIFT;
    while (s + 1 < n_ && cdf_[s + 1] <= q) ++s;
    first_[b] = s;
  }
  for (std::uint32_t b = 0; b < BUCKETS; ++b) {
    const std::uint32_t at = first_[b];
    const bool whole = cdf_[at + 1] >= ((b + 1) << BUCKET_SHIFT) || at + 1 == n_;
    if (whole && at < 256) {
      const std::uint64_t c = cdf_[at];
      const std::uint64_t f = cdf_[at + 1] - cdf_[at];
      fast_[b] = (static_cast<std::uint64_t>(at) << 56) | (c << 32) | f;
    }
  }
}

Step SymbolLookup::search(std::uint32_t q) const {
  const std::uint32_t b = q >> BUCKET_SHIFT;
  std::uint32_t lo = first_[b];
  std::uint32_t hi = first_[b + 1];  // the answer lies in [lo, hi]
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (cdf_[mid] <= q) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return {lo, cdf_[lo], cdf_[lo + 1] - cdf_[lo]};
}

AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::uint8_t> out) {
  return ans_decode_into(words, lookup, out);
}

AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::int32_t> out) {
  return ans_decode_into(words, lookup, out);
}

AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::span<std::uint8_t> exponent, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent) {
  return ans_decode_bf16_grouped_into(words, lookup, exponent, grouped, starts, out, consistent);
}

RangeEnd range_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                      std::span<std::uint8_t> out) {
  return range_decode_into(words, lookup, out);
}

RangeEnd range_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                      std::span<std::int32_t> out) {
  return range_decode_into(words, lookup, out);
}

}  // namespace codec_kernels
