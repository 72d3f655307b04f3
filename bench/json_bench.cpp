// Reading, writing and looking up archive-manifest-shaped JSON: time, and memory against text size,
// for the manifest and for the shapes that cost the most memory per byte of text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <simdjson.h>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/format.hpp"

namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string digest(std::uint64_t seed) {
  std::string out;
  out.reserve(64);
  for (int word = 0; word < 4; ++word) {
    std::uint64_t bits = mix(seed * 4 + static_cast<std::uint64_t>(word));
    for (int k = 0; k < 16; ++k, bits >>= 4) out.push_back(base::HEX_DIGITS[bits & 15]);
  }
  return out;
}

struct Manifest {
  std::string text;
  std::size_t chunks = 0;
  std::size_t entries = 0;
};

// A manifest-shaped document: a chunk table of digest -> {"codec","raw_size","stored_size"} with
// five chunks per file entry, and the entries, each listing two chunks.
Manifest make_manifest(std::size_t entries) {
  Manifest m;
  m.entries = entries;
  m.chunks = entries * 5;
  std::string& t = m.text;
  t += R"({"format":"vellox","version":1,"kind":"checkpoint","profile":"balanced",)";
  t += R"("chunk_size":4194304,"chunks":{)";
  for (std::size_t i = 0; i < m.chunks; ++i) {
    if (i > 0) t += ',';
    t += '"' + digest(i) + R"(":{"codec":"zstd","raw_size":4194304,"stored_size":)" +
         std::to_string(1000000 + mix(i) % 3000000) + '}';
  }
  t += R"(},"entries":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) t += ',';
    t += R"({"path":"model/shard-)" + std::to_string(i) + R"(.safetensors","type":"file",)" +
         R"("mode":420,"size":8388608,"sha256":")" + digest(i + (1u << 30)) + R"(","chunks":[")" +
         digest(i * 5) + R"(",")" + digest(i * 5 + 1) + R"("]})";
  }
  t += R"(],"totals":{"files":1}})";
  return m;
}

// The largest manifest of this shape that fits in `bytes`.
Manifest manifest_of_size(std::size_t bytes) {
  Manifest m = make_manifest(1000);
  m = make_manifest(m.entries * bytes / m.text.size());
  while (m.text.size() > bytes) m = make_manifest(m.entries - m.entries / 1000 - 1);
  return m;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

struct Memory {
  double peak = 0;     // growth of the peak resident size during the parse, in bytes
  double held = 0;     // growth of the resident size while the value is alive
  double release = 0;  // growth of the peak resident size while the value is released
};

// Parses `text` once per iteration, measuring memory; the value's release is not timed.
Memory parse_measured(benchmark::State& state, const std::string& text) {
  const base::JsonReadOptions options{.max_bytes = text.size()};
  Memory memory;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    bench::reset_peak();  // also the peak getrusage reports
    const long before = status_kib("VmRSS");
    state.ResumeTiming();

    base::Json value = base::parse_json(text, options);

    state.PauseTiming();
    memory.held = static_cast<double>(status_kib("VmRSS") - before) * 1024;
    memory.peak = (bench::peak_rss_mib() * 1024 - static_cast<double>(before)) * 1024;
    benchmark::DoNotOptimize(value);
    bench::reset_peak();
    const long alive = status_kib("VmRSS");
    value = base::Json();
    memory.release = (bench::peak_rss_mib() * 1024 - static_cast<double>(alive)) * 1024;
    state.ResumeTiming();
  }
  const double size = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
  state.counters["text_MiB"] = size / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = memory.peak / (1 << 20);
  state.counters["peak_per_text_byte"] = memory.peak / size;
  state.counters["held_per_text_byte"] = memory.held / size;
  state.counters["release_peak_growth_MiB"] = memory.release / (1 << 20);
  return memory;
}

void BM_ParseManifest(benchmark::State& state) {
  const Manifest m = manifest_of_size(static_cast<std::size_t>(state.range(0)) << 20);
  parse_measured(state, m.text);
  state.counters["chunks"] = static_cast<double>(m.chunks);
  state.counters["entries"] = static_cast<double>(m.entries);
}
BENCHMARK(BM_ParseManifest)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::args(b, {8, 16, 32, 64}, 1);
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(3, 1))
    ->Complexity(benchmark::oN);

const std::size_t SHAPE_BYTES = bench::sized(std::size_t{64} << 20, std::size_t{64} << 10);

// A 64 MiB array repeating one element: each element is a node of its own, the worst case for
// memory per byte of text.
void BM_ParseArrayOf(benchmark::State& state, const std::string& element) {
  std::string text = "[";
  while (text.size() + element.size() + 2 < SHAPE_BYTES) text += element + ',';
  text += element + ']';
  parse_measured(state, text);
}

// A 64 MiB object of distinct short keys.
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() + 24 < SHAPE_BYTES; ++i) {
    if (i > 0) text += ',';
    text += '"' + std::to_string(i) + "\":1";
  }
  text += '}';
  parse_measured(state, text);
}

#define ARRAY_SHAPE(name, element)                               \
  BENCHMARK_CAPTURE(BM_ParseArrayOf, name, std::string(element)) \
      ->Unit(benchmark::kMillisecond)                            \
      ->Iterations(1)
