// Sparse codebooks, the binary32 frequency table built from them, and the ANS and range word
// streams over that table. The table's arithmetic is part of the stored format: every reader of
// these streams must round each binary32 step exactly as here.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "codec_kernels/entropy.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;

// The encoders below shift by the first constant, while the frequency table and the decoding loops
// come from the kernel, so a difference would make streams that do not decode.
static_assert(ENTROPY_PRECISION_BITS == codec_kernels::PRECISION_BITS);

// Integer rule of stored details: any JSON integer, with true and false as 1 and 0. Integers
// beyond 64 bits are reported through `big`.
struct StoredInteger {
  bool is_integer = false;
  // When this is set, value is 0 and says nothing, so a caller must look at big first and take the
  // sign or size from the JSON number itself.
  bool big = false;
  std::int64_t value = 0;
};

StoredInteger stored_integer(const base::Json& value) {
  if (value.is_bool()) return {true, false, value.as_bool() ? 1 : 0};
  if (!value.is_integer()) return {};
  if (const auto v = value.to_int64()) return {true, false, *v};
  return {true, true, 0};
}

// The table's steps are the shared kernel's; the checks and messages are this reader's.
std::vector<std::uint32_t> quantize(const std::vector<float>& weights) {
  // The range is checked before the kernel runs, and an empty table from the kernel then means
  // that the weights had no usable total. Symbol s owns the interval from cdf[s] up to cdf[s + 1].
  const std::size_t n = weights.size();
  if (n < 2 || n > static_cast<std::size_t>(MAX_ENTROPY_ALPHABET)) {
    throw std::invalid_argument("entropy model needs an alphabet of 2 to 16777214 symbols");
  }
  std::vector<std::uint32_t> cdf = codec_kernels::cdf_from_weights(weights);
  if (cdf.empty()) {
    throw std::invalid_argument("entropy model weights have no positive normal total");
  }
  return cdf;
}

using codec_kernels::SymbolLookup;

// Words are stored low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// word_at reads them back the same way.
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

// Counts the symbols in two passes: the first finds the largest and refuses negative ones, the
// second counts into a table of the final size. The exact counts go into sparse in ascending
// symbol order, which the reader demands, and the float copies become the model's weights.
template <typename S>
CodebookWeights build_codebook(std::span<const S> symbols, std::int64_t alphabet) {
  std::int64_t largest = -1;
  for (const S s : symbols) {
    const std::int64_t v = static_cast<std::int64_t>(s);
    if (v < 0) throw std::invalid_argument("entropy stream symbols must not be negative");
    largest = std::max(largest, v);
  }
  // The alphabet is a lower bound here: with alphabet 8 and a largest symbol of 9 the table gets
  // 10 entries.
  const std::int64_t size = std::max(alphabet, largest + 1);
  // A table this large cannot be built; refuse before counting into it.
  if (size > MAX_ENTROPY_ALPHABET) {
    throw std::invalid_argument("entropy model needs an alphabet of 2 to 16777214 symbols");
  }
  // A negative alphabet with no symbols gives an empty table, which quantize then refuses as too
  // small.
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), 0);
  for (const S s : symbols) ++counts[static_cast<std::size_t>(s)];
  CodebookWeights out;
  out.counts.resize(counts.size());
  for (std::size_t s = 0; s < counts.size(); ++s) {
    // A float holds integers exactly up to 2^24 and rounds larger ones. The reader converts the
    // stored exact count to float in the same way, so both sides start from equal weights.
    out.counts[s] = static_cast<float>(counts[s]);
    if (counts[s] != 0) {
      out.sparse.emplace_back(static_cast<std::int64_t>(s), static_cast<std::int64_t>(counts[s]));
    }
  }
  return out;
}

