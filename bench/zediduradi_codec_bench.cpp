// Throughput of the intramodel codec's kernels on one 3 MiB block of synthetic weights, next to
// zstd decompression of the same block as the baseline of the run. Bytes per second count the
// block's own (restored) bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/compress.hpp"
#include "bench/smoke.hpp"
#include "codec_kernels/anchors.hpp"
#include "codec_kernels/entropy.hpp"
#include "codec_kernels/quant.hpp"
#include "codec_kernels/testing/anchor_reference.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace {

namespace zc = vellox::zediduradi_codec;
using base::Bytes;

// Bytes per block, 3 MiB or 192 KiB as bench::sized decides. Both sizes divide by 2 and 4, so
// BF16, F16 and F32 values fill the block exactly. Quantized blocks need not, and their benchmarks
// report the size they built instead of this one.
const std::size_t BLOCK = bench::sized<std::size_t>(3 << 20, 192 << 10);

// Callers pass the restored size, not the compressed one, which keeps the rates of different
// codecs comparable even where their ratios differ.
void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Gaussian weights of a trained layer's scale, truncated to BF16.
const Bytes& bf16_block() {
  // Built once, on first use. The benchmarks fetch it before their loops, so its cost stays out of
  // the times, and the fixed seed gives the same weights in each run of a given build.
  static const Bytes block = [] {
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    Bytes out(BLOCK);
    for (std::size_t i = 0; i < BLOCK / 2; ++i) {
      const float value = normal(random);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      // BF16 is the upper half of an F32, stored low byte first. 1.0f has the bits 0x3f800000,
      // which gives the bytes 0x80 and 0x3f; the lower 16 bits are cut off without rounding.
      out[2 * i] = static_cast<std::uint8_t>(bits >> 16);
      out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 24);
    }
    return out;
  }();
  return block;
}

// The same weights as F32 and F16.
const Bytes& float_block(const std::string& dtype) {
  // The seed is that of the BF16 block, so the values are the same sequence, though an F32 block
  // holds half as many of them. The first call builds both static blocks, whichever dtype it asks
  // for.
  static const Bytes f32 = [] {
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    Bytes out(BLOCK);
    for (std::size_t i = 0; i < BLOCK / 4; ++i) {
      const float value = normal(random);
      std::memcpy(out.data() + 4 * i, &value, 4);
    }
    return out;
  }();
  static const Bytes f16 = [] {
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    Bytes out(BLOCK);
    for (std::size_t i = 0; i < BLOCK / 2; ++i) {
      // Round to F16 by hand: normal range only, which these weights stay in.
      const float value = normal(random);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      const std::uint32_t sign = (bits >> 16) & 0x8000;
      // Moves the exponent from the F32 bias of 127 to the F16 bias of 15. For 0.02f, which is
      // 1.28 * 2^-6, the field 121 becomes 9, and the mantissa cut to ten bits is 286, so the half
      // is 9 * 1024 + 286 = 9502, or 0x251e.
      const int exponent = static_cast<int>((bits >> 23) & 255) - 127 + 15;
      const std::uint32_t mantissa = (bits >> 13) & 1023;
      // A rebiased exponent of 0 or less, which means a magnitude under 2^-14, turns into a zero
      // that keeps its sign. There is no branch for the upper end, so the input must stay below
      // the F16 maximum, as weights of this spread do.
      const std::uint32_t half =
          exponent <= 0 ? sign : sign | (static_cast<std::uint32_t>(exponent) << 10) | mantissa;
      out[2 * i] = static_cast<std::uint8_t>(half);
      out[2 * i + 1] = static_cast<std::uint8_t>(half >> 8);
    }
    return out;
  }();
  if (dtype == "F32") return f32;
  if (dtype == "F16") return f16;
  // Any name other than F32 and F16 ends up here, with the BF16 block.
  return bf16_block();
}

// Split and encode run once before the loop; the loop times the entropy decode of the exponents
// and the join with a residual that was left uncompressed. The alphabet comes from the split
// because the exponent width differs between the dtypes.
void BM_FloatFieldDecode(benchmark::State& state, const char* dtype) {
  const Bytes& raw = float_block(dtype);
  const zc::FloatFields fields = zc::split_float_fields(raw, dtype);
  const zc::EntropyStream exponent =
      zc::ans_encode_symbols(fields.exponent, fields.exponent_alphabet);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    const zc::Symbols symbols = zc::decode_entropy_stream(
        "float-field-ans-v1", exponent.compressed, codebook, fields.exponent_alphabet, count);
    benchmark::DoNotOptimize(zc::join_float_fields(symbols, fields.residual, dtype));
  }
  // Stored bytes over restored bytes, so smaller is better. The codebook is not counted.
  state.counters["ratio"] =
      static_cast<double>(exponent.compressed.size() + fields.residual.size()) /
      static_cast<double>(raw.size());
  set_bytes(state, raw.size());
}
BENCHMARK_CAPTURE(BM_FloatFieldDecode, F32, "F32")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FloatFieldDecode, F16, "F16")->Unit(benchmark::kMillisecond);

