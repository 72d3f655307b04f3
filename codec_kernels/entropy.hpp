// The entropy kernels of the intramodel codec's ANS and range word streams: the frequency table
// built from binary32 weights, the symbol lookup over it and the two decode loops. They check
// nothing the caller can check first and throw nothing: what a stream's end says is returned, so
// that each reader judges it with its own rule and message. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace codec_kernels {

inline constexpr int PRECISION_BITS = 24;
inline constexpr std::uint32_t PRECISION_TOTAL = std::uint32_t{1} << PRECISION_BITS;

// The cumulative table (weights.size() + 1 entries, 0 to 2^24) of the weights, every binary32 step
// rounded on its own in symbol order as the stored format demands (a frequency may round to zero
// at the table's end). Empty when the weights' total is not a positive normal number. The caller
// keeps the alphabet within 2 to 2^24 - 2.
std::vector<std::uint32_t> cdf_from_weights(std::span<const float> weights);

struct Step {
  std::uint32_t symbol;
  std::uint32_t c;  // left cumulative
  std::uint32_t f;  // frequency
};

// The largest s below n with cdf[s] <= q, for a table of cdf_from_weights (kept alive by the
// caller). The top bits of the quantile pick a bucket; a bucket that decodes to one symbol (below
// 256) throughout holds that symbol's step, so the common case is one load. A bucket that several
// such symbols share points to eight finer buckets of the same form; what these still share, and
// every symbol from 256 up, is found by searching the few symbols the bucket spans.
class SymbolLookup {
 public:
  explicit SymbolLookup(std::span<const std::uint32_t> cdf);

  // One bucket's step: the frequency on its own word (zero for a shared bucket) so that a decoding
  // loop multiplies by it as loaded, the left cumulative on the other (for a shared bucket, where
  // its finer buckets start). The buckets' symbols follow the entries as bytes, SYMBOLS_OFFSET
  // bytes from the first entry, so that one base register reaches both and a loop gets its symbol
  // zero-extended by one load, with no shift or mask.
  struct Entry {
    std::uint32_t f;
    std::uint32_t c;
  };
  static constexpr std::uint32_t BUCKET_SHIFT = 13;
  static constexpr std::uint32_t BUCKETS = PRECISION_TOTAL >> BUCKET_SHIFT;
  static constexpr std::uint32_t FINE_SHIFT = 10;
  static constexpr std::uint32_t FINE_BUCKETS = 1u << (BUCKET_SHIFT - FINE_SHIFT);
  static constexpr std::size_t SYMBOLS_OFFSET = BUCKETS * sizeof(Entry);

  const Entry* buckets() const { return table_.data(); }

  // The same buckets in less room, written by write_compact() where a loop that keeps several
  // streams' tables in L1 at once holds them (only such a loop uses it, so no lookup keeps one):
  // BUCKETS native 16-bit values, each a symbol whose bucket it decodes throughout or SHARED,
  // then, at COMPACT_STEPS_OFFSET bytes, an Entry per symbol below 256 whose first word holds
  // f - 2^24 (as a 32-bit two's complement) and a zero first word at SHARED; a bucket whose
  // symbol holds the whole table is SHARED too, so that only SHARED reads zero there. A
  // step is then x + (x >> 24) * (f - 2^24) - c, the same as (x >> 24) * f + (x mod 2^24) - c by
  // one operation less. A bucket costs two loads in a row where the wide table takes one.
  static constexpr std::uint16_t SHARED = 256;
  static constexpr std::size_t COMPACT_STEPS_OFFSET = BUCKETS * sizeof(std::uint16_t);
  static constexpr std::size_t COMPACT_BYTES = COMPACT_STEPS_OFFSET + (SHARED + 1) * sizeof(Entry);
  void write_compact(std::span<std::uint8_t, COMPACT_BYTES> out) const;