// Codes the symbols from last to first into one 64-bit state, because ANS works as a stack: the
// decoder undoes the latest step first and so gets the symbols in their original order. Words that
// leave the state are pushed in the order of writing and read from the end of the payload.
template <typename S>
EntropyStream ans_encode(std::span<const S> symbols, std::int64_t alphabet) {
  CodebookWeights model = build_codebook(symbols, alphabet);
  const std::vector<std::uint32_t> cdf = quantize(model.counts);
  std::vector<std::uint32_t> stack;
  stack.reserve(symbols.size() / 4 + 2);
  // Starting at 0 gives the decoder a known final state, which check_ans_end tests. A symbol whose
  // interval starts at 0 leaves a state of 0 unchanged, so a run of them writes no words and an
  // empty payload can still stand for a positive count.
  std::uint64_t x = 0;
  for (std::size_t i = symbols.size(); i-- > 0;) {
    const auto s = static_cast<std::size_t>(symbols[i]);
    // A frequency of 0 would lead to a division by zero below and could not be decoded.
    if (cdf[s + 1] <= cdf[s]) {
      throw std::invalid_argument("entropy model gives a coded symbol no frequency");
    }
    const std::uint64_t c = cdf[s];
    const std::uint64_t f = cdf[s + 1] - cdf[s];
    // Keeps x / f below 2^40 so that the shift in the next step has room in 64 bits. With f = 1, a
    // state of 2^40 or more first gives up its low 32 bits. One word is enough, since the rest is
    // below 2^32.
    if ((x >> 40) >= f) {
      stack.push_back(static_cast<std::uint32_t>(x));
      x >>= 32;
    }
    // The low bits of the new state become x % f + c, which lies in the symbol's interval from c
    // up to c + f. The decoder finds the symbol from those bits and recovers the old state from
    // the quotient and the remainder.
    x = ((x / f) << ENTROPY_PRECISION_BITS) + (x % f) + c;
  }
  // Writes the low word first and stops once nothing is left, so the last word is never 0: a state
  // of 2^32 + 5 gives the words 5 and 1, a state of 5 just one word. checked_model relies on this
  // when it refuses a final zero word.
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

// Codes the symbols in forward order by narrowing the interval that starts at lower and is range
// wide. Top words of lower are emitted as soon as range gets small, and a later addition can still
// change them through a carry.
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
    // The division drops the remainder of range, so a little of the interval goes unused at each
    // step. The decoder has to truncate in the same way to stay on the same interval.
    const std::uint64_t scale = range >> ENTROPY_PRECISION_BITS;
    const std::uint64_t next = lower + scale * cdf[s];
    // Unsigned addition wraps at 2^64, so a sum smaller than lower means that a carry belongs to
    // the words already emitted.
    if (next < lower) propagate_carry(words);
    lower = next;
    range = scale * f;
    // Range is brought back to at least 2^32 before the next symbol. A single shift is enough
    // because any nonzero range times 2^32 reaches that bound.
    if (range < (std::uint64_t{1} << 32)) {
      range <<= 32;
      words.push_back(static_cast<std::uint32_t>(lower >> 32));
      lower <<= 32;
    }
  }
  // An empty input writes no words at all.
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

// A sound ANS stream ends at state 0 with every word read.
void check_ans_end(codec_kernels::AnsEnd end) {
  // State 0 is where ans_encode began. Another state or words left over mean that the payload, the
  // codebook and the symbol count do not belong together.
  if (end.state != 0 || end.unread_words != 0) {
    throw IntegrityError("zediduradi ANS decoder did not consume exactly one stream");
  }
}

template <typename T>
void ans_decode_into(ByteView compressed, const SymbolLookup& lookup, std::span<T> out) {
  check_ans_end(codec_kernels::ans_decode(compressed, lookup, out));
}

template <typename T>
void range_decode_into(ByteView compressed, const SymbolLookup& lookup, std::span<T> out) {
  if (!codec_kernels::range_decode(compressed, lookup, out).quantile_in_range) {
    throw std::invalid_argument("range stream quantile out of range");
  }
}

// Both coders, into symbols of type T.
enum class Coder { ans, range };

// A stream's model and symbol lookup, past the checks every decoder makes before its loop, in
// this order: word alignment, the codebook, the ANS top word.
struct StreamModel {
  // The lookup refers to this buffer, so the table must not be changed or resized once the lookup
  // exists.
  std::vector<std::uint32_t> cdf;
  std::unique_ptr<SymbolLookup> lookup;  // over cdf, whose buffer a move keeps
};

