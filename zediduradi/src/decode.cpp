/*
 * Turns a stored record's compressed payload back into its original bytes.
 * decode_zediduradi_record bounds the record size, decode_by_codec picks a decoder by the codec
 * string, and the decoder cuts the payload into consecutive segments whose extents come from the
 * record's details. Segments are decompressed by zstd or by an ANS or range entropy coder, then
 * joined into the output by the codec_kernels functions, which mostly take bare pointers, so
 * dimensions are checked here first. decode_zediduradi_records handles a batch: suitable BF16
 * records decode side by side, and the rest, including those whose lane went wrong, take the
 * one-record path, which also words the errors. The order of the checks decides which error a bad
 * record reports, so moving one changes visible behaviour.
 */
#include "zediduradi/src/decode.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/sha256.hpp"
#include "codec_kernels/anchors.hpp"
#include "codec_kernels/entropy.hpp"
#include "codec_kernels/fields.hpp"
#include "codec_kernels/grouping.hpp"
#include "codec_kernels/layout.hpp"
#include "codec_kernels/quant.hpp"

namespace zediduradi {

namespace {

// Checks nothing itself: callers must already have held start + length to the size of data.
View sub(View data, std::uint64_t start, std::uint64_t length) {
  return data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

// Reads an integer of the auxiliary details by the same rules as detail_int: a missing value
// fails, and so does one above bound, while bound itself is accepted.
std::uint64_t aux_int(const AuxiliaryDetails& details, AuxInt member, std::uint64_t bound) {
  const auto& value = details.ints[member];
  const std::string name(AUX_INT_NAMES[member]);
  if (!value) fail("missing integer " + name);
  if (*value > bound) fail(name + " exceeds the safety limit");
  return *value;
}

// The reference points into the optional it was given, so it is good only as long as the record
// that holds it.
const std::string& required_string(const std::optional<std::string>& value, const char* name) {
  if (!value) fail(std::string("missing string ") + name);
  return *value;
}

}  // namespace

// The limit is inclusive: with bound 256, 256 passes and 257 fails. Passing payload.size() as the
// bound is how the decoders make a stored extent usable for cutting the payload. Some callers drop
// the result and call this only for its checks.
std::uint64_t detail_int(const Details& details, DetailInt member, std::uint64_t bound) {
  const auto& value = details.ints[member];
  const std::string name(DETAIL_INT_NAMES[member]);
  if (!value) fail("missing integer " + name);
  if (*value > bound) fail(name + " exceeds the safety limit");
  return *value;
}

// The capacity is the exact size expected, not just an upper limit. With capacity 100, a frame
// holding 120 bytes gets an error from zstd because the buffer is too small, and one holding 90
// fails the size comparison below.
Bytes decode_zstd_frame(View stored, std::uint64_t capacity) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // No context means that memory ran out, which says nothing about the record, so the process
  // stops instead of reporting bad data.
  if (!context) std::abort();
  // The buffer is sized from the caller's number before the frame is looked at, so that number
  // must have been bounded beforehand.
  Bytes out(capacity);
  const std::size_t produced =
      ZSTD_decompressDCtx(context.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(produced))
    fail(std::string("zstd decode failed: ") + ZSTD_getErrorName(produced));
  if (produced != capacity) fail("zstd restored an unexpected size");
  return out;
}

// The data must be a whole number of elements of stride bytes: 12 bytes with stride 4 are three
// elements, 13 bytes fail. Zero is tested first because a remainder by zero is undefined. Empty
// data passes and gives an empty result.
Bytes unshuffle_bytes(View data, std::uint64_t stride) {
  if (stride == 0 || data.size() % stride != 0)
    fail("byte-shuffled payload has invalid dimensions");
  Bytes out(data.size());
  codec_kernels::unshuffle_bytes(data.data(), data.size(), stride, out.data());
  return out;
}

std::string sha256_hex(View data) { return base::sha256_hex(data); }

// ---- entropy streams -------------------------------------------------------------------------

CategoricalModel categorical_model_from_codebook(const Codebook& codebook,
                                                 std::string_view codebook_name,
                                                 std::uint64_t alphabet, bool ans) {
  // Refusing zero also keeps alphabet - 1 below from wrapping round to a huge number.
  if (alphabet == 0 || alphabet > 256) fail("range alphabet is outside the safety limit");
  if (codebook.empty()) fail("empty range codebook " + std::string(codebook_name));
  // Symbols that the codebook does not list keep the weight zero.
  std::vector<float> probabilities(alphabet, 0.0f);
  for (std::size_t i = 0; i < codebook.size(); ++i) {
    const auto [symbol, count] = codebook[i];
    if (symbol > alphabet - 1) fail("codebook symbol exceeds the safety limit");
    // Symbols must rise strictly and have nonzero counts, so a distribution has a single accepted
    // spelling. The pairs (3,5), (3,2) fail at i = 1; without the test the second would silently
    // replace the first weight.
    if (count == 0 || (i > 0 && symbol <= codebook[i - 1].first))
      fail("non-canonical range codebook " + std::string(codebook_name));
    // A float holds whole numbers exactly up to 2^24, so larger counts may be rounded here.
    probabilities[symbol] = static_cast<float>(count);
  }
  const char* invalid =
      ans ? "ANS probability model is invalid" : "range probability model is invalid";
  // A one-symbol alphabet is turned away only now, after its codebook has been checked, so that
  // codebook errors are reported first.
  if (alphabet < 2) fail(invalid);
  CategoricalModel model;
  // An empty result is the sign that the weights give no usable model.
  model.cdf = codec_kernels::cdf_from_weights(probabilities);
  if (model.cdf.empty()) fail(invalid);
  return model;
}

namespace {

// Where each group of a BF16 grouped residual starts, from the exponent codebook (checked already):
// none when its counts do not add up to `symbols`, so that no decoded stream can match them.
std::optional<std::array<std::size_t, 257>> codebook_starts(const Codebook& codebook,
                                                            std::uint64_t symbols) {
  // There is one slot more than there are byte values, so that group s spans starts[s] to starts[s
  // + 1] even for s = 255, and the last slot holds the total.
  std::array<std::size_t, 257> starts{};
  for (const auto& [symbol, count] : codebook) {
    // prepare_lane calls this before the codebook's own checks have run, so the symbol test is
    // what keeps the index symbol + 1 inside the array. The count test keeps both addends of the
    // sums below no larger than symbols.
    if (symbol > 255 || count > symbols) return std::nullopt;
    // Storing the count one slot late lets the running sum turn counts into starts. For the pairs
    // (2,3), (5,1) and 4 symbols, slots 3 and 6 get 3 and 1; after the sum, slots 0 to 2 hold 0,
    // slots 3 to 5 hold 3 and the rest hold 4, so group 2 starts at 0 and group 5 at 3.
    starts[symbol + 1] = static_cast<std::size_t>(count);
  }
  for (std::size_t s = 0; s < 256; ++s) {
    starts[s + 1] += starts[s];
    if (starts[s + 1] > symbols) return std::nullopt;
  }
  // A total below symbols is refused as well, since the groups would then leave part of the
  // residual unassigned.
  if (starts[256] != symbols) return std::nullopt;
  return starts;
}

// A BF16 grouped residual joined with the exponents as they are decoded, when the exponents are
// an ANS stream: `joined` gets the words, or stays empty when the codebook does not count the
// groups exactly (the caller then joins from the exponents).
struct GroupedJoin {
  // Borrowed from the caller, whose buffer must stay in place until decoding is over.
  View grouped;
  Bytes joined;
};

// Decodes one stream of exactly `symbols` symbols, one per byte, and fails if the payload is not
// used up cleanly. A null join asks for the symbols alone. With a join, the symbols are still
// returned, and join->joined is filled in as well when the shortcut works out.
Bytes decode_entropy(std::string_view codec, View payload, const Codebook& codebook,
                     std::string_view codebook_name, std::uint64_t alphabet, std::uint64_t symbols,
                     GroupedJoin* join) {
  bool ans = false;
  // The coder is found from the part of the codec name between dashes, so "float-field-ans-v1" and
  // "nibble-ans-v1" both select ANS. A name with neither part is refused.
  if (codec.find("-ans-") != std::string_view::npos)
    ans = true;
  else if (codec.find("-range-") == std::string_view::npos)
    fail("unsupported entropy codec " + std::string(codec));
  // Both coders read whole 32-bit words. Later code leans on this too: a payload that is not empty
  // has at least four bytes.
  if (payload.size() % 4 != 0)
    fail(ans ? "ANS payload is not aligned to 32-bit words"
             : "range payload is not aligned to 32-bit words");
  // No valid stream is longer than the nibbles of one largest record; a product of bounded members
  // can still ask for far more, which must not size a buffer.
  if (symbols > 2 * RECORD_LIMIT) fail("entropy symbol count exceeds the safety limit");
  const CategoricalModel model =
      categorical_model_from_codebook(codebook, codebook_name, alphabet, ans);
  const codec_kernels::SymbolLookup lookup(model.cdf);
  // The alphabet is at most 256, so every symbol fits its byte.
  Bytes out(symbols);
  if (ans) {
    // The last word of an ANS payload must not be zero. An empty payload skips the test, because
    // end() - 4 would point before its start.
    const bool zero_top = !payload.empty() && std::all_of(payload.end() - 4, payload.end(),
                                                          [](std::uint8_t b) { return b == 0; });
    if (zero_top) fail("ANS compressed state is invalid");
    // The codebook passed its checks when the model was built, and its counts now serve a second
    // purpose: they say where each exponent's group begins in the residual, before any exponent is
    // decoded.
    const auto starts = join != nullptr ? codebook_starts(codebook, symbols) : std::nullopt;
    // The kernel reads the residual through a bare pointer, so it must have one byte for each
    // symbol.
    if (starts && join->grouped.size() == symbols) {
      Bytes joined(2 * symbols);
      bool consistent = false;
      // A state other than zero after the last symbol means that the payload held more than, or
      // something other than, the symbols asked for.
      if (codec_kernels::ans_decode_bf16_grouped(payload, lookup, out, join->grouped.data(),
                                                 *starts, joined.data(), consistent)
              .state != 0)
        fail("ANS payload has trailing or inconsistent state");
      // When the decoded exponents do not match the codebook's counts, the words were built from
      // wrong positions. They are dropped, and the empty field tells the caller to join from the
      // returned exponents.
      if (consistent) join->joined = std::move(joined);
      return out;
    }
    if (codec_kernels::ans_decode(payload, lookup, out).state != 0)
      fail("ANS payload has trailing or inconsistent state");
    return out;
  }
  // The range decoder reports how it ended instead of failing, and the tests below judge that end.
  const codec_kernels::RangeEnd end = codec_kernels::range_decode(payload, lookup, out);
  if (!end.quantile_in_range) fail("range decode failed: Frontend(InvalidData)");
  // Every word must have been read: a 12-byte payload has to end with next_word at 3. Beyond that,
  // the point may lie at most 2^33 - 2 above lower, unless the range is still U64_MAX, when the
  // distance is not tested.
  if (end.next_word != payload.size() / 4 ||
      (end.range != U64_MAX && end.point - end.lower >= (std::uint64_t{1} << 33) - 1))
    fail("range payload has trailing or inconsistent state");
  return out;
}

}  // namespace

// The plain form, for streams that have no grouped residual to join on the way.
Bytes decode_entropy_stream(std::string_view codec, View payload, const Codebook& codebook,
                            std::string_view codebook_name, std::uint64_t alphabet,
                            std::uint64_t symbols) {
  return decode_entropy(codec, payload, codebook, codebook_name, alphabet, symbols, nullptr);
}

namespace {

// One entropy stream of a record whose streams are independent of each other.
struct EntropyRequest {
  View payload;
  // Points into the record's details and is dereferenced without a test, so it must be set.
  const Codebook* codebook;
  std::string_view codebook_name;
  std::uint64_t alphabet;
  std::uint64_t symbols;
};

// The streams exactly as decode_entropy_stream decodes each, in their order. Sound ANS streams
// decode side by side in one loop; should any of them not be one, each is decoded in turn, so that
// the first failure is the one the record always reported.
std::vector<Bytes> decode_entropy_streams(std::string_view codec,
                                          std::span<const EntropyRequest> requests) {
  std::vector<Bytes> out(requests.size());
  if (codec.find("-ans-") != std::string_view::npos) {
    std::vector<CategoricalModel> models;
    // The lookups are built over the cdf of models in this vector, so it must not reallocate as
    // models are added.
    models.reserve(requests.size());
    // Sized once for the same reason: the lanes keep pointers to these elements.
    std::vector<std::optional<codec_kernels::SymbolLookup>> lookups(requests.size());
    std::vector<codec_kernels::AnsLaneStream> lanes;
    bool ready = true;
    try {
      for (std::size_t i = 0; i < requests.size() && ready; ++i) {
        const EntropyRequest& r = requests[i];
        // These are the checks of decode_entropy, but here they only clear a flag. The error
        // itself comes from the loop at the end, which meets the requests in order.
        ready = r.payload.size() % 4 == 0 && r.symbols <= 2 * RECORD_LIMIT &&
                (r.payload.empty() || !std::all_of(r.payload.end() - 4, r.payload.end(),
                                                   [](std::uint8_t b) { return b == 0; }));
        if (!ready) break;
        models.push_back(
            categorical_model_from_codebook(*r.codebook, r.codebook_name, r.alphabet, true));
        lookups[i].emplace(models.back().cdf);
        // Sized before its address goes into the lane. If the lanes are given up, the last loop
        // replaces the whole buffer.
        out[i].resize(r.symbols);
        lanes.push_back({.words = r.payload,
                         .lookup = &*lookups[i],
                         .count = out[i].size(),
                         .out = out[i].data()});
      }
    } catch (const ToolError&) {
      // The error is swallowed on purpose: an earlier stream may be faulty in a way that shows
      // only on decoding, and that one has to be reported first.
      ready = false;
    }
    if (ready) {
      codec_kernels::ans_decode_lanes(lanes);
      // One lane with state left over is enough to distrust the batch; nothing is returned from it
      // and the streams are decoded again one at a time.
      if (std::all_of(lanes.begin(), lanes.end(),
                      [](const codec_kernels::AnsLaneStream& lane) { return lane.end.state == 0; }))
        return out;
    }
  }
  // Range codecs come straight here, and so do ANS requests whose lanes were not ready or did not
  // end cleanly.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const EntropyRequest& r = requests[i];
    out[i] = decode_entropy_stream(codec, r.payload, *r.codebook, r.codebook_name, r.alphabet,
                                   r.symbols);
  }
  return out;
}

}  // namespace

