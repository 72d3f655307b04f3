#include "codec_kernels/entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "codec_kernels/entropy_internal.hpp"

namespace codec_kernels {
namespace {

constexpr std::uint32_t QUANTILE_MASK = PRECISION_TOTAL - 1;
static_assert(sizeof(SymbolLookup::Entry) == 8);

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

// How a step refills its state from the stream's next word, when the state fell below 2^32.
enum class Refill {
  // A branch on purpose, for one stream: it is taken about once in several symbols, and a
  // predicted branch lets the next symbol start before the compare is known, where a conditional
  // move would put the compare on the chain.
  branch,
  // Beside other chains a mispredicted refill would stall them all: a conditional move costs
  // this chain a step more and no stalls. The word is loaded whether it is taken or not, from the
  // first word once all are read (`words` holds one at least).
  guarded,
  // The same for a run of steps no longer than the words left, so that a word is always there to
  // take: no test of the count on the way.
  plain,
};

// One ANS step: the symbol of state x, and x moved past it. A single state is serial by format,
// so the step keeps its dependency chain short: the bucket index, one load, one multiply, one
// add. The frequency is loaded on its own word, ready for the multiply; q - c is computed beside
// the multiply, the symbol loaded beside both.
// BEXTR takes the bucket in one operation where a shift and a mask take two, both on the chain.
constexpr std::uint64_t BUCKET_FIELD = (std::uint64_t{11} << 8) | SymbolLookup::BUCKET_SHIFT;
static_assert(SymbolLookup::BUCKETS == 1u << 11);

template <Refill REFILL = Refill::branch, bool BEXTR = false>
struct AnsStep {
  const SymbolLookup& lookup;
  const SymbolLookup::Entry* buckets;
  const std::uint8_t* words;

