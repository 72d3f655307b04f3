// The private intramodel stream restore beside a plain copy of the same bytes, on synthetic
// streams of 32 MiB restored each: BF16 weights as float-field records (exponents over ANS, the
// residual grouped by exponent under zstd), 8-bit codes as nibble records over ANS, and the same
// codes as zstd records. Each restore reads its stream, decodes and digests every record, writes
// the file, syncs it and digests it whole. The baseline in the same run reads the restored file,
// hashes it and writes a synced copy: what any restore must at least do. Figures are bytes per
// second of restored bytes; the ratio of a restore to the baseline is the figure to compare.
//
// usage: private_intramodel_stream_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox/intramodel/private_zediduradi_reader/private_zediduradi_reader.hpp"
#include "vellox/intramodel/private_zediduradi_reader/testing/stream_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace reader = vellox::private_zediduradi_reader;
namespace writer = vellox::private_zediduradi_reader::testing;

constexpr std::size_t BLOCK = 4 << 20;
const std::size_t BLOCKS = bench::sized<std::size_t>(8, 1);

// Weight-like bytes: BF16 values near a normal distribution's, or small integer codes.
base::Bytes block_bytes(std::string_view dtype, std::uint32_t seed) {
  base::Bytes out(BLOCK);
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (std::size_t i = 0; i < BLOCK; i += 2) {
    if (dtype == "BF16") {
      const float value = ((static_cast<float>(next() % 4001) - 2000.0f) / 2000.0f) *
                          ((static_cast<float>(next() % 4001) - 2000.0f) / 40000.0f);
      std::uint32_t word = 0;
      std::memcpy(&word, &value, 4);
      out[i] = static_cast<std::uint8_t>(word >> 16);
      out[i + 1] = static_cast<std::uint8_t>(word >> 24);
    } else {
      const std::uint32_t r = next();
      out[i] = static_cast<std::uint8_t>(0x77 + (r % 3) + 16 * ((r >> 8) % 3));
      out[i + 1] = static_cast<std::uint8_t>(0x88 - ((r >> 16) % 3) - 16 * ((r >> 24) % 3));
    }
  }
  return out;
}

struct Stream {
  fs::path path;
  std::uint64_t size = 0;
  std::uint64_t restored = 0;
};

const fs::path& work_folder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("private-intramodel-bench-" + base::random_hex(4));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

const Stream& stream(const std::string& dtype, const std::string& codec,
                     const std::string& residual) {
  static std::map<std::string, Stream> streams;
  const std::string key = dtype + "-" + codec;
  if (const auto found = streams.find(key); found != streams.end()) return found->second;
  std::vector<writer::Block> blocks;
  base::Sha256 whole;
  for (std::size_t i = 0; i < BLOCKS; ++i) {
    const base::Bytes raw = block_bytes(dtype, static_cast<std::uint32_t>(i + 1));
    whole.update(raw);
    blocks.push_back(writer::encode_block(raw, dtype, codec, residual));
  }
  const base::Bytes bytes = writer::stream_bytes(
      writer::stream_parts(blocks, "model.safetensors", BLOCK, whole.finish_hex()));
  Stream made{
      .path = work_folder() / (key + ".vxintra"), .size = bytes.size(), .restored = BLOCK * BLOCKS};
  base::UniqueFd fd = base::open_file(made.path, O_WRONLY | O_CREAT | O_TRUNC);
  base::write_all(fd.get(), bytes);
  return streams.emplace(key, made).first->second;
}

const vellox::private_mlx_policy::PrivateMlxReadPolicy& policy() {
  static const vellox::private_mlx_policy::PrivateMlxReadPolicy value;
  return value;
}

void restore(benchmark::State& state, const std::string& dtype, const std::string& codec,
             const std::string& residual) {
  const Stream& s = stream(dtype, codec, residual);
  const fs::path out = work_folder() / "restored.safetensors";
  for (auto _ : state) {
    fs::remove(out);
    base::UniqueFd fd = base::open_file(s.path, O_RDONLY);
    benchmark::DoNotOptimize(
        reader::restore_private_zediduradi_stream(fd.get(), s.size, out, policy()));
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.restored));
  state.counters["stored_fraction"] = static_cast<double>(s.size) / static_cast<double>(s.restored);
}

// Read, hash and write a synced copy of a restored file of the same size.
void BM_CopyBaseline(benchmark::State& state) {
  const Stream& s = stream("U8", "zstd", "");
  const fs::path source = work_folder() / "baseline.safetensors";
  if (!fs::exists(source)) {
    base::UniqueFd fd = base::open_file(s.path, O_RDONLY);
    reader::restore_private_zediduradi_stream(fd.get(), s.size, source, policy());
  }
  const fs::path out = work_folder() / "copy.safetensors";
  base::Bytes block(BLOCK);
  for (auto _ : state) {
    fs::remove(out);
    base::UniqueFd in = base::open_file(source, O_RDONLY);
    base::UniqueFd copy = base::open_file(out, O_WRONLY | O_CREAT | O_EXCL);
    base::Sha256 digest;
    while (const std::size_t got = base::read_some(in.get(), block)) {
      const base::ByteView piece(block.data(), got);
      digest.update(piece);
      base::write_all(copy.get(), piece);
    }
    base::sync_fd(copy.get());
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.restored));
}

void BM_RestoreBf16FloatField(benchmark::State& state) {
  restore(state, "BF16", "float-field-ans-v1", "grouped-zstd");
}
void BM_RestoreNibbleAns(benchmark::State& state) { restore(state, "U8", "nibble-ans-v1", ""); }
void BM_RestoreZstd(benchmark::State& state) { restore(state, "U8", "zstd", ""); }

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreBf16FloatField)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreNibbleAns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreZstd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(work_folder(), ignored);
  return 0;
}