// ---- float fields ----------------------------------------------------------------------------

Bytes regroup_conditional_bytes(View grouped, View exponents, std::uint64_t alphabet) {
  // The exponents say which group each element's byte is taken from, so the two streams must have
  // one byte per element. The kernel gets grouped as a bare pointer and could not notice a shorter
  // one.
  if (grouped.size() != exponents.size()) fail("conditional byte stream has malformed dimensions");
  Bytes out(exponents.size());
  if (!codec_kernels::ungroup_bytes(grouped.data(), exponents, static_cast<std::int64_t>(alphabet),
                                    out.data()))
    fail("conditional byte stream contains an invalid symbol");
  return out;
}

Bytes join_float_fields(View exponents, View residual, std::string_view dtype) {
  // There is one exponent byte per element, so the length of this stream sets the element count
  // for the size checks below.
  const std::uint64_t n = exponents.size();
  Bytes out;
  if (dtype == "F32") {
    // An F32 value is one exponent byte and three residual bytes, so 10 elements need 30 residual
    // bytes and give 40.
    if (residual.size() != mul_extent(3, n, "F32 residual"))
      fail("F32 residual has the wrong byte count");
    out.resize(4 * n);
    codec_kernels::join_f32(exponents, residual.data(), out.data());
    return out;
  }
  if (dtype == "F16") {
    // The residual packs 11 bits per element without gaps, rounded up to whole bytes: 3 elements
    // take 33 bits, and (33 + 7) / 8 gives 5 bytes.
    const std::uint64_t bits = mul_extent(11, n, "packed-code bits");
    if (residual.size() != add_extent(bits, 7, "packed-code extent") / 8)
      fail("packed-code stream has the wrong size");
    out.resize(2 * n);
    // F16 has room for only 32 exponent symbols although each is stored in a full byte, so this
    // join can fail where the other two cannot.
    if (!codec_kernels::join_f16(exponents, residual.data(), out.data()))
      fail("F16 field stream exceeds its alphabet");
    return out;
  }
  if (dtype == "BF16") {
    if (residual.size() != n) fail("BF16 residual has the wrong symbol count");
    out.resize(2 * n);
    codec_kernels::join_bf16(exponents, residual.data(), out.data());
    return out;
  }
  fail("unsupported float-field dtype " + std::string(dtype));
}