StreamModel checked_model(Coder coder, ByteView compressed, const base::Json& sparse,
                          std::int64_t alphabet) {
  const bool ans = coder == Coder::ans;
  if (compressed.size() % 4 != 0) {
    throw FormatError(ans ? "zediduradi ANS payload is not word aligned"
                          : "zediduradi range payload is not word aligned");
  }
  StreamModel model;
  // The codebook comes before the top word, so a record with both faults reports the codebook.
  model.cdf = categorical_model_from_codebook(sparse, alphabet);
  model.lookup = std::make_unique<SymbolLookup>(model.cdf);
  // The decoder starts from the last word, and the encoder never writes a zero there. An empty
  // payload passes, as it is the form of a stream whose state stayed 0.
  if (ans && !compressed.empty() && word_at(compressed.data() + compressed.size() - 4) == 0) {
    throw std::invalid_argument("ANS stream ends with a zero word");
  }
  return model;
}

// The checks of checked_model, then the count; then the kernel.
template <typename T, typename Out>
Out decode_as(Coder coder, ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
              std::int64_t count) {
  const StreamModel model = checked_model(coder, compressed, sparse, alphabet);
  // The output is allocated only after the model checks, so a record with a bad codebook fails
  // before its count is used. A negative count throws here.
  Out out(checked_count(count));
  // The span covers out.size() elements of T, so T must have the same size as the element type of
  // Out.
  const std::span<T> symbols(reinterpret_cast<T*>(out.data()), out.size());
  if (coder == Coder::ans) {
    ans_decode_into(compressed, *model.lookup, symbols);
  } else {
    range_decode_into(compressed, *model.lookup, symbols);
  }
  return out;
}

}  // namespace

// Writes the codebook as an array of [symbol, count] pairs in the order given; a single symbol 3
// seen five times becomes [[3,5]].
base::Json sparse_codebook_json(const SparseCodebook& sparse) {
  base::JsonArray entries;
  entries.reserve(sparse.size());
  for (const auto& [symbol, count] : sparse) {
    entries.emplace_back(base::JsonArray{base::Json(static_cast<long long>(symbol)),
                                         base::Json(static_cast<long long>(count))});
  }
  return base::Json(std::move(entries));
}

// The visit picks the element type that the symbols are stored in, so the counting loop is
// compiled once for each width and the symbols are not copied.
CodebookWeights build_sparse_codebook(AnySymbols symbols, std::int64_t alphabet) {
  return symbols.visit([&](auto view) { return build_codebook(view, alphabet); });
}

// Rebuilds the encoder's frequency table from stored JSON. It goes over the entries twice: the
// first pass checks them all, the second fills the weights and relies on those checks for its
// indexes.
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
    // A count beyond 64 bits is accepted if it is positive, since it ends up as a float weight
    // anyway. A symbol that large is refused because it is an index.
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
  // This comes after the entries, so an alphabet of 0 or less is reported as a malformed codebook:
  // no symbol can be below it.
  if (alphabet < 2 || alphabet > MAX_ENTROPY_ALPHABET) {
    throw std::invalid_argument("entropy model needs an alphabet of 2 to 16777214 symbols");
  }
  // Symbols that the codebook does not list keep the weight 0.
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

// The coder is found by a part of the name, so "k-scale-anchor-ans-v1" and any other name with
// "-ans-" take the same path. The ANS test runs first and would win if a name held both parts.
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

// Like decode_entropy_stream, but with one byte per symbol. Symbols are below the alphabet, so a
// limit of 256 makes them all fit, and the limit is tested before the codec name.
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

namespace {

// Where each group of a BF16 grouped residual starts, from the exponent stream's codebook (which
// the checks of categorical_model_from_codebook have passed): none when its counts do not add up
// to `count`, so that no decoded stream can match them.
std::optional<std::array<std::size_t, 257>> codebook_starts(const base::Json& sparse,
                                                            std::size_t count) {
  // Each count is first stored one place after its symbol, and the running sum then turns the
  // counts into starts. For [[1,3],[4,2]] and a count of 5, starts[1] is 0, starts[2] to starts[4]
  // are 3, and starts[5] to starts[256] are 5.
  std::array<std::size_t, 257> starts{};
  for (const base::Json& entry : sparse.as_array()) {
    const StoredInteger symbol = stored_integer(entry.at(0));
    const StoredInteger n = stored_integer(entry.at(1));
    // Bounding each count by the total keeps the sums below small, so two large counts cannot wrap
    // round to a total that seems to match.
    if (symbol.value < 0 || symbol.value > 255 || n.big ||
        static_cast<std::uint64_t>(n.value) > count) {
      return std::nullopt;
    }
    starts[static_cast<std::size_t>(symbol.value) + 1] = static_cast<std::size_t>(n.value);
  }
  for (std::size_t s = 0; s < 256; ++s) {
    starts[s + 1] += starts[s];
    if (starts[s + 1] > count) return std::nullopt;
  }
  // A total that is too small is refused too, as some symbols would then have no place in their
  // group.
  if (starts[256] != count) return std::nullopt;
  return starts;
}

}  // namespace