// Q8_0 blocks of the same weights: scale = max / 127, so every block holds a signed 127.
const Bytes& q8_block() {
  static const Bytes block = [] {
    std::mt19937 random(2);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    Bytes out;
    // A block is 2 scale bytes and 32 one-byte codes. At 3 MiB this makes 92,521 blocks or
    // 3,145,714 bytes, 14 short of BLOCK, so users of the block must go by its own size.
    const std::size_t blocks = BLOCK / 34;
    for (std::size_t k = 0; k < blocks; ++k) {
      float values[32];
      float largest = 0.0f;
      for (float& v : values) {
        v = normal(random);
        largest = std::max(largest, std::fabs(v));
      }
      // All blocks carry the same two scale bytes. The anchor split is given only the codes, so
      // the scale has no effect on which anchors it finds.
      out.push_back(0x00);
      out.push_back(0x20);
      for (const float v : values) {
        // The largest magnitude lands on 127 or -127 and the rest in between, so -128 does not
        // occur. With a largest of 0.06, the value -0.03 gives -63.5, which lround takes away from
        // zero to -64, stored as the byte 0xc0.
        out.push_back(
            static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(v / largest * 127))));
      }
    }
    return out;
  }();
  return block;
}

void BM_ZstdDecompressBaseline(benchmark::State& state) {
  const Bytes& raw = bf16_block();
  // The argument of the registration is the zstd level. The frame is made once, outside the
  // timing, and the restored size is handed to the decoder along with it.
  const Bytes frame = base::zstd_compress(raw, {.level = static_cast<int>(state.range(0))});
  for (auto _ : state) benchmark::DoNotOptimize(base::zstd_decompress_frame(frame, raw.size()));
  state.counters["ratio"] = static_cast<double>(frame.size()) / static_cast<double>(raw.size());
  set_bytes(state, raw.size());
}
BENCHMARK(BM_ZstdDecompressBaseline)->Arg(9)->Arg(19)->Unit(benchmark::kMillisecond);

// The rate counts input bytes, which makes it comparable with the decompression above. The ratio
// is left to that benchmark, as it runs the same block at the same levels.
void BM_ZstdCompressBaseline(benchmark::State& state) {
  const Bytes& raw = bf16_block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::zstd_compress(raw, {.level = static_cast<int>(state.range(0))}));
  }
  set_bytes(state, raw.size());
}
BENCHMARK(BM_ZstdCompressBaseline)->Arg(9)->Arg(19)->Unit(benchmark::kMillisecond);

// The float-field encode of one BF16 block: split, ANS of the exponents, residual kept as the
// shorter of raw and zstd.
void BM_Bf16FloatFieldEncode(benchmark::State& state) {
  const Bytes& raw = bf16_block();
  // Built before the loop and reused, so that its setup is not timed along with the encode.
  const zc::ZstdCompressor compressor(9);
  std::size_t stored = 0;
  for (auto _ : state) {
    const zc::FloatFields fields = zc::split_float_fields(raw, "BF16");
    const zc::EntropyStream exponent = zc::ans_encode_symbols(fields.exponent, 256);
    const zc::CodedBytes residual = zc::zstd_or_raw(fields.residual, compressor);
    // The same value comes out of each iteration, and the ratio below reads the last one. It sums
    // the two payloads and leaves out the codebook.
    stored = exponent.compressed.size() + residual.payload.size();
    benchmark::DoNotOptimize(stored);
  }
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(raw.size());
  set_bytes(state, raw.size());
}
BENCHMARK(BM_Bf16FloatFieldEncode)->Unit(benchmark::kMillisecond);

// Its restore: ANS decode of the exponents, the residual as stored, the join.
void BM_Bf16FloatFieldDecode(benchmark::State& state) {
  const Bytes& raw = bf16_block();
  const zc::FloatFields fields = zc::split_float_fields(raw, "BF16");
  // A BF16 weight splits into an 8-bit exponent, hence the alphabet of 256, and one residual byte
  // with the sign and the 7 mantissa bits. A 3 MiB block therefore has 1,572,864 symbols and as
  // many residual bytes.
  const zc::EntropyStream exponent = zc::ans_encode_symbols(fields.exponent, 256);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    const zc::Symbols symbols =
        zc::decode_entropy_stream("float-field-ans-v1", exponent.compressed, codebook, 256, count);
    benchmark::DoNotOptimize(zc::join_float_fields(symbols, fields.residual, "BF16"));
  }
  set_bytes(state, raw.size());
}
BENCHMARK(BM_Bf16FloatFieldDecode)->Unit(benchmark::kMillisecond);

