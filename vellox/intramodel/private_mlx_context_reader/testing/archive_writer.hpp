// A writer of contextual MLX family archives for the tests, fuzz seeds and benchmarks: the inverse
// of the reader, written from the archive's definition with its own plain arithmetic (the half
// floats through the compiler's binary16 type, the parent codes bit by bit), so that the reader is
// checked against code it does not share. Nothing in the service writes these archives. Users
// build with -ffp-contract=off: the predictions must round as the reader's do.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "codec_kernels/entropy.hpp"
#include "codec_kernels/testing/range_encoder.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/testing/mlx_affine_reference.hpp"
#include "vellox/intramodel/private_mlx_context_reader/private_mlx_context_reader.hpp"
#include "vellox/intramodel/private_zediduradi_reader/testing/stream_writer.hpp"

namespace vellox::private_mlx_context_reader::testing {

// The version picks the layout: 3 codes scales as unit differences with a separate count model,
// any other value codes them as byte lanes, and 1 also drops the parent code from the weight
// contexts and keeps the weight counts inside the manifest.
struct WriterOptions {
  int version = 3;
  bool declare_quantization = true;        // version 1 may leave the contract implied
  std::set<std::string> independent = {};  // tensors stored as zstd fallbacks whatever they are
  int zstd_level = 3;
};

// An archive before it is written: the manifest and the other members in writing order.
struct ArchiveParts {
  base::Json manifest;
  std::vector<std::pair<std::string, base::Bytes>> members;
  // Linear search that returns the first member of that name. The reference lasts until the vector
  // reallocates, and editing the bytes does not update the sizes and hashes already written in the
  // manifest.
  base::Bytes& member(const std::string& name) {
    for (auto& [member_name, bytes] : members) {
      if (member_name == name) return bytes;
    }
    throw std::out_of_range("no member " + name);
  }
};

namespace writer_detail {

using base::Bytes;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Low byte first, so the bytes 00 3C give 0x3C00. The caller keeps offset + 1 inside the buffer.
inline std::uint16_t unit_at(const Bytes& raw, std::uint64_t offset) {
  return static_cast<std::uint16_t>(raw[offset] | (raw[offset + 1] << 8));
}

inline float half_value(std::uint16_t unit, const std::string& dtype) {
  const std::uint8_t raw[2] = {static_cast<std::uint8_t>(unit),
                               static_cast<std::uint8_t>(unit >> 8)};
  return vellox::testing::mlx_reference::decode_half(raw, 0, dtype);
}

// Every dtype other than F16 is treated as BF16, the top half of a binary32. Adding 0x7FFF plus
// the lowest kept bit rounds ties to even: 0x3F808000 stays 0x3F80, while 0x3F818000 becomes
// 0x3F82.
inline std::uint16_t half_unit(float value, const std::string& dtype) {
  if (dtype == "F16") return vellox::testing::mlx_reference::encode_f16(value);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// Zero counts are written too, because a row's position is its context and a column's position is
// its symbol.
inline Json counts_json(const std::vector<std::vector<std::uint32_t>>& counts) {
  JsonArray rows;
  for (const auto& row : counts) {
    JsonArray values;
    for (const std::uint32_t c : row) values.emplace_back(static_cast<std::uint64_t>(c));
    rows.emplace_back(std::move(values));
  }
  return Json(std::move(rows));
}

// Row by row with no header, so the dimensions must travel beside it as counts_shape. With 1024
// contexts and an alphabet of 5 this gives 20480 bytes.
inline Bytes counts_u32le(const std::vector<std::vector<std::uint32_t>>& counts) {
  Bytes out;
  for (const auto& row : counts) {
    for (const std::uint32_t c : row) base::store_le<std::uint32_t>(out, c);
  }
  return out;
}

// The cumulative tables the reader builds from a count table.
inline std::vector<std::vector<std::uint32_t>> cdfs(
    const std::vector<std::vector<std::uint32_t>>& counts) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& row : counts) {
    std::vector<float> weights(row.begin(), row.end());
    // A context that was never used has no weight at all, so it gets a flat row. Skipping the row
    // instead would shift the later tables away from their context numbers.
    if (std::all_of(row.begin(), row.end(), [](std::uint32_t c) { return c == 0; })) {
      std::fill(weights.begin(), weights.end(), 1.0f);
    }
    out.push_back(codec_kernels::cdf_from_weights(weights));
  }
  return out;
}

// (context, symbol) pairs coded in order over the tables of their counts.
inline Bytes range_stream(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& coded,
                          const std::vector<std::vector<std::uint32_t>>& counts) {
  // One encoder runs through all pairs, so the reader has to meet the contexts in this same order.
  // Each context must be a row of counts and each symbol a column of it.
  const auto tables = cdfs(counts);
  codec_kernels::testing::RangeEncoder encoder;
  for (const auto& [context, symbol] : coded) encoder.encode(tables[context], symbol);
  return encoder.finish();
}

// The offset counts from the start of the file, not of the data section: encode_archive uses it
// directly on the whole file's bytes.
struct Tensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

inline std::vector<Tensor> tensors_of(const std::filesystem::path& file,
                                      std::uint64_t& data_offset) {
  const safetensors::SafetensorsIndex index = safetensors::parse_safetensors(file);
  data_offset = index.data_offset;
  std::vector<Tensor> out;
  for (const auto& t : index.tensors) out.push_back({t.name, t.dtype, t.shape, t.offset, t.length});
  // Records, and with them the coded streams, follow the order of the data in the file rather than
  // the order of the index.
  std::sort(out.begin(), out.end(),
            [](const Tensor& a, const Tensor& b) { return a.offset < b.offset; });
  return out;
}

// The product of all dimensions but the last: {2, 3, 64} gives 6. A shape of one or no dimensions
// gives 1, and so does a zero among the leading ones.
inline std::uint64_t rows_of(const std::vector<std::uint64_t>& shape) {
  std::uint64_t rows = 1;
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  return std::max<std::uint64_t>(rows, 1);
}

// "a.b.weight" becomes "a.b". A name without a dot comes back whole, since rfind then returns
// npos.
inline std::string stem_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

}  // namespace writer_detail

