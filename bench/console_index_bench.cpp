// Catalog mirror sync and the console read model on generated catalogs: time per artifact of
// sync_catalog at two catalog sizes (their ratio shows whether the work is linear), and the
// latency of the overview and of the family list on the larger mirror.
//
//   console_index_bench [--small=1000] [--large=10000]
//
// Catalogs hold checkpoints of two small files each, in families of five (a root and four
// artifacts stored against it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

base::Bytes pattern(std::size_t size, unsigned seed) {
  base::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// One real add makes the catalog, its objects and a record; the other records are that record
// with another file path (so another identity), name and base, written where the catalog keeps
// them. Adding each through the catalog would cost a listing of all records per add.
void build_catalog(const fs::path& catalog, const fs::path& scratch, std::size_t artifacts) {
  const auto start = Clock::now();
  vellox::testing::ArchiveBuilder builder({.kind = "checkpoint"});
  builder.add_file("shared.bin", pattern(4096, 0));
  builder.add_file("own.bin", pattern(2048, 1));
  builder.write(scratch / "a.vellox");
  const std::string first =
      vellox::catalog::catalog_add(catalog, scratch / "a.vellox", {.name = "seed"})
          .find("artifact_id")
          ->as_string();
  const fs::path root = vellox::catalog::catalog_root(catalog);
  const fs::path seed_path = vellox::catalog::detail::record_path(root, first);
  const base::Json seed = vellox::catalog::detail::read_record(seed_path);
  fs::remove(seed_path);
  std::string family_root;
  for (std::size_t i = 0; i < artifacts; ++i) {
    base::Json record = seed;
    base::Json& entry = record["content"]["entries"].as_array().at(1);
    entry["path"] = base::Json("own-" + std::to_string(i) + ".bin");
    record["relationships"]["base_artifact"] = i % 5 == 0 ? base::Json() : base::Json(family_root);
    record["name"] = base::Json("artifact-" + std::to_string(i));
    const std::string id =
        vellox::catalog::detail::compute_artifact_id(record["content"], record["relationships"]);
    record["id"] = base::Json(id);
    if (i % 5 == 0) family_root = id;
    const std::string text = vellox::format::canonical_json(record);
    base::atomic_write_file(
        vellox::catalog::detail::record_path(root, id),
        base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::printf("  built %zu artifacts in %.1f s\n", artifacts, seconds_since(start));
}

struct Figures {
  double per_artifact_us;
  double overview_ms;
  double families_ms;
};

Figures measure(std::size_t artifacts) {
  base::testing::TempDir dir;
  build_catalog(dir / "cat", dir.path(), artifacts);
  const vellox::console::database::Database db(dir / "console.db");
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const auto result = vellox::console::indexer::sync_catalog(db, dir / "cat");
    best = std::min(best, seconds_since(start));
    if (result.artifacts != static_cast<std::int64_t>(artifacts)) std::abort();
  }
  const vellox::console::repository::ConsoleRepository repository(db);
  auto median_ms = [](auto&& work) {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
      const auto start = Clock::now();
      work();
      times.push_back(seconds_since(start) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  Figures f{.per_artifact_us = best / static_cast<double>(artifacts) * 1e6,
            .overview_ms = median_ms([&] { (void)repository.overview(); }),
            .families_ms = median_ms([&] { (void)repository.families(); })};
  std::printf(
      "  %zu artifacts: sync %.3f s (%.1f us per artifact), overview %.2f ms, families "
      "%.2f ms\n",
      artifacts, best, f.per_artifact_us, f.overview_ms, f.families_ms);
  return f;
}

std::size_t option(int argc, char** argv, const std::string& name, std::size_t fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with(prefix)) return std::stoul(arg.substr(prefix.size()));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = option(argc, argv, "small", 1000);
  const std::size_t large = option(argc, argv, "large", 10000);
  std::printf("console_index_bench\n");
  const Figures a = measure(small);
  const Figures b = measure(large);
  std::printf("sync time per artifact, %zu vs %zu: ratio %.2f (1.0 is linear)\n", large, small,
              b.per_artifact_us / a.per_artifact_us);
  return 0;
}