// The grouped residual path: exponents first, then the residual decompressed and ungrouped by them.
void BM_Bf16GroupedResidualDecode(benchmark::State& state) {
  const Bytes& raw = bf16_block();
  const zc::FloatFields fields = zc::split_float_fields(raw, "BF16");
  const zc::EntropyStream exponent = zc::ans_encode_symbols(fields.exponent, 256);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  // Grouping places the residual bytes of equal exponents side by side before zstd sees them. The
  // exponents alone define that order, so none of it has to be stored, but the decoder cannot undo
  // the grouping until it has them.
  const Bytes grouped = base::zstd_compress(
      zc::group_bytes_by_symbol(fields.residual, fields.exponent, 256), {.level = 9});
  const zc::ZstdDecompressor decompressor;
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    const zc::Symbols symbols =
        zc::decode_entropy_stream("float-field-ans-v1", exponent.compressed, codebook, 256, count);
    // Uses the symbols just decoded, not the ones from the split, so the loop follows the real
    // dependency between the two streams.
    const Bytes residual = zc::ungroup_bytes_by_symbol(
        decompressor.decompress(grouped, fields.residual.size()), symbols, 256);
    benchmark::DoNotOptimize(zc::join_float_fields(symbols, residual, "BF16"));
  }
  state.counters["ratio"] = static_cast<double>(exponent.compressed.size() + grouped.size()) /
                            static_cast<double>(raw.size());
  set_bytes(state, raw.size());
}
BENCHMARK(BM_Bf16GroupedResidualDecode)->Unit(benchmark::kMillisecond);

// The restore's own step after the exponents: the grouped residual bytes ungrouped and joined with
// the byte exponents in one pass.
void BM_Bf16GroupedJoin(benchmark::State& state) {
  const Bytes& raw = bf16_block();
  const zc::FloatFields fields = zc::split_float_fields(raw, "BF16");
  // Grouped but not compressed, and the exponents come straight from the split, so neither zstd
  // nor ANS time enters this result.
  const Bytes grouped = zc::group_bytes_by_symbol(fields.residual, fields.exponent, 256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zc::join_bf16_grouped(grouped, fields.exponent, 256));
  }
  set_bytes(state, raw.size());
}
BENCHMARK(BM_Bf16GroupedJoin)->Unit(benchmark::kMillisecond);

// The exponents of a BF16 block and its grouped residual into words: in two steps (the byte
// exponents, then the one-pass join) as the baseline, and with the join inside the decoding loop.
void bf16_grouped_record(benchmark::State& state, bool in_loop) {
  const Bytes& raw = bf16_block();
  const zc::FloatFields fields = zc::split_float_fields(raw, "BF16");
  const zc::EntropyStream exponent = zc::ans_encode_symbols(fields.exponent, 256);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  const Bytes grouped = zc::group_bytes_by_symbol(fields.residual, fields.exponent, 256);
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    // Both variants get the same prepared inputs, so the difference in their times is down to this
    // branch. It is taken once per block, which is nothing next to the decode.
    if (in_loop) {
      benchmark::DoNotOptimize(zc::decode_bf16_grouped("float-field-ans-v1", exponent.compressed,
                                                       codebook, 256, count, grouped));
    } else {
      const Bytes symbols =
          zc::decode_entropy_bytes("float-field-ans-v1", exponent.compressed, codebook, 256, count);
      benchmark::DoNotOptimize(zc::join_bf16_grouped(grouped, symbols, 256));
    }
  }
  set_bytes(state, raw.size());
}
BENCHMARK_CAPTURE(bf16_grouped_record, TwoSteps, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bf16_grouped_record, InTheLoop, true)->Unit(benchmark::kMillisecond);

// Times the entropy decode with no join after it. The byte rate still counts the whole BF16 block,
// two bytes per symbol, so that it can be set beside the full decodes; the symbols/s counter gives
// the rate of the decoder itself.
void BM_AnsDecodeOnly(benchmark::State& state) {
  const zc::FloatFields fields = zc::split_float_fields(bf16_block(), "BF16");
  const zc::EntropyStream exponent = zc::ans_encode_symbols(fields.exponent, 256);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zc::ans_decode_symbols(exponent.compressed, codebook, 256, count));
  }
  // The counter holds the symbols of all iterations together, and kIsRate divides them by the
  // elapsed time.
  state.counters["symbols/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count),
                         benchmark::Counter::kIsRate);
  set_bytes(state, bf16_block().size());
}
BENCHMARK(BM_AnsDecodeOnly)->Unit(benchmark::kMillisecond);

// The same stream into one byte per symbol, as the restore decodes alphabets of 256 or fewer.
void BM_AnsDecodeBytes(benchmark::State& state) {
  const zc::FloatFields fields = zc::split_float_fields(bf16_block(), "BF16");
  const zc::EntropyStream exponent = zc::ans_encode_symbols(fields.exponent, 256);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    // One byte is enough because symbols of an alphabet of 256 run from 0 to 255. The output is
    // smaller than the wider Symbols of the benchmark above.
    benchmark::DoNotOptimize(
        zc::decode_entropy_bytes("float-field-ans-v1", exponent.compressed, codebook, 256, count));
  }
  state.counters["symbols/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count),
                         benchmark::Counter::kIsRate);
  set_bytes(state, bf16_block().size());
}
BENCHMARK(BM_AnsDecodeBytes)->Unit(benchmark::kMillisecond);

