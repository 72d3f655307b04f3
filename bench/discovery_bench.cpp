// Local model discovery over a generated LM Studio models root: time per model file at 10k and
// 100k files (ten shards per folder), next to `find` listing the same tree in the same run. Two
// figures matter: discovery's time per file over find's (goal: at most 8x at 10k) and the ratio of
// the two sizes (goal: at most 1.3).
//
//   build/bench/bench/discovery_bench [--small=N] [--large=N] [--runs=N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vellox::console::local_models;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `files` GGUF files, ten to a repository folder, each folder one ten-part shard set: a model per
// folder keeps 100k files within the most members one family discovery accepts.
void make_tree(const fs::path& models, int files) {
  for (int i = 0; i < files; ++i) {
    const int folder = i / 10;
    const fs::path dir =
        models / ("pub" + std::to_string(folder % 50)) / ("repo" + std::to_string(folder));
    if (i % 10 == 0) fs::create_directories(dir);
    const std::string part = std::to_string(i % 10 + 1);
    std::ofstream(dir / ("model-" + std::string(5 - part.size(), '0') + part + "-of-00010.gguf"))
        << "GGUF";
  }
}

struct Figures {
  double discovery_us_per_file;
  double find_us_per_file;
};

Figures measure(const fs::path& base, int files, int runs) {
  const fs::path state = base / ("state-" + std::to_string(files));
  const fs::path models = base / ("models-" + std::to_string(files));
  make_tree(models, files);
  ::setenv("VELLOX_LMSTUDIO_MODELS", models.c_str(), 1);
  const detail::Sources sources = detail::default_sources(state, state / "catalog");
  detail::discover(state, state / "catalog", sources);  // warm the page cache and the roots
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    const base::Json document = detail::discover(state, state / "catalog", sources);
    best = std::min(best, seconds_since(start));
    if (document.at("totals").at("runtime_entries").to_int64().value_or(0) == 0) std::abort();
  }
  const std::string command = "find '" + models.string() + "' -name '*.gguf' > /dev/null";
  double find_best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) std::abort();
    find_best = std::min(find_best, seconds_since(start));
  }
  fs::remove_all(models);
  fs::remove_all(state);
  return {best * 1e6 / files, find_best * 1e6 / files};
}

}  // namespace

int main(int argc, char** argv) {
  int small_files = 10000;
  int large_files = 100000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--small=", 8) == 0)
      small_files = std::max(1, std::atoi(argv[i] + 8));
    if (std::strncmp(argv[i], "--large=", 8) == 0)
      large_files = std::max(1, std::atoi(argv[i] + 8));
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  char pattern[] = "/tmp/vellox-discovery-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path base = pattern;
  ::setenv("HOME", base.c_str(), 1);
  const Figures small = measure(base, small_files, runs);
  const Figures large = measure(base, large_files, runs);
  std::printf("discovery: %.2f us per file at %d files, %.2f us at %d (ratio %.2f)\n",
              small.discovery_us_per_file, small_files, large.discovery_us_per_file, large_files,
              large.discovery_us_per_file / small.discovery_us_per_file);
  std::printf("find:      %.2f us per file at %d files, %.2f us at %d (ratio %.2f)\n",
              small.find_us_per_file, small_files, large.find_us_per_file, large_files,
              large.find_us_per_file / small.find_us_per_file);
  std::printf("discovery / find: %.1fx at %d files, %.1fx at %d\n",
              small.discovery_us_per_file / small.find_us_per_file, small_files,
              large.discovery_us_per_file / large.find_us_per_file, large_files);
  fs::remove_all(base);
  return 0;
}