namespace {

// A BF16 grouped stream past every check before its loop, ready to be joined as it decodes.
struct GroupedPlan {
  StreamModel model;
  // starts[s] is the index in the grouped bytes where the group of symbol s begins, and
  // starts[256] equals elements.
  std::array<std::size_t, 257> starts{};
  std::size_t elements = 0;
};

Bytes decoded_exponents(ByteView compressed, const SymbolLookup& lookup, std::size_t elements) {
  Bytes exponent(elements);
  ans_decode_into(compressed, lookup, std::span<std::uint8_t>(exponent));
  return exponent;
}

// The steps of decode_bf16_grouped up to its loop: the plan, or none with the bytes in `done` for a
// stream that is joined in two steps.
std::optional<GroupedPlan> plan_grouped(const Bf16GroupedStream& stream, Bytes& done) {
  const std::string_view codec = stream.codec;
  // An alphabet above 256 also goes this way so that decode_entropy_bytes throws its usual error;
  // range coded streams are decoded here in full and then joined.
  if (stream.alphabet > 256 || codec.find("-ans-") == std::string_view::npos) {
    done = join_bf16_grouped(stream.grouped,
                             decode_entropy_bytes(codec, stream.compressed, *stream.sparse,
                                                  stream.alphabet, stream.count),
                             stream.alphabet);
    return std::nullopt;
  }
  // The checks of decode_as, in its order.
  const ByteView compressed = stream.compressed;
  GroupedPlan plan;
  plan.model = checked_model(Coder::ans, compressed, *stream.sparse, stream.alphabet);
  plan.elements = checked_count(stream.count);
  const std::optional<std::array<std::size_t, 257>> starts =
      codebook_starts(*stream.sparse, plan.elements);
  // When the codebook's counts or the grouped length do not match the element count, the joint
  // loop could index past a group, so the exponents are decoded alone and join_bf16_grouped judges
  // the sizes.
  if (!starts || stream.grouped.size() != plan.elements) {
    done = join_bf16_grouped(stream.grouped,
                             decoded_exponents(compressed, *plan.model.lookup, plan.elements),
                             stream.alphabet);
    return std::nullopt;
  }
  plan.starts = *starts;
  return plan;
}

// What the loop's end says about the joined bytes `out`.
Bytes finish_grouped(const Bf16GroupedStream& stream, const GroupedPlan& plan,
                     codec_kernels::AnsEnd end, bool consistent, Bytes&& out) {
  // The end of the stream is judged before the groups, so a damaged stream throws here and is not
  // decoded a second time.
  check_ans_end(end);
  // Symbols the codebook does not count as it says: the groups are the symbols' own, decoded
  // again (the loop keeps none, which spares every sound record a buffer).
  if (!consistent) {
    return join_bf16_grouped(
        stream.grouped, decoded_exponents(stream.compressed, *plan.model.lookup, plan.elements),
        stream.alphabet);
  }
  return std::move(out);
}

}  // namespace