namespace {

// A float-field record's checked dimensions and, when its residual is a grouped BF16 one that
// decompresses, that residual.
struct FloatFieldStart {
  std::uint64_t elements = 0, exponent_bytes = 0, alphabet = 0, residual_raw = 0;
  // Views the payload after the exponent bytes, so the payload must outlive this struct.
  View rest;
  Bytes grouped;
  // False both when the residual is of another kind and when its decompression failed.
  bool have_grouped = false;
};

// Checks a float-field record's numbers against one another before anything is decoded. Both the
// one-record path and the lanes start here, so the two accept the same dimensions.
FloatFieldStart begin_float_field(const Record& record, View payload) {
  const Details& d = record.details;
  const std::uint64_t elements = detail_int(d, ELEMENTS, RECORD_LIMIT);
  if (elements == 0) fail("float-field record has no elements");
  // Bounding this by the payload size is what makes the subspan further down valid.
  const std::uint64_t exponent_bytes = detail_int(d, EXPONENT_BYTES, payload.size());
  if (exponent_bytes == 0) fail("float-field exponent extent is invalid");
  const std::uint64_t alphabet = detail_int(d, ALPHABET, 256);
  const std::uint64_t residual_bits = detail_int(d, RESIDUAL_BITS, 24);
  const std::uint64_t residual_raw = detail_int(d, RESIDUAL_RAW_BYTES, RECORD_LIMIT);
  const std::string& dtype = record.dtype;
  if (dtype != "F16" && dtype != "F32" && dtype != "BF16")
    fail("float-field record uses an unsupported dtype");
  // The starting values suit more than one dtype: alphabet 256 serves F32 and BF16, and two-byte
  // elements serve F16 and BF16. The branches set only what differs.
  std::uint64_t expected = 0, want_alphabet = 256, want_bits = 0, element_bytes = 2;
  if (dtype == "F16") {
    expected =
        add_extent(mul_extent(11, elements, "F16 residual bits"), 7, "F16 residual extent") / 8;
    want_alphabet = 32;
    want_bits = 11;
  } else if (dtype == "F32") {
    expected = mul_extent(3, elements, "F32 residual");
    want_bits = 24;
    element_bytes = 4;
  } else {
    expected = elements;
    want_bits = 8;
  }
  // These stored numbers follow from the dtype and the element count, so any deviation is refused.
  // A BF16 record of 1000 elements must state 1000 residual bytes, alphabet 256 and 8 residual
  // bits, and its size must be 2000.
  if (residual_raw != expected || alphabet != want_alphabet || residual_bits != want_bits)
    fail("float-field record dimensions are inconsistent");
  if (mul_extent(elements, element_bytes, "float-field output") != record.size)
    fail("float-field record dimensions are inconsistent");
  const View rest = payload.subspan(exponent_bytes);
  // A grouped BF16 residual is decompressed first, so that the exponents can be joined with it as
  // they are decoded. Should that fail, the steps below run in their own order and fail as always.
  Bytes grouped;
  bool have_grouped = false;
  if (d.residual_codec == "grouped-zstd" && dtype == "BF16" && residual_raw == elements) {
    try {
      grouped = decode_zstd_frame(rest, elements);
      have_grouped = true;
    } catch (const ToolError&) {
    }
  }
  return {elements, exponent_bytes, alphabet, residual_raw, rest, std::move(grouped), have_grouped};
}

// Decodes the exponents first and then the residual, unless the grouped BF16 shortcut has already
// joined both during the exponent decode.
Bytes decode_float_field(const Record& record, View payload) {
  const Details& d = record.details;
  const std::string& dtype = record.dtype;
  FloatFieldStart start = begin_float_field(record, payload);
  const std::uint64_t elements = start.elements, exponent_bytes = start.exponent_bytes;
  const std::uint64_t alphabet = start.alphabet, residual_raw = start.residual_raw;
  const View rest = start.rest;
  // A reference, because the buffer is filled in later on when the early decompression failed.
  // `join` views the same buffer, so it must not change until the exponents are decoded.
  Bytes& grouped = start.grouped;
  const bool have_grouped = start.have_grouped;
  GroupedJoin join{grouped, {}};
  const Bytes exponents =
      decode_entropy(record.codec, sub(payload, 0, exponent_bytes), d.codebook, "codebook",
                     alphabet, elements, have_grouped ? &join : nullptr);
  // The element count is never zero here, so a buffer that is not empty can only mean that the
  // join succeeded.
  if (!join.joined.empty()) return std::move(join.joined);
  // A missing residual codec is reported only after the exponents have decoded, so a fault in the
  // exponents is the one that shows.
  const std::string& residual_codec = required_string(d.residual_codec, "residual_codec");
  Bytes residual;
  if (residual_codec == "raw") {
    if (rest.size() != residual_raw) fail("raw float-field residual has the wrong size");
    residual.assign(rest.begin(), rest.end());
  } else if (residual_codec == "zstd") {
    residual = decode_zstd_frame(rest, residual_raw);
  } else if (residual_codec == "grouped-zstd") {
    if (dtype != "BF16" || residual_raw != elements)
      fail("grouped float-field residual is only valid for BF16");
    // Ungrouped and joined in one pass.
    if (!have_grouped) grouped = decode_zstd_frame(rest, elements);
    if (grouped.size() != exponents.size())
      fail("conditional byte stream has malformed dimensions");
    Bytes out(2 * elements);
    if (!codec_kernels::join_bf16_grouped(grouped.data(), exponents,
                                          static_cast<std::int64_t>(alphabet), out.data()))
      fail("conditional byte stream contains an invalid symbol");
    return out;
  } else {
    fail("float-field record uses an unknown residual codec");
  }
  return join_float_fields(exponents, residual, dtype);
}

}  // namespace

