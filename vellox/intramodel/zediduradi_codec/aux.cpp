// Coding of the auxiliary (scale) stream of GGML blocks: the best plain byte codec, or for the
// K-quants the scale anchor codec when it pays for its metadata.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;

// The checks on types, counts and part lengths in decode_auxiliary_stream share this one message;
// aux_test.cpp holds its own copy of the text, so a change here must be made there too.
constexpr const char* SCALE_MALFORMED = "K-quant scale anchor metadata is malformed";

// A stored integer under the index's rule (true and false are 1 and 0); integers beyond 64 bits
// saturate, which keeps every comparison below right.
std::optional<std::int64_t> stored_int(const base::Json* value) {
  // A missing key and a value that is not an integer both come back as nullopt, so the callers
  // refuse them with one test. A float such as 4.0 also counts as not an integer.
  if (value == nullptr) return std::nullopt;
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  if (!value->is_integer()) return std::nullopt;
  if (const auto v = value->to_int64()) return v;
  // Only the sign of the double matters here: 99999999999999999999 becomes INT64_MAX and then
  // fails the size checks like any other count that is too large.
  return value->number_as_double() > 0 ? INT64_MAX : INT64_MIN;
}

// Details that are not an object give nullptr rather than an error, so they read as if every key
// were missing.
const base::Json* member(const base::Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// Counts the bytes that a codec's name and details take when written as JSON. With empty details
// the text for zstd is {"codec":"zstd","details":{}}, which is 29 bytes.
std::size_t metadata_cost(const std::string& codec, const base::Json& details) {
  const base::Json metadata(base::JsonObject{{"codec", codec}, {"details", details}});
  return base::write_json(metadata, {.sort_keys = true, .ascii_only = true}).size();
}

bool is_k_quant(std::string_view dtype) {
  return dtype == "Q4_K" || dtype == "Q5_K" || dtype == "Q6_K";
}

}  // namespace

// Builds every candidate in full and keeps the shortest. The shuffle throws std::invalid_argument
// when the length is not a multiple of element_size, for example 5 bytes at width 2, and that
// error goes on to the caller.
CodedBytes best_byte_codec(ByteView raw, std::size_t element_size,
                           const ZstdCompressor& compressor) {
  // Candidates in name order, so the first of equal length wins.
  std::vector<CodedBytes> candidates;
  // Empty input skips the shuffle; raw then wins with 0 bytes, since a zstd frame has a header
  // even around nothing.
  if (!raw.empty()) {
    candidates.push_back(
        {"byte-shuffle-zstd", compressor.compress(byte_shuffle(raw, element_size))});
  }
  candidates.push_back({"raw", Bytes(raw.begin(), raw.end())});
  candidates.push_back({"zstd", compressor.compress(raw)});
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].payload.size() < candidates[best].payload.size()) best = i;
  }
  return std::move(candidates[best]);
}

