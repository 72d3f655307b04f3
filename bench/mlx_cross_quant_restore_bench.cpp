// Restores a 4-bit MLX child (at least 512 MiB by default) from its residual form against an
// 8-bit parent, next to a plain copy of the same child tree in the same run (each file read,
// written and synced, like the restore). Each of R runs (default 3) measures the copy and then the
// restore back to back and reports MB/s of child bytes, the ratio, the peak RSS of the restore and
// the load average.
//   mlx_cross_quant_restore_bench [--mib=N] [--dir=PATH] [--runs=R]
// (data in a fresh folder under PATH)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "bench/machine_figures.hpp"
#include "vellox/creation/mlx_accelerator/mlx_accelerator.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace {

using bench::load_average;
using bench::peak_mib;
using bench::reset_peak;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::uint64_t bytes = 0;
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
    const std::filesystem::path target = to / std::filesystem::relative(entry.path(), from);
    if (entry.is_directory()) {
      std::filesystem::create_directories(target);
    } else if (entry.is_regular_file()) {
      base::copy_file(entry.path(), target);
      base::UniqueFd fd = base::open_file(target, O_RDONLY);
      base::sync_fd(fd.get());
      bytes += entry.file_size();
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  std::filesystem::path base = "/tmp";
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) mib = std::stoull(arg.substr(6));
    if (arg.rfind("--dir=", 0) == 0) base = arg.substr(6);
    if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::stoi(arg.substr(7)));
  }
  // 4096 x 4096 codes a layer: 8 MiB of 4-bit child weights.
  const std::size_t layers = static_cast<std::size_t>((mib + 7) / 8);
  const std::filesystem::path work =
      base / ("mlx-cross-quant-restore-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  int status = 0;
  try {
    vellox::testing::write_mlx_model(
        work / "parent-8bit",
        {.bits = 8, .layers = layers, .rows = 4096, .cols = 4096, .shards = 8});
    vellox::testing::write_mlx_model(
        work / "child-4bit",
        {.bits = 4, .layers = layers, .rows = 4096, .cols = 4096, .shards = 8});
    vellox::mlx_cross_quant::build_cross_quant_child(
        work / "child-4bit", work / "parent-8bit",
        base::JsonObject{{"path", "parent.vellox"}, {"size", 1}, {"sha256", std::string(64, '0')}},
        work / "bundle",
        {.child_label = "child", .parent_label = "parent", .cancel = {}, .progress = {}});

    std::cout << "engine: " << vellox::mlx_accelerator::accelerator_name() << "\n";
    for (int run = 1; run <= runs; ++run) {
      const std::string load_before = load_average();
      const auto copy_start = Clock::now();
      const std::uint64_t bytes = copy_tree(work / "child-4bit", work / "copy");
      const double copy_seconds = seconds_since(copy_start);
      std::filesystem::remove_all(work / "copy");

      reset_peak();
      const auto restore_start = Clock::now();
      vellox::mlx_cross_quant::restore_mlx_cross_quant_residual_member(
          work / "bundle", work / "parent-8bit", work / "restored", std::string(64, 'a'));
      const double restore_seconds = seconds_since(restore_start);
      const double peak = peak_mib();
      std::filesystem::remove_all(work / "restored");

      const double mb = static_cast<double>(bytes) / 1e6;
      std::cout << "run " << run << " of " << runs << ": child " << mb << " MB (" << layers
                << " layers), load average " << load_before << "\n"
                << "  plain copy (read, write, fsync): " << mb / copy_seconds << " MB/s\n"
                << "  cross-quant restore (proven, synced): " << mb / restore_seconds
                << " MB/s, peak RSS " << peak << " MiB\n"
                << "  ratio restore / copy: " << copy_seconds / restore_seconds
                << " (goal 0.15), load average after " << load_average() << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "benchmark failed: " << error.what() << "\n";
    status = 1;
  }
  std::filesystem::remove_all(work);
  return status;
}