// ---- byte-level ------------------------------------------------------------------------------

Bytes join_nibbles(View nibbles, std::uint64_t size) {
  // Every output byte is built from two symbols, so a size of 3 needs exactly 6. Symbols that do
  // not fit four bits are caught by the kernel.
  if (nibbles.size() != mul_extent(2, size, "nibble symbols"))
    fail("nibble stream has an invalid size");
  Bytes out(size);
  if (!codec_kernels::join_nibbles(nibbles.data(), size, out.data()))
    fail("nibble stream contains a symbol outside its alphabet");
  return out;
}

// The planes must hold as many bytes as the output. decode_by_codec sees to that by decompressing
// to exactly `size` bytes.
Bytes join_bit_planes(View planes, std::uint64_t size) {
  Bytes out(size);
  codec_kernels::join_bitplanes(planes.data(), size, out.data());
  return out;
}

// ---- quantized blocks ------------------------------------------------------------------------

namespace {

// Gives the sizes of one block of a quantized dtype, or nothing when the name is not a quantized
// dtype.
std::optional<codec_kernels::QuantBlockShape> ggml_layout(std::string_view dtype) {
  const auto kind = codec_kernels::quant_block(dtype);
  if (!kind) return std::nullopt;
  return codec_kernels::quant_block_shape(*kind);
}

}  // namespace

// Rebuilds whole blocks from one stream of codes and one of per-block auxiliary bytes. The block
// shape of the dtype gives the length each stream must have, and both must match exactly, since
// the kernel only sees pointers and a block count.
Bytes join_ggml_quant_blocks(View symbols, View auxiliary, std::uint64_t blocks,
                             std::string_view dtype) {
  const auto layout = ggml_layout(dtype);
  if (!layout) fail("unsupported native GGML dtype " + std::string(dtype));
  if (auxiliary.size() != mul_extent(blocks, layout->auxiliary_width, "GGML auxiliary"))
    fail("GGML auxiliary stream has the wrong size");
  if (symbols.size() != mul_extent(blocks, layout->symbols, "GGML symbols"))
    fail("GGML symbol stream has the wrong size");
  Bytes out(mul_extent(blocks, layout->block_bytes, "GGML output"));
  // Bits above a code's width are dropped, never tested.
  codec_kernels::join_quant_blocks(*codec_kernels::quant_block(dtype),
                                   codec_kernels::QuantSymbolBits::dropped, symbols.data(),
                                   auxiliary.data(), blocks, out.data());
  return out;
}

Bytes join_k_scale_anchors(View base, View positions, View residuals, std::uint64_t blocks,
                           std::string_view dtype, std::uint64_t raw_length) {
  // Each block takes a fixed number of positions and residuals, so with the dimensions checked no
  // block runs out of residuals and none are left over.
  if (dtype == "Q4_K" || dtype == "Q5_K") {
    // Per block, 4 base bytes, 2 anchor positions and 14 residuals become 16 bytes. Two blocks
    // thus need 8, 4 and 28 bytes and give 32.
    if (base.size() != mul_extent(blocks, 4, "K-scale base") ||
        positions.size() != mul_extent(blocks, 2, "K-scale positions") ||
        residuals.size() != mul_extent(blocks, 14, "K-scale residual"))
      fail("Q4/Q5_K scale streams have inconsistent dimensions");
    // The join below has no way to report a fault, so positions and residuals are scanned
    // beforehand.
    switch (codec_kernels::scan_k_scale_anchors(codec_kernels::KScaleLayout::packed,
                                                positions.data(), residuals.data(), blocks)) {
      case codec_kernels::KScaleFault::position:
        fail("Q4/Q5_K scale anchor exceeds its stream");
      case codec_kernels::KScaleFault::residual:
        fail("Q4/Q5_K scale residual exceeds six bits");
      case codec_kernels::KScaleFault::none:
        break;
    }
    // The product cannot wrap, because the residual stream checked above already holds 14 bytes
    // for each block in memory.
    if (16 * blocks != raw_length) fail("Q4/Q5_K scale streams were not consumed exactly");
    Bytes out(16 * blocks);
    codec_kernels::join_k_scale_anchors(codec_kernels::KScaleLayout::packed, base.data(),
                                        positions.data(), residuals.data(), blocks, out.data());
    return out;
  }
  if (dtype == "Q6_K") {
    // Here a block has 2 base bytes, 1 position and 15 residuals and gives 18 bytes, so two blocks
    // need 4, 2 and 30 and give 36.
    if (positions.size() != blocks || base.size() != mul_extent(blocks, 2, "Q6_K scale base") ||
        residuals.size() != mul_extent(blocks, 15, "Q6_K scale residual"))
      fail("Q6_K scale streams have inconsistent dimensions");
    if (codec_kernels::scan_k_scale_anchors(codec_kernels::KScaleLayout::q6_k, positions.data(),
                                            residuals.data(),
                                            blocks) != codec_kernels::KScaleFault::none)
      fail("Q6_K scale anchor exceeds its stream");
    if (18 * blocks != raw_length) fail("Q6_K scale streams were not consumed exactly");
    Bytes out(18 * blocks);
    codec_kernels::join_k_scale_anchors(codec_kernels::KScaleLayout::q6_k, base.data(),
                                        positions.data(), residuals.data(), blocks, out.data());
    return out;
  }
  fail("unsupported K-scale anchor dtype");
}