// Decodes the exponent stream and merges each symbol with the next byte of its group in one loop,
// after plan_grouped has made the checks or has already produced the bytes. With a mark, the
// output goes into the mark's buffer and progress is reported during the loop.
Bytes decode_bf16_grouped(std::string_view codec, ByteView compressed, const base::Json& sparse,
                          std::int64_t alphabet, std::int64_t count, ByteView grouped,
                          OutputMark* mark) {
  const Bf16GroupedStream stream{codec, compressed, &sparse, alphabet, count, grouped};
  Bytes done;
  const std::optional<GroupedPlan> plan = plan_grouped(stream, done);
  if (!plan) return done;
  bool consistent = false;
  if (mark == nullptr) {
    // A BF16 value takes two bytes, so the output is twice the element count; progress given to
    // the mark is doubled in the same way.
    Bytes out(2 * plan->elements);
    const codec_kernels::AnsEnd end = codec_kernels::ans_decode_bf16_grouped(
        compressed, *plan->model.lookup, plan->elements, grouped.data(), plan->starts, out.data(),
        consistent);
    return finish_grouped(stream, *plan, end, consistent, std::move(out));
  }
  // The marks fire inside the loop, before the end state and the groups have been judged. What
  // they announce is therefore provisional until this function returns the mark's own buffer; it
  // may still throw or return other bytes.
  std::uint8_t* out = mark->buffer(2 * plan->elements);
  const codec_kernels::DecodeMarks marks{
      .every = MARK_SYMBOLS,
      .reached =
          [](void* context, std::size_t elements) {
            static_cast<OutputMark*>(context)->reached(2 * elements);
          },
      .context = mark};
  const codec_kernels::AnsEnd end =
      codec_kernels::ans_decode_bf16_grouped(compressed, *plan->model.lookup, plan->elements,
                                             grouped.data(), plan->starts, out, consistent, marks);
  // The words joined in the loop are the record's only when the groups matched.
  if (!consistent) return finish_grouped(stream, *plan, end, consistent, Bytes());
  check_ans_end(end);
  return mark->take();
}

// Decodes an ANS byte stream into the caller's buffer, whose size serves as the symbol count, and
// reports progress on the way. The end of the stream is checked after the last report, so an error
// can follow bytes that were already announced.
void decode_ans_bytes_marked(std::string_view codec, ByteView compressed, const base::Json& sparse,
                             std::int64_t alphabet, std::span<std::uint8_t> out,
                             const std::function<void(std::size_t done)>& reached) {
  // The checks of decode_entropy_bytes and decode_as, in their order.
  if (alphabet > 256) throw std::invalid_argument("byte symbols need an alphabet of 256 at most");
  if (codec.find("-ans-") == std::string_view::npos) {
    throw FormatError("unknown entropy stream codec: '" + std::string(codec) + "'");
  }
  const StreamModel model = checked_model(Coder::ans, compressed, sparse, alphabet);
  // The kernel takes a plain function pointer and a void pointer, so the address of reached
  // travels as the context. The const_cast only fits that type, and the lambda casts back to const
  // before the call. The pointer is used just during the kernel call below, while reached is
  // alive.
  const codec_kernels::DecodeMarks marks{
      .every = MARK_SYMBOLS,
      .reached =
          [](void* context, std::size_t done) {
            (*static_cast<const std::function<void(std::size_t)>*>(context))(done);
          },
      .context = const_cast<std::function<void(std::size_t)>*>(&reached)};
  check_ans_end(codec_kernels::ans_decode(compressed, *model.lookup, out, marks));
}

// Decodes many grouped streams together and gives one outcome per input, in input order. A failure
// is stored in its own outcome and does not stop the others. Streams that cannot be joined in one
// loop are finished during planning and take no lane.
std::vector<DecodeOutcome> decode_bf16_grouped_batch(std::span<const Bf16GroupedStream> streams,
                                                     SpareBytes* outputs) {
  std::vector<DecodeOutcome> outcomes(streams.size());
  // Both vectors get their full size at once because the lanes hold pointers into the plans and
  // the output buffers, which must not move before the kernel has run.
  std::vector<std::optional<GroupedPlan>> plans(streams.size());
  std::vector<codec_kernels::AnsLaneStream> lanes;
  std::vector<std::size_t> laned;  // the stream of each lane entry
  for (std::size_t i = 0; i < streams.size(); ++i) {
    try {
      plans[i] = plan_grouped(streams[i], outcomes[i].bytes);
    } catch (...) {
      outcomes[i].error = std::current_exception();
      continue;
    }
    // No plan and no error means that plan_grouped has already put the joined bytes into the
    // outcome.
    if (!plans[i]) continue;
    const GroupedPlan& plan = *plans[i];
    // Every byte is written by the loop when the stream is sound, and replaced when it is not.
    if (outputs != nullptr) {
      outcomes[i].bytes = outputs->take(2 * plan.elements);
    } else {
      outcomes[i].bytes.resize(2 * plan.elements);
    }
    lanes.push_back({.words = streams[i].compressed,
                     .lookup = plan.model.lookup.get(),
                     .count = plan.elements,
                     .out = outcomes[i].bytes.data(),
                     .grouped = streams[i].grouped.data(),
                     .starts = plan.starts.data()});
    // Lane numbers and stream numbers drift apart once a stream is left out: if stream 1 of four
    // fails, laned is {0, 2, 3} and lane 1 belongs to stream 2.
    laned.push_back(i);
  }
  codec_kernels::ans_decode_bf16_grouped_lanes(lanes);
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    const std::size_t i = laned[k];
    try {
      // The kernel has filled in end and consistent for each lane, and each stream is now judged
      // alone, as in decode_bf16_grouped. A second decode for inconsistent groups still needs the
      // plan's lookup, so plans has to live until here.
      outcomes[i].bytes = finish_grouped(streams[i], *plans[i], lanes[k].end, lanes[k].consistent,
                                         std::move(outcomes[i].bytes));
    } catch (...) {
      // The buffer may hold a partly decoded stream, so it is emptied before the error is stored.
      outcomes[i].bytes = Bytes();
      outcomes[i].error = std::current_exception();
    }
  }
  return outcomes;
}