// Codes the bytes with the plain codecs first, then tries the split into base, anchor positions
// and residual, and returns the split form only if its payload plus metadata costs less, or costs
// the same and its name sorts first.
CodedAuxiliary encode_auxiliary_stream(ByteView raw, std::size_t element_size,
                                       const ZstdCompressor& compressor, std::string_view dtype,
                                       std::uint64_t blocks) {
  CodedBytes baseline = best_byte_codec(raw, element_size, compressor);
  CodedAuxiliary best{std::move(baseline.codec), std::move(baseline.payload), base::Json::object()};
  if (!is_k_quant(dtype)) return best;
  KScaleAnchors split;
  try {
    split = split_k_scale_anchors(raw, blocks, dtype);
  } catch (const std::invalid_argument&) {
    return best;  // scales without their anchors keep the byte codec
  }
  // The base is coded like a small auxiliary stream of its own, with the base width as the element
  // size for the shuffle.
  CodedBytes base_part =
      best_byte_codec(split.base, static_cast<std::size_t>(split.base_width), compressor);
  EntropyStream positions = ans_encode_symbols(split.positions, split.position_alphabet);
  EntropyStream residual = ans_encode_symbols(split.residual, split.residual_alphabet);
  CodedAuxiliary scale{"k-scale-anchor-ans-v1", std::move(base_part.payload), {}};
  // The base and position lengths are stored, while the residual takes what is left of the payload
  // and so needs no length. scale.payload holds just the base at this point, so base_bytes must be
  // read before the two appends below.
  scale.details = base::Json(base::JsonObject{
      {"base_bytes", static_cast<unsigned long long>(scale.payload.size())},
      {"base_codec", base_part.codec},
      {"base_raw_bytes", static_cast<unsigned long long>(split.base.size())},
      {"base_width", split.base_width},
      {"blocks", static_cast<unsigned long long>(blocks)},
      {"dtype", std::string(dtype)},
      {"position_alphabet", split.position_alphabet},
      {"position_bytes", static_cast<unsigned long long>(positions.compressed.size())},
      {"position_codebook", sparse_codebook_json(positions.sparse)},
      {"positions", static_cast<unsigned long long>(split.positions.size())},
      {"residual_alphabet", split.residual_alphabet},
      {"residual_codebook", sparse_codebook_json(residual.sparse)},
      {"residual_symbols", static_cast<unsigned long long>(split.residual.size())},
  });
  // The decoder slices the payload by offset, so the order base, positions, residual is part of
  // the stored format.
  scale.payload.insert(scale.payload.end(), positions.compressed.begin(),
                       positions.compressed.end());
  scale.payload.insert(scale.payload.end(), residual.compressed.begin(), residual.compressed.end());
  const std::size_t best_cost = best.payload.size() + metadata_cost(best.codec, best.details);
  const std::size_t scale_cost = scale.payload.size() + metadata_cost(scale.codec, scale.details);
  // At equal cost the name decides: "k-scale-anchor-ans-v1" sorts before "raw" and "zstd" but
  // after "byte-shuffle-zstd", so it displaces the first two and yields to the third.
  if (scale_cost < best_cost || (scale_cost == best_cost && scale.codec < best.codec)) {
    return scale;
  }
  return best;
}

