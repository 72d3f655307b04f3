#include "codec_kernels/entropy.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace codec_kernels {
namespace {

constexpr std::uint32_t QUANTILE_MASK = PRECISION_TOTAL - 1;
// The byte offset of a state's bucket in the table, taken from the state by one shift and one mask.
static_assert(sizeof(SymbolLookup::Entry) == 8);
constexpr std::uint64_t BUCKET_OFFSET_MASK = std::uint64_t{SymbolLookup::BUCKETS - 1} << 3;

std::uint32_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The first state of an ANS stream: its top two words.
std::uint64_t first_state(const std::uint8_t* words, std::size_t& top) {
  std::uint64_t x = 0;
  if (top != 0) {
    x = word_at(words + 4 * --top);
    if (top != 0) x = (x << 32) | word_at(words + 4 * --top);
  }
  return x;
}

// One ANS step: the symbol of state x, and x moved past it. A single state is serial by format,
// so the step keeps its dependency chain short: the bucket index, one load, one multiply, one
// add. The frequency is loaded on its own word, ready for the multiply; q - c is computed beside
// the multiply. The refill is a branch on purpose: it is taken about once in several symbols, and
// a predicted branch lets the next symbol start before the compare is known, where a conditional
// move would put the compare on the chain.
struct AnsStep {
  const SymbolLookup& lookup;
  const SymbolLookup::Entry* buckets;
  const std::uint8_t* words;

  std::uint32_t operator()(std::uint64_t& x, std::size_t& top) const {
    const auto q = static_cast<std::uint32_t>(x & QUANTILE_MASK);
    const std::size_t offset = (x >> (SymbolLookup::BUCKET_SHIFT - 3)) & BUCKET_OFFSET_MASK;
    const auto* entry = reinterpret_cast<const SymbolLookup::Entry*>(
        reinterpret_cast<const std::uint8_t*>(buckets) + offset);
    std::uint64_t f = 0;
    std::uint32_t c_symbol = 0;
#if defined(__x86_64__)
    // Both words loaded straight from table and offset: the compiler would add them first (one
    // more step on the chain) to share the address between the two loads.
    asm("movl (%2,%3), %k0\n\tmovl 4(%2,%3), %1"
        : "=&r"(f), "=r"(c_symbol)
        : "r"(buckets), "r"(offset), "m"(*entry));
#else
    f = entry->f;
    c_symbol = entry->c_symbol;
#endif
    std::uint32_t symbol = 0;
    // Each branch ends with its own update, so that the common one multiplies by f as loaded.
    if (f != 0) [[likely]] {
      symbol = c_symbol >> 24;
      x = (x >> PRECISION_BITS) * f + (q - (c_symbol & 0xFFFFFF));
    } else {
      const Step step = lookup.shared(q, *entry);
      symbol = step.symbol;
      x = (x >> PRECISION_BITS) * step.f + (q - step.c);
    }
    if (x < (std::uint64_t{1} << 32) && top != 0) x = (x << 32) | word_at(words + 4 * --top);
    return symbol;
  }
};

template <typename T>
AnsEnd ans_decode_into(std::span<const std::uint8_t> compressed, const SymbolLookup& lookup,
                       std::span<T> out) {
  const AnsStep step{lookup, lookup.buckets(), compressed.data()};
  std::size_t top = compressed.size() / 4;
  std::uint64_t x = first_state(compressed.data(), top);
  T* const end = out.data() + out.size();
  T* symbol = out.data();
  for (; symbol != end; ++symbol) *symbol = static_cast<T>(step(x, top));
  return {x, top};
}

// The ANS loop of ans_decode_into with the grouped join beside it: the join's own chain (a cursor
// read, bumped and written back) runs under the state's longer one, so it costs next to nothing.
// The exponents are written to `exponent` when KEEP holds.
template <bool KEEP>
AnsEnd ans_decode_bf16_grouped_into(std::span<const std::uint8_t> compressed,
                                    const SymbolLookup& lookup, std::uint8_t* exponent,
                                    std::size_t n, const std::uint8_t* grouped,
                                    std::span<const std::size_t, 257> starts, std::uint8_t* joined,
                                    bool& consistent) {
  const AnsStep step{lookup, lookup.buckets(), compressed.data()};
  std::size_t top = compressed.size() / 4;
  std::uint64_t x = first_state(compressed.data(), top);
  std::array<std::size_t, 256> cursor;
  std::copy(starts.begin(), starts.begin() + 256, cursor.begin());
  std::array<std::size_t, 256> limit;
  std::copy(starts.begin() + 1, starts.end(), limit.begin());
  bool overrun = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = static_cast<std::uint8_t>(step(x, top));
    if constexpr (KEEP) exponent[i] = e;
    const std::size_t at = cursor[e];
    if (at < limit[e]) [[likely]] {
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
  for (std::size_t s = 0; s < 256 && consistent; ++s) consistent = cursor[s] == limit[s];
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
      fast_(BUCKETS, Entry{0, NO_FINE}) {
  std::uint32_t s = 0;
  for (std::uint32_t b = 0; b <= BUCKETS; ++b) {
    const std::uint32_t q = b << BUCKET_SHIFT;
    while (s + 1 < n_ && cdf_[s + 1] <= q) ++s;
    first_[b] = s;
  }
  // The step of symbol `at` when it decodes every quantile of [start, start + width), else none.
  const auto whole = [&](std::uint32_t at, std::uint32_t start, std::uint32_t width) {
    const bool covers = cdf_[at + 1] >= start + width || at + 1 == n_;
    return covers && at < 256 ? Entry{cdf_[at + 1] - cdf_[at], cdf_[at] | (at << 24)}
                              : Entry{0, NO_FINE};
  };
  for (std::uint32_t b = 0; b < BUCKETS; ++b) {
    const std::uint32_t start = b << BUCKET_SHIFT;
    fast_[b] = whole(first_[b], start, 1u << BUCKET_SHIFT);
    if (fast_[b].f != 0 || first_[b] >= 256) continue;
    // Shared by symbols below 256: at most one such bucket per symbol, so the finer ones stay few.
    fast_[b].c_symbol = static_cast<std::uint32_t>(fine_.size());
    std::uint32_t at = first_[b];
    for (std::uint32_t k = 0; k < FINE_BUCKETS; ++k) {
      const std::uint32_t from = start + (k << FINE_SHIFT);
      while (at + 1 < n_ && cdf_[at + 1] <= from) ++at;
      fine_.push_back(whole(at, from, 1u << FINE_SHIFT));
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
  return ans_decode_bf16_grouped_into<true>(words, lookup, exponent.data(), exponent.size(),
                                            grouped, starts, out, consistent);
}

AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::size_t count, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent) {
  return ans_decode_bf16_grouped_into<false>(words, lookup, nullptr, count, grouped, starts, out,
                                             consistent);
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