  // The finer buckets of shared buckets: a wide entry of zero frequency names where its eight
  // start (NO_FINE when none), each an Entry-sized pair of its frequency (zero when shared still)
  // and its left cumulative with the symbol in the top 8 bits.
  static constexpr std::uint32_t NO_FINE = ~std::uint32_t{0};
  const std::uint8_t* fine() const { return reinterpret_cast<const std::uint8_t*>(fine_.data()); }

  Step operator()(std::uint32_t q) const {
    const std::uint32_t b = q >> BUCKET_SHIFT;
    const Entry entry = table_[b];
    if (entry.f != 0) [[likely]]
      return {symbol(b), entry.c, entry.f};
    return shared(q, entry);
  }

  // The step of a quantile whose bucket `entry` is shared. Inline throughout, search too: a call
  // inside a decoding loop, however rare, would clobber the registers that keep its states.
  [[gnu::always_inline]] Step shared(std::uint32_t q, Entry entry) const {
    if (entry.c != NO_FINE) {
      const Fine fine = fine_[entry.c + ((q >> FINE_SHIFT) & (FINE_BUCKETS - 1))];
      if (fine.f != 0) return {fine.c_symbol >> 24, fine.c_symbol & 0xFFFFFF, fine.f};
    }
    return search(q);
  }

 private:
  // A finer bucket: its symbol above the left cumulative's 24 bits.
  struct Fine {
    std::uint32_t f;
    std::uint32_t c_symbol;
  };

  std::uint32_t symbol(std::uint32_t b) const {
    return reinterpret_cast<const std::uint8_t*>(table_.data())[SYMBOLS_OFFSET + b];
  }

  [[gnu::always_inline]] Step search(std::uint32_t q) const {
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

  std::span<const std::uint32_t> cdf_;
  std::uint32_t n_;
  std::vector<std::uint32_t> first_;
  std::vector<Entry> table_;  // BUCKETS entries, then their symbols as bytes
  std::vector<Fine> fine_;
};

// Where an ANS stream stood after its last symbol: a sound stream ends at state 0 with every word
// read.
struct AnsEnd {
  std::uint64_t state = 0;
  std::size_t unread_words = 0;
};

// How far a one-stream decode has come, for a caller whose reader on another thread follows the
// output as it is decoded: `reached(context, done)` is called on the decoding thread after every
// `every` symbols (the whole stream when `every` is 0) and after the last, with the symbols
// decoded so far (their output written). It must not throw.
struct DecodeMarks {
  std::size_t every = 0;
  void (*reached)(void* context, std::size_t done) = nullptr;
  void* context = nullptr;
};

// Decodes out.size() symbols from the little-endian 32-bit words of `words` (a multiple of four
// bytes), a stack read from its end.
AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::uint8_t> out);
AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::int32_t> out);
// The same, telling `marks` how far it has come.
AnsEnd ans_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                  std::span<std::uint8_t> out, const DecodeMarks& marks);

// ans_decode of BF16 exponents into `exponent` and, in the same loop, the BF16 words of their
// grouped residual bytes into `out` (2 x exponent.size() bytes): element i takes the next byte of
// its exponent's group in `grouped`, group s spanning [starts[s], starts[s + 1]). The groups come
// from the stream's codebook, which a sound stream matches exactly; `consistent` is false when a
// group was used more or less than its span, and `out` is then incomplete (the caller joins from
// `exponent` instead). The table has at most 256 symbols.
AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::span<std::uint8_t> exponent, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent);
// The same for `count` elements without keeping the exponents, for a caller that decodes them
// again on the rare stream whose groups do not match.
AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::size_t count, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent);
// The same, telling `marks` how far it has come (in elements). The words of a stream found
// inconsistent at its end were joined from groups it does not match: a follower takes them as
// final only once the stream is known consistent.
AnsEnd ans_decode_bf16_grouped(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                               std::size_t count, const std::uint8_t* grouped,
                               std::span<const std::size_t, 257> starts, std::uint8_t* out,
                               bool& consistent, const DecodeMarks& marks);