// Restores the per-block side data of a quantized record. The first three codecs are plain byte
// transforms. The K-scale ones split the segment into base, positions and residuals, decode the
// three and join them, and for these `details` must be present.
Bytes decode_auxiliary_stream(View segment, std::string_view codec, std::uint64_t raw_length,
                              std::uint64_t width, const std::optional<AuxiliaryDetails>& details,
                              std::string_view dtype, std::uint64_t blocks) {
  if (codec == "raw") {
    if (segment.size() != raw_length) fail("raw auxiliary stream has the wrong size");
    return Bytes(segment.begin(), segment.end());
  }
  if (codec == "zstd") return decode_zstd_frame(segment, raw_length);
  // The width is the shuffle stride, so the data must be a whole number of entries of that width.
  if (codec == "byte-shuffle-zstd")
    return unshuffle_bytes(decode_zstd_frame(segment, raw_length), width);
  if (codec != "k-scale-anchor-ans-v1" && codec != "k-scale-anchor-range-v1")
    fail("unsupported auxiliary codec " + std::string(codec));
  if (!details) fail("missing K-scale details");
  const AuxiliaryDetails& a = *details;
  const std::string& aux_dtype = required_string(a.dtype, "dtype");
  const std::uint64_t aux_blocks = aux_int(a, AUX_BLOCKS, RECORD_LIMIT);
  // The details repeat the record's dtype and block count; a mismatch means they describe some
  // other stream.
  if (aux_dtype != dtype || aux_blocks != blocks)
    fail("K-scale auxiliary identity is inconsistent");
  const std::uint64_t base_bytes = aux_int(a, BASE_BYTES, segment.size());
  const std::uint64_t position_bytes = aux_int(a, POSITION_BYTES, segment.size());
  // The segment is laid out as base, positions, residuals, and head is where the residuals begin.
  // With 40 base bytes and 10 position bytes in a segment of 100, head is 50 and the residuals
  // take the last 50.
  std::uint64_t head = 0;
  if (__builtin_add_overflow(base_bytes, position_bytes, &head) || head > segment.size())
    fail("K-scale payload extents are invalid");
  const std::uint64_t base_raw = aux_int(a, BASE_RAW_BYTES, raw_length);
  const std::uint64_t base_width = aux_int(a, BASE_WIDTH, 16);
  const std::string& base_codec = required_string(a.base_codec, "base_codec");
  // The base is itself an auxiliary stream with its own codec. Passing no details stops a K-scale
  // codec from being nested inside another, so the recursion goes one level deep at most.
  const Bytes base = decode_auxiliary_stream(sub(segment, 0, base_bytes), base_codec, base_raw,
                                             base_width, std::nullopt, dtype, blocks);
  const std::uint64_t position_alphabet = aux_int(a, POSITION_ALPHABET, 256);
  const std::uint64_t position_count = aux_int(a, POSITIONS, RECORD_LIMIT);
  const Bytes positions =
      decode_entropy_stream(codec, sub(segment, base_bytes, position_bytes), a.position_codebook,
                            "position_codebook", position_alphabet, position_count);
  const std::uint64_t residual_alphabet = aux_int(a, RESIDUAL_ALPHABET, 256);
  const std::uint64_t residual_symbols = aux_int(a, RESIDUAL_SYMBOLS, RECORD_LIMIT);
  const Bytes residuals =
      decode_entropy_stream(codec, segment.subspan(head), a.residual_codebook, "residual_codebook",
                            residual_alphabet, residual_symbols);
  // The stream lengths taken from the details have only been held to limits so far; here they are
  // matched against the block count and raw_length.
  return join_k_scale_anchors(base, positions, residuals, blocks, dtype, raw_length);
}