// The ANS kernel over several streams at once: the BF16 block cut into eight records, each with
// its own table, decoded (into bytes, or joined with their grouped residuals) one lane at a time
// or K lanes side by side. Symbols/s of 1 lane against K lanes is what the lanes buy.
void ans_lanes(benchmark::State& state, bool join) {
  constexpr std::size_t RECORDS = 8;
  const Bytes& raw = bf16_block();
  // 393,216 bytes, or 196,608 weights, for a 3 MiB block. The part must be an even number of
  // bytes, or a cut would fall inside a weight.
  const std::size_t part = raw.size() / RECORDS;
  // Owns the buffers that one stream of the kernel reads and writes. The streams hold raw pointers
  // into these records, so the vector must not grow or be moved from while they are in use.
  struct Record {
    zc::EntropyStream exponent;
    std::vector<std::uint32_t> cdf;
    Bytes grouped;
    // 257 entries for 256 exponents, so that starts[e] and starts[e + 1] bound the group of e even
    // for e = 255.
    std::array<std::size_t, 257> starts{};
    Bytes out;
  };
  std::vector<Record> records(RECORDS);
  std::vector<codec_kernels::SymbolLookup> lookups;
  // Reserved up front, so adding the later tables does not relocate the earlier ones.
  lookups.reserve(RECORDS);
  std::size_t symbols = 0;
  for (std::size_t r = 0; r < RECORDS; ++r) {
    Record& record = records[r];
    const zc::FloatFields fields =
        zc::split_float_fields(base::ByteView(raw.data() + r * part, part), "BF16");
    record.exponent = zc::ans_encode_symbols(fields.exponent, 256);
    record.cdf =
        zc::categorical_model_from_codebook(zc::sparse_codebook_json(record.exponent.sparse), 256);
    lookups.emplace_back(record.cdf);
    record.grouped = zc::group_bytes_by_symbol(fields.residual, fields.exponent, 256);
    // Counts each exponent one place too high, so that the running sum in the next loop turns
    // counts into starting offsets. Exponents 2, 0, 2 count to 0, 1, 0, 2 and sum to 0, 1, 1, 3:
    // group 0 starts at 0, group 1 is empty, and group 2 fills offsets 1 and 2.
    for (const std::uint8_t e : fields.exponent) ++record.starts[e + 1];
    for (std::size_t s = 0; s < 256; ++s) record.starts[s + 1] += record.starts[s];
    // A joined symbol becomes a two-byte BF16 word, a plain one stays a single byte. The stream
    // setup below divides by the same factor to get the symbol count back.
    record.out.resize((join ? 2 : 1) * fields.exponent.size());
    symbols += fields.exponent.size();
  }
  std::vector<codec_kernels::AnsLaneStream> streams(RECORDS);
  const int lanes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The streams also carry the end state of a decode, so they are set up afresh for each
    // iteration and start from the first word again.
    for (std::size_t r = 0; r < RECORDS; ++r) {
      streams[r] = {.words = records[r].exponent.compressed,
                    .lookup = &lookups[r],
                    .count = records[r].out.size() / (join ? 2 : 1),
                    .out = records[r].out.data(),
                    .grouped = records[r].grouped.data(),
                    .starts = records[r].starts.data()};
    }
    if (join) {
      codec_kernels::ans_decode_bf16_grouped_lanes(streams, lanes);
    } else {
      codec_kernels::ans_decode_lanes(streams, lanes);
    }
    benchmark::DoNotOptimize(streams.data());
    // A finished ANS stream is expected to end in state 0. Anything else in the first stream marks
    // the benchmark as failed, so that the speed of a broken decode is not reported as a result.
    if (streams[0].end.state != 0) state.SkipWithError("stream did not end");
  }
  state.counters["symbols/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(symbols),
                         benchmark::Counter::kIsRate);
  set_bytes(state, raw.size());
}
// Runs with 1, 2, 3 and 4 lanes. Eight records do not divide evenly by 3, so that case also shows
// the cost of lanes that run out of work at different times.
BENCHMARK_CAPTURE(ans_lanes, Bytes, false)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ans_lanes, Bf16Grouped, true)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

// The same exponents as in the ANS benchmarks, coded with the range coder, so the two entropy
// coders can be compared on equal data.
void BM_RangeDecodeOnly(benchmark::State& state) {
  const zc::FloatFields fields = zc::split_float_fields(bf16_block(), "BF16");
  const zc::EntropyStream exponent = zc::range_encode_symbols(fields.exponent, 256);
  const base::Json codebook = zc::sparse_codebook_json(exponent.sparse);
  const auto count = static_cast<std::int64_t>(fields.exponent.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zc::range_decode_symbols(exponent.compressed, codebook, 256, count));
  }
  set_bytes(state, bf16_block().size());
}
BENCHMARK(BM_RangeDecodeOnly)->Unit(benchmark::kMillisecond);

