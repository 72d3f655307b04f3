#include "codec_kernels/entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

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
template <bool SIDE_BY_SIDE = false>
struct AnsStep {
  const SymbolLookup& lookup;
  const SymbolLookup::Entry* buckets;
  const std::uint8_t* words;

  // Inlined always: a call would keep each lane's state in memory.
  [[gnu::always_inline]] std::uint32_t operator()(std::uint64_t& x, std::size_t& top) const {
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
    if constexpr (SIDE_BY_SIDE) {
      // Beside other chains a mispredicted refill would stall them all: a conditional move costs
      // this chain a step more and no stalls. The word is loaded whether it is taken or not, from
      // the first word once all are read (`words` holds one at least).
      const std::uint64_t word = word_at(words + 4 * (top - (top != 0)));
      const std::uint64_t refilled = (x << 32) | word;
      // Below 2^32 with a word left, below 0 (never) without.
      const std::uint64_t limit = static_cast<std::uint64_t>(top != 0) << 32;
#if defined(__x86_64__)
      // Written out, as the compiler turns the same selection back into branches.
      asm("cmpq %[limit], %[x]\n\tcmovbq %[refilled], %[x]\n\tsbbq $0, %[top]"
          : [x] "+&r"(x), [top] "+r"(top)
          : [refilled] "r"(refilled), [limit] "r"(limit)
          : "cc");
#else
      const bool refill = x < limit;
      x = refill ? refilled : x;
      top -= refill ? 1 : 0;
#endif
    } else {
      if (x < (std::uint64_t{1} << 32) && top != 0) x = (x << 32) | word_at(words + 4 * --top);
    }
    return symbol;
  }
};

// The symbols a marked decode runs before it tells how far it has come: all of them unmarked.
std::size_t mark_step(const DecodeMarks* marks, std::size_t n) {
  return marks == nullptr || marks->every == 0 ? n : marks->every;
}