Bytes decode_auxiliary_stream(ByteView stored, const base::Json& codec, std::uint64_t raw_size,
                              std::uint64_t element_size, const ZstdDecompressor& decompressor,
                              const base::Json& details, const base::Json& dtype,
                              const base::Json& blocks) {
  const std::string name = codec.is_string() ? codec.as_string() : std::string();
  // The stored bytes are returned as they are, and raw_size is not compared with their length.
  if (codec.is_string() && name == "raw") return Bytes(stored.begin(), stored.end());
  if (codec.is_string() && (name == "k-scale-anchor-ans-v1" || name == "k-scale-anchor-range-v1")) {
    const auto base_bytes = stored_int(member(details, "base_bytes"));
    const auto base_raw_bytes = stored_int(member(details, "base_raw_bytes"));
    const auto base_width = stored_int(member(details, "base_width"));
    const auto position_alphabet = stored_int(member(details, "position_alphabet"));
    const auto position_bytes = stored_int(member(details, "position_bytes"));
    const auto positions_count = stored_int(member(details, "positions"));
    const auto residual_alphabet = stored_int(member(details, "residual_alphabet"));
    const auto residual_symbols = stored_int(member(details, "residual_symbols"));
    // The dtype, block count and part lengths are judged before any part is decoded, so bad
    // metadata gives the same error whatever the payload holds.
    if (!dtype.is_string() || !is_k_quant(dtype.as_string())) throw FormatError(SCALE_MALFORMED);
    const base::Json* stored_dtype = member(details, "dtype");
    if (stored_dtype == nullptr || *stored_dtype != dtype) throw FormatError(SCALE_MALFORMED);
    const auto block_count = stored_int(&blocks);
    if (!block_count || *block_count <= 0) throw FormatError(SCALE_MALFORMED);
    // This compares two optionals, so a missing or non-integer "blocks" entry differs from the
    // block count and is refused as well.
    if (stored_int(member(details, "blocks")) != block_count) throw FormatError(SCALE_MALFORMED);
    for (const auto& positive : {base_raw_bytes, base_width, position_alphabet, positions_count,
                                 residual_alphabet, residual_symbols}) {
      if (!positive || *positive <= 0) throw FormatError(SCALE_MALFORMED);
    }
    // base_bytes is tested against the stored size first, so the subtraction in the last test
    // cannot wrap below zero. Either length may be 0.
    if (!base_bytes || *base_bytes < 0 || !position_bytes || *position_bytes < 0 ||
        static_cast<std::uint64_t>(*base_bytes) > stored.size() ||
        static_cast<std::uint64_t>(*position_bytes) > stored.size() - *base_bytes) {
      throw FormatError(SCALE_MALFORMED);
    }
    const auto base_end = static_cast<std::size_t>(*base_bytes);
    const std::size_t position_end = base_end + static_cast<std::size_t>(*position_bytes);
    const std::string& type = dtype.as_string();
    const auto n = static_cast<std::uint64_t>(*block_count);

    const base::Json* base_codec = member(details, "base_codec");
    // The call passes no details, dtype or blocks, so a base codec that names the scale anchor
    // codec again fails the checks above as malformed, and the recursion goes one level deep.
    const Bytes base =
        decode_auxiliary_stream(stored.first(base_end), base_codec ? *base_codec : base::Json(),
                                static_cast<std::uint64_t>(*base_raw_bytes),
                                static_cast<std::uint64_t>(*base_width), decompressor);

    // The symbol counts come from the details; a count beyond what the blocks hold cannot join,
    // so it is refused with the join's own error before anything of that size is allocated.
    const bool q6 = type == "Q6_K";
    const std::uint64_t per_block_positions = q6 ? 1 : 2;
    const std::uint64_t per_block_residual = q6 ? 15 : 14;
    const char* streams_malformed = q6 ? "Q6_K scale anchor streams are malformed"
                                       : "Q4/Q5_K scale anchor streams are malformed";
    // The division avoids an overflow of 2 * n or 14 * n but lets a small excess through: with 300
    // blocks, 601 positions give 300 and pass on to the join, while 1 << 30 residual symbols give
    // 76695844 and are refused here.
    if (static_cast<std::uint64_t>(*positions_count) / per_block_positions > n ||
        static_cast<std::uint64_t>(*residual_symbols) / per_block_residual > n) {
      // The join judges the base first, then the counts.
      if (base.size() / (q6 ? 2 : 4) != n || base.size() % (q6 ? 2 : 4) != 0) {
        throw FormatError(q6 ? "Q6_K scale base has the wrong size"
                             : "Q4/Q5_K scale base has the wrong size");
      }
      // The position count has its own error, of another exception type, for Q4_K and Q5_K. A
      // correct position count means that the residual count was the one too large.
      if (!q6 && static_cast<std::uint64_t>(*positions_count) != 2 * n) {
        throw std::invalid_argument("K-quant scale positions do not fit the blocks");
      }
      throw FormatError(streams_malformed);
    }
    const base::Json null;
    const base::Json* position_codebook = member(details, "position_codebook");
    const base::Json* residual_codebook = member(details, "residual_codebook");
    // The full codec name is passed on, and its "-ans-" or "-range-" part selects the coder for
    // both symbol streams.
    const DecodedSymbols positions(name, stored.subspan(base_end, position_end - base_end),
                                   position_codebook ? *position_codebook : null,
                                   *position_alphabet, *positions_count);
    // The residual stream runs to the end of the payload, so bytes added or cut there are judged
    // by its decoder.
    const DecodedSymbols residual(name, stored.subspan(position_end),
                                  residual_codebook ? *residual_codebook : null, *residual_alphabet,
                                  *residual_symbols);
    Bytes restored = join_k_scale_anchors(base, positions, residual, n, type);
    if (restored.size() != raw_size) {
      throw IntegrityError("K-quant scale anchor restored the wrong size");
    }
    return restored;
  }
  // The frame is decompressed before the codec name is judged, so an unknown name over bytes that
  // are no zstd frame reports the decompression error. raw_size is the output limit, clamped for
  // platforms where size_t is narrower than 64 bits.
  const Bytes transformed = decompressor.decompress(
      stored, static_cast<std::size_t>(std::min<std::uint64_t>(raw_size, SIZE_MAX)));
  if (codec.is_string() && name == "zstd") return transformed;
  if (codec.is_string() && name == "byte-shuffle-zstd") {
    return byte_unshuffle(transformed, static_cast<std::size_t>(element_size));
  }
  throw FormatError("GGML auxiliary stream uses an unknown codec");
}

}  // namespace vellox::zediduradi_codec