namespace {

Bytes record_auxiliary(const Record& record, View segment, std::uint64_t blocks) {
  const Details& d = record.details;
  const std::string& codec = required_string(d.auxiliary_codec, "auxiliary_codec");
  // Both integers are read without a test, so a caller must first have passed AUXILIARY_RAW_BYTES
  // and AUXILIARY_WIDTH through detail_int.
  return decode_auxiliary_stream(segment, codec, *d.ints[AUXILIARY_RAW_BYTES],
                                 *d.ints[AUXILIARY_WIDTH], d.auxiliary_details, record.dtype,
                                 blocks);
}

// The payload is the auxiliary segment followed by a single entropy stream of codes. The stored
// symbol count is only bounded here; join_ggml_quant_blocks later compares it with the count that
// the blocks require.
Bytes decode_ggml_quant(const Record& record, View payload) {
  const Details& d = record.details;
  const std::uint64_t alphabet = detail_int(d, ALPHABET, 256);
  const std::uint64_t aux_bytes = detail_int(d, AUXILIARY_BYTES, payload.size());
  const std::uint64_t aux_raw = detail_int(d, AUXILIARY_RAW_BYTES, RECORD_LIMIT);
  const std::uint64_t aux_width = detail_int(d, AUXILIARY_WIDTH, 256);
  const std::uint64_t blocks = detail_int(d, BLOCKS, RECORD_LIMIT);
  const std::uint64_t symbols = detail_int(d, SYMBOLS, RECORD_LIMIT);
  // With 100 blocks of width 16 the auxiliary data must be stated as 1600 bytes.
  if (mul_extent(blocks, aux_width, "auxiliary size") != aux_raw)
    fail("quant auxiliary dimensions are inconsistent");
  if (payload.size() < aux_bytes) fail("quant auxiliary extent exceeds its payload");
  const Bytes aux = record_auxiliary(record, sub(payload, 0, aux_bytes), blocks);
  const Bytes quants = decode_entropy_stream(record.codec, payload.subspan(aux_bytes), d.codebook,
                                             "codebook", alphabet, symbols);
  return join_ggml_quant_blocks(quants, aux, blocks, record.dtype);
}

// The payload holds four segments in a row: auxiliary data, anchor positions, anchor signs and
// residuals. The first three have stored lengths and the residuals take what is left.
Bytes decode_q8_anchor(const Record& record, View payload) {
  const Details& d = record.details;
  if (record.dtype != "Q8_0" || detail_int(d, ALPHABET, 256) != 256)
    fail("Q8 anchor identity is malformed");
  const std::uint64_t blocks = detail_int(d, BLOCKS, RECORD_LIMIT);
  const std::uint64_t aux_bytes = detail_int(d, AUXILIARY_BYTES, payload.size());
  const std::uint64_t anchor_bytes = detail_int(d, ANCHOR_BYTES, payload.size());
  const std::uint64_t sign_bytes = detail_int(d, ANCHOR_SIGN_BYTES, payload.size());
  std::uint64_t head = 0, all = 0;
  // The sums are tested for wrapping, since a wrapped one could look small enough to fit the
  // payload.
  if (__builtin_add_overflow(aux_bytes, anchor_bytes, &head)) fail("Q8 anchor extent overflows");
  if (__builtin_add_overflow(head, sign_bytes, &all) || all > payload.size())
    fail("Q8 anchor extent exceeds payload");
  // Called for the checks alone: record_auxiliary reads these two integers directly.
  detail_int(d, AUXILIARY_WIDTH, 256);
  detail_int(d, AUXILIARY_RAW_BYTES, RECORD_LIMIT);
  const Bytes aux = record_auxiliary(record, sub(payload, 0, aux_bytes), blocks);
  const std::uint64_t anchor_alphabet = detail_int(d, ANCHOR_ALPHABET, 256);
  // Each block of 32 values has one anchor, given by a position and a sign, and 31 residuals. Ten
  // blocks ask for 10, 10 and 310 symbols, and with 20 auxiliary bytes they become 340 bytes of
  // output.
  const EntropyRequest requests[] = {
      {sub(payload, aux_bytes, anchor_bytes), &d.anchor_codebook, "anchor_codebook",
       anchor_alphabet, blocks},
      {sub(payload, head, sign_bytes), &d.anchor_sign_codebook, "anchor_sign_codebook", 2, blocks},
      {payload.subspan(all), &d.codebook, "codebook", 256,
       mul_extent(blocks, 31, "Q8 residual symbols")}};
  const std::vector<Bytes> streams = decode_entropy_streams(record.codec, requests);
  const Bytes &anchors = streams[0], &signs = streams[1], &residuals = streams[2];
  // The anchors are judged before the auxiliary stream's length.
  if (!codec_kernels::q8_anchors_valid(anchors.data(), signs.data(), blocks))
    fail("Q8 anchor position or sign is invalid");
  if (aux.size() != mul_extent(blocks, 2, "GGML auxiliary"))
    fail("GGML auxiliary stream has the wrong size");
  Bytes out(mul_extent(blocks, 34, "GGML output"));
  codec_kernels::join_q8_anchor_blocks(anchors.data(), signs.data(), residuals.data(), aux.data(),
                                       blocks, out.data());
  return out;
}

// Works like the Q8 form without a sign stream: auxiliary data, anchor positions, then residuals.
// The dtype fixes c, the number of anchors in a block of 32 values.
Bytes decode_q5_anchor_record(const Record& record, View payload) {
  const Details& d = record.details;
  std::uint64_t c = 0;
  if (record.dtype == "Q5_0")
    c = 1;
  else if (record.dtype == "Q5_1")
    c = 2;
  else
    fail("Q5 anchor uses an unsupported dtype");
  // The stored count adds no information and is only compared with the one the dtype implies.
  if (detail_int(d, ANCHORS_PER_BLOCK, 2) != c) fail("Q5 anchor count is inconsistent");
  const std::uint64_t blocks = detail_int(d, BLOCKS, RECORD_LIMIT);
  const std::uint64_t aux_bytes = detail_int(d, AUXILIARY_BYTES, payload.size());
  const std::uint64_t anchor_bytes = detail_int(d, ANCHOR_BYTES, payload.size());
  std::uint64_t head = 0;
  if (__builtin_add_overflow(aux_bytes, anchor_bytes, &head) || head > payload.size())
    fail("Q5 anchor extent exceeds payload");
  detail_int(d, AUXILIARY_WIDTH, 256);
  detail_int(d, AUXILIARY_RAW_BYTES, RECORD_LIMIT);
  const Bytes aux = record_auxiliary(record, sub(payload, 0, aux_bytes), blocks);
  const std::uint64_t anchor_alphabet = detail_int(d, ANCHOR_ALPHABET, 256);
  // Anchored values are left out of the residual stream. With c = 2, 100 blocks have 200 positions
  // and 3000 residuals.
  const EntropyRequest requests[] = {
      {sub(payload, aux_bytes, anchor_bytes), &d.anchor_codebook, "anchor_codebook",
       anchor_alphabet, mul_extent(blocks, c, "Q5 anchor positions")},
      {payload.subspan(head), &d.codebook, "codebook", 32,
       mul_extent(blocks, 32 - c, "Q5 residual symbols")}};
  const std::vector<Bytes> streams = decode_entropy_streams(record.codec, requests);
  const Bytes &anchors = streams[0], &residuals = streams[1];
  if (!codec_kernels::q5_anchor_positions_valid(anchors.data(), blocks, static_cast<unsigned>(c)))
    fail("Q5 anchor positions are invalid");
  // The dtype was narrowed to two quantized types at the top, so the layout is used without a
  // test.
  const auto layout = ggml_layout(record.dtype);
  if (aux.size() != mul_extent(blocks, layout->auxiliary_width, "GGML auxiliary"))
    fail("GGML auxiliary stream has the wrong size");
  Bytes out(mul_extent(blocks, layout->block_bytes, "GGML output"));
  codec_kernels::join_q5_anchor_blocks(static_cast<unsigned>(c), anchors.data(), residuals.data(),
                                       aux.data(), blocks, out.data());
  return out;
}

// Anchors are placed per group of 32 values, with 8 groups to a block. Unlike in the Q5 form, the
// number of residuals is not fixed by the block count: it depends on how many values the scan
// finds anchored, so it is checked after decoding.
Bytes decode_k_group_anchor(const Record& record, View payload) {
  const Details& d = record.details;
  std::uint64_t a = 0, alphabet = 0;
  if (record.dtype == "Q4_K")
    a = 1, alphabet = 16;
  else if (record.dtype == "Q5_K")
    a = 2, alphabet = 32;
  else
    fail("K-group anchor uses an unsupported dtype");
  if (detail_int(d, ALPHABET, 256) != alphabet || detail_int(d, ANCHORS_PER_GROUP, 2) != a)
    fail("K-group anchor identity is inconsistent");
  const std::uint64_t blocks = detail_int(d, BLOCKS, RECORD_LIMIT);
  const std::uint64_t aux_bytes = detail_int(d, AUXILIARY_BYTES, payload.size());
  const std::uint64_t anchor_bytes = detail_int(d, ANCHOR_BYTES, payload.size());
  std::uint64_t head = 0;
  if (__builtin_add_overflow(aux_bytes, anchor_bytes, &head) || head > payload.size())
    fail("K-group anchor extent exceeds payload");
  detail_int(d, AUXILIARY_WIDTH, 256);
  detail_int(d, AUXILIARY_RAW_BYTES, RECORD_LIMIT);
  const Bytes aux = record_auxiliary(record, sub(payload, 0, aux_bytes), blocks);
  // Multiplied in checked steps, so that a large block count fails instead of wrapping.
  const std::uint64_t groups = mul_extent(blocks, 8, "K-group count");
  const std::uint64_t anchor_count = mul_extent(groups, a, "K-group anchors");
  const std::uint64_t anchor_alphabet = detail_int(d, ANCHOR_ALPHABET, 256);
  const View anchor_payload = sub(payload, aux_bytes, anchor_bytes);
  std::vector<Bytes> streams;
  // The residual's count is judged after the anchors decode; a count that could fail goes that way.
  if (const auto& symbols = d.ints[SYMBOLS]; symbols && *symbols <= RECORD_LIMIT) {
    // The symbol count is known to be present and within its limit here, so decoding the two
    // streams together cannot hide an error that belongs between them.
    const EntropyRequest requests[] = {
        {anchor_payload, &d.anchor_codebook, "anchor_codebook", anchor_alphabet, anchor_count},
        {payload.subspan(head), &d.codebook, "codebook", alphabet, *symbols}};
    streams = decode_entropy_streams(record.codec, requests);
  } else {
    // The count is missing or too large, and detail_int below will fail. The anchors are decoded
    // first so that any fault of theirs is reported instead.
    streams.push_back(decode_entropy_stream(record.codec, anchor_payload, d.anchor_codebook,
                                            "anchor_codebook", anchor_alphabet, anchor_count));
    const std::uint64_t symbol_count = detail_int(d, SYMBOLS, RECORD_LIMIT);
    streams.push_back(decode_entropy_stream(record.codec, payload.subspan(head), d.codebook,
                                            "codebook", alphabet, symbol_count));
  }
  const Bytes &anchors = streams[0], &residuals = streams[1];
  // The groups are rebuilt in order: a group with bad positions fails unless the residual ran out
  // in a group before it.
  const codec_kernels::KGroupScan scan =
      codec_kernels::scan_k_group_anchors(anchors.data(), groups, static_cast<unsigned>(a));
  // A bad_group below groups marks the first bad group, and the left side is the number of
  // residuals that the groups before it use. With bad_group 3 and 3 values anchored, that is 96 -
  // 3 = 93, so a stream of 92 counts as truncated, not as having bad positions.
  if (32 * scan.bad_group - scan.anchored > residuals.size()) fail("truncated K-group residual");
  if (scan.bad_group < groups) fail("K-group anchor positions are invalid");
  // Values that are not anchored come from the residual stream. For 8 groups with 5 anchored
  // values, 256 - 5 = 251 symbols are needed: 250 are too few and 252 too many.
  const std::uint64_t needed = 32 * groups - scan.anchored;
  if (needed > residuals.size()) fail("truncated K-group residual");
  if (needed < residuals.size()) fail("K-group residual has trailing symbols");
  const auto layout = ggml_layout(record.dtype);
  if (aux.size() != mul_extent(blocks, layout->auxiliary_width, "GGML auxiliary"))
    fail("GGML auxiliary stream has the wrong size");
  Bytes out(mul_extent(blocks, layout->block_bytes, "GGML output"));
  codec_kernels::join_k_group_anchor_blocks(static_cast<unsigned>(a), anchors.data(),
                                            residuals.data(), aux.data(), blocks, out.data());
  return out;
}

// Codec names are compared in full, version suffix included, so an unknown version ends at the
// failure below. The raw branch copies whatever length it is given and leaves the size check to
// decode_zediduradi_record.
Bytes decode_by_codec(const Record& record, View payload) {
  const std::string& codec = record.codec;
  const std::uint64_t size = record.size;
  const Details& d = record.details;
  if (codec == "raw") return Bytes(payload.begin(), payload.end());
  if (codec == "zstd") return decode_zstd_frame(payload, size);
  if (codec == "nibble-zstd")
    return join_nibbles(decode_zstd_frame(payload, mul_extent(2, size, "nibble transformed bytes")),
                        size);
  if (codec == "nibble-ans-v1" || codec == "nibble-range-v1") {
    // The alphabet is always 16 for this codec, and the stored value is only confirmed.
    if (detail_int(d, ALPHABET, 256) != 16) fail("nibble record dimensions are inconsistent");
    // The limit is doubled because each byte of the record takes two symbols.
    const std::uint64_t symbols = detail_int(d, SYMBOLS, 2 * RECORD_LIMIT);
    if (symbols != mul_extent(2, size, "nibble symbols"))
      fail("nibble record dimensions are inconsistent");
    return join_nibbles(decode_entropy_stream(codec, payload, d.codebook, "codebook", 16, symbols),
                        size);
  }
  if (codec == "bitplane-zstd") return join_bit_planes(decode_zstd_frame(payload, size), size);
  if (codec == "byte-shuffle-zstd") {
    // Decompressed before the element size is read, so a broken frame is reported ahead of a
    // missing or oversized element size.
    const Bytes shuffled = decode_zstd_frame(payload, size);
    return unshuffle_bytes(shuffled, detail_int(d, ELEMENT_SIZE, 32));
  }
  if (codec == "ggml-block-shuffle-zstd") {
    const Bytes shuffled = decode_zstd_frame(payload, size);
    return unshuffle_bytes(shuffled, detail_int(d, BLOCK_BYTES, 1024));
  }
  if (codec == "float-field-ans-v1" || codec == "float-field-range-v1")
    return decode_float_field(record, payload);
  if (codec == "ggml-quant-ans-v1" || codec == "ggml-quant-range-v1")
    return decode_ggml_quant(record, payload);
  if (codec == "ggml-q8-anchor-ans-v1" || codec == "ggml-q8-anchor-range-v1")
    return decode_q8_anchor(record, payload);
  if (codec == "ggml-q5-anchor-ans-v1" || codec == "ggml-q5-anchor-range-v1")
    return decode_q5_anchor_record(record, payload);
  if (codec == "ggml-k-group-anchor-ans-v1" || codec == "ggml-k-group-anchor-range-v1")
    return decode_k_group_anchor(record, payload);
  fail("unsupported native record codec " + codec);
}

}  // namespace

