// Test, fuzz and benchmark fixtures for the GGUF source-closure reader: a BF16 SafeTensors source,
// the GGUF target that the tests' GGUF writer makes of it, and a sealed closure archive that
// rebuilds the target from the source. The quantizer and the predictions here are written apart
// from the reader's (their own half-float rounding), so that a restore checks the reader against
// arithmetic it did not produce.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/models/gguf_source_closure/gguf_source_closure.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::testing::gguf_closure {

namespace closure = vellox::gguf_source_closure;

// One BF16 tensor of the source.
struct SourceTensor {
  // Targets refer to the tensor by this name, so names must be unique within a spec; a repeated
  // one would replace the earlier entry in the lookup of make_closure.
  std::string name;
  // The product of the dimensions times 2 must equal the size of `data`; nothing here checks it.
  std::vector<std::uint64_t> shape;
  base::Bytes data;  // 2 bytes per element
};

// One tensor of the target, in target order.
struct TargetTensor {
  std::string name;
  // A view that owns nothing: the text must outlive the spec, as the closure:: codec constants do.
  std::string_view codec;
  // Must match a SourceTensor name; an unknown one makes the map lookup in make_closure throw
  // std::out_of_range.
  std::string source = {};       // the source tensor of a derived codec
  std::uint32_t type_id = 0;     // independent tensors only; derived ones follow their codec
  base::Bytes independent = {};  // the bytes of an independent tensor
};

// Input of make_closure. It needs at least one tensor, because the prefix is defined as everything
// before the first one.
struct ClosureSpec {
  std::vector<SourceTensor> sources;
  std::vector<TargetTensor> tensors;
  base::Bytes suffix = {};  // bytes after the last tensor, none when empty
};

struct Closure {
  base::Bytes source;                           // the SafeTensors file
  base::Bytes target;                           // the GGUF file the closure rebuilds
  base::Json manifest;                          // sealed
  // Names come from the digest of the stored bytes, so equal payloads share one entry.
  std::map<std::string, base::Bytes> payloads;  // stored member bytes by member name
};

// ---- Arithmetic of the fixtures' own
// ----------------------------------------------------------------

inline float bf16_float(std::uint16_t word) {
  // BF16 is the upper half of a binary32 pattern, so widening is exact: 0x3F80 becomes 0x3F800000,
  // which is 1.0.
  const std::uint32_t bits = std::uint32_t{word} << 16;
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}

inline std::uint16_t bf16_word(const base::Bytes& data, std::size_t i) {
  // Little-endian, with `i` counting elements rather than bytes.
  return static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
}

// Binary16 bits of a finite float, rounded to nearest even through exact double arithmetic.
inline std::uint16_t half_bits(float value) {
  // signbit rather than a comparison with zero, so that -0.0 keeps its sign.
  const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  const double magnitude = std::fabs(static_cast<double>(value));
  // 65520 lies halfway between 65504, the largest finite half, and 65536; the tie goes to even,
  // which here means infinity.
  if (magnitude >= 65520.0) return sign | 0x7C00;
  // Below 2^-14 the result is subnormal and counts units of 2^-24. A value just under the limit
  // may round up to 1024, which is 0x0400, the pattern of the smallest normal half, so that carry
  // needs no extra step.
  if (magnitude < std::ldexp(1.0, -14)) {
    return static_cast<std::uint16_t>(
        sign | static_cast<std::uint16_t>(std::nearbyint(std::ldexp(magnitude, 24))));
  }
  int exponent = 0;
  std::frexp(magnitude, &exponent);
  // frexp gives a fraction in [0.5, 1), so its exponent is one higher than that of the 1.f form:
  // for 1.0 it reports 1 and the code needs 0.
  --exponent;  // magnitude = 1.f * 2^exponent
  double mantissa = std::nearbyint((std::ldexp(magnitude, -exponent) - 1.0) * 1024.0);
  // Rounding can fill all ten bits: a value just below 2.0 gives 1024, which has to become
  // mantissa 0 with the next exponent.
  if (mantissa == 1024.0) {
    mantissa = 0;
    ++exponent;
  }
  if (exponent > 15) return sign | 0x7C00;
  // The exponent is stored with a bias of 15, so 1.5 has exponent 0 and mantissa 512 and becomes
  // 0x3E00.
  return static_cast<std::uint16_t>(sign | ((exponent + 15) << 10) |
                                    static_cast<std::uint16_t>(mantissa));
}