ARRAY_SHAPE(integers, "1");
ARRAY_SHAPE(empty_objects, "{}");
ARRAY_SHAPE(empty_arrays, "[]");
ARRAY_SHAPE(empty_strings, R"("")");
ARRAY_SHAPE(short_strings, R"("a")");
ARRAY_SHAPE(long_strings, R"("abcdefghijklmnopq")");
ARRAY_SHAPE(big_integers, "18446744073709551616");
ARRAY_SHAPE(one_member_objects, R"({"a":1})");
ARRAY_SHAPE(one_element_arrays, "[1]");
ARRAY_SHAPE(nested_empty_objects, R"({"a":{}})");
ARRAY_SHAPE(nested_arrays, "[[[[[[[[1]]]]]]]]");
ARRAY_SHAPE(nested_objects, R"({"":{"":{"":{"":1}}}})");
#undef ARRAY_SHAPE
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WriteManifest(benchmark::State& state) {
  const Manifest m = manifest_of_size(static_cast<std::size_t>(state.range(0)) << 20);
  const base::Json value = base::parse_json(m.text, {.max_bytes = m.text.size()});
  const base::JsonWriteOptions options{.sort_keys = state.range(1) != 0};
  for (auto _ : state) benchmark::DoNotOptimize(base::write_json(value, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
}
BENCHMARK(BM_WriteManifest)
    ->Args({bench::sized(64, 1), 0})
    ->Args({bench::sized(64, 1), 1})
    ->Unit(benchmark::kMillisecond);

void BM_LookupChunkTable(benchmark::State& state) {
  const Manifest m = manifest_of_size(bench::sized(64 << 20, 1 << 20));
  const base::Json value = base::parse_json(m.text, {.max_bytes = m.text.size()});
  const base::Json& chunks = *value.find("chunks");
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < m.chunks; i += 97) keys.push_back(digest(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chunks.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.counters["members"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_LookupChunkTable);

// ---- side by side with RapidJSON and simdjson
// ---------------------------------------------------- The three shapes that matter most: an
// archive index (20k entries, 100k chunk records), an array of 4.5M integers and an array of 2.5M
// short strings. Each reader reads the same text in the same process; compare the bytes_per_second
// columns.

const std::string& shape_text(int shape) {
  static const std::string texts[3] = {
      make_manifest(bench::sized(20000, 20)).text,
      [] {
        std::string t = "[";
        for (std::uint64_t i = 0; i < bench::sized<std::uint64_t>(4'500'000, 100); ++i) {
          if (i > 0) t += ',';
          t += std::to_string(mix(i) % 10'000'000'000'000ull);
        }
        return t + ']';
      }(),
      [] {
        std::string t = "[";
        for (std::uint64_t i = 0; i < bench::sized<std::uint64_t>(2'500'000, 100); ++i) {
          if (i > 0) t += ',';
          t += '"' + digest(i).substr(0, 16 + mix(i) % 16) + '"';
        }
        return t + ']';
      }(),
  };
  return texts[shape];
}

const char* const SHAPE_NAMES[] = {"archive_index", "integers", "short_strings"};

template <class Read>
void read_shape(benchmark::State& state, Read&& read) {
  const std::string& text = shape_text(static_cast<int>(state.range(0)));
  state.SetLabel(SHAPE_NAMES[state.range(0)]);
  for (auto _ : state) read(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_Shape_BaseJson(benchmark::State& state) {
  read_shape(state, [](const std::string& text) {
    base::Json value = base::parse_json(text, {.max_bytes = text.size()});
    benchmark::DoNotOptimize(value);
  });
}

void BM_Shape_BaseJsonLenient(benchmark::State& state) {
  read_shape(state, [](const std::string& text) {
    base::JsonReadOptions options = base::JsonReadOptions::lenient();
    options.max_bytes = text.size();
    base::Json value = base::parse_json(text, options);
    benchmark::DoNotOptimize(value);
  });
}

void BM_Shape_RapidJsonDom(benchmark::State& state) {
  read_shape(state, [](const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) throw std::runtime_error("RapidJSON refused the text");
    benchmark::DoNotOptimize(document);
  });
}

void BM_Shape_SimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  // simdjson reads padded text only; the padded copy is made once, outside the timing.
  const simdjson::padded_string padded(shape_text(static_cast<int>(state.range(0))));
  read_shape(state, [&](const std::string&) {
    simdjson::dom::element element;
    if (parser.parse(padded).get(element) != simdjson::SUCCESS) {
      throw std::runtime_error("simdjson refused the text");
    }
    benchmark::DoNotOptimize(element);
  });
}

#define SHAPES(reader)                  \
  BENCHMARK(reader)                     \
      ->DenseRange(0, 2)                \
      ->Unit(benchmark::kMillisecond)   \
      ->Repetitions(bench::sized(3, 1)) \
      ->ReportAggregatesOnly(false)     \
      ->MinTime(bench::min_time(0.5))
SHAPES(BM_Shape_BaseJson);
SHAPES(BM_Shape_BaseJsonLenient);
SHAPES(BM_Shape_RapidJsonDom);
SHAPES(BM_Shape_SimdjsonDom);
#undef SHAPES

// The writers on the archive index: the compact writer and the canonical one of the manifests.
void BM_Write_Compact(benchmark::State& state) {
  const std::string& text = shape_text(0);
  const base::Json value = base::parse_json(text, {.max_bytes = text.size()});
  for (auto _ : state) benchmark::DoNotOptimize(base::write_json(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Write_Compact)->Unit(benchmark::kMillisecond);

void BM_Write_Canonical(benchmark::State& state) {
  const std::string& text = shape_text(0);
  const base::Json value = base::parse_json(text, {.max_bytes = text.size()});
  for (auto _ : state) benchmark::DoNotOptimize(vellox::format::canonical_json(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Write_Canonical)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
