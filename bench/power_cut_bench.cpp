// The cost of the file system's power-cut recording, a test-only mode: the catalog's add of an
// archive of 1000 small objects, plain and while recording, alternated in the same run, as the
// ratio recording/plain of the best of each.
//
//   build/release/bench/power_cut_bench [--objects=N] [--rounds=N] [--dir=PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double timed_add(const fs::path& catalog, const fs::path& archive, const fs::path* keep) {
  fs::remove_all(catalog);
  if (keep != nullptr) {
    fs::remove_all(*keep);
    base::start_power_cut_recording(*keep);
  }
  const auto start = Clock::now();
  vellox::catalog::catalog_add(catalog, archive);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (keep != nullptr) base::stop_power_cut_recording();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t objects = 1000;
  int rounds = 3;
  fs::path work =
      fs::temp_directory_path() / ("vellox-power-cut-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--objects=")) objects = std::strtoull(argv[i] + 10, nullptr, 10);
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (arg.starts_with("--dir=")) work = fs::path(std::string(arg.substr(6)));
  }
  objects = std::max<std::uint64_t>(objects, 1);
  base::make_directories(work);
  const fs::path archive = work / "model.vellox";
  const fs::path catalog = work / "catalog";
  const fs::path keep = work / "keep";

  // One file of `objects` distinct 4 KiB pieces: each becomes one catalog object.
  constexpr std::size_t PIECE = 4096;
  vellox::testing::ArchiveBuilder builder({.kind = "checkpoint", .piece_size = PIECE});
  base::Bytes content(objects * PIECE);
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13 ^ i / PIECE);
  }
  builder.add_file("model/weights.bin", content);
  builder.write(archive);

  double plain = std::numeric_limits<double>::infinity();
  double recording = plain;
  for (int round = 0; round < rounds; ++round) {
    plain = std::min(plain, timed_add(catalog, archive, nullptr));
    recording = std::min(recording, timed_add(catalog, archive, &keep));
  }
  std::printf("catalog_add of %llu objects (best of %d)\n",
              static_cast<unsigned long long>(objects), rounds);
  std::printf("  plain            %8.3f s\n", plain);
  std::printf("  power-cut record %8.3f s\n", recording);
  std::printf("  ratio            %8.2fx\n", recording / plain);
  fs::remove_all(work);
  return 0;
}