Bytes decode_zediduradi_record(const Record& record, View payload) {
  // This has to come first, because the decoders size buffers from record.size.
  if (record.size > RECORD_LIMIT) fail("record size exceeds the safety limit");
  Bytes out = decode_by_codec(record, payload);
  // Catches decoders whose output length follows from their own details, such as a block count
  // that does not agree with the record. Only the length is compared here; the content hash is
  // not.
  if (out.size() != record.size) fail("record restored the wrong size");
  return out;
}

namespace {

// A BF16 float-field record whose grouped exponents are ready for a lane: everything the one-record
// path checks before its exponent loop has passed.
struct LaneRecord {
  // Must stay at a fixed address once lookup is built over its cdf, which is why these structs
  // live on the heap and are passed by pointer.
  CategoricalModel model;
  std::optional<codec_kernels::SymbolLookup> lookup;  // over model.cdf
  std::array<std::size_t, 257> starts{};
  Bytes grouped;
  // The exponent part of the payload, borrowed from the caller.
  View words;
  std::uint64_t elements = 0;
};

// Looks only at names, which makes it cheap enough to count candidates before any of them is
// decompressed. Range-coded records are excluded, since the lanes are for ANS.
bool may_take_lane(const Record& record) {
  return record.codec == "float-field-ans-v1" && record.dtype == "BF16" &&
         record.details.residual_codec == "grouped-zstd";
}

// None when the record takes the one-record path, which then also reports any failure.
std::unique_ptr<LaneRecord> prepare_lane(const Record& record, View payload) {
  if (record.size > RECORD_LIMIT || !may_take_lane(record)) return nullptr;
  auto lane = std::make_unique<LaneRecord>();
  try {
    FloatFieldStart start = begin_float_field(record, payload);
    // A residual that did not decompress sends the record to the one-record path, where the error
    // surfaces in its usual place.
    if (!start.have_grouped || start.grouped.size() != start.elements) return nullptr;
    const View words = sub(payload, 0, start.exponent_bytes);
    if (words.size() % 4 != 0 || start.elements > 2 * RECORD_LIMIT) return nullptr;
    // The exponent extent is not zero and is a multiple of four by now, so there are four bytes to
    // look at.
    if (std::all_of(words.end() - 4, words.end(), [](std::uint8_t b) { return b == 0; }))
      return nullptr;
    const auto starts = codebook_starts(record.details.codebook, start.elements);
    if (!starts) return nullptr;
    // codebook_starts has used the codebook before its order and counts were checked. This call
    // throws on repeated or unsorted symbols, so starts worked out from such a codebook never
    // reach a lane.
    lane->model =
        categorical_model_from_codebook(record.details.codebook, "codebook", start.alphabet, true);
    lane->starts = *starts;
    lane->grouped = std::move(start.grouped);
    lane->words = words;
    lane->elements = start.elements;
  } catch (const ToolError&) {
    return nullptr;
  }
  // Built only once the model sits in its final place inside the lane.
  lane->lookup.emplace(lane->model.cdf);
  return lane;
}

}  // namespace