// One stream of a decode that runs several streams at once, and, once decoded, its end. `words`,
// `lookup` and `count` are those of ans_decode; the symbols go to `out` (count bytes), or, for the
// BF16 grouped join, the joined words go to `out` (2 x count bytes) with `grouped` and `starts` as
// for ans_decode_bf16_grouped, `consistent` telling whether the groups were used exactly.
struct AnsLaneStream {
  std::span<const std::uint8_t> words;
  const SymbolLookup* lookup = nullptr;
  std::size_t count = 0;
  std::uint8_t* out = nullptr;
  const std::uint8_t* grouped = nullptr;
  const std::size_t* starts = nullptr;  // 257 entries
  AnsEnd end{};
  bool consistent = false;
};

// One state is a serial chain; independent streams are not. These decode `streams` in turn, up to
// `lanes` (1 to MAX_ANS_LANES) of them in one loop, a lane that finishes taking the next stream
// (the longest first, for up to 64 streams): every stream's symbols, bytes and end are exactly
// those ans_decode or ans_decode_bf16_grouped (without exponents) gives it alone.
inline constexpr int MAX_ANS_LANES = 4;
// The widths that decode fastest on the codec bench. On x86-64 the BF16 join's loop is written out
// for two to four lanes, reading each stream's table in its compact form, so that four chains
// keep their states in registers and their tables in L1.
inline constexpr int BYTE_LANES = 4;
inline constexpr int BF16_GROUPED_LANES = 4;
void ans_decode_lanes(std::span<AnsLaneStream> streams, int lanes = BYTE_LANES);
void ans_decode_bf16_grouped_lanes(std::span<AnsLaneStream> streams,
                                   int lanes = BF16_GROUPED_LANES);

// Where a range stream stood when decoding stopped: after out.size() symbols, or at the first
// quantile beyond the table (`quantile_in_range` false, `decoded` symbols written).
struct RangeEnd {
  bool quantile_in_range = true;
  std::size_t decoded = 0;
  std::size_t next_word = 0;  // words read so far
  std::uint64_t lower = 0;
  std::uint64_t range = 0;
  std::uint64_t point = 0;
};

RangeEnd range_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                      std::span<std::uint8_t> out);
RangeEnd range_decode(std::span<const std::uint8_t> words, const SymbolLookup& lookup,
                      std::span<std::int32_t> out);

// The range stream of range_decode taken one symbol at a time, each under a cumulative table of
// its own (of cdf_from_weights), for streams whose model changes from symbol to symbol. The words
// come from `next_word`, called once per word the decoder takes and returning false past the end
// of the stream (the decoder then shifts in zeros). Same arithmetic, same symbols.
class RangeDecoder {
 public:
  using NextWord = bool (*)(void* context, std::uint32_t& word);
  RangeDecoder(NextWord next_word, void* context);

  // The largest s below cdf.size() - 1 with cdf[s] <= the stream's quantile, and the stream moved
  // past it; false (and nothing moved) when the quantile lies beyond the table, which no stream
  // coded over it can give.
  bool decode(std::span<const std::uint32_t> cdf, std::uint32_t& symbol);

  // Whether the stream may have been used up: no symbol decoded from an empty stream, or, after
  // symbols, every word taken and exactly one past the end asked for, as a coder's last word leaves
  // it.
  bool exhausted() const noexcept;
  std::uint64_t decoded() const noexcept { return decoded_; }

 private:
  std::uint32_t take();

  NextWord next_word_;
  void* context_;
  std::uint64_t point_ = 0;
  std::uint64_t lower_ = 0;
  std::uint64_t range_ = ~std::uint64_t{0};
  std::uint64_t decoded_ = 0;
  std::uint64_t taken_ = 0;    // words read from the stream
  std::uint64_t missing_ = 0;  // words asked for past its end
};

}  // namespace codec_kernels