// Q8_0 anchor restore: three ANS streams, the anchor join and the block join.
void BM_Q8AnchorDecode(benchmark::State& state) {
  const Bytes& raw = q8_block();
  const zc::GgmlQuantSplit split = zc::split_ggml_quant_blocks(raw, "Q8_0");
  const zc::Q8Anchors anchors = zc::split_q8_anchors(split.symbols, split.blocks);
  // A block gives one position among its 32 codes, one sign, and 31 remaining codes. The alphabets
  // 32, 2 and 256 follow from that, and the decode must be given the same ones as the encode.
  const zc::EntropyStream positions = zc::ans_encode_symbols(anchors.positions, 32);
  const zc::EntropyStream signs = zc::ans_encode_symbols(anchors.signs, 2);
  const zc::EntropyStream residual = zc::ans_encode_symbols(anchors.residual, 256);
  const base::Json p_book = zc::sparse_codebook_json(positions.sparse);
  const base::Json s_book = zc::sparse_codebook_json(signs.sparse);
  const base::Json r_book = zc::sparse_codebook_json(residual.sparse);
  const auto blocks = static_cast<std::int64_t>(split.blocks);
  for (auto _ : state) {
    const zc::Symbols p = zc::ans_decode_symbols(positions.compressed, p_book, 32, blocks);
    const zc::Symbols s = zc::ans_decode_symbols(signs.compressed, s_book, 2, blocks);
    // 31 codes per block, because the anchor is not stored here: its magnitude is known to be 127,
    // and position and sign restore it. For 92,521 blocks that is 2,868,151 symbols.
    const zc::Symbols r = zc::ans_decode_symbols(residual.compressed, r_book, 256, blocks * 31);
    const Bytes codes = zc::join_q8_anchors(p, s, r, split.blocks);
    benchmark::DoNotOptimize(
        zc::join_ggml_quant_blocks(codes, split.auxiliary, split.blocks, "Q8_0"));
  }
  set_bytes(state, raw.size());
}
BENCHMARK(BM_Q8AnchorDecode)->Unit(benchmark::kMillisecond);

// ---- anchor joins: the former code-by-code joins of both sides beside the shared kernels -------

namespace ck = codec_kernels;
namespace ref = codec_kernels::reference;

// The codes and scale bytes of GGML blocks quantized from the Gaussian weights as the GGML
// quantizer does, so that every block holds its anchors: Q5_0 maps the largest magnitude to 0,
// Q5_1 and the K-quant groups their minimum to 0 and their maximum to the top code, the K-quant
// scales their largest to 63 (Q6_K to -128).
struct QuantStreams {
  // One byte per code, not yet packed into the bits of the format, with the codes of a block in a
  // row.
  Bytes codes;
  // The shape's auxiliary_width bytes for each block, in block order.
  Bytes auxiliary;
  std::size_t blocks = 0;
};

// Built on the first call for a kind and cached by enum value, so all benchmarks of a kind share
// the same streams and the reference stays valid to the end of the program. The cache has no lock,
// so the first call for a kind must not race with another.
const QuantStreams& quant_streams(ck::QuantBlock kind) {
  static std::array<QuantStreams, 6> made;
  static std::array<bool, 6> done{};
  const auto index = static_cast<std::size_t>(kind);
  if (done[index]) return made[index];
  const ck::QuantBlockShape shape = ck::quant_block_shape(kind);
  QuantStreams& out = made[index];
  out.blocks = BLOCK / shape.block_bytes;
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  // Blocks of 256 codes are the K-quants; the Q5 kinds have 32.
  const bool k_quant = shape.symbols == 256;
  // The highest code the bit width allows: 15 for four bits, 63 for six and 31 for the five-bit
  // kinds.
  const int top = kind == ck::QuantBlock::q4_k ? 15 : kind == ck::QuantBlock::q6_k ? 63 : 31;
  for (std::size_t k = 0; k < out.blocks; ++k) {
    std::array<float, 8> ranges{};
    std::array<float, 8> minima{};
    // Draws and quantizes 32 values at a time: one group for a Q5 block and eight for a K-quant
    // block, which is what ranges and minima have room for.
    for (std::size_t g = 0; g < shape.symbols / 32; ++g) {
      std::array<float, 32> x{};
      for (float& v : x) v = normal(random);
      const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
      const float low = *lo;
      const float high = *hi;
      ranges[g] = high - low;
      minima[g] = -low;
      for (const float v : x) {
        int q = 0;
        if (kind == ck::QuantBlock::q5_0) {
          const float peak = std::fabs(low) > std::fabs(high) ? low : high;
          // The peak keeps its sign, so dividing by peak / -16 always takes it to -16 and then to
          // code 0. With a peak of -0.08 the step is 0.005, and 0.04 becomes 8 + 16 = 24. A value
          // of nearly equal size but opposite sign would reach 32, which the clamp below brings to
          // 31.
          q = static_cast<int>(std::lround(v / (peak / -16.0f))) + 16;
        } else {
          // Stretches the group so that its minimum gets code 0 and its maximum the top code. With
          // a low of -0.04, a high of 0.06 and a top of 31, the value 0.02 is 0.6 of the way and
          // gets code 19.
          q = static_cast<int>(std::lround((v - low) / (high - low) * static_cast<float>(top)));
        }
        out.codes.push_back(static_cast<std::uint8_t>(std::clamp(q, 0, top)));
      }
    }
    Bytes aux(shape.auxiliary_width);
    // Random bytes first; the K-quant branches below then overwrite just the bytes that hold
    // scales. For the Q5 kinds all of them stay random, since their anchors lie in the codes.
    for (auto& b : aux) b = static_cast<std::uint8_t>(random());
    if (k_quant && kind != ck::QuantBlock::q6_k) {
      const float range_top = *std::max_element(ranges.begin(), ranges.end());
      const float min_top = *std::max_element(minima.begin(), minima.end());
      std::array<int, 8> sc{};
      std::array<int, 8> mn{};
      for (int j = 0; j < 8; ++j) {
        sc[j] = static_cast<int>(std::lround(ranges[j] / range_top * 63.0f));
        // Clamped because minima holds the negated low of a group, which is below zero if all its
        // values are positive. The ranges need no clamp: they are not negative and none exceeds
        // range_top.
        mn[j] = std::clamp(static_cast<int>(std::lround(minima[j] / min_top * 63.0f)), 0, 63);
      }
      // Packs sixteen 6-bit numbers into 12 bytes. The first four of each set take the low six
      // bits of a byte, the upper two bits of the last four sit above them, and their low nibbles
      // share bytes 12 to 15. With sc[0] = 63 and sc[4] = 45, byte 4 is 63 + 128 = 191 and the low
      // nibble of byte 12 is 13.
      for (int j = 0; j < 4; ++j) {
        aux[4 + j] = static_cast<std::uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
        aux[8 + j] = static_cast<std::uint8_t>(mn[j] | ((mn[j + 4] >> 4) << 6));
        aux[12 + j] = static_cast<std::uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4));
      }
    } else if (kind == ck::QuantBlock::q6_k) {
      // 16 sub-block scales of 16 codes, the largest at -128.
      std::array<float, 16> scale{};
      for (float& v : scale) v = std::fabs(normal(random));
      const float top = *std::max_element(scale.begin(), scale.end());
      for (int j = 0; j < 16; ++j) {
        // The scales are made negative because -128 fits a signed byte and +128 does not. The
        // largest gives exactly -128, and one half its size gives -64, stored as 0xc0.
        aux[j] = static_cast<std::uint8_t>(
            static_cast<std::int8_t>(std::lround(-128.0f * scale[j] / top)));
      }
    }
    out.auxiliary.insert(out.auxiliary.end(), aux.begin(), aux.end());
  }
  // Set last, so an entry counts as done only when its streams are complete.
  done[index] = true;
  return out;
}

