// Sparse codebooks, the binary32 frequency table built from them, and the ANS and range word
// streams over that table. The table's arithmetic is part of the stored format: every reader of
// these streams must round each binary32 step exactly as here.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;

constexpr std::uint32_t PRECISION_TOTAL = std::uint32_t{1} << ENTROPY_PRECISION_BITS;
constexpr std::uint32_t QUANTILE_MASK = PRECISION_TOTAL - 1;

// Integer rule of stored details: any JSON integer, with true and false as 1 and 0. Integers
// beyond 64 bits are reported through `big`.
struct StoredInteger {
  bool is_integer = false;
  bool big = false;
  std::int64_t value = 0;
};

StoredInteger stored_integer(const base::Json& value) {
  if (value.is_bool()) return {true, false, value.as_bool() ? 1 : 0};
  if (!value.is_integer()) return {};
  if (const auto v = value.to_int64()) return {true, false, *v};
  return {true, true, 0};
}

// Every binary32 step rounds on its own (the file is built with -ffp-contract=off).
std::vector<std::uint32_t> quantize(const std::vector<float>& weights) {
  const std::size_t n = weights.size();
  if (n < 2 || n > static_cast<std::size_t>(MAX_ENTROPY_ALPHABET)) {
    throw std::invalid_argument("entropy model needs an alphabet of 2 to 16777214 symbols");
  }
  float total = 0.0f;
  for (const float w : weights) total = total + w;
  if (!std::isnormal(total) || std::signbit(total)) {
    throw std::invalid_argument("entropy model weights have no positive normal total");
  }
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

struct Step {
  std::uint32_t symbol;
  std::uint32_t c;  // left cumulative
  std::uint32_t f;  // frequency
};

// Symbol lookup: the largest s below n with cdf[s] <= q. The top bits of the quantile pick a
// bucket; a bucket that decodes to one symbol (below 256) throughout holds that symbol's step
// packed in one word, frequency in the low half, so the common case is one load: the frequency
// the next state needs is the word itself, the rest is unpacked beside the multiply.
// Other buckets search the few symbols they share.
class SymbolLookup {
 public:
  explicit SymbolLookup(const std::vector<std::uint32_t>& cdf) : cdf_(cdf), n_(cdf.size() - 1) {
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

  Step operator()(std::uint32_t q) const {
    const std::uint64_t packed = fast_[q >> BUCKET_SHIFT];
    if (packed != 0) [[likely]] {
      return {static_cast<std::uint32_t>(packed >> 56),
              static_cast<std::uint32_t>((packed >> 32) & 0xFFFFFF),
              static_cast<std::uint32_t>(packed)};
    }
    return search(q);
  }

 private:
  static constexpr std::uint32_t BUCKET_SHIFT = 13;
  static constexpr std::uint32_t BUCKETS = PRECISION_TOTAL >> BUCKET_SHIFT;

  Step search(std::uint32_t q) const {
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

  const std::vector<std::uint32_t>& cdf_;
  std::uint32_t n_;
  std::vector<std::uint32_t> first_ = std::vector<std::uint32_t>(BUCKETS + 1);
  // Zero marks a bucket shared by several symbols (a real step always has f > 0, even for
  // symbol 0 at c = 0).
  std::vector<std::uint64_t> fast_ = std::vector<std::uint64_t>(BUCKETS, 0);
};

Bytes write_words(const std::vector<std::uint32_t>& words) {
  Bytes out(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

std::size_t checked_count(std::int64_t count) {
  if (count < 0) throw std::invalid_argument("entropy stream symbol count is negative");
  return static_cast<std::size_t>(count);
}

template <typename S>
CodebookWeights build_codebook(std::span<const S> symbols, std::int64_t alphabet) {
  std::int64_t largest = -1;
  for (const S s : symbols) {
    const std::int64_t v = static_cast<std::int64_t>(s);
    if (v < 0) throw std::invalid_argument("entropy stream symbols must not be negative");
    largest = std::max(largest, v);
  }
  const std::int64_t size = std::max(alphabet, largest + 1);
  // A table this large cannot be built; refuse before counting into it.
  if (size > MAX_ENTROPY_ALPHABET) {
    throw std::invalid_argument("entropy model needs an alphabet of 2 to 16777214 symbols");
  }
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), 0);
  for (const S s : symbols) ++counts[static_cast<std::size_t>(s)];
  CodebookWeights out;
  out.counts.resize(counts.size());
  for (std::size_t s = 0; s < counts.size(); ++s) {
    out.counts[s] = static_cast<float>(counts[s]);
    if (counts[s] != 0) {
      out.sparse.emplace_back(static_cast<std::int64_t>(s), static_cast<std::int64_t>(counts[s]));
    }
  }
  return out;
}

template <typename S>
EntropyStream ans_encode(std::span<const S> symbols, std::int64_t alphabet) {
  CodebookWeights model = build_codebook(symbols, alphabet);
  const std::vector<std::uint32_t> cdf = quantize(model.counts);
  std::vector<std::uint32_t> stack;
  stack.reserve(symbols.size() / 4 + 2);
  std::uint64_t x = 0;
  for (std::size_t i = symbols.size(); i-- > 0;) {
    const auto s = static_cast<std::size_t>(symbols[i]);
    if (cdf[s + 1] <= cdf[s]) {
      throw std::invalid_argument("entropy model gives a coded symbol no frequency");
    }
    const std::uint64_t c = cdf[s];
    const std::uint64_t f = cdf[s + 1] - cdf[s];
    if ((x >> 40) >= f) {
      stack.push_back(static_cast<std::uint32_t>(x));
      x >>= 32;
    }
    x = ((x / f) << ENTROPY_PRECISION_BITS) + (x % f) + c;
  }
  while (x != 0) {
    stack.push_back(static_cast<std::uint32_t>(x));
    x >>= 32;
  }
  return {write_words(stack), std::move(model.sparse)};
}

// Adds one to the emitted digits from the last one back, through any run of all-ones words.
void propagate_carry(std::vector<std::uint32_t>& words) {
  for (std::size_t i = words.size(); i-- > 0;) {
    if (++words[i] != 0) return;
  }
  throw std::logic_error("range coder carried past its first word");
}

template <typename S>
EntropyStream range_encode(std::span<const S> symbols, std::int64_t alphabet) {
  CodebookWeights model = build_codebook(symbols, alphabet);
  const std::vector<std::uint32_t> cdf = quantize(model.counts);
  std::vector<std::uint32_t> words;
  words.reserve(symbols.size() / 4 + 2);
  std::uint64_t lower = 0;
  std::uint64_t range = ~std::uint64_t{0};
  for (const S symbol : symbols) {
    const auto s = static_cast<std::size_t>(symbol);
    if (cdf[s + 1] <= cdf[s]) {
      throw std::invalid_argument("entropy model gives a coded symbol no frequency");
    }
    const std::uint64_t f = cdf[s + 1] - cdf[s];
    const std::uint64_t scale = range >> ENTROPY_PRECISION_BITS;
    const std::uint64_t next = lower + scale * cdf[s];
    if (next < lower) propagate_carry(words);
    lower = next;
    range = scale * f;
    if (range < (std::uint64_t{1} << 32)) {
      range <<= 32;
      words.push_back(static_cast<std::uint32_t>(lower >> 32));
      lower <<= 32;
    }
  }
  if (!symbols.empty()) {
    // One final word lifts the point into the last interval: the top of lower rounded up.
    const std::uint64_t last = lower + 0xFFFFFFFFu;
    if (last < lower) propagate_carry(words);
    words.push_back(static_cast<std::uint32_t>(last >> 32));
  }
  return {write_words(words), std::move(model.sparse)};
}

std::uint32_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The stack of words is read in place from the payload, top word last. A single state is serial
// by format, so the loop keeps its dependency chain short: one table load and one multiply. The
// refill is a branch on purpose: it is taken about once in several symbols, and a predicted
// branch lets the next symbol start before the compare is known, where a conditional move would
// put the compare on the chain (measured slower on both the synthetic and the trained weights).
template <typename T>
void ans_decode_into(ByteView compressed, const SymbolLookup& lookup, std::span<T> out) {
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
    x = (x >> ENTROPY_PRECISION_BITS) * step.f + (q - step.c);
    if (x < (std::uint64_t{1} << 32) && top != 0) x = (x << 32) | word_at(words + 4 * --top);
    symbol = static_cast<T>(step.symbol);
  }
  if (x != 0 || top != 0) {
    throw IntegrityError("zediduradi ANS decoder did not consume exactly one stream");
  }
}

template <typename T>
void range_decode_into(ByteView compressed, const SymbolLookup& lookup, std::span<T> out) {
  const std::uint8_t* words = compressed.data();
  const std::size_t count = compressed.size() / 4;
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
  for (T& symbol : out) {
    const std::uint64_t scale = range >> ENTROPY_PRECISION_BITS;
    const std::uint64_t q = (point - lower) / scale;
    if (q >= PRECISION_TOTAL) throw std::invalid_argument("range stream quantile out of range");
    const Step step = lookup(static_cast<std::uint32_t>(q));
    lower += scale * step.c;
    range = scale * step.f;
    if (range < (std::uint64_t{1} << 32)) {
      lower <<= 32;
      range <<= 32;
      point <<= 32;
      if (next < count) point |= word_at(words + 4 * next++);
    }
    symbol = static_cast<T>(step.symbol);
  }
}

// Both coders, into symbols of type T.
enum class Coder { ans, range };

// The checks every decoder makes, in this order: word alignment, the codebook, the ANS top word,
// the count; then the kernel.
template <typename T, typename Out>
Out decode_as(Coder coder, ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
              std::int64_t count) {
  const bool ans = coder == Coder::ans;
  if (compressed.size() % 4 != 0) {
    throw FormatError(ans ? "zediduradi ANS payload is not word aligned"
                          : "zediduradi range payload is not word aligned");
  }
  const std::vector<std::uint32_t> cdf = categorical_model_from_codebook(sparse, alphabet);
  const SymbolLookup lookup(cdf);
  if (ans && !compressed.empty() && word_at(compressed.data() + compressed.size() - 4) == 0) {
    throw std::invalid_argument("ANS stream ends with a zero word");
  }
  Out out(checked_count(count));
  const std::span<T> symbols(reinterpret_cast<T*>(out.data()), out.size());
  if (ans) {
    ans_decode_into(compressed, lookup, symbols);
  } else {
    range_decode_into(compressed, lookup, symbols);
  }
  return out;
}

}  // namespace

base::Json sparse_codebook_json(const SparseCodebook& sparse) {
  base::JsonArray entries;
  entries.reserve(sparse.size());
  for (const auto& [symbol, count] : sparse) {
    entries.emplace_back(base::JsonArray{base::Json(static_cast<long long>(symbol)),
                                         base::Json(static_cast<long long>(count))});
  }
  return base::Json(std::move(entries));
}

CodebookWeights build_sparse_codebook(AnySymbols symbols, std::int64_t alphabet) {
  return symbols.visit([&](auto view) { return build_codebook(view, alphabet); });
}

std::vector<std::uint32_t> categorical_model_from_codebook(const base::Json& sparse,
                                                           std::int64_t alphabet) {
  if (!sparse.is_array()) throw std::invalid_argument("entropy codebook is not an array");
  // Every entry is judged before the weights are allocated, so a hostile alphabet costs nothing
  // until the codebook itself is sound.
  std::int64_t previous = -1;
  bool any = false;
  for (const base::Json& entry : sparse.as_array()) {
    if (!entry.is_array() || entry.size() != 2) {
      throw FormatError("zediduradi range codebook is malformed");
    }
    const StoredInteger symbol = stored_integer(entry.at(0));
    const StoredInteger count = stored_integer(entry.at(1));
    const bool count_positive =
        count.is_integer && (count.big ? entry.at(1).number_as_double() > 0 : count.value > 0);
    if (!symbol.is_integer || symbol.big || symbol.value <= previous || symbol.value < 0 ||
        symbol.value >= alphabet || !count_positive) {
      throw FormatError("zediduradi range codebook is malformed");
    }
    previous = symbol.value;
    any = true;
  }
  if (!any) throw FormatError("zediduradi range codebook is empty");
  if (alphabet < 2 || alphabet > MAX_ENTROPY_ALPHABET) {
    throw std::invalid_argument("entropy model needs an alphabet of 2 to 16777214 symbols");
  }
  std::vector<float> weights(static_cast<std::size_t>(alphabet), 0.0f);
  for (const base::Json& entry : sparse.as_array()) {
    const StoredInteger symbol = stored_integer(entry.at(0));
    const StoredInteger count = stored_integer(entry.at(1));
    weights[static_cast<std::size_t>(symbol.value)] =
        count.big ? static_cast<float>(entry.at(1).number_as_double())
                  : static_cast<float>(count.value);
  }
  return quantize(weights);
}

EntropyStream ans_encode_symbols(AnySymbols symbols, std::int64_t alphabet) {
  return symbols.visit([&](auto view) { return ans_encode(view, alphabet); });
}

EntropyStream range_encode_symbols(AnySymbols symbols, std::int64_t alphabet) {
  return symbols.visit([&](auto view) { return range_encode(view, alphabet); });
}

Symbols ans_decode_symbols(ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
                           std::int64_t count) {
  return decode_as<std::int32_t, Symbols>(Coder::ans, compressed, sparse, alphabet, count);
}

Symbols range_decode_symbols(ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
                             std::int64_t count) {
  return decode_as<std::int32_t, Symbols>(Coder::range, compressed, sparse, alphabet, count);
}

Symbols decode_entropy_stream(std::string_view codec, ByteView compressed, const base::Json& sparse,
                              std::int64_t alphabet, std::int64_t count) {
  if (codec.find("-ans-") != std::string_view::npos) {
    return ans_decode_symbols(compressed, sparse, alphabet, count);
  }
  if (codec.find("-range-") != std::string_view::npos) {
    return range_decode_symbols(compressed, sparse, alphabet, count);
  }
  throw FormatError("unknown entropy stream codec: '" + std::string(codec) + "'");
}

Bytes decode_entropy_bytes(std::string_view codec, ByteView compressed, const base::Json& sparse,
                           std::int64_t alphabet, std::int64_t count) {
  if (alphabet > 256) throw std::invalid_argument("byte symbols need an alphabet of 256 at most");
  if (codec.find("-ans-") != std::string_view::npos) {
    return decode_as<std::uint8_t, Bytes>(Coder::ans, compressed, sparse, alphabet, count);
  }
  if (codec.find("-range-") != std::string_view::npos) {
    return decode_as<std::uint8_t, Bytes>(Coder::range, compressed, sparse, alphabet, count);
  }
  throw FormatError("unknown entropy stream codec: '" + std::string(codec) + "'");
}

DecodedSymbols::DecodedSymbols(std::string_view codec, ByteView compressed,
                               const base::Json& sparse, std::int64_t alphabet, std::int64_t count)
    : narrow_(alphabet <= 256) {
  if (narrow_) {
    bytes_ = decode_entropy_bytes(codec, compressed, sparse, alphabet, count);
  } else {
    wide_ = decode_entropy_stream(codec, compressed, sparse, alphabet, count);
  }
}

}  // namespace vellox::zediduradi_codec
