// The contextual MLX family restore beside a plain copy of the same bytes, in one run: a 4-bit
// child coded against an 8-bit parent of the same synthetic model (context-coded weights, scales
// and biases, exact-parent norms), written by the reader's test writer. Each restore copies the
// parent stream out, restores the parent, decodes the child's range-coded corrections against it,
// proves every record and both files, and publishes the folder. The baseline reads the two files
// the restore produces, hashes them and writes synced copies: what any restore must at least do.
// Figures are bytes per second of restored bytes (child and parent); the ratio of the restore to
// the baseline is the figure to compare.
//
// usage: private_mlx_context_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox/intramodel/private_mlx_context_reader/private_mlx_context_reader.hpp"
#include "vellox/intramodel/private_mlx_context_reader/testing/archive_writer.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace reader = vellox::private_mlx_context_reader;

struct Family {
  fs::path root;
  fs::path archive;
  fs::path parent;
  fs::path child;
  std::uint64_t restored = 0;
};

const Family& family() {
  static const Family made = [] {
    Family f;
    f.root = fs::canonical(fs::temp_directory_path()) /
             ("private-mlx-context-bench-" + base::random_hex(4));
    fs::create_directories(f.root);
    vellox::testing::MlxModelOptions options{.bits = 8,
                                             .layers = 4,
                                             .rows = bench::sized<std::size_t>(1024, 64),
                                             .cols = 4096,
                                             .shards = 1};
    vellox::testing::write_mlx_model(f.root / "parent", options);
    options.bits = 4;
    vellox::testing::write_mlx_model(f.root / "child", options);
    f.parent = f.root / "parent" / "model.safetensors";
    f.child = f.root / "child" / "model.safetensors";
    f.archive = f.root / "family.zip";
    reader::testing::write_archive(f.archive,
                                   reader::testing::encode_archive(f.parent, f.child, 8));
    f.restored = fs::file_size(f.parent) + fs::file_size(f.child);
    return f;
  }();
  return made;
}

const vellox::private_mlx_policy::PrivateMlxReadPolicy& policy() {
  static const auto value = vellox::private_mlx_policy::PrivateMlxReadPolicy::enabled_for(
      {family().root}, {family().root});
  return value;
}

void BM_CopyBaseline(benchmark::State& state) {
  const Family& f = family();
  base::Bytes block(8 << 20);
  for (auto _ : state) {
    for (const fs::path& source : {f.parent, f.child}) {
      const fs::path out = f.root / "copy.safetensors";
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
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.restored));
}

void BM_Restore(benchmark::State& state) {
  const Family& f = family();
  const fs::path out = f.root / "restored";
  for (auto _ : state) {
    fs::remove_all(out);
    benchmark::DoNotOptimize(reader::restore_private_mlx_context(f.archive, out, policy()));
  }
  fs::remove_all(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.restored));
  state.counters["stored_fraction"] =
      static_cast<double>(fs::file_size(f.archive)) / static_cast<double>(f.restored);
}

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(family().root, ignored);
  return 0;
}