// The marks are told between runs of symbols, so that the loop itself stays as it is unmarked.
template <typename T>
AnsEnd ans_decode_into(std::span<const std::uint8_t> compressed, const SymbolLookup& lookup,
                       std::span<T> out, const DecodeMarks* marks = nullptr) {
  const AnsStep<> step{lookup, lookup.buckets(), compressed.data()};
  std::size_t top = compressed.size() / 4;
  std::uint64_t x = first_state(compressed.data(), top);
  T* const end = out.data() + out.size();
  T* symbol = out.data();
  const std::size_t every = mark_step(marks, out.size());
  while (symbol != end) {
    T* const stop = static_cast<std::size_t>(end - symbol) > every ? symbol + every : end;
    for (; symbol != stop; ++symbol) *symbol = static_cast<T>(step(x, top));
    if (marks != nullptr) {
      marks->reached(marks->context, static_cast<std::size_t>(symbol - out.data()));
    }
  }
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
                                    bool& consistent, const DecodeMarks* marks = nullptr) {
  const AnsStep<> step{lookup, lookup.buckets(), compressed.data()};
  std::size_t top = compressed.size() / 4;
  std::uint64_t x = first_state(compressed.data(), top);
  std::array<std::size_t, 256> cursor;
  std::copy(starts.begin(), starts.begin() + 256, cursor.begin());
  std::array<std::size_t, 256> limit;
  std::copy(starts.begin() + 1, starts.end(), limit.begin());
  bool overrun = false;
  const std::size_t every = mark_step(marks, n);
  for (std::size_t i = 0; i < n;) {
    const std::size_t stop = n - i > every ? i + every : n;
    for (; i < stop; ++i) {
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
    if (marks != nullptr) marks->reached(marks->context, i);
  }
  consistent = !overrun;
  for (std::size_t s = 0; s < 256 && consistent; ++s) consistent = cursor[s] == limit[s];
  return {x, top};
}

// The multi-lane loop: K streams step by step side by side, so that their chains overlap. Each
// lane's state lives in locals for the length of the shortest stream left, then lanes that end are
// refilled from the queue; once the queue is empty the loop goes on with one lane fewer.
constexpr bool LANES_BRANCHLESS = true;
// What a stream of no words reads from without using it.
constexpr std::uint8_t NO_WORDS[4] = {};

struct Lane {
  AnsLaneStream* stream = nullptr;
  std::uint64_t x = 0;
  std::size_t top = 0;
  std::size_t done = 0;  // symbols decoded so far
  bool overrun = false;
  // Set by step_lanes from the stream, `out` at the next symbol's place.
  const SymbolLookup* lookup = nullptr;
  const SymbolLookup::Entry* buckets = nullptr;
  const std::uint8_t* words = nullptr;
  std::uint8_t* out = nullptr;
  const std::uint8_t* grouped = nullptr;
  std::array<std::size_t, 256> cursor;
  std::array<std::size_t, 256> limit;
};

template <bool JOIN>
void start_lane(Lane& lane, AnsLaneStream* stream) {
  lane.stream = stream;
  lane.top = stream->words.size() / 4;
  lane.x = first_state(stream->words.data(), lane.top);
  lane.done = 0;
  lane.overrun = false;
  if constexpr (JOIN) {
    std::copy(stream->starts, stream->starts + 256, lane.cursor.begin());
    std::copy(stream->starts + 1, stream->starts + 257, lane.limit.begin());
  }
}

template <bool JOIN>
void finish_lane(Lane& lane) {
  AnsLaneStream& stream = *lane.stream;
  stream.end = {lane.x, lane.top};
  if constexpr (JOIN) {
    bool consistent = !lane.overrun;
    for (std::size_t s = 0; s < 256 && consistent; ++s)
      consistent = lane.cursor[s] == lane.limit[s];
    stream.consistent = consistent;
  }
  lane.stream = nullptr;
}

// `n` more symbols of each of the K lanes. The states and word counts live in registers. With the
// join, what else a lane needs is read from its Lane as it is used, off the states' chains, so
// that its cursors and stores leave the states in registers; without it, in registers too.
template <bool JOIN, int K>
void step_lanes(Lane* lanes, std::size_t n) {
  std::uint64_t x[K];
  std::size_t top[K];
  bool overrun[K];
  const SymbolLookup* lookup[K];
  const SymbolLookup::Entry* buckets[K];
  const std::uint8_t* words[K];
  std::uint8_t* out[K];
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    Lane& lane = lanes[k];
    const AnsLaneStream& stream = *lane.stream;
    x[k] = lane.x;
    top[k] = lane.top;
    overrun[k] = lane.overrun;
    lane.lookup = lookup[k] = stream.lookup;
    lane.buckets = buckets[k] = stream.lookup->buckets();
    lane.words = words[k] = stream.words.empty() ? NO_WORDS : stream.words.data();
    lane.out = out[k] = stream.out + (JOIN ? 2 : 1) * lane.done;
    lane.grouped = stream.grouped;
  }
  for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      Lane& lane = lanes[k];
      if constexpr (JOIN) {
        const AnsStep<LANES_BRANCHLESS> step{*lane.lookup, lane.buckets, lane.words};
        const auto e = static_cast<std::uint8_t>(step(x[k], top[k]));
        const std::size_t at = lane.cursor[e];
        if (at < lane.limit[e]) [[likely]] {
          const std::uint32_t r = lane.grouped[at];
          const auto w =
              static_cast<std::uint16_t>((std::uint32_t{e} << 7) | (r & 127u) | ((r & 128u) << 8));
          if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(lane.out + 2 * i, &w, 2);
          } else {
            lane.out[2 * i] = static_cast<std::uint8_t>(w);
            lane.out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
          }
          lane.cursor[e] = at + 1;
        } else {
          overrun[k] = true;
        }
      } else {
        const AnsStep<LANES_BRANCHLESS> step{*lookup[k], buckets[k], words[k]};
        out[k][i] = static_cast<std::uint8_t>(step(x[k], top[k]));
      }
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    lanes[k].x = x[k];
    lanes[k].top = top[k];
    lanes[k].done += n;
    lanes[k].overrun = overrun[k];
  }
}

// Streams of no symbols end where they start, taking no lane.
template <bool JOIN>
AnsLaneStream* next_stream(AnsLaneStream* next, AnsLaneStream* end, Lane& scratch) {
  while (next != end && next->count == 0) {
    start_lane<JOIN>(scratch, next++);
    finish_lane<JOIN>(scratch);
  }
  return next;
}

template <bool JOIN, int K>
void run_lanes(Lane* lanes, AnsLaneStream* next, AnsLaneStream* end);

