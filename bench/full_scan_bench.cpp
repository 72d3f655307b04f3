// The whole-disk scan over generated trees of 10k and 100k files, one in a hundred a model file
// (GGUF and SafeTensors with valid headers, the rest small text files in nested folders): the time
// per file at each size, next to `find TREE -type f | wc -l` of the same tree in the same run. The
// scan's time per file should stay flat as the tree grows.
//
//   build/release/bench/full_scan_bench [--dir=PATH] [--repeat=N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bench/smoke.hpp"
#include "vellox/library/full_scan/full_scan.hpp"
#include "vellox/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FILES_PER_FOLDER = 100;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string safetensors_bytes() {
  std::string header = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
  while (header.size() % 8 != 0) header += ' ';
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return bytes + header + std::string(16, '\x01');
}

// `files` files in folders of a hundred, three levels deep; the first file of each folder is a
// model file, alternately GGUF and SafeTensors.
void make_tree(const fs::path& root, std::uint64_t files) {
  const base::Bytes gguf_data = vellox::testing::gguf_file({{"w", 0, 4, base::Bytes(16, 2)}});
  const std::string gguf(gguf_data.begin(), gguf_data.end());
  const std::string safetensors = safetensors_bytes();
  for (std::uint64_t folder = 0; folder * FILES_PER_FOLDER < files; ++folder) {
    const fs::path dir = root / ("a" + std::to_string(folder / 100)) /
                         ("b" + std::to_string(folder / 10 % 10)) / ("c" + std::to_string(folder));
    fs::create_directories(dir);
    for (std::uint64_t i = 0; i < FILES_PER_FOLDER && folder * FILES_PER_FOLDER + i < files; ++i) {
      if (i == 0) {
        const bool as_gguf = folder % 2 == 0;
        std::ofstream(dir / (as_gguf ? "model.gguf" : "model.safetensors"), std::ios::binary)
            << (as_gguf ? gguf : safetensors);
      } else {
        std::ofstream(dir / ("notes-" + std::to_string(i) + ".txt")) << "n";
      }
    }
  }
}

double find_seconds(const fs::path& root) {
  const std::string command = "find '" + root.string() + "' -type f | wc -l > /dev/null";
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  return seconds_since(start);
}

struct Measured {
  double scan_seconds = 0;
  double find_seconds = 0;
  std::int64_t candidates = 0;
  std::int64_t reports = 0;
};

Measured measure(const fs::path& base, std::uint64_t files, int repeat) {
  const fs::path tree = base / ("tree-" + std::to_string(files));
  const fs::path state = base / "state";
  fs::remove_all(tree);
  make_tree(tree, files);
  Measured best{1e30, 1e30, 0, 0};
  for (int r = 0; r < repeat; ++r) {
    std::int64_t reports = 0;
    const Clock::time_point start = Clock::now();
    const base::Json document = vellox::full_scan::scan_models(
        state, {.roots = std::vector<fs::path>{tree},
                .progress = [&](std::int64_t, std::int64_t) { ++reports; },
                .tools = vellox::full_scan::ScanTools{}});
    const double scan = seconds_since(start);
    const double listed = find_seconds(tree);
    if (scan < best.scan_seconds) {
      best.scan_seconds = scan;
      best.candidates = document.at("totals").at("candidates").to_int64().value_or(-1);
      best.reports = reports;
    }
    best.find_seconds = std::min(best.find_seconds, listed);
  }
  fs::remove_all(tree);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base =
      fs::temp_directory_path() / ("vellox-full-scan-bench-" + std::to_string(::getpid()));
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
  }
  fs::create_directories(base);
  double per_file[2] = {0, 0};
  int n = 0;
  for (const std::uint64_t files :
       {bench::sized<std::uint64_t>(10000, 200), bench::sized<std::uint64_t>(100000, 400)}) {
    const Measured m = measure(base, files, repeat);
    per_file[n++] = m.scan_seconds / static_cast<double>(files);
    std::printf(
        "%7llu files: scan %.3f s (%.2f us per file, %lld candidates, %lld progress reports); "
        "find -type f | wc -l %.3f s (%.2f us per file); scan / find %.1fx\n",
        static_cast<unsigned long long>(files), m.scan_seconds,
        1e6 * m.scan_seconds / static_cast<double>(files), static_cast<long long>(m.candidates),
        static_cast<long long>(m.reports), m.find_seconds,
        1e6 * m.find_seconds / static_cast<double>(files), m.scan_seconds / m.find_seconds);
  }
  std::printf("time per file at 100k / at 10k: %.2f\n", per_file[1] / per_file[0]);
  fs::remove_all(base);
  return 0;
}