inline float half_float(std::uint16_t bits) {
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  if (exponent == 0x1F) return mantissa != 0 ? NAN : static_cast<float>(sign * INFINITY);
  if (exponent == 0) return static_cast<float>(sign * std::ldexp(mantissa, -24));
  // The implicit leading bit is the 1024, and 25 is the bias 15 plus the 10 mantissa bits: 0x3E00
  // gives 1536 * 2^-10 = 1.5.
  return static_cast<float>(sign * std::ldexp(1024 + mantissa, exponent - 25));
}

inline base::Bytes widen(const base::Bytes& bf16) {
  base::Bytes out;
  // Writes 4 little-endian bytes per element, the lower two of them zero because BF16 has no bits
  // there.
  for (std::size_t i = 0; i < bf16.size() / 2; ++i) {
    const float value = bf16_float(bf16_word(bf16, i));
    base::store_le<std::uint32_t>(out, [&] {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      return bits;
    }());
  }
  return out;
}

// An F32 target that differs from the widened source in some low mantissa bits.
inline base::Bytes perturbed_f32(const base::Bytes& bf16) {
  base::Bytes out = widen(bf16);
  // Touches the lowest byte of every third float. The mask is never zero: `i` is a multiple of 4
  // while 0x5A leaves remainder 2, so each visited float really changes; at i = 12 the mask is
  // 0x66.
  for (std::size_t i = 0; i < out.size(); i += 12) out[i] ^= static_cast<std::uint8_t>(0x5A + i);
  return out;
}

// A plain Q8_0 quantizer: scale amax / 127 as binary16, codes round(x / scale) away from zero.
inline base::Bytes q8_target(const base::Bytes& bf16) {
  base::Bytes out;
  // A block is 32 elements: 64 source bytes become 34 target bytes, a 2-byte scale followed by 32
  // codes. A trailing partial block is dropped, so sources need a multiple of 32 elements.
  for (std::size_t block = 0; block < bf16.size() / 64; ++block) {
    float amax = 0;
    for (int j = 0; j < 32; ++j) {
      amax = std::max(amax, std::fabs(bf16_float(bf16_word(bf16, block * 32 + j))));
    }
    const float d = amax / 127.0f;
    // An all-zero block has scale 0; the zero inverse then gives zero codes instead of a division
    // by zero.
    const float inverse = d != 0 ? 1.0f / d : 0.0f;
    base::store_le<std::uint16_t>(out, half_bits(d));
    for (int j = 0; j < 32; ++j) {
      // Multiplies by the inverse of the unrounded scale and rounds halves away from zero, whereas
      // q8_corrections divides by the stored half and rounds halves to even. The two can therefore
      // disagree on a code, and the code corrections absorb the difference.
      const float code = std::round(bf16_float(bf16_word(bf16, block * 32 + j)) * inverse);
      out.push_back(
          static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(code, -128.0f, 127.0f))));
    }
  }
  return out;
}

// The scale and code corrections that turn the predictions into `target`.
inline std::pair<base::Bytes, base::Bytes> q8_corrections(const base::Bytes& bf16,
                                                          const base::Bytes& target) {
  base::Bytes scales, codes;
  for (std::size_t block = 0; block < bf16.size() / 64; ++block) {
    float amax = 0;
    for (int j = 0; j < 32; ++j) {
      amax = std::max(amax, std::fabs(bf16_float(bf16_word(bf16, block * 32 + j))));
    }
    // The same formula as in q8_target, so for targets made there the scale correction is zero; a
    // target with other scales gets a non-zero XOR.
    const std::uint16_t predicted = half_bits(amax / 127.0f);
    const std::uint16_t actual =
        static_cast<std::uint16_t>(target[34 * block] | (target[34 * block + 1] << 8));
    base::store_le<std::uint16_t>(scales, predicted ^ actual);
    // The guess uses the scale stored in the target, not the predicted one, so whoever applies the
    // corrections must restore the scale before predicting the codes.
    float divisor = half_float(actual);
    // A zero scale would divide 0 by 0 in an all-zero block; with 1 the guess is simply 0.
    if (divisor == 0) divisor = 1.0f;
    for (int j = 0; j < 32; ++j) {
      const float code = std::clamp(
          std::nearbyint(bf16_float(bf16_word(bf16, block * 32 + j)) / divisor), -128.0f, 127.0f);
      const auto guess = static_cast<std::uint8_t>(static_cast<std::int8_t>(code));
      // The difference is taken modulo 256 and undone by a byte addition: target 0xFF and guess
      // 0x01 give 0xFE, and 0x01 + 0xFE is 0xFF again.
      codes.push_back(static_cast<std::uint8_t>(target[34 * block + 2 + j] - guess));
    }
  }
  return {scales, codes};
}