// The switch has no default, so a compiler that checks enum switches can point out a new kind. The
// q8_0 case leaves through the break to the final return.
const char* dtype_of(ck::QuantBlock kind) {
  switch (kind) {
    case ck::QuantBlock::q5_0:
      return "Q5_0";
    case ck::QuantBlock::q5_1:
      return "Q5_1";
    case ck::QuantBlock::q4_k:
      return "Q4_K";
    case ck::QuantBlock::q5_k:
      return "Q5_K";
    case ck::QuantBlock::q6_k:
      return "Q6_K";
    case ck::QuantBlock::q8_0:
      break;
  }
  return "Q8_0";
}

// Selects which join a benchmark times: the service's or the restore tool's two-pass path from the
// reference code, or the shared one-pass kernel.
enum class Join { service_before, native_before, after };

// The code join and the block join of sound streams, into blocks: formerly two passes with a
// buffer of codes between them (the service's codec and the restore tool each had its own code
// join), now one pass of the shared kernel. Bytes per second count the blocks; the blocks are
// allocated once, as a restore allocates them either way.
void BM_AnchorJoin(benchmark::State& state, ck::QuantBlock kind, Join join) {
  const QuantStreams& q = quant_streams(kind);
  const char* dtype = dtype_of(kind);
  // Q4_K and Q5_K keep anchors in each group of 32 codes, which makes eight units per block. In
  // the Q5 kinds the block itself is the unit.
  const bool k_group = kind == ck::QuantBlock::q4_k || kind == ck::QuantBlock::q5_k;
  const zc::AnchorSplit split = k_group ? zc::split_k_group_anchors(q.codes, q.blocks, dtype)
                                        : zc::split_q5_anchors(q.codes, q.blocks, dtype);
  const auto anchors = static_cast<unsigned>(split.anchors);
  const std::size_t block_bytes = ck::quant_block_shape(kind).block_bytes;
  const std::size_t units = k_group ? 8 * q.blocks : q.blocks;
  Bytes out(q.blocks * block_bytes);
  for (auto _ : state) {
    if (join == Join::after) {
      if (k_group) {
        const ck::KGroupScan scan =
            ck::scan_k_group_anchors(split.positions.data(), units, anchors);
        // The check of the positions belongs to the timed work. Its result is consumed here so
        // that the compiler cannot leave it out.
        benchmark::DoNotOptimize(scan);
        ck::join_k_group_anchor_blocks(anchors, split.positions.data(), split.residual.data(),
                                       q.auxiliary.data(), q.blocks, out.data());
      } else {
        benchmark::DoNotOptimize(
            ck::q5_anchor_positions_valid(split.positions.data(), q.blocks, anchors));
        ck::join_q5_anchor_blocks(anchors, split.positions.data(), split.residual.data(),
                                  q.auxiliary.data(), q.blocks, out.data());
      }
    } else {
      const bool native = join == Join::native_before;
      // The reference joins return a new buffer of codes in each iteration, so its allocation is
      // part of the time of the two-pass paths.
      const ref::Joined codes =
          k_group ? (native ? ref::native_k_group(split.positions.data(), split.residual.data(),
                                                  split.residual.size(), units, anchors)
                            : ref::service_k_group(split.positions.data(), split.residual.data(),
                                                   split.residual.size(), units, anchors))
                  : (native ? ref::native_q5(split.positions.data(), split.residual.data(),
                                             q.blocks, anchors)
                            : ref::service_q5(split.positions.data(), split.residual.data(),
                                              q.blocks, anchors));
      // The second pass packs the codes into blocks. Each path keeps its own treatment of the
      // symbol bits: carried for the service, dropped for the restore tool.
      ck::join_quant_blocks(kind,
                            native ? ck::QuantSymbolBits::dropped : ck::QuantSymbolBits::carried,
                            codes.bytes.data(), q.auxiliary.data(), q.blocks, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, q.blocks * block_bytes);
}
// Three runs per kind on the same cached streams, so results within a kind differ only by the
// join.
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_0_ServiceBefore, ck::QuantBlock::q5_0, Join::service_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_0_NativeBefore, ck::QuantBlock::q5_0, Join::native_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_0_After, ck::QuantBlock::q5_0, Join::after);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_1_ServiceBefore, ck::QuantBlock::q5_1, Join::service_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_1_NativeBefore, ck::QuantBlock::q5_1, Join::native_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_1_After, ck::QuantBlock::q5_1, Join::after);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q4_K_ServiceBefore, ck::QuantBlock::q4_k, Join::service_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q4_K_NativeBefore, ck::QuantBlock::q4_k, Join::native_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q4_K_After, ck::QuantBlock::q4_k, Join::after);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_K_ServiceBefore, ck::QuantBlock::q5_k, Join::service_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_K_NativeBefore, ck::QuantBlock::q5_k, Join::native_before);
BENCHMARK_CAPTURE(BM_AnchorJoin, Q5_K_After, ck::QuantBlock::q5_k, Join::after);