// Goes on with the first `active` lanes.
template <bool JOIN>
void run_active(Lane* lanes, int active, AnsLaneStream* next, AnsLaneStream* end) {
  switch (active) {
    case 4:
      return run_lanes<JOIN, 4>(lanes, next, end);
    case 3:
      return run_lanes<JOIN, 3>(lanes, next, end);
    case 2:
      return run_lanes<JOIN, 2>(lanes, next, end);
    case 1:
      return run_lanes<JOIN, 1>(lanes, next, end);
    default:
      return;
  }
}

template <bool JOIN, int K>
void run_lanes(Lane* lanes, AnsLaneStream* next, AnsLaneStream* end) {
  static_assert(K >= 1 && K <= MAX_ANS_LANES);
  for (;;) {
    std::size_t n = SIZE_MAX;
    for (int k = 0; k < K; ++k) n = std::min(n, lanes[k].stream->count - lanes[k].done);
    step_lanes<JOIN, K>(lanes, n);
    int active = 0;
    for (int k = 0; k < K; ++k) {
      Lane& lane = lanes[k];
      if (lane.done == lane.stream->count) {
        finish_lane<JOIN>(lane);
        next = next_stream<JOIN>(next, end, lane);
        if (next != end) start_lane<JOIN>(lane, next++);
      }
      if (lane.stream != nullptr) {
        if (active != k) std::swap(lanes[active], lane);
        ++active;
      }
    }
    if (active < K) return run_active<JOIN>(lanes, active, next, end);
  }
}

template <bool JOIN>
void decode_in_turn(std::span<AnsLaneStream> streams, int width) {
  std::array<Lane, MAX_ANS_LANES> lane;
  AnsLaneStream* next = streams.data();
  AnsLaneStream* const end = streams.data() + streams.size();
  int active = 0;
  while (active < width) {
    next = next_stream<JOIN>(next, end, lane[active]);
    if (next == end) break;
    start_lane<JOIN>(lane[active++], next++);
  }
  run_active<JOIN>(lane.data(), active, next, end);
}

// Streams taken in this order of their symbols, longest first, at most.
constexpr std::size_t MAX_ORDERED = 64;

template <bool JOIN>
void decode_lanes(std::span<AnsLaneStream> streams, int lanes) {
  const int width = std::clamp(lanes, 1, MAX_ANS_LANES);
  const auto longer = [](const AnsLaneStream& a, const AnsLaneStream& b) {
    return a.count > b.count;
  };
  if (width == 1 || streams.size() <= static_cast<std::size_t>(width) ||
      streams.size() > MAX_ORDERED || std::is_sorted(streams.begin(), streams.end(), longer)) {
    return decode_in_turn<JOIN>(streams, width);
  }
  // The loop runs with fewer lanes once the queue is empty, until its longest stream left ends:
  // with the longest streams taken first, the last ones left are short.
  std::array<std::uint8_t, MAX_ORDERED> index;
  const std::size_t n = streams.size();
  for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::uint8_t>(i);
  std::stable_sort(index.begin(), index.begin() + n,
                   [&](std::uint8_t a, std::uint8_t b) { return longer(streams[a], streams[b]); });
  std::array<AnsLaneStream, MAX_ORDERED> ordered;
  for (std::size_t i = 0; i < n; ++i) ordered[i] = streams[index[i]];
  decode_in_turn<JOIN>(std::span(ordered.data(), n), width);
  for (std::size_t i = 0; i < n; ++i) {
    streams[index[i]].end = ordered[i].end;
    streams[index[i]].consistent = ordered[i].consistent;
  }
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

AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::uint8_t> out, const DecodeMarks& marks) {
  return ans_decode_into(words, lookup, out, &marks);
}

AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::size_t count, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent, const DecodeMarks& marks) {
  return ans_decode_bf16_grouped_into<false>(words, lookup, nullptr, count, grouped, starts, out,
                                             consistent, &marks);
}

void ans_decode_lanes(std::span<AnsLaneStream> streams, int lanes) {
  decode_lanes<false>(streams, lanes);
}

void ans_decode_bf16_grouped_lanes(std::span<AnsLaneStream> streams, int lanes) {
  decode_lanes<true>(streams, lanes);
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