// Takes two lists of equal length in which payloads[i] belongs to *records[i], and returns the
// outcomes in the same order. A record that fails gets an error text in its own outcome and does
// not stop the others.
std::vector<RecordOutcome> decode_zediduradi_records(std::span<const Record* const> records,
                                                     std::span<const View> payloads) {
  std::vector<RecordOutcome> outcomes(records.size());
  std::vector<std::unique_ptr<LaneRecord>> prepared(records.size());
  std::vector<codec_kernels::AnsLaneStream> streams;
  std::vector<std::size_t> laned;  // the record of each stream
  // A lone stream gains nothing from the lanes; it keeps the one-record loop.
  const bool side_by_side = std::count_if(records.begin(), records.end(),
                                          [](const Record* r) { return may_take_lane(*r); }) > 1;
  for (std::size_t i = 0; i < records.size() && side_by_side; ++i) {
    prepared[i] = prepare_lane(*records[i], payloads[i]);
    // Not prepared means not done, so the last loop picks the record up.
    if (!prepared[i]) continue;
    const LaneRecord& lane = *prepared[i];
    // The lane writes the finished two-byte words straight into the outcome. The buffer is sized
    // before its address is taken and left alone until the lanes have run.
    outcomes[i].bytes.resize(2 * lane.elements);
    streams.push_back({.words = lane.words,
                       .lookup = &*lane.lookup,
                       .count = lane.elements,
                       .out = outcomes[i].bytes.data(),
                       .grouped = lane.grouped.data(),
                       .starts = lane.starts.data()});
    laned.push_back(i);
  }
  codec_kernels::ans_decode_bf16_grouped_lanes(streams);
  // Indexed by record, not by stream; a record that never had a lane stays false.
  std::vector<bool> done(records.size(), false);
  for (std::size_t k = 0; k < streams.size(); ++k) {
    // A stream that ends unsound or misses its groups goes the one-record way, which fails it or
    // joins it from its exponents exactly as it always did.
    done[laned[k]] = streams[k].end.state == 0 && streams[k].consistent;
    // Frees the residual and the lookup early, since the outcome no longer depends on them.
    prepared[laned[k]].reset();
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (done[i]) continue;
    // Catches more than the decoders' own ToolError, so a failed allocation, for instance, also
    // ends up as this record's error.
    try {
      outcomes[i].bytes = decode_zediduradi_record(*records[i], payloads[i]);
    } catch (const std::exception& error) {
      // A lane that went wrong may have left words in the buffer, and they must not accompany an
      // error.
      outcomes[i].bytes = Bytes();
      outcomes[i].error = error.what();
    }
  }
  return outcomes;
}

// Runs a record that may have been altered through the decoder and counts the result. Giving back
// the original content counts as equivalent; a ToolError, or content with another hash, counts as
// rejected.
void adversarial_decode_record(const Record& record, View payload, std::uint64_t& attempted,
                               std::uint64_t& rejected, std::uint64_t& equivalent) {
  ++attempted;
  try {
    const Bytes out = decode_zediduradi_record(record, payload);
    // The length was already compared inside the decoder, so it is the hash that tells restored
    // content from wrong bytes of the right size.
    if (out.size() == record.size && sha256_hex(out) == record.sha256)
      ++equivalent;
    else
      ++rejected;
  } catch (const ToolError&) {
    ++rejected;
  } catch (...) {
    // Any other exception breaks the rule that bad input ends in a ToolError. It is raised as a
    // failure, with attempted counted but neither of the other two.
    fail("adversarial decode panicked for codec " + record.codec);
  }
}

}  // namespace zediduradi