// The batch form of decode_entropy_bytes: ANS streams that pass their checks share the lane
// kernel, and the rest are decoded or refused one by one in the first loop. Errors are kept per
// stream, as in decode_bf16_grouped_batch.
std::vector<DecodeOutcome> decode_entropy_bytes_batch(std::span<const EntropyBytesStream> streams) {
  std::vector<DecodeOutcome> outcomes(streams.size());
  std::vector<StreamModel> models;
  models.reserve(streams.size());
  std::vector<codec_kernels::AnsLaneStream> lanes;
  std::vector<std::size_t> laned;  // the stream of each lane entry
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const EntropyBytesStream& stream = streams[i];
    try {
      if (stream.alphabet > 256 || stream.codec.find("-ans-") == std::string_view::npos) {
        outcomes[i].bytes = decode_entropy_bytes(stream.codec, stream.compressed, *stream.sparse,
                                                 stream.alphabet, stream.count);
        continue;
      }
      // The checks of decode_as, in its order.
      StreamModel model =
          checked_model(Coder::ans, stream.compressed, *stream.sparse, stream.alphabet);
      outcomes[i].bytes.resize(checked_count(stream.count));
      // The models vector keeps each table and lookup alive until the kernel has run. The lookup
      // lives behind a unique_ptr, so the pointer taken for the lane stays valid when the model is
      // moved.
      models.push_back(std::move(model));
    } catch (...) {
      outcomes[i].bytes = Bytes();
      outcomes[i].error = std::current_exception();
      continue;
    }
    lanes.push_back({.words = stream.compressed,
                     .lookup = models.back().lookup.get(),
                     .count = outcomes[i].bytes.size(),
                     .out = outcomes[i].bytes.data()});
    laned.push_back(i);
  }
  codec_kernels::ans_decode_lanes(lanes);
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    try {
      // The lane kernel throws nothing for a bad end state; it is tested here, and the bytes of a
      // failed stream are dropped.
      check_ans_end(lanes[k].end);
    } catch (...) {
      DecodeOutcome& outcome = outcomes[laned[k]];
      outcome.bytes = Bytes();
      outcome.error = std::current_exception();
    }
  }
  return outcomes;
}

DecodedSymbols::DecodedSymbols(Bytes narrow) : narrow_(true), bytes_(std::move(narrow)) {}

DecodedSymbols::DecodedSymbols(std::string_view codec, ByteView compressed,
                               const base::Json& sparse, std::int64_t alphabet, std::int64_t count)
    : narrow_(alphabet <= 256) {
  // Alphabets up to 256 are kept as one byte per symbol and larger ones as wide symbols. Just one
  // of the two buffers is filled, and narrow_ tells which one to read.
  if (narrow_) {
    bytes_ = decode_entropy_bytes(codec, compressed, sparse, alphabet, count);
  } else {
    wide_ = decode_entropy_stream(codec, compressed, sparse, alphabet, count);
  }
}

}  // namespace vellox::zediduradi_codec