  // Inlined always: a call would keep each lane's state in memory.
  [[gnu::always_inline]] std::uint32_t operator()(std::uint64_t& x, std::size_t& top) const {
    const auto q = static_cast<std::uint32_t>(x & QUANTILE_MASK);
    std::size_t b = 0;
#if defined(__x86_64__)
    if constexpr (BEXTR) {
      asm("bextr %2, %1, %0" : "=r"(b) : "r"(x), "r"(BUCKET_FIELD));
    } else
#endif
    {
      b = (x >> SymbolLookup::BUCKET_SHIFT) & (SymbolLookup::BUCKETS - 1);
    }
    std::uint64_t f = 0;
    std::uint32_t c = 0;
    std::uint32_t symbol = 0;
#if defined(__x86_64__)
    // The three loads straight from table and index: the compiler would add them first (one
    // more step on the chain) to share the address between the loads.
    asm("movl (%3,%4,8), %k0\n\tmovl 4(%3,%4,8), %1\n\tmovzbl %c5(%3,%4), %2"
        : "=&r"(f), "=&r"(c), "=r"(symbol)
        : "r"(buckets), "r"(b), "i"(SymbolLookup::SYMBOLS_OFFSET),
          "m"(*reinterpret_cast<const std::uint8_t(*)[SymbolLookup::SYMBOLS_OFFSET +
                                                      SymbolLookup::BUCKETS]>(buckets)));
#else
    f = buckets[b].f;
    c = buckets[b].c;
    symbol = reinterpret_cast<const std::uint8_t*>(buckets)[SymbolLookup::SYMBOLS_OFFSET + b];
#endif
    // Each branch ends with its own update, so that the common one multiplies by f as loaded.
    if (f != 0) [[likely]] {
      x = (x >> PRECISION_BITS) * f + (q - c);
    } else {
      const Step step = lookup.shared(q, buckets[b]);
      symbol = step.symbol;
      x = (x >> PRECISION_BITS) * step.f + (q - step.c);
    }
    if constexpr (REFILL == Refill::branch) {
      if (x < (std::uint64_t{1} << 32) && top != 0) x = (x << 32) | word_at(words + 4 * --top);
    } else {
      std::uint64_t word = 0;
      std::uint64_t limit = std::uint64_t{1} << 32;
      if constexpr (REFILL == Refill::guarded) {
        word = word_at(words + 4 * (top - (top != 0)));
        // Below 2^32 with a word left, below 0 (never) without.
        limit = static_cast<std::uint64_t>(top != 0) << 32;
      } else {
        word = word_at(words + 4 * (top - 1));
      }
      const std::uint64_t refilled = (x << 32) | word;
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
    }
    return symbol;
  }
};

// The symbols a marked decode runs before it tells how far it has come: all of them unmarked.
std::size_t mark_step(const DecodeMarks* marks, std::size_t n) {
  return marks == nullptr || marks->every == 0 ? n : marks->every;
}

// The marks are told between runs of symbols, so that the loop itself stays as it is unmarked.
template <bool BEXTR, typename T>
AnsEnd ans_decode_into(std::span<const std::uint8_t> compressed, const SymbolLookup& lookup,
                       std::span<T> out, const DecodeMarks* marks = nullptr) {
  const AnsStep<Refill::branch, BEXTR> step{lookup, lookup.buckets(), compressed.data()};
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
template <bool BEXTR, bool KEEP>
AnsEnd ans_decode_bf16_grouped_into(std::span<const std::uint8_t> compressed,
                                    const SymbolLookup& lookup, std::uint8_t* exponent,
                                    std::size_t n, const std::uint8_t* grouped,
                                    std::span<const std::size_t, 257> starts, std::uint8_t* joined,
                                    bool& consistent, const DecodeMarks* marks = nullptr) {
  const AnsStep<Refill::branch, BEXTR> step{lookup, lookup.buckets(), compressed.data()};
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
// What a stream of no words reads from without using it.
constexpr std::uint8_t NO_WORDS[4] = {};

// The fields the written-out join reads come first, at the offsets its text names.
struct Lane {
  // Set by step_lanes from the stream, `out` at the next symbol's place.
  const std::uint8_t* words = nullptr;
  std::uint8_t* out = nullptr;
  bool overrun = false;
  // The join's place in each group of `grouped`, and where the group ends.
  std::array<const std::uint8_t*, 256> cursor;
  std::array<const std::uint8_t*, 256> limit;
  const SymbolLookup::Entry* buckets = nullptr;
  const std::uint8_t* fine = nullptr;
  AnsLaneStream* stream = nullptr;
  std::uint64_t x = 0;
  std::size_t top = 0;
  std::size_t done = 0;  // symbols decoded so far
  const SymbolLookup* lookup = nullptr;
  // The stream's compact table, written here when the lane starts it: the written-out join reads
  // it at its offset from the Lanes like the fields above, so that no step loads the table's
  // address (a load on every symbol).
  alignas(64) std::array<std::uint8_t, SymbolLookup::COMPACT_BYTES> table;
};

// The lanes with what the join shares: one base register reaches every lane's fields and the
// table, so that the loop keeps its registers for the states.
struct Lanes {
  std::array<Lane, MAX_ANS_LANES> lane;
  // A residual byte's sign and mantissa bits, and an exponent's bits, where a BF16 word holds
  // them.
  std::array<std::uint16_t, 256> residual_bits;
  std::array<std::uint16_t, 256> exponent_bits;
  // The written-out join's row and where it stops, as offsets into the lanes' outputs (the loop
  // keeps the row in a register and reads where it stops from here).
  std::size_t row = 0;
  std::size_t row_end = 0;

  Lanes() {
    for (std::uint32_t r = 0; r < 256; ++r) {
      residual_bits[r] = static_cast<std::uint16_t>((r & 127u) | ((r & 128u) << 8));
      exponent_bits[r] = static_cast<std::uint16_t>(r << 7);
    }
  }
};

template <bool JOIN>
void start_lane(Lane& lane, AnsLaneStream* stream) {
  lane.stream = stream;
  lane.top = stream->words.size() / 4;
  lane.x = first_state(stream->words.data(), lane.top);
  lane.done = 0;
  lane.overrun = false;
  if constexpr (JOIN) {
#if defined(__x86_64__)
    stream->lookup->write_compact(lane.table);  // only the written-out join reads it
#endif
    for (std::size_t s = 0; s < 256; ++s) {
      lane.cursor[s] = stream->grouped + stream->starts[s];
      lane.limit[s] = stream->grouped + stream->starts[s + 1];
    }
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

// A lane's constant read where it is used, never kept in a register across the loop: with K
// lanes the constants outnumber the registers, and the allocator would rather spill the states,
// whose round trip through memory then lies on their chains.
template <typename T>
[[gnu::always_inline]] inline T reload(const T& value) {
  return *static_cast<const volatile T*>(&value);
}

// One lane's plain step of the BF16 grouped join at row `i`, as the loop of step_lanes takes it.
template <bool BEXTR>
void join_step(Lane& lane, const Lanes& set, std::uint64_t& x, std::size_t& top, std::size_t i) {
  const AnsStep<Refill::plain, BEXTR> step{*lane.lookup, lane.buckets, lane.words};
  const std::uint32_t e = step(x, top);
  const std::uint8_t* const at = lane.cursor[e];
  if (at < lane.limit[e]) {
    const auto w = static_cast<std::uint16_t>((e << 7) | set.residual_bits[*at]);
    lane.out[2 * i] = static_cast<std::uint8_t>(w);
    lane.out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    lane.cursor[e] = at + 1;
  } else {
    lane.overrun = true;
  }
}

#if defined(__x86_64__)
// One lane's plain step of the BF16 grouped join, written out: with four lanes the compiler keeps
// some states in memory, whose round trip then lies on their chains; here each lane's state and
// the address just past its next word stay in registers (two per lane), the output's row in one
// more, and everything else is read from the Lanes at `set` where it is used, in four scratch
// registers: fourteen in all, what a build that keeps its frame pointer leaves. A refill is taken
// when the state's upper half is zero, the word loaded either way (a plain run has one left).
// Each lane reads its compact table in its Lane (four lanes' compact tables fit in L1 where their
// wide ones do not). A shared bucket takes its step from the finer buckets (label 9k); one shared
// still, or of a symbol from 256 up, leaves the loop before the lane changes anything (label 5k:
// the caller takes that lane's step and the rest of the row). A group used beyond its span sets
// the lane's overrun (label 8k) and skips the join, as the loop in C++. Each group is read ahead:
// a restore's groups lie beyond L2, a few dozen read side by side.
// The field offsets are literals of the text, checked against the structs below.
#define VX_FIELD(k, field) VX_##field "+" #k "*10432"
#define VX_steps "4096"
#define VX_out "8"
#define VX_overrun "16"
#define VX_cursor "24"
#define VX_limit "2072"
#define VX_buckets "4120"
#define VX_fine "4128"
#define VX_table "4224"
#define VX_residual "41728"
#define VX_exponent_bits "42240"
#define VX_row_end "42760"
// The bucket into a, and the refill, each in two ways: with BMI2's RORX (a rotation into another
// register: of 32 it leaves the upper half's zero test in the low half and, when it holds, x << 32
// in the whole, so that the refilled state is one add without flags), or in plain x86-64.
// clang-format off
#define VX_BUCKET_rorx(k)                                                 \
  "rorx $13, %[x" #k "], %[a]\n\t"                                        \
  "and $0x7ff, %k[a]\n\t"
#define VX_BUCKET_plain(k)                                                \
  "mov %[x" #k "], %[a]\n\t"                                              \
  "shr $13, %[a]\n\t"                                                     \
  "and $0x7ff, %k[a]\n\t"
#define VX_REFILL_rorx(k)                                                 \
  "rorx $32, %[x" #k "], %[b]\n\t"                                        \
  "test %k[b], %k[b]\n\t"                                                 \
  "lea (%[b],%[a]), %[b]\n\t"                                             \
  "lea -4(%[t" #k "]), %[c]\n\t"                                          \
  "cmovz %[b], %[x" #k "]\n\t"                                            \
  "cmovz %[c], %[t" #k "]\n\t"
#define VX_REFILL_plain(k)                                                \
  "mov %[x" #k "], %[b]\n\t"                                              \
  "shl $32, %[b]\n\t"                                                     \
  "or %[a], %[b]\n\t"                                                     \
  "lea -4(%[t" #k "]), %[c]\n\t"                                          \
  "mov %[x" #k "], %[a]\n\t"                                              \
  "shr $32, %[a]\n\t"                                                     \
  "cmovz %[b], %[x" #k "]\n\t"                                            \
  "cmovz %[c], %[t" #k "]\n\t"
// clang-format on
#define VX_JOIN_STEP(k, way) \
  VX_BUCKET_##way(k)                                                       \
  "movzwl " VX_FIELD(k, table) "(%[set],%[a],2), %k[d]\n\t"             \
  "movslq " VX_FIELD(k, table) "+" VX_steps "(%[set],%[d],8), %[c]\n\t"  \
  "test %[c], %[c]\n\t"                                                  \
  "jz 9" #k "f\n\t"                                                      \
  "movl " VX_FIELD(k, table) "+" VX_steps "+4(%[set],%[d],8), %k[b]\n"   \
  "4" #k ":\n\t"                                                          \
  "mov %[x" #k "], %[a]\n\t"                                             \
  "shr $24, %[a]\n\t"                                                    \
  "imul %[c], %[a]\n\t"                                                  \
  "sub %[b], %[x" #k "]\n\t"                                             \
  "add %[a], %[x" #k "]\n\t"                                             \
  "movl -4(%[t" #k "]), %k[a]\n\t"                                      \
  VX_REFILL_##way(k)                                                       \
  "mov " VX_FIELD(k, cursor) "(%[set],%[d],8), %[a]\n\t"                \
  "cmp " VX_FIELD(k, limit) "(%[set],%[d],8), %[a]\n\t"                 \
  "jae 8" #k "f\n\t"                                                     \
  "prefetcht0 256(%[a])\n\t"                                            \
  "movzbl (%[a]), %k[b]\n\t"                                             \
  "movzwl " VX_residual "(%[set],%[b],2), %k[b]\n\t"                     \
  "add $1, %[a]\n\t"                                                     \
  "mov %[a], " VX_FIELD(k, cursor) "(%[set],%[d],8)\n\t"                \
  "or " VX_exponent_bits "(%[set],%[d],2), %k[b]\n\t"                    \
  "mov " VX_FIELD(k, out) "(%[set]), %[a]\n\t"                          \
  "movw %w[b], (%[a],%[row])\n"                                          \
  "7" #k ":\n\t"
#define VX_NEXT_ROW "add $2, %[row]\n\tcmp " VX_row_end "(%[set]), %[row]\n\tjb 1b\n\t"
// A shared bucket: its step from the finer buckets (label 4k goes on with the symbol in d, the
// left cumulative in b and f - 2^24 in c), or, where they are shared still, out of the loop.
#define VX_SHARED(k) \
  "9" #k ":\n\t"                                                          \
  "mov " VX_FIELD(k, buckets) "(%[set]), %[b]\n\t"                      \
  "cmpl $0, (%[b],%[a],8)\n\t"                                            \
  "jne 5" #k "f\n\t"                                                     \
  "movl 4(%[b],%[a],8), %k[c]\n\t"                                       \
  "cmp $-1, %k[c]\n\t"                                                   \
  "je 5" #k "f\n\t"                                                      \
  "mov %[x" #k "], %[a]\n\t"                                             \
  "shr $10, %[a]\n\t"                                                    \
  "and $7, %k[a]\n\t"                                                    \
  "add %k[c], %k[a]\n\t"                                                 \
  "mov " VX_FIELD(k, fine) "(%[set]), %[b]\n\t"                         \
  "movl (%[b],%[a],8), %k[c]\n\t"                                        \
  "test %k[c], %k[c]\n\t"                                                \
  "jz 5" #k "f\n\t"                                                      \
  "movl 4(%[b],%[a],8), %k[b]\n\t"                                       \
  "mov %k[b], %k[d]\n\t"                                                 \
  "shr $24, %k[d]\n\t"                                                   \
  "and $0xffffff, %k[b]\n\t"                                             \
  "sub $0x1000000, %[c]\n\t"                                             \
  "jmp 4" #k "b\n"                                                        \
  "5" #k ":\n\tmov $" #k ", %k[c]\n\tjmp 6f\n"
#define VX_OVERRUN(k) "8" #k ":\n\tmovb $1, " VX_FIELD(k, overrun) "(%[set])\n\tjmp 7" #k "b\n"
static_assert(offsetof(Lane, out) == 8 && offsetof(Lane, overrun) == 16 &&
              offsetof(Lane, cursor) == 24 && offsetof(Lane, limit) == 2072 &&
              offsetof(Lane, buckets) == 4120 && offsetof(Lane, fine) == 4128 &&
              offsetof(Lane, table) == 4224 && sizeof(Lane) == 10432 &&
              offsetof(Lanes, lane) == 0 && offsetof(Lanes, residual_bits) == 41728 &&
              offsetof(Lanes, exponent_bits) == 42240 && offsetof(Lanes, row_end) == 42760 &&
              SymbolLookup::NO_FINE == 0xFFFFFFFF && SymbolLookup::COMPACT_STEPS_OFFSET == 4096 &&
              SymbolLookup::SHARED == 256);

// The loop's text for K lanes and one way, and its operands.
#define VX_ROWS_4(way)                                                                            \
  "1:\n\t" VX_JOIN_STEP(0, way) VX_JOIN_STEP(1, way) VX_JOIN_STEP(2, way) VX_JOIN_STEP(3, way)    \
      VX_NEXT_ROW "mov $4, %k[c]\n\tjmp 6f\n" VX_SHARED(0) VX_SHARED(1) VX_SHARED(2) VX_SHARED(3) \
          VX_OVERRUN(0) VX_OVERRUN(1) VX_OVERRUN(2) VX_OVERRUN(3) "6:"
#define VX_ROWS_3(way)                                                                 \
  "1:\n\t" VX_JOIN_STEP(0, way) VX_JOIN_STEP(1, way) VX_JOIN_STEP(2, way) VX_NEXT_ROW  \
      "mov $3, %k[c]\n\tjmp 6f\n" VX_SHARED(0) VX_SHARED(1) VX_SHARED(2) VX_OVERRUN(0) \
          VX_OVERRUN(1) VX_OVERRUN(2) "6:"
#define VX_ROWS_2(way)                                           \
  "1:\n\t" VX_JOIN_STEP(0, way) VX_JOIN_STEP(1, way) VX_NEXT_ROW \
      "mov $2, %k[c]\n\tjmp 6f\n" VX_SHARED(0) VX_SHARED(1) VX_OVERRUN(0) VX_OVERRUN(1) "6:"
#define VX_SCRATCH [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [row] "+r"(row)
#define VX_OPERANDS_4                                                                    \
  [x0] "+r"(x[0]), [x1] "+r"(x[1]), [x2] "+r"(x[2]), [x3] "+r"(x[3]), [t0] "+r"(top[0]), \
      [t1] "+r"(top[1]), [t2] "+r"(top[2]), [t3] "+r"(top[3]), VX_SCRATCH
#define VX_OPERANDS_3                                                                      \
  [x0] "+r"(x[0]), [x1] "+r"(x[1]), [x2] "+r"(x[2]), [t0] "+r"(top[0]), [t1] "+r"(top[1]), \
      [t2] "+r"(top[2]), VX_SCRATCH
#define VX_OPERANDS_2 \
  [x0] "+r"(x[0]), [x1] "+r"(x[1]), [t0] "+r"(top[0]), [t1] "+r"(top[1]), VX_SCRATCH
#define VX_ROWS(n)                                                                         \
  if constexpr (RORX) {                                                                    \
    asm volatile(VX_ROWS_##n(rorx) : VX_OPERANDS_##n : [set] "r"(&set) : "cc", "memory");  \
  } else {                                                                                 \
    asm volatile(VX_ROWS_##n(plain) : VX_OPERANDS_##n : [set] "r"(&set) : "cc", "memory"); \
  }

// Steps from the row at set.row until set.row_end (beyond it) or a lane's step that the loop
// leaves to the caller: returns that lane, its step and the rest of the row at set.row not taken,
// or K when every row is done. RORX: the CPU has BMI2.
template <int K, bool RORX>
[[gnu::always_inline]] inline std::uint32_t joined_rows(Lanes& set, std::uint64_t* x,
                                                        std::size_t* words_left) {
  // Each lane's place in its words as the address just past its next word.
  std::uintptr_t top[K];
  for (int k = 0; k < K; ++k) {
    top[k] = reinterpret_cast<std::uintptr_t>(set.lane[k].words + 4 * words_left[k]);
  }
  std::size_t row = set.row;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::uint64_t d = 0;
  if constexpr (K == 4) {
    VX_ROWS(4)
  } else if constexpr (K == 3) {
    VX_ROWS(3)
  } else {
    static_assert(K == 2);
    VX_ROWS(2)
  }
  for (int k = 0; k < K; ++k) {
    words_left[k] = (top[k] - reinterpret_cast<std::uintptr_t>(set.lane[k].words)) / 4;
  }
  set.row = row;
  return static_cast<std::uint32_t>(c);
}
#undef VX_table
#undef VX_steps
#undef VX_out
#undef VX_overrun
#undef VX_cursor
#undef VX_limit
#undef VX_buckets
#undef VX_fine
#undef VX_residual
#undef VX_exponent_bits
#undef VX_row_end
#undef VX_OVERRUN
#undef VX_ROWS
#undef VX_OPERANDS_2
#undef VX_OPERANDS_3
#undef VX_OPERANDS_4
#undef VX_SCRATCH
#undef VX_ROWS_2
#undef VX_ROWS_3
#undef VX_ROWS_4
#undef VX_REFILL_plain
#undef VX_REFILL_rorx
#undef VX_BUCKET_plain
#undef VX_BUCKET_rorx
#undef VX_SHARED
#undef VX_NEXT_ROW
#undef VX_JOIN_STEP
#undef VX_FIELD
#endif

// `n` more symbols of each of the K lanes, REFILL plain only when every lane has n words left at
// least. The states and word counts live in registers; what else a lane needs is read from its
// Lane as it is used, off the states' chains.
template <bool JOIN, bool BEXTR, int K, Refill REFILL>
void step_lanes(Lanes& set, std::size_t n) {
  std::uint64_t x[K];
  std::size_t top[K];
  bool overrun[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    Lane& lane = set.lane[k];
    const AnsLaneStream& stream = *lane.stream;
    x[k] = lane.x;
    top[k] = lane.top;
    overrun[k] = lane.overrun;
    lane.lookup = stream.lookup;
    lane.buckets = stream.lookup->buckets();
    lane.fine = stream.lookup->fine();
    lane.words = stream.words.empty() ? NO_WORDS : stream.words.data();
    lane.out = stream.out + (JOIN ? 2 : 1) * lane.done;
  }
#if defined(__x86_64__)
  if constexpr (JOIN && REFILL == Refill::plain && K >= 2) {
    for (int k = 0; k < K; ++k) set.lane[k].overrun = overrun[k];
    set.row = 0;
    set.row_end = 2 * n;
    while (set.row < set.row_end) {
      const std::uint32_t left = joined_rows<K, BEXTR>(set, x, top);
      if (left == K) break;
      for (std::uint32_t k = left; k < K; ++k) {
        join_step<BEXTR>(set.lane[k], set, x[k], top[k], set.row / 2);
      }
      set.row += 2;
    }
    for (int k = 0; k < K; ++k) overrun[k] = set.lane[k].overrun;
  } else
#endif
    for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) {
        Lane& lane = set.lane[k];
        const AnsStep<REFILL, BEXTR> step{*lane.lookup, reload(lane.buckets), reload(lane.words)};
        const std::uint32_t e = step(x[k], top[k]);
        if constexpr (JOIN) {
          const std::uint8_t* const at = lane.cursor[e];
          if (at < lane.limit[e]) [[likely]] {
            const auto w = static_cast<std::uint16_t>((e << 7) | set.residual_bits[*at]);
            std::uint8_t* const out = reload(lane.out) + 2 * i;
            if constexpr (std::endian::native == std::endian::little) {
              std::memcpy(out, &w, 2);
            } else {
              out[0] = static_cast<std::uint8_t>(w);
              out[1] = static_cast<std::uint8_t>(w >> 8);
            }
            lane.cursor[e] = at + 1;
          } else {
            overrun[k] = true;
          }
        } else {
          reload(lane.out)[i] = static_cast<std::uint8_t>(e);
        }
      }
    }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    Lane& lane = set.lane[k];
    lane.x = x[k];
    lane.top = top[k];
    lane.done += n;
    lane.overrun = overrun[k];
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

template <bool JOIN, bool BEXTR, int K>
void run_lanes(Lanes& set, AnsLaneStream* next, AnsLaneStream* end);

// Goes on with the first `active` lanes.
template <bool JOIN, bool BEXTR>
void run_active(Lanes& set, int active, AnsLaneStream* next, AnsLaneStream* end) {
  static_assert(MAX_ANS_LANES == 4);
  switch (active) {
    case 4:
      return run_lanes<JOIN, BEXTR, 4>(set, next, end);
    case 3:
      return run_lanes<JOIN, BEXTR, 3>(set, next, end);
    case 2:
      return run_lanes<JOIN, BEXTR, 2>(set, next, end);
    case 1:
      return run_lanes<JOIN, BEXTR, 1>(set, next, end);
    default:
      return;
  }
}

// Steps a plain run takes at least; below it the lanes step guarded.
constexpr std::size_t PLAIN_RUN = 64;

template <bool JOIN, bool BEXTR, int K>
void run_lanes(Lanes& set, AnsLaneStream* next, AnsLaneStream* end) {
  static_assert(K >= 1 && K <= MAX_ANS_LANES);
  for (;;) {
    std::size_t n = SIZE_MAX;
    std::size_t words = SIZE_MAX;
    for (int k = 0; k < K; ++k) {
      const Lane& lane = set.lane[k];
      n = std::min(n, lane.stream->count - lane.done);
      words = std::min(words, lane.top);
    }
    // A step takes one word at most: a run no longer than the fewest words left needs no test.
    if (std::min(n, words) >= PLAIN_RUN) {
      n = std::min(n, words);
      step_lanes<JOIN, BEXTR, K, Refill::plain>(set, n);
    } else {
      n = std::min(n, PLAIN_RUN);
      step_lanes<JOIN, BEXTR, K, Refill::guarded>(set, n);
    }
    int active = 0;
    for (int k = 0; k < K; ++k) {
      Lane& lane = set.lane[k];
      if (lane.done == lane.stream->count) {
        finish_lane<JOIN>(lane);
        next = next_stream<JOIN>(next, end, lane);
        if (next != end) start_lane<JOIN>(lane, next++);
      }
      if (lane.stream != nullptr) {
        if (active != k) std::swap(set.lane[active], lane);
        ++active;
      }
    }
    if (active < K) return run_active<JOIN, BEXTR>(set, active, next, end);
  }
}

template <bool JOIN, bool BEXTR>
void decode_in_turn(std::span<AnsLaneStream> streams, int width) {
  Lanes set;
  AnsLaneStream* next = streams.data();
  AnsLaneStream* const end = streams.data() + streams.size();
  int active = 0;
  while (active < width) {
    next = next_stream<JOIN>(next, end, set.lane[active]);
    if (next == end) break;
    start_lane<JOIN>(set.lane[active++], next++);
  }
  run_active<JOIN, BEXTR>(set, active, next, end);
}

// Streams taken in this order of their symbols, longest first, at most.
constexpr std::size_t MAX_ORDERED = 64;

template <bool JOIN, bool BEXTR>
void decode_lanes(std::span<AnsLaneStream> streams, int lanes) {
  const int width = std::clamp(lanes, 1, MAX_ANS_LANES);
  const auto longer = [](const AnsLaneStream& a, const AnsLaneStream& b) {
    return a.count > b.count;
  };
  if (width == 1 || streams.size() <= static_cast<std::size_t>(width) ||
      streams.size() > MAX_ORDERED || std::is_sorted(streams.begin(), streams.end(), longer)) {
    return decode_in_turn<JOIN, BEXTR>(streams, width);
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
  decode_in_turn<JOIN, BEXTR>(std::span(ordered.data(), n), width);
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

// `decode` on the way to the bucket that this CPU and the switch pick.
template <typename Decode>
decltype(auto) by_bucket_way(Decode&& decode) {
  return entropy_internal::bmi().on() ? decode(std::true_type{}) : decode(std::false_type{});
}

}  // namespace

namespace entropy_internal {

// BMI1's BEXTR for the one-stream loops and BMI2's RORX for the written-out join, under one switch.
base::CpuSwitch& bmi() {
#if defined(__x86_64__)
  static base::CpuSwitch the_switch(__builtin_cpu_supports("bmi") &&
                                    __builtin_cpu_supports("bmi2"));
#else
  static base::CpuSwitch the_switch(false);
#endif
  return the_switch;
}

}  // namespace entropy_internal

RangeDecoder::RangeDecoder(NextWord next_word, void* context)
    : next_word_(next_word), context_(context) {
  point_ = static_cast<std::uint64_t>(take()) << 32;
  point_ |= take();
}

std::uint32_t RangeDecoder::take() {
  std::uint32_t word = 0;
  if (missing_ == 0 && next_word_(context_, word)) {
    ++taken_;
    return word;
  }
  ++missing_;
  return 0;
}

bool RangeDecoder::decode(std::span<const std::uint32_t> cdf, std::uint32_t& symbol) {
  const std::uint64_t scale = range_ >> PRECISION_BITS;
  const std::uint64_t q = (point_ - lower_) / scale;
  if (q >= PRECISION_TOTAL || cdf.size() < 2) return false;
  // The largest s with cdf[s] <= q: tables are short or searched once per symbol.
  std::size_t lo = 0;
  std::size_t hi = cdf.size() - 2;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (cdf[mid] <= q) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  if (cdf[lo] > q) return false;
  lower_ += scale * cdf[lo];
  range_ = scale * (cdf[lo + 1] - cdf[lo]);
  if (range_ < (std::uint64_t{1} << 32)) {
    lower_ <<= 32;
    range_ <<= 32;
    point_ = (point_ << 32) | take();
  }
  symbol = static_cast<std::uint32_t>(lo);
  ++decoded_;
  return true;
}

bool RangeDecoder::exhausted() const noexcept {
  if (decoded_ == 0) return taken_ == 0;
  return missing_ == 1;
}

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
      table_(BUCKETS + BUCKETS / sizeof(Entry), Entry{0, NO_FINE}) {
  static_assert(BUCKETS % sizeof(Entry) == 0);
  std::uint32_t s = 0;
  for (std::uint32_t b = 0; b <= BUCKETS; ++b) {
    const std::uint32_t q = b << BUCKET_SHIFT;
    while (s + 1 < n_ && cdf_[s + 1] <= q) ++s;
    first_[b] = s;
  }
  // Whether symbol `at` decodes every quantile of [start, start + width) and lies below 256.
  const auto whole = [&](std::uint32_t at, std::uint32_t start, std::uint32_t width) {
    return (cdf_[at + 1] >= start + width || at + 1 == n_) && at < 256;
  };
  auto* const symbols = reinterpret_cast<std::uint8_t*>(table_.data()) + SYMBOLS_OFFSET;
  for (std::uint32_t b = 0; b < BUCKETS; ++b) {
    const std::uint32_t start = b << BUCKET_SHIFT;
    const std::uint32_t at = first_[b];
    if (whole(at, start, 1u << BUCKET_SHIFT)) {
      table_[b] = {cdf_[at + 1] - cdf_[at], cdf_[at]};
      symbols[b] = static_cast<std::uint8_t>(at);
      continue;
    }
    symbols[b] = 0;
    if (at >= 256) continue;
    // Shared by symbols below 256: at most one such bucket per symbol, so the finer ones stay few.
    table_[b].c = static_cast<std::uint32_t>(fine_.size());
    std::uint32_t fine_at = at;
    for (std::uint32_t k = 0; k < FINE_BUCKETS; ++k) {
      const std::uint32_t from = start + (k << FINE_SHIFT);
      while (fine_at + 1 < n_ && cdf_[fine_at + 1] <= from) ++fine_at;
      fine_.push_back(whole(fine_at, from, 1u << FINE_SHIFT)
                          ? Fine{cdf_[fine_at + 1] - cdf_[fine_at], cdf_[fine_at] | (fine_at << 24)}
                          : Fine{0, 0});
    }
  }
}

void SymbolLookup::write_compact(std::span<std::uint8_t, COMPACT_BYTES> out) const {
  std::memset(out.data() + COMPACT_STEPS_OFFSET, 0, COMPACT_BYTES - COMPACT_STEPS_OFFSET);
  for (std::uint32_t s = 0; s < std::min<std::uint32_t>(n_, SHARED); ++s) {
    const Entry step{(cdf_[s + 1] - cdf_[s]) - PRECISION_TOTAL, cdf_[s]};
    std::memcpy(out.data() + COMPACT_STEPS_OFFSET + s * sizeof(Entry), &step, sizeof step);
  }
  for (std::uint32_t b = 0; b < BUCKETS; ++b) {
    // A symbol of the whole table (f - 2^24 zero) is left to the wide table's steps too.
    const bool whole_table = table_[b].f == PRECISION_TOTAL;
    const std::uint16_t value = table_[b].f != 0 && !whole_table ? symbol(b) : SHARED;
    std::memcpy(out.data() + b * sizeof value, &value, sizeof value);
  }
}

AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::uint8_t> out) {
  return by_bucket_way(
      [&](auto bextr) { return ans_decode_into<decltype(bextr)::value>(words, lookup, out); });
}

AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::int32_t> out) {
  return by_bucket_way(
      [&](auto bextr) { return ans_decode_into<decltype(bextr)::value>(words, lookup, out); });
}

AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::span<std::uint8_t> exponent, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent) {
  return by_bucket_way([&](auto bextr) {
    return ans_decode_bf16_grouped_into<decltype(bextr)::value, true>(
        words, lookup, exponent.data(), exponent.size(), grouped, starts, out, consistent);
  });
}

AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::size_t count, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent) {
  return by_bucket_way([&](auto bextr) {
    return ans_decode_bf16_grouped_into<decltype(bextr)::value, false>(
        words, lookup, nullptr, count, grouped, starts, out, consistent);
  });
}

AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::uint8_t> out, const DecodeMarks& marks) {
  return by_bucket_way([&](auto bextr) {
    return ans_decode_into<decltype(bextr)::value>(words, lookup, out, &marks);
  });
}

AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::size_t count, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent, const DecodeMarks& marks) {
  return by_bucket_way([&](auto bextr) {
    return ans_decode_bf16_grouped_into<decltype(bextr)::value, false>(
        words, lookup, nullptr, count, grouped, starts, out, consistent, &marks);
  });
}

void ans_decode_lanes(std::span<AnsLaneStream> streams, int lanes) {
  by_bucket_way([&](auto bextr) { decode_lanes<false, decltype(bextr)::value>(streams, lanes); });
}

void ans_decode_bf16_grouped_lanes(std::span<AnsLaneStream> streams, int lanes) {
  by_bucket_way([&](auto bextr) { decode_lanes<true, decltype(bextr)::value>(streams, lanes); });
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
