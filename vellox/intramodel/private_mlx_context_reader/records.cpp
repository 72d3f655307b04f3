// The child's records: independent and exact-parent tensors streamed in IO_CHUNK blocks, then the
// context-coded scales and weights, each decoded from its one range-coded stream in ascending
// ("offset", "name") order, predicted from the parent in binary32 one rounded step at a time.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "codec_kernels/entropy.hpp"
#include "vellox/intramodel/private_mlx_context_reader/internal.hpp"

namespace vellox::private_mlx_context_reader::detail {
namespace {

using base::Bytes;
using base::ByteView;
using base::Json;
using mlx_cross_quant::TensorRecord;
using private_mlx_policy::MemoryLease;

// Compressed bytes fed to a zstd decoder at a time.
constexpr std::size_t MEMBER_BLOCK = 1 << 20;

// The key must be present and hold an unsigned integer, because both the lookup and the conversion
// are dereferenced unchecked. The manifest therefore has to be validated before it reaches the
// functions here.
std::uint64_t u64(const Json& object, std::string_view key) {
  return *object.find(key)->to_uint64();
}
// Returns a view rather than a copy, so the Json object has to outlive the result. The key must be
// present here too.
std::string_view text(const Json& object, std::string_view key) {
  return object.find(key)->as_string_view();
}

// The pointers refer into the manifest and are valid only as long as it is left alone. The sort
// order is part of the format: records share one stream with no markers between them, so visiting
// them in another order would give symbols to the wrong tensor.
std::vector<const Json*> records_of(const Json& manifest, std::string_view codec) {
  std::vector<const Json*> out;
  for (const Json& record : manifest.find("records")->as_array()) {
    if (text(record, "codec") == codec) out.push_back(&record);
  }
  // std::sort is not stable, so the name decides between records with equal offsets, which can
  // happen when one of them is empty.
  std::sort(out.begin(), out.end(), [](const Json* a, const Json* b) {
    const std::uint64_t ao = u64(*a, "offset");
    const std::uint64_t bo = u64(*b, "offset");
    return ao != bo ? ao < bo : text(*a, "name") < text(*b, "name");
  });
  return out;
}

std::vector<std::uint64_t> shape_of(const Json& record) {
  std::vector<std::uint64_t> shape;
  for (const Json& dimension : record.find("shape")->as_array()) {
    shape.push_back(*dimension.to_uint64());
  }
  return shape;
}

// One range-coded correction member, verified whole first so that a damaged member is reported
// as such before any of its symbols is used, then read again word by word.
struct CorrectionStream {
  // The decoder is given the address of words, so words must stay declared before it, and the
  // object must not be moved or copied once built.
  CorrectionStream(const RestoreContext& context, const Json& codec)
      : words(*context.archive, *context.members, text(codec, "payload")),
        decoder(&MemberWords::next, &words) {}
  MemberWords words;
  codec_kernels::RangeDecoder decoder;
};

// Makes its own pass over the payload and checks it against the declared payload_bytes. Callers
// run it before constructing a CorrectionStream, which then starts again from the first word.
void verify_corrections(const RestoreContext& context, const Json& codec) {
  verify_member(*context.archive, *context.members, text(codec, "payload"),
                u64(codec, "payload_bytes"));
}

// `count` symbols, symbol i under row rows[i] of `table` (a table of cumulative rows); false when
// a row lies outside the table or the stream refuses a symbol.
bool decode_rows(codec_kernels::RangeDecoder& decoder, CountTable& table,
                 std::span<const std::int32_t> rows, std::span<std::uint32_t> out) {
  // A cumulative row has one more boundary than it has symbols: 256 columns need 257 entries.
  const auto width = static_cast<std::size_t>(table.columns + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row number is checked before table.row uses it. The caller must have sized out to at
    // least rows.size() beforehand.
    if (rows[i] < 0 || rows[i] >= table.rows) return false;
    // Decoding a symbol moves the shared decoder forward, so rows must be listed in stream order,
    // and a failure part way leaves out partly filled.
    if (!decoder.decode(std::span<const std::uint32_t>(table.row(rows[i]), width), out[i])) {
      return false;
    }
  }
  return true;
}

template <typename Decode>
void decoding(Decode&& decode, std::string_view message) {
  try {
    // A refusal is thrown inside the try on purpose: it then takes the same path as an exception
    // from the decoder, and both surface as an integrity error carrying the caller's message with
    // the cause nested inside.
    if (!decode()) throw std::runtime_error("the range stream refuses its next symbol");
  } catch (const std::exception&) {
    std::throw_with_nested(integrity_error(message));
  }
}

void write_at(int output, ByteView bytes, std::uint64_t offset) {
  base::write_all_at(output, bytes, offset);
}

// ---- Plain records

void write_fallback(const RestoreContext& context, const Json& record, base::Sha256& digest,
                    std::uint64_t& written) {
  const std::uint64_t offset = u64(record, "offset");
  const std::uint64_t length = u64(record, "length");
  // The lease covers the compressed input buffer plus one decoded block, and is held until the
  // record is finished.
  const MemoryLease lease(context.meter, MEMBER_BLOCK + std::min(IO_CHUNK, length + 1));
  const auto emit = [&](const Bytes& block) {
    if (block.empty()) return;
    // Comparing with length - written cannot wrap, because this check keeps written at or below
    // length. It comes before the write so that surplus output cannot spill into the bytes of a
    // neighbouring record.
    if (block.size() > length - written) {
      throw integrity_error("fallback exceeds its declared size");
    }
    write_at(context.output, block, offset + written);
    digest.update(block);
    written += block.size();
  };
  try {
    MemberStream stream(*context.archive, *context.members, text(record, "payload"),
                        std::string(PREFIX) + "fallback is corrupt");
    std::optional<base::ZstdStreamDecompressor> decoder;
    Bytes input(MEMBER_BLOCK);
    Bytes block;
    // The extra byte lets an oversized payload show itself. With length 10 the bound is 11, so a
    // payload that decodes to 11 bytes yields a block that emit rejects. It also keeps the bound
    // above zero for an empty record.
    const auto bound = static_cast<std::size_t>(std::min(IO_CHUNK, length + 1));
    // The input buffer is reused and pending is a view into it, so the inner loop has to finish
    // with one read before the next one overwrites it.
    while (const std::size_t got = stream.read(input)) {
      ByteView pending(input.data(), got);
      while (true) {
        // The frames of a member follow one another until the member ends.
        if (!decoder || (decoder->ended() && !pending.empty())) decoder.emplace();
        const std::size_t used = decoder->decompress(pending, bound, block);
        pending = pending.subspan(used);
        emit(block);
        // Running out of input is not enough to stop, since a small compressed piece can expand
        // past bound and come out over several calls. The loop goes on while output arrives, and
        // used == 0 with an empty block ends it when there is no progress.
        if (block.empty() && (used == 0 || pending.empty())) break;
      }
    }
    // What the decoder still holds of a frame cut short is data too.
    while (decoder && !decoder->ended()) {
      decoder->decompress({}, bound, block);
      if (block.empty()) break;
      emit(block);
    }
  } catch (const base::CompressionError&) {
    // Only decompression failures are translated here; the size error from emit already carries
    // its own message.
    std::throw_with_nested(integrity_error("fallback is corrupt"));
  }
}

void copy_parent(const RestoreContext& context, const Json& record, base::Sha256& digest,
                 std::uint64_t& written) {
  const TensorRecord* parent = context.parent->find(text(record, "parent_name"));
  // The bytes are copied without conversion, so dtype, shape and length must all agree. A mismatch
  // is a format error because the manifest does not fit this parent, which says nothing about
  // damage to a payload.
  if (parent == nullptr || parent->dtype != text(record, "dtype") ||
      parent->shape != shape_of(record) || parent->length != u64(record, "length")) {
    throw format_error("parent tensor is incompatible");
  }
  const MemoryLease lease(context.meter, std::min(IO_CHUNK, parent->length));
  const std::uint64_t offset = u64(record, "offset");
  // The last block is shortened to what remains, and an empty tensor skips the loop, leaving
  // written at 0 and the digest that of no bytes.
  for (std::uint64_t at = 0; at < parent->length; at += IO_CHUNK) {
    const Bytes block =
        context.parent_reader->read(*parent, at, std::min(IO_CHUNK, parent->length - at));
    write_at(context.output, block, offset + written);
    digest.update(block);
    written += block.size();
  }
}

}  // namespace

// Takes the records in manifest order without sorting, which is enough because a plain record has
// its own source and an absolute offset, and shares no decoder state with the others.
void write_plain_records(const RestoreContext& context) {
  for (const Json& record : context.manifest->find("records")->as_array()) {
    const std::string_view codec = text(record, "codec");
    // Context-coded records are left to restore_context_scales and restore_context_weights.
    if (codec != "independent" && codec != "exact-parent") continue;
    base::Sha256 digest;
    std::uint64_t written = 0;
    if (codec == "exact-parent") {
      copy_parent(context, record, digest, written);
    } else {
      write_fallback(context, record, digest, written);
    }
    // The bytes are already in the output when this throws, so a failure leaves a partly written
    // file behind. The length is compared first, and the digest is finished only if it matches.
    if (written != u64(record, "length") || digest.finish_hex() != text(record, "sha256")) {
      throw integrity_error("component is not exact");
    }
  }
}

// ---- Scales

std::vector<std::uint16_t> predict_scale_words(ByteView parent, std::string_view parent_dtype,
                                               std::string_view child_dtype, int parent_bits,
                                               int child_bits) {
  // Keeps the range a scale spans while the number of steps changes. Going from 8 to 4 bits, a
  // scale of 0.5 becomes 0.5 * 255 = 127.5, then 127.5 / 15 = 8.5.
  std::vector<float> values = mlx_cross_quant::decode_float16(parent, parent_dtype);
  const auto parent_top = static_cast<float>((1 << parent_bits) - 1);
  const auto child_top = static_cast<float>((1 << child_bits) - 1);
  for (float& value : values) {
    // Multiplying first and dividing second has to stay as it is. Scaling by a precomputed
    // parent_top / child_top can round to a different word, and that would change both the context
    // and the restored value.
    const float q = value * parent_top;
    value = q / child_top;
  }
  const Bytes encoded = mlx_cross_quant::encode_float16(values, child_dtype);
  std::vector<std::uint16_t> words(values.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Words are assembled low byte first, so the bytes 34 12 become 0x1234. Corrections are
    // applied to these bit patterns as integers, not to the float values.
    words[i] = static_cast<std::uint16_t>(encoded[2 * i] | (encoded[2 * i + 1] << 8));
  }
  return words;
}

namespace {

const TensorRecord& parent_scale(const RestoreContext& context, const Json& record) {
  // The parent tensor is looked up under the child's own name. The dtypes may differ, since
  // predict_scale_words converts between them, but the byte lengths must match for values to pair
  // up one to one.
  const TensorRecord* parent = context.parent->find(text(record, "name"));
  if (parent == nullptr || parent->length != u64(record, "length")) {
    throw format_error("parent scale is incompatible");
  }
  return *parent;
}

// The prediction words of values [start, start + count) of a scale record.
std::vector<std::uint16_t> predicted_block(const RestoreContext& context,
                                           const TensorRecord& parent, const Json& record,
                                           std::uint64_t start, std::uint64_t count) {
  // start and count are in values, and a value takes two bytes.
  const Bytes raw = context.parent_reader->read(parent, 2 * start, 2 * count);
  return predict_scale_words(raw, parent.dtype, text(record, "dtype"), context.parent_bits,
                             context.child_bits);
}

// Inverse of the word assembly in predict_scale_words, low byte first on any host.
Bytes words_bytes(const std::vector<std::uint16_t>& words) {
  Bytes out(2 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(words[i]);
    out[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
  }
  return out;
}

void current_scales(const RestoreContext& context, const Json& codec) {
  const std::int64_t alphabet = *codec.find("alphabet")->to_int64();
  // One table row for each value the low SCALE_CONTEXT_BITS bits of a prediction can take.
  const std::int64_t rows = std::int64_t{1} << SCALE_CONTEXT_BITS;
  const MemoryLease table_lease(context.meter, 4 * static_cast<std::uint64_t>(rows) *
                                                   static_cast<std::uint64_t>(alphabet + 1));
  CountTable table =
      read_model_counts(*context.archive, *context.members, codec, rows, alphabet, "scale");
  // The model must hold exactly one count per two-byte scale value. This has to run before
  // rows_to_cdfs, which replaces the counts with cumulative sums in the same table.
  if (counts_sum(table) != u64(codec, "raw_bytes") / 2) {
    throw integrity_error("scale model total is inconsistent");
  }
  rows_to_cdfs(table);
  verify_corrections(context, codec);
  const MemoryLease lease(context.meter,
                          IO_CHUNK + 16 * static_cast<std::uint64_t>(BLOCK_SCALE_VALUES));
  // Built once, outside the record loop: the next record's symbols start where the previous
  // record's ended.
  CorrectionStream stream(context, codec);
  const std::int64_t delta_min = *codec.find("delta_min")->to_int64();
  std::vector<std::int32_t> contexts;
  std::vector<std::uint32_t> symbols;
  for (const Json* record : records_of(*context.manifest, "context-scale")) {
    const TensorRecord& parent = parent_scale(context, *record);
    base::Sha256 digest;
    const std::uint64_t n = u64(*record, "length") / 2;
    const std::uint64_t offset = u64(*record, "offset");
    for (std::uint64_t start = 0; start < n; start += BLOCK_SCALE_VALUES) {
      const std::uint64_t m = std::min<std::uint64_t>(BLOCK_SCALE_VALUES, n - start);
      std::vector<std::uint16_t> words = predicted_block(context, parent, *record, start, m);
      contexts.resize(m);
      symbols.resize(m);
      for (std::size_t i = 0; i < m; ++i) {
        // Contexts come from the predicted words, before they are corrected below, so a whole
        // block can be decoded in one call. The mask keeps them within the table's rows.
        contexts[i] = words[i] & ((1 << SCALE_CONTEXT_BITS) - 1);
      }
      decoding([&] { return decode_rows(stream.decoder, table, contexts, symbols); },
               "scale stream cannot be decoded");
      for (std::size_t i = 0; i < m; ++i) {
        // Symbol 0 stands for delta_min. With a prediction of 1000, delta_min -3 and symbol 5, the
        // word becomes 1002. The sum is signed and 64 bits wide so that a result below 0 or above
        // 65535 is caught instead of wrapping.
        const std::int64_t v = std::int64_t{words[i]} + symbols[i] + delta_min;
        if (v < 0 || v > 65535) throw integrity_error("scale delta is invalid");
        words[i] = static_cast<std::uint16_t>(v);
      }
      const Bytes out = words_bytes(words);
      digest.update(out);
      write_at(context.output, out, offset + 2 * start);
    }
    if (digest.finish_hex() != text(*record, "sha256")) {
      throw integrity_error("scale is not exact");
    }
  }
  // Can be asked only after the last record, since the stream covers them all. Leftover symbols
  // mean that the manifest and the stream disagree on how many values there are.
  if (!stream.decoder.exhausted()) throw integrity_error("scale stream has trailing symbols");
}

// The older codec XORs two byte lanes into the prediction: every low-byte symbol of a record
// comes before its high-byte ones. Rather than hold a record whole, the low lane is written over
// the prediction block by block, and the high lane then finishes each block from the file.
void legacy_scales(const RestoreContext& context, const Json& codec) {
  // Two rows, one per byte lane, of 256 symbols each. The 257th entry starts at zero and is there
  // for the cumulative form.
  CountTable table{2, 256, std::vector<std::uint32_t>(2 * 257)};
  const base::JsonArray& counts = codec.find("counts")->as_array();
  for (std::int64_t lane = 0; lane < 2; ++lane) {
    for (std::int64_t c = 0; c < 256; ++c) {
      table.row(lane)[c] = static_cast<std::uint32_t>(
          *counts[static_cast<std::size_t>(lane)].at(static_cast<std::size_t>(c)).to_int64());
    }
  }
  rows_to_cdfs(table);
  verify_corrections(context, codec);
  const MemoryLease lease(context.meter,
                          IO_CHUNK + 16 * static_cast<std::uint64_t>(BLOCK_SCALE_VALUES));
  CorrectionStream stream(context, codec);
  std::vector<std::int32_t> lanes;
  std::vector<std::uint32_t> symbols;
  constexpr std::uint64_t LEGACY_LIMIT =
      static_cast<std::uint64_t>(private_mlx_policy::COMPILED_MAX_MEMORY_BYTES) / 8;
  for (const Json* record : records_of(*context.manifest, "context-scale")) {
    const TensorRecord& parent = parent_scale(context, *record);
    const std::uint64_t length = u64(*record, "length");
    if (length > LEGACY_LIMIT) throw format_error("legacy scale tensor is oversized");
    const std::uint64_t n = length / 2;
    const std::uint64_t offset = u64(*record, "offset");
    base::Sha256 digest;
    // The lane loop must stay outside the block loop to match the symbol order. The cost is that
    // each block's prediction is computed twice, once per lane.
    for (int lane = 0; lane < 2; ++lane) {
      for (std::uint64_t start = 0; start < n; start += BLOCK_SCALE_VALUES) {
        const std::uint64_t m = std::min<std::uint64_t>(BLOCK_SCALE_VALUES, n - start);
        std::vector<std::uint16_t> words = predicted_block(context, parent, *record, start, m);
        // The lane number is the whole context: all symbols of a pass use the same table row.
        lanes.assign(m, lane);
        symbols.resize(m);
        decoding([&] { return decode_rows(stream.decoder, table, lanes, symbols); },
                 "legacy scale stream cannot be decoded");
        Bytes out = words_bytes(words);
        if (lane == 1) {
          Bytes low(2 * m);
          // Reads back what the first pass wrote, so the output must be open for reading as well
          // as writing. At this point the low bytes in the file are final, while the high ones are
          // still the plain prediction.
          if (base::read_at(context.output, low, offset + 2 * start) != low.size()) {
            throw integrity_error("child metadata is truncated");
          }
          for (std::size_t i = 0; i < m; ++i) out[2 * i] = low[2 * i];
        }
        for (std::size_t i = 0; i < m; ++i) {
          // For a prediction of 0x3C10 with low symbol 0x05 and high symbol 0x01, the first pass
          // writes 0x3C15 and the second 0x3D15.
          out[2 * i + static_cast<std::size_t>(lane)] ^= static_cast<std::uint8_t>(symbols[i]);
        }
        // Only the second pass produces finished bytes, so only those are hashed, in ascending
        // block order.
        if (lane == 1) digest.update(out);
        write_at(context.output, out, offset + 2 * start);
      }
    }
    if (digest.finish_hex() != text(*record, "sha256")) {
      throw integrity_error("scale is not exact");
    }
  }
  if (!stream.decoder.exhausted()) throw integrity_error("scale stream has trailing symbols");
}

}  // namespace

void restore_context_scales(const RestoreContext& context) {
  const Json& codec = *context.manifest->find("scale_codec");
  // The scale layout depends on the version alone: CURRENT_VERSION uses additive deltas with
  // contexts, and anything else that gets here uses the XOR lanes.
  if (*context.manifest->find("version")->to_int64() == CURRENT_VERSION) {
    current_scales(context, codec);
  } else {
    legacy_scales(context, codec);
  }
}

// ---- Weights

WeightContexts predict_weight_contexts(const WeightInputs& in) {
  const std::uint64_t n = in.rows * in.groups;
  // The loop below takes 64 codes per group, so the caller must pass values equal to 64 * groups.
  // Only the metadata sizes are checked in this function.
  const std::vector<std::uint16_t> codes = mlx_cross_quant::unpack_codes(
      in.parent_weight, static_cast<unsigned>(in.parent_bits), in.rows * in.values);
  const std::vector<float> parent_scale =
      mlx_cross_quant::decode_float16(in.parent_scale, in.parent_scale_dtype);
  const std::vector<float> parent_bias =
      mlx_cross_quant::decode_float16(in.parent_bias, in.parent_bias_dtype);
  const std::vector<float> child_scale =
      mlx_cross_quant::decode_float16(in.child_scale, in.child_scale_dtype);
  const std::vector<float> child_bias =
      mlx_cross_quant::decode_float16(in.child_bias, in.child_bias_dtype);
  if (parent_scale.size() < n || parent_bias.size() < n || child_scale.size() < n ||
      child_bias.size() < n) {
    throw format_error("weight dependency geometry differs");
  }
  const int child_max = (1 << in.child_bits) - 1;
  const auto top = static_cast<float>(child_max);
  WeightContexts out;
  out.prediction.resize(codes.size());
  out.contexts.resize(codes.size());
  for (std::uint64_t g = 0; g < n; ++g) {
    for (std::uint64_t k = 0; k < 64; ++k) {
      const std::uint64_t i = 64 * g + k;
      // Turns the parent code back into a weight, then expresses it in the child's steps. The
      // named intermediates fix the order of operations; regrouping them can move v across a
      // rounding or bin edge and select another table row.
      const float dequantized = static_cast<float>(codes[i]) * parent_scale[g];
      const float shifted = dequantized + parent_bias[g];
      float v = (shifted - child_bias[g]) / child_scale[g];
      // A child scale of zero makes the division yield NaN or an infinity. These get fixed values
      // here because an infinity minus its own floor is NaN, which could not be turned into a
      // fraction bin.
      if (std::isnan(v)) {
        v = 0.0f;
      } else if (std::isinf(v)) {
        v = v > 0 ? top : 0.0f;
      }
      const float rounded = std::nearbyint(v);  // ties to even in the default rounding mode
      const float clipped = std::clamp(rounded, 0.0f, top);
      // The bin is the position of v between two integers in steps of 1/128, taken before
      // rounding, so it tells how sure the prediction is. A v just below zero, such as -1e-9,
      // gives a difference that rounds to 1.0 and hence bin 128, which the clamp brings back to
      // 127.
      const float bin = std::floor((v - std::floor(v)) * 128.0f);
      const auto prediction = static_cast<std::int16_t>(clipped);
      const auto fraction = static_cast<std::int16_t>(std::clamp(bin, 0.0f, 127.0f));
      // For v = 5.25 the prediction is 5 and the bin 32, so base is 5 * 128 + 32 = 672. With
      // modulus 4 and parent code 7 the context is 672 * 4 + 3 = 2691. The 128 must agree with
      // FRACTION_BINS, which sizes the table in restore_context_weights.
      const std::int32_t base = prediction * 128 + fraction;
      out.prediction[i] = prediction;
      out.contexts[i] = base * in.parent_code_modulus + codes[i] % in.parent_code_modulus;
    }
  }
  return out;
}

namespace {

struct WeightDependencies {
  const TensorRecord* parent_weight;
  const TensorRecord* parent_scale;
  const TensorRecord* parent_bias;
  const Json* child_scale;
  const Json* child_bias;
};

// Collects three tensors from the parent and two records from the child. The child's scale and
// bias are returned as records because their values are read from the output file, not from the
// archive.
WeightDependencies dependencies(const RestoreContext& context, const Json& record) {
  const auto child = [&](std::string_view key) -> const Json* {
    const auto found = context.records->find(std::string(text(record, key)));
    return found == context.records->end() ? nullptr : found->second;
  };
  WeightDependencies d{context.parent->find(text(record, "parent_name")),
                       context.parent->find(text(record, "scale_name")),
                       context.parent->find(text(record, "bias_name")), child("scale_name"),
                       child("bias_name")};
  if (d.parent_weight == nullptr || d.parent_scale == nullptr || d.parent_bias == nullptr ||
      d.child_scale == nullptr || d.child_bias == nullptr) {
    throw format_error("weight dependency is missing");
  }
  return d;
}

// The child's own metadata for `count` groups from group `first` (counted over the whole tensor),
// read back from the file the scale records were written to.
Bytes child_metadata(const RestoreContext& context, const Json& record, std::uint64_t first,
                     std::uint64_t count) {
  Bytes out(2 * count);
  // A short read is an error, since the prediction needs a value for every group asked for.
  if (base::read_at(context.output, out, u64(record, "offset") + 2 * first) != out.size()) {
    throw integrity_error("child metadata is truncated");
  }
  return out;
}

}  // namespace

// The scale and bias records that weights depend on must already be in the output, so this has to
// run after whichever of the other restore functions writes them.
void restore_context_weights(const RestoreContext& context) {
  const Json& manifest = *context.manifest;
  const Json& codec = *manifest.find("weight_codec");
  const std::int64_t version = *manifest.find("version")->to_int64();
  // Version 1 has no parent code in its contexts. A modulus of 1 makes that term zero, so the same
  // prediction code serves both layouts.
  const int modulus =
      version == 1 ? 1 : static_cast<int>(*codec.find("parent_code_modulus")->to_int64());
  const int child_max = (1 << context.child_bits) - 1;
  const std::int64_t rows = (child_max + 1) * FRACTION_BINS * modulus;
  // A correction ranges from -child_max to +child_max. For a 4-bit child that is 31 symbols, with
  // symbol 15 meaning that the prediction was right.
  const std::int64_t columns = 2 * child_max + 1;
  const MemoryLease table_lease(context.meter, 4 * static_cast<std::uint64_t>(rows) *
                                                   static_cast<std::uint64_t>(columns + 1));
  CountTable table;
  if (version == 1) {
    table = CountTable{rows, columns,
                       std::vector<std::uint32_t>(static_cast<std::size_t>(rows * (columns + 1)))};
    const base::JsonArray& counts = codec.find("counts")->as_array();
    for (std::int64_t r = 0; r < rows; ++r) {
      const Json& row = counts[static_cast<std::size_t>(r)];
      for (std::int64_t c = 0; c < columns; ++c) {
        table.row(r)[c] =
            static_cast<std::uint32_t>(*row.at(static_cast<std::size_t>(c)).to_int64());
      }
    }
  } else {
    table = read_model_counts(*context.archive, *context.members, codec, rows, columns, "weight");
  }
  // One count per weight across all records, checked while the table still holds counts rather
  // than cumulative sums.
  if (counts_sum(table) != u64(codec, "weights")) {
    throw integrity_error("weight model total is inconsistent");
  }
  rows_to_cdfs(table);
  verify_corrections(context, codec);
  CorrectionStream stream(context, codec);
  for (const Json* record : records_of(manifest, "context-weight")) {
    const WeightDependencies d = dependencies(context, *record);
    const std::uint64_t rows_total = record_rows(*record);
    if (d.parent_weight->rows() != rows_total || d.parent_scale->rows() != rows_total ||
        d.parent_bias->rows() != rows_total) {
      throw format_error("weight dependency geometry differs");
    }
    const std::uint64_t values = u64(*record, "values_per_row");
    const std::uint64_t groups = u64(*record, "groups_per_row");
    const std::uint64_t weight_row = d.parent_weight->row_bytes();
    const auto parent_bits = static_cast<std::uint64_t>(context.parent_bits);
    // A row too short for its values gets its own integrity error, so it must be tested before the
    // exact comparison below, which would report it as a format error.
    if (weight_row * 8 < values * parent_bits) {
      throw errors::IntegrityError("packed MLX row is shorter than declared");
    }
    // Slices are taken by group, so every tensor must hold exactly one value per group.
    if (weight_row * 8 != values * parent_bits || d.parent_scale->row_bytes() != 2 * groups ||
        d.parent_bias->row_bytes() != 2 * groups ||
        u64(*d.child_scale, "length") != 2 * groups * rows_total ||
        u64(*d.child_bias, "length") != 2 * groups * rows_total) {
      throw format_error("weight dependency geometry differs");
    }
    // Whole rows per batch, up to BLOCK_WEIGHTS values; a longer row in pieces of whole groups.
    const std::uint64_t batch_rows = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(rows_total, static_cast<std::uint64_t>(BLOCK_WEIGHTS) / values));
    // A row longer than BLOCK_WEIGHTS also forces batch_rows to 1, so splitting into pieces
    // happens only with single-row batches.
    const std::uint64_t piece_groups =
        values > static_cast<std::uint64_t>(BLOCK_WEIGHTS) ? BLOCK_WEIGHTS / 64 : groups;
    const MemoryLease lease(
        context.meter,
        IO_CHUNK + 24 * static_cast<std::uint64_t>(BLOCK_WEIGHTS) + 16 * batch_rows * piece_groups);
    const std::uint64_t length = u64(*record, "length");
    const std::uint64_t offset = u64(*record, "offset");
    // A group of 64 codes fills whole bytes at any bit width, for example 48 bytes at 6 bits, so a
    // slice can begin at any group without bit shifting.
    const std::uint64_t group_bytes = 64 * parent_bits / 8;
    base::Sha256 digest;
    std::uint64_t written = 0;
    std::vector<std::uint32_t> symbols;
    std::vector<std::uint16_t> codes;
    for (std::uint64_t row = 0; row < rows_total; row += batch_rows) {
      const std::uint64_t count = std::min(batch_rows, rows_total - row);
      for (std::uint64_t g0 = 0; g0 < groups; g0 += piece_groups) {
        const std::uint64_t gcount = std::min(piece_groups, groups - g0);
        // Index of the first group counted over the whole tensor: with 10 groups per row, row 2
        // and g0 = 3 give 23.
        const std::uint64_t first = row * groups + g0;
        // Several rows are taken with all their groups at once; a single row contributes just the
        // current piece.
        const std::uint64_t span = count == 1 ? gcount : count * groups;
        const Bytes child_scale = child_metadata(context, *d.child_scale, first, span);
        const Bytes child_bias = child_metadata(context, *d.child_bias, first, span);
        const Bytes parent_weight = context.parent_reader->read(
            *d.parent_weight, row * weight_row + g0 * group_bytes, span * group_bytes);
        const Bytes parent_scale =
            context.parent_reader->read(*d.parent_scale, 2 * first, 2 * span);
        const Bytes parent_bias = context.parent_reader->read(*d.parent_bias, 2 * first, 2 * span);
        // The batch is passed as one long row of span groups. That works because the check above
        // showed parent rows to have no padding, so consecutive rows are contiguous.
        const WeightContexts predicted =
            predict_weight_contexts({.parent_weight = parent_weight,
                                     .parent_scale = parent_scale,
                                     .parent_bias = parent_bias,
                                     .child_scale = child_scale,
                                     .child_bias = child_bias,
                                     .values = 64 * span,
                                     .groups = span,
                                     .rows = 1,
                                     .parent_scale_dtype = d.parent_scale->dtype,
                                     .parent_bias_dtype = d.parent_bias->dtype,
                                     .child_scale_dtype = text(*d.child_scale, "dtype"),
                                     .child_bias_dtype = text(*d.child_bias, "dtype"),
                                     .parent_bits = context.parent_bits,
                                     .child_bits = context.child_bits,
                                     .parent_code_modulus = modulus});
        symbols.resize(predicted.contexts.size());
        decoding([&] { return decode_rows(stream.decoder, table, predicted.contexts, symbols); },
                 "weight stream cannot be decoded");
        codes.resize(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
          // For a 4-bit child, prediction 5 and symbol 13 give 5 + 13 - 15 = 3. The symbol range
          // allows results outside the child's codes, so the next check is needed before packing.
          const std::int64_t code = std::int64_t{predicted.prediction[i]} + symbols[i] - child_max;
          if (code < 0 || code > child_max) throw integrity_error("weight code is invalid");
          codes[i] = static_cast<std::uint16_t>(code);
        }
        const Bytes raw =
            mlx_cross_quant::pack_codes(codes, static_cast<unsigned>(context.child_bits));
        // Checked before writing so that a record cannot run into the one after it, and phrased as
        // a subtraction that cannot wrap because written stays at or below length.
        if (raw.size() > length - written) {
          throw integrity_error("weight exceeds its record");
        }
        // Rows and groups are visited in ascending order and pieces end on whole bytes, so
        // appending at written puts them in their final place and feeds the digest in file order.
        write_at(context.output, raw, offset + written);
        digest.update(raw);
        written += raw.size();
        if (count != 1) break;  // whole rows: one piece covers every group
      }
    }
    if (written != length || digest.finish_hex() != text(*record, "sha256")) {
      throw integrity_error("weight is not exact");
    }
  }
  // Each record's digest has passed by now; this last check catches symbols that belong to no
  // record.
  if (!stream.decoder.exhausted()) throw integrity_error("weight stream has trailing symbols");
}

}  // namespace vellox::private_mlx_context_reader::detail