// BF16 values of a smooth, signed ramp with a few large ones, `seed` varying them.
inline base::Bytes bf16_ramp(std::size_t elements, unsigned seed) {
  base::Bytes out;
  for (std::size_t i = 0; i < elements; ++i) {
    // The remainder is cast to int before 100 is subtracted, as the unsigned type would wrap below
    // zero. Values run from -3.125 to 3.125, with every 29th element scaled to at most 175 in
    // magnitude.
    const float value = static_cast<float>((static_cast<int>((i * 37 + seed * 11) % 201) - 100)) *
                        (i % 29 == 0 ? 1.75f : 0.03125f);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Dropping the lower half truncates instead of rounding. With seed 1 the first element is -89
    // * 1.75 = -155.75 and is stored as -155.0.
    base::store_le<std::uint16_t>(out, static_cast<std::uint16_t>(bits >> 16));
  }
  return out;
}

// ---- Closures
// ---------------------------------------------------------------------------------------

inline std::string sha256_of(const base::Bytes& data) { return format::sha256_bytes(data); }

// Computes the generator binding, then the manifest digest over the result.
inline void seal(base::Json& manifest) {
  // The generator digest has to be set first, because the manifest digest covers the generator
  // object. Call this again after any edit of the manifest, or both digests go stale.
  base::Json& generator = manifest["generator"];
  base::JsonObject binding;
  for (const base::JsonMember& member : generator.as_object()) {
    // A digest cannot cover itself, so its own key is left out here, and `manifest_sha256`
    // likewise below.
    if (member.key != "sha256") binding.insert_or_assign(member.key, member.value);
  }
  generator["sha256"] = format::sha256_bytes(format::canonical_json(base::Json(binding)));
  base::JsonObject body;
  for (const base::JsonMember& member : manifest.as_object()) {
    if (member.key != "manifest_sha256") body.insert_or_assign(member.key, member.value);
  }
  manifest["manifest_sha256"] = format::sha256_bytes(format::canonical_json(base::Json(body)));
}

// A payload descriptor for `raw`, its zlib stream kept in `payloads`.
inline base::Json payload(std::map<std::string, base::Bytes>& payloads, const base::Bytes& raw) {
  const base::Bytes stored = base::zlib_compress(raw, 6);
  // The name is the digest of the compressed bytes, not of the raw ones; identical content lands
  // on the same member, and storing it twice is harmless.
  const std::string member = "payloads/" + sha256_of(stored) + ".zlib";
  payloads[member] = stored;
  return base::Json(base::JsonObject{{"member", member},
                                     {"stored_bytes", stored.size()},
                                     {"stored_sha256", sha256_of(stored)},
                                     {"raw_bytes", raw.size()},
                                     {"raw_sha256", sha256_of(raw)}});
}

