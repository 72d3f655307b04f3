// Reading and validating large archive manifests: the time per chunk record should stay flat as
// the manifest grows (linear work). Memory per shape is measured by json_bench.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/fixtures.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Gives a reproducible, distinct 64-digit hex key for each number, so equal counts build equal
// manifests. Chunks use small numbers and files use complements (~0, ~1, ...), which keeps the two
// sets of inputs apart.
std::string digest(std::uint64_t n) {
  return base::sha256_hex(base::as_bytes("chunk-" + std::to_string(n)));
}

// A manifest of `chunk_count` zstd chunks shared out over files of 64 chunks each.
Json large_manifest(std::uint64_t chunk_count) {
  const std::uint64_t raw_size = 65536;
  vellox::testing::ManifestDraft draft("generic", raw_size);
  JsonArray list;
  std::uint64_t files = 0;
  const auto flush = [&] {
    if (list.empty()) return;
    // Taken before the call below moves the list away.
    const std::uint64_t size = list.size() * raw_size;
    draft.file_from("model/part-" + std::to_string(files), size, std::move(list), digest(~files));
    // A moved-from list has no promised content, so it is replaced before more keys go in.
    list = JsonArray();
    ++files;
  };
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const std::string key = digest(i);
    // The third argument cycles from 1000 to 5999, always below the raw size of 65536.
    draft.chunk(key, raw_size, 1000 + i % 5000, {{"codec", "zstd"}});
    list.emplace_back(key);
    if (list.size() == 64) flush();
  }
  // Closes the last, partly filled file: 100 chunks give one file of 64 and one of 36. After an
  // exact multiple of 64 the list is empty and this does nothing.
  flush();
  return draft.build(/*optional_totals=*/false);
}

void BM_ParseAndValidate(benchmark::State& state) {
  const std::uint64_t count = static_cast<std::uint64_t>(state.range(0));
  const std::string text = vellox::format::canonical_json(large_manifest(count));
  for (auto _ : state) {
    const Json manifest = base::parse_json(text, vellox::format::MANIFEST_JSON_READING);
    vellox::format::validate_manifest(manifest);
    benchmark::DoNotOptimize(manifest);
  }
  state.counters["manifest_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  // An inverted rate is seconds per chunk, printed with an SI suffix: 50000 chunks in 10 ms show
  // as 200n, that is 200 ns.
  state.counters["ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseAndValidate)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::args(b, {50000, 150000, 300000}, 100);
    })
    ->Unit(benchmark::kMillisecond);

void BM_ReadManifestFromArchive(benchmark::State& state) {
  const std::uint64_t count = static_cast<std::uint64_t>(state.range(0));
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("vellox-manifest-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
  {
    // This block ends before the timed loop, so the manifest and the writer are gone and the
    // archive is finished when the first reader opens it.
    Json manifest = large_manifest(count);
    base::ZipWriter writer(path);
    writer.add(vellox::format::zip_info(std::string(vellox::format::MANIFEST_NAME)),
               base::as_bytes(vellox::format::canonical_json(manifest)));
    for (const auto& member : manifest.find("chunks")->as_object()) {
      writer.add(vellox::format::zip_info("chunks/" + std::string(member.key)), {});
    }
    writer.finish();
  }
  // The chunk members are empty here, so read_manifest passes: only sizes are declared.
  for (auto _ : state) {
    // A new reader each time puts opening the archive inside the measured time.
    base::ZipReader reader(path);
    try {
      benchmark::DoNotOptimize(vellox::format::read_manifest(reader));
    } catch (const std::exception& error) {
      // The loop has to be left after SkipWithError; breaking rather than returning still reaches
      // the removal of the file.
      state.SkipWithError(error.what());
      break;
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadManifestFromArchive)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::args(b, {300000}, 100); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
