// Parsing GGUF headers with many tensors or a long token array: time, and peak memory against the
// header size.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/gguf.hpp"

namespace {

using bench::peak_rss_mib;

namespace fs = std::filesystem;

// Builds a file image in memory, appending in call order, so the callers must write fields in
// exactly the order of the GGUF layout.
class Writer {
 public:
  void u32(std::uint32_t v) { number(v, 4); }
  void u64(std::uint64_t v) { number(v, 8); }
  // A 64-bit length and then the bytes with no terminator: "tok0" takes 8 + 4 = 12 bytes.
  void str(const std::string& s) {
    u64(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  std::vector<char> out;

 private:
  // Lowest byte first, as GGUF stores numbers: u32(3) appends 3, 0, 0, 0.
  void number(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
};

// The process id in the name keeps parallel runs apart. The temporary stream closes at the end of
// its statement, so the file is complete when the path is returned.
fs::path write(const std::string& name, const Writer& w) {
  const fs::path path = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary)
      .write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
  return path;
}

// `count` F32 tensors of 8 elements, one metadata field per tensor, each 32 bytes of data.
fs::path many_tensors(std::int64_t count) {
  Writer w;
  w.out.insert(w.out.end(), {'G', 'G', 'U', 'F'});
  // Version 3, then the tensor count, then the metadata count; token_array writes 0 and 1 for the
  // two counts.
  w.u32(3);
  w.u64(static_cast<std::uint64_t>(count));
  w.u64(static_cast<std::uint64_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    w.str("blk." + std::to_string(i) + ".attn_q.scale");
    w.u32(4);
    w.u32(static_cast<std::uint32_t>(i));
  }
  for (std::int64_t i = 0; i < count; ++i) {
    // Names descend while offsets ascend: with a count of 3, blk.2, blk.1 and blk.0 lie at 0, 32
    // and 64.
    w.str("blk." + std::to_string(count - 1 - i) + ".attn_q.weight");
    w.u32(1);
    w.u64(8);
    w.u32(0);
    w.u64(static_cast<std::uint64_t>(i) * 32);
  }
  while (w.out.size() % 32 != 0) w.out.push_back(0);
  // Offsets count from the padded end of the header. Eight F32 values fill 32 bytes, the default
  // alignment, so the zeroed data needs no gaps.
  w.out.resize(w.out.size() + static_cast<std::size_t>(count) * 32);
  return write("gguf-bench-tensors-" + std::to_string(count) + ".gguf", w);
}

// One token array of `count` short strings, as a tokenizer vocabulary is stored.
fs::path token_array(std::int64_t count) {
  Writer w;
  w.out.insert(w.out.end(), {'G', 'G', 'U', 'F'});
  w.u32(3);
  w.u64(0);
  w.u64(1);
  w.str("tokenizer.ggml.tokens");
  // Value type 9 is an array and 8 its string element type; the element count follows.
  w.u32(9);
  w.u32(8);
  w.u64(static_cast<std::uint64_t>(count));
  for (std::int64_t i = 0; i < count; ++i) w.str("tok" + std::to_string(i));
  while (w.out.size() % 32 != 0) w.out.push_back(0);
  return write("gguf-bench-tokens-" + std::to_string(count) + ".gguf", w);
}

void BM_ParseManyTensors(benchmark::State& state) {
  const fs::path path = many_tensors(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vellox::gguf::parse_gguf(path));
  }
  // Takes the size of the whole file, tensor data included, and must run before the file is
  // removed.
  state.counters["header_mib"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  fs::remove(path);
}
BENCHMARK(BM_ParseManyTensors)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::args(b, {10000, 100000, 1000000}, 100);
    })
    ->Unit(benchmark::kMillisecond);

void BM_ParseTokenArray(benchmark::State& state) {
  const fs::path path = token_array(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vellox::gguf::parse_gguf(path));
  }
  // Iterations times file size, from which the library derives the bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
  fs::remove(path);
}
BENCHMARK(BM_ParseTokenArray)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::args(b, {150000, 16000000}, 100);
    })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