// The Q8_0 anchor join into blocks: the copied runs into codes, then the block join, beside the
// one pass.
void BM_Q8AnchorJoin(benchmark::State& state, bool after) {
  const Bytes& raw = q8_block();
  const zc::GgmlQuantSplit split = zc::split_ggml_quant_blocks(raw, "Q8_0");
  const zc::Q8Anchors anchors = zc::split_q8_anchors(split.symbols, split.blocks);
  // Has exactly the size of the input, which q8_block builds from whole blocks, and is reused by
  // all iterations.
  Bytes out(raw.size());
  for (auto _ : state) {
    if (after) {
      ck::join_q8_anchor_blocks(anchors.positions.data(), anchors.signs.data(),
                                anchors.residual.data(), split.auxiliary.data(), split.blocks,
                                out.data());
    } else {
      // As in the other two-pass paths, the intermediate codes are allocated anew in each
      // iteration.
      const ref::Joined codes = ref::q8_codes(anchors.positions.data(), anchors.signs.data(),
                                              anchors.residual.data(), split.blocks);
      ck::join_quant_blocks(ck::QuantBlock::q8_0, ck::QuantSymbolBits::dropped, codes.bytes.data(),
                            split.auxiliary.data(), split.blocks, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, raw.size());
}
BENCHMARK_CAPTURE(BM_Q8AnchorJoin, Before, false);
BENCHMARK_CAPTURE(BM_Q8AnchorJoin, After, true);

// The K-quant scale join of a tensor's auxiliary stream (its checks included). Bytes per second
// count the scale bytes.
void BM_KScaleAnchorJoin(benchmark::State& state, ck::QuantBlock kind, Join join) {
  const QuantStreams& q = quant_streams(kind);
  const bool q6 = kind == ck::QuantBlock::q6_k;
  const zc::KScaleAnchors split = zc::split_k_scale_anchors(q.auxiliary, q.blocks, dtype_of(kind));
  // Q6_K has a layout of its own with 16 signed bytes; the other K-quants use the packed 6-bit
  // one. That is why Q4_K can stand for Q5_K in the registrations below.
  const ck::KScaleLayout layout = q6 ? ck::KScaleLayout::q6_k : ck::KScaleLayout::packed;
  Bytes out(q.auxiliary.size());
  for (auto _ : state) {
    if (join == Join::after) {
      // The scan comes before the join and is timed with it.
      benchmark::DoNotOptimize(ck::scan_k_scale_anchors(layout, split.positions.data(),
                                                        split.residual.data(), q.blocks));
      ck::join_k_scale_anchors(layout, split.base.data(), split.positions.data(),
                               split.residual.data(), q.blocks, out.data());
      benchmark::DoNotOptimize(out.data());
    } else {
      // The reference joins return their own buffer, while the shared kernel writes into the one
      // allocated before the loop.
      const auto joined = join == Join::native_before
                              ? ref::native_k_scale(q6, split.base.data(), split.positions.data(),
                                                    split.residual.data(), q.blocks)
                              : ref::service_k_scale(q6, split.base.data(), split.positions.data(),
                                                     split.residual.data(), q.blocks);
      benchmark::DoNotOptimize(joined.bytes.data());
    }
  }
  set_bytes(state, q.auxiliary.size());
}
BENCHMARK_CAPTURE(BM_KScaleAnchorJoin, Q4_K_ServiceBefore, ck::QuantBlock::q4_k,
                  Join::service_before);
BENCHMARK_CAPTURE(BM_KScaleAnchorJoin, Q4_K_NativeBefore, ck::QuantBlock::q4_k,
                  Join::native_before);
BENCHMARK_CAPTURE(BM_KScaleAnchorJoin, Q4_K_After, ck::QuantBlock::q4_k, Join::after);
BENCHMARK_CAPTURE(BM_KScaleAnchorJoin, Q6_K_ServiceBefore, ck::QuantBlock::q6_k,
                  Join::service_before);
BENCHMARK_CAPTURE(BM_KScaleAnchorJoin, Q6_K_NativeBefore, ck::QuantBlock::q6_k,
                  Join::native_before);
BENCHMARK_CAPTURE(BM_KScaleAnchorJoin, Q6_K_After, ck::QuantBlock::q6_k, Join::after);

// A whole Q5_1 or Q5_K anchor record of the service's restore after its auxiliary part: the ANS
// streams of positions and residual, then the joins (before: the two joins; after: the one pass).
void BM_AnchorRecordDecode(benchmark::State& state, ck::QuantBlock kind, bool after) {
  const QuantStreams& q = quant_streams(kind);
  const char* dtype = dtype_of(kind);
  const bool k_group = kind == ck::QuantBlock::q5_k;
  const zc::AnchorSplit split = k_group ? zc::split_k_group_anchors(q.codes, q.blocks, dtype)
                                        : zc::split_q5_anchors(q.codes, q.blocks, dtype);
  // K-group positions use one symbol more than the 32 places in a group. Encode and decode must
  // agree on this number.
  const std::int64_t position_alphabet = k_group ? 33 : 32;
  const zc::EntropyStream positions = zc::ans_encode_symbols(split.positions, position_alphabet);
  // 32 is enough for the residual because both kinds registered here have five-bit codes.
  const zc::EntropyStream residual = zc::ans_encode_symbols(split.residual, 32);
  const base::Json p_book = zc::sparse_codebook_json(positions.sparse);
  const base::Json r_book = zc::sparse_codebook_json(residual.sparse);
  const auto position_count = static_cast<std::int64_t>(split.positions.size());
  const auto residual_count = static_cast<std::int64_t>(split.residual.size());
  const std::string codec = k_group ? "ggml-k-group-anchor-ans-v1" : "ggml-q5-anchor-ans-v1";
  for (auto _ : state) {
    const Bytes p = zc::decode_entropy_bytes(codec, positions.compressed, p_book, position_alphabet,
                                             position_count);
    const Bytes r =
        zc::decode_entropy_bytes(codec, residual.compressed, r_book, 32, residual_count);
    if (after) {
      benchmark::DoNotOptimize(
          k_group ? zc::join_k_group_anchor_blocks(p, r, q.auxiliary, q.blocks, dtype)
                  : zc::join_q5_anchor_blocks(p, r, q.auxiliary, q.blocks, dtype));
    } else {
      const auto units = k_group ? 8 * q.blocks : q.blocks;
      // Two anchors per unit, the minimum and the maximum, which holds for both Q5_1 and Q5_K. A
      // kind with a different number would need this argument changed.
      const ref::Joined codes = k_group
                                    ? ref::service_k_group(p.data(), r.data(), r.size(), units, 2)
                                    : ref::service_q5(p.data(), r.data(), q.blocks, 2);
      benchmark::DoNotOptimize(
          zc::join_ggml_quant_blocks(codes.bytes, q.auxiliary, q.blocks, dtype));
    }
  }
  // The auxiliary bytes count at full size, as nothing here compresses them, and the two codebooks
  // are left out.
  state.counters["ratio"] = static_cast<double>(positions.compressed.size() +
                                                residual.compressed.size() + q.auxiliary.size()) /
                            static_cast<double>(q.blocks * ck::quant_block_shape(kind).block_bytes);
  set_bytes(state, q.blocks * ck::quant_block_shape(kind).block_bytes);
}
BENCHMARK_CAPTURE(BM_AnchorRecordDecode, Q5_1_Before, ck::QuantBlock::q5_1, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnchorRecordDecode, Q5_1_After, ck::QuantBlock::q5_1, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnchorRecordDecode, Q5_K_Before, ck::QuantBlock::q5_k, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnchorRecordDecode, Q5_K_After, ck::QuantBlock::q5_k, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which reads the benchmark library's flags and runs what the lines above
// registered.
BENCHMARK_MAIN();