// Encodes `child_file` (a 4-bit MLX SafeTensors file) against `parent_file` (the same model at
// `parent_bits`): weights as context-weight records, scales and biases as context-scale records,
// tensors equal to the parent's as exact-parent records, the rest (and `options.independent`) as
// fallbacks. Throws std::invalid_argument where the pair cannot be coded (a correction outside the
// alphabet, a symbol without frequency).
inline ArchiveParts encode_archive(const std::filesystem::path& parent_file,
                                   const std::filesystem::path& child_file, int parent_bits,
                                   const WriterOptions& options = {}) {
  using namespace writer_detail;
  constexpr int child_bits = 4;
  // The largest 4-bit code. It also serves as the offset that turns corrections from -15 to 15
  // into symbols from 0 to 30.
  constexpr int child_max = 15;
  const Bytes parent = *base::read_file_bounded(parent_file, 1u << 30);
  const Bytes child = *base::read_file_bounded(child_file, 1u << 30);
  std::uint64_t parent_data = 0;
  std::uint64_t child_data = 0;
  std::map<std::string, Tensor> parent_tensors;
  for (const Tensor& t : tensors_of(parent_file, parent_data)) parent_tensors[t.name] = t;
  const std::vector<Tensor> child_tensors = tensors_of(child_file, child_data);
  std::map<std::string, Tensor> child_by_name;
  for (const Tensor& t : child_tensors) child_by_name[t.name] = t;
  const auto slice = [](const Bytes& bytes, std::uint64_t offset, std::uint64_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  const base::ZstdCompressOptions zstd{.level = options.zstd_level};
  ArchiveParts parts;

  // The parent as a private intramodel stream of 64 KiB zstd blocks.
  namespace stream = private_zediduradi_reader::testing;
  // Only the last block may be shorter: a parent of 150000 bytes is cut into 65536, 65536 and
  // 18928.
  std::vector<stream::Block> blocks;
  for (std::uint64_t at = 0; at < parent.size(); at += 65536) {
    blocks.push_back(stream::encode_block(
        slice(parent, at, std::min<std::uint64_t>(65536, parent.size() - at)), "U8", "zstd", ""));
  }
  const Bytes parent_stream = stream::stream_bytes(
      stream::stream_parts(blocks, "model.safetensors", 65536, base::sha256_hex(parent)));

  JsonArray records;
  std::vector<std::pair<std::string, Bytes>> fallbacks;
  // These point into child_tensors, which is const and lives to the end of the function. They are
  // filled in record order, and the coding loops below walk them in that order.
  std::vector<const Tensor*> scale_records;
  std::vector<const Tensor*> weight_records;
  for (const Tensor& t : child_tensors) {
    // The hash covers the child's own bytes whatever codec is chosen, so it describes the restored
    // tensor and not its payload.
    Json record = JsonObject{
        {"dtype", t.dtype},   {"length", t.length},
        {"name", t.name},     {"offset", t.offset},
        {"payload", nullptr}, {"sha256", base::sha256_hex(slice(child, t.offset, t.length))}};
    JsonArray shape;
    for (const std::uint64_t d : t.shape) shape.emplace_back(d);
    record["shape"] = Json(std::move(shape));
    const auto p = parent_tensors.find(t.name);
    const std::string stem = stem_of(t.name);
    // Coding a weight reads scales and biases on both sides, so all four companions must exist.
    const bool affine =
        child_by_name.contains(stem + ".scales") && child_by_name.contains(stem + ".biases") &&
        parent_tensors.contains(stem + ".scales") && parent_tensors.contains(stem + ".biases");
    std::string codec = "independent";
    // The order of the tests matters. The forced list and a missing parent come first, and the
    // context codecs come before the byte comparison, so a scale or weight equal to its parent's
    // is still context coded.
    if (options.independent.contains(t.name) || p == parent_tensors.end()) {
      codec = "independent";
    } else if (t.dtype == "U32" && t.name.ends_with(".weight") && affine) {
      codec = "context-weight";
    } else if ((t.name.ends_with(".scales") || t.name.ends_with(".biases")) &&
               p->second.length == t.length) {
      codec = "context-scale";
    } else if (p->second.dtype == t.dtype && p->second.shape == t.shape &&
               slice(parent, p->second.offset, p->second.length) ==
                   slice(child, t.offset, t.length)) {
      codec = "exact-parent";
    }
    record["codec"] = codec;
    if (codec == "independent") {
      char name[64];
      // Numbered by the fallbacks stored so far, not by record, so the first is
      // payloads/fallback-00000000.zst. The same name goes into the record and the member list.
      std::snprintf(name, sizeof name, "payloads/fallback-%08zu.zst", fallbacks.size());
      record["payload"] = std::string(name);
      fallbacks.emplace_back(name, base::zstd_compress(slice(child, t.offset, t.length), zstd));
    } else {
      record["parent_name"] = t.name;
    }
    if (codec == "context-weight" || codec == "context-scale") {
      const std::string weight = codec == "context-weight" ? t.name : stem + ".weight";
      const Tensor& w = child_by_name.count(weight) ? child_by_name[weight] : t;
      // The last dimension of the scales is the number of groups in a row. Scales of shape {4096,
      // 8} mean 8 groups and 512 values per row.
      const std::uint64_t groups = child_by_name[stem + ".scales"].shape.back();
      record["scale_name"] = stem + ".scales";
      record["bias_name"] = stem + ".biases";
      record["groups_per_row"] = groups;
      record["values_per_row"] = 64 * groups;
      (void)w;
      (codec == "context-weight" ? weight_records : scale_records).push_back(&t);
    }
    records.push_back(std::move(record));
  }

  // Scales: ULP differences from the prediction under contexts of its low ten bits (version 3), or
  // two XORed byte lanes (versions 1 and 2).
  const float parent_top = static_cast<float>((1 << parent_bits) - 1);
  const float child_top = static_cast<float>(child_max);
  std::vector<std::vector<std::uint16_t>> scale_words;  // prediction, then the child's, per record
  std::vector<std::vector<std::uint16_t>> child_words;
  // Counts the child's bytes over all scale and bias records, which is the size these records
  // restore to together.
  std::uint64_t raw_scale_bytes = 0;
  for (const Tensor* t : scale_records) {
    const Tensor& p = parent_tensors[t->name];
    std::vector<std::uint16_t> predicted;
    std::vector<std::uint16_t> actual;
    // The elements are two bytes wide in both files, which is why equal byte lengths are enough to
    // pair them by index.
    for (std::uint64_t i = 0; i < t->length / 2; ++i) {
      const float value = half_value(unit_at(parent, p.offset + 2 * i), p.dtype);
      // The same value range is divided into fewer steps, so the step grows: for an 8-bit parent
      // by 255 / 15 = 17. Biases take the same route. Multiplication comes first and each step
      // rounds to float; another order could change the last bit and with it the correction.
      const float q = value * parent_top;
      const float r = q / child_top;
      predicted.push_back(half_unit(r, t->dtype));
      actual.push_back(unit_at(child, t->offset + 2 * i));
    }
    scale_words.push_back(std::move(predicted));
    child_words.push_back(std::move(actual));
    raw_scale_bytes += t->length;
  }
  Json scale_codec =
      JsonObject{{"payload", std::string(SCALE_PAYLOAD)}, {"raw_bytes", raw_scale_bytes}};
  Bytes scale_stream;
  std::optional<Bytes> scale_model;
  if (options.version == 3) {
    std::int64_t low = 0;
    std::int64_t high = 0;
    bool any = false;
    for (std::size_t r = 0; r < scale_words.size(); ++r) {
      for (std::size_t i = 0; i < scale_words[r].size(); ++i) {
        // The bit patterns are subtracted as integers, so neighbouring half floats of one sign
        // differ by 1, while a change of sign gives a large difference.
        const std::int64_t d = std::int64_t{child_words[r][i]} - scale_words[r][i];
        // The first difference replaces the initial zero, so the range need not contain zero: 3, 5
        // and 4 give low 3 and an alphabet of 3. Without scale records both bounds stay 0 and the
        // alphabet is 1.
        low = any ? std::min(low, d) : d;
        high = any ? std::max(high, d) : d;
        any = true;
      }
    }
    const std::int64_t alphabet = high - low + 1;
    if (alphabet > 65536) throw std::invalid_argument("scale corrections exceed the alphabet");
    std::vector<std::vector<std::uint32_t>> counts(1024, std::vector<std::uint32_t>(alphabet));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> coded;
    for (std::size_t r = 0; r < scale_words.size(); ++r) {
      for (std::size_t i = 0; i < scale_words[r].size(); ++i) {
        // The context comes from the prediction alone, which a decoder can compute before it has
        // read the symbol.
        const std::uint32_t context = scale_words[r][i] & 1023u;
        const auto symbol =
            static_cast<std::uint32_t>(std::int64_t{child_words[r][i]} - scale_words[r][i] - low);
        ++counts[context][symbol];
        coded.emplace_back(context, symbol);
      }
    }
    // Coding waits until all pairs are counted, because the tables are fixed for the whole stream.
    // It also means that each coded symbol has a count of at least 1.
    scale_stream = range_stream(coded, counts);
    scale_model = base::zstd_compress(counts_u32le(counts), zstd);
    scale_codec["kind"] = "ulp-delta-context-v1";
    scale_codec["context_bits"] = 10;
    scale_codec["alphabet"] = alphabet;
    scale_codec["delta_min"] = low;
    scale_codec["counts_dtype"] = "u32le";
    scale_codec["counts_shape"] = JsonArray{1024, alphabet};
    scale_codec["model_payload"] = std::string(SCALE_MODEL_PAYLOAD);
    scale_codec["model_payload_bytes"] = static_cast<std::uint64_t>(scale_model->size());
    scale_codec["model_payload_sha256"] = base::sha256_hex(*scale_model);
  } else {
    std::vector<std::vector<std::uint32_t>> counts(2, std::vector<std::uint32_t>(256));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> coded;
    for (std::size_t r = 0; r < scale_words.size(); ++r) {
      // Each record contributes its whole low-byte lane and then its whole high-byte lane before
      // the next record starts. The lane is the context.
      for (std::uint32_t lane = 0; lane < 2; ++lane) {
        for (std::size_t i = 0; i < scale_words[r].size(); ++i) {
          // Equal bytes give 0. A prediction of 0x3C01 against a child of 0x3C03 puts 2 in lane 0
          // and 0 in lane 1.
          const std::uint32_t x = ((scale_words[r][i] ^ child_words[r][i]) >> (8 * lane)) & 0xFFu;
          ++counts[lane][x];
          coded.emplace_back(lane, x);
        }
      }
    }
    scale_stream = range_stream(coded, counts);
    scale_codec["counts"] = counts_json(counts);
  }
  scale_codec["payload_bytes"] = static_cast<std::uint64_t>(scale_stream.size());

  // Weights: corrections of the requantized parent code under contexts of the prediction, the
  // fraction bin and (from version 2 on) the parent code modulo 16.
  const int modulus = options.version == 1 ? 1 : 16;
  const std::size_t contexts = static_cast<std::size_t>(16 * 128 * modulus);
  std::vector<std::vector<std::uint32_t>> weight_counts(contexts, std::vector<std::uint32_t>(31));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> weight_coded;
  std::uint64_t weight_values = 0;
  for (const Tensor* t : weight_records) {
    const std::string stem = stem_of(t->name);
    const Tensor& pw = parent_tensors[t->name];
    const Tensor& ps = parent_tensors[stem + ".scales"];
    const Tensor& pb = parent_tensors[stem + ".biases"];
    const Tensor& cs = child_by_name[stem + ".scales"];
    const Tensor& cb = child_by_name[stem + ".biases"];
    const std::uint64_t rows = rows_of(t->shape);
    const std::uint64_t groups = cs.shape.back();
    // Each group holds 64 values under one scale and one bias, and both code arrays are unpacked
    // to this length.
    const std::uint64_t n = rows * groups * 64;
    const std::vector<std::uint16_t> parent_codes = vellox::testing::mlx_reference::unpack_codes(
        std::span(parent.data() + pw.offset, pw.length), static_cast<unsigned>(parent_bits), n);
    const std::vector<std::uint16_t> child_codes = vellox::testing::mlx_reference::unpack_codes(
        std::span(child.data() + t->offset, t->length), child_bits, n);
    // Scales and biases are stored row after row, so one running group number indexes them across
    // all rows.
    for (std::uint64_t g = 0; g < rows * groups; ++g) {
      const float p_scale = half_value(unit_at(parent, ps.offset + 2 * g), ps.dtype);
      const float p_bias = half_value(unit_at(parent, pb.offset + 2 * g), pb.dtype);
      const float c_scale = half_value(unit_at(child, cs.offset + 2 * g), cs.dtype);
      const float c_bias = half_value(unit_at(child, cb.offset + 2 * g), cb.dtype);
      for (std::uint64_t k = 0; k < 64; ++k) {
        const std::uint64_t i = 64 * g + k;
        const float a = static_cast<float>(parent_codes[i]) * p_scale;
        const float b = a + p_bias;
        // The parent's value measured in the child's steps. With parent code 40, scale 0.125 and
        // bias -1, b is 4; a child scale of 2 and bias of -1 then give v = 2.5.
        float v = (b - c_bias) / c_scale;
        // A zero child scale gives NaN for 0 / 0 and an infinity otherwise. They are replaced
        // before the floor and integer conversions below, which have no usable result for them.
        if (v != v) v = 0.0f;
        if (v == INFINITY) v = child_top;
        if (v == -INFINITY) v = 0.0f;
        const float nearest = vellox::testing::mlx_reference::round_half_even(v);
        // Clamped to a valid child code after rounding. The 2.5 above rounds half to even and
        // predicts 2.
        const int prediction = static_cast<int>(std::min(std::max(nearest, 0.0f), child_top));
        // The fraction is taken from v before clamping and counts up from the floor, so -0.25 has
        // fraction 0.75 and bin 96. For 2.5 the bin is 64.
        int bin = static_cast<int>(std::floor((v - std::floor(v)) * 128.0f));
        // The upper bound is needed: for a tiny negative v the subtraction rounds to 1.0 and would
        // give bin 128, which belongs to the next prediction.
        bin = std::min(std::max(bin, 0), 127);
        // Prediction, bin and parent code are packed from the most to the least significant. The
        // example gives (2 * 128 + 64) * 16 + 40 % 16 = 5128.
        const std::uint32_t context = static_cast<std::uint32_t>(
            (prediction * 128 + bin) * modulus + parent_codes[i] % modulus);
        // Both codes lie in 0 to 15, so the sum lies in 0 to 30. A child code of 3 against a
        // prediction of 2 becomes symbol 16.
        const std::uint32_t symbol =
            static_cast<std::uint32_t>(child_codes[i] - prediction + child_max);
        ++weight_counts[context][symbol];
        weight_coded.emplace_back(context, symbol);
      }
    }
    weight_values += n;
  }
  const Bytes weight_stream = range_stream(weight_coded, weight_counts);
  // A symbol plus alphabet_offset is the correction, so 16 means +1. The value of block_weights is
  // only recorded here; the stream itself is coded in one run.
  Json weight_codec =
      JsonObject{{"alphabet", 31},
                 {"alphabet_offset", -15},
                 {"block_weights", 524288},
                 {"fraction_bins", 128},
                 {"payload", std::string(WEIGHT_PAYLOAD)},
                 {"payload_bytes", static_cast<std::uint64_t>(weight_stream.size())},
                 {"weights", weight_values}};
  std::optional<Bytes> weight_model;
  if (options.version == 1) {
    weight_codec["counts"] = counts_json(weight_counts);
  } else {
    // The full table has 32768 * 31 counts, 4063232 bytes before compression, most contexts
    // included whether they were used or not.
    weight_model = base::zstd_compress(counts_u32le(weight_counts), zstd);
    weight_codec["parent_code_modulus"] = 16;
    weight_codec["counts_dtype"] = "u32le";
    weight_codec["counts_shape"] = JsonArray{static_cast<std::uint64_t>(contexts), 31};
    weight_codec["model_payload"] = std::string(WEIGHT_MODEL_PAYLOAD);
    weight_codec["model_payload_bytes"] = static_cast<std::uint64_t>(weight_model->size());
    weight_codec["model_payload_sha256"] = base::sha256_hex(*weight_model);
  }

  // Everything before the tensor data, which is the SafeTensors length field and JSON header. The
  // records cover only tensor bytes, so the header needs a payload of its own.
  const Bytes prefix = base::zstd_compress(slice(child, 0, child_data), zstd);
  // The parent is described twice: archive_bytes and archive_sha256 cover the compressed stream
  // stored as a member, while bytes and sha256 cover the file it restores to.
  parts.manifest = JsonObject{
      {"child", JsonObject{{"bytes", static_cast<std::uint64_t>(child.size())},
                           {"sha256", base::sha256_hex(child)}}},
      {"format", std::string(FORMAT)},
      {"parent", JsonObject{{"archive_bytes", static_cast<std::uint64_t>(parent_stream.size())},
                            {"archive_sha256", base::sha256_hex(parent_stream)},
                            {"bytes", static_cast<std::uint64_t>(parent.size())},
                            {"sha256", base::sha256_hex(parent)}}},
      {"prefix", JsonObject{{"bytes", child_data},
                            {"payload", std::string(PREFIX_PAYLOAD)},
                            {"payload_bytes", static_cast<std::uint64_t>(prefix.size())}}},
      {"private_research_only", true},
      {"records", Json(std::move(records))},
      {"scale_codec", std::move(scale_codec)},
      {"version", options.version},
      {"weight_codec", std::move(weight_codec)}};
  // The option has an effect for version 1 alone; later versions get the object regardless.
  if (options.version >= 2 || options.declare_quantization) {
    parts.manifest["quantization"] =
        JsonObject{{"child_bits", child_bits}, {"group_size", 64}, {"parent_bits", parent_bits}};
  }
  // This is the order in which write_archive stores the members. The two model members exist only
  // in the versions that keep their counts outside the manifest.
  parts.members.emplace_back(std::string(PARENT_ARCHIVE), parent_stream);
  parts.members.emplace_back(std::string(PREFIX_PAYLOAD), prefix);
  for (auto& fallback : fallbacks) parts.members.push_back(std::move(fallback));
  parts.members.emplace_back(std::string(WEIGHT_PAYLOAD), weight_stream);
  if (weight_model) parts.members.emplace_back(std::string(WEIGHT_MODEL_PAYLOAD), *weight_model);
  parts.members.emplace_back(std::string(SCALE_PAYLOAD), scale_stream);
  if (scale_model) parts.members.emplace_back(std::string(SCALE_MODEL_PAYLOAD), *scale_model);
  return parts;
}

// The stored ZIP: the manifest (its canonical form, or `manifest_text` when given) first.
inline void write_archive(const std::filesystem::path& path, const ArchiveParts& parts,
                          const std::optional<std::string>& manifest_text = std::nullopt) {
  base::ZipWriter zip(path);
  // value_or evaluates its argument in either case, so parts.manifest has to be serialisable even
  // when manifest_text replaces it.
  const std::string text = manifest_text.value_or(format::canonical_json(parts.manifest));
  zip.add(format::zip_info(std::string(MANIFEST)),
          base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Names and bytes go out exactly as the parts hold them; nothing is compared with the manifest,
  // so altered parts are written as they are.
  for (const auto& [name, bytes] : parts.members) zip.add(format::zip_info(name), bytes);
  zip.finish();
}

}  // namespace vellox::private_mlx_context_reader::testing