// Works in three passes: build each tensor's bytes and corrections, lay them out as a GGUF file
// and work out the offsets, then describe every byte range of that file in the manifest. Prefix,
// gaps, tensors and suffix together must cover the target without overlap.
inline Closure make_closure(const ClosureSpec& spec) {
  // Holds pointers into `spec`, which stays alive for the whole call.
  std::map<std::string, const SourceTensor*> sources;
  std::vector<StTensor> st;
  for (const SourceTensor& tensor : spec.sources) {
    sources[tensor.name] = &tensor;
    st.push_back({tensor.name, "BF16", tensor.shape, tensor.data});
  }
  Closure out;
  out.source = safetensors_bytes(st);

  struct Built {
    const TargetTensor* tensor;
    std::uint32_t type_id;
    std::uint64_t elements;
    base::Bytes bytes;
    // The order is kept in the record's payload list: scales before codes for Q8, a single XOR
    // mask for F32.
    std::vector<base::Bytes> corrections;
  };
  std::vector<Built> built;
  for (const TargetTensor& tensor : spec.tensors) {
    Built b{&tensor, tensor.type_id, 0, {}, {}};
    const base::Bytes* bf16 = tensor.source.empty() ? nullptr : &sources.at(tensor.source)->data;
    if (tensor.codec == closure::CODEC_INDEPENDENT) {
      b.bytes = tensor.independent;
      // The result is used directly, so an independent tensor needs a type id that the GGUF table
      // knows.
      const gguf::GGMLType* type = gguf::find_ggml_type(tensor.type_id);
      // Whole blocks times elements per block; the division comes first, so the byte size should
      // be a multiple of the block size.
      b.elements = b.bytes.size() / type->block_bytes * type->block_elements;
    } else if (tensor.codec == closure::CODEC_F32_EXACT || tensor.codec == closure::CODEC_F32_XOR) {
      b.type_id = 0;
      b.elements = bf16->size() / 2;
      b.bytes = tensor.codec == closure::CODEC_F32_EXACT ? widen(*bf16) : perturbed_f32(*bf16);
      if (tensor.codec == closure::CODEC_F32_XOR) {
        // XOR of target and widened source: applying the mask to the widened source again yields
        // the target. The exact codec needs no mask and stores no payload.
        const base::Bytes widened = widen(*bf16);
        base::Bytes correction(b.bytes.size());
        for (std::size_t i = 0; i < correction.size(); ++i) correction[i] = b.bytes[i] ^ widened[i];
        b.corrections.push_back(correction);
      }
    } else {
      // Any codec not matched above ends up here and is treated as Q8.
      b.type_id = 8;
      b.elements = bf16->size() / 2;
      b.bytes = q8_target(*bf16);
      auto [scales, codes] = q8_corrections(*bf16, b.bytes);
      b.corrections = {scales, codes};
    }
    built.push_back(std::move(b));
  }

  std::vector<GgufTensor> gguf_tensors;
  for (const Built& b : built) {
    // The fixture declares each target tensor with one dimension, its element count, whatever the
    // shape of its source.
    gguf_tensors.push_back({b.tensor->name, b.type_id, b.elements, b.bytes});
  }
  out.target = gguf_file(gguf_tensors);
  // Where the writer put each tensor: after the header padded to 32 bytes, each aligned to 32.
  std::uint64_t header = 24;
  // Per tensor: 8 bytes of name length, the name, a 4-byte dimension count, one 8-byte dimension,
  // a 4-byte type and an 8-byte offset. This repeats the layout of the GGUF writer, so the two
  // must change together. In sample_closure the names total 72 bytes, giving 24 + 5 * 32 + 72 =
  // 256.
  for (const Built& b : built) header += 8 + b.tensor->name.size() + 4 + 8 + 4 + 8;
  std::uint64_t at = (header + 31) / 32 * 32;
  std::vector<std::uint64_t> offsets;
  for (const Built& b : built) {
    offsets.push_back(at);
    // Rounds up to the next multiple of 32: a 40-byte tensor at 256 ends at 296, and the next one
    // starts at 320.
    at = (at + b.bytes.size() + 31) / 32 * 32;
  }
  // Must precede the manifest, whose target size and digest include the suffix.
  out.target.insert(out.target.end(), spec.suffix.begin(), spec.suffix.end());

  base::JsonArray records;
  // Starting at the first offset means that the first record never has a gap; the bytes before it
  // belong to the prefix.
  std::uint64_t end = offsets.at(0);
  for (std::size_t i = 0; i < built.size(); ++i) {
    const Built& b = built[i];
    const gguf::GGMLType* type = gguf::find_ggml_type(b.type_id);
    base::Json gap = nullptr;
    // Padding is stored as a payload of its own, 24 bytes in the example above. A tensor that ends
    // on a multiple of 32 leaves no gap, and the field stays null.
    if (offsets[i] > end) {
      gap = payload(out.payloads,
                    base::Bytes(out.target.begin() + end, out.target.begin() + offsets[i]));
    }
    base::JsonArray payloads;
    if (b.tensor->codec == closure::CODEC_INDEPENDENT)
      payloads.push_back(payload(out.payloads, b.bytes));
    // An exact F32 tensor has neither kind of payload, so its record lists none and the source
    // alone rebuilds it.
    for (const base::Bytes& correction : b.corrections) {
      payloads.push_back(payload(out.payloads, correction));
    }
    base::Json source = nullptr;
    // The digest and length recorded here cover this tensor's data alone, while the manifest's
    // top-level source entry covers the whole SafeTensors file.
    if (!b.tensor->source.empty()) {
      const SourceTensor& tensor = *sources.at(b.tensor->source);
      base::JsonArray shape;
      for (const std::uint64_t dimension : tensor.shape) shape.emplace_back(dimension);
      source = base::Json(base::JsonObject{{"name", tensor.name},
                                           {"sha256", sha256_of(tensor.data)},
                                           {"dtype", "BF16"},
                                           {"shape", shape},
                                           {"length", tensor.data.size()}});
    }
    records.push_back(
        base::Json(base::JsonObject{{"name", b.tensor->name},
                                    {"codec", b.tensor->codec},
                                    {"offset", offsets[i]},
                                    {"length", b.bytes.size()},
                                    {"type_id", b.type_id},
                                    {"dtype", type->name},
                                    {"shape", base::JsonArray{base::Json(b.elements)}},
                                    {"target_sha256", sha256_of(b.bytes)},
                                    {"gap_before", gap},
                                    {"payloads", payloads},
                                    {"source", source}}));
    // The unpadded end, so that the next round sees the alignment bytes as a gap.
    end = offsets[i] + b.bytes.size();
  }
  const base::Json prefix =
      payload(out.payloads, base::Bytes(out.target.begin(), out.target.begin() + offsets.at(0)));
  const base::Json suffix =
      spec.suffix.empty() ? base::Json(nullptr) : payload(out.payloads, spec.suffix);
  // The two empty digests are placeholders that seal fills in.
  out.manifest = base::Json(base::JsonObject{
      {"format", closure::FORMAT},
      {"version", 1},
      {"private_reader_only", true},
      {"access", closure::access_contract()},
      {"compression", base::JsonObject{{"codec", closure::COMPRESSION}}},
      {"manifest_sha256", ""},
      {"source", base::JsonObject{{"format", "safetensors"},
                                  {"bytes", out.source.size()},
                                  {"sha256", sha256_of(out.source)}}},
      {"generator", base::JsonObject{{"id", closure::GENERATOR_ID},
                                     {"version", 1},
                                     {"writer", base::JsonObject{{"id", "vellox-test"},
                                                                 {"profile", "fixture"},
                                                                 {"version", "1.0"}}},
                                     {"sha256", ""}}},
      {"target", base::JsonObject{{"bytes", out.target.size()},
                                  {"sha256", sha256_of(out.target)},
                                  {"gguf_version", 3},
                                  {"prefix", prefix},
                                  {"suffix", suffix},
                                  {"records", records}}},
  });
  seal(out.manifest);
  return out;
}

