// Encodes a 4-bit MLX child against an 8-bit parent of the same weights (at least 512 MiB of
// parent by default) on one thread, and compresses the child's shards with `zstd -19 -T0` in the
// same run as the baseline. Reports MB/s per thread and stored bytes over the child's bytes.
//   mlx_cross_quant_bench [--mib=N] [--dir=PATH]   (data in a fresh folder under PATH, removed)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sums the sizes of the regular files at any depth. With shards_only it counts just the
// .safetensors files, which leaves out the configuration and other side files.
std::uint64_t tree_bytes(const std::filesystem::path& root, bool shards_only) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (shards_only && entry.path().extension() != ".safetensors") continue;
    total += entry.file_size();
  }
  return total;
}

// Compresses to standard output and lets wc count the bytes, so the baseline writes no compressed
// file to disk and its time has no such write in it.
std::uint64_t zstd_size(const std::filesystem::path& file) {
  const std::string command = "zstd -19 -T0 -q -c '" + file.string() + "' | wc -c";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run zstd");
  unsigned long long size = 0;
  if (std::fscanf(pipe, "%llu", &size) != 1) size = 0;
  if (::pclose(pipe) != 0) throw std::runtime_error("zstd failed");
  return size;
}

}  // namespace

// Both measurements run one after the other on the same generated child, so neither competes with
// the other for cores. Options are parsed before the folder exists: a value that is no number
// throws from std::stoull outside the try block and leaves nothing behind.
int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  std::filesystem::path base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) mib = std::stoull(arg.substr(6));
    if (arg.rfind("--dir=", 0) == 0) base = arg.substr(6);
  }
  // 4096 x 4096 codes a layer: 16 MiB of 8-bit parent weights, 8 MiB at 4 bits.
  const std::size_t layers = static_cast<std::size_t>((mib + 15) / 16);
  // The process id gives each running benchmark its own folder, so the removal at the end cannot
  // take another run's data.
  const std::filesystem::path work = base / ("mlx-cross-quant-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  int status = 0;
  try {
    const auto generated = Clock::now();
    // Both models must get the same layers, rows, columns and shards; the bit width is the one
    // setting that differs.
    vellox::testing::write_mlx_model(work / "parent-8bit",
                                     {.bits = 8,
                                      .layers = layers,
                                      .rows = bench::sized<std::size_t>(4096, 256),
                                      .cols = 4096,
                                      .shards = 8});
    vellox::testing::write_mlx_model(work / "child-4bit",
                                     {.bits = 4,
                                      .layers = layers,
                                      .rows = bench::sized<std::size_t>(4096, 256),
                                      .cols = 4096,
                                      .shards = 8});
    const std::uint64_t parent_bytes = tree_bytes(work / "parent-8bit", false);
    const std::uint64_t child_bytes = tree_bytes(work / "child-4bit", false);
    // Kept apart from child_bytes because zstd sees the shards alone: its rate and share are taken
    // over this figure, those of the encoder over the whole child tree.
    const std::uint64_t child_shard_bytes = tree_bytes(work / "child-4bit", true);
    std::cout << "fixtures: parent " << parent_bytes / 1048576.0 << " MiB, child "
              << child_bytes / 1048576.0 << " MiB (" << layers << " layers), made in "
              << seconds_since(generated) << " s\n";

    const auto encode_start = Clock::now();
    const base::Json manifest = vellox::mlx_cross_quant::build_cross_quant_child(
        work / "child-4bit", work / "parent-8bit",
        base::JsonObject{{"path", "parent.vellox"}, {"size", 1}, {"sha256", std::string(64, '0')}},
        work / "bundle",
        {.child_label = "child", .parent_label = "parent", .cancel = {}, .progress = {}});
    const double encode_seconds = seconds_since(encode_start);
    // Counts everything in the bundle, not just payloads, so metadata weighs against the encoder.
    const std::uint64_t stored = tree_bytes(work / "bundle", false);
    std::uint64_t corrections = 0;
    // Adds up the stored size of the payloads whose purpose marks them as weight corrections. It
    // shows how much of the stored total comes from differences between the predicted and the real
    // child codes.
    for (const base::JsonMember& entry : manifest.at("payloads").as_object()) {
      if (entry.value.at("purpose").as_string().starts_with("weight-correction:")) {
        corrections += *entry.value.at("stored_size").to_uint64();
      }
    }

    const auto zstd_start = Clock::now();
    std::uint64_t zstd_bytes = 0;
    // Looks at the top level only, while tree_bytes also enters subfolders; the two agree as long
    // as every shard lies directly in the child's folder.
    for (const auto& entry : std::filesystem::directory_iterator(work / "child-4bit")) {
      if (entry.path().extension() == ".safetensors") zstd_bytes += zstd_size(entry.path());
    }
    const double zstd_seconds = seconds_since(zstd_start);
    // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the
    // per-thread division below defined.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

    // Rates use megabytes of 10^6 bytes, whereas the fixture line above prints MiB of 1048576
    // bytes.
    const double child_mb = static_cast<double>(child_bytes) / 1e6;
    const double shard_mb = static_cast<double>(child_shard_bytes) / 1e6;
    std::cout << "cross-quant encode (1 thread): " << encode_seconds << " s, "
              << child_mb / encode_seconds << " MB/s per thread of child; stored " << stored
              << " bytes = " << static_cast<double>(stored) / child_bytes
              << " of the child (corrections " << corrections << " bytes)\n";
    std::cout << "zstd -19 -T0 of the child's shards (" << threads << " threads): " << zstd_seconds
              << " s, " << shard_mb / zstd_seconds << " MB/s, " << shard_mb / zstd_seconds / threads
              << " MB/s per thread; " << zstd_bytes
              << " bytes = " << static_cast<double>(zstd_bytes) / child_shard_bytes
              << " of the shards\n";
    // A first ratio below 1 means the bundle is smaller than the compressed shards. The second
    // divides by zstd's per-thread rate: 80 MB/s of encoding against 40 MB/s of zstd on 16 threads
    // is 80 / 2.5 = 32.
    std::cout << "ratios: stored / zstd bytes " << static_cast<double>(stored) / zstd_bytes
              << ", encode per thread / zstd per thread "
              << (child_mb / encode_seconds) / (shard_mb / zstd_seconds / threads) << "\n";
  } catch (const std::exception& error) {
    std::cerr << "benchmark failed: " << error.what() << "\n";
    status = 1;
  }
  // Runs after success and after a caught error alike, which is why the handler records a status
  // instead of returning.
  std::filesystem::remove_all(work);
  return status;
}