// A closure of one tensor of each codec, with alignment gaps between them and a suffix: three
// source tensors of 2 Q8_0 blocks or more, one of them used twice.
inline Closure sample_closure() {
  ClosureSpec spec;
  // 128, 96 and 192 elements, that is 4, 3 and 6 whole blocks of 32, so each of them could feed
  // the Q8 codec without losing a partial block.
  spec.sources = {{"blk.0.attn.weight", {4, 32}, bf16_ramp(128, 1)},
                  {"blk.0.ffn.weight", {2, 48}, bf16_ramp(96, 2)},
                  {"output.weight", {3, 64}, bf16_ramp(192, 3)}};
  base::Bytes norm(40);
  for (std::size_t i = 0; i < norm.size(); ++i) norm[i] = static_cast<std::uint8_t>(i * 7);
  spec.tensors = {
      {.name = "token_embd.weight",
       .codec = closure::CODEC_INDEPENDENT,
       .type_id = 24,
       .independent = norm},
      {.name = "blk.0.attn.weight", .codec = closure::CODEC_Q8, .source = "blk.0.attn.weight"},
      {.name = "blk.0.ffn.weight", .codec = closure::CODEC_F32_EXACT, .source = "blk.0.ffn.weight"},
      {.name = "output.weight", .codec = closure::CODEC_F32_XOR, .source = "output.weight"},
      {.name = "output.q8", .codec = closure::CODEC_Q8, .source = "output.weight"},
  };
  // make_closure appends these bytes after the last tensor and stores them as a payload; an empty
  // suffix would leave the manifest field null instead.
  spec.suffix = base::Bytes(24, 0);
  return make_closure(spec);
}

// The archive of `closure` (manifest first, then its payloads), with `extra` members after them.
inline void write_archive(
    const std::filesystem::path& path, const Closure& closure,
    const std::vector<std::pair<base::ZipMemberHeader, base::Bytes>>& extra = {},
    const std::string& manifest_text = {}, base::ZipWriterOptions options = {}) {
  base::ZipWriter writer(path, options);
  // A non-empty `manifest_text` is written as it stands, which lets a test store a manifest that
  // differs from the closure's own or is not canonical.
  const std::string text =
      manifest_text.empty() ? format::canonical_json(closure.manifest) : manifest_text;
  writer.add(format::zip_info(std::string(closure::MANIFEST)), base::to_bytes(text));
  // The map iterates in name order, so the member order depends on the content alone.
  for (const auto& [name, stored] : closure.payloads) writer.add(format::zip_info(name), stored);
  for (const auto& [header, data] : extra) writer.add(header, data);
  writer.finish();
}

}  // namespace vellox::testing::gguf_closure
